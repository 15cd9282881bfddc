"""The ML tree arena and the JC likelihood engine against the NumPy pruning
model of mlref (through the test-only module)."""
import math
import os

import numpy as np
import pytest

from tests.stats.mltree import mlref

ALL_BYTES = np.frombuffer(b"ACGTUacgtuMRWSYKBDHVNX-?.nmrz", dtype=np.uint8)


@pytest.fixture
def env():
    keys = []

    def put(key, value):
        keys.append(key)
        os.environ[key] = value
    yield put
    for k in keys:
        os.environ.pop(k, None)


def random_alignment(rng, n, m, ambiguous=0.15):
    aln = np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, size=(n, m))].copy()
    odd = rng.random((n, m)) < ambiguous
    aln[odd] = ALL_BYTES[rng.integers(0, len(ALL_BYTES), size=int(odd.sum()))]
    return aln


def wild_lengths(rng):
    """Mostly ordinary lengths, with the clamp's cases mixed in."""
    special = [0.0, -0.3, math.nan, math.inf, 25.0, 1e-12]

    def length(v):
        if rng.random() < 0.15:
            return special[int(rng.integers(len(special)))]
        return float(rng.uniform(0.001, 0.8))
    return length


def two_leaf(t):
    nodes = [(2, None, None, 0, "A", t), (2, None, None, 1, "B", t), (None, 0, 1, None, None, 0.0)]
    return nodes, 2


# ---------------------------------------------------------------- arena

QUARTET = [  # ((A,B),(C,D)): leaves 0-3, 4 = (A,B), 5 = (C,D), root 6
    (4, None, None, 0, "A", 0.1), (4, None, None, 1, "B", 0.2), (5, None, None, 2, "C", 0.3),
    (5, None, None, 3, "D", 0.4), (6, 0, 1, None, None, 0.5), (6, 2, 3, None, None, 0.6),
    (None, 4, 5, None, None, 0.0),
]


def test_arena_orders_and_paths(tf):
    assert tf.ml_fx_postorder(QUARTET, 6) == [3, 2, 5, 1, 0, 4, 6]
    quartets, restored = tf.ml_fx_candidates(QUARTET, 6)
    assert quartets == [(6, 4, 5, 0, 1), (6, 5, 4, 2, 3)]
    assert restored
    assert tf.ml_fx_ancestors(QUARTET, 6, 4) == [6]
    assert tf.ml_fx_ancestors(QUARTET, 6, 6) == []
    assert tf.ml_fx_ancestors(QUARTET, 6, 0) == [4, 6]
    # After the move (p=6, c=4, s=5, x=0): 4 holds (5, 1), 6 holds (4, 0).
    moved, _ = tf.ml_fx_nni(QUARTET, 6, 6, 4, 0)
    assert tf.ml_fx_touched(moved, 6, 6, 4, 5, 0) == [4, 5, 0, 1]
    with pytest.raises(ValueError, match="^ML tree root out of range$"):
        tf.ml_fx_postorder(QUARTET, 7)


def test_nni_swap_moves_and_undoes(tf):
    moved, root = tf.ml_fx_nni(QUARTET, 6, 6, 4, 0)
    assert moved[6][1:3] == (4, 0) and moved[4][1:3] == (5, 1)
    assert moved[0][0] == 6 and moved[5][0] == 4
    assert [r[5] for r in moved] == [r[5] for r in QUARTET]  # each node keeps its length
    back, _ = tf.ml_fx_nni(moved, root, 6, 4, 5)
    assert back == QUARTET


@pytest.mark.parametrize("p,c,x,msg", [
    (6, 0, 1, "failed NNI swap: p/c must both be internal"),
    (4, 5, 2, "failed NNI swap: c is not child of p"),
    (6, 4, 5, "failed NNI swap: chosen subtree is not child of c"),
])
def test_nni_swap_errors(tf, p, c, x, msg):
    with pytest.raises(ValueError, match="^" + msg + "$"):
        tf.ml_fx_nni(QUARTET, 6, p, c, x)


