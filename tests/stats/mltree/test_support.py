"""Edge supports of ML trees: splits, the quartet kernels against a brute
force over the 4 x 4 states, the SH-like pieces and one SH-like pass against
a NumPy transcription, and the bootstrap and SH-like labels of
ml_newick_from_alignment_u8."""
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import kelpra
from tests.stats.mltree import mlref
from tests.stats.mltree import supportref as ref


@pytest.fixture
def env():
    saved = {}

    def put(key, value):
        saved.setdefault(key, os.environ.get(key))
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value
    yield put
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def labels(text):
    return [float(x) for x in re.findall(r"\)([0-9.]+):", text)]


def clade_tree(rng, clades=4, per=5, stem=0.6, tip=0.05):
    """`clades` groups of `per` leaves joined by long stems: a caterpillar of
    clades, each clade a random tree with short edges."""
    nodes, roots, n = [], [], clades * per
    nodes = [[None, None, None, i, f"S{i}", tip] for i in range(n)]
    for c in range(clades):
        active = list(range(c * per, (c + 1) * per))
        while len(active) > 1:
            a, b = active.pop(int(rng.integers(len(active)))), active.pop(int(rng.integers(len(active))))
            k = len(nodes)
            nodes.append([None, a, b, None, None, tip])
            nodes[a][0] = nodes[b][0] = k
            active.append(k)
        nodes[active[0]][5] = stem
        roots.append(active[0])
    top = roots[0]
    for r in roots[1:]:
        k = len(nodes)
        nodes.append([None, top, r, None, None, stem])
        nodes[top][0] = nodes[r][0] = k
        top = k
    nodes[top][5] = 0.0
    return [tuple(x) for x in nodes], top, [set(range(c * per, (c + 1) * per)) for c in range(clades)]


# ---------------------------------------------------------------- splits

QUARTET = [
    (4, None, None, 0, "A", 0.1), (4, None, None, 1, "B", 0.2), (5, None, None, 2, "C", 0.3),
    (5, None, None, 3, "D", 0.4), (6, 0, 1, None, None, 0.5), (6, 2, 3, None, None, 0.6),
    (None, 4, 5, None, None, 0.0),
]


def test_splits_of_small_trees(tf):
    # {0, 1} and {2, 3} are one bipartition: word 3 on both children of the root.
    assert tf.mls_fx_splits(QUARTET, 6, 4) == [None] * 4 + [[3], [3], None]
    three = [(3, None, None, 0, "A", 0.1), (3, None, None, 1, "B", 0.1), (4, None, None, 2, "C", 0.1),
             (4, 0, 1, None, None, 0.1), (None, 3, 2, None, None, 0.0)]
    assert tf.mls_fx_splits(three, 4, 3) == [None] * 3 + [[4], None]  # the lone sample C


@pytest.mark.parametrize("n", [5, 17, 63, 64, 65, 128, 130])
def test_splits_match_model_on_random_trees(tf, n):
    rng = np.random.default_rng(n)
    nodes, root = mlref.random_tree(rng, n)
    got = tf.mls_fx_splits(nodes, root, n)
    assert got == ref.splits(nodes, root, n)
    assert sum(s is not None for s in got) >= n - 3
    for s in got:  # bits at or above n stay clear, the last word included
        if s is not None:
            assert len(s) == (n + 63) // 64 and s[-1] >> (n - 64 * (len(s) - 1)) == 0 if n % 64 else True


def test_split_errors(tf):
    bad = list(QUARTET)
    bad[2] = (5, None, None, None, "C", 0.3)
    with pytest.raises(ValueError, match="^leaf node missing index in split extraction$"):
        tf.mls_fx_splits(bad, 6, 4)
    with pytest.raises(ValueError, match="^leaf index out of range in split extraction$"):
        tf.mls_fx_splits(QUARTET, 6, 3)


# ---------------------------------------------------------------- quartet kernels


