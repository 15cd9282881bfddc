"""Plain Python models of the top-hits, pruned (RapidNJ) and BIONJ
neighbour-joining families, written from their descriptions independently of
the module, on a node-indexed distance table grown by one row per join."""
import heapq
import math
import struct

import numpy as np

from tests.stats.tree.njref import _length, fmt, quote

INF = math.inf


def _text(nodes):
    def text(idx):
        nd = nodes[idx]
        if nd[0] == "leaf":
            return quote(nd[1])
        return "(" + text(nd[1]) + ":" + fmt(nd[3]) + "," + text(nd[2]) + ":" + fmt(nd[4]) + ")"
    import sys
    sys.setrecursionlimit(20000)
    return text(len(nodes) - 1) + ";"


def _row_sums(D, active):
    return {u: sum((D[u][v] for v in active if v != u), 0.0) for u in active}


def _exact(D, active, R, m):
    best = (INF, active[0], active[1])
    for p in range(len(active)):
        for q in range(p + 1, len(active)):
            i, j = active[p], active[q]
            Q = D[i][j] * (m - 2) - R[i] - R[j]
            if Q < best[0]:
                best = (Q, i, j)
    return best


def _push(D):
    for row in D:
        row.append(0.0)
    D.append([0.0] * (len(D) + 1))
    return len(D) - 1


def _join(D, nodes, active, R, i, j, m):
    d = D[i][j]
    vi = ((R[i] - R[j]) / (m - 2) + d) * 0.5
    vj = d - vi
    k = _push(D)
    nodes.append(("join", i, j, _length(vi), _length(vj)))
    for u in active:
        if u in (i, j):
            continue
        D[k][u] = D[u][k] = _length(((D[i][u] + D[j][u]) - d) * 0.5)
    return k, [u for u in active if u not in (i, j)] + [k]


def _root(D, nodes, active):
    a, b = active
    h = _length(D[a][b]) * 0.5
    nodes.append(("join", a, b, h, h))
    return _text(nodes)


def _start(D, labels):
    D = [list(map(float, r)) for r in np.asarray(D, dtype=np.float64)]
    return D, [("leaf", l) for l in labels], list(range(len(D)))


def top_hits_text(D, labels, K):
    D, nodes, active = _start(D, labels)

    def row(u, act):
        c = [(D[u][v], p, v) for p, v in enumerate(act) if v != u and math.isfinite(D[u][v])]
        c.sort(key=lambda e: (e[0], e[1]))
        return [v for _, _, v in c[:K]]

    L = max(4, K) // 4
    lists = {u: row(u, active) for u in active}
    t = 0
    while len(active) > 2:
        m = float(len(active))
        R = _row_sums(D, active)
        if t > 0 and t % 64 == 0:
            lists = {u: row(u, active) for u in active}
        alive = set(active)
        best = (INF, active[0], active[0])
        for i in active:
            for c in lists[i]:
                if c == i or c not in alive:
                    continue
                Q = D[i][c] * (m - 2) - R[i] - R[c]
                if Q < best[0]:
                    best = (Q, i, c)
        if not best[0] < INF:
            best = _exact(D, active, R, m)
        _, i, j = best
        k, active = _join(D, nodes, active, R, i, j, m)
        alive = set(active)
        for u in active[:-1]:
            l = [c for c in lists[u] if c != u and c in alive]
            if k not in l:
                if len(l) < K:
                    l.append(k)
                else:
                    far = max(range(len(l)), key=lambda e: (D[u][l[e]], -e))
                    if math.isfinite(D[u][k]) and D[u][k] < D[u][l[far]]:
                        l[far] = k
            l.sort(key=lambda c: D[u][c])
            l = [c for e, c in enumerate(l) if e == 0 or l[e - 1] != c][:K]
            if len(l) < L:
                l = row(u, active)
            lists[u] = l
        lists[k] = row(k, active)
        t += 1
    return _root(D, nodes, active)


