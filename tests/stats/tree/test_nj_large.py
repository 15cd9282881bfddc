"""Lazy-Q NJ and the rapid lower-triangular core of the alignment NJ driver:
texts and profile counters against the plain models in njlarge_ref, the
exactness switches against exact NJ (DendroPy topology and patristic
distances), and the packed store through the test-only module."""
import math
import re

import numpy as np
import pytest

import kelpra
from tests.stats.tree import njlarge_ref as L
from tests.stats.tree import njref
from tests.stats.tree.test_nj_fast import _trees, max_patristic_gap, rf, simulate

NJ = kelpra.nj_newick_from_alignment_u8

CORE_KEYS = {
    "ROW_K": "KELPRA_RAPID_CORE_ROW_K", "POP_MULT": "KELPRA_RAPID_POP_MULT",
    "MIN_REFRESH": "KELPRA_RAPID_MIN_REFRESH", "UNREFRESHED": "KELPRA_RAPID_UNREFRESHED",
    "BATCH_ROWS": "KELPRA_RAPID_BATCH_ROWS", "NEW_WINDOW": "KELPRA_RAPID_NEW_WINDOW",
    "EXTRA_CAP": "KELPRA_RAPID_EXTRA_CAP", "STRICT_STEPS": "KELPRA_RAPID_STRICT_STEPS",
    "CHAIN_STEPS": "KELPRA_RAPID_CHAIN_STEPS", "VERIFY_EVERY": "KELPRA_RAPID_VERIFY_EVERY",
    "VERIFY_HI": "KELPRA_RAPID_VERIFY_HI", "VERIFY_MID": "KELPRA_RAPID_VERIFY_MID",
    "VERIFY_LOW": "KELPRA_RAPID_VERIFY_LOW", "HI_ACTIVE": "KELPRA_RAPID_HI_ACTIVE",
    "MID_ACTIVE": "KELPRA_RAPID_MID_ACTIVE", "REPLAY_ROWS": "KELPRA_RAPID_HYBRID_REPLAY_ROWS",
    "REPLAY_EVERY": "KELPRA_RAPID_HYBRID_REPLAY_EVERY", "DYNAMIC": "KELPRA_RAPID_DYNAMIC_RECHECK",
    "MAX_BOOST": "KELPRA_RAPID_DYNAMIC_MAX_BOOST", "GLOBAL_ROWS": "KELPRA_RAPID_LOWMEM_GLOBAL_ROWS",
    "LOCAL_EVERY": "KELPRA_RAPID_LOWMEM_LOCAL_EVERY", "BOOT_ROUNDS": "KELPRA_RAPID_ACCURATE_BOOTSTRAP_ROUNDS",
    "BOOT_EVERY": "KELPRA_RAPID_ACCURATE_BOOTSTRAP_EVERY",
    "RECHECK_FULLSCAN": "KELPRA_RAPID_ACCURATE_RECHECK_FULLSCAN",
    "RECHECK_ACTIVE": "KELPRA_RAPID_ACCURATE_RECHECK_ACTIVE",
}
ALL_KEYS = list(CORE_KEYS.values()) + ["KELPRA_RAPID_CORE_MODE", "KELPRA_RAPID_CORE_PROFILE",
                                       "KELPRA_LT_LAZYQ_REFINE_EVERY", "KELPRA_LT_LAZYQ_HILL_STEPS"]
LAZYQ_FORMS = ("lt-lazyq", "lazyq", "lazyq-lt", "rapid-lt", "rapidlt", "nnc-lazyq")
CORE_FORMS = ("rapid-core", "rapid_core", "rapidcore", "lt-rapid-core", "rapid-lt-core")


@pytest.fixture
def env(monkeypatch):
    for k in ALL_KEYS:
        monkeypatch.delenv(k, raising=False)

    def put(key, value):
        key = CORE_KEYS.get(key, key)
        if value is None:
            monkeypatch.delenv(key, raising=False)
        else:
            monkeypatch.setenv(key, ("1" if value else "0") if isinstance(value, bool) else str(value))
    return put


def profile_of(err):
    lines = [l for l in err.splitlines() if l.startswith("rapid-core profile: ")]
    assert len(lines) == 1, err
    return lines[0], dict(kv.split("=") for kv in lines[0][len("rapid-core profile: "):].split(", "))