def random_profiles(rng, sites):
    p = rng.uniform(0, 1, size=(sites, 4)) ** 3
    p[0] = 0.0          # a degenerate profile at site 0
    p[1] = [1, 0, 0, 0]
    return p


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_quartet_loglik_matches_brute_force(tf, seed):
    rng = np.random.default_rng(seed)
    P, Q, R, S = (random_profiles(rng, 12) for _ in range(4))
    rates = [0.5, 0.0, -1.0, float("nan"), 2.0, float("inf"), 1e9, 0.1, 3.0]  # shorter than the sites
    for t in (1e-12, 0.03, 0.7, 50.0, float("nan")):
        for topo in (0, 1, 2, 3):
            for r in (None, rates):
                for floor in (1e-300, 1e-3):
                    want = ref.quartet_loglik(P, Q, R, S, t, floor, topo, r)
                    got = tf.mls_fx_quartet_loglik(P, Q, R, S, t, floor, topo, r)
                    assert got == pytest.approx(want, rel=1e-12, abs=1e-300), (t, topo, floor)
    empty = np.zeros((0, 4))
    assert tf.mls_fx_quartet_loglik(empty, empty, empty, empty, 0.1, 1e-300, 0, None) == 0.0


@pytest.mark.parametrize("start", [1e-12, 0.002, 0.08, 0.9, 100.0, float("nan")])
def test_optimize_center_is_bounded_and_no_worse(tf, start):
    rng = np.random.default_rng(11)
    P, Q, R, S = (random_profiles(rng, 20) for _ in range(4))
    rates = list(rng.uniform(0.2, 3, size=20))
    for topo in (0, 1, 2):
        t = tf.mls_fx_quartet_optimize(P, Q, R, S, start, 1e-300, topo, rates)
        assert 1e-8 <= t <= 10
        f = lambda x: ref.quartet_loglik(P, Q, R, S, x, 1e-300, topo, rates)
        x0 = min(max(start, 1e-8), 10) if math.isfinite(start) else 0.001
        assert f(t) >= f(x0) - 1e-9 * abs(f(x0))
        assert t == pytest.approx(ref.optimize_center(f, start), rel=1e-9)


def cache_arrays(tf, aln, nodes, root, sites, rates):
    total, partials, scales, crates = tf.ml_fx_cache(aln, nodes, root, sites, rates)
    outer = tf.ml_fx_up_pass(aln, nodes, root, sites, rates)
    shape = (len(sites), len(nodes), 4)
    return np.asarray(partials).reshape(shape), np.asarray(outer).reshape(shape), crates


@pytest.mark.parametrize("seed,sites,optimise", [(1, 40, False), (2, 40, True), (3, 15, True), (4, 16, True),
                                                 (5, 25, False)])
def test_edge_evaluations_match_model(tf, seed, sites, optimise):
    rng = np.random.default_rng(seed)
    nodes, root = mlref.random_tree(rng, 9)
    aln = mlref.simulate_jc(rng, nodes, root, 60)
    # Wrong pairings on purpose: shuffle leaves so some edges have a better NNI.
    perm = rng.permutation(9)
    aln = aln[perm]
    rates = list(rng.choice([0.3, 1.0, 2.5, 0.0], size=60))
    site_list = sorted(rng.choice(60, size=sites, replace=False).tolist())
    assert check_moves_against_model(tf, aln, nodes, root, site_list, rates, optimise, me=True) > 0


@pytest.mark.parametrize("kinds", [3, 100, None])  # rate classes: few, about 78 (over 64), all distinct
def test_quartet_scores_with_many_rates_against_model(tf, kinds):
    rng = np.random.default_rng(31)
    nodes, root = mlref.random_tree(rng, 10)
    aln = mlref.simulate_jc(rng, nodes, root, 150)[rng.permutation(10)]
    pool = rng.uniform(0.2, 3.0, size=kinds or 150)
    rates = list(pool[rng.integers(0, len(pool), size=150)] if kinds else pool)
    assert check_moves_against_model(tf, aln, nodes, root, list(range(150)), rates, True, me=False) > 0


