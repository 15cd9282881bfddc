"""Covariate inverse (X'X)^-1 by QR, with its pseudo-inverse fallback."""
import numpy as np
import pytest

import kelpra
from tests.stats.glm_ref import assert_rel, ols


def test_matches_inverse_of_cross_product():
    rng = np.random.default_rng(5)
    n = 120
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 4)), rng.integers(0, 2, size=n)])
    ixx = kelpra.glm_ixx_from_x_qr(rng.normal(size=n), X)
    ref = np.linalg.inv(X.T @ X)
    assert ixx.shape == (6, 6) and ixx.dtype == np.float64
    np.testing.assert_allclose(ixx, ref, rtol=1e-10, atol=1e-14)
    # Column-major input reads the same logical matrix.
    assert np.array_equal(kelpra.glm_ixx_from_x_qr(np.zeros(n), np.asfortranarray(X)), ixx)


def test_scan_with_qr_inverse_matches_least_squares():
    # An intercept column gives R a negative diagonal entry in a Householder
    # QR; the inverse must still be (X'X)^-1, so the scan matches OLS.
    rng = np.random.default_rng(8)
    n = 200
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    y = rng.normal(size=n)
    G = rng.integers(0, 3, size=(5, n)).astype(np.float32)
    res = kelpra.glmf32(y, X, kelpra.glm_ixx_from_x_qr(y, X), G)
    assert np.isfinite(res).all()
    for r in range(5):
        ref = ols(y, X, G[r])
        assert_rel(res[r, :2], [ref["beta"][-1], ref["se"][-1]])
        assert_rel(res[r, 2:], ref["p"])


@pytest.mark.parametrize("n", [2, 7, 1000])
def test_column_of_ones(n):
    got = kelpra.glm_ixx_from_x_qr(np.zeros(n), np.ones((n, 1)))
    assert got.shape == (1, 1)
    assert got[0, 0] == pytest.approx(1.0 / n, rel=1e-14)


def test_orthonormal_columns_give_identity():
    rng = np.random.default_rng(2)
    q, _ = np.linalg.qr(rng.normal(size=(30, 5)))
    np.testing.assert_allclose(kelpra.glm_ixx_from_x_qr(np.zeros(30), q), np.eye(5), atol=1e-13)


def test_zero_column_takes_pseudo_inverse():
    rng = np.random.default_rng(4)
    n = 60
    X = np.column_stack([np.ones(n), rng.normal(size=n), np.zeros(n), rng.normal(size=n)])
    ixx = kelpra.glm_ixx_from_x_qr(np.zeros(n), X)
    assert np.isfinite(ixx).all()
    np.testing.assert_allclose(ixx[2], 0.0, atol=1e-12)
    np.testing.assert_allclose(ixx[:, 2], 0.0, atol=1e-12)
    keep = [0, 1, 3]
    sub = X[:, keep]
    np.testing.assert_allclose(ixx[np.ix_(keep, keep)], np.linalg.inv(sub.T @ sub), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ixx, np.linalg.pinv(X.T @ X), rtol=1e-9, atol=1e-12)
    # The scan on it gives finite marker results: the fit without the zero
    # column, whose count still enters the degrees of freedom.
    y = rng.normal(size=n)
    G = rng.integers(0, 3, size=(3, n)).astype(np.float32)
    res = kelpra.glmf32(y, X, ixx, G)
    assert np.isfinite(res[:, [0, 1, -1]]).all()
    for r in range(3):
        ref = ols(y, sub, G[r], df=n - X.shape[1] - 1)
        assert_rel(res[r, [0, 1, -1]], [ref["beta"][-1], ref["se"][-1], ref["p"][-1]], rtol=1e-8)


def test_shape_limits_and_messages():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(5, 5))
    with pytest.raises(RuntimeError) as ei:
        kelpra.glm_ixx_from_x_qr(np.zeros(5), X)
    assert str(ei.value) == "n too small for LM design: n=5, q0=5"
    assert kelpra.glm_ixx_from_x_qr(np.zeros(5), X[:, :4]).shape == (4, 4)
    cases = [
        ((np.zeros(4), X), RuntimeError, "x rows must equal len(y): rows=5, len(y)=4"),
        ((np.zeros(5), np.zeros((5, 0))), RuntimeError, "X has zero columns"),
        ((np.zeros(10)[::2], X), TypeError, "The given array is not contiguous"),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as ei:
            kelpra.glm_ixx_from_x_qr(*args)
        assert str(ei.value) == msg


def test_values_of_y_do_not_matter():
    rng = np.random.default_rng(6)
    X = np.column_stack([np.ones(40), rng.normal(size=(40, 2))])
    a = kelpra.glm_ixx_from_x_qr(np.zeros(40), X)
    b = kelpra.glm_ixx_from_x_qr(rng.normal(size=40), X)
    assert np.array_equal(a, b)
