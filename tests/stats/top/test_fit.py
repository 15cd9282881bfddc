"""top_fit_model against NumPy and SciPy transcriptions of the objective, the
standardizer and the calibrations; optimiser routing and reproducibility."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.optimize

import kelpra
from tests.stats.top import topref


def data(n=40, k=3, seed=0):
    rng = np.random.default_rng(seed)
    Y = rng.standard_normal((n, k)) * [1.0, 2.0, 0.5][:k] + [0.0, 1.0, -3.0][:k]
    P = 0.7 * Y + 0.6 * rng.standard_normal((n, k)) + 0.2
    return [f"s{i}" for i in range(n)], [f"t{c}" for c in range(k)], Y, P


def fit(Y, P, **kw):
    n, k = Y.shape
    return kelpra.top_fit_model([f"s{i}" for i in range(n)], [f"t{c}" for c in range(k)], Y, P, **kw)


@pytest.mark.parametrize("mode", ["exact-newton", "exact-bfgs"])
@pytest.mark.parametrize("cal", ["linear", "addmean", "none"])
def test_one_iteration_is_the_objective_at_equal_weights(mode, cal):
    ids, names, Y, P = data()
    m = kelpra.top_fit_model(ids, names, Y, P, mode=mode, tol=1e30, calibration_mode=cal)
    Ps, Ys, *_ = topref.prepared(Y, P, cal)
    w = np.full(3, 1 / 3)
    loss, grad, _ = topref.objective(Ps, Ys, w, 1e-4)
    rep = m["report"]
    assert rep["iterations"] == 1 and rep["converged"]
    assert m["weights"] == pytest.approx([1 / 3] * 3, rel=1e-15)
    assert rep["loss"] == pytest.approx(loss, rel=1e-12) and m["train_loss"] == rep["loss"]
    assert rep["grad_norm"] == pytest.approx(np.linalg.norm(grad), rel=1e-12)


@pytest.mark.parametrize("mode", ["exact-newton", "exact-bfgs"])
def test_exact_optimisers_reach_the_lbfgsb_minimum(mode):
    ids, names, Y, P = data()
    Ps, Ys, *_ = topref.prepared(Y, P)
    l2 = 1e-3
    ref = scipy.optimize.minimize(lambda w: topref.objective(Ps, Ys, w, l2)[:2], np.full(3, 1 / 3), jac=True,
                                  method="L-BFGS-B", bounds=[(1e-12, None)] * 3,
                                  options=dict(ftol=1e-15, gtol=1e-10, maxiter=500))
    m = kelpra.top_fit_model(ids, names, Y, P, mode=mode, normalize_weights=False, l2=l2, max_iter=200, tol=1e-9)
    assert m["train_loss"] == pytest.approx(ref.fun, rel=1e-6)
    assert m["train_loss"] <= ref.fun * (1 + 1e-6)


def test_curvature_drives_newton_from_the_start():
    # Newton's first step solves (H + damping I) d = -g with the reference H.
    ids, names, Y, P = data(k=2, seed=3)
    Ps, Ys, *_ = topref.prepared(Y, P)
    w0 = np.full(2, 0.5)
    f0, g, H = topref.objective(Ps, Ys, w0, 0.0)
    d = np.linalg.solve(H + 1e-6 * np.eye(2), -g)
    w1 = np.maximum(w0 + d, 1e-12)
    f1 = topref.objective(Ps, Ys, w1, 0.0)[0]
    m = kelpra.top_fit_model(ids, names, Y, P, mode="newton", normalize_weights=False, l2=0.0, max_iter=1)
    assert f1 < f0  # the full step passes the Armijo test
    assert m["weights"] == pytest.approx(w1, rel=1e-9)
    assert m["train_loss"] == pytest.approx(f1, rel=1e-12)


@pytest.mark.parametrize("cal", ["linear", "addmean", "none"])
def test_standardizer_and_calibrations(cal):
    ids, names, Y, P = data(n=30)
    Y[:, 1] = 4.25  # constant trait: std 1.0
    m = fit(Y, P, calibration_mode=cal, mode="newton", max_iter=1)
    assert m["standardizer"]["mean"] == pytest.approx(Y.mean(0), rel=1e-12)
    assert m["standardizer"]["std"] == pytest.approx([Y[:, 0].std(), 1.0, Y[:, 2].std()], rel=1e-12)
    for c, got in enumerate(m["calibrations"]):
        if cal == "none":
            assert (got["intercept"], got["slope"]) == (0.0, 1.0)
        elif cal == "addmean":
            assert (got["intercept"], got["slope"]) == (pytest.approx(Y[:, c].mean(), rel=1e-12), 1.0)
        elif c == 1:  # constant truth: the fitted line is flat at the mean
            assert got["slope"] == pytest.approx(0.0, abs=1e-9) and got["intercept"] == pytest.approx(4.25, rel=1e-9)
        else:
            slope, intercept = np.polyfit(P[:, c], Y[:, c], 1)
            assert got["slope"] == pytest.approx(slope, rel=1e-9)
            assert got["intercept"] == pytest.approx(intercept, rel=1e-9, abs=1e-12)
        assert got["prediction_type"] == "raw_oof" and got["selected_gs_model"] == ""


def test_linear_falls_back_with_two_rows_and_flat_predictions():
    ids, names, Y, P = data(n=12)
    Y[2:, 0] = np.nan  # trait 0 observed in two rows only
    P[:, 2] = 0.5  # constant predictions of trait 2
    m = fit(Y, P, epochs=1)
    c0, c2 = m["calibrations"][0], m["calibrations"][2]
    assert (c0["intercept"], c0["slope"]) == (pytest.approx(Y[:2, 0].mean(), rel=1e-12), 1.0)
    assert c2["slope"] == 0.0 and c2["intercept"] == pytest.approx(Y[:, 2].mean(), rel=1e-12)


def test_one_missing_value_switches_every_trait_to_the_masked_fit():
    ids, names, Y, P = data(n=25)
    Y[4, 0] = np.nan
    Y[:, 2][[1, 7]] = [np.inf, -np.inf]
    m = fit(Y, P, mode="exact-newton")
    obs = np.isfinite(Y)
    mean = [Y[obs[:, c], c].mean() for c in range(3)]
    std = [Y[obs[:, c], c].std() for c in range(3)]
    assert m["standardizer"]["mean"] == pytest.approx(mean, rel=1e-12)
    assert m["standardizer"]["std"] == pytest.approx(std, rel=1e-12)
    assert m["mode"] == "minibatch-adam" and m["report"]["optimizer"] == "adam-missing-aware"
    assert m["n_train"] == 25


def test_missing_rows_are_not_counted_and_one_observed_row_fails():
    ids, names, Y, P = data(n=10)
    Y[[2, 5], :] = np.nan
    m = fit(Y, P, mode="exact-bfgs")
    assert (m["n_train"], m["mode"], m["report"]["mode"]) == (8, "minibatch-adam", "minibatch-adam")
    Y[1:, :] = np.nan
    with pytest.raises(ValueError, match=r"^missing-aware mini-batch TOP requires >=2 observed samples\.$"):
        fit(Y, P)


def test_adam_is_reproducible_by_seed():
    ids, names, Y, P = data(n=60, seed=5)
    a = fit(Y, P, mode="adam", batch_size=16, epochs=3, seed=7)
    assert fit(Y, P, mode="adam", batch_size=16, epochs=3, seed=7) == a
    assert fit(Y, P, mode="adam", batch_size=16, epochs=3, seed=8)["weights"] != a["weights"]
    whole = fit(Y, P, mode="adam", batch_size=60, epochs=3, seed=1)
    assert fit(Y, P, mode="adam", batch_size=1000, epochs=3, seed=99) == whole


def test_adam_counts_steps_over_epochs():
    ids, names, Y, P = data(n=35)
    rep = fit(Y, P, mode="minibatch_adam", tol=0.0, epochs=3, batch_size=10)["report"]
    assert (rep["iterations"], rep["converged"], rep["optimizer"]) == (12, False, "adam")
    rep = fit(Y, P, mode="adam", tol=0.0, epochs=0, batch_size=0)["report"]  # floors: 1 epoch, batches of 2
    assert rep["iterations"] == 18


def test_adam_whole_batch_matches_numpy_loss():
    # One epoch of one whole batch: the loss reported is the batch mean at w = 1/k.
    ids, names, Y, P = data(n=20)
    m = fit(Y, P, mode="adam", batch_size=20, epochs=1, tol=0.0, l2=0.0)
    Ps, Ys, *_ = topref.prepared(Y, P)
    loss, grad, _ = topref.objective(Ps, Ys, np.full(3, 1 / 3), 0.0)
    assert m["train_loss"] == pytest.approx(loss / 20, rel=1e-12)
    assert m["report"]["grad_norm"] == pytest.approx(np.linalg.norm(grad / 20), rel=1e-12)


@pytest.mark.parametrize("thr, optimizer", [(30, "newton"), (29, "adam"), (0, "adam")])
def test_auto_threshold(thr, optimizer):
    ids, names, Y, P = data(n=30)
    m = fit(Y, P, exact_threshold=thr, epochs=1, max_iter=1)
    assert m["report"]["optimizer"] == optimizer
    assert m["mode"] == {"newton": "exact-newton", "adam": "minibatch-adam"}[optimizer]


def test_single_trait_stays_one_and_weights_stay_positive():
    ids, names, Y, P = data(k=1)
    for mode in ["newton", "bfgs", "adam"]:
        assert fit(Y, P, mode=mode)["weights"] == [1.0]
    m = fit(Y * [1, 1, 1][:1], P, mode="newton", normalize_weights=False, l2=5.0)
    assert m["weights"][0] >= 1e-12


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
UNLIMITED_BACKTRACKING = """
import json, sys
from tests.stats.top.test_fit import data, fit
ids, names, Y, P = data(n=12)
m = fit(Y, P, max_backtracking=2**64 - 1, **json.loads(sys.argv[1]))
print(json.dumps([m["weights"], m["report"]]))
"""


# Line searches that fail at every trial, so that the step shrinks to 0 (or
# stays the same, for a shrink of 1 or more).
@pytest.mark.parametrize("kw", [
    dict(mode="exact-bfgs", tol=-1.0, max_iter=5),
    dict(mode="exact-newton", tol=-1.0, max_iter=50, line_search_shrink=1.0),
    dict(mode="exact-newton", tol=-1.0, max_iter=30, line_search_shrink=3.0),
    dict(mode="exact-newton", tol=-1.0, max_iter=50, line_search_c1=float("nan")),
    dict(mode="exact-bfgs", tol=-1.0, max_iter=50, line_search_c1=float("inf"), line_search_shrink=0.5),
])
def test_a_line_search_stops_once_its_step_no_longer_changes(kw):
    p = subprocess.run([sys.executable, "-c", UNLIMITED_BACKTRACKING, json.dumps(kw)], cwd=ROOT, capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    weights, report = json.loads(p.stdout)
    # the same fit as with a count of trials that the step reaches 0 (or repeats) within
    _, _, Y, P = data(n=12)
    m = fit(Y, P, max_backtracking=3000, **kw)
    assert (weights, report) == (m["weights"], m["report"])
    assert not report["converged"]
