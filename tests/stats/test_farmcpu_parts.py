"""FarmCPU building blocks: row decoding, leads by position bins, the REM
likelihood score and SUPER pruning, against NumPy/SciPy references."""
import math

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes, random_codes
from tests.stats import farmcpu_ref as ref

NAN_NEG = np.frombuffer(np.uint64(0xFFF8000000000000).tobytes(), np.float64)[0]


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(7)
    n, m = 37, 24
    codes = random_codes(rng, m, n, p_missing=0.08)
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.05, 0.5, size=m).astype(np.float32)
    G = ref.decode_rows(codes, flip, maf)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = X @ [0.5, 1.0, -1.0] + G[3] * 0.8 + rng.normal(size=n)
    pv = rng.random(m)
    pos = np.sort(rng.integers(0, 10_000, size=m)).astype(np.int64)
    return dict(codes=codes, packed=pack_codes(codes, pad=1), n=n, m=m, flip=flip, maf=maf, G=G, X=X, y=y, pv=pv,
                pos=pos)


def packed_args(p):
    return (p["packed"], p["n"], p["flip"], p["maf"])


# ------------------------------------------------------------------ decoding

def test_decode_byte_228_and_lookup(tf):
    # byte 228 = codes 00, 01, 10, 11 for samples 0..3.
    packed = np.array([228, 228, 27], np.uint8)  # three rows of one byte
    flip = np.array([False, True, False])
    maf = np.array([0.25, 0.125, 0.5], np.float32)
    got = tf.farmfix_decode(packed, 1, np.array([0, 1]), None, np.arange(4), 4, flip, maf)
    assert np.array_equal(got, [[0, 2], [0.5, 0.25], [1, 1], [2, 0]])
    # Reversed samples reverse the result rows.
    rev = tf.farmfix_decode(packed, 1, np.array([0, 1]), None, np.arange(4)[::-1].copy(), 4, flip, maf)
    assert np.array_equal(rev, got[::-1])
    # With a lookup, marker 0 reads packed row 2 (byte 27: codes 11, 10, 01, 00)
    # but flip and maf of marker 0.
    got = tf.farmfix_decode(packed, 1, np.array([0]), np.array([2, 0]), np.arange(4), 4, flip, maf)
    assert np.array_equal(got[:, 0], [2, 1, 0.5, 0])


@pytest.mark.parametrize("args, msg", [
    (dict(bytes_per_snp=0), "invalid bytes_per_snp=0 in packed decode"),
    (dict(packed=np.zeros(10, np.uint8), bytes_per_snp=3),
     "packed length is not divisible by bytes_per_snp in packed decode"),
    (dict(rows=np.array([0, 3])), "row metadata index out of bounds in packed decode: idx=3, row_flip=3, row_maf=3"),
    (dict(rows=np.array([2]), lookup=np.array([0, 1])),
     "packed row lookup index out of bounds in packed decode: idx=2, lookup_len=2"),
    (dict(rows=np.array([1]), lookup=np.array([0, 7, 1])),
     "packed row index out of bounds in packed decode: idx=7, packed_rows=3"),
])
def test_decode_messages(tf, args, msg):
    a = dict(packed=np.zeros(3, np.uint8), bytes_per_snp=1, rows=np.array([0]), lookup=None,
             samples=np.arange(4), n_source=4, row_flip=np.zeros(3, bool), row_maf=np.zeros(3, np.float32))
    a.update(args)
    with pytest.raises(RuntimeError) as e:
        tf.farmfix_decode(**a)
    assert str(e.value) == msg


