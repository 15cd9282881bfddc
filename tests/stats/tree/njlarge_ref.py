"""Plain Python/NumPy models of the lower-triangular NJ families (lazy-Q and
the rapid core with its passes), written from their descriptions
independently of the module, on a full node-indexed distance table whose
values equal the packed store's."""
import heapq
import math
import struct

import numpy as np

from tests.stats.tree.njref import _length, fmt, quote

INF = math.inf
NONE = 2 ** 64 - 1


def _text(nodes, root):
    import sys
    sys.setrecursionlimit(20000)

    def text(idx):
        nd = nodes[idx]
        if nd[0] == "leaf":
            return quote(nd[1])
        return "(" + text(nd[1]) + ":" + fmt(nd[3]) + "," + text(nd[2]) + ":" + fmt(nd[4]) + ")"
    return text(root) + ";"


def _seq_sums(D, active):
    """R[u]: d(u, v) added over the other members in list order from 0.0."""
    R = {}
    for u in active:
        s = 0.0
        for v in active:
            if v != u:
                s += D[u][v]
        R[u] = s
    return R


def _q(d, mm, ra, rb):
    return d * mm - ra - rb


def row_best_partner(D, R, active, x, m):
    bj, bq = NONE, INF
    for j in active:
        if j == x:
            continue
        q = _q(D[x][j], m - 2.0, R[x], R[j])
        if q < bq or (q == bq and j < bj):
            bq, bj = q, j
    return bj, bq


def min_q_pair(D, R, active, m):
    best = (active[0], active[1], INF)
    for p in range(len(active)):
        a = active[p]
        for q in range(p + 1, len(active)):
            b = active[q]
            v = _q(D[a][b], m - 2.0, R[a], R[b])
            if v < best[2] or (v == best[2] and (a, b) < (best[0], best[1])):
                best = (a, b, v)
    return best


def _grow(D, size):
    D = [list(map(float, r)) + [0.0] * (size - len(r)) for r in np.asarray(D, dtype=np.float64)]
    while len(D) < size:
        D.append([0.0] * size)
    return D


# ---------------------------------------------------------------- lazy-Q

def lazyq_text(D0, labels, refine_every=0, hill_steps=64):
    n = len(labels)
    D = _grow(D0, n)
    hill = max(1, hill_steps)
    nodes = [("leaf", l) for l in labels]
    active = list(range(n))
    flag = [1] * n
    node = list(range(n))
    R = _seq_sums(D, active)
    for k in range(n):
        R.setdefault(k, 0.0)
    partner = [NONE] * n
    pq = [INF] * n

    def scan(x):
        partner[x], pq[x] = row_best_partner(D, R, active, x, float(len(active)))

    def ok(f, p):
        return p != NONE and p != f and flag[p]

    for x in range(n):
        scan(x)
    joins = 0
    while len(active) > 2:
        m = float(len(active))
        cand, cq = (active[0], active[1]), INF
        for f in active:
            if ok(f, partner[f]):
                pq[f] = _q(D[f][partner[f]], m - 2.0, R[f], R[partner[f]])
            else:
                scan(f)
            p = partner[f]
            if ok(f, p):
                lo, hi = min(f, p), max(f, p)
                if pq[f] < cq or (pq[f] == cq and (lo, hi) < cand):
                    cand, cq = (lo, hi), pq[f]
        X, Y = cand
        steps = 0
        while True:
            scan(X)
            b = partner[X]
            if b != Y:
                Y = b
            else:
                scan(Y)
                a = partner[Y]
                if a == X:
                    break
                X = a
            steps += 1
            if steps >= hill:
                break
        if X != NONE and Y != NONE and X != Y and flag[X] and flag[Y]:
            c, f = min(X, Y), max(X, Y)
        else:
            c, f, _ = min_q_pair(D, R, active, m)
        if refine_every > 0 and joins % refine_every == 0:
            c, f, _ = min_q_pair(D, R, active, m)
        d = D[c][f]
        bc = ((R[c] - R[f]) / (m - 2) + d) * 0.5
        bf = d - bc
        nodes.append(("join", node[c], node[f], _length(bc), _length(bf)))
        node[c] = len(nodes) - 1
        total = 0.0
        for k in active:
            if k in (c, f):
                continue
            x = _length((D[c][k] + D[f][k] - d) * 0.5)
            R[k] = ((R[k] - D[c][k]) - D[f][k]) + x
            D[c][k] = D[k][c] = x
            total += x
        R[c], R[f] = total, 0.0
        flag[f] = 0
        i = active.index(f)
        last = active.pop()
        if i < len(active):
            active[i] = last
        mm = float(len(active)) - 2.0
        scan(c)
        for k in active:
            if k == c:
                continue
            p = partner[k]
            if not ok(k, p):
                scan(k)
                continue
            qo = _q(D[k][p], mm, R[k], R[p])
            qn = _q(D[k][c], mm, R[k], R[c])
            if qo > qn or (qo == qn and c < p):
                partner[k], pq[k] = c, qn
            else:
                pq[k] = qo
        joins += 1
    a, b = active
    h = _length(D[a][b]) * 0.5
    nodes.append(("join", node[a], node[b], h, h))
    return _text(nodes, len(nodes) - 1)