def noise(n, sites, seed):
    """Unrelated random sequences: many near-equal Q values, so the
    approximate searches miss and the rechecks have work."""
    rng = np.random.default_rng(seed)
    return np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, (n, sites))]


@pytest.fixture(scope="module")
def tree300():
    a = simulate(300, 1500, 300)
    ids = [f"t{i}" for i in range(300)]
    return a, ids, NJ(a, ids)


# ---------------------------------------------------------------- exactness switches

def test_exactness_switches(env, tree300):
    a, ids, exact = tree300
    env("KELPRA_LT_LAZYQ_REFINE_EVERY", "1")
    lq = NJ(a, ids, nj_approx="lazyq", threads=3)
    env("KELPRA_LT_LAZYQ_REFINE_EVERY", None)
    env("VERIFY_EVERY", 1)
    core = NJ(a, ids, nj_approx="rapid-core", threads=2)
    assert core == L.rapid_core_exact_text(njref.jc_matrix(a), ids)
    for t in (lq, core):
        assert rf(t, exact) == 0
        assert max_patristic_gap(t, exact) < 1e-9


@pytest.mark.parametrize("mode", ["hybrid", "accurate"])
def test_verify_every_overrides_schedules(env, mode):
    # VERIFY_EVERY=1: every join is the smallest-Q pair, whatever the mode;
    # VERIFY_EVERY=0 switches the tiered schedule off (no due scans).
    a = noise(70, 200, 4)
    ids = [f"n{i}" for i in range(70)]
    env("KELPRA_RAPID_CORE_MODE", mode)
    env("KELPRA_RAPID_CORE_PROFILE", 1)
    env("VERIFY_EVERY", 1)
    assert NJ(a, ids, nj_approx="rapid-core") == L.rapid_core_exact_text(njref.jc_matrix(a), ids)
    env("VERIFY_EVERY", 0)
    want, cnt = L.rapid_core_text(njref.jc_matrix(a), ids, L.core_settings(mode, 70, VERIFY_EVERY=0))
    assert NJ(a, ids, nj_approx="rapid-core") == want
    if mode == "hybrid":
        assert cnt["mode_fullscan"] == 0


# ---------------------------------------------------------------- lazy-Q

@pytest.mark.parametrize("settings,model", [
    ({}, {}),
    ({"KELPRA_LT_LAZYQ_HILL_STEPS": "0"}, {"hill_steps": 1}),
    ({"KELPRA_LT_LAZYQ_HILL_STEPS": "2"}, {"hill_steps": 2}),
    ({"KELPRA_LT_LAZYQ_REFINE_EVERY": "7"}, {"refine_every": 7}),
    ({"KELPRA_LT_LAZYQ_REFINE_EVERY": "1e3", "KELPRA_LT_LAZYQ_HILL_STEPS": "-1"}, {}),
])
@pytest.mark.parametrize("data", ["tree", "noise"])
def test_lazyq_follows_model(env, settings, model, data):
    a = simulate(110, 500, 9) if data == "tree" else noise(90, 150, 9)
    ids = [f"q{i}" for i in range(len(a))]
    for k, v in settings.items():
        env(k, v)
    want = L.lazyq_text(njref.jc_matrix(a), ids, **model)
    assert NJ(a, ids, nj_approx="lazyq", threads=1) == want
    assert NJ(a, ids, nj_approx="LT-LazyQ", threads=4) == want


def test_aliases_and_small_inputs(env):
    a = noise(40, 120, 2)
    ids = [f"s{i}" for i in range(40)]
    assert len({NJ(a, ids, nj_approx=f) for f in LAZYQ_FORMS}) == 1
    assert len({NJ(a, ids, nj_approx=f) for f in CORE_FORMS}) == 1
    # "rapid-lt" is lazy-Q, "rapid-lt-core" the rapid core
    D = njref.jc_matrix(a)
    assert NJ(a, ids, nj_approx="rapid-lt") == L.lazyq_text(D, ids)
    assert NJ(a, ids, nj_approx="rapid-lt-core") == L.rapid_core_text(D, ids, L.core_settings("fast", 40))[0]
    # two samples: the root holds both at half their distance; three: one join
    two = np.array([list(b"ACGTACGTAC"), list(b"ACGTACGTTT")], dtype=np.uint8)
    h = njref.fmt(njref.jc_matrix(two)[0, 1] / 2)
    for fam in ("lazyq", "rapid-core"):
        assert NJ(two, ["A", "B"], nj_approx=fam) == f"(A:{h},B:{h});"
    # three: the new node takes the row of the pair's first member in lazy-Q
    # (root: new node left), and comes last in the rapid core (root: the
    # remaining leaf left), as in exact NJ
    three = (a[:3], ids[:3])
    assert NJ(*three, nj_approx="lazyq") == L.lazyq_text(D[:3, :3], ids[:3])
    assert NJ(*three, nj_approx="lazyq").startswith("((")
    assert NJ(*three, nj_approx="rapid-core") == NJ(*three)
    # identical sequences: zero branch lengths
    same = np.array([list(b"ACGTAC")] * 4, dtype=np.uint8)
    for fam in ("lazyq", "rapid-core"):
        assert set(re.findall(r":([0-9.]+)", NJ(same, list("abcd"), nj_approx=fam))) == {"0.0000000000"}