@pytest.mark.parametrize("samples", [None, "shuffled"])
def test_packed_entries_equal_dense_twins(panel, samples):
    p = panel
    G, y, X = p["G"], p["y"], p["X"]
    si = None
    if samples:
        rng = np.random.default_rng(3)
        si = rng.integers(0, p["n"], size=p["n"] + 5).astype(np.int64)  # any order, repeats
        G = G[:, si]
        y = np.concatenate([y, y[:5]])
        X = np.vstack([X, X[:5]])
    g32 = G.astype(np.float32)
    for sz, n_lead in [(1000, 3), (300, 8), (20_000, 1)]:
        dense = kelpra.farmcpu_rem_dense(sz, n_lead, p["pv"], p["pos"], g32, y, X)
        packed = kelpra.farmcpu_rem_packed(sz, n_lead, p["pv"], p["pos"], *packed_args(p), y, X, sample_indices=si)
        assert packed == dense
    rows = np.array([5, 1, 5, 9, 20, 3], np.int64)
    pv = p["pv"][rows]
    for thr in (0.7, 0.05):
        d = kelpra.farmcpu_super_dense(rows, pv, g32, thr=thr)
        k = kelpra.farmcpu_super_packed(rows, pv, *packed_args(p), sample_indices=si, thr=thr)
        assert d.dtype == bool and np.array_equal(d, k)
        assert np.array_equal(d, ref.super_keep(G[rows].T, pv, thr))


# ------------------------------------------------------------------ leads

NAN = float("nan")


@pytest.mark.parametrize("sz, n_lead, pv, pos, expect", [
    (100, 1, [0.5, 0.01, 0.2, 0.03], [10, 20, 110, 120], [1]),
    (100, 2, [0.5, 0.01, 0.2, 0.03], [10, 20, 110, 120], [1, 3]),
    (100, 0, [0.5, 0.01], [10, 20], []),
    (100, 10, [0.5, 0.01, 0.2, 0.03], [10, 20, 110, 120], [1, 3]),   # more leads than bins
    # positions 0, 99 share bin 0; 100 is bin 1
    (100, 3, [0.2, 0.1, 0.3], [0, 99, 100], [1, 2]),
    # -1 and -100 share bin -1; -101 is bin -2 (floor, not truncation)
    (100, 3, [0.2, 0.1, 0.3], [-1, -100, -101], [1, 2]),
    (100, 3, [0.2, 0.1, 0.3], [-101, -100, 99], [0, 1, 2]),
    # equal p-values in one bin: the lower index leads
    (100, 2, [0.1, 0.1, 0.5], [5, 6, 150], [0, 2]),
    # equal bin leads competing for the last place: the smaller bin wins
    (100, 2, [0.01, 0.3, 0.3], [550, 320, 110], [0, 2]),
    (100, 2, [0.01, 0.3, 0.3], [110, 320, 550], [0, 1]),
    # -0.0 before +0.0
    (100, 1, [0.0, -0.0], [10, 500], [1]),
    (100, 1, [-0.0, 0.0], [10, 500], [0]),
    # +NaN loses to every number but still leads its bin; -NaN beats all
    (100, 2, [NAN, NAN, 0.9, 0.5], [5, 6, 105, 300], [2, 3]),
    (100, 3, [NAN, NAN, 0.9, 0.5], [5, 6, 105, 300], [0, 2, 3]),
    (100, 1, [0.5, NAN_NEG, 1e-300], [5, 6, 300], [1]),
    # markers out of position order
    (100, 3, [0.3, 0.2, 0.1, 0.05], [250, 20, 260, 30], [2, 3]),
])
def test_lead_selection(sz, n_lead, pv, pos, expect):
    pv = np.array(pv, float)
    pos = np.array(pos, np.int64)
    assert ref.bin_leads(sz, n_lead, pv, pos) == expect
    n = 5
    rng = np.random.default_rng(1)
    g = rng.integers(0, 3, size=(len(pv), n)).astype(np.float32)
    y = rng.normal(size=n)
    X = np.ones((n, 1))
    _, leads = kelpra.farmcpu_rem_dense(sz, n_lead, pv, pos, g, y, X)
    assert leads == expect


def test_empty_pvalue_gives_no_leads():
    score, leads = kelpra.farmcpu_rem_dense(10, 5, np.zeros(0), np.zeros(0, np.int64), np.zeros((0, 4), np.float32),
                                            np.arange(4.0), np.ones((4, 1)))
    assert leads == []


# ------------------------------------------------------------------ REM score

