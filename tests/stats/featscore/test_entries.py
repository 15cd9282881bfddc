"""Names, checks, messages and the top-k order of the feature-score functions."""
import math

import numpy as np
import pytest

import kelpra

rng = np.random.default_rng(21)
X = (rng.random((9, 30)) < 0.5).astype(np.int8)
Y = rng.normal(size=30)
YB = (Y > 0).astype(float)
TREES = dict(n_estimators=5, seed=2)


def fs(x=X, y=Y, **kw):
    return kelpra.bramblet_ml_feature_scores(x, y, **kw)


def err(fn, *a, **kw):
    with pytest.raises(RuntimeError) as e:
        fn(*a, **kw)
    return str(e.value)


@pytest.mark.parametrize("canonical, aliases", [
    ("auto", ["", "AUTO", " \t auto\u3000"]),
    ("et", ["extratrees", " Extra_Trees ", "ET"]),
    ("rf", ["randomforest", "Random_Forest"]),
    ("gbdt", ["gradientboosting", "gradient_boosting"]),
    ("corr", ["pearson", "Corr"]),
    ("mean_diff", ["meandiff", "mean-diff", "MEAN_DIFF"]),
    ("fisher", ["fisherscore", "fisher_score"]),
])
def test_method_aliases(canonical, aliases):
    want = fs(method=canonical, **TREES)
    for a in aliases:
        assert fs(method=a, **TREES) == want, a
    if canonical in ("et", "rf", "gbdt"):
        assert want == fs(method="auto", **TREES)


@pytest.mark.parametrize("method", ["xgboost", " Extra Trees ", "corr2", "ＥＴ"])
def test_unsupported_method_repeats_the_text_as_given(method):
    assert err(fs, method=method) == (f"unsupported ML engine: {method}. supported: auto, et, rf, gbdt, corr, "
                                      "mcc, mean_diff, fisher, lightgbm")


def test_lightgbm_fails_only_after_validation():
    msg = "lightgbm engine is not yet implemented in Vexo. please use: et/rf/gbdt/corr/mcc/mean_diff/fisher"
    for m in ["lgbm", " LightGBM "]:
        assert err(fs, y=Y[:-1], method=m) == "y length (29) must match x n_samples (30)"
        assert err(fs, x=X[:, :0], method=m) == "x must be non-empty in both dimensions"
        assert err(fs, method=m) == msg
        assert err(kelpra.bramblet_ml_select_topk, X, Y, method=m) == msg


def test_response_names():
    assert fs(y=YB, response=" Binary ", method="fisher") == fs(y=YB, response="b", method="mean_diff")
    assert fs(response="CONT", method="fisher") == fs(response="c", method="fisher")
    for bad in ["", "bin ary", "binary2", "continuous!"]:
        assert err(fs, response=bad) == "response must be 'binary' or 'continuous'"


@pytest.mark.parametrize("x", [X.astype(np.float32), X.astype(np.int64), X[0], X.astype(np.uint8)])
def test_x_must_be_a_2d_int8_array(x):
    with pytest.raises(TypeError, match="'x'"):
        fs(x=x)
    with pytest.raises(TypeError, match="'x'"):
        kelpra.bramblet_ml_select_topk(x, Y)


@pytest.mark.parametrize("shape", [(0, 5), (5, 0)])
def test_empty_x(shape):
    assert err(fs, x=np.zeros(shape, np.int8), y=np.zeros(shape[1])) == "x must be non-empty in both dimensions"


@pytest.mark.parametrize("response, y, msg", [
    ("binary", [0, 1, 0.5, 2], "binary response requires y in {0,1}; got y[2]=0.5"),
    ("binary", [0, 1, 2, 0], "binary response requires y in {0,1}; got y[2]=2"),
    ("binary", [0, 3, 0, math.nan], "y contains non-finite value at index 3"),
    ("continuous", [0, 1, math.nan, 0], "y contains non-finite value at index 2"),
    ("continuous", [0, 1, 0, -math.inf], "y contains non-finite value at index 3"),
    ("continuous", [0, 1, 0], "y length (3) must match x n_samples (4)"),
])
def test_y_messages(response, y, msg):
    x = np.array([[1, 0, 1, 0]], np.int8)
    for method in ["corr", "auto"]:
        assert err(fs, x=x, y=np.array(y, float), response=response, method=method) == msg


def test_continuous_accepts_any_finite_value():
    x = np.array([[1, 0, 1, 0]], np.int8)
    assert fs(x=x, y=np.array([0, 1, 0.5, 2.0]), method="corr")[0] >= 0


@pytest.mark.parametrize("method", ["corr", "mcc", "mean_diff", "fisher", "auto"])
def test_positive_codes_are_presence(method):
    codes = np.where(X > 0, rng.choice(np.array([1, 2, 127], np.int8), size=X.shape),
                     rng.choice(np.array([-128, -9, -1, 0], np.int8), size=X.shape)).astype(np.int8)
    want = fs(x=X, method=method, **TREES)
    assert fs(x=codes, method=method, **TREES) == want
    assert fs(x=np.asfortranarray(codes), method=method, **TREES) == want  # strided samples


def test_topk_order_and_sizes():
    x = np.vstack([X[:4], X[1:2], X[4:]])  # row 4 repeats row 1: equal scores, lower index first
    scores = fs(x=x, method="corr")
    idx, got = kelpra.bramblet_ml_select_topk(x, Y, topk=100, method="corr")
    assert idx == sorted(range(len(scores)), key=lambda i: (-scores[i], i))
    assert got == [scores[i] for i in idx]
    assert idx.index(1) + 1 == idx.index(4)
    assert kelpra.bramblet_ml_select_topk(x, Y, topk=3, method="corr") == (idx[:3], got[:3])
    assert kelpra.bramblet_ml_select_topk(x, Y, topk=0, method="corr") == ([], [])
    assert kelpra.bramblet_ml_select_topk(x, Y, **TREES)[0] == \
        sorted(range(x.shape[0]), key=lambda i: (-fs(x=x, **TREES)[i], i))


def test_topk_puts_nan_and_infinities_last(tf):
    s = [1.0, math.nan, 2.0, math.inf, 2.0, -1.0, -math.inf, 0.0]
    assert tf.featscore_rank_topk(s, 100) == [2, 4, 0, 7, 5, 1, 3, 6]
    assert tf.featscore_rank_topk(s, 3) == [2, 4, 0]
    assert tf.featscore_rank_topk([math.nan] * 3, 2) == [0, 1]
    assert tf.featscore_rank_topk([], 5) == []
    big = list(np.random.default_rng(3).integers(0, 5, size=500).astype(float))
    assert tf.featscore_rank_topk(big, 50) == sorted(range(500), key=lambda i: (-big[i], i))[:50]