# ---------------------------------------------------------------- rapid core

CORE_CASES = [
    ("fast", {}),
    ("lowmem", {}),
    ("hybrid", {}),
    ("accurate", {}),
    ("lowmem", dict(ROW_K=8, NEW_WINDOW=5, EXTRA_CAP=3, MIN_REFRESH=1, POP_MULT=1)),
    ("hybrid", dict(ROW_K=8, NEW_WINDOW=3, EXTRA_CAP=2, MIN_REFRESH=2, POP_MULT=1, STRICT_STEPS=0, BATCH_ROWS=1,
                    CHAIN_STEPS=2)),
    ("fast", dict(ROW_K=8, MIN_REFRESH=1, POP_MULT=1, STRICT_STEPS=0, BATCH_ROWS=0, CHAIN_STEPS=0)),
    ("fast", dict(ROW_K=8, UNREFRESHED=3, POP_MULT=1, STRICT_STEPS=1, BATCH_ROWS=0, CHAIN_STEPS=1)),
    ("fast", dict(ROW_K=8, EXTRA_CAP=2, MIN_REFRESH=1, POP_MULT=1, BATCH_ROWS=0)),
    ("accurate", dict(ROW_K=8, MIN_REFRESH=1, POP_MULT=1, RECHECK_FULLSCAN=False, VERIFY_HI=0, VERIFY_MID=0)),
    ("lowmem", dict(ROW_K=8, EXTRA_CAP=1, NEW_WINDOW=1, MAX_BOOST=5, GLOBAL_ROWS=7, LOCAL_EVERY=0, REPLAY_ROWS=3,
                    REPLAY_EVERY=3)),
    ("hybrid", dict(UNREFRESHED=0, ROW_K=9, VERIFY_LOW=5, MID_ACTIVE=60, HI_ACTIVE=300)),
]


@pytest.mark.parametrize("mode,over", CORE_CASES)
@pytest.mark.parametrize("data", ["tree", "noise"])
def test_rapid_core_follows_model(env, capfd, mode, over, data):
    a = simulate(120, 400, 8) if data == "tree" else noise(80, 250, 7)
    n = len(a)
    ids = [f"r{i}" for i in range(n)]
    env("KELPRA_RAPID_CORE_MODE", mode)
    for k, v in over.items():
        env(k, v)
    want, cnt = L.rapid_core_text(njref.jc_matrix(a), ids, L.core_settings(mode, n, **over))
    capfd.readouterr()
    assert NJ(a, ids, nj_approx="rapid-core", threads=3) == want
    assert capfd.readouterr().err == ""
    env("KELPRA_RAPID_CORE_PROFILE", 1)
    assert NJ(a, ids, nj_approx="rapid-core", threads=1) == want
    _, prof = profile_of(capfd.readouterr().err)
    assert {k: int(prof[k]) for k in cnt} == cnt