def test_rem_score_matches_dense_likelihood(panel):
    p = panel
    g32 = p["G"].astype(np.float32)
    for sz, n_lead in [(1000, 2), (500, 5), (300, 12)]:
        score, leads = kelpra.farmcpu_rem_dense(sz, n_lead, p["pv"], p["pos"], g32, p["y"], p["X"])
        assert leads == ref.bin_leads(sz, n_lead, p["pv"], p["pos"])
        Gl = p["G"][leads].T
        want = ref.rem_score_dense(p["y"], p["X"], Gl)
        assert abs(score - want) <= 1e-8 * abs(want)
        assert abs(ref.rem_score_lowrank(p["y"], p["X"], Gl) - want) <= 1e-8 * abs(want)
    # a single lead on a coarse grid
    got = kelpra.farmcpu_rem_dense(10 ** 9, 1, np.zeros(1), np.zeros(1, np.int64), p["G"][[2]].astype(np.float32),
                                   p["y"], p["X"], -3.0, 2.0, 0.7)[0]
    want = ref.rem_score_dense(p["y"], p["X"], p["G"][[2]].T, -3.0, 2.0, 0.7)
    assert abs(got - want) <= 1e-8 * abs(want)


def test_rem_score_direct_cases(tf, panel):
    p = panel
    y, X = p["y"], p["X"]
    n = len(y)
    # n_lead 0: the likelihood no longer depends on delta.
    coef, *_ = np.linalg.lstsq(X, y, rcond=None)
    rss = float(np.sum((y - X @ coef) ** 2))
    want = n * ref.LN2PI + n + n * math.log(rss / n)
    got = tf.farmfix_ll_score(y, X, np.zeros((n, 0)))
    assert abs(got - want) <= 1e-10 * abs(want)
    assert kelpra.farmcpu_rem_dense(10, 0, p["pv"], p["pos"], p["G"].astype(np.float32), y, X)[0] == got
    # a repeated lead column: G G' has rank one, the small singular value is cut
    G2 = p["G"][[4, 4]].T
    want = ref.rem_score_dense(y, X, G2)
    assert abs(tf.farmfix_ll_score(y, X, G2) - want) <= 1e-8 * abs(want)
    # a constant column: only x = 100 is evaluated
    Gc = np.column_stack([p["G"][4], np.ones(n)])
    one_point = tf.farmfix_ll_score(y, X, Gc, 100.0, 100.0, 0.1)
    assert tf.farmfix_ll_score(y, X, Gc) == one_point
    assert abs(one_point - ref.rem_score_dense(y, X, Gc, 100.0, 100.0)) <= 1e-8 * abs(one_point)
    assert tf.farmfix_ll_score(y, X, p["G"][[4]].T) != tf.farmfix_ll_score(y, X, p["G"][[4]].T, 100.0, 100.0)
    # two samples, one lead, one covariate: the full grid; one sample: only
    # x = 100, where the exact fit leaves no residual and no point counts
    assert tf.farmfix_ll_score(y[:2], X[:2, 1:2], p["G"][:2, :1] + [[0], [1]]) < math.inf
    with pytest.raises(RuntimeError, match="failed to evaluate valid LL"):
        tf.farmfix_ll_score(y[:1], X[:1, :1], p["G"][:1, :1] + 1)
    # start = end: one point; a grid reaching 800 skips the overflowing points
    G1 = p["G"][[4, 9]].T
    assert abs(tf.farmfix_ll_score(y, X, G1, 0.5, 0.5) - ref.rem_score_dense(y, X, G1, 0.5, 0.5)) <= 1e-8 * 100
    assert tf.farmfix_ll_score(y, X, G1, 600.0, 800.0, 50.0) == tf.farmfix_ll_score(y, X, G1, 600.0, 700.0, 50.0)
    # more leads than samples: the decomposition of the wide matrix
    Gw = p["G"][:12, :8].T
    yw, Xw = y[:8], X[:8]
    want = ref.rem_score_dense(yw, Xw, Gw)
    assert abs(tf.farmfix_ll_score(yw, Xw, Gw) - want) <= 1e-8 * abs(want)


