"""Packed 2-bit marker scans: decoding, sample selection, progress, errors."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, pack_codes, random_codes
from tests.stats.glm_ref import assert_rel, ols


def dosage_matrix(codes, flip, maf):
    """Dosages per the packed coding, as float32 (missing: max(2 maf, 0))."""
    codes = np.asarray(codes)
    out = np.zeros(codes.shape, dtype=np.float32)
    for r in range(codes.shape[0]):
        miss = 2.0 * np.float64(maf[r])
        miss = miss if miss > 0 else 0.0
        table = np.array([2.0 if flip[r] else 0.0, miss, 1.0, 0.0 if flip[r] else 2.0])
        out[r] = table[codes[r]]
    return out


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(21)
    n_samples, m = 203, 30
    codes = random_codes(rng, m, n_samples, p_missing=0.05)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.05, 0.5, size=m).astype(np.float32)
    X = np.column_stack([np.ones(n_samples), rng.normal(size=(n_samples, 3))])
    y = X @ rng.normal(size=4) + rng.normal(size=n_samples)
    return dict(codes=codes, packed=pack_codes(codes, pad=0), n=n_samples, flip=flip, maf=maf, X=X, y=y,
                ixx=np.linalg.inv(X.T @ X))


def test_packed_equals_dense_on_decoded_dosages(panel):
    p = panel
    G = dosage_matrix(p["codes"], p["flip"], p["maf"])
    dense = kelpra.glmf32(p["y"], p["X"], p["ixx"], G)
    got = kelpra.glmf32_packed(p["y"], p["X"], p["ixx"], p["packed"], p["n"], p["flip"], p["maf"])
    assert np.array_equal(got, dense, equal_nan=True)
    for r in range(0, len(G), 3):
        ref = ols(p["y"], p["X"], G[r])
        assert_rel(got[r, :2], [ref["beta"][-1], ref["se"][-1]])
        assert_rel(got[r, 2:], ref["p"])


def test_packed_assoc_matches_least_squares(panel):
    p = panel
    G = dosage_matrix(p["codes"], p["flip"], p["maf"])
    got = kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], p["packed"], p["n"], p["flip"], p["maf"],
                                     step=7, threads=3)
    assert got.shape == (len(G), 4)
    for r in range(len(G)):
        ref = ols(p["y"], p["X"], G[r])
        assert_rel(got[r], [ref["beta"][-1], ref["se"][-1], ref["p"][-1], ref["plrt"]])


def test_decode_rules():
    # One row per rule: flip swaps codes 0 and 3; missing takes max(2 maf, 0).
    n = 9
    codes = np.array([[HOM_REF, HET, HOM_ALT, MISSING, HOM_REF, HET, HOM_ALT, HOM_REF, HET]] * 4, dtype=np.uint8)
    flip = np.array([False, True, False, True])
    maf = np.array([0.25, 0.25, np.nan, -0.5], dtype=np.float32)
    rng = np.random.default_rng(0)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = rng.normal(size=n)
    ixx = np.linalg.inv(X.T @ X)
    expect = np.array([[0, 1, 2, 0.5, 0, 1, 2, 0, 1], [2, 1, 0, 0.5, 2, 1, 0, 2, 1],
                       [0, 1, 2, 0, 0, 1, 2, 0, 1], [2, 1, 0, 0, 2, 1, 0, 2, 1]], dtype=np.float32)
    assert np.array_equal(dosage_matrix(codes, flip, maf), expect)
    got = kelpra.glmf32_packed(y, X, ixx, pack_codes(codes, pad=3), n, flip, maf)
    assert np.array_equal(got, kelpra.glmf32(y, X, ixx, expect), equal_nan=True)


def test_monomorphic_row_is_collinear():
    n = 12
    codes = np.full((1, n), HOM_REF, dtype=np.uint8)
    codes[0, 3] = MISSING
    rng = np.random.default_rng(1)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = rng.normal(size=n)
    args = (y, X, np.linalg.inv(X.T @ X), pack_codes(codes), n, np.array([False]), np.array([0.0], np.float32))
    assert np.isnan(kelpra.glmf32_packed_assoc(*args)).all()
    res = kelpra.glmf32_packed(*args)
    assert np.isnan(res[0, [0, 1, 4]]).all() and np.isfinite(res[0, 2:4]).all()


def test_sample_selection(panel):
    p = panel
    args = (p["packed"], p["n"], p["flip"], p["maf"])
    base = kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], *args)
    same = kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], *args, sample_indices=np.arange(p["n"]))
    assert np.array_equal(base, same, equal_nan=True)
    perm = np.random.default_rng(3).permutation(p["n"])
    permuted = kelpra.glmf32_packed_assoc(p["y"][perm], p["X"][perm], p["ixx"], *args, sample_indices=perm)
    np.testing.assert_allclose(permuted, base, rtol=1e-10)
    # A subset with a repeated sample, against the dense scan of those columns.
    sel = np.array([5, 0, 7, 7, 100, 202, 3] + list(range(10, 60)))
    G = dosage_matrix(p["codes"], p["flip"], p["maf"])[:, sel]
    Xs = p["X"][sel]
    ixx = np.linalg.inv(Xs.T @ Xs)
    got = kelpra.glmf32_packed(p["y"][sel], Xs, ixx, *args, sample_indices=sel)
    assert np.array_equal(got, kelpra.glmf32(p["y"][sel], Xs, ixx, G), equal_nan=True)


def test_empty_matrix_and_no_progress_call(panel):
    p = panel
    calls = []
    empty = np.zeros((0, p["packed"].shape[1]), dtype=np.uint8)
    args = (p["y"], p["X"], p["ixx"], empty, p["n"], np.zeros(0, bool), np.zeros(0, np.float32))
    assert kelpra.glmf32_packed(*args).shape == (0, 7)
    assert kelpra.glmf32_packed_assoc(*args, progress_callback=lambda d, t: calls.append((d, t))).shape == (0, 4)
    assert calls == []


@pytest.mark.parametrize("m,step,every,expected", [
    (25000, 10000, 0, [(10000, 25000), (20000, 25000), (25000, 25000)]),
    (25000, 10000, 15000, [(25000, 25000)]),
    (25000, 10000, 5000, [(10000, 25000), (20000, 25000), (25000, 25000)]),
    (4, 0, 0, [(1, 4), (2, 4), (3, 4), (4, 4)]),
])
def test_progress_points(m, step, every, expected):
    n = 8
    rng = np.random.default_rng(m)
    codes = random_codes(rng, m, n, p_missing=0.0)
    X = np.ones((n, 1))
    y = rng.normal(size=n)
    calls = []
    kelpra.glmf32_packed_assoc(y, X, np.array([[1 / n]]), pack_codes(codes), n, np.zeros(m, bool),
                               np.full(m, 0.3, np.float32), step=step, progress_every=every,
                               progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == expected


def test_callback_exception_propagates(panel):
    p = panel

    class Stop(Exception):
        pass

    seen = []

    def cb(done, total):
        seen.append(done)
        raise Stop("halt")

    with pytest.raises(Stop, match="halt"):
        kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], p["packed"], p["n"], p["flip"], p["maf"], step=5,
                                   progress_callback=cb)
    assert seen == [5]
    with pytest.raises(TypeError):  # a non-callable fails at the first progress point
        kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], p["packed"], p["n"], p["flip"], p["maf"],
                                   progress_callback=3)


def test_argument_checks(panel):
    p = panel
    y, X, ixx, packed, n, flip, maf = p["y"], p["X"], p["ixx"], p["packed"], p["n"], p["flip"], p["maf"]
    m = len(flip)
    cases = [
        (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
        (dict(packed=np.pad(packed, ((0, 0), (0, 1))), row_flip=flip[:-1], sample_indices=np.array([-1])), RuntimeError,
         f"packed second dimension mismatch: got {packed.shape[1] + 1}, expected {packed.shape[1]} for n_samples={n}"),
        (dict(y=np.repeat(y, 2)[::2]), TypeError, "The given array is not contiguous"),
        (dict(row_flip=np.repeat(flip, 2)[::2]), TypeError, "The given array is not contiguous"),
        (dict(row_flip=flip[:-1]), RuntimeError, f"row_flip length mismatch: got {m - 1}, expected {m}"),
        (dict(row_maf=maf[:-2]), RuntimeError, f"row_maf length mismatch: got {m - 2}, expected {m}"),
        (dict(sample_indices=np.zeros(0, np.int64)), RuntimeError,
         f"sample_indices length mismatch: got 0, expected len(y)={n}"),
        (dict(sample_indices=np.array([0, n])), RuntimeError, f"sample_indices[1] out of range: {n} >= {n}"),
        (dict(sample_indices=np.array([-1])), RuntimeError, "sample_indices[0] must be >= 0, got -1"),
        (dict(x=X[:-1]), RuntimeError, "X.n_rows must equal len(y)"),
        (dict(ixx=ixx[:3]), RuntimeError, "ixx must be (q0,q0)"),
    ]
    base = dict(y=y, x=X, ixx=ixx, packed=packed, n_samples=n, row_flip=flip, row_maf=maf)
    for fn in (kelpra.glmf32_packed, kelpra.glmf32_packed_assoc):
        for change, exc, msg in cases:
            with pytest.raises(exc) as ei:
                fn(**{**base, **change})
            assert str(ei.value) == msg, change
    small = np.array([0, 1, 2])
    with pytest.raises(RuntimeError, match=r"^n too small: require n > q0\+1, got n=3, q0=4$"):
        kelpra.glmf32_packed(y[:3], np.ones((3, 4)), np.eye(4), packed, n, flip, maf, sample_indices=small)


def test_strided_packed_matrix(panel):
    p = panel
    packed_f = np.asfortranarray(p["packed"])
    a = kelpra.glmf32_packed(p["y"], p["X"], p["ixx"], packed_f, p["n"], p["flip"], p["maf"])
    b = kelpra.glmf32_packed(p["y"], p["X"], p["ixx"], p["packed"], p["n"], p["flip"], p["maf"])
    assert np.array_equal(a, b, equal_nan=True)


def test_zero_residual_variance_gives_nan_row():
    # y equals the marker: var = 0, so the beta/se/pwald/plrt row is NaN,
    # while the array layout reports the smallest p for the marker.
    codes = np.array([[HOM_REF, HET, HOM_ALT, HET]], dtype=np.uint8)
    y = np.array([0.0, 1.0, 2.0, 1.0])
    args = (y, np.ones((4, 1)), np.array([[0.25]]), pack_codes(codes), 4, np.array([False]),
            np.array([0.0], np.float32))
    assert np.isnan(kelpra.glmf32_packed_assoc(*args)).all()
    res = kelpra.glmf32_packed(*args)
    assert res[0, 0] == 1.0 and res[0, 1] == 0.0 and res[0, 3] == 2.2250738585072014e-308


@pytest.mark.parametrize("q_cov", [12, 13, 25])
def test_many_covariates_groups_equal_single_rows(tf, q_cov):
    # More than 12 covariates go through the grouped pass in column chunks:
    # every row must equal the one-marker test (a one-row scan) bit for bit,
    # at every vector level.
    rng = np.random.default_rng(q_cov)
    n, m = 67, 19
    codes = random_codes(rng, m, n, p_missing=0.05)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.05, 0.5, size=m).astype(np.float32)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, q_cov - 1))])
    y = X @ rng.normal(size=q_cov) + rng.normal(size=n)
    ixx = np.linalg.inv(X.T @ X)
    G = dosage_matrix(codes, flip, maf)
    packed = pack_codes(codes, pad=1)
    single = np.vstack([kelpra.glmf32(y, X, ixx, G[r:r + 1]) for r in range(m)])
    assert np.array_equal(kelpra.glmf32(y, X, ixx, G), single, equal_nan=True)
    assert np.array_equal(kelpra.glmf32_packed(y, X, ixx, packed, n, flip, maf), single, equal_nan=True)
    for level in (0, 1, 2, 3):
        got = tf.glmfix_glmf32_packed_portable(y, X, ixx, packed, n, flip, maf, level=level)
        assert np.array_equal(got, single, equal_nan=True)
    ref = ols(y, X, G[4])
    assert_rel(single[4, 2:], ref["p"])
