"""Independent NumPy/Python models for the ML support tests: bipartitions,
the quartet likelihood by brute force over the 4 x 4 states, the central
length search, the ML and ME edge evaluations from a cache's profiles, and
the SH-like supports of one pass (site weights, index matrix from the
reference generator, clipping, win count or centred statistic, adaptive
count).

Profiles are float arrays of shape (sites, 4) in the order A, C, G, T."""
import math
import re

import numpy as np

from tests.stats.mltree import mlref


# ---------------------------------------------------------------- splits


def below_sets(nodes, root):
    out = {}
    for v in mlref.postorder(nodes, root):
        _, left, right, s, _, _ = nodes[v]
        out[v] = {s} if left is None else out[left] | out[right]
    return out


def words_of(samples, n):
    w = [0] * ((n + 63) // 64)
    for i in samples:
        w[i // 64] |= 1 << (i % 64)
    return w


def splits(nodes, root, n):
    """Per node: the canonical split words, or None."""
    below = below_sets(nodes, root)
    out = []
    for v, nd in enumerate(nodes):
        if nd[0] is None or nd[1] is None or len(below[v]) in (0, n):
            out.append(None)
            continue
        side, other = below[v], set(range(n)) - below[v]
        a, b = words_of(side, n), words_of(other, n)
        if len(side) != len(other):
            out.append(a if len(side) < len(other) else b)
        else:
            out.append(min(a, b))
    return out


# ---------------------------------------------------------------- quartets


def jc_step(t, rate):
    tau = t * rate
    tau = min(max(tau, 1e-8), 10.0) if math.isfinite(tau) else 1e-8
    u = math.exp(-4.0 * tau / 3.0)
    return u, 0.25 - 0.25 * u


def rate_of(rates, j):
    if rates is None or j >= len(rates):
        return 1.0
    r = rates[j]
    return r if (math.isfinite(r) and r > 0) else 1.0


def pair_matrix(u, v):
    return np.full((4, 4), v) + np.eye(4) * u


def site_liks(P, Q, R, S, t, topology, rates=None):
    """Brute force over the states at the two ends of the central branch."""
    a, b, c, d = {0: (P, Q, R, S), 1: (P, R, Q, S)}.get(topology, (P, S, Q, R))
    out = np.empty(len(P))
    for j in range(len(P)):
        M = pair_matrix(*jc_step(t, rate_of(rates, j)))
        total = 0.0
        for k in range(4):
            for m in range(4):
                total += a[j, k] * b[j, k] * M[k, m] * c[j, m] * d[j, m]
        out[j] = 0.25 * total
    return out


def quartet_loglik(P, Q, R, S, t, floor, topology, rates=None):
    L = site_liks(P, Q, R, S, t, topology, rates)
    L = np.where(np.isnan(L), floor, np.maximum(L, floor))
    return float(np.log(L).sum())


def optimize_center(f, t_start):
    clamp = lambda t: min(max(t, 1e-8), 10.0)
    x = clamp(t_start) if math.isfinite(t_start) else 0.001
    grid = [0.25 * x, 0.5 * x, 0.75 * x, x, 1.25 * x, 1.5 * x, 2 * x, x + 0.01, x + 0.05, x - 0.01, x - 0.05,
            1e-6, 1e-4, 0.01]
    best_t, best = None, None
    for t in grid:
        t = clamp(t)
        v = f(t)
        if best is None or v > best:
            best_t, best = t, v
    c, g = best_t, best
    s = max(0.35 * best_t, 0.01)
    for step in (s, s / 2):
        for off in (-step, -step / 2, 0.0, step / 2, step):
            t = clamp(c + off)
            v = f(t)
            if v > g:
                c, g = t, v
    return c


def normalise(p):
    p = np.array(p, dtype=float)
    m = np.nanmax(p, axis=1) if len(p) else np.array([])
    ok = np.isfinite(m) & (m > 0)
    out = np.ones_like(p)
    out[ok] = p[ok] / m[ok, None]
    return out


def propagate(p, length, rates):
    out = np.empty_like(p)
    for j in range(len(p)):
        u, v = jc_step(length, rate_of(rates, j))
        out[j] = u * p[j] + v * p[j].sum()
    return out


def edge_profiles(nodes, partials, outer, cache_rates, center):
    """X, Y, Z, W of the edge of `center` from a cache's float32 partials and
    outer vectors, each (sites, nodes, 4)."""
    p = nodes[center][0]
    sib = nodes[p][2] if nodes[p][1] == center else nodes[p][1]
    left, right = nodes[center][1], nodes[center][2]
    prof = lambda v: normalise(propagate(partials[:, v, :].astype(float), nodes[v][5], cache_rates))
    return prof(left), prof(right), prof(sib), normalise(outer[:, p, :].astype(float)), (left, right)


def ml_move(X, Y, Z, W, t0, rates, floor, optimise, nodes_lr):
    L = []
    for c in range(3):
        t = t0
        if optimise and len(X) >= 16:
            t = optimize_center(lambda tt: quartet_loglik(X, Y, Z, W, tt, floor, c, rates), t0)
        L.append(quartet_loglik(X, Y, Z, W, t, floor, c, rates))
    if not all(map(math.isfinite, L)) or not (L[1] > L[0] or L[2] > L[0]):
        return None
    c = (2 if L[2] > L[1] else 1) if L[1] > L[0] else 2
    return (nodes_lr[1] if c == 1 else nodes_lr[0]), L[c] - L[0]


def me_move(X, Y, Z, W, nodes_lr):
    def dist(a, b):
        term = np.clip(1.0 - (a * b).sum(axis=1), 0.0, 0.749999999999)
        p = min(max(np.nan_to_num(term, nan=0.0).sum() / len(a), 0.0), 0.749999999999)
        if p == 0:
            return 0.0
        y = 1 - 4 * p / 3
        return 3.0 if y <= 1e-15 else -0.75 * math.log(y)
    s = [dist(X, Y) + dist(Z, W), dist(X, Z) + dist(Y, W), dist(X, W) + dist(Y, Z)]
    if s[0] <= s[1] and s[0] <= s[2]:
        return None
    c = 1 if s[1] <= s[2] else 2
    srt = sorted(s)
    return (nodes_lr[1] if c == 1 else nodes_lr[0]), s[0] - s[c], max(srt[1] - srt[0], 0.0)


# ---------------------------------------------------------------- SH-like


def site_weights(aln, sites):
    aln = np.asarray(aln)
    n = aln.shape[0]
    out = []
    for s in sites:
        col = bytes(aln[:, s]).upper().replace(b"U", b"T")
        cnt = [col.count(b) for b in (b"A", b"C", b"G", b"T")]
        o = sum(cnt)
        if o <= 1:
            out.append(1e-8)
            continue
        h = 1 - sum((c / o) ** 2 for c in cnt)
        f = 1.25 if sum(c >= 2 for c in cnt) >= 2 else 1.0
        out.append(max(max(h, 0) * max(o / max(n, 1), 0.05) * f, 1e-8))
    return out


def weight_transform(w, power, mix):
    p = min(max(power, 0.1), 2.0) if math.isfinite(power) else 1.0
    w = [max(x, 1e-12) ** p for x in w]
    if math.isfinite(mix) and min(mix, 1.0) > 0:
        m = min(mix, 1.0)
        a = max(sum(w) / len(w), 1e-12)
        w = [x * (1 - m) + a * m for x in w]
    return w


def winsorize(x, low, high):
    x = np.array(x, dtype=float)
    n = len(x)
    if n < 8:
        return x
    lo = min(max(low, 0.0), 0.49) if math.isfinite(low) else 0.0
    hi = min(max(high, 0.51), 1.0) if math.isfinite(high) else 1.0
    if lo <= 0 and hi >= 1:
        return x
    i = min(math.floor(lo * (n - 1)), n - 1)
    k = min(math.ceil(hi * (n - 1)), n - 1)
    srt = np.sort(x)
    a, b = srt[min(i, k)], srt[max(i, k)]
    return np.clip(x, a, b)


def index_matrix(rows, draws, C, seed, weights):
    from tests.math.rng_reference import RefRng
    rng = RefRng(seed)
    out = np.empty((rows, draws), dtype=np.int64)
    if weights is not None and len(weights) == C:
        cum = np.cumsum([w if (math.isfinite(w) and w > 0) else 0.0 for w in weights])
        T = cum[-1]
        if math.isfinite(T) and T > 0:
            for r in range(rows):
                for k in range(draws):
                    x = T * ((rng.u64() >> 12) / 2.0 ** 52)
                    out[r, k] = min(int(np.searchsorted(cum, x, side="right")), C - 1)
            return out
    for r in range(rows):
        for k in range(draws):
            out[r, k] = mlref.uniform_index(rng, 0, C)
    return out


def win_count(d1, d2, M, first, end):
    s1 = d1[M[first:end]].sum(axis=1)
    s2 = d2[M[first:end]].sum(axis=1)
    return int(((s1 >= 0) & (s2 >= 0)).sum())


def draw_probabilities(weights, C):
    """Per-site probability of one draw: w'_j / T for usable weights, else 1 / C."""
    if weights is not None and len(weights) == C:
        w = np.array([x if (math.isfinite(x) and x > 0) else 0.0 for x in weights])
        T = w.sum()
        if math.isfinite(T) and T > 0:
            return w / T
    return np.full(C, 1.0 / C)


def centred_count(l0, d1, d2, M, first, end, weights=None):
    """Rows whose centred spread (largest - second largest of the three row
    sums minus their expectation under the draw) stays below the observed
    gap over all sites."""
    l1, l2 = l0 - d1, l0 - d2
    L = np.array([l0.sum(), l1.sum(), l2.sum()])
    delta = min(L[0] - L[1], L[0] - L[2])
    p = draw_probabilities(weights, len(l0))
    expect = M.shape[1] * np.array([p @ l0, p @ l1, p @ l2])
    rows = np.stack([a[M[first:end]].sum(axis=1) for a in (l0, l1, l2)], axis=1) - expect
    rows.sort(axis=1)
    return int((delta > rows[:, 2] - rows[:, 1]).sum())


SHLIKE_DEFAULTS = dict(draws=None, min_mult=0.5, margin_k=8.0, blend=0.65, winsor=True, continuous=False,
                       lowconf_only=False, low=0.01, high=0.99, margin_lo=0.005, margin_hi=0.05, gamma=1.0,
                       margin_max=0.005, centred=False)


def shlike_pass(nodes, root, partials, outer, edges, n, seed, weights, **settings):
    """Supports of `edges` from one pass (rate 1, no central optimisation);
    settings as in SHLIKE_DEFAULTS (draws None: all cached sites)."""
    o = dict(SHLIKE_DEFAULTS, **settings)
    C = partials.shape[0]
    D = o["draws"] or C
    adaptive = n > 31
    pilot = min(max(max(12, n // 6), 8), n) if adaptive else n
    rows = max(int(math.floor(1.35 * n + 0.5)), pilot) if adaptive else n
    M = index_matrix(rows, D, C, seed, weights)
    min_reps = n // 4 if n > 35 else 8
    gap = lambda d1, d2: (abs(d1.sum()) / C + abs(d2.sum()) / C) / 2
    out = {}
    ones = np.ones(C)
    for u in edges:
        X, Y, Z, W, _ = edge_profiles(nodes, partials, outer, ones, u)
        t = nodes[u][5]
        L = [np.maximum(site_liks(X, Y, Z, W, t, c), 1e-300) for c in range(3)]
        l0 = np.log(L[0])
        d1, d2 = l0 - np.log(L[1]), l0 - np.log(L[2])
        if o["winsor"]:
            g = gap(d1, d2)
            if not o["continuous"]:
                if not (o["lowconf_only"] and g > o["margin_max"]):
                    d1, d2 = winsorize(d1, o["low"], o["high"]), winsorize(d2, o["low"], o["high"])
            else:
                x = min(max((o["margin_hi"] - g) / (o["margin_hi"] - o["margin_lo"]), 0), 1) ** o["gamma"]
                q_lo = min(max(o["low"] * x, 0), 0.49)
                q_hi = min(max(1 - (1 - o["high"]) * x, 0.51), 1)
                if not (q_lo <= 1e-12 and q_hi >= 0.999999999999):
                    d1, d2 = winsorize(d1, q_lo, q_hi), winsorize(d2, q_lo, q_hi)
        count = ((lambda a, b: centred_count(l0, d1, d2, M, a, b, weights)) if o["centred"]
                 else (lambda a, b: win_count(d1, d2, M, a, b)))
        if not adaptive:
            out[u] = count(0, n) / n
            continue
        c = count(0, pilot)
        ph = c / pilot
        v = min(max(4 * ph * (1 - ph), 0), 1)
        h = min(max(1 / (gap(d1, d2) * o["margin_k"] + 1), 0), 1)
        w = min(max((1 - o["blend"]) * h + o["blend"] * v, 0), 1)
        mm = o["min_mult"]
        target = max(int(math.floor(n * (mm + (1.35 - mm) * w) + 0.5)), 0)
        target = min(max(target, min(min_reps, rows), pilot), rows)
        if target > pilot:
            c += count(pilot, target)
        out[u] = c / target
    return out


# ---------------------------------------------------------------- Newick labels


def labelled_clades(text):
    """(frozenset of leaf names below, support label or None) per internal node."""
    tokens = re.findall(r"'[^']*'|[(),:;]|[^(),:;]+", text.strip())
    out, stack, pos = [], [], 0
    while pos < len(tokens):
        tok = tokens[pos]
        if tok == "(":
            stack.append(set())
        elif tok == ")":
            below = stack.pop()
            label = None
            if pos + 1 < len(tokens) and tokens[pos + 1] not in ":,);":
                label = tokens[pos + 1]
                pos += 1
            out.append((frozenset(below), label))
            if stack:
                stack[-1] |= below
        elif tok == ":":
            pos += 1
        elif tok not in ",;":
            stack[-1].add(tok)
        pos += 1
    return out


def split_labels(text, ids):
    """Canonical bipartition (the smaller side, ties by sorted names) -> label
    as a float, for every internal edge with a label and two or more samples
    on both sides; works for rooted and unrooted (multifurcating) texts."""
    everyone = frozenset(ids)
    out = {}
    for below, label in labelled_clades(text):
        other = everyone - below
        if label is None or len(below) < 2 or len(other) < 2:
            continue
        key = min((len(below), sorted(below)), (len(other), sorted(other)))
        out[tuple(key[1])] = float(label)
    return out