def test_rem_grid_limits(tf, panel):
    p = panel
    y, X = p["y"], p["X"]
    G = p["G"][[4, 9]].T
    with pytest.raises(RuntimeError) as e:
        tf.farmfix_ll_score(y, X, G, 1.0, 0.5)
    assert str(e.value) == "failed to evaluate valid LL in farmcpu ll scorer"
    # a step too small to move x ends the walk after one point
    assert tf.farmfix_ll_score(y, X, G, 100.0, 100.0, 1e-15) == tf.farmfix_ll_score(y, X, G, 100.0, 100.0, 0.1)
    with pytest.raises(RuntimeError) as e:
        tf.farmfix_ll_score(y, X, G, -5.0, 5.0, 1e-7)
    assert str(e.value) == "delta grid too large: delta_step=0.0000001 gives 100000001 points (at most 1000000)"
    with pytest.raises(RuntimeError, match=r"delta_step=0.00001 gives 1000001 points"):
        tf.farmfix_ll_score(y, X, G, -5.0, 5.0, 1e-5)
    assert math.isfinite(tf.farmfix_ll_score(y, X, G, -5.0, 5.0, 1e-4))  # 100,001 points


def test_nan_leads_fail_and_score_infinity_in_the_loop(tf, panel):
    p = panel
    maf = p["maf"].copy()
    lead = int(np.argmin(p["pv"]))
    assert (p["codes"][lead] == 1).any()
    maf[lead] = np.nan  # its missing calls decode as NaN
    args = (p["packed"], p["n"], p["flip"], maf)
    with pytest.raises(RuntimeError) as e:
        kelpra.farmcpu_rem_packed(10 ** 9, 1, p["pv"], p["pos"], *args, p["y"], p["X"])
    assert str(e.value) == "SVD failed to produce U in ll score"
    score, leads = tf.farmfix_candidate(p["pv"], p["pos"], *args, p["y"], p["X"], 10 ** 9, 1)
    assert score == math.inf and leads == [lead]


def test_candidate_reads_rows_through_the_lookup(tf, panel):
    p = panel
    lookup = np.arange(p["m"])[::-1].copy()
    packed = p["packed"][lookup]  # marker r sits in packed row lookup[r]
    got = tf.farmfix_candidate(p["pv"], p["pos"], packed, p["n"], p["flip"], p["maf"], p["y"], p["X"], 500, 4,
                               lookup=lookup)
    want = kelpra.farmcpu_rem_packed(500, 4, p["pv"], p["pos"], *packed_args(p), p["y"], p["X"])
    assert got == want


# ------------------------------------------------------------------ SUPER

def linked_rows(rng, n, k, noise=0.05):
    base = rng.normal(size=n)
    return np.array([base + noise * rng.normal(size=n) for _ in range(k)], np.float32)


@pytest.mark.parametrize("pv, expect", [
    ([0.1, 0.3, 0.2], [True, False, True]),    # A drops B, scan of A ends, C never meets A
    ([0.3, 0.1, 0.2], [False, True, False]),   # A dropped twice, then B drops C
    ([0.2, 0.1, 0.3], [False, True, False]),   # dropped A still drops C
    ([0.2, 0.2, 0.5], [False, True, False]),   # equal p-values drop the earlier
    ([NAN, 0.1, 0.5], [True, False, True]),    # NaN on either side drops the later
    ([0.1, NAN, 0.5], [True, False, True]),
])
def test_super_three_linked(pv, expect):
    g = linked_rows(np.random.default_rng(2), 40, 3)
    rows = np.arange(3)
    pv = np.array(pv)
    got = kelpra.farmcpu_super_dense(rows, pv, g)
    assert got.tolist() == expect
    assert got.tolist() == ref.super_keep(g.astype(float).T, pv).tolist()