def check_moves_against_model(tf, aln, nodes, root, site_list, rates, optimise, me):
    """Every edge's ML move (and ME move with `me`) against the NumPy model on
    the cache's own arrays; returns the number of ML moves found."""
    partials, outer, crates = cache_arrays(tf, aln, nodes, root, site_list, rates)
    moves = 0
    for center, nd in enumerate(nodes):
        if nd[0] is None or nd[1] is None:
            continue
        X, Y, Z, W, lr = ref.edge_profiles(nodes, partials, outer, crates, center)
        want = ref.ml_move(X, Y, Z, W, nd[5], crates, 1e-300, optimise, lr)
        got = tf.mls_fx_quartet_nni(aln, nodes, root, site_list, rates, center, optimise=optimise)
        assert (got is None) == (want is None)
        if want:
            moves += 1
            assert got[0] == want[0] and got[2] == 0.0
            assert got[1] == pytest.approx(want[1], rel=1e-9, abs=1e-12)
        if not me:
            continue
        want = ref.me_move(X, Y, Z, W, lr)
        got = tf.mls_fx_quartet_nni(aln, nodes, root, site_list, rates, center, me=True)
        assert (got is None) == (want is None)
        if want:
            assert got[0] == want[0]
            assert got[1:] == pytest.approx(want[1:], rel=1e-9, abs=1e-12)
    return moves


def test_center_optimisation_starts_at_sixteen_sites(tf):
    rng = np.random.default_rng(9)
    nodes, root = mlref.random_tree(rng, 8)
    aln = mlref.simulate_jc(rng, nodes, root, 16)[rng.permutation(8)]
    for sites, differs in ((15, False), (16, True)):
        s = list(range(sites))
        pairs = [(tf.mls_fx_quartet_nni(aln, nodes, root, s, None, c, optimise=True),
                  tf.mls_fx_quartet_nni(aln, nodes, root, s, None, c, optimise=False))
                 for c, nd in enumerate(nodes) if nd[0] is not None and nd[1] is not None]
        assert any(a != b for a, b in pairs) == differs


TIE = [(3, None, None, 0, "a", 0.1), (3, None, None, 1, "b", 0.1), (4, None, None, 2, "s", 0.2),
       (4, 0, 1, None, None, 0.3), (None, 3, 2, None, None, 0.0)]


def test_ties_pick_right_and_equal_current_gives_nothing(tf):
    # The sibling reads N and the upper node is the root: both alternatives
    # see the same profiles, so they tie and beat the current pairing.
    aln = np.array([list(b"ACGTAC"), list(b"CATGCA"), list(b"NNNNNN")], dtype=np.uint8)
    for me in (False, True):
        node, gain, margin = tf.mls_fx_quartet_nni(aln, TIE, 4, list(range(6)), None, 3, me=me)
        assert node == 1 and gain > 0 and margin == 0.0
    allN = np.full((3, 6), ord("N"), dtype=np.uint8)
    for me in (False, True):
        assert tf.mls_fx_quartet_nni(allN, TIE, 4, list(range(6)), None, 3, me=me) is None
    # Two leaves with the same base add nothing to the pair's ME distance.
    same = np.array([list(b"AAAAAA"), list(b"AAAAAA"), list(b"NNNNNN")], dtype=np.uint8)
    assert tf.mls_fx_quartet_nni(same, TIE, 4, list(range(6)), None, 3, me=True) is None
    assert tf.mls_fx_quartet_nni(aln, TIE, 4, [], None, 3) is None


# ---------------------------------------------------------------- SH-like pieces


