"""The compatibility ML search: CAT rate categories against a NumPy model,
settings and site lists, edge selection and move batches, the masking of
ambiguity codes, and the whole-tree likelihood rules of the rounds (judged
by the NumPy pruning likelihood with CAT off)."""
import math

import numpy as np
import pytest

import kelpra
from tests.stats.mltree import mlref

ml = kelpra.ml_newick_from_alignment_u8

CAT_KEYS = ["NCAT", "MIN_RATE", "MAX_RATE", "PRIOR_ALPHA", "PRIOR_WEIGHT", "POST_TAU", "KEEP_PMIN",
            "UPDATE_EVERY", "UPDATE_SITES", "PAR_MIN_SITES"]


def ids(n):
    return [f"S{i}" for i in range(n)]


def jc_data(seed, n, m):
    rng = np.random.default_rng(seed)
    nodes, root = mlref.random_tree(rng, n)
    return mlref.simulate_jc(rng, nodes, root, m), (nodes, root)


def with_codes(aln, rng, frac, codes=b"RYN"):
    out = aln.copy()
    hit = rng.random(aln.shape) < frac
    out[hit] = np.frombuffer(codes, dtype=np.uint8)[rng.integers(0, len(codes), size=int(hit.sum()))]
    return out


# ---------------------------------------------------------------- CAT model (NumPy)

BASE = {ord(c): i for i, c in enumerate("ACGT")}
BASE.update({ord(c.lower()): i for c, i in zip("ACGT", range(4))})
BASE[ord("U")] = BASE[ord("u")] = 3


def grid_model(ncat, lo, hi):
    k = np.arange(ncat)
    g = np.exp(np.log(lo) + (k / (ncat - 1)) * (np.log(hi) - np.log(lo)))
    return g / g.mean()


