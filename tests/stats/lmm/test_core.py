"""The numeric core through the test module: the likelihoods and the GLS fit
against a NumPy float64 transcription (ridge included) with their failure
values, the same bits at every vector level, dot_f64, the logarithm, the
Brent search and the genetic model codes."""
import math

import numpy as np
import pytest

from tests.stats.lmm import lmmref as ref

LEVELS = (0, 1, 2)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    n = 150
    s = np.sort(rng.gamma(0.8, 1.5, n))
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = X @ [0.5, -0.3] + rng.normal(size=n)
    g = rng.binomial(2, 0.3, n).astype(float)
    return s, X, y, g


def close(got, want, rtol=1e-12):
    if isinstance(want, float) and math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(want, rel=rtol, abs=0)


@pytest.mark.parametrize("x", [-3.0, -0.7, 0.0, 0.4, 2.5, -310.0])
@pytest.mark.parametrize("with_marker", [False, True])
def test_likelihoods_and_gls_match_numpy(tf, data, x, with_marker):
    s, X, y, g = data
    marker = g if with_marker else None
    reml, ml, beta, se, lam = tf.lmmfix_model_at(s, X, y, x, marker, len(y))
    close(reml, ref.reml(s, X, y, x, marker))
    close(ml, ref.ml(s, X, y, x, marker))
    if with_marker:
        for got, want in zip((beta, se, lam), ref.gls(s, X, y, x, g)):
            close(got, want)


def test_no_covariates_reml_equals_ml(tf, data):
    s, _, y, _ = data
    X0 = np.zeros((len(y), 0))
    reml, ml, *_ = tf.lmmfix_model_at(s, X0, y, 0.3, None, len(y))
    close(reml, ref.reml(s, X0, y, 0.3))
    assert reml == pytest.approx(ml, rel=1e-14)


NAN = math.nan


@pytest.mark.parametrize("case, x, expect", [
    ("overflow", 309.0, (ref.FAIL, ref.FAIL, NAN, NAN, NAN)),
    ("underflow", -400.0, (ref.FAIL, ref.FAIL, NAN, NAN, NAN)),
    ("n equals columns", 0.0, (ref.FAIL, ref.FAIL, NAN, NAN, 1.0)),
    ("zero trait", 0.0, (ref.FAIL, ref.FAIL, NAN, NAN, 1.0)),
    ("s_i = -lambda", 0.0, (ref.FAIL, ref.FAIL, NAN, NAN, 1.0)),
    ("nan x", NAN, (ref.FAIL, ref.FAIL, NAN, NAN, NAN)),
])
def test_failure_values(tf, data, case, x, expect):
    s, X, y, g = data
    if case == "n equals columns":
        s, X, y, g = s[:4], X[:4], y[:4], g[:4]
        X = np.column_stack([X, [1.0, 2.0, 4.0, 8.0]])  # n = 4 = p + 1 with the marker
    if case == "zero trait":
        y = np.zeros_like(y)
    if case == "s_i = -lambda":
        s = s.copy()
        s[7] = -1.0
    got = tf.lmmfix_model_at(s, X, y, x, g, len(y))
    for a, b in zip(got, expect):
        close(a, b)


def test_n_equals_covariates_without_marker(tf, data):
    s, X, y, _ = data
    Xs = np.column_stack([X[:3], [1.0, 2.0, 4.0]])
    reml, ml, *_ = tf.lmmfix_model_at(s[:3], Xs, y[:3], 0.0, None, 3)
    assert reml == ml == ref.FAIL


def test_zero_marker_and_short_marker(tf, data):
    s, X, y, g = data
    zero = np.zeros_like(g)
    reml, ml, beta, se, lam = tf.lmmfix_model_at(s, X, y, 0.2, zero, len(y))
    close(reml, ref.reml(s, X, y, 0.2, zero))  # includes ln(1e-6) for that column
    assert beta == 0.0 and se > 100.0  # the ridge alone holds the column: a large finite se
    close(se, ref.gls(s, X, y, 0.2, zero)[1])
    # A marker one value short: both likelihoods fail rather than read past it.
    reml, ml, *_ = tf.lmmfix_model_at(s, X, y, 0.2, g[:-1], len(y))
    assert reml == ml == ref.FAIL