def test_profile_line(env, capfd):
    a = simulate(60, 300, 3)
    ids = [f"p{i}" for i in range(60)]
    env("KELPRA_RAPID_CORE_PROFILE", "yes")
    NJ(a, ids, nj_approx="rapid-core")
    line, prof = profile_of(capfd.readouterr().err)
    assert line.startswith("rapid-core profile: mode=fast, row_k=64, pop_mult=4, min_refresh=16, batch_rows=8, "
                           "new_window=0, extra_cap=0, strict_steps=2, chain_steps=8, row_builds=")
    assert re.fullmatch(r".*, fullscan_verify=\d+", line)
    assert len(line.split(", ")) == 30
    for mode, row_k, want_mode, want_k in [(" Accurate ", None, "accurate", "128"), ("turbo", None, "fast", "64"),
                                           ("", None, "fast", "64"), ("LOWMEM", None, "lowmem", "48"),
                                           ("hybrid", "3", "hybrid", "8"), ("fast", "0", "fast", "8"),
                                           ("fast", "12", "fast", "12")]:
        env("KELPRA_RAPID_CORE_MODE", mode)
        env("ROW_K", row_k)
        NJ(a, ids, nj_approx="rapid-core")
        _, prof = profile_of(capfd.readouterr().err)
        assert (prof["mode"], prof["row_k"]) == (want_mode, want_k)
    env("KELPRA_RAPID_CORE_PROFILE", "off")
    NJ(a, ids, nj_approx="rapid-core")
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("mode,a,b", [
    ("fast", dict(POP_MULT=0), dict(POP_MULT=1)),
    ("hybrid", dict(MAX_BOOST=0), dict(MAX_BOOST=1)),
    ("hybrid", dict(BATCH_ROWS=1), dict(BATCH_ROWS=2)),
    ("fast", dict(MIN_REFRESH=0), dict(MIN_REFRESH=1)),
    # keys without effect outside their modes
    ("fast", dict(REPLAY_ROWS=5, REPLAY_EVERY=1, GLOBAL_ROWS=9, LOCAL_EVERY=0), {}),
    ("hybrid", dict(BOOT_ROUNDS=500, BOOT_EVERY=1, RECHECK_FULLSCAN=True, RECHECK_ACTIVE=0), {}),
])
def test_equivalent_settings(env, capfd, mode, a, b):
    aln = noise(70, 200, 11)
    ids = [f"e{i}" for i in range(70)]
    env("KELPRA_RAPID_CORE_MODE", mode)
    env("KELPRA_RAPID_CORE_PROFILE", 1)
    out = []
    for s in (a, b):
        for k in set(a) | set(b):
            env(k, s.get(k))
        out.append(NJ(aln, ids, nj_approx="rapid-core"))
        line, prof = profile_of(capfd.readouterr().err)
        prof = {k: v for k, v in prof.items() if k not in ("pop_mult", "batch_rows", "min_refresh")}
        out.append(prof)
    assert out[0] == out[2] and out[1] == out[3]


def test_accurate_schedule(env, capfd):
    # n = 200: HI_ACTIVE 150, MID_ACTIVE 66; due scans at joins 0, 8, ..., 88
    # (opening window, with 16, 32, 48 of VERIFY_HI) and 128 (VERIFY_MID)
    a = simulate(200, 300, 21)
    ids = [f"c{i}" for i in range(200)]
    env("KELPRA_RAPID_CORE_MODE", "accurate")
    env("KELPRA_RAPID_CORE_PROFILE", 1)
    NJ(a, ids, nj_approx="rapid-core")
    _, prof = profile_of(capfd.readouterr().err)
    assert int(prof["mode_fullscan"]) == 13


@pytest.fixture(scope="module")
def tree1000():
    n = 1000
    a = simulate(n, 800, 77)
    ids = [f"x{i}" for i in range(n)]
    return a, ids, NJ(a, ids, threads=8)


@pytest.mark.parametrize("fam,mode", [("lazyq", None), ("rapid-core", "fast"), ("rapid-core", "lowmem"),
                                      ("rapid-core", "hybrid"), ("rapid-core", "accurate")])
def test_defaults_on_a_larger_set(env, tree1000, fam, mode):
    # 1,000 taxa here; 3,000 in bench/bench_nj_large.py --check
    a, ids, exact = tree1000
    n = len(ids)
    env("KELPRA_RAPID_CORE_MODE", mode)
    texts = {NJ(a, ids, nj_approx=fam, threads=t) for t in (1, 2, 8)}
    env("KELPRA_RAPID_CORE_PROFILE", 1)
    texts.add(NJ(a, ids, nj_approx=fam, threads=2))
    assert len(texts) == 1
    t = texts.pop()
    _trees(t)  # parses
    assert sorted(re.findall(r"[(,]([^(),:;]+):", t)) == sorted(ids)
    assert rf(t, exact) <= 0.01 * 2 * (n - 3)


# ---------------------------------------------------------------- the store