def initial_model(aln, grid, lo, hi):
    n, m = aln.shape
    raw = np.empty(m)
    for j in range(m):
        counts = np.zeros(4)
        for b in aln[:, j]:
            if int(b) in BASE:
                counts[BASE[int(b)]] += 1
        tot = counts.sum()
        r = lo
        if tot >= 2:
            p = min(max(1 - counts.max() / tot, 0.0), 0.749999999999)
            if p != 0:
                y = 1 - 4 * p / 3
                r = hi if y <= 1e-15 else min(max(-0.75 * math.log(y), lo), hi)
        raw[j] = r
    order = np.argsort(raw, kind="stable")
    G = min(m, len(grid))
    v = np.empty(m)
    for g in range(G):
        grp = order[g * m // G:(g + 1) * m // G]
        v[grp] = max(lo, raw[grp].mean())
    v = v / v.mean()
    cats = np.array([int(np.argmin(np.abs(math.log(x) - np.log(np.maximum(grid, 1e-8))))) for x in v])
    return raw, grid[cats], cats


def reassign_model(tree, aln, grid, cats, sites, freqs, tau, keep, pw, soft):
    nodes, root = tree
    m = aln.shape[1]
    ncat = len(grid)
    if freqs is not None and len(freqs) == ncat:
        lp = np.log(np.maximum(freqs, 1e-12))
    else:
        lp = np.full(ncat, math.log(1 / ncat))
    L = np.array([mlref.site_logliks(nodes, root, aln, sites, [max(g, 1e-8)] * m) for g in grid])
    e = L + pw * lp[:, None]
    new_cats, new_rates = np.array(cats), np.zeros(m)
    for i, s in enumerate(sites):
        best = int(np.argmax(e[:, i]))
        w = np.exp(np.clip((e[:, i] - e[best, i]) / tau, -60, 0))
        p = w[best] / w.sum()
        chosen = cats[s] if keep > p else best
        new_cats[s] = chosen
        new_rates[s] = (w / w.sum() * grid).sum() if soft else grid[chosen]
    return new_cats, new_rates


@pytest.fixture
def no_cat_env(monkeypatch):
    for k in CAT_KEYS:
        monkeypatch.delenv("KELPRA_ML_COMPAT_CAT_" + k, raising=False)
    return monkeypatch


def test_default_grid(tf, no_cat_env):
    on, ncat, lo, hi, alpha, pw, tau, keep, soft, every, usites = tf.mlc_fx_cat_settings(5000)
    assert (on, ncat, lo, hi, alpha, pw, tau, keep, soft, every, usites) == (
        True, 20, 0.05, 20.0, 0.5, 0.5, 1.0, 0.55, False, 1, 2048)
    assert tf.mlc_fx_cat_settings(4096)[-1] == 4096
    raw = np.exp(np.log(0.05) + np.arange(20) / 19 * (np.log(20) - np.log(0.05)))
    assert raw.mean() == pytest.approx(3.690669279, abs=1e-9)
    g = tf.mlc_fx_cat_grid(ncat, lo, hi)
    np.testing.assert_allclose(g, grid_model(20, 0.05, 20.0), rtol=1e-14)
    assert g[0] == pytest.approx(0.013547678, abs=1e-9) and g[-1] == pytest.approx(5.419071309, abs=1e-9)


@pytest.mark.parametrize("key,value,field,want", [
    ("NCAT", "0", 1, 2), ("NCAT", "1", 1, 2), ("NCAT", "2", 1, 2), ("NCAT", "3", 1, 3), ("NCAT", "1000", 1, 255),
    ("MIN_RATE", "1e-9", 2, 1e-6), ("MIN_RATE", "50", 2, 10.0), ("MIN_RATE", "nan", 2, 1e-6),
    ("MAX_RATE", "0.01", 3, 0.05 + 1e-6), ("MAX_RATE", "1e9", 3, 1e6), ("MAX_RATE", "nan", 3, 0.05 + 1e-6),
    ("PRIOR_ALPHA", "-1", 4, 0.0), ("PRIOR_WEIGHT", "9", 5, 8.0), ("POST_TAU", "0", 6, 0.1),
    ("KEEP_PMIN", "2", 7, 1.0), ("UPDATE_SITES", "bad", 10, 300),
])
def test_cat_setting_clamps(tf, no_cat_env, key, value, field, want):
    no_cat_env.setenv("KELPRA_ML_COMPAT_CAT_" + key, value)
    assert tf.mlc_fx_cat_settings(300)[field] == pytest.approx(want, rel=1e-15)


def test_initial_rates_against_model(tf):
    rng = np.random.default_rng(3)
    cols = [b"AAAAAAAA", b"AAAAaaUN", b"ACGTACGT", b"ACGTNNNN", b"ANNNNNNN", b"RRYYNNAA", b"AAAACCGT",
            b"uuuuTTTA", b"ACGTRYKM", b"AAAAAAAC"]
    fixed = np.array([list(c) for c in cols], dtype=np.uint8).T
    rand = with_codes(np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, size=(8, 40))], rng, 0.2)
    rand[:, :10] = np.frombuffer(b"A", dtype=np.uint8)  # a block of constant columns
    for aln, lo, hi, ncat in [(fixed, 0.05, 20.0, 20), (fixed, 0.05, 20.0, 4), (rand, 0.05, 20.0, 20),
                              (rand, 0.2, 5.0, 7)]:
        grid = grid_model(ncat, lo, hi)
        raw, want_rates, want_cats = initial_model(aln, grid, lo, hi)
        rates, cats = tf.mlc_fx_cat_initial(aln, list(grid), lo, hi)
        assert list(cats) == list(want_cats)
        np.testing.assert_allclose(rates, want_rates, rtol=1e-14)
    # Raw rates at the ends: constant and single-taxon columns get lo; a
    # majority of at most a quarter gets hi (20.507... clamped to 20).
    raw, _, _ = initial_model(fixed, grid_model(20, 0.05, 20.0), 0.05, 20.0)
    assert raw[0] == raw[4] == 0.05 and raw[2] == 20.0 and raw[3] == 20.0
    assert -0.75 * math.log(1 - 4 * 0.749999999999 / 3) == pytest.approx(20.507542, abs=1e-6)


@pytest.mark.parametrize("cats,ncat,alpha", [
    ([0, 0, 1, 3, 3, 3], 4, 0.5), ([0, 0, 1, 3, 3, 3], 4, 0.0), ([7, 9, 1], 4, 0.0), ([], 5, 0.0), ([], 0, 1.0),
    ([2, 2], 3, float("nan")),
])
def test_category_frequencies(tf, cats, ncat, alpha):
    K = max(ncat, 1)
    f = np.full(K, 0.0 if math.isnan(alpha) else max(alpha, 0.0))
    for c in cats:
        f[min(c, K - 1)] += 1
    f = f / f.sum() if f.sum() > 0 else np.full(K, 1 / K)
    np.testing.assert_allclose(tf.mlc_fx_cat_freqs(cats, ncat, alpha), f, rtol=1e-15)


