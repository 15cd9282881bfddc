"""Log-likelihoods, Q metrics, allele frequencies and projections."""
import math

import numpy as np
import pytest

import kelpra
from tests.stats.admx.admxref import MISSING, loglik

F32 = np.float32


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(21)
    m, n, k = 83, 61, 4
    G = rng.integers(0, 3, (m, n)).astype(np.uint8)
    G[rng.random((m, n)) < 0.05] = MISSING
    G[0, :5] = [4, 5, 7, 0, 2]
    P = rng.uniform(0.01, 0.99, (m, k))
    Q = rng.dirichlet(np.ones(k), n)
    P[1, :] = 0.0  # h below the clamp
    return G, P, Q


def test_loglikelihood_matches_numpy(data):
    G, P, Q = data
    assert kelpra.admx_loglikelihood(G, P, Q) == pytest.approx(loglik(G, P, Q), rel=1e-12)
    P32, Q32 = P.astype(F32), Q.astype(F32)
    assert kelpra.admx_loglikelihood_f32(G, P32, Q32) == pytest.approx(loglik(G, P32, Q32, 1e-6, 0.999999), rel=1e-12)
    # Any layout of every argument.
    got = kelpra.admx_loglikelihood(np.asfortranarray(G), np.asfortranarray(P), Q[::-1][::-1].copy(order="F"))
    assert got == pytest.approx(loglik(G, P, Q), rel=1e-12)


def test_loglikelihood_empty_and_clamped():
    ll = kelpra.admx_loglikelihood(np.zeros((0, 3), np.uint8), np.zeros((0, 2)), np.zeros((3, 2)))
    assert ll == 0.0 and math.copysign(1, ll) < 0
    ll = kelpra.admx_loglikelihood_f32(np.zeros((0, 3), np.uint8), np.zeros((0, 2), F32), np.zeros((3, 2), F32))
    assert ll == 0.0 and math.copysign(1, ll) < 0
    ll = kelpra.admx_loglikelihood(np.full((4, 3), MISSING, np.uint8), np.ones((4, 2)), np.ones((3, 2)))
    assert ll == 0.0 and math.copysign(1, ll) > 0
    ll = kelpra.admx_loglikelihood(np.zeros((4, 0), np.uint8), np.ones((4, 2)), np.ones((0, 2)))
    assert ll == 0.0 and math.copysign(1, ll) > 0
    # K = 0: h = 0 clamped.
    g = np.array([[2]], np.uint8)
    assert kelpra.admx_loglikelihood(g, np.zeros((1, 0)), np.zeros((1, 0))) == 2 * math.log(1e-12)
    assert kelpra.admx_loglikelihood_f32(g, np.zeros((1, 0), F32), np.zeros((1, 0), F32)) == 2 * math.log(
        float(F32(1e-6)))


def test_kl_divergence():
    rng = np.random.default_rng(3)
    q1 = rng.dirichlet(np.ones(3), 7)
    q2 = rng.dirichlet(np.ones(3), 7)
    ref = np.sum(q1 * np.log(q1 / ((q2 + q1) * 0.5) + 1e-10)) / 7
    assert kelpra.admx_kl_divergence(q1, q2) == pytest.approx(ref, rel=1e-13)
    assert kelpra.admx_kl_divergence(q1, q1) == pytest.approx(np.sum(q1 * math.log(1 + 1e-10)) / 7, rel=1e-9)
    assert kelpra.admx_kl_divergence(q1, q1) > 0
    z1, z2 = q1.copy(), q2.copy()
    z1[0, 0] = 0.0
    assert math.isfinite(kelpra.admx_kl_divergence(z1, z2))
    z2[0, 0] = 0.0
    assert math.isnan(kelpra.admx_kl_divergence(z1, z2))
    assert kelpra.admx_kl_divergence(np.zeros((0, 3)), np.zeros((0, 3))) == 0.0
    assert kelpra.admx_kl_divergence(np.zeros((4, 0)), np.zeros((4, 0))) == 0.0


def test_rmse():
    rng = np.random.default_rng(4)
    a, b = rng.random((5, 3)), rng.random((5, 3))
    assert kelpra.admx_rmse_f64(a, b) == pytest.approx(np.sqrt(np.mean((a - b) ** 2)), rel=1e-14)
    a32, b32 = a.astype(F32), b.astype(F32)
    d = (a32 - b32).astype(np.float64)
    expect = np.sqrt(F32(np.sum(d * d)) / F32(15))
    assert kelpra.admx_rmse_f32(a32, b32) == float(expect)
    assert kelpra.admx_rmse_f64(np.zeros((0, 3)), np.zeros((0, 3))) == 0.0
    assert kelpra.admx_rmse_f32(np.zeros((2, 0), F32), np.zeros((2, 0), F32)) == 0.0


def test_allele_frequency():
    g = np.array([[0, 1, 2, 3], [3, 3, 3, 3], [4, 0, 3, 3], [2, 2, 2, 1]], np.uint8)
    np.testing.assert_array_equal(kelpra.admx_allele_frequency(g), np.array([0.5, 0.0, 1.0, 7 / 8], F32))
    np.testing.assert_array_equal(kelpra.admx_allele_frequency(np.asfortranarray(g)),
                                  kelpra.admx_allele_frequency(g))
    assert kelpra.admx_allele_frequency(g).dtype == F32
    assert kelpra.admx_allele_frequency(np.zeros((0, 3), np.uint8)).shape == (0,)


def test_projections():
    p = np.array([[-1.0, 2.0, np.nan], [0.5, 1e-6, 0.3]], F32)
    np.testing.assert_array_equal(kelpra.admx_map_p_f32(p), np.array([[1e-5, 0.99999, np.nan], [0.5, 1e-5, 0.3]], F32))
    q = np.array([[0, 0, 0], [1, 1, 1], [0.2, np.nan, 0.1], [0.5, 0.25, 0.25]], F32)
    got = kelpra.admx_map_q_f32(q[:, :2].copy())
    np.testing.assert_array_equal(got[0], [0.5, 0.5])
    got = kelpra.admx_map_q_f32(q)
    x = F32(0.99999)
    assert np.all(got[1] == x / ((x + x) + x))
    assert np.all(np.isnan(got[2]))
    np.testing.assert_array_equal(got[3], q[3] / F32(1.0))
    assert kelpra.admx_map_q_f32(np.asfortranarray(q)).flags.c_contiguous