def bits(v):
    return np.asarray(v, dtype=np.float64).view(np.int64)


def test_store_layout_and_builds(tf):
    rng = np.random.default_rng(12)
    letters = np.frombuffer(b"ACGTNRacgt-", dtype=np.uint8)
    # d(3, 5) and d(5, 3) share entry 13; row k starts at k(k-1)/2
    assert tf.tree_fx_lt_index(3, 5) == tf.tree_fx_lt_index(5, 3) == 13
    for n, sites, mo in [(9, 1, 1), (9, 64, 1), (12, 65, 3), (7, 300, 40), (30, 577, 1)]:
        a = letters[rng.integers(0, len(letters), size=(n, sites))]
        a[1] = a[0]  # identical rows: 0.0
        a[2, :] = ord("N")  # nothing observed: 1.0 to everybody
        D = njref.jc_matrix(a, mo)
        want = np.array([D[k, j] for k in range(1, n) for j in range(k)])
        lazy = tf.tree_fx_lt_build(a, n, mo, 1)
        core = tf.tree_fx_lt_build(a, 2 * n - 1, mo, 1)
        assert np.array_equal(bits(lazy), bits(want))
        assert np.array_equal(bits(core[:len(want)]), bits(want))
        assert len(core) == (2 * n - 1) * (2 * n - 2) // 2 and not np.any(core[len(want):])
        assert np.array_equal(bits(tf.tree_fx_lt_build(a, 2 * n - 1, mo, 5)), bits(core))
    # saturated pairs: p >= 0.75 gives the capped, finite distance
    sat = np.array([list(b"AAAA"), list(b"CCCC")], dtype=np.uint8)
    assert tf.tree_fx_lt_build(sat, 2, 1, 1)[0] == pytest.approx(-0.75 * math.log(1 - 4 * 0.749999999999 / 3))


def test_store_errors(tf):
    a = np.array([list(b"ACGT")] * 5, dtype=np.uint8)
    with pytest.raises(ValueError, match=r"^invalid lower-tri capacity: cap_nodes=4 < n_taxa=5$"):
        tf.tree_fx_lt_build(a, 4, 1, 1)
    with pytest.raises(ValueError, match=r"^distance matrix size overflow$"):
        tf.tree_fx_lt_build(a, 2**32 + 1, 1, 1)
    for cap in (2**32 - 1, 2**30):
        with pytest.raises(MemoryError):
            tf.tree_fx_lt_build(a, cap, 1, 1)


@pytest.mark.parametrize("seed", range(4))
def test_store_searches(tf, seed):
    rng = np.random.default_rng(seed)
    n = 12
    d = rng.integers(1, 5, size=(n, n)).astype(np.float64) / 4  # many equal values: ties
    d = np.tril(d, -1) + np.tril(d, -1).T
    active = [int(x) for x in rng.permutation(n)[:rng.integers(2, n + 1)]]
    R, partners, serial, pooled = tf.tree_fx_lt_search(d, active, 4)
    Dl = d.tolist()
    Rw = L._seq_sums(Dl, active)
    assert [R[u] for u in active] == [Rw[u] for u in active]
    assert all(R[u] == 0.0 for u in range(n) if u not in active)
    m = float(len(active))
    for u, (p, q) in zip(active, partners):
        j, qq = L.row_best_partner(Dl, Rw, active, u, m)
        assert (p, q) == (j, qq)
    assert serial == pooled == L.min_q_pair(Dl, Rw, active, m)


def test_store_search_edges(tf):
    d = np.ones((8, 8))
    np.fill_diagonal(d, 0)
    d[4, 1] = d[1, 4] = 0.1
    # the pair comes back in list order, larger id first
    R, _, serial, _ = tf.tree_fx_lt_search(d, [4, 1, 7, 2], 2)
    assert serial[:2] == (4, 1)
    assert serial[2] == 0.1 * 2 - R[4] - R[1]
    # one active node: no partner
    _, partners, serial, _ = tf.tree_fx_lt_search(d, [5], 2)
    assert partners == [(None, math.inf)] and serial is None
    # equal Q: the smaller id whatever the list order
    e = np.ones((6, 6))
    np.fill_diagonal(e, 0)
    for act in ([0, 5, 3, 2], [0, 2, 3, 5]):
        _, partners, _, _ = tf.tree_fx_lt_search(e, act, 2)
        assert partners[0][0] == 2