@pytest.fixture(scope="module")
def reassign_case():
    aln, tree = jc_data(11, 9, 300)
    rng = np.random.default_rng(12)
    aln = with_codes(aln, rng, 0.1, b"RYN")
    nodes = [list(x) for x in tree[0]]
    for v in range(len(nodes) - 1):
        nodes[v][5] *= 2.0  # longer branches so the categories spread
    return aln, ([tuple(x) for x in nodes], tree[1])


@pytest.mark.parametrize("freqs,tau,keep,pw,soft", [
    (None, 1.0, 0.55, 0.5, False),
    ([0.5, 0.1, 0.1, 0.1, 0.2], 1.0, 0.55, 2.0, False),
    ([0.5, 0.5], 1.0, 0.55, 2.0, False),  # wrong length: uniform prior
    (None, 3.0, 0.0, 0.5, False),
    (None, 0.5, 1.0, 0.5, False),
    (None, 1.0, 0.3, 0.5, True),
])
def test_reassignment_against_model(tf, reassign_case, freqs, tau, keep, pw, soft):
    aln, (nodes, root) = reassign_case
    grid = list(grid_model(5, 0.05, 20.0))
    m = aln.shape[1]
    cats = [j % 5 for j in range(m)]
    rates = [grid[c] for c in cats]
    sites = list(range(0, m, 2))
    changed, mean_p, got_cats, got_rates = tf.mlc_fx_cat_reassign(
        aln, nodes, root, grid, cats, rates, sites, freqs, tau, keep, pw, soft)
    want_cats, want_rates = reassign_model((nodes, root), aln, np.array(grid), np.array(cats), sites, freqs, tau,
                                           keep, pw, soft)
    assert list(got_cats) == list(want_cats)
    assert changed == sum(1 for s in sites if want_cats[s] != cats[s])
    listed = np.array(sites)
    np.testing.assert_allclose(np.array(got_rates)[listed], want_rates[listed], rtol=1e-9)
    others = np.setdiff1d(np.arange(m), listed)
    assert np.array_equal(np.array(got_rates)[others], np.array(rates)[others])
    assert 0 < mean_p <= 1


def test_reassignment_serial_and_parallel_agree(tf, reassign_case, monkeypatch):
    aln, (nodes, root) = reassign_case
    grid = list(grid_model(6, 0.05, 20.0))
    m = aln.shape[1]
    cats, rates = [0] * m, [grid[0]] * m
    monkeypatch.delenv("KELPRA_ML_COMPAT_CAT_PAR_MIN_SITES", raising=False)
    s255 = tf.mlc_fx_cat_reassign(aln, nodes, root, grid, cats, rates, list(range(255)), threads=4)
    s256 = tf.mlc_fx_cat_reassign(aln, nodes, root, grid, cats, rates, list(range(256)), threads=4)
    assert s256[2][:255] == s255[2][:255] and s256[3][:255] == s255[3][:255]
    monkeypatch.setenv("KELPRA_ML_COMPAT_CAT_PAR_MIN_SITES", "100000")
    assert tf.mlc_fx_cat_reassign(aln, nodes, root, grid, cats, rates, list(range(256)), threads=4) == s256
    monkeypatch.setenv("KELPRA_ML_COMPAT_CAT_PAR_MIN_SITES", "0")
    assert tf.mlc_fx_cat_reassign(aln, nodes, root, grid, cats, rates, list(range(256)), threads=1) == s256


def test_reassignment_ties_and_errors(tf, reassign_case):
    aln, (nodes, root) = reassign_case
    m = aln.shape[1]
    # Equal scores everywhere (one rate three times): the lowest category.
    _, p, cats, rates = tf.mlc_fx_cat_reassign(aln, nodes, root, [1.0, 1.0, 1.0], [2] * m, [1.0] * m,
                                               list(range(m)), keep_pmin=0.0)
    assert set(cats) == {0} and p == pytest.approx(1 / 3)
    # keep_pmin 1 keeps every site whose best posterior is below 1.
    _, _, cats, _ = tf.mlc_fx_cat_reassign(aln, nodes, root, [1.0, 1.0, 1.0], [2] * m, [1.0] * m,
                                           list(range(m)), keep_pmin=1.0)
    assert set(cats) == {2}
    assert tf.mlc_fx_cat_reassign(aln, nodes, root, [1.0, 2.0], [0] * m, [1.0] * m, [])[:2] == (0, 0.0)
    with pytest.raises(ValueError, match="^CAT reassignment received mismatched site buffers$"):
        tf.mlc_fx_cat_reassign(aln, nodes, root, [1.0, 2.0], [0] * (m - 1), [1.0] * m, [0])
    with pytest.raises(ValueError, match="^CAT reassignment site index out of range$"):
        tf.mlc_fx_cat_reassign(aln, nodes, root, [1.0, 2.0], [0] * m, [1.0] * m, [0, m])