# ---------------------------------------------------------------- rapid core

def _tkey(x):
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)


MODES = ("fast", "lowmem", "hybrid", "accurate")
_DEFAULTS = {
    "ROW_K": (64, 48, 64, 128), "POP_MULT": (4, 4, 4, 8), "MIN_REFRESH": (16, 16, 16, 32),
    "BATCH_ROWS": (8, 12, 16, 24), "NEW_WINDOW": (0, 256, 256, 0), "EXTRA_CAP": (0, 64, 64, 0),
    "STRICT_STEPS": (2, 6, 8, 8), "CHAIN_STEPS": (8, 12, 16, 16), "VERIFY_HI": (0, 0, 32, 16),
    "VERIFY_MID": (0, 0, 64, 64), "VERIFY_LOW": (0, 0, 0, 0), "REPLAY_ROWS": (0, 48, 64, 0),
    "REPLAY_EVERY": (0, 8, 8, 0), "DYNAMIC": (False, True, True, False), "MAX_BOOST": (1, 3, 4, 1),
    "GLOBAL_ROWS": (0, 4, 4, 0), "LOCAL_EVERY": (0, 2, 4, 0), "BOOT_ROUNDS": (0, 0, 0, 96),
    "BOOT_EVERY": (0, 0, 0, 8), "RECHECK_FULLSCAN": (False, False, False, True),
}


