"""Tree-ensemble importances against the pure-Python model of the recursion
(ensemble_ref.py), scikit-learn's random forest, and across thread counts."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.stats.featscore.ensemble_ref import ref_importances


def importances(x, y, binary, **kw):
    return kelpra.bramblet_ml_feature_scores(x, y, response="binary" if binary else "continuous", **kw)


def small_case(seed, m=12, n=40, binary=True):
    rng = np.random.default_rng(seed)
    x = (rng.random((m, n)) < rng.uniform(0.2, 0.7, size=(m, 1))).astype(np.int8)
    y = (rng.random(n) < 0.5).astype(float) if binary else np.round(rng.normal(size=n), 3)
    return x, y


@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("kw", [
    dict(max_depth=5),
    dict(max_depth=2, min_samples_leaf=3),
    dict(max_depth=30, min_samples_leaf=1),
])
def test_nothing_drawn_matches_the_model(binary, kw):
    # every feature examined in index order, all samples: no random draw
    x, y = small_case(11, binary=binary)
    kw = dict(kw, bootstrap=False, feature_subsample=float(x.shape[0]))
    want = ref_importances(x.tolist(), y.tolist(), binary, **kw)
    np.testing.assert_allclose(importances(x, y, binary, **kw), want, rtol=0, atol=1e-12)


@pytest.mark.parametrize("binary", [True, False])
def test_golden_vector_for_seed_zero(binary):
    # bootstrap and round(sqrt(m)) candidates per node, runs of eight trees
    # and a short last run
    x, y = small_case(12, m=30, n=50, binary=binary)
    kw = dict(n_estimators=19, max_depth=4, seed=0)
    want = ref_importances(x.tolist(), y.tolist(), binary, **kw)
    assert importances(x, y, binary, **kw) == want
    kw["seed"] = 1
    assert importances(x, y, binary, **kw) != want


@pytest.mark.parametrize("f, mtry", [(0.0, 10), (0.25, 25), (1.0, 1), (7.0, 7), (500.0, 100), (-2.0, 10),
                                     (float("nan"), 10), (float("inf"), 10), (0.004, 1), (0.995, 100)])
def test_candidate_counts(tf, f, mtry):
    assert tf.featscore_mtry(100, f) == mtry


@pytest.mark.parametrize("f", [0.0, 0.25, 1.0, 7.0, 500.0])
def test_candidate_draws_match_the_model(f):
    x, y = small_case(13, m=100, n=30)
    kw = dict(n_estimators=3, max_depth=3, seed=7, feature_subsample=f)
    assert importances(x, y, True, **kw) == ref_importances(x.tolist(), y.tolist(), True, **kw)


def exact(**kw):
    return dict(bootstrap=False, feature_subsample=1e9, **kw)


def test_ties_go_to_the_lowest_feature():
    x, y = small_case(14, m=6, n=40)
    dup = np.vstack([x[:3], x[2:3], x[3:]])  # row 3 copies row 2
    got = importances(dup, y, True, **exact())
    assert got[3] == 0.0
    assert np.delete(got, 3).tolist() == importances(x, y, True, **exact())
    # a feature equal to the response splits the root alone, and its copies tie with it
    yb = x[4].astype(float)
    both = np.vstack([x[:2], x[4:5], x[2:]])
    got = importances(both, yb, True, **exact(max_depth=1))
    assert got == [0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("x, y, kw", [
    (np.ones((3, 1), np.int8), np.array([1.0]), dict()),                               # one sample
    (np.array([[1, 0, 1, 0, 1]] * 2, np.int8), np.array([1.0, 0, 1, 0, 0]),            # root needs 6 entries
     dict(min_samples_leaf=3, bootstrap=False)),
    (np.array([[1, 0, 1, 0, 1]], np.int8), np.zeros(5), dict()),                        # pure response
])
def test_no_split_gives_zeros(x, y, kw):
    assert importances(x, y, True, **kw) == [0.0] * x.shape[0]


def test_zero_settings_act_as_one():
    x, y = small_case(15)
    assert importances(x, y, True, n_estimators=0, max_depth=0, min_samples_leaf=0, seed=3) == \
        importances(x, y, True, n_estimators=1, max_depth=1, min_samples_leaf=1, seed=3)


def planted(seed=7, n=2000, m=1000):
    rng = np.random.default_rng(seed)
    x = (rng.random((m, n)) < rng.uniform(0.2, 0.8, size=(m, 1))).astype(np.int8)
    informative = rng.choice(m, 10, replace=False)
    effect = np.linspace(0.6, 2.0, 10)
    lin = (effect[:, None] * (x[informative] - x[informative].mean(1, keepdims=True))).sum(0)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * lin))).astype(float)
    return x, y, informative


def test_planted_signal_ranks_like_a_random_forest():
    pytest.importorskip("sklearn")
    from scipy.stats import spearmanr
    from sklearn.ensemble import RandomForestClassifier

    x, y, informative = planted()
    ours = np.array(importances(x, y, True, n_estimators=500, max_depth=5))
    forest = RandomForestClassifier(n_estimators=500, max_depth=5, max_features="sqrt", random_state=0, n_jobs=-1)
    theirs = forest.fit(x.T, y).feature_importances_
    assert set(np.argsort(-ours)[:10]) == set(np.argsort(-theirs)[:10]) == set(informative)
    assert spearmanr(ours[informative], theirs[informative]).statistic > 0.9


def test_methods_auto_et_rf_gbdt_agree():
    x, y = small_case(16, m=40, n=60)
    got = [importances(x, y, True, method=m, seed=9, n_estimators=17) for m in ("auto", "et", "rf", "gbdt")]
    assert got[0] == got[1] == got[2] == got[3]


SCRIPT = """
import os, sys
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, cpus[:int(sys.argv[1])])
import numpy as np, kelpra
rng = np.random.default_rng(5)
x = (rng.random((300, 400)) < 0.4).astype(np.int8)
y = rng.normal(size=400)
for response in ("continuous", "binary"):
    yy = y if response == "continuous" else (y > 0).astype(float)
    print(kelpra.bramblet_ml_feature_scores(x, yy, response=response, n_estimators=37).__repr__())
"""


def test_same_vector_on_one_processor_and_on_all():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one processor available")
    env = dict(os.environ)
    outs = [subprocess.run([sys.executable, "-c", SCRIPT, str(k)], env=env, capture_output=True, text=True,
                           check=True).stdout for k in (1, 64)]
    assert outs[0] == outs[1] and len(outs[0]) > 1000