def test_winsorize_matches_model(tf):
    rng = np.random.default_rng(3)
    x = rng.normal(size=50)
    x[[3, 7]] = [40.0, -40.0]
    for low, high in ((0.01, 0.99), (0.1, 0.8), (0.0, 1.0), (-1, 2), (0.7, 0.3), (float("nan"), float("inf"))):
        assert tf.mls_fx_winsorize(list(x), low, high) == pytest.approx(list(ref.winsorize(x, low, high)), abs=0)
    assert tf.mls_fx_winsorize(list(x), 0.0, 1.0) == list(x)
    assert tf.mls_fx_winsorize([5.0, -9, 1, 2, 3, 4, 0], 0.2, 0.8) == [5.0, -9, 1, 2, 3, 4, 0]


def test_counts_match_model(tf):
    rng = np.random.default_rng(4)
    C, D, R = 30, 13, 40
    l0 = rng.normal(-3, 1, size=C)
    d1, d2 = rng.normal(0.05, 0.3, size=C), rng.normal(0.02, 0.3, size=C)
    M = rng.integers(0, C, size=(R, D))
    flat = M.ravel().tolist()
    for first, end in ((0, R), (5, 17), (9, 9)):
        assert tf.mls_fx_shlike_count(l0, d1, d2, flat, D, first, end, False) == ref.win_count(d1, d2, M, first, end)
        assert tf.mls_fx_shlike_count(l0, d1, d2, flat, D, first, end, True) == ref.centred_count(
            l0, d1, d2, M, first, end)
    # Better at every site: every row wins; the centred statistic gives 0 when
    # the current pairing is not the best on the sites.
    pos = np.abs(d1) + 0.1
    assert tf.mls_fx_shlike_count(l0, pos, pos, flat, D, 0, R, False) == R
    assert tf.mls_fx_shlike_count(l0, -pos, pos, flat, D, 0, R, True) == 0
    zero = np.zeros(C)  # a tie counts for the current pairing
    assert tf.mls_fx_shlike_count(l0, zero, zero, flat, D, 0, R, False) == R


def centred_on_totals(l0, d1, d2, M):
    """The centred count with every row centred on the totals over all sites."""
    L = np.array([l0.sum(), (l0 - d1).sum(), (l0 - d2).sum()])
    rows = np.stack([a[M].sum(axis=1) for a in (l0, l0 - d1, l0 - d2)], axis=1) - L
    rows.sort(axis=1)
    return int((min(L[0] - L[1], L[0] - L[2]) > rows[:, 2] - rows[:, 1]).sum())


