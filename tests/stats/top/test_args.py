"""Argument conversion and the fit entry's own checks."""
import numpy as np
import pytest

import kelpra
from tests.stats.top.test_fit import data

IDS, NAMES, Y, P = data(n=12)


def fit(**kw):
    args = dict(sample_ids=IDS, trait_names=NAMES, y_true_raw=Y, y_pred_oof_raw=P, max_iter=1, epochs=1)
    args.update(kw)
    return kelpra.top_fit_model(**args)


@pytest.mark.parametrize("kw, exc, name", [
    (dict(y_true_raw=Y.astype(np.float32)), TypeError, "y_true_raw"),
    (dict(y_true_raw=Y.tolist()), TypeError, "y_true_raw"),
    (dict(y_pred_oof_raw=P[:, 0]), TypeError, "y_pred_oof_raw"),
    (dict(sample_ids="s0"), TypeError, "sample_ids"),
    (dict(max_iter=2.0), TypeError, "max_iter"),
    (dict(normalize_weights=1), TypeError, "normalize_weights"),
    (dict(seed=-1), OverflowError, None),
    (dict(batch_size=-3), OverflowError, None),
])
def test_fit_argument_types(kw, exc, name):
    with pytest.raises(exc) as e:
        fit(**kw)
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")


def test_model_is_checked_before_other_arguments():
    for fn, rest in [(kelpra.top_rank_to_target_values, ("x", None, None, None)),
                     (kelpra.top_rank_to_target_sample, ("x", None, None, None, None, None, None))]:
        with pytest.raises(TypeError, match=r"^argument 'model': "):
            fn([{"trait_names": ["a"]}], *rest)


def test_layouts_are_accepted():
    ref = fit(mode="newton")
    assert fit(mode="newton", y_true_raw=np.asfortranarray(Y), y_pred_oof_raw=np.repeat(P, 2, axis=0)[::2]) == ref


@pytest.mark.parametrize("text, mode", [("  EXACT_BFGS ", "exact-bfgs"), ("Quasi-Newton", "exact-bfgs"),
                                        ("   ", "exact-newton"), ("", "exact-newton"), ("ADAM", "minibatch-adam")])
def test_mode_texts(text, mode):
    assert fit(mode=text)["mode"] == mode


@pytest.mark.parametrize("text, slope_one", [(" ADD-MEAN ", True), ("add_mean", True), ("", False), ("None", True)])
def test_calibration_mode_texts(text, slope_one):
    m = fit(calibration_mode=text)
    assert all(c["slope"] == 1.0 for c in m["calibrations"]) is slope_one


@pytest.mark.parametrize("kw, msg", [
    (dict(y_pred_oof_raw=P[:-1]), "matrix shape mismatch: y_true=(12,3) vs y_pred_oof=(11,3)"),
    (dict(sample_ids=IDS[:-1]), "sample_ids length mismatch: 11 vs matrix rows=12"),
    (dict(trait_names=NAMES[:2]), "trait_names length mismatch: 2 vs matrix cols=3"),
    (dict(selected_models=["a"], mode="bad"), "selected_models length mismatch: 1 vs traits=3"),
    (dict(y_pred_oof_raw=np.where(np.arange(3) == 1, np.nan, P), mode="bad"), "y_pred_oof_raw[1] is not finite."),
    (dict(mode=" Bad "), "invalid top mode ' Bad ', expected one of: auto, exact-newton, exact-bfgs(quasi-newton), "
     "minibatch-adam"),
    (dict(calibration_mode=" Lin "), "invalid calibration_mode ' Lin ', expected one of: linear, none, addmean"),
    (dict(sample_ids=[], y_true_raw=np.zeros((0, 3)), y_pred_oof_raw=np.zeros((0, 3))),
     "TopData requires non-empty sample_ids and trait_names."),
])
def test_fit_refusals(kw, msg):
    with pytest.raises(ValueError) as e:
        fit(**kw)
    assert str(e.value) == msg


def test_floors_of_counts():
    assert fit(mode="newton", max_iter=0, tol=0.0)["report"]["iterations"] == 1
    assert fit(mode="newton", max_backtracking=0, max_iter=5)["report"]["iterations"] >= 1


def test_docstrings_say_position_and_exact_threshold():
    doc = kelpra.top_fit_model.__doc__
    assert "by position only" in doc and "exact_threshold" in doc
    assert "by position only" in kelpra.top_rank_to_target_values.__doc__
