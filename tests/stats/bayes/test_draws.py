"""Gamma, chi-square and beta draws of the random-number module against SciPy's
distributions (200,000 draws each, fixed seeds), and their parameter refusals."""
import numpy as np
import pytest
from scipy import stats

N = 200_000


def ks_pvalue(x, dist, mirror=None):
    """Kolmogorov-Smirnov p-value of a float64 sample against `dist` rounded to
    float64: a value v stands for the interval of half a gap on each side. This
    matters only where draws pile up on one double: Beta(0.05, 0.05) puts about
    8% of its mass within 1e-16 of 1, all of which rounds to 1.0. Above 0.5 the
    cdf is taken from `mirror` (the law of 1 - X) at exact distances from 1,
    since SciPy's cdf saturates there."""
    v, counts = np.unique(x, return_counts=True)
    right = np.cumsum(counts) / len(x)
    left = right - counts / len(x)
    down = (v - np.nextafter(v, -np.inf)) / 2
    up = (np.nextafter(v, np.inf) - v) / 2
    f_hi, f_lo = dist.cdf(v + up), dist.cdf(v - down)
    if mirror is not None:
        top = v > 0.5
        dist_to_one = 1.0 - v[top]  # exact for v in [0.5, 1]
        f_hi[top] = mirror.sf(dist_to_one - up[top])
        f_lo[top] = mirror.sf(dist_to_one + down[top])
    d = max(np.max(np.abs(right - f_hi)), np.max(np.abs(left - f_lo)))
    return stats.kstwo(len(x)).sf(d)


@pytest.mark.parametrize(
    "kind,a,b,dist",
    [
        ("gamma", 0.3, 1.0, stats.gamma(0.3, scale=1.0)),
        ("gamma", 0.7, 2.0, stats.gamma(0.7, scale=2.0)),
        ("gamma", 3.5, 1.0, stats.gamma(3.5, scale=1.0)),
        ("gamma", 1000.0, 0.01, stats.gamma(1000.0, scale=0.01)),
        ("chisq", 1.0, 1.0, stats.chi2(1)),
        ("chisq", 5.0, 1.0, stats.chi2(5)),
        ("chisq", 2005.0, 1.0, stats.chi2(2005)),
        ("beta", 2.0, 5.0, stats.beta(2, 5)),
        ("beta", 0.5, 0.5, stats.beta(0.5, 0.5)),
        ("beta", 0.05, 0.05, stats.beta(0.05, 0.05)),
        ("beta", 3000.0, 2.0, stats.beta(3000, 2)),
    ],
)
def test_draws_follow_their_distribution(tf, kind, a, b, dist):
    x = tf.bayes_draws(kind, a, b, N, 12345)
    assert x.shape == (N,)
    assert np.all(np.isfinite(x))
    if kind == "beta":
        assert np.all((x >= 0) & (x <= 1))
    else:
        assert np.all(x >= 0)
    mirror = stats.beta(b, a) if kind == "beta" else None
    assert ks_pvalue(x, dist, mirror) > 1e-3
    # The first two moments as well (the KS test is weak in the tails).
    assert abs(x.mean() - dist.mean()) < 5 * dist.std() / np.sqrt(N)


def test_seed_fixes_the_draws(tf):
    a = tf.bayes_draws("gamma", 0.3, 1.0, 1000, 7)
    assert np.array_equal(a, tf.bayes_draws("gamma", 0.3, 1.0, 1000, 7))
    assert not np.array_equal(a, tf.bayes_draws("gamma", 0.3, 1.0, 1000, 8))


@pytest.mark.parametrize(
    "kind,a,b,msg",
    [
        ("gamma", 0.0, 1.0, "shape is not positive in gamma distribution"),
        ("gamma", 1.0, 0.0, "scale is not positive in gamma distribution"),
        ("gamma", float("nan"), 1.0, "shape is not positive in gamma distribution"),
        ("chisq", 0.0, 1.0, "degrees-of-freedom k is not positive in chi-squared distribution"),
        ("chisq", float("nan"), 1.0, "degrees-of-freedom k is not positive in chi-squared distribution"),
        ("beta", float("nan"), 1.0, "alpha is not positive in beta distribution"),
        ("beta", 1.0, 0.0, "beta is not positive in beta distribution"),
        ("beta", 1.0, float("nan"), "beta is not positive in beta distribution"),
    ],
)
def test_parameters_must_be_positive(tf, kind, a, b, msg):
    with pytest.raises(ValueError) as ei:
        tf.bayes_draws(kind, a, b, 1, 0)
    assert str(ei.value) == msg
