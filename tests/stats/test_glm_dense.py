"""Dense float32 marker scans against NumPy least squares and SciPy tails."""
import numpy as np
import pytest

import kelpra
from tests.stats.glm_ref import TINY, assert_rel, ols, simulate


def ixx_of(X):
    return np.linalg.inv(X.T @ X)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    y, X, G = simulate(rng, n=300, m=40, q_cov=4)
    return y, X, G


def test_glmf32_matches_least_squares(data):
    y, X, G = data
    q0 = X.shape[1]
    res = kelpra.glmf32(y, X, ixx_of(X), G)
    assert res.shape == (len(G), q0 + 3) and res.dtype == np.float64 and res.flags.c_contiguous
    for r in range(len(G)):
        ref = ols(y, X, G[r])
        assert_rel(res[r, 0], ref["beta"][-1], what="beta")
        assert_rel(res[r, 1], ref["se"][-1], what="se")
        assert_rel(res[r, 2:], ref["p"], what="p")


def test_glmf32_full_matches_least_squares(data):
    y, X, G = data
    q0 = X.shape[1]
    res = kelpra.glmf32_full(y, X, ixx_of(X), G)
    assert res.shape == (len(G), 3 * (q0 + 1))
    for r in range(len(G)):
        ref = ols(y, X, G[r])
        trip = res[r].reshape(q0 + 1, 3)
        assert_rel(trip[:, 0], ref["beta"], what="beta")
        assert_rel(trip[:, 1], ref["se"], what="se")
        assert_rel(trip[:, 2], ref["p"], what="p")


def test_threads_step_and_layouts_do_not_change_values(data):
    y, X, G = data
    ixx = ixx_of(X)
    base = kelpra.glmf32(y, X, ixx, G)
    variants = [
        dict(step=0), dict(step=7, threads=3), dict(step=1000, threads=1), dict(threads=2),
    ]
    for kw in variants:
        assert np.array_equal(kelpra.glmf32(y, X, ixx, G, **kw), base, equal_nan=True), kw
    # Transposed marker matrix, column-major covariates and inverse.
    Gt = np.ascontiguousarray(G.T).T
    Xf = np.asfortranarray(X)
    got = kelpra.glmf32(y, Xf, np.asfortranarray(ixx), Gt)
    assert np.array_equal(got, base, equal_nan=True)
    full = kelpra.glmf32_full(y, Xf, ixx, Gt, step=3, threads=2)
    assert np.array_equal(full, kelpra.glmf32_full(y, X, ixx, G), equal_nan=True)


def test_no_covariates():
    rng = np.random.default_rng(3)
    n = 50
    g = rng.integers(0, 3, size=(4, n)).astype(np.float32)
    y = rng.normal(size=n) + g[0]
    X = np.zeros((n, 0))
    res = kelpra.glmf32(y, X, np.zeros((0, 0)), g)
    assert res.shape == (4, 3)
    for r in range(4):
        ref = ols(y, X, g[r])
        assert_rel(res[r], [ref["beta"][0], ref["se"][0], ref["p"][0]])
        gg = float(g[r].astype(float) @ g[r])
        assert res[r, 0] == pytest.approx((g[r].astype(float) @ y) / gg, rel=1e-12)


def test_collinear_markers(data):
    y, X, _ = data
    n, q0 = X.shape
    X2 = X.copy()
    rng = np.random.default_rng(11)
    X2[:, 2] = rng.integers(0, 3, size=n)  # a dosage-like covariate
    G = np.vstack([np.zeros(n), X2[:, 2]]).astype(np.float32)
    res = kelpra.glmf32(y, X2, ixx_of(X2), G)
    full = kelpra.glmf32_full(y, X2, ixx_of(X2), G)
    # Covariate-only fit with df = n - q0.
    A = X2
    coef, *_ = np.linalg.lstsq(A, y, rcond=None)
    from scipy import stats
    rss = float(((y - A @ coef) ** 2).sum())
    se = np.sqrt(np.diag(np.linalg.inv(A.T @ A)) * rss / (n - q0))
    p = 2 * stats.t.sf(np.abs(coef / se), n - q0)
    for r in range(2):
        assert np.isnan(res[r, [0, 1, q0 + 2]]).all()
        assert_rel(res[r, 2:q0 + 2], p, what="covariate p")
        assert np.isnan(full[r, 3 * q0:]).all()
        trip = full[r, :3 * q0].reshape(q0, 3)
        assert_rel(trip[:, 0], coef)
        assert_rel(trip[:, 1], se)
        assert_rel(trip[:, 2], p)


def test_perfect_fit_gives_tiny_p_or_nan():
    # y equals the marker exactly: residual variance 0, se 0.
    g = np.array([[0, 1, 2, 1]], dtype=np.float32)
    y = g[0].astype(float)
    X = np.ones((4, 1))
    res = kelpra.glmf32(y, X, np.array([[0.25]]), g)
    assert res[0, 0] == 1.0 and res[0, 1] == 0.0
    assert res[0, 3] == TINY  # marker: beta != 0, se = 0
    assert np.isnan(res[0, 2])  # intercept: beta 0, se 0