def core_settings(mode, n, **over):
    i = MODES.index(mode)
    s = {k: v[i] for k, v in _DEFAULTS.items()}
    s.update(HI_ACTIVE=max(16, 3 * n // 4), MID_ACTIVE=max(8, n // 3), RECHECK_ACTIVE=max(16, n // 2),
             UNREFRESHED=None, VERIFY_EVERY=None, mode=mode)
    s.update(over)
    s["ROW_K"] = max(8, s["ROW_K"])
    for k in ("POP_MULT", "MIN_REFRESH", "MAX_BOOST"):
        s[k] = max(1, s[k])
    return s


def rapid_core_text(D0, labels, s):
    """The rapid core with settings `s` (see core_settings); returns (text,
    counters)."""
    n = len(labels)
    C = 2 * n - 1
    D = _grow(D0, C)
    nodes = [("leaf", l) for l in labels]
    active = list(range(n))
    R = [0.0] * C
    for u, v in _seq_sums(D, active).items():
        R[u] = v
    cnt = dict.fromkeys(["row_builds", "row_seed_items", "refresh_calls", "eval_calls", "stale_promotions",
                         "strict_rechecks", "strict_updates", "strict_batch_rows", "chain_eval_steps",
                         "chain_mutual", "hybrid_replays", "hybrid_replay_rows", "mode_fullscan", "heap_pops",
                         "inactive_skips", "token_skips", "seen_skips", "lb_breaks", "popcap_breaks",
                         "fullscan_fallback", "fullscan_verify"], 0)
    cands = [[] for _ in range(C)]
    built = [False] * C
    cursor = [0] * C
    seen_new = [0] * C
    extra = [[] for _ in range(C)]  # heap of (tkey(d), -id, d, id)
    key = [INF] * C
    version = [0] * C
    eval_epoch = [0] * C
    new_nodes = []
    heap = []  # (tkey(key), -row, -epoch, -version, key, row, epoch, version)

    def hpush(k, row, ep, ver):
        heapq.heappush(heap, (_tkey(k), -row, -ep, -ver, k, row, ep, ver))

    for a in range(n):
        key[a] = -INF
        version[a] = 1
        hpush(-INF, a, 0, 1)
    st = {"epoch": 0, "iter": 0, "level": 0, "forced": False}

    def is_active(y):
        return y < C and mask[y]

    def refresh(x, m, W, E):
        N = len(new_nodes)
        if not built[x]:
            K = min(m - 1, s["ROW_K"]) or 1
            col = [(D[x][y], y) for y in active if y != x and math.isfinite(D[x][y])]
            col.sort(key=lambda e: (_tkey(e[0]), e[1]))
            cands[x] = [y for _, y in col[:K]]
            built[x] = True
            cursor[x] = 0
            seen_new[x] = 0 if W > N else N - W
            extra[x] = []
            cnt["row_builds"] += 1
            cnt["row_seed_items"] += len(cands[x])
            return
        start = min(seen_new[x], N)
        if W:
            start = max(start, 0 if W > N else N - W)
        if start >= N:
            return
        for y in new_nodes[start:N]:
            if y != x and math.isfinite(D[x][y]):
                heapq.heappush(extra[x], (_tkey(D[x][y]), -y, D[x][y], y))
        if E and len(extra[x]) > E:
            extra[x] = heapq.nsmallest(E, extra[x])
            heapq.heapify(extra[x])
        seen_new[x] = N

    def lower_bound(x, m, max_r):
        L = cands[x]
        c = min(cursor[x], len(L))
        while c < len(L) and (L[c] == x or not is_active(L[c])):
            c += 1
        cursor[x] = c
        dmin = D[x][L[c]] if c < len(L) else INF
        if not math.isfinite(dmin):
            dmin = INF
        h = extra[x]
        while h:
            _, _, dt, yt = h[0]
            if yt != x and is_active(yt):
                dmin = dt if math.isnan(dmin) else min(dmin, dt)
                break
            heapq.heappop(h)
        return (m - 2.0) * dmin - R[x] - max_r if math.isfinite(dmin) else INF

    def evaluate(x, m, max_r, W, E, best, evaluated):
        refresh(x, m, W, E)
        lb = lower_bound(x, m, max_r)
        qr, pr = INF, x
        if math.isfinite(lb):
            for y in cands[x][cursor[x]:]:
                if y == x or not is_active(y) or not math.isfinite(D[x][y]):
                    continue
                sv = D[x][y] * (m - 2.0) - R[x]
                if sv - max_r >= qr:
                    break
                q = sv - R[y]
                if q < qr or (q == qr and y < pr):
                    qr, pr = q, y
            h = extra[x]
            aside = []
            while h:
                _, _, dt, yt = h[0]
                if yt == x or not is_active(yt):
                    heapq.heappop(h)
                    continue
                if dt * (m - 2.0) - R[x] - max_r >= qr:
                    break
                aside.append(heapq.heappop(h))
                d = D[x][yt]
                if math.isfinite(d):
                    q = d * (m - 2.0) - R[x] - R[yt]
                    if q < qr or (q == qr and yt < pr):
                        qr, pr = q, yt
            for e in aside:
                heapq.heappush(h, e)
        eval_epoch[x] = st["epoch"]
        k = lb if math.isfinite(lb) else INF
        key[x] = k
        version[x] += 1
        hpush(k, x, st["epoch"], version[x])
        evaluated.append(x)
        Q, f0, f1 = best
        if qr < Q or (qr == Q and (x < f0 or (x == f0 and pr < f1))):
            return (qr, x, pr)
        return best

    def better(c, b):
        if c[0] < b[0]:
            return True
        if not c[0] == b[0]:
            return False
        return (c[1], c[2]) < (b[1], b[2])

    def by_key(rows):
        return sorted(rows, key=lambda r: (_tkey(key[r]), r))

    def dedup(rows):
        out = []
        for r in rows:
            if not out or out[-1] != r:
                out.append(r)
        return out

    def sat(a, b):
        return min(a * b, 2 ** 64 - 1)

    while len(active) > 2:
        m = len(active)
        mask = [0] * C
        for a in active:
            mask[a] = 1
        boost = min(st["level"], s["MAX_BOOST"] - 1) + 1 if s["DYNAMIC"] else 1
        W = 0 if s["NEW_WINDOW"] == 0 else min(max(2 * m, s["NEW_WINDOW"]), sat(s["NEW_WINDOW"], boost))
        E = 0 if s["EXTRA_CAP"] == 0 else min(max(4 * s["ROW_K"], s["EXTRA_CAP"]), sat(s["EXTRA_CAP"], boost))
        P = min(16 * s["POP_MULT"], m)
        allow = m - min(s["UNREFRESHED"], m) if s["UNREFRESHED"] is not None else min(s["MIN_REFRESH"], m)
        st["epoch"] += 1
        max_r = -INF
        for a in active:
            if R[a] > max_r:
                max_r = R[a]
        best = (INF, active[0], active[0])
        evaluated = []
        deferred = []
        evals = 0
        while heap:
            e = heapq.heappop(heap)
            ek, row, ep, ver = e[4:]
            cnt["heap_pops"] += 1
            if not is_active(row):
                cnt["inactive_skips"] += 1
                continue
            if ver != version[row]:
                cnt["token_skips"] += 1
                continue
            if ep != st["epoch"]:
                k = ek
                if allow > 0:
                    cnt["refresh_calls"] += 1
                    refresh(row, m, W, E)
                    k = lower_bound(row, m, max_r)
                    allow -= 1
                else:
                    cnt["stale_promotions"] += 1
                key[row] = k
                version[row] += 1
                hpush(k, row, st["epoch"], version[row])
                continue
            if allow == 0 and ek >= best[0]:
                cnt["lb_breaks"] += 1
                deferred.append(e)
                break
            if eval_epoch[row] == st["epoch"]:
                cnt["seen_skips"] += 1
                deferred.append(e)
                continue
            best = evaluate(row, m, max_r, W, E, best, evaluated)
            cnt["eval_calls"] += 1
            evals += 1
            if allow > 0 or evals < P or not math.isfinite(best[0]):
                continue
            cnt["popcap_breaks"] += 1
            break
        for e in deferred:
            heapq.heappush(heap, e)

        it = st["iter"]
        updated = False

        def partner(x):
            return row_best_partner(D, R, active, x, float(m))

        def full():
            a, b, q = min_q_pair(D, R, active, float(m))
            return (q, a, b)
        if s["VERIFY_EVERY"] is not None:
            V = s["VERIFY_EVERY"]
        elif m >= s["HI_ACTIVE"]:
            V = s["VERIFY_HI"]
        elif m >= s["MID_ACTIVE"]:
            V = s["VERIFY_MID"]
        else:
            V = s["VERIFY_LOW"]
        window = s["mode"] == "accurate" and s["BOOT_EVERY"] != 0 and it < s["BOOT_ROUNDS"]
        due = st["forced"] or (V != 0 and it % V == 0) or (window and it % s["BOOT_EVERY"] == 0)
        scanned = False
        if due:
            cnt["mode_fullscan"] += 1
            cnt["fullscan_fallback" if not math.isfinite(best[0]) else "fullscan_verify"] += 1
            best = full()
            scanned = True
        elif not math.isfinite(best[0]):
            cnt["fullscan_fallback"] += 1
            best = full()
            scanned = True
        if scanned:
            if s["DYNAMIC"]:
                st["level"] = max(st["level"] - 1, 0)
            st["forced"] = False
        else:
            if s["STRICT_STEPS"]:
                cnt["strict_rechecks"] += 1
                rows = [best[1]] + ([best[2]] if best[2] != best[1] else [])
                pb = (best[0], min(best[1], best[2]), max(best[1], best[2]))
                searches, at = 0, 0
                while at < len(rows) and searches < s["STRICT_STEPS"]:
                    x = rows[at]
                    at += 1
                    j, q = partner(x)
                    searches += 1
                    if j != NONE and math.isfinite(q):
                        c = (q, min(x, j), max(x, j))
                        if better(c, pb):
                            pb = c
                        if j not in rows:
                            rows.append(j)
                if better(pb, best):
                    cnt["strict_updates"] += 1
                    updated = True
                    best = pb
            if s["BATCH_ROWS"] and math.isfinite(best[0]) and evaluated:
                rows = list(evaluated)
                for r in (best[1], best[2]):
                    if r not in rows:
                        rows.append(r)
                rows = dedup(by_key(rows))
                c = min(len(rows), max(s["BATCH_ROWS"], 2))
                cnt["strict_batch_rows"] += c
                if len(rows) >= 2:
                    for x in rows[:c]:
                        j, q = partner(x)
                        if j == NONE:
                            continue
                        t = (q, min(x, j), max(x, j))
                        if math.isfinite(q) and better(t, best):
                            best = t
                            cnt["strict_updates"] += 1
                            updated = True
            if s["CHAIN_STEPS"] and math.isfinite(best[0]):
                for walk in range(2):
                    start = best[1] if walk == 0 else best[2]
                    cnt["strict_rechecks"] += 1
                    steps = 0
                    wb = (INF, NONE, NONE)
                    if start < C and m >= 2 and mask[start]:
                        cur, prev = start, NONE
                        while steps < s["CHAIN_STEPS"]:
                            j, q = partner(cur)
                            steps += 1
                            if j == NONE or j >= C or j == cur or not mask[j]:
                                break
                            c = (q, min(cur, j), max(cur, j))
                            if better(c, wb):
                                wb = c
                            if j == prev:
                                cnt["chain_mutual"] += 1
                                break
                            prev, cur = cur, j
                    cnt["chain_eval_steps"] += steps
                    if math.isfinite(wb[0]) and better(wb, best):
                        best = wb
                        cnt["strict_updates"] += 1
                        updated = True
            if (s["mode"] in ("lowmem", "hybrid") and s["REPLAY_ROWS"] and math.isfinite(best[0])
                    and (updated or (s["REPLAY_EVERY"] and it % s["REPLAY_EVERY"] == 0))):
                rows = list(evaluated)
                for r in (best[1], best[2]):
                    if r not in rows:
                        rows.append(r)
                if s["GLOBAL_ROWS"] and updated and (s["LOCAL_EVERY"] == 0 or it % s["LOCAL_EVERY"] == 0):
                    fin = by_key([a for a in active if math.isfinite(key[a])])[:s["GLOBAL_ROWS"]]
                    rows += fin
                    for a in active:
                        if len(fin) >= s["GLOBAL_ROWS"]:
                            break
                        if not math.isfinite(key[a]):
                            rows.append(a)
                            fin.append(a)
                rows = dedup(by_key(rows))
                c = min(len(rows), max(sat(s["REPLAY_ROWS"], boost), 2))
                cnt["hybrid_replays"] += 1
                cnt["hybrid_replay_rows"] += c
                got = None
                for x in rows[:c]:
                    if x >= C or not mask[x]:
                        continue
                    j, q = partner(x)
                    if j == NONE or not math.isfinite(q):
                        continue
                    t = (q, min(x, j), max(x, j))
                    if got is None or better(t, got):
                        got = t
                if got is not None and better(got, best):
                    best = got
                    cnt["strict_updates"] += 1
            if (s["mode"] == "accurate" and s["RECHECK_FULLSCAN"] and updated and math.isfinite(best[0])
                    and m >= s["RECHECK_ACTIVE"]):
                cnt["fullscan_verify"] += 1
                best = full()
                updated = False
            if s["DYNAMIC"]:
                st["level"] = min(st["level"] + 1, s["MAX_BOOST"] - 1) if updated else max(st["level"] - 1, 0)
            st["forced"] = s["mode"] == "accurate" and updated and m >= s["RECHECK_ACTIVE"]
        assert math.isfinite(best[0])
        # join
        a, b = min(best[1], best[2]), max(best[1], best[2])
        dab = D[a][b]
        la = ((R[a] - R[b]) / (m - 2.0) + dab) * 0.5
        lb_ = dab - la
        u = len(nodes)
        ru = 0.0
        for x in active:
            if x in (a, b):
                continue
            dux = (D[a][x] + D[b][x] - dab) * 0.5
            dux = dux if (math.isfinite(dux) and dux > 0) else 0.0
            D[u][x] = D[x][u] = dux
        nodes.append(("join", a, b, _length(la), _length(lb_)))
        old = active
        active = [x for x in old if x not in (a, b)] + [u]
        for x in old:
            if x in (a, b):
                continue
            R[x] = ((R[x] - D[a][x]) - D[b][x]) + D[u][x]
            ru += D[u][x]
        R[u] = ru
        R[a] = R[b] = 0.0
        new_nodes.append(u)
        cands[u], cursor[u], built[u], seen_new[u], extra[u] = [], 0, False, len(new_nodes), []
        eval_epoch[u] = 0
        key[u] = -INF
        key[a] = key[b] = INF
        version[a] += 1
        version[b] += 1
        version[u] += 1
        hpush(-INF, u, 0, version[u])
        st["iter"] += 1
    a, b = active
    h = _length(D[a][b]) * 0.5
    nodes.append(("join", a, b, h, h))
    return _text(nodes, len(nodes) - 1), cnt


def rapid_core_exact_text(D0, labels):
    """Every join takes the pair of smallest Q (ties to the smaller first,
    then second id) on the core's arithmetic (incremental row sums), with
    NumPy doing the pair search."""
    n = len(labels)
    C = 2 * n - 1
    D = np.zeros((C, C))
    D[:n, :n] = np.asarray(D0, dtype=np.float64)
    nodes = [("leaf", l) for l in labels]
    active = np.arange(n)
    R = np.zeros(C)
    R[:n] = np.cumsum(D[:n, :n], axis=1)[:, -1]  # sequential sums in list order
    while len(active) > 2:
        m = len(active)
        sub = D[np.ix_(active, active)]
        ra = R[active]
        Q = sub * (m - 2.0) - ra[:, None] - ra[None, :]
        Q[np.tril_indices(m)] = np.inf
        p, q = np.unravel_index(int(np.argmin(Q)), Q.shape)  # first (p, q) in row-major order
        a, b = int(active[p]), int(active[q])
        dab = D[a, b]
        la = ((R[a] - R[b]) / (m - 2.0) + dab) * 0.5
        lb = dab - la
        u = len(nodes)
        rest = active[(active != a) & (active != b)]
        dux = (D[a, rest] + D[b, rest] - dab) * 0.5
        dux = np.where(np.isfinite(dux) & (dux > 0), dux, 0.0)
        D[u, rest] = D[rest, u] = dux
        R[rest] = ((R[rest] - D[a, rest]) - D[b, rest]) + dux
        R[u] = np.cumsum(dux)[-1] if len(dux) else 0.0
        R[a] = R[b] = 0.0
        nodes.append(("join", a, b, _length(la), _length(lb)))
        active = np.append(rest, u)
    a, b = int(active[0]), int(active[1])
    h = _length(D[a, b]) * 0.5
    nodes.append(("join", a, b, h, h))
    return _text(nodes, len(nodes) - 1)
