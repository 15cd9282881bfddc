import math

import numpy as np
import pytest
import scipy.linalg

from tests.math.helpers import numbers


def cholesky(probe, a, b=None):
    a = np.asarray(a, dtype=np.float64)
    n = a.shape[0]
    b = np.zeros(n) if b is None else np.asarray(b, dtype=np.float64)
    out = probe(["chol", n], numbers(a.ravel()) + " " + numbers(b))
    ok = out[0] == "OK 1"
    vals = {line.split()[0]: [float.fromhex(v) for v in line.split()[1:]] for line in out[1:]}
    L = np.array(vals["L"]).reshape(n, n)
    x = np.array(vals.get("X", []))
    logdet = float.fromhex(out[-1].split()[1]) if ok else None
    return ok, L, x, logdet


def ref_factor(a):
    """The row-by-row order of operations, in Python doubles."""
    n = len(a)
    a = [list(map(float, row)) for row in a]
    for i in range(n):
        for k in range(i + 1):
            s = a[i][k]
            for l in range(k):
                s = s - a[i][l] * a[k][l]
            if k == i:
                if s <= 1e-18:
                    return None
                a[i][i] = math.sqrt(s)
            else:
                a[i][k] = s / a[k][k]
        for j in range(i + 1, n):
            a[i][j] = 0.0
    return np.array(a)


def test_small_known_factor(probe):
    ok, L, x, logdet = cholesky(probe, [[4, 2], [2, 3]], [2, 1])
    assert ok
    assert L.tolist() == [[2.0, 0.0], [1.0, math.sqrt(2.0)]]
    assert x.tolist() == [0.5, 0.0]
    assert logdet == pytest.approx(math.log(8.0), rel=1e-15)


def test_empty_system(probe):
    ok, L, x, logdet = cholesky(probe, np.zeros((0, 0)))
    assert ok and L.size == 0 and x.size == 0 and logdet == 0.0


@pytest.mark.parametrize("a, ok", [([[1e-18]], False), ([[2e-18]], True), ([[0.0]], False), ([[-1.0]], False)])
def test_pivot_threshold(probe, a, ok):
    assert cholesky(probe, a)[0] is ok


def test_nan_pivot_is_not_refused(probe):
    ok, L, x, _ = cholesky(probe, [[np.nan]], [1.0])
    assert ok and np.isnan(L[0, 0]) and np.isnan(x[0])


def test_failure_leaves_processed_rows(probe):
    ok, L, _, _ = cholesky(probe, [[1, 2], [2, 1]])
    assert not ok
    assert L[0].tolist() == [1.0, 0.0]


def test_upper_triangle_is_ignored(probe):
    rng = np.random.default_rng(2)
    m = rng.standard_normal((5, 5))
    spd = m @ m.T + 5 * np.eye(5)
    junk = np.tril(spd) + np.triu(rng.standard_normal((5, 5)) * 100, 1)
    ok1, L1, x1, d1 = cholesky(probe, spd, np.arange(5))
    ok2, L2, x2, d2 = cholesky(probe, junk, np.arange(5))
    assert ok1 and ok2
    assert np.array_equal(L1, L2) and np.array_equal(x1, x2) and d1 == d2
    assert not np.triu(L2, 1).any()


@pytest.mark.parametrize("n", [1, 3, 8, 17])
def test_agrees_with_numpy_and_scipy(probe, n):
    rng = np.random.default_rng(n)
    m = rng.standard_normal((n, n + 2))
    a = m @ m.T + 0.1 * np.eye(n)
    b = rng.standard_normal(n)
    ok, L, x, logdet = cholesky(probe, a, b)
    assert ok
    assert np.allclose(L, np.linalg.cholesky(a), rtol=1e-12, atol=1e-12)
    assert np.allclose(x, scipy.linalg.cho_solve((np.linalg.cholesky(a), True), b), rtol=1e-9, atol=1e-12)
    assert logdet == pytest.approx(np.linalg.slogdet(a)[1], rel=1e-12, abs=1e-12)
    assert np.array_equal(L, ref_factor(a))  # same order of operations, bit for bit


@pytest.mark.parametrize("a, ok", [([[1e-300]], True), ([[0.0]], False), ([[-1e-300]], False), ([[np.nan]], False),
                                   ([[4, 2], [2, 1]], False), ([[4, 2], [2, 1 + 1e-15]], True)])
def test_positive_pivot_variant(probe, a, ok):
    a = np.asarray(a, dtype=np.float64)
    n = a.shape[0]
    out = probe(["cholpos", n], numbers(a.ravel()) + " " + numbers(np.ones(n)))
    assert (out[0] == "OK 1") is ok
    if ok:
        L = np.array([float.fromhex(v) for v in out[1].split()[1:]]).reshape(n, n)
        assert np.allclose(L @ L.T, a, rtol=1e-12, atol=0)