def test_empty_marker_matrix(data):
    y, X, _ = data
    q0 = X.shape[1]
    g = np.zeros((0, len(y)), dtype=np.float32)
    assert kelpra.glmf32(y, X, ixx_of(X), g).shape == (0, q0 + 3)
    assert kelpra.glmf32_full(y, X, ixx_of(X), g).shape == (0, 3 * (q0 + 1))


@pytest.mark.parametrize("fn", [kelpra.glmf32, kelpra.glmf32_full])
def test_argument_checks(fn):
    n = 6
    y = np.arange(n, dtype=float)
    X = np.ones((n, 2))
    ixx = np.eye(2)
    g = np.ones((3, n), dtype=np.float32)
    cases = [
        ((np.arange(12.0)[::2], X, ixx, g), TypeError, "The given array is not contiguous"),
        ((y, X[:5], ixx, g), RuntimeError, "X.n_rows must equal len(y)"),
        ((y, X, np.eye(3), g), RuntimeError, "ixx must be (q0,q0)"),
        ((y, X, ixx, g[:, :5]), RuntimeError, "G must be shape (m, n) for float32 fast path"),
        ((y[:3], X[:3], ixx, g[:, :3]), RuntimeError, "n too small: require n > q0+1, got n=3, q0=2"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as ei:
            fn(*args)
        assert str(ei.value) == msg
    with pytest.raises(TypeError, match="g"):
        fn(y, X, ixx, g.astype(np.float64))
    # The first failing check wins: a strided y before a bad X.
    with pytest.raises(TypeError):
        fn(np.arange(12.0)[::2], X[:5], ixx, g)


def test_docstrings():
    assert kelpra.glmf32.__doc__ == (
        "Fast GLM interface:\ny: (n,) float64\nX: (n, q0) float64\nixx: (q0, q0) float64\n"
        "G: (m, n) float32 (marker rows)\n\nReturns: (m, q0 + 3) float64\n  col0: beta_snp\n  col1: se_snp\n"
        "  col2..: p-values for coefficients (q0 covariates + snp)")
    assert kelpra.glmf32.__text_signature__ == "(y, x, ixx, g, step=10000, threads=0)"
    assert kelpra.glmf32_full.__doc__ == (
        "Full GLM interface (returns beta/se/p for all coefficients).\n\nReturns: (m, 3 * (q0 + 1)) float64\n"
        "  For each coefficient j (0..q0 covariates, q0 is SNP):\n    col[3*j+0] = beta_j\n"
        "    col[3*j+1] = se_j\n    col[3*j+2] = p_j")
    assert kelpra.glm_ixx_from_x_qr.__text_signature__ == "(y, x)"
    assert kelpra.glm_ixx_from_x_qr.__doc__ is None or kelpra.glm_ixx_from_x_qr.__doc__ == ""


def test_cauchy_case():
    # No covariates, n = 2, marker (1, 0), y = (1, 1): beta 1, se 1, df 1, t 1.
    res = kelpra.glmf32(np.array([1.0, 1.0]), np.zeros((2, 0)), np.zeros((0, 0)), np.array([[1.0, 0.0]], np.float32))
    assert res[0, 0] == 1.0 and res[0, 1] == 1.0
    assert res[0, 2] == pytest.approx(0.5, rel=1e-14)


def test_zero_t_gives_p_one():
    res = kelpra.glmf32(np.array([1.0, -1.0, 0.0]), np.zeros((3, 0)), np.zeros((0, 0)),
                        np.array([[1.0, 1.0, 0.0]], np.float32))
    assert res[0, 0] == 0.0 and res[0, 1] > 0 and res[0, 2] == 1.0


def test_t_tail_against_scipy_over_a_range():
    # The tail is I_x(df/2, 1/2) at x = df / (t^2 + df): it equals SciPy's
    # incomplete beta at that x, and SciPy's t tail to 1e-9 wherever forming
    # x in double precision keeps that accuracy (not for |t| << 1 at huge df).
    from scipy import special, stats
    rng = np.random.default_rng(12)
    for df in (1, 2, 3, 7, 30, 1000, 100000):
        n = df + 1
        g = np.zeros((1, n), np.float32)
        g[0, 0] = 1.0
        for t in (1e-3, 0.3, 1.0, 2.5, 8.0, 40.0):
            # beta = y0 and the residuals y1..yn-1 give se = sqrt(rss / df).
            r = rng.normal(size=n - 1)
            rss = float(r @ r)
            y = np.concatenate([[t * np.sqrt(rss / df)], r])
            res = kelpra.glmf32(y, np.zeros((n, 0)), np.zeros((0, 0)), g)
            tt = res[0, 0] / res[0, 1]
            x = df / (tt * tt + df)
            assert res[0, 2] == pytest.approx(max(special.betainc(df / 2, 0.5, x), TINY), rel=1e-9), (df, t)
            if tt * tt / df > 1e-7:
                assert res[0, 2] == pytest.approx(max(2 * stats.t.sf(abs(tt), df), TINY), rel=1e-9), (df, t)
