"""The LM-versus-LMM null decision: the fixed-effect null log-likelihood
against statsmodels' OLS (and NumPy's least squares), the chi-square(1)
tail with and without the boundary mixture, and the checks in order."""
import math

import numpy as np
import pytest
from scipy import stats

import kelpra

TINY = 2.2250738585072014e-308


def data(p_cov, n=80, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p_cov))
    y = 1.0 + x @ rng.normal(size=p_cov) + rng.normal(size=n)
    return y, x


def ols_llf(y, x):
    X = np.column_stack([np.ones(len(y)), x])
    beta = np.linalg.lstsq(X, y, rcond=None)[0]
    rss = np.sum((y - X @ beta) ** 2)
    n = len(y)
    return -0.5 * n * (math.log(2 * math.pi) + math.log(rss / n) + 1)


@pytest.mark.parametrize("p_cov,fortran", [(0, False), (1, False), (5, False), (5, True)])
def test_ll_lm_is_the_ols_log_likelihood(p_cov, fortran):
    y, x = data(p_cov)
    if fortran:
        x = np.asfortranarray(x)
    use_lm, lrt, p, ll_lm = kelpra.gwas_lmm_lm_null_lrt_decision(y, x, -1000.0)
    assert ll_lm == pytest.approx(ols_llf(y, x), rel=1e-10)
    sm = pytest.importorskip("statsmodels.api")
    assert ll_lm == pytest.approx(sm.OLS(y, sm.add_constant(x, has_constant="add")).fit().llf, rel=1e-10)
    assert (use_lm, lrt, p) == (True, 0.0, 1.0)


@pytest.mark.parametrize("gain", [0.0, -3.0, 1e-9, 0.7, 4.0, 30.0, 1e6])
@pytest.mark.parametrize("mixture", [True, False])
def test_p_value_of_the_statistic(gain, mixture):
    y, x = data(2)
    ll_lm = kelpra.gwas_lmm_lm_null_lrt_decision(y, x, 0.0)[3]
    use_lm, lrt, p, _ = kelpra.gwas_lmm_lm_null_lrt_decision(y, x, ll_lm + gain, 0.05, mixture)
    want_lrt = max(2 * gain, 0.0)
    assert lrt == pytest.approx(want_lrt, rel=1e-6, abs=1e-6)
    if lrt == 0:
        want = 1.0
    else:
        want = max(stats.chi2.sf(lrt, 1), TINY)
        if mixture:
            want = max(want / 2, TINY)
    assert p == pytest.approx(want, rel=1e-9)
    assert use_lm == (p >= 0.05)


def test_alpha_edges_at_a_zero_statistic():
    y, x = data(1)
    # No gain: p = 1 with or without the mixture, so the linear model is kept at any level.
    for alpha in (0.5, 0.6, 0.999):
        assert kelpra.gwas_lmm_lm_null_lrt_decision(y, x, -1e6, alpha)[:3] == (True, 0.0, 1.0)
    ll = kelpra.gwas_lmm_lm_null_lrt_decision(y, x, 0.0)[3]
    assert kelpra.gwas_lmm_lm_null_lrt_decision(y, x, ll + 5.0, alpha=0.6)[0] is False


def test_intercept_only_and_rescued_collinearity():
    y, _ = data(0)
    n = len(y)
    ll = kelpra.gwas_lmm_lm_null_lrt_decision(y, np.zeros((n, 0)), 0.0)[3]
    rss = np.sum((y - y.mean()) ** 2)
    assert ll == pytest.approx(0.5 * n * (math.log(n) - 1 - math.log(2 * math.pi)) - 0.5 * n * math.log(rss), rel=1e-12)
    # An intercept inside x_cov: X'X is singular, the ridge rescues the fit.
    ll2 = kelpra.gwas_lmm_lm_null_lrt_decision(y, np.ones((n, 1)), 0.0)[3]
    assert ll2 == pytest.approx(ll, rel=1e-9)
    # n = p_cov + 2 is enough.
    y4, x4 = np.arange(4.0) ** 2, np.arange(4.0)[:, None]
    assert kelpra.gwas_lmm_lm_null_lrt_decision(y4, x4, 0.0)[3] == pytest.approx(ols_llf(y4, x4), rel=1e-10)


CASES = [
    (dict(lmm_ml0=math.nan), RuntimeError, "lmm_ml0 must be finite"),
    (dict(lmm_ml0=math.inf, alpha=2.0), RuntimeError, "lmm_ml0 must be finite"),
    (dict(alpha=0.0), RuntimeError, "alpha must be in (0,1)"),
    (dict(alpha=1.0), RuntimeError, "alpha must be in (0,1)"),
    (dict(alpha=math.nan, y="strided"), RuntimeError, "alpha must be in (0,1)"),
    (dict(y="strided"), TypeError, "The given array is not contiguous"),
    (dict(x_cov=np.zeros((5, 1))), RuntimeError, "x_cov rows must equal len(y)"),
    (dict(y=np.arange(3.0), x_cov=np.arange(6.0).reshape(3, 2)), RuntimeError,
     "insufficient samples: require n > p_cov + 1"),
    (dict(y=np.full(4, 5.0), x_cov=np.zeros((4, 0))), RuntimeError, "failed to compute LM null log-likelihood"),
]


@pytest.mark.parametrize("kw,kind,message", CASES, ids=[m for _, _, m in CASES])
def test_checks_in_order(kw, kind, message):
    y, x = data(1, n=10)
    args = dict(y=y, x_cov=x, lmm_ml0=-10.0)
    args.update(kw)
    if isinstance(args["y"], str):
        args["y"] = np.repeat(y, 2)[::2]
    with pytest.raises(kind) as e:
        kelpra.gwas_lmm_lm_null_lrt_decision(**args)
    assert str(e.value) == message


def test_huge_statistic_floors_the_p_value():
    y, x = data(1)
    for mixture in (True, False):
        assert kelpra.gwas_lmm_lm_null_lrt_decision(y, x, 1e6, 0.05, mixture)[2] == TINY
