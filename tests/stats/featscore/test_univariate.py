"""Univariate feature scores against NumPy and scikit-learn transcriptions."""
import numpy as np
import pytest

import kelpra


def scores(x, y, method, response="continuous"):
    return np.array(kelpra.bramblet_ml_feature_scores(x, y, response=response, method=method))


def random_case(seed, m=37, n=1003, binary=False):
    """Codes -9, -1, 0, 1, 2 (> 0 is presence); sample and feature counts that
    are not multiples of eight; a constant-absent and a constant-present row."""
    rng = np.random.default_rng(seed)
    x = rng.choice(np.array([-9, -1, 0, 1, 2], dtype=np.int8), size=(m, n))
    x[3] = 0
    x[5] = 2
    y = (rng.random(n) < 0.4).astype(float) if binary else rng.normal(1.5, 2.0, size=n)
    return x, y


def numpy_forms(x, y):
    p = (x > 0).astype(float)
    n = len(y)
    c1 = p.sum(1)
    c0 = n - c1
    with np.errstate(divide="ignore", invalid="ignore"):
        m1 = p @ y / c1
        m0 = (1 - p) @ y / c0
        s1 = np.maximum(p @ (y * y) / c1 - m1**2, 0)
        s0 = np.maximum((1 - p) @ (y * y) / c0 - m0**2, 0)
        both = (c1 > 0) & (c0 > 0)
        mean_diff = np.where(both, np.abs(m1 - m0), 0.0)
        fisher = np.where(both, (m1 - m0) ** 2 / ((s0 + s1) + 1e-12), 0.0)
    return mean_diff, fisher


@pytest.mark.parametrize("binary", [False, True])
def test_corr_and_mcc_match_scikit_learn(binary):
    pytest.importorskip("sklearn")
    from sklearn.feature_selection import r_regression
    from sklearn.metrics import matthews_corrcoef

    x, y = random_case(1, binary=binary)
    p = (x > 0).astype(float)
    varying = p.std(1) > 0  # constant rows: scored 0 (their own test)
    want_corr = np.abs(r_regression(p[varying].T, y))
    np.testing.assert_allclose(scores(x, y, "corr")[varying], want_corr, rtol=0, atol=1e-12)
    want_mcc = [abs(matthews_corrcoef(y > 0.5, row > 0)) for row in x]
    np.testing.assert_allclose(scores(x, y, "mcc"), want_mcc, rtol=0, atol=1e-12)


def test_mcc_thresholds_a_continuous_response_at_one_half():
    y = np.array([0.3, 0.7, 0.7, 0.3, 0.49, 0.51])
    x = np.array([[0, 1, 1, 0, 0, 1], [1, 1, 0, 0, 1, 0]], dtype=np.int8)
    yb = (y > 0.5).astype(float)
    want = [abs(np.corrcoef(row, yb)[0, 1]) for row in x]
    np.testing.assert_allclose(scores(x, y, "mcc"), want, atol=1e-15)


@pytest.mark.parametrize("binary", [False, True])
def test_mean_diff_and_fisher_match_numpy(binary):
    x, y = random_case(2, binary=binary)
    mean_diff, fisher = numpy_forms(x, y)
    response = "binary" if binary else "continuous"
    np.testing.assert_allclose(scores(x, y, "mean_diff", response), mean_diff, rtol=1e-12, atol=1e-15)
    if binary:
        # a binary fisher is the mean difference, bit for bit
        assert scores(x, y, "fisher", response).tolist() == scores(x, y, "mean_diff", response).tolist()
    else:
        np.testing.assert_allclose(scores(x, y, "fisher", response), fisher, rtol=1e-10)


def test_strided_and_c_ordered_matrices_score_alike():
    # A Fortran-ordered matrix reads its samples with a stride (the portable
    # sums); a C-ordered one the transposed tiles. The sums are the same.
    x, y = random_case(3, m=21, n=77)
    xf = np.asfortranarray(x)
    for method in ["corr", "mcc", "mean_diff", "fisher"]:
        assert scores(x, y, method).tolist() == scores(xf, y, method).tolist()
    # a view of every other sample
    wide = np.repeat(x, 2, axis=1)
    assert scores(wide[:, ::2], y, "fisher").tolist() == scores(x, y, "fisher").tolist()


@pytest.mark.parametrize("method", ["corr", "mcc", "mean_diff", "fisher"])
def test_constant_features_and_constant_response_score_zero(method):
    rng = np.random.default_rng(4)
    x = rng.integers(0, 2, size=(6, 50)).astype(np.int8)
    x[0] = 0
    x[1] = 1
    got = scores(x, rng.normal(size=50), method)
    assert got[0] == 0 and got[1] == 0
    for response in ["binary", "continuous"]:
        assert scores(x, np.ones(50), method, response).tolist() == [0.0] * 6


def test_fisher_without_spread_inside_groups():
    x = np.array([[1, 1, 0, 0]], dtype=np.int8)
    assert scores(x, np.array([3.0, 3.0, 2.0, 2.0]), "fisher") == [1.0 / 1e-12]


def test_corr_of_a_feature_equal_to_the_response_is_one():
    y = np.array([1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0])
    assert scores(y[None].astype(np.int8), y, "corr")[0] == pytest.approx(1.0, abs=1e-15)