def test_centred_count_follows_the_draw(tf):
    """Rows are centred on their expected sums under the draw that made them:
    D/C of the totals for uniform draws (the totals themselves when D = C),
    D x the weighted mean for weighted draws. Half the sites are variable
    (low likelihood, clearly for the current pairing, heavy weights), half
    nearly constant (light weights); drawn from the distribution they are
    counted with, the rows of this clear edge nearly all count, while
    centring on the totals gives two thirds of them or none."""
    rng = np.random.default_rng(12)
    C, R, h = 60, 300, 30
    l0 = np.r_[rng.normal(-6, 1, size=h), rng.normal(-1, 0.2, size=h)]
    d1 = np.r_[rng.normal(0.3, 0.3, size=h), rng.normal(0, 0.01, size=h)]
    d2 = np.r_[rng.normal(1.0, 0.3, size=h), rng.normal(0, 0.01, size=h)]
    w = np.r_[rng.uniform(0.5, 1, size=h), np.full(h, 0.01)]
    w[[32, 39, 41]] = [0.0, float("nan"), -1.0]  # never drawn
    p = ref.draw_probabilities(list(w), C)
    for D, weights in ((C, None), (C // 3, None), (C, w), (C // 3, w), (C // 3, w[:-1])):
        probs = p if weights is not None and len(weights) == C else None
        M = rng.choice(C, size=(R, D), p=probs)
        wl = None if weights is None else list(weights)
        got = tf.mls_fx_shlike_count(l0, d1, d2, M.ravel().tolist(), D, 0, R, True, wl)
        assert got == ref.centred_count(l0, d1, d2, M, 0, R, wl), (D, weights is None)
        if D == C and probs is None:
            assert got == centred_on_totals(l0, d1, d2, M)
        assert got > 0.9 * R


def test_site_weights_match_model(tf):
    aln = np.array([list(b"AAAACCN-"), list(b"AAcAGCNN"), list(b"AAGuTCNA"), list(b"AAGTTGNN")], dtype=np.uint8)
    sites = list(range(8))
    raw, w = tf.mls_fx_site_weights(aln, sites, 0.8, 0.15)
    assert raw == pytest.approx(ref.site_weights(aln, sites), rel=1e-14)
    assert w == pytest.approx(ref.weight_transform(raw, 0.8, 0.15), rel=1e-14)
    for power, mix in ((5.0, 0.0), (float("nan"), 7.0), (0.01, float("nan")), (1.0, -1.0)):
        assert tf.mls_fx_site_weights(aln, sites, power, mix)[1] == pytest.approx(
            ref.weight_transform(raw, power, mix), rel=1e-14)


# Settings of one pass: environment values and the model's arguments.
PASS_CASES = [
    (20, {}, {}),
    (40, {}, {}),
    (40, {"WEIGHTED": "0"}, {}),
    (40, {"WEIGHT_POWER": "2", "WEIGHT_UNIFORM_MIX": "0"}, {"power": 2.0, "mix": 0.0}),  # uneven weights
    # small targets: the floor of ADAPTIVE_MIN_REPS decides the count
    (100, {"ADAPTIVE_MIN_MULT": "0.05", "ADAPTIVE_MARGIN_K": "1000", "ADAPTIVE_BLEND": "0"},
     {"min_mult": 0.05, "margin_k": 1000.0, "blend": 0.0}),
    (40, {"WINSOR_CONTINUOUS": "1", "WINSOR_LOW": "0.2", "WINSOR_HIGH": "0.7", "WINSOR_MARGIN_HI": "0.5"},
     {"continuous": True, "low": 0.2, "high": 0.7, "margin_hi": 0.5}),
    (40, {"WINSOR_LOWCONF_ONLY": "1", "WINSOR_LOW": "0.2", "WINSOR_MARGIN_MAX": "0.05"},
     {"lowconf_only": True, "low": 0.2, "margin_max": 0.05}),
    (40, {"WINSOR": "0"}, {"winsor": False}),
    (40, {"FASTTREE_FORMULA": "1"}, {"centred": True}),
    (40, {"FASTTREE_FORMULA": "1", "WEIGHTED": "0"}, {"centred": True}),
    (40, {"FASTTREE_FORMULA": "1", "DRAW_SITES": "23"}, {"centred": True, "draws": 23}),
    (40, {"FASTTREE_FORMULA": "1", "DRAW_SITES": "23", "WEIGHTED": "0"}, {"centred": True, "draws": 23}),
    (40, {"DRAW_SITES": "0"}, {"draws": 1}),
    (40, {"DRAW_SITES": "25", "CACHE_SITES": "3"}, {"draws": 25, "cache": 64}),  # 64 of 70 sites cached
]


@pytest.mark.parametrize("n,keys,model", PASS_CASES)
def test_shlike_pass_matches_model(tf, env, n, keys, model):
    rng = np.random.default_rng(n)
    nodes, root = mlref.random_tree(rng, 10, lengths=lambda v: float(rng.uniform(0.005, 0.08)))
    aln = mlref.simulate_jc(rng, nodes, root, 70)
    env("KELPRA_ML_BOOTSTRAP_SEED", "77")
    env("KELPRA_ML_SHLIKE_RECHECK", "0")
    for k, v in keys.items():
        env("KELPRA_ML_SHLIKE_" + k, v)
    got = tf.mls_fx_shlike(aln, nodes, root, n)
    model = dict(model)
    power, mix, cache = model.pop("power", 0.8), model.pop("mix", 0.15), model.pop("cache", None)
    sites = mlref.draw_site_subset(70, cache, 77 ^ 0x9E3779B97F4A7C15) if cache else list(range(70))
    partials, outer, _ = cache_arrays(tf, aln, nodes, root, sites, None)
    w = ref.weight_transform(ref.site_weights(aln, sites), power, mix) if keys.get("WEIGHTED") != "0" else None
    edges = [v for v, nd in enumerate(nodes) if nd[0] is not None and nd[1] is not None]
    want = ref.shlike_pass(nodes, root, partials, outer, edges, n, 77, w, **model)
    assert [v for v, s in enumerate(got) if s is not None] == edges
    assert {v: got[v] for v in edges} == want
    assert len(set(want.values())) > 1
    assert tf.mls_fx_shlike(aln, nodes, root, n, threads=4) == got


def test_shlike_small_trees_and_errors(tf):
    three = [(3, None, None, 0, "A", 0.1), (3, None, None, 1, "B", 0.1), (4, None, None, 2, "C", 0.1),
             (4, 0, 1, None, None, 0.1), (None, 3, 2, None, None, 0.0)]
    aln = np.array([list(b"ACGTAC"), list(b"ACGTAA"), list(b"TTGCAC")], dtype=np.uint8)
    got = tf.mls_fx_shlike(aln, three, 4, 10)
    assert [s is not None for s in got] == [False, False, False, True, False] and 0 <= got[3] <= 1
    with pytest.raises(ValueError, match="^cannot compute SH-like support on empty alignment$"):
        tf.mls_fx_shlike(np.zeros((3, 0), dtype=np.uint8), three, 4, 10)


# ---------------------------------------------------------------- driver: bootstrap


def noisy_data(seed=3, n=12, m=150):
    rng = np.random.default_rng(seed)
    nodes, root = mlref.random_tree(rng, n, lengths=lambda v: float(rng.uniform(0.002, 0.06)))
    return mlref.simulate_jc(rng, nodes, root, m), [f"S{i}" for i in range(n)]


def test_bootstrap_labels_are_counts(env):
    env("KELPRA_ML_BOOTSTRAP_SEED", None)
    aln, ids = noisy_data()
    one = labels(kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=1))
    assert len(one) == len(ids) - 2 and set(one) <= {0.0, 1.0}
    text = kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=7)
    assert text.endswith(");")
    vals = labels(text)
    assert len(vals) == len(ids) - 2 and len(set(vals)) > 1
    for v in vals:
        assert min(abs(v - k / 7) for k in range(8)) <= 0.0005
    # The tree is the one without supports.
    plain = kelpra.ml_newick_from_alignment_u8(aln, ids)
    assert re.sub(r"\)[0-9.]+:", "):", text) == plain


