"""A pure-Python model of the tree-ensemble importances, written from the
description of the recursion: one generator per tree (the independent model
of tests/math/rng_reference.py), the bootstrap drawn first, then one partial
Fisher-Yates candidate draw per node that passes the stop test, nodes in
depth-first order with the left child first; per-tree vectors summed in runs
of eight trees, the runs in order, then scaled to sum to 1."""
import math

from tests.math.rng_reference import RefRng
from tests.math.test_rng import ref_uniform_index

M64 = 2**64 - 1
GOLDEN = 0x9E3779B97F4A7C15


def ref_mtry(m, f):
    if m == 1:
        return 1
    if 0.0 < f < 1.0:
        r = f * m
    elif f >= 1.0 and math.isfinite(f):
        r = f
    else:
        r = math.sqrt(m)
    r = math.floor(r + 0.5) if r > 0 else 0  # half away from zero; NaN and negatives give 0
    return min(max(r, 1), m)


def _gini(k, q):
    return 2.0 * q * (k - q) / k if k > 0 and q > 0 and k - q > 0 else 0.0


def _sse(k, s, ss):
    return ss - s * s / k if k > 0 else 0.0


def ref_importances(x, y, binary, n_estimators=200, max_depth=5, min_samples_leaf=1, bootstrap=True, seed=0,
                    feature_subsample=0.0):
    """x: list of m rows of n 0/1 ints; y: n floats."""
    m, n = len(x), len(y)
    trees = max(n_estimators, 1)
    depth_cap = max(max_depth, 1)
    leaf = max(min_samples_leaf, 1)
    split = max(2 * leaf, 2)
    mtry = ref_mtry(m, feature_subsample)

    def tree(t):
        rng = RefRng((seed ^ (t * GOLDEN)) & M64)
        imp = [0.0] * m
        samples = [ref_uniform_index(rng, 0, n) for _ in range(n)] if bootstrap else list(range(n))

        def build(s, depth):
            c = len(s)
            if c < split or depth >= depth_cap:
                return
            sy = syy = 0.0
            for i in s:
                sy += y[i]
                syy += y[i] * y[i]
            pos = sum(1 for i in s if y[i] > 0.5)
            if mtry < m:
                perm = list(range(m))
                for i in range(mtry):
                    j = ref_uniform_index(rng, i, m)
                    perm[i], perm[j] = perm[j], perm[i]
                cands = perm[:mtry]
            else:
                cands = range(m)
            best, best_g = None, 0.0
            for f in cands:
                left = [i for i in s if x[f][i] == 0]
                cl, cr = len(left), c - len(left)
                if cl < leaf or cr < leaf:
                    continue
                if binary:
                    pl = sum(1 for i in left if y[i] > 0.5)
                    g = _gini(c, pos) - _gini(cl, pl) - _gini(cr, pos - pl)
                else:
                    sl = ssl = 0.0
                    for i in left:
                        sl += y[i]
                        ssl += y[i] * y[i]
                    g = _sse(c, sy, syy) - _sse(cl, sl, ssl) - _sse(cr, sy - sl, syy - ssl)
                if 0.0 < g < math.inf and (best is None or g > best_g):
                    best, best_g = f, g
            if best is None:
                return
            imp[best] += best_g
            build([i for i in s if x[best][i] == 0], depth + 1)
            build([i for i in s if x[best][i] != 0], depth + 1)

        build(samples, 0)
        return imp

    total = [0.0] * m
    for r0 in range(0, trees, 8):
        run_sum = [0.0] * m
        for t in range(r0, min(r0 + 8, trees)):
            for f, v in enumerate(tree(t)):
                run_sum[f] += v
        for f in range(m):
            total[f] += run_sum[f]
    s = 0.0
    for v in total:
        s += v
    if 0.0 < s < math.inf:
        total = [v / s for v in total]
    return total
