"""The model dictionary: what top_fit_model writes and what the ranking reads."""
import copy

import numpy as np
import pytest

import kelpra
from tests.stats.top.test_fit import data


@pytest.fixture(scope="module")
def fitted():
    ids, names, Y, P = data(n=20)
    return kelpra.top_fit_model(ids, names, Y, P, selected_models=["gblup", "bayesb", "rrblup"]), (ids, names, Y, P)


def test_keys_order_and_builtin_types(fitted):
    m, _ = fitted
    assert list(m) == ["trait_names", "weights", "selected_gs_model", "train_loss", "n_train", "mode",
                       "standardizer", "calibrations", "report"]
    assert list(m["standardizer"]) == ["mean", "std"]
    assert [list(c) for c in m["calibrations"]] == [
        ["trait_name", "selected_gs_model", "prediction_type", "intercept", "slope"]] * 3
    assert list(m["report"]) == ["mode", "optimizer", "loss", "grad_norm", "iterations", "converged"]

    def builtin(v):
        if isinstance(v, dict):
            return type(v) is dict and all(builtin(x) for x in v.values())
        if isinstance(v, list):
            return type(v) is list and all(builtin(x) for x in v)
        return type(v) in (str, float, int, bool)

    assert builtin(m)
    assert m["selected_gs_model"] == ["gblup", "bayesb", "rrblup"]
    assert [c["selected_gs_model"] for c in m["calibrations"]] == ["gblup", "bayesb", "rrblup"]
    assert m["report"]["loss"] == m["train_loss"] and m["mode"] == m["report"]["mode"] == "exact-newton"


def values_rank(model, C, target):
    return kelpra.top_rank_to_target_values(model, ["a", "b", "c"], [f"c{i}" for i in range(len(C))], C, target)


def test_fitted_model_reads_back_the_same(fitted):
    m, (ids, names, Y, P) = fitted
    # The report is not read: changing it changes nothing; a hand copy of the
    # same fields (tuple weights, a NumPy mean) ranks identically.
    other = copy.deepcopy(m)
    other["report"] = None
    other["weights"] = tuple(other["weights"])
    other["standardizer"]["mean"] = np.array(other["standardizer"]["mean"])
    target = Y[3]
    assert values_rank(other, P, target) == values_rank(m, P, target)


def test_hand_made_dictionary_reads_with_defaults():
    hand = {"trait_names": ["x", "y"], "weights": [0.25, 0.75],
            "standardizer": {"mean": [1.0, 2.0], "std": [2.0, 4.0]},
            "calibrations": [{"trait": "x", "intercept": 0.5, "slope": 2.0},
                             {"trait": "y", "intercept": 0.0, "slope": 1.0, "selected_gs_model": None,
                              "model": "ignored"}]}
    C = np.array([[1.0, 2.0], [3.0, 10.0]])
    r = kelpra.top_rank_to_target_values(hand, ["p", "q"], ["u", "v"], C, [5.0, 6.0])
    # calibrated: [2.5, 2], [6.5, 10]; standardized against target [2, 1]
    z = (np.array([[2.5, 2.0], [6.5, 10.0]]) - [1, 2]) / [2, 4]
    t = (np.array([5.0, 6.0]) - [1, 2]) / [2, 4]
    d = (np.abs(z - t) * [0.25, 0.75]).sum(1) / (1e-12 + 1.0)
    order = np.argsort(d, kind="stable")
    assert [x["sample_id"] for x in r["records"]] == [["u", "v"][i] for i in order]
    assert [x["distance"] for x in r["records"]] == pytest.approx(d[order], rel=1e-12)
    assert r["records"][0]["pred_traits_calibrated"] == [[2.5, 2.0], [6.5, 10.0]][order[0]]


def base():
    return {"trait_names": ["x"], "weights": [1.0], "standardizer": {"mean": [0.0], "std": [1.0]},
            "calibrations": [{"trait_name": "x", "intercept": 0.0, "slope": 1.0}]}


def patched(**kv):
    d = base()
    for k, v in kv.items():
        if v is KeyError:
            del d[k]
        else:
            d[k] = v
    return d