@pytest.mark.parametrize("b, thr, linked", [
    ([2, 0, 2, 1, 0], 0.75, True),        # r exactly 0.75
    ([2, 0, 2, 1, 0], 0.7500001, False),
    ([0, 2, 0, 1, 2], 0.75, True),        # r = -0.75
    ([0, 2, 0, 1, 2], 0.7, True),
])
def test_super_threshold_is_inclusive(b, thr, linked):
    g = np.array([[2, 0, 2, 0, 1], b], np.float32)  # centred rows with r = +-0.75 exactly
    keep = kelpra.farmcpu_super_dense(np.array([0, 1]), np.array([0.1, 0.2]), g, thr=thr)
    assert keep.tolist() == ([True, False] if linked else [True, True])


def test_super_r_minus_08_links():
    rng = np.random.default_rng(5)
    a = rng.normal(size=200)
    b = -0.8 * a + 0.6 * rng.normal(size=200)
    r = np.corrcoef(a, b)[0, 1]
    assert -0.85 < r < -0.7
    keep = kelpra.farmcpu_super_dense(np.array([0, 1]), np.array([0.5, 0.1]), np.array([a, b], np.float32))
    assert keep.tolist() == [False, True]


def test_super_degenerate_inputs():
    rng = np.random.default_rng(4)
    g = linked_rows(rng, 30, 3)
    g[1] = 1.0  # constant: never linked, always kept, drops nothing
    assert kelpra.farmcpu_super_dense(np.arange(3), np.array([0.1, 0.001, 0.2]), g).tolist() == [True, True, False]
    for n in (0, 1):
        keep = kelpra.farmcpu_super_dense(np.array([0, 1, 2]), np.array([0.3, 0.2, 0.1]), g[:, :n].copy())
        assert keep.tolist() == [True] * 3
    # a repeated row: the copy with the larger p-value goes, the earlier on a tie
    g = rng.normal(size=(3, 30)).astype(np.float32)
    assert kelpra.farmcpu_super_dense(np.array([2, 0, 2]), np.array([0.3, 0.5, 0.1]), g).tolist() == [
        False, True, True]
    assert kelpra.farmcpu_super_dense(np.array([2, 2]), np.array([0.3, 0.3]), g).tolist() == [False, True]
    empty = kelpra.farmcpu_super_dense(np.zeros(0, np.int64), np.zeros(0), g)
    assert empty.dtype == bool and empty.shape == (0,)


def test_super_matches_reference_on_random_candidates(panel):
    p = panel
    rng = np.random.default_rng(11)
    rows = rng.integers(0, p["m"], size=40).astype(np.int64)
    pv = rng.random(40)
    for thr in (0.05, 0.2, 0.7):
        got = kelpra.farmcpu_super_packed(rows, pv, *packed_args(p), thr=thr)
        assert np.array_equal(got, ref.super_keep(p["G"][rows].T, pv, thr))


# ------------------------------------------------------------------ entry checks

def _call_rem_dense(**kw):
    rng = np.random.default_rng(0)
    a = dict(sz=10, n_lead=2, pvalue=np.array([0.1, 0.2, 0.3]), pos=np.array([1, 20, 30], np.int64),
             g=rng.normal(size=(3, 6)).astype(np.float32), y=rng.normal(size=6), x=np.ones((6, 1)))
    a.update(kw)
    return kelpra.farmcpu_rem_dense(**a)


def _call_rem_packed(**kw):
    rng = np.random.default_rng(0)
    a = dict(sz=10, n_lead=2, pvalue=np.array([0.1, 0.2, 0.3]), pos=np.array([1, 20, 30], np.int64),
             packed=pack_codes(random_codes(rng, 3, 6)), n_samples=6, row_flip=np.zeros(3, bool),
             row_maf=np.full(3, 0.2, np.float32), y=rng.normal(size=6), x=np.ones((6, 1)))
    a.update(kw)
    return kelpra.farmcpu_rem_packed(**a)