def test_random_trees_undo_every_candidate(tf):
    rng = np.random.default_rng(5)
    nodes, root = mlref.random_tree(rng, 30)
    quartets, restored = tf.ml_fx_candidates(nodes, root)
    assert restored and len(quartets) == 28
    assert [q[1] for q in quartets] == sorted(q[1] for q in quartets)


def test_render_with_supports(tf):
    nodes = [(2, None, None, 0, "A", 0.25), (2, None, None, 1, "B", 0.25), (None, 0, 1, None, None, 0.0)]
    assert tf.ml_fx_render(nodes, 2, None) == "(A:0.2500000000,B:0.2500000000)"
    sup = [None, None, None, None, 0.875, 1.0, 0.5]
    assert tf.ml_fx_render(QUARTET, 6, sup) == (
        "((A:0.1000000000,B:0.2000000000)0.875:0.5000000000,(C:0.3000000000,D:0.4000000000)1.000:0.6000000000)")
    # Absent entries and a short list print nothing; the root never has a label.
    assert tf.ml_fx_render(QUARTET, 6, [None] * 5 + [1.0]).startswith("((A:0.1000000000,B:0.2000000000):")
    assert tf.ml_fx_render(QUARTET, 6, [0.3] * 5).count(")0.300:") == 1
    named = list(QUARTET)
    named[2] = (5, None, None, 2, "C d's", 0.3)
    assert "'C d''s'" in tf.ml_fx_render(named, 6, None)
    unnamed = list(QUARTET)
    unnamed[3] = (5, None, None, 3, None, 0.4)
    with pytest.raises(ValueError, match="^ML render leaf missing name$"):
        tf.ml_fx_render(unnamed, 6, None)
    broken = list(QUARTET)
    broken[5] = (6, 2, 9, None, None, 0.6)
    with pytest.raises(ValueError, match="^ML render encountered invalid node id$"):
        tf.ml_fx_render(broken, 6, None)


# ---------------------------------------------------------------- likelihood


@pytest.mark.parametrize("n,m,seed", [(12, 300, 1), (200, 120, 2)])
def test_loglik_matches_pruning_model(tf, n, m, seed):
    rng = np.random.default_rng(seed)
    aln = random_alignment(rng, n, m)
    nodes, root = mlref.random_tree(rng, n, wild_lengths(rng))
    sites = list(range(m))
    want = mlref.loglik(nodes, root, aln, sites)
    assert tf.ml_fx_loglik(aln, nodes, root, sites) == pytest.approx(want, rel=1e-12)
    # Site rates: zero, negative, NaN and sites beyond the list give rate 1.
    rates = list(rng.uniform(0.05, 4.0, size=m - 10))
    rates[:4] = [0.0, -1.0, math.nan, math.inf]
    sub = sites[::3]
    want = mlref.loglik(nodes, root, aln, sub, rates)
    assert tf.ml_fx_loglik(aln, nodes, root, sub, rates) == pytest.approx(want, rel=1e-12)
    # Any strides.
    wide = np.zeros((n, 2 * m), dtype=np.uint8)
    wide[:, ::2] = aln
    assert tf.ml_fx_loglik(wide[:, ::2], nodes, root, sites) == pytest.approx(
        mlref.loglik(nodes, root, aln, sites), rel=1e-12)


@pytest.mark.parametrize("t", [1e-8, 0.05, 0.7, 10.0])
def test_two_leaf_site(tf, t):
    nodes, root = two_leaf(t)
    aln = np.array([[ord("A"), ord("N"), ord("a")], [ord("C"), ord("-"), ord("c")]], dtype=np.uint8)
    e = math.exp(-4 * t / 3)
    stay, move = 0.25 + 0.75 * e, 0.25 - 0.25 * e
    want = math.log(2 * 0.25 * stay * move + 2 * 0.25 * move * move)
    assert tf.ml_fx_site_loglik(aln, nodes, root, 0, 1.0) == pytest.approx(want, rel=1e-13)
    assert tf.ml_fx_site_loglik(aln, nodes, root, 1, 1.0) == 0.0  # N and a gap: ln(0.25 * 4)
    assert tf.ml_fx_site_loglik(aln, nodes, root, 2, 1.0) == tf.ml_fx_site_loglik(aln, nodes, root, 0, 1.0)