def test_bootstrap_finds_long_clades():
    rng = np.random.default_rng(21)
    nodes, root, clades = clade_tree(rng)
    aln = mlref.simulate_jc(rng, nodes, root, 400)
    ids = [f"S{i}" for i in range(len(aln))]
    text = kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=20)
    got = ref.split_labels(text, ids)
    assert [got.get(tuple(sorted(f"S{i}" for i in c))) for c in clades] == [1.0] * 4
    assert any(v < 1.0 for v in got.values())  # the edges inside the clades are less sure


@pytest.mark.parametrize("value,same_as", [(" +42 ", "42"), ("42\t", "42"), ("-1", None),
                                           ("18446744073709551616", None), ("", None), ("42x", None)])
def test_bootstrap_seed_setting(env, value, same_as):
    aln, ids = noisy_data()
    run = lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=4, threads=1)
    env("KELPRA_ML_BOOTSTRAP_SEED", same_as)
    want = run()
    env("KELPRA_ML_BOOTSTRAP_SEED", value)
    assert run() == want


def test_bootstrap_seed_changes_draws_and_runs_repeat(env):
    aln, ids = noisy_data()
    env("KELPRA_ML_BOOTSTRAP_SEED", None)
    base = kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=6, threads=1)
    assert kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=6, threads=8) == base
    assert kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=6, threads=1) == base
    env("KELPRA_ML_BOOTSTRAP_SEED", "42")
    assert kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=6) != base