def _tkey(x):
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)


def rapid_text(D, labels, pop_mult=8, unrefreshed=0, verify_every=0):
    D, nodes, active = _start(D, labels)
    R = _row_sums(D, active)
    S, pend, ptr, built, ev, ver = {}, {}, {}, {}, {}, {}
    heap = []

    def push(key, row, epoch):
        # heapq pops the smallest tuple: smallest key, then larger row, epoch, version
        heapq.heappush(heap, (_tkey(key), -row, -epoch, -ver[row], key))

    for u in active:
        S[u], pend[u], ptr[u], built[u], ev[u], ver[u] = [], [], 0, False, 0, 1
        push(-INF, u, 0)
    epoch = 0
    t = 0
    while len(active) > 2:
        m = float(len(active))
        alive = set(active)
        epoch += 1
        Rmax = max(R[u] for u in active)

        def prepare(u):
            if not built[u]:
                S[u] = sorted((v for v in active if v != u), key=lambda v: (_tkey(D[u][v]), v))
                built[u], ptr[u] = True, 0
            for v in pend[u]:
                if v == u:
                    continue
                keys = [(_tkey(D[u][w]), w) for w in S[u]]
                import bisect
                pos = bisect.bisect_right(keys, (_tkey(D[u][v]), v))
                if pos > 0 and S[u][pos - 1] == v:
                    continue
                S[u].insert(pos, v)
                ptr[u] = min(ptr[u], pos)
            pend[u] = []
            while ptr[u] < len(S[u]) and (S[u][ptr[u]] == u or S[u][ptr[u]] not in alive):
                ptr[u] += 1

        def bound(u):
            prepare(u)
            if ptr[u] >= len(S[u]) or not math.isfinite(D[u][S[u][ptr[u]]]):
                return INF
            return (m - 2) * D[u][S[u][ptr[u]]] - R[u] - Rmax

        def rbest(u):
            prepare(u)
            bp, bq = u, INF
            for v in S[u][ptr[u]:]:
                if v == u or v not in alive or not math.isfinite(D[u][v]):
                    continue
                g = D[u][v] * (m - 2) - R[u]
                if bq <= g - Rmax:
                    break
                Q = g - R[v]
                if Q < bq or (Q == bq and v < bp):
                    bp, bq = v, Q
            return bp, bq

        best = (INF, active[0], active[0])
        evals, remaining = 0, len(active)
        limit = min(unrefreshed, len(active))
        budget = max(64, len(active) * max(1, pop_mult))
        deferred = []
        while heap:
            e = heapq.heappop(heap)
            row, ep, vv, key = -e[1], -e[2], -e[3], e[4]
            if row not in alive or vv != ver[row]:
                continue
            if ep != epoch:
                nk = bound(row)
                remaining = max(remaining - 1, 0)
                ver[row] += 1
                push(nk, row, epoch)
                continue
            if remaining <= limit and key >= best[0]:
                deferred.append(e)
                break
            if ev[row] == epoch:
                deferred.append(e)
                continue
            p, Q = rbest(row)
            ev[row] = epoch
            nk = bound(row)
            ver[row] += 1
            push(nk, row, epoch)
            if Q < best[0] or (Q == best[0] and (row < best[1] or (row == best[1] and p < best[2]))):
                best = (Q, row, p)
            evals += 1
            if remaining <= limit and evals >= budget and best[0] < INF:
                break
        for e in deferred:
            heapq.heappush(heap, e)
        if not best[0] < INF or (verify_every and t % verify_every == 0):
            best = _exact(D, active, R, m)
        _, i, j = best
        old = active
        k, active = _join(D, nodes, active, R, i, j, m)
        rk = 0.0
        for u in old:
            if u in (i, j):
                continue
            R[u] = ((R[u] - D[u][i]) - D[u][j]) + D[k][u]
            rk += D[k][u]
            if built[u]:
                pend[u].append(k)
        R[k] = rk
        R[i] = R[j] = 0.0
        S[k], pend[k], ptr[k], built[k], ev[k], ver[k] = [], [], 0, False, 0, 0
        ver[i] += 1
        ver[j] += 1
        ver[k] += 1
        push(-INF, k, 0)
        t += 1
    return _root(D, nodes, active)