def test_all_unknown_site_is_zero(tf):
    rng = np.random.default_rng(3)
    nodes, root = mlref.random_tree(rng, 9)
    aln = np.full((9, 2), ord("N"), dtype=np.uint8)
    aln[:, 1] = np.frombuffer(b"N-?XnNNxN", dtype=np.uint8)
    assert tf.ml_fx_loglik(aln, nodes, root, [0, 1]) == pytest.approx(0.0, abs=1e-13)


def leafy(nodes, k, **kw):
    out = list(nodes)
    p, l, r, s, name, bl = out[k]
    out[k] = (p, l, r, kw.get("sample", s), name, bl)
    return out


@pytest.mark.parametrize("call,msg", [
    (lambda tf, a, t, r: tf.ml_fx_loglik(a, t, 7, [0]), "ML tree root out of range"),
    (lambda tf, a, t, r: tf.ml_fx_loglik(a, t, r, [0, 3]), "site index out of range in ML likelihood"),
    (lambda tf, a, t, r: tf.ml_fx_loglik(a, leafy(t, 1, sample=None), r, [0]), "ML leaf node missing sample index"),
    (lambda tf, a, t, r: tf.ml_fx_loglik(a, leafy(t, 1, sample=4), r, [0]), "ML leaf sample index out of range"),
    (lambda tf, a, t, r: tf.ml_fx_site_loglik(a, t, r, 3, 1.0), "site index out of range in ML likelihood"),
    (lambda tf, a, t, r: tf.ml_fx_cache(a, t, r, [0, 3]), "site index out of range when building JC cache"),
    (lambda tf, a, t, r: tf.ml_fx_cache(a, t, r, [0, 3], [1.0] * 9),
     "site index out of range when building JC cache"),
    (lambda tf, a, t, r: tf.ml_fx_cache(a, t, r, [0, 2], [1.0, 1.0]),
     "site index out of range for CAT-lite site rates"),
    (lambda tf, a, t, r: tf.ml_fx_cache(a, leafy(t, 2, sample=None), r, [0]),
     "ML leaf node missing sample index in JC cache"),
    (lambda tf, a, t, r: tf.ml_fx_cache(a, leafy(t, 2, sample=9), r, [0]),
     "ML leaf sample index out of range in JC cache"),
    (lambda tf, a, t, r: tf.ml_fx_cache(a, [], 0, [0]), "empty tree in JC site cache"),
    (lambda tf, a, t, r: tf.ml_fx_cache_eval(a, t, r, [0], t, [0]), "affected node is not internal in cache eval"),
])
def test_engine_errors(tf, call, msg):
    aln = np.frombuffer(b"ACGTACGTACGT", dtype=np.uint8).reshape(4, 3)
    with pytest.raises(ValueError, match="^" + msg + "$"):
        call(tf, aln, QUARTET, 6)


def test_cache_matches_model(tf):
    rng = np.random.default_rng(11)
    n, m = 25, 160
    aln = random_alignment(rng, n, m)
    nodes, root = mlref.random_tree(rng, n)
    sites = list(rng.permutation(m)[:90])
    rates = list(rng.uniform(0.1, 3.0, size=m))
    for r in (None, rates):
        total, P, S, crates = tf.ml_fx_cache(aln, nodes, root, sites, r)
        per_site = mlref.site_logliks(nodes, root, aln, sites, r)
        assert abs(total - per_site.sum()) <= 1e-3 * len(sites)
        assert total == pytest.approx(per_site.sum(), rel=1e-5)
        part, _ = mlref.partials(nodes, root, aln, sites, r)
        P = P.reshape(len(sites), len(nodes), 4)
        S = S.reshape(len(sites), len(nodes))
        for v in range(len(nodes)):
            np.testing.assert_allclose(P[:, v, :], part[v][0], rtol=1e-5, atol=1e-6)
            np.testing.assert_allclose(S[:, v], part[v][1], rtol=1e-5, atol=1e-4)
        assert crates == list(mlref.site_rates(r, sites))