def test_three_samples_get_one_label():
    aln = np.array([list(b"ACGTACGT"), list(b"ACGTACGA"), list(b"TCGAACTT")], dtype=np.uint8)
    for mode in ("bootstrap", "shlike"):
        text = kelpra.ml_newick_from_alignment_u8(aln, ["a", "b", "c"], bootstrap_niter=3, support_mode=mode)
        assert len(labels(text)) == 1


# ---------------------------------------------------------------- driver: SH-like


def test_shlike_strong_structure_and_alias():
    rng = np.random.default_rng(5)
    nodes, root, _ = clade_tree(rng, clades=4, per=4, stem=0.4, tip=0.15)
    aln = mlref.simulate_jc(rng, nodes, root, 600)
    ids = [f"S{i}" for i in range(len(aln))]
    text = kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=1000, support_mode="shlike")
    vals = labels(text)
    assert len(vals) == len(ids) - 2 and min(vals) >= 0.95
    assert kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=1000, support_mode="Local") == text


@pytest.mark.parametrize("n", [31, 32, 49, 50])
def test_shlike_resample_counts_around_the_switches(n):
    aln, ids = noisy_data(seed=8, n=14, m=300)
    vals = labels(kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=n, support_mode="shlike"))
    assert len(vals) == 12 and all(0 <= v <= 1 for v in vals)
    if n <= 31:  # no adaptive count: multiples of 1/n
        assert all(min(abs(v - k / n) for k in range(n + 1)) <= 0.0005 for v in vals)


def test_second_evaluation_only_touches_middling_edges(env):
    aln, ids = noisy_data(seed=8, n=14, m=300)
    run = lambda: labels(kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=50, support_mode="shlike"))
    env("KELPRA_ML_SHLIKE_RECHECK", "0")
    first = run()
    env("KELPRA_ML_SHLIKE_RECHECK", None)
    both = run()
    outside = [(a, b) for a, b in zip(first, both) if not 0.2 <= a <= 0.95]
    inside = [(a, b) for a, b in zip(first, both) if 0.2 <= a <= 0.95]
    assert outside and inside
    assert all(a == b for a, b in outside)
    assert any(a != b for a, b in inside)


def test_identical_rows_give_plain_labels():
    aln = np.tile(np.frombuffer(b"ACGTTGCAAC", dtype=np.uint8), (6, 1))
    for n in (10, 60):
        text = kelpra.ml_newick_from_alignment_u8(aln, list("abcdef"), bootstrap_niter=n, support_mode="shlike")
        vals = labels(text)
        assert "nan" not in text.lower() and len(vals) == 4 and all(0 <= v <= 1 for v in vals)


def test_shlike_threads_give_the_same_text():
    aln, ids = noisy_data(seed=8, n=14, m=300)
    run = lambda t: kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=60, support_mode="shlike",
                                                       threads=t)
    assert run(1) == run(8) == run(3)


def two_rate_data():
    """60 samples, 1,000 sites on the tree and 1,000 on the same tree with
    every branch ten times shorter: site weights differ widely, so weighted
    draws are far from uniform."""
    rng = np.random.default_rng(1)
    nodes, root = mlref.random_tree(rng, 60, lengths=lambda v: float(rng.exponential(0.03)))
    slow = [nd[:5] + (nd[5] * 0.1,) for nd in nodes]
    aln = np.concatenate([mlref.simulate_jc(rng, nodes, root, 1000), mlref.simulate_jc(rng, slow, root, 1000)], axis=1)
    return aln, [f"S{i}" for i in range(60)]


