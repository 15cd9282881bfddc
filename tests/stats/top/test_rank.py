"""Ranking candidates against a NumPy transcription of the distance."""
import numpy as np
import pytest

import kelpra
from tests.stats.top import topref
from tests.stats.top.test_fit import data


@pytest.fixture(scope="module")
def setup():
    ids, names, Y, P = data(n=30, seed=11)
    model = kelpra.top_fit_model(ids, names, Y, P, l2=1e-3)
    rng = np.random.default_rng(4)
    C = np.asfortranarray(P[::-1] + 0.1 * rng.standard_normal(P.shape))  # any layout
    return model, ids, names, Y, P, C


def test_distances_against_numpy(setup):
    model, ids, names, Y, P, C = setup
    cids = [f"c{i}" for i in range(len(C))]
    target = np.array([0.3, np.nan, -2.5])
    r = kelpra.top_rank_to_target_values(model, names, cids, C, target)
    d = topref.rank_distances(model, C, target)
    order = np.argsort(d, kind="stable")
    assert [x["sample_id"] for x in r["records"]] == [cids[i] for i in order]
    assert [x["distance"] for x in r["records"]] == pytest.approx(d[order], rel=1e-12)
    assert [x["similarity"] for x in r["records"]] == pytest.approx(np.exp(-d[order]), rel=1e-12)
    assert [x["rank"] for x in r["records"]] == list(range(1, len(C) + 1))
    assert r["records"][0]["pred_traits_raw"] == C[order[0]].tolist()
    assert list(r) == ["target_values", "records"] and r["target_values"][0] == 0.3
    assert list(r["records"][0]) == ["sample_id", "distance", "similarity", "rank", "pred_traits_raw",
                                     "pred_traits_calibrated"]


def test_target_sample_own_row_ranks_first(setup):
    model, ids, names, Y, P, C = setup
    Y = Y.copy()
    Y[7, 1] = np.nan
    # Candidate "me" predicts exactly the calibrated inverse of the target's truth.
    slope = np.array([c["slope"] for c in model["calibrations"]])
    inter = np.array([c["intercept"] for c in model["calibrations"]])
    me = np.where(np.isfinite(Y[7]), (Y[7] - inter) / slope, 123.0)
    cand = np.vstack([C[:5], me])
    r = kelpra.top_rank_to_target_sample(model, ids, names, Y, P, [f"c{i}" for i in range(5)] + ["me"], cand, "s7")
    first = r["records"][0]
    assert first["sample_id"] == "me" and first["distance"] == pytest.approx(0.0, abs=1e-12)
    d = topref.rank_distances(model, cand, Y[7])
    assert sorted(x["distance"] for x in r["records"]) == pytest.approx(sorted(d), rel=1e-12, abs=1e-15)
    assert list(r) == ["target_sample_id", "records"] and r["target_sample_id"] == "s7"


def test_ties_keep_input_order_and_nan_sorts_last(setup):
    model, ids, names, Y, P, C = setup
    row = C[0]
    cand = np.array([row + 5, [np.nan, 0, 0], row, row + [np.inf, 0, 0], row, row + 1])
    cids = ["far", "nan", "a", "inf", "b", "near"]
    r = kelpra.top_rank_to_target_values(model, names, cids, cand, [1.0, 2.0, 3.0])
    got = [x["sample_id"] for x in r["records"]]
    assert got.index("a") + 1 == got.index("b")
    assert got[-2:] == ["inf", "nan"] and np.isnan(r["records"][-1]["distance"])
    assert r["records"][-2]["similarity"] == 0.0


@pytest.mark.parametrize("call, msg", [
    (lambda m, n: kelpra.top_rank_to_target_values(m, n, [], np.zeros((0, 3)), [np.nan] * 3),
     "target values are all missing/non-finite after standardization."),
    (lambda m, n: kelpra.top_rank_to_target_values(m, n, ["a"], np.zeros((2, 3)), [0.0] * 3),
     "candidate_ids length mismatch: 1 vs candidate rows=2"),
    (lambda m, n: kelpra.top_rank_to_target_values(m, n[:2], ["a"], np.zeros((1, 3)), [0.0] * 3),
     "trait_names length mismatch: 2 vs candidate cols=3"),
    (lambda m, n: kelpra.top_rank_to_target_values(m, n, ["a"], np.zeros((1, 3)), [0.0] * 2),
     "target_values length mismatch: 2 vs traits=3"),
    (lambda m, n: kelpra.top_rank_to_target_values(m, ["a", "b"], ["a"], np.zeros((1, 2)), [0.0] * 2),
     "TopModel weight dimension mismatch."),
])
def test_values_refusals(setup, call, msg):
    with pytest.raises(ValueError) as e:
        call(setup[0], setup[2])
    assert str(e.value) == msg


def test_sample_refusals(setup):
    model, ids, names, Y, P, C = setup
    cases = [
        ((ids, names, Y, P[:-1], ids, C, "s1"), "training matrix shape mismatch: y_true=(30,3) vs y_pred_oof=(29,3)"),
        ((ids[:-1], names, Y, P, ids, C, "s1"), "train_sample_ids length mismatch: 29 vs matrix rows=30"),
        ((ids, names[:1], Y, P, ids, C, "s1"), "trait_names length mismatch: 1 vs matrix cols=3"),
        ((ids, names, Y, P, ids, C[:, :2], "s1"), "candidate matrix trait count mismatch: 2 vs training traits=3"),
        ((ids, names, Y, P, ids, C, " s1"), "target sample not found:  s1"),
        ((ids, names, Y, np.where(np.arange(3) == 2, np.inf, P), ids, C, "s1"), "y_pred_oof_raw[2] is not finite."),
    ]
    for args, msg in cases:
        with pytest.raises(ValueError) as e:
            kelpra.top_rank_to_target_sample(model, *args)
        assert str(e.value) == msg