@pytest.mark.parametrize("model, exc, msg", [
    (patched(weights=KeyError, calibrations=KeyError), ValueError, "top model missing 'weights'"),
    (patched(trait_names=KeyError), ValueError, "top model missing 'trait_names'"),
    (patched(standardizer=KeyError), ValueError, "top model missing 'standardizer'"),
    (patched(calibrations=KeyError), ValueError, "top model missing 'calibrations'"),
    (patched(standardizer=[1.0]), ValueError, "top model field 'standardizer' must be dict"),
    (patched(standardizer={"std": [1.0]}), ValueError, "top model standardizer missing 'mean'"),
    (patched(standardizer={"mean": [1.0]}), ValueError, "top model standardizer missing 'std'"),
    (patched(calibrations=({"trait": "x", "intercept": 0, "slope": 1},)), ValueError,
     "top model field 'calibrations' must be list"),
    (patched(calibrations=[3]), ValueError, "calibrations[0] must be dict"),
    (patched(calibrations=[{"intercept": 0, "slope": 1}]), ValueError, "calibrations[0] missing trait_name"),
    (patched(calibrations=[{"trait": "x", "slope": 1}]), ValueError, "calibrations[0] missing intercept"),
    (patched(calibrations=[{"trait": "x", "intercept": 1}]), ValueError, "calibrations[0] missing slope"),
    (patched(mode="xyz"), ValueError, "invalid mode: invalid top mode 'xyz', expected one of: auto, exact-newton, "
     "exact-bfgs(quasi-newton), minibatch-adam"),
    (patched(calibrations=[]), ValueError, "TopModel dimension mismatch."),
    (patched(trait_names=[], weights=[], calibrations=[]), ValueError, "TopModel requires at least one trait."),
    (patched(trait_names="x"), TypeError, None),
    (patched(weights="1"), TypeError, None),
    (patched(calibrations=[{"trait": 5, "intercept": 0, "slope": 1}]), TypeError, None),
])
def test_reader_refusals(model, exc, msg):
    with pytest.raises(exc) as e:
        kelpra.top_rank_to_target_values(model, ["x"], ["c"], np.zeros((1, 1)), [0.0])
    if msg is not None:
        assert str(e.value) == msg


def calibration(**kv):
    return patched(calibrations=[dict({"trait_name": "x", "intercept": 0.0, "slope": 1.0}, **kv)])


@pytest.mark.parametrize("model, exc, where, reason", [
    (patched(weights="abc"), TypeError, "top model field 'weights'", None),
    (patched(weights=[1.0, "a"]), TypeError, "top model field 'weights'", "must be real number, not str"),
    (patched(weights=[10**400]), OverflowError, "top model field 'weights'", "int too large to convert to float"),
    (patched(weights=1.0), TypeError, "top model field 'weights'", None),
    (patched(trait_names=["x", 2]), TypeError, "top model field 'trait_names'", None),
    (patched(standardizer={"mean": "m", "std": [1.0]}), TypeError, "top model standardizer field 'mean'", None),
    (patched(standardizer={"mean": [0.0], "std": [None]}), TypeError, "top model standardizer field 'std'", None),
    (calibration(intercept="x"), TypeError, "calibrations[0] field 'intercept'", "must be real number, not str"),
    (calibration(slope=10**400), OverflowError, "calibrations[0] field 'slope'", "int too large to convert to float"),
    (calibration(trait_name=5), TypeError, "calibrations[0] field 'trait_name'", None),
    (patched(calibrations=[{"trait": b"x", "intercept": 0.0, "slope": 1.0}]), TypeError,
     "calibrations[0] field 'trait'", None),
])
def test_a_value_that_does_not_convert_names_its_key(model, exc, where, reason):
    with pytest.raises(exc) as e:
        kelpra.top_rank_to_target_values(model, ["x"], ["c"], np.zeros((1, 1)), [0.0])
    text = str(e.value)
    assert where + ": " in text, text
    if reason is not None:
        assert text.endswith(where + ": " + reason)
    assert type(e.value.__cause__) is exc  # the conversion's own error


@pytest.mark.parametrize("extra", [dict(mode=3), dict(mode="  EXACT_BFGS "), dict(train_loss="x"), dict(n_train=-5),
                                   dict(n_train=2.5), dict(mode="")])
def test_optional_keys_never_fail(extra):
    r = kelpra.top_rank_to_target_values(patched(**extra), ["x"], ["c"], np.ones((1, 1)), [1.0])
    assert r["records"][0]["distance"] == 0.0


def test_wrong_standardizer_length_fails_at_ranking():
    with pytest.raises(ValueError, match=r"^TopModel standardizer dimension mismatch\.$"):
        kelpra.top_rank_to_target_values(patched(standardizer={"mean": [0.0, 1.0], "std": [1.0]}), ["x"], ["c"],
                                         np.ones((1, 1)), [1.0])