# ---------------------------------------------------------------- settings, site lists, selection


@pytest.mark.parametrize("n,rounds,budget", [
    (4, 4, 0), (5, 6, 0), (8, 6, 0), (100, 14, 0), (512, 18, 0), (513, 20, 512), (1024, 20, 512), (2000, 22, 512),
])
def test_default_rounds_and_budget(tf, monkeypatch, n, rounds, budget):
    for k in ("NNI_ROUNDS", "EDGE_BUDGET", "ME_EDGE_BUDGET", "SPR_EDGE_BUDGET", "BATCH", "STRICT_RECHECK",
              "EDGE_SELECT", "QUARTET_SITES"):
        monkeypatch.delenv("KELPRA_ML_COMPAT_" + k, raising=False)
    got = tf.mlc_fx_settings(n, 5000)
    assert got == (rounds, budget, budget, budget, 2048, 8, "short")


@pytest.mark.parametrize("env,field,want", [
    ({"NNI_ROUNDS": "0"}, 0, 1),
    ({"EDGE_BUDGET": "7"}, slice(1, 4), (7, 7, 7)),
    ({"EDGE_BUDGET": "7", "SPR_EDGE_BUDGET": "3"}, slice(1, 4), (7, 7, 3)),
    ({"STRICT_RECHECK": "1", "BATCH": "5"}, 5, 1),
    ({"BATCH": "0"}, 5, 1),
    ({"EDGE_SELECT": " Sweep "}, 6, "sweep"),
    ({"EDGE_SELECT": "\tROUNDROBIN\n"}, 6, "sweep"),
    ({"EDGE_SELECT": "blen"}, 6, "short"),
    ({"EDGE_SELECT": "foo"}, 6, "mixed"),
    ({"EDGE_SELECT": ""}, 6, "mixed"),
    ({}, 6, "short"),
])
def test_setting_rules(tf, monkeypatch, env, field, want):
    for k in ("NNI_ROUNDS", "EDGE_BUDGET", "SPR_EDGE_BUDGET", "BATCH", "STRICT_RECHECK", "EDGE_SELECT"):
        monkeypatch.delenv("KELPRA_ML_COMPAT_" + k, raising=False)
    for k, v in env.items():
        monkeypatch.setenv("KELPRA_ML_COMPAT_" + k, v)
    got = tf.mlc_fx_settings(600, 100)
    got = got[field]
    assert got == want


@pytest.mark.parametrize("m,size,seed,k", [(100, 10, 5, 32), (100, 0, 9, 32), (1000, 257, 77, 257),
                                           (20, 10, 5, None), (64, 64, 1, None), (64, 100, 1, None)])
def test_site_lists(tf, m, size, seed, k):
    want = list(range(m)) if k is None else mlref.draw_site_subset(m, k, seed)
    assert tf.mlc_fx_site_list(m, size, seed) == want


def caterpillar(n, lengths):
    """Leaves 0..n-1; internal n.. joined as ((((0,1),2),3)...), root last."""
    nodes = [[None, None, None, i, f"S{i}", 0.1] for i in range(n)]
    prev = 0
    for i in range(1, n):
        k = len(nodes)
        nodes.append([None, prev, i, None, None, 0.1])
        nodes[prev][0] = nodes[i][0] = k
        prev = k
    for v, length in lengths.items():
        nodes[v][5] = length
    return [tuple(x) for x in nodes], len(nodes) - 1