STRIDED_F = np.arange(6.0)[::2]
STRIDED_I = np.arange(6, dtype=np.int64)[::2]


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(sz=0, pvalue=STRIDED_F), RuntimeError, "sz must be > 0"),
    (dict(sz=-3), RuntimeError, "sz must be > 0"),
    (dict(pvalue=STRIDED_F, pos=STRIDED_I), TypeError, "The given array is not contiguous"),
    (dict(pos=STRIDED_I, pvalue=np.zeros(2)), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.zeros(2), g=np.zeros((5, 2), np.float32)), RuntimeError,
     "pvalue and pos length mismatch in farmcpu_rem_dense"),
    (dict(g=np.zeros((4, 6), np.float32), y=np.arange(12.0)[::2]), RuntimeError,
     "g row count mismatch: g m=4, pvalue len=3"),
    (dict(y=np.arange(12.0)[::2], x=np.ones((5, 1))), TypeError, "The given array is not contiguous"),
    (dict(y=np.zeros(5), x=np.ones((4, 1))), RuntimeError, "y length mismatch: got 5, expected n=6"),
    (dict(x=np.ones((5, 1))), RuntimeError, "X.n_rows must equal len(y)"),
    (dict(x=np.ones((6, 0))), RuntimeError, "invalid shape in ll score: empty y/X"),
    (dict(delta_step=0.0), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_step=float("nan")), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_step=-0.1), RuntimeError, "delta_step must be positive and finite"),
    (dict(delta_step=float("inf")), RuntimeError, "delta_step must be positive and finite"),
])
def test_rem_dense_checks(kw, exc, msg):
    with pytest.raises(exc) as e:
        _call_rem_dense(**kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(sz=0, pvalue=STRIDED_F), RuntimeError, "sz must be > 0"),
    (dict(pvalue=STRIDED_F, packed=np.zeros((3, 9), np.uint8)), TypeError, "The given array is not contiguous"),
    (dict(pos=STRIDED_I), TypeError, "The given array is not contiguous"),
    (dict(pos=np.zeros(4, np.int64), packed=np.zeros((3, 9), np.uint8)), RuntimeError,
     "pvalue and pos length mismatch in farmcpu_rem_packed"),
    (dict(packed=np.zeros((4, 3), np.uint8)), RuntimeError, "packed second dimension mismatch: got 3, expected 2"),
    (dict(packed=np.zeros((4, 2), np.uint8), row_flip=np.zeros(6, bool)[::2]), RuntimeError,
     "packed row count mismatch: packed m=4, pvalue len=3"),
    (dict(row_flip=np.zeros(6, bool)[::2], row_maf=np.zeros(6, np.float32)[::2]), TypeError,
     "The given array is not contiguous"),
    (dict(row_maf=np.zeros(6, np.float32)[::2]), TypeError, "The given array is not contiguous"),
    (dict(row_flip=np.zeros(2, bool), y=np.arange(12.0)[::2]), RuntimeError,
     "row_flip/row_maf length mismatch with packed rows"),
    (dict(row_maf=np.zeros(4, np.float32)), RuntimeError, "row_flip/row_maf length mismatch with packed rows"),
    (dict(y=np.arange(12.0)[::2], x=np.ones((5, 1))), TypeError, "The given array is not contiguous"),
    (dict(x=np.ones((5, 1)), sample_indices=np.array([-1])), RuntimeError, "X.n_rows must equal len(y)"),
    (dict(sample_indices=np.array([0, 1, 9, 2, 3, 4])), RuntimeError, "sample_indices[2] out of range: 9 >= 6"),
    (dict(sample_indices=np.array([0, -1])), RuntimeError, "sample_indices[1] must be >= 0, got -1"),
    (dict(sample_indices=np.arange(12)[::2]), TypeError, "The given array is not contiguous"),
    (dict(sample_indices=np.array([0, 1, 2])), RuntimeError,
     "sample_indices length mismatch: got 3, expected len(y)=6"),
    (dict(y=np.zeros(4), x=np.ones((4, 1))), RuntimeError, "sample_indices length mismatch: got 6, expected len(y)=4"),
])
def test_rem_packed_checks(kw, exc, msg):
    with pytest.raises(exc) as e:
        _call_rem_packed(**kw)
    assert str(e.value) == msg