def test_cache_eval_follows_changes(tf):
    rng = np.random.default_rng(12)
    n, m = 40, 200
    aln = random_alignment(rng, n, m, ambiguous=0.05)
    nodes, root = mlref.random_tree(rng, n)
    sites = list(range(0, m, 2))
    quartets, _ = tf.ml_fx_candidates(nodes, root)
    total = tf.ml_fx_cache(aln, nodes, root, sites)[0]
    # Nothing affected: the cache's own total, bit for bit.
    v, t, clean = tf.ml_fx_cache_eval(aln, nodes, root, sites, nodes, [])
    assert v == t == total and clean
    # Unchanged tree with a path recomputed in f64: the total within f32 error.
    p, c = quartets[7][0], quartets[7][1]
    path = [c, p] + tf.ml_fx_ancestors(nodes, root, p)
    v, t, clean = tf.ml_fx_cache_eval(aln, nodes, root, sites, nodes, path)
    assert abs(v - t) <= 1e-3 * len(sites) and clean
    # After a swap: the model's likelihood of the new tree.
    for p, c, s, a, b in quartets[::5]:
        moved, _ = tf.ml_fx_nni(nodes, root, p, c, a)
        path = [c, p] + tf.ml_fx_ancestors(moved, root, p)
        v, _, clean = tf.ml_fx_cache_eval(aln, nodes, root, sites, moved, path)
        want = mlref.loglik(moved, root, aln, sites)
        assert abs(v - want) <= 1e-3 * len(sites) and clean
    # After a branch-length change: the edge's ancestors.
    changed = list(nodes)
    k = 5
    changed[k] = changed[k][:5] + (1.7,)
    v, _, _ = tf.ml_fx_cache_eval(aln, nodes, root, sites, changed, tf.ml_fx_ancestors(nodes, root, k))
    assert abs(v - mlref.loglik(changed, root, aln, sites)) <= 1e-3 * len(sites)


def test_up_pass_matches_model(tf):
    rng = np.random.default_rng(13)
    n, m = 18, 70
    aln = random_alignment(rng, n, m)
    nodes, root = mlref.random_tree(rng, n)
    sites = list(range(m))
    rates = list(rng.uniform(0.2, 2.5, size=m))
    for r in (None, rates):
        outer = tf.ml_fx_up_pass(aln, nodes, root, sites, r).reshape(m, len(nodes), 4)
        want = mlref.outer_vectors(nodes, root, aln, sites, r)
        for v in range(len(nodes)):
            np.testing.assert_allclose(outer[:, v, :], want[v], rtol=2e-5, atol=1e-6)
    # Outer x partial, summed over states, gives the site likelihood at every node.
    _, P, S, _ = tf.ml_fx_cache(aln, nodes, root, sites)
    outer = tf.ml_fx_up_pass(aln, nodes, root, sites).reshape(m, len(nodes), 4)
    P = P.reshape(m, len(nodes), 4)
    ratio = (outer * P).sum(axis=2)
    ratio = ratio / ratio[:, [root]]
    assert np.all(ratio > 0)