@pytest.mark.parametrize("p", [0, 1, 3, 4, 6])
def test_levels_give_the_same_bits(tf, data, p):
    s, _, y, g = data
    rng = np.random.default_rng(p)
    X = np.column_stack([np.ones(len(y))] + [rng.normal(size=len(y)) for _ in range(p - 1)])[:, :p]
    outs = [tf.lmmfix_model_at(s, X, y, 0.37, g, len(y), level) for level in LEVELS]
    assert outs[1] == outs[0] and outs[2] == outs[0]
    close(outs[0][0], ref.reml(s, X, y, 0.37, g))


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 17, 1000])
def test_dot(tf, n):
    rng = np.random.default_rng(n)
    a, b = rng.normal(size=n), rng.normal(size=n + 2)
    want = math.fsum(a * b[:n])
    for level in LEVELS:
        assert tf.lmmfix_dot(a, b, level) == pytest.approx(want, rel=1e-13, abs=1e-13)
    assert tf.lmmfix_dot(a, b, 1) == tf.lmmfix_dot(a, b, 2)  # both levels take the AVX2 path


def test_logarithm_within_one_ulp(tf):
    rng = np.random.default_rng(3)
    x = np.concatenate([np.exp(rng.uniform(-745, 709, 20000)), rng.uniform(0.5, 2.0, 20000),
                        1 + rng.uniform(-1e-6, 1e-6, 2000), [1.0, 2.0, 0.5, 5e-324, 1e-310, 2.0 ** -1022,
                                                            np.finfo(float).max]])
    got = tf.lmmfix_ln(x)
    want = np.log(x)
    ulps = np.abs(got - want) / np.spacing(np.abs(want))
    assert ulps.max() <= 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        special = np.array([0.0, -0.0, np.inf, -1.0, np.nan])
        np.testing.assert_array_equal(tf.lmmfix_ln(special), np.log(special))


@pytest.mark.parametrize("low, high, tol, max_iter", [
    (-5.0, 5.0, 1e-2, 50), (5.0, -5.0, 1e-2, 50), (-2.0, 3.0, -1e-2, 50), (-2.0, 3.0, 0.0, 200),
    (-2.0, 3.0, 1e-8, 3), (-1.0, 4.0, 1e-2, 0), (1.0, 1.0, 1e-2, 50), (-5.0, 5.0, math.nan, 50),
])
@pytest.mark.parametrize("c", [0.3, -4.9, 4.99, 0.0])
def test_brent_follows_the_search(tf, low, high, tol, max_iter, c):
    points = []

    def f(x):
        points.append(x)
        return 2.0 * (x - c) * (x - c) + 1.0

    want = ref.brent(f, low, high, tol, max_iter)
    x, fx, got_points = tf.lmmfix_brent_parabola(2.0, c, 1.0, low, high, tol, max_iter)
    assert (x, fx) == want
    assert list(got_points) == points
    assert len(points) <= max_iter + 1
    if max_iter == 0:
        assert points == [(low + high) / 2]


def test_brent_parabolic_step_lands_on_the_vertex(tf):
    # After the golden steps seed three distinct points, the parabola through
    # them is the cost itself: one accepted step reaches its vertex.
    x, fx, points = tf.lmmfix_brent_parabola(1.0, 1.234, 0.0, -5.0, 5.0, 1e-9, 50)
    assert abs(x - 1.234) < 1e-9 and fx < 1e-17
    assert any(abs(p - 1.234) < 1e-12 for p in points[:8])


def test_brent_nan_bound_evaluates_nan(tf):
    x, fx, points = tf.lmmfix_brent_parabola(1.0, 0.0, 0.0, math.nan, 3.0, 1e-2, 5)
    assert math.isnan(x) and len(points) == 6 and all(math.isnan(p) for p in points)


@pytest.mark.parametrize("text, code", [
    ("add", 0), ("dom", 1), ("rec", 2), ("het", 3), ("ADD", 0), ("Dom", 1), ("rEc", 2), ("HET", 3),
])
def test_genetic_model_words(tf, text, code):
    assert tf.lmmfix_genetic_model(text) == code


@pytest.mark.parametrize("text", ["", " add", "add ", "additive", "ad", "hét"])
def test_genetic_model_refused(tf, text):
    with pytest.raises(RuntimeError, match="^model must be one of: add, dom, rec, het$"):
        tf.lmmfix_genetic_model(text)


@pytest.mark.parametrize("model, x, want", [
    ("dom", [0, 0.3, 1, 2, -9, np.nan], [0, 1, 1, 1, 0, 0]),
    ("rec", [2, 1.9999995, 1.99, 2.0000009, -9, 1], [1, 1, 0, 1, 0, 0]),
    ("het", [1, 1.0000005, 0.99, 2, -9, 0], [1, 1, 0, 0, 0, 0]),
    ("add", [0, 1.5, 2, -9], [0, 1.5, 2, -9]),
])
def test_recode_dosage(tf, model, x, want):
    np.testing.assert_array_equal(tf.lmmfix_recode(model, np.array(x, np.float32)), np.array(want, np.float32))