def _call_super_packed(**kw):
    rng = np.random.default_rng(0)
    a = dict(row_indices=np.array([0, 2]), pvalue=np.array([0.1, 0.2]),
             packed=pack_codes(random_codes(rng, 3, 6)), n_samples=6, row_flip=np.zeros(3, bool),
             row_maf=np.full(3, 0.2, np.float32))
    a.update(kw)
    return kelpra.farmcpu_super_packed(**a)


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(row_indices=np.arange(4)[::2], pvalue=STRIDED_F), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.zeros(4)[::2]), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.zeros(3), packed=np.zeros((3, 1), np.uint8)), RuntimeError,
     "row_indices and pvalue length mismatch in farmcpu_super_packed"),
    (dict(packed=np.zeros((3, 3), np.uint8), row_flip=np.zeros(6, bool)[::2]), RuntimeError,
     "packed second dimension mismatch: got 3, expected 2"),
    (dict(row_flip=np.zeros(6, bool)[::2], row_indices=np.array([0, 5])), TypeError,
     "The given array is not contiguous"),
    (dict(row_maf=np.zeros(6, np.float32)[::2]), TypeError, "The given array is not contiguous"),
    (dict(row_maf=np.zeros(2, np.float32), row_indices=np.array([0, 5])), RuntimeError,
     "row_flip/row_maf length mismatch with packed rows"),
    (dict(row_indices=np.array([0, 3]), sample_indices=np.array([9])), RuntimeError,
     "row_indices[1] out of range: 3 >= 3"),
    (dict(sample_indices=np.array([9])), RuntimeError, "sample_indices[0] out of range: 9 >= 6"),
    (dict(sample_indices=np.arange(6)[::2]), TypeError, "The given array is not contiguous"),
])
def test_super_packed_checks(kw, exc, msg):
    with pytest.raises(exc) as e:
        _call_super_packed(**kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(row_indices=np.arange(4)[::2], pvalue=STRIDED_F), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.zeros(4)[::2]), TypeError, "The given array is not contiguous"),
    (dict(pvalue=np.zeros(3)), RuntimeError,
     "row_indices and pvalue length mismatch in farmcpu_super_dense"),
    (dict(row_indices=np.array([0, 3])), RuntimeError, "row_indices[1] out of range: 3 >= 3"),
    (dict(row_indices=np.array([-2, 0])), RuntimeError, "row_indices[0] must be >= 0, got -2"),
])
def test_super_dense_checks(kw, exc, msg):
    a = dict(row_indices=np.array([0, 2]), pvalue=np.array([0.1, 0.2]), g=np.zeros((3, 5), np.float32))
    a.update(kw)
    with pytest.raises(exc) as e:
        kelpra.farmcpu_super_dense(**a)
    assert str(e.value) == msg


def test_any_memory_order_gives_the_c_order_results(panel):
    p = panel
    g32 = p["G"].astype(np.float32)
    gF, xF, packedF = np.asfortranarray(g32), np.asfortranarray(p["X"]), np.asfortranarray(p["packed"])
    assert not gF.flags.c_contiguous and not xF.flags.c_contiguous and not packedF.flags.c_contiguous
    want = kelpra.farmcpu_rem_dense(300, 6, p["pv"], p["pos"], g32, p["y"], p["X"])
    assert kelpra.farmcpu_rem_dense(300, 6, p["pv"], p["pos"], gF, p["y"], xF) == want
    wide = np.zeros((g32.shape[0], 2 * g32.shape[1]), np.float32)
    wide[:, ::2] = g32
    assert kelpra.farmcpu_rem_dense(300, 6, p["pv"], p["pos"], wide[:, ::2], p["y"], p["X"]) == want
    assert kelpra.farmcpu_rem_packed(300, 6, p["pv"], p["pos"], packedF, p["n"], p["flip"], p["maf"], p["y"],
                                     xF) == want
    rows = np.arange(0, 24, 2)
    want = kelpra.farmcpu_super_dense(rows, p["pv"][rows], g32, thr=0.1)
    assert np.array_equal(kelpra.farmcpu_super_dense(rows, p["pv"][rows], gF, thr=0.1), want)
    assert np.array_equal(kelpra.farmcpu_super_packed(rows, p["pv"][rows], packedF, p["n"], p["flip"], p["maf"],
                                                      thr=0.1), want)