def jc_var_matrices(aln, mode, min_overlap=1):
    """JC69 distances and variances (mode 0 binomial, 2 JC, else distance)."""
    from tests.stats.tree.njref import _BASES
    aln = np.asarray(aln)
    n = aln.shape[0]
    codes = np.full(aln.shape, -1, dtype=np.int64)
    for b, i in _BASES.items():
        codes[aln == b] = i
    obs = codes >= 0
    D = np.zeros((n, n))
    V = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            both = obs[i] & obs[j]
            ov = int(both.sum())
            if ov == 0 or ov < max(min_overlap, 1):
                d, var = 1.0, 1.0
            else:
                p = min(int((codes[i][both] != codes[j][both]).sum()) / ov, 1.0)
                pc = min(max(p, 0.0), 0.749999999999)
                d = -0.75 * math.log(max(1.0 + (-4.0 * pc) / 3.0, 1e-12))
                d = 1.0 if not math.isfinite(d) else max(d, 0.0) + 0.0
                g = min(max(p, 0.0), 1.0)
                v = max(g * (1 - g) / ov, 1e-12)
                if mode == 0:
                    var = v
                elif mode in (2, 3):
                    y = max(1.0 + (-4.0 * min(g, 0.749999999999)) / 3.0, 1e-12)
                    var = max(v / (y * y), 1e-12)
                else:
                    var = max(d, 1e-12)
            D[i, j] = D[j, i] = d
            V[i, j] = V[j, i] = var
    return D, V


def bionj(D, V, labels):
    """(text, tree length)."""
    D, nodes, active = _start(D, labels)
    V = [list(map(float, r)) for r in np.asarray(V, dtype=np.float64)]
    while len(active) > 2:
        m = float(len(active))
        R = _row_sums(D, active)
        _, i, j = _exact(D, active, R, m)
        d = D[i][j]
        bi = ((R[i] - R[j]) / (m - 2) + d) * 0.5
        li, lj = _length(bi), _length(d - bi)
        lam = 0.5
        if m >= 4:
            s = 0.0
            for k in active:
                if k not in (i, j):
                    s += V[j][k] - V[i][k]
            den = 2 * (m - 2) * max(V[i][j], 1e-12)
            lam = s / den + 0.5 if den > 1e-18 else 0.5
            if not math.isfinite(lam):
                lam = 0.5
            lam = min(max(lam, 0.0), 1.0)
        u = _push(D)
        _push(V)
        for k in active:
            if k in (i, j):
                continue
            x = lam * (D[i][k] - li) + (1 - lam) * (D[j][k] - lj)
            if not math.isfinite(x) or x < 0:
                x = (D[i][k] + D[j][k] - d) * 0.5
            D[u][k] = D[k][u] = x if (math.isfinite(x) and x > 0) else 0.0
            y = (1 - lam) * V[j][k] + lam * V[i][k] - lam * (1 - lam) * V[i][j]
            if not math.isfinite(y) or y < 0:
                y = (V[i][k] + V[j][k]) * 0.5
            V[u][k] = V[k][u] = y if (math.isfinite(y) and y > 1e-12) else 1e-12
        nodes.append(("join", i, j, li, lj))
        active = [k for k in active if k not in (i, j)] + [u]
    a, b = active
    dab = D[a][b]
    h = dab * 0.5 if (math.isfinite(dab) and dab >= 0) else 0.0
    nodes.append(("join", a, b, h, h))
    length = 0.0
    for nd in nodes:
        if nd[0] == "join":
            length += max(nd[4], 0.0) + max(nd[3], 0.0)
    return _text(nodes), length
