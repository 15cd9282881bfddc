"""The exp of the stacking objectives: within one ulp of an extended-precision
reference over the whole double range (subnormal results included), the
special values, and the same bits from the scalar and the AVX2 forms."""
import numpy as np
import pytest

TINY = np.finfo(np.float64).smallest_subnormal


def inputs():
    rng = np.random.default_rng(5)
    return np.concatenate([
        rng.uniform(-40.0, 0.0, 20000),  # the softmax range: l_j - max <= 0
        rng.uniform(-745.2, 709.78, 20000),
        rng.uniform(-745.2, -708.0, 4000),  # subnormal results
        rng.uniform(-1e-3, 1e-3, 2000),
        np.arange(-1074, 1024) * np.log(2.0),  # near the reduction's boundaries
        (np.arange(-2000, 2000) + 0.5) * np.log(2.0) / 2.0,
        [0.0, -0.0, 1e-300, -1e-300, 709.782712893384, -745.1332191019411],
    ])


def ulp_error(got, x):
    ref = np.exp(x.astype(np.longdouble))
    spacing = np.maximum(np.spacing(ref.astype(np.float64)), TINY)
    return np.abs(got.astype(np.longdouble) - ref) / spacing


def test_within_one_ulp_of_extended_precision(tf):
    if np.finfo(np.longdouble).eps >= np.finfo(np.float64).eps:
        pytest.skip("no extended-precision long double here")
    x = inputs()
    err = ulp_error(tf.top_exp_values(x), x)
    assert float(err.max()) <= 1.0, x[np.argmax(err)]
    # Most results are the correctly rounded ones.
    assert float(np.mean(err <= 0.5)) > 0.85


@pytest.mark.parametrize("x, want", [
    (-np.inf, 0.0), (-746.0, 0.0), (-1e308, 0.0), (np.inf, np.inf), (710.0, np.inf), (1e308, np.inf),
    (0.0, 1.0), (-0.0, 1.0), (-745.1332191019411, TINY), (np.log(2.0) * -1074, TINY),
])
def test_special_values(tf, x, want):
    for avx2 in (False, True) if _has_avx2(tf) else (False,):
        got = tf.top_exp_values(np.array([x] * 5), avx2=avx2)  # four lanes and the scalar tail
        assert np.array_equal(got, np.full(5, want)), (x, avx2, got)


def _has_avx2(tf):
    return dict((name, have) for name, have, _ in tf.routes_families())["top_exact"] >= 1


def test_nan_comes_back(tf):
    x = np.array([np.nan, 1.0, -np.nan, 0.0, np.nan])
    for avx2 in (False, True) if _has_avx2(tf) else (False,):
        got = tf.top_exp_values(x, avx2=avx2)
        assert np.isnan(got[[0, 2, 4]]).all()
        assert np.array_equal(got[[1, 3]], tf.top_exp_values(np.array([1.0, 0.0]), avx2=avx2))


def test_avx2_gives_the_scalar_bits(tf):
    if not _has_avx2(tf):
        pytest.skip("no AVX2")
    x = inputs()
    a = tf.top_exp_values(x, avx2=False)
    b = tf.top_exp_values(x, avx2=True)
    assert np.array_equal(a.view(np.uint64), b.view(np.uint64))
