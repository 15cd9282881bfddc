"""Moments that isolate single draws of the samplers (20,000 iterations), and
recovery of a simulated trait by BayesB."""
import numpy as np
import pytest

import kelpra

N = 50


@pytest.fixture(scope="module")
def y():
    return np.random.default_rng(0).standard_normal(N)


def test_empty_markers_vc_is_scale_over_chi_square(y):
    # vc = S0_b / c, c ~ chi-square(df0_b): mean 3 / (5 - 2) = 1.
    r = kelpra.bayescpi(y, np.empty((0, N)), n_iter=20000, burnin=0, s0_b=3.0, df0_b=5.0, seed=1)
    assert r[2] == pytest.approx(1.0, rel=0.03)
    assert r[0].shape == (0,) and r[7] == 0.0


def test_inclusion_probability_prior_mean(y):
    # No marker: pi ~ Beta(counts * prob_in + 1, counts * (1 - prob_in) + 1) = Beta(3, 9).
    r = kelpra.bayescpi(y, np.empty((0, N)), n_iter=20000, burnin=0, s0_b=1.0, prob_in=0.2, counts=10.0, seed=2)
    assert r[6] == pytest.approx(0.25, rel=0.03)


def test_residual_variance_without_effects(y):
    # No covariate and no marker: e = y, var_e = (y.y + S0_e) / chi-square(n + df0_e).
    r = kelpra.bayescpi(y, np.empty((0, N)), x=np.empty((N, 0)), s0_b=1.0, n_iter=20000, burnin=0, seed=3)
    s0_e = (5.0 + 2.0) * 0.5 * np.var(y, ddof=1)
    assert r[3] == pytest.approx((y @ y + s0_e) / (N + 5.0 - 2.0), rel=0.03)
    assert r[1].shape == (0,)


def test_bayesa_empty_markers_scale_prior(y):
    # m = 0: S ~ Gamma(shape0, 1 / rate0) each iteration; nothing else moves
    # but b and var_e, whose mean is again inverse chi-square.
    r = kelpra.bayesa(y, np.empty((0, N)), x=np.empty((N, 0)), s0_b=1.0, n_iter=20000, burnin=0, seed=4)
    s0_e = (5.0 + 2.0) * 0.5 * np.var(y, ddof=1)
    assert r[3] == pytest.approx((y @ y + s0_e) / (N + 5.0 - 2.0), rel=0.03)
    assert r[0].shape == (0,) and r[2].shape == (0,) and r[4] == 0.0


def test_bayesb_recovers_a_simulated_trait():
    sklearn = pytest.importorskip("sklearn.linear_model")
    rng = np.random.default_rng(11)
    n_train, n_test, p = 1000, 500, 2000
    freq = rng.uniform(0.05, 0.5, p)
    G = rng.binomial(2, freq[:, None], (p, n_train + n_test)).astype(float)
    mu, sd = G[:, :n_train].mean(axis=1, keepdims=True), G[:, :n_train].std(axis=1, keepdims=True)
    M = (G - mu) / sd
    beta = np.zeros(p)
    beta[rng.choice(p, 20, replace=False)] = rng.standard_normal(20)
    g = M.T @ beta
    y = g + rng.standard_normal(n_train + n_test) * g[:n_train].std()
    tr, te = slice(0, n_train), slice(n_train, None)
    Mtr = np.ascontiguousarray(M[:, tr])
    r = kelpra.bayesb(y[tr], Mtr, n_iter=3000, burnin=1000, seed=1)
    assert abs(r[4] - 0.5) < 0.1
    assert np.corrcoef(Mtr.T @ r[0], g[tr])[0, 1] >= 0.8
    ours = np.corrcoef(M[:, te].T @ r[0] + r[1][0], y[te])[0, 1]
    threadpoolctl = pytest.importorskip("threadpoolctl")
    with threadpoolctl.threadpool_limits(1):  # a 1000 x 1000 eigenproblem; threads only add contention
        ridge = sklearn.RidgeCV(alphas=np.logspace(-1, 5, 25)).fit(Mtr.T, y[tr])
    theirs = np.corrcoef(ridge.predict(M[:, te].T), y[te])[0, 1]
    assert ours >= theirs - 0.05, (ours, theirs)