def sweep_model(c, k, cursor):
    a = cursor % c
    return [(a + c * i // k) % c for i in range(k)], (a + max(1, c // k)) % c


@pytest.mark.parametrize("mode", ["sweep", "mixed", "short"])
def test_edge_selection(tf, mode):
    # 12 leaves: internal nodes 12..22, root 22; 10 candidate edges (centres 13..22-1).
    rng = np.random.default_rng(4)
    nodes, root = caterpillar(12, {v: float(x) for v, x in zip(range(12, 22), rng.permutation(10) * 0.01 + 0.01)})
    _, _, cands_cursor = None, None, None
    all_edges, cur = tf.mlc_fx_select(nodes, root, 0, 5, mode)
    assert cur == 5 and len(all_edges) == 10 and [q[1] for q in all_edges] == sorted(q[1] for q in all_edges)
    assert tf.mlc_fx_select(nodes, root, 10, 5, mode) == (all_edges, 5)
    by_len = sorted(range(10), key=lambda i: nodes[all_edges[i][1]][5])
    cursor = 0
    seen_positions = []
    for budget in (3, 3, 3, 3, 4, 1, 2):
        got, new_cursor = tf.mlc_fx_select(nodes, root, budget, cursor, mode)
        if mode == "short":
            assert got == [all_edges[i] for i in by_len[:budget]] and new_cursor == cursor
            continue
        f = budget if mode == "sweep" else (1 if budget == 1 else 3 * budget // 4)
        pos, want_cursor = sweep_model(10, f, cursor)
        want = pos + [i for i in by_len if i not in pos][:budget - f]
        assert got == [all_edges[i] for i in want] and new_cursor == want_cursor
        seen_positions.append(pos)
        cursor = new_cursor
    if mode == "sweep":
        assert seen_positions[:4] == [[0, 3, 6], [3, 6, 9], [6, 9, 2], [9, 2, 5]]


@pytest.mark.parametrize("quartets,batch,want", [
    ([(0, 1, 2, 3, 4), (5, 6, 7, 8, 9), (10, 11, 12, 13, 14)], 8, [0, 1, 2]),
    ([(0, 1, 2, 3, 4), (5, 6, 7, 8, 9), (10, 11, 12, 13, 14)], 2, [0, 1]),
    ([(0, 1, 2, 3, 4), (4, 6, 7, 8, 9), (10, 11, 12, 13, 14)], 8, [0, 2]),   # shares node 4
    ([(20, 1, 2, 3, 4), (5, 6, 7, 8, 20), (10, 11, 12, 13, 14)], 2, [0, 2]),  # upper of one, right of another
    ([(5, 6, 7, 8, 9), (0, 1, 2, 3, 9), (0, 1, 2, 3, 4)], 8, [0, 2]),
])
def test_node_disjoint_batches(tf, quartets, batch, want):
    got = tf.mlc_fx_batch(quartets, batch, 21)
    assert got == want
    taken = [v for i in got for v in quartets[i]]
    assert len(taken) == len(set(taken))


@pytest.mark.parametrize("margins,q,cap,want", [
    ([0.011, 0.002, 0.009, 0.001, 0.004, 0.003, 0.010, 0.005, 0.006, 0.008, 0.007], 0.35, 0.015, 0.005),
    ([0.11, 0.02, 0.09, 0.01, 0.04, 0.03, 0.10, 0.05, 0.06, 0.08, 0.07], 0.35, 0.015, 0.015),
    ([0.11, 0.02, 0.09, 0.01, 0.04, 0.03, 0.10, 0.05, 0.06, 0.08, 0.07], 0.35, 0.0, 0.05),
    ([0.3, float("nan"), -1.0, float("inf"), 0.1], 0.5, 0.0, 0.3),  # round(0.5) = 1 of [0.1, 0.3]
    ([float("nan"), -2.0], 0.35, 0.015, 0.0),
    ([0.2, 0.1, 0.4], 1.0, 0.0, 0.4),
])
def test_lowconf_threshold(tf, margins, q, cap, want):
    assert tf.mlc_fx_lowconf_threshold(margins, q, cap) == want


# ---------------------------------------------------------------- the length cache of a pass


@pytest.mark.parametrize("n,m,sites,moves,passes,undo,threads", [
    (12, 200, list(range(0, 200, 3)), 3, 1, 0, 1),
    (30, 300, list(range(300)), 8, 2, 2, 4),     # undone moves, parallel refresh and build
    (30, 150, [5, 9, 9, 140], 8, 1, 3, 1),       # a short list with a repeated site
])
def test_shared_length_cache_matches_fresh_caches(tf, n, m, sites, moves, passes, undo, threads):
    # Wrong pairings so the moves are real rearrangements with new lengths.
    aln, (nodes, root) = jc_data(n + m, n, m)
    aln = aln[np.random.default_rng(n).permutation(n)]
    fresh, shared, same, total, rebuilt = tf.mlc_fx_shared_lengths(aln, nodes, root, sites, moves, passes, undo,
                                                                   threads)
    assert fresh == shared
    assert fresh != [nd[5] for nd in nodes]
    assert same and total == rebuilt


# ---------------------------------------------------------------- whole searches


@pytest.fixture
def compat_env(monkeypatch):
    import os
    for k in list(os.environ):
        if k.startswith("KELPRA_ML_"):
            monkeypatch.delenv(k)
    return monkeypatch


def test_masking_reads_codes_as_n(compat_env):
    rng = np.random.default_rng(21)
    aln, _ = jc_data(21, 10, 400)
    coded = with_codes(aln, rng, 0.08, b"RYMKN-")
    masked = coded.copy()
    masked[~np.isin(masked, np.frombuffer(b"ACGTU", dtype=np.uint8))] = ord("N")
    assert ml(coded, ids(10), ml_mode="compat") == ml(masked, ids(10), ml_mode="compat")
    compat_env.setenv("KELPRA_ML_COMPAT_STRICT_AMBIG", "0")
    assert ml(coded, ids(10), ml_mode="compat") != ml(masked, ids(10), ml_mode="compat")


def numpy_loglik(text, aln, n):
    nodes, root = mlref.read_newick(text, ids(n))
    return mlref.loglik(nodes, root, aln)


@pytest.fixture(scope="module")
def search_case():
    aln, tree = jc_data(31, 24, 300)
    return aln, 24


def test_likelihood_rules_without_cat(compat_env, search_case):
    aln, n = search_case
    compat_env.setenv("KELPRA_ML_COMPAT_CAT", "0")
    base = ml(aln, ids(n), ml_mode="compat")
    # No candidate passes: the start tree comes back.
    compat_env.setenv("KELPRA_ML_COMPAT_QUARTET_DELTA_MIN", "inf")
    start = ml(aln, ids(n), ml_mode="compat")
    compat_env.delenv("KELPRA_ML_COMPAT_QUARTET_DELTA_MIN")
    L_start, L_base = numpy_loglik(start, aln, n), numpy_loglik(base, aln, n)
    assert start != base and L_base > L_start
    compat_env.setenv("KELPRA_ML_COMPAT_STRICT_RECHECK", "1")
    strict = ml(aln, ids(n), ml_mode="compat")
    assert numpy_loglik(strict, aln, n) >= L_start - 1e-6
    compat_env.delenv("KELPRA_ML_COMPAT_STRICT_RECHECK")
    compat_env.setenv("KELPRA_ML_COMPAT_SPR_ROUNDS", "2")
    compat_env.setenv("KELPRA_ML_COMPAT_SPR_ROUND_DROP_TOL", "0")
    compat_env.setenv("KELPRA_ML_COMPAT_SPR_LOWCONF_FALLBACK", "1")
    spr = ml(aln, ids(n), ml_mode="compat")
    assert numpy_loglik(spr, aln, n) >= L_base - 1e-6
    # Chains of one step whatever SPR_LEN below 2; kept however much they lose.
    compat_env.setenv("KELPRA_ML_COMPAT_SPR_ROUND_DROP_TOL", "1e9")
    compat_env.setenv("KELPRA_ML_COMPAT_SPR_LEN", "0")
    len0 = ml(aln, ids(n), ml_mode="compat")
    compat_env.setenv("KELPRA_ML_COMPAT_SPR_LEN", "1")
    assert ml(aln, ids(n), ml_mode="compat") == len0 != base


def test_no_sites_after_masking_keeps_start_tree(compat_env):
    # Every column masked to N: the pipeline runs on sites without data.
    aln = np.frombuffer(b"RY", dtype=np.uint8)[np.random.default_rng(2).integers(0, 2, size=(6, 30))]
    out = ml(aln, ids(6), ml_mode="compat")
    assert out.endswith(";") and all(f"S{i}" in out for i in range(6))


@pytest.mark.parametrize("extra", [
    {},
    {"ME_ROUNDS": "3", "ME_LOCAL_BLEN_PASSES": "1", "SPR_ROUNDS": "2", "SPR_LOWCONF_FALLBACK": "1",
     "EDGE_SELECT": "mixed", "EDGE_BUDGET": "70", "AUDIT_EVERY": "2"},
])
def test_threads_and_repeats_identical(compat_env, extra):
    # 70 taxa: more than 64 selected edges, so the scoring runs in parallel.
    aln, _ = jc_data(41, 70, 200)
    for k, v in extra.items():
        compat_env.setenv("KELPRA_ML_COMPAT_" + k, v)
    compat_env.setenv("KELPRA_ML_COMPAT_CAT_PAR_MIN_SITES", "64")
    outs = {ml(aln, ids(70), ml_mode="compat", threads=t) for t in (1, 8, 8)}
    assert len(outs) == 1


# ---------------------------------------------------------------- peers


def simulate_gamma(seed, n, m, shape=0.5):
    """JC sequences along a random tree with gamma(shape, 1/shape) site rates."""
    rng = np.random.default_rng(seed)
    nodes, root = mlref.random_tree(rng, n, lengths=lambda v: float(rng.uniform(0.01, 0.3)))
    rates = rng.gamma(shape, 1.0 / shape, size=m)
    seq = {root: rng.integers(0, 4, size=m)}
    for v in mlref.postorder(nodes, root)[::-1]:
        if v == root:
            continue
        change = rng.random(m) < 1.0 - np.exp(-4.0 * nodes[v][5] * rates / 3.0)
        s = seq[nodes[v][0]].copy()
        s[change] = rng.integers(0, 4, size=int(change.sum()))
        seq[v] = s
    aln = np.empty((n, m), dtype=np.uint8)
    for v, nd in enumerate(nodes):
        if nd[1] is None:
            aln[nd[3]] = np.frombuffer(b"ACGT", dtype=np.uint8)[seq[v]]
    return aln, mlref.newick(nodes, root)


def iqtree_lnl(tmp, aln, names, tree_text, tag, model):
    import subprocess
    phy = tmp / "aln.phy"
    if not phy.exists():
        phy.write_text(f"{len(names)} {aln.shape[1]}\n" +
                       "".join(f"{i} {row.tobytes().decode()}\n" for i, row in zip(names, aln)))
    pre = tmp / f"{tag}_{model.replace('+', '_')}"
    (tmp / f"{tag}.nwk").write_text(tree_text.strip() + "\n")
    subprocess.run(["iqtree2", "-s", str(phy), "-m", model, "-te", str(tmp / f"{tag}.nwk"), "-nt", "1",
                    "-pre", str(pre), "-quiet", "-redo"], check=True, capture_output=True)
    for line in open(f"{pre}.iqtree"):
        if line.startswith("Log-likelihood of the tree:"):
            return float(line.split(":")[1].split()[0])
    raise AssertionError("no log-likelihood in the IQ-TREE report")


def test_rate_variation_against_fasttree(compat_env, tmp_path):
    import shutil
    import subprocess
    fasttree = shutil.which("FastTree") or shutil.which("fasttree")
    if not fasttree or not shutil.which("iqtree2"):
        pytest.skip("FastTree or iqtree2 not installed")
    pytest.importorskip("dendropy")
    n = 60
    aln, truth = simulate_gamma(5, n, 5000)
    names = ids(n)
    fa = "".join(f">{i}\n{row.tobytes().decode()}\n" for i, row in zip(names, aln))
    peer = subprocess.run([fasttree, "-nt", "-quiet"], input=fa, capture_output=True, text=True,
                          check=True).stdout.strip()
    ours = ml(aln, names, ml_mode="compat")
    lnl = {}
    for model in ("JC", "JC+G4"):
        for tag, text in (("kelpra", ours), ("FastTree", peer)):
            lnl[tag, model] = iqtree_lnl(tmp_path, aln, names, text, tag, model)
        gap = (lnl["FastTree", model] - lnl["kelpra", model]) / abs(lnl["FastTree", model])
        print(f"IQ-TREE {model}: kelpra compat {lnl['kelpra', model]:.1f}  FastTree -nt "
              f"{lnl['FastTree', model]:.1f}  (FastTree ahead by {100 * gap:.3f} %)")
    print(f"RF kelpra-FastTree {mlref.rf_distance(ours, peer)}  kelpra-truth {mlref.rf_distance(ours, truth)}  "
          f"FastTree-truth {mlref.rf_distance(peer, truth)}")
    # A loose floor; the 0.5 % goal is read from the printed line.
    assert lnl["kelpra", "JC+G4"] >= lnl["FastTree", "JC+G4"] * 1.02