@pytest.mark.parametrize("threads", [1, 4])
def test_serial_and_parallel_identical(tf, env, threads):
    rng = np.random.default_rng(21)
    n, m = 60, 700
    aln = random_alignment(rng, n, m)
    nodes, root = mlref.random_tree(rng, n)
    sites = list(range(m))
    rates = list(rng.uniform(0.1, 3.0, size=m))
    quartets, _ = tf.ml_fx_candidates(nodes, root)
    p, c, s, a, b = quartets[10]
    moved, _ = tf.ml_fx_nni(nodes, root, p, c, a)
    path = [c, p] + tf.ml_fx_ancestors(moved, root, p)
    results = []
    for limit in ("0", "1000000000"):
        for key in ("KELPRA_ML_LOGLIK_PAR_MIN_SITES", "KELPRA_ML_CACHE_PAR_MIN_SITES", "KELPRA_ML_UP_PAR_MIN_SITES"):
            env(key, limit)
        cache = tf.ml_fx_cache(aln, nodes, root, sites, rates, threads)
        results.append((
            tf.ml_fx_loglik(aln, nodes, root, sites, None, threads),
            tf.ml_fx_loglik(aln, nodes, root, sites, rates, threads),
            cache[0], cache[1].tobytes(), cache[2].tobytes(),
            tf.ml_fx_up_pass(aln, nodes, root, sites, rates, threads).tobytes(),
            tf.ml_fx_cache_eval(aln, nodes, root, sites, moved, path, threads)[0],
        ))
    assert results[0] == results[1]
    assert results[0][0] == pytest.approx(mlref.loglik(nodes, root, aln, sites), rel=1e-12)


# ---------------------------------------------------------------- branch lengths


def lengths(rows):
    return [r[5] for r in rows]


def test_branch_length_passes(tf):
    rng = np.random.default_rng(31)
    n, m = 16, 400
    truth, root = mlref.random_tree(rng, n)
    aln = mlref.simulate_jc(rng, truth, root, m)
    sites = list(range(m))
    start = [r[:5] + (0.05 if r[0] is not None else 0.0,) for r in truth]
    # Nothing to do: no passes, no edges, only the root, or out-of-range nodes.
    for edges, passes in (([1, 2], 0), ([], 3), ([root], 2), ([root + 5], 2)):
        for reuse in (True, False):
            assert tf.ml_fx_branch_lengths(aln, start, root, sites, edges, passes, reuse)[0] == start
    e1, e2 = 3, 7
    for reuse in (True, False):
        got = lengths(tf.ml_fx_branch_lengths(aln, start, root, sites, [e1, e2], 1, reuse)[0])
        one = tf.ml_fx_branch_lengths(aln, start, root, sites, [e1], 1, reuse)[0]
        if reuse:  # each edge judged at the other's pass-start length
            other = lengths(tf.ml_fx_branch_lengths(aln, start, root, sites, [e2], 1, reuse)[0])
            assert got[e1] == lengths(one)[e1] and got[e2] == other[e2]
        else:  # the second edge sees the first one's new length
            assert got == lengths(tf.ml_fx_branch_lengths(aln, one, root, sites, [e2], 1, reuse)[0])
        assert sum(a != b for a, b in zip(got, lengths(start))) == 2
        t0 = 0.05
        grid = [max(t0 * k, 1e-8) for k in (0.55, 0.72, 0.9, 1.0, 1.12, 1.3, 1.55)]
        for e in (e1, e2):
            g_ok = got[e] in grid or any(abs(got[e] - (g + d)) < 1e-15 for g in grid
                                         for d in (-max(0.18 * g, 1e-4), max(0.18 * g, 1e-4)))
            assert g_ok
    # Several passes never lower the likelihood (judged by the NumPy model).
    edges = [v for v in range(len(start)) if v != root]
    for reuse in (True, False):
        after = tf.ml_fx_branch_lengths(aln, start, root, sites, edges, 3, reuse)[0]
        assert mlref.loglik(after, root, aln) > mlref.loglik(start, root, aln) + 1.0


def test_tiny_edge_grows_by_the_minimum_step(tf):
    # Two leaves that differ at most sites: their edges want to be long.
    aln = np.array([list(b"ACGTACGTAC"), list(b"CATGCATGCA")], dtype=np.uint8)
    nodes, root = two_leaf(1e-8)
    got = tf.ml_fx_branch_lengths(aln, nodes, root, list(range(10)), [0], 1, True)[0]
    # The grid's best is 1.55e-8 (every trial below 1e-8 is clamped to it),
    # then one step of 1e-4 up.
    assert got[0][5] == 1.55 * 1e-8 + 1e-4 and got[1][5] == 1e-8