def fasttree_labels(tmp_path, text, aln, ids):
    """FastTree's SH-like values on the tree of `text` (lengths refitted, no
    topology change), by canonical split."""
    (tmp_path / "k.nwk").write_text(re.sub(r"\)[0-9.]+:", "):", text) + "\n")
    (tmp_path / "a.fa").write_text("".join(f">{i}\n{bytes(r).decode()}\n" for i, r in zip(ids, aln)))
    out = subprocess.run(["FastTree", "-nt", "-nocat", "-quiet", "-nome", "-mllen", "-intree",
                          str(tmp_path / "k.nwk"), str(tmp_path / "a.fa")], check=True, capture_output=True,
                         text=True).stdout
    return ref.split_labels(out, ids)


def test_centred_statistic_tracks_the_win_count(env):
    """Under the default weighted draws the centred statistic stays close to
    the win count on the same tree (rows centred on the totals over all
    sites instead drop its mean support to about 0.47 here)."""
    aln, ids = two_rate_data()
    run = lambda: np.array(labels(kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=1000,
                                                                     support_mode="shlike")))
    win = run()
    env("KELPRA_ML_SHLIKE_FASTTREE_FORMULA", "1")
    centred = run()
    assert len(centred) == len(win) == 58
    assert abs(centred.mean() - win.mean()) < 0.1
    assert np.corrcoef(win, centred)[0, 1] > 0.85


@pytest.mark.skipif(shutil.which("FastTree") is None, reason="FastTree is not installed")
def test_centred_statistic_ranks_edges_like_fasttree(env, tmp_path):
    from scipy.stats import spearmanr
    aln, ids = two_rate_data()
    env("KELPRA_ML_SHLIKE_FASTTREE_FORMULA", "1")
    text = kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=1000, support_mode="shlike")
    mine, theirs = ref.split_labels(text, ids), fasttree_labels(tmp_path, text, aln, ids)
    keys = [k for k in mine if k in theirs]
    assert len(keys) >= 50
    x, y = np.array([mine[k] for k in keys]), np.array([theirs[k] for k in keys])
    assert spearmanr(x, y).statistic >= 0.7
    assert abs(x.mean() - y.mean()) < 0.25


@pytest.mark.skipif(shutil.which("FastTree") is None, reason="FastTree is not installed")
def test_shlike_ranks_edges_like_fasttree(env, tmp_path):
    """FastTree's SH-like values on kelpra's own tree (lengths refitted, no
    topology change) rank the edges like kelpra's, with the default settings
    and with weighting, clipping, adaptive counts and the recheck off."""
    from scipy.stats import spearmanr
    rng = np.random.default_rng(1)
    nodes, root = mlref.random_tree(rng, 60, lengths=lambda v: float(rng.exponential(0.03)))
    aln = mlref.simulate_jc(rng, nodes, root, 1500)
    ids = [f"S{i}" for i in range(60)]
    run = lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, bootstrap_niter=1000, support_mode="shlike")
    ours = run()
    for k in ("WEIGHTED", "WINSOR", "ADAPTIVE", "RECHECK"):
        env("KELPRA_ML_SHLIKE_" + k, "0")
    plain = run()
    (tmp_path / "k.nwk").write_text(re.sub(r"\)[0-9.]+:", "):", ours) + "\n")
    (tmp_path / "a.fa").write_text("".join(f">{i}\n{bytes(r).decode()}\n" for i, r in zip(ids, aln)))
    out = subprocess.run(["FastTree", "-nt", "-nocat", "-quiet", "-nome", "-mllen", "-intree",
                          str(tmp_path / "k.nwk"), str(tmp_path / "a.fa")], check=True, capture_output=True,
                         text=True).stdout
    theirs = ref.split_labels(out, ids)
    for text, least in ((ours, 0.6), (plain, 0.7)):
        mine = ref.split_labels(text, ids)
        keys = [k for k in mine if k in theirs]
        assert len(keys) >= 50
        rho = spearmanr([mine[k] for k in keys], [theirs[k] for k in keys]).statistic
        assert rho >= least
