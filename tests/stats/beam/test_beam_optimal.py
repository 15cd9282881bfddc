"""Beam searches with a beam wide enough to hold every level against brute
force over itertools.combinations, in this process and with branch-and-bound
forced on and off in fresh interpreters (the switches are read once)."""

import itertools
import math
import os
import tempfile

import numpy as np
import pytest
from sklearn.metrics import matthews_corrcoef

import kelpra
from tests.math.helpers import run_python
from tests.stats.beam.binfile import write_bin

CASES = 300


def mcc_counts(y, A):
    """MCC of every row of A (0/1) from its confusion counts."""
    A = np.atleast_2d(A).astype(np.int64)
    tp = A @ y.astype(np.int64)
    fp = A.sum(axis=1) - tp
    fn = int(y.sum()) - tp
    tn = len(y) - tp - fp - fn
    d = (tp + fp).astype(float) * (tp + fn) * (tn + fp) * (tn + fn)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(d > 0, (tp * tn - fp * fn) / np.sqrt(np.where(d > 0, d, 1.0)), 0.0)


def abs_corr(y, A):
    """|corr(y, row)| of every row of A, 0 for a constant row or response."""
    A = np.atleast_2d(A).astype(float)
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.abs(np.corrcoef(np.vstack([y, A]))[0, 1:])
    return np.where(np.isnan(r), 0.0, r)


def make_case(rng):
    n_rows = int(rng.integers(1, 11))
    n = int(rng.integers(5, 201))
    dens = rng.uniform(0.2, 0.9)
    X = (rng.random((n_rows, n)) < dens).astype(np.uint8)
    if rng.random() < 0.3 and n_rows > 1:  # repeated rows give ties
        X[-1] = X[0]
    max_pick = int(rng.integers(1, 4))
    return X, max_pick


def brute(X, max_pick, score):
    """(best score, fewest rows reaching it within 1e-12)."""
    best, sizes = -math.inf, {}
    for k in range(1, min(max_pick, len(X)) + 1):
        combos = np.array(list(itertools.combinations(range(len(X)), k)))
        top = float(np.max(score(np.bitwise_and.reduce(X[combos], axis=1))))
        sizes[k] = top
        best = max(best, top)
    fewest = min(k for k, v in sizes.items() if v >= best - 1e-12)
    return best, fewest


def check_cases(seed, count, folder, sklearn_check=True):
    rng = np.random.default_rng(seed)
    path = os.path.join(folder, "case.bin")
    for case in range(count):
        X, max_pick = make_case(rng)
        n = X.shape[1]
        write_bin(path, X, pad_junk=True)
        width = 256  # at least C(10, k) for every k <= 3
        yb = (rng.random(n) < rng.uniform(0.1, 0.9)).astype(np.uint8)
        yc = rng.normal(size=n) if case % 2 else rng.integers(0, 4, size=n).astype(np.float64)
        for y, fn, score in (
            (yb, kelpra.beam_search_and_binary_mcc_bin, lambda x: mcc_counts(yb, x)),
            (yc, kelpra.beam_search_and_continuous_corr_bin, lambda x: abs_corr(yc, x)),
        ):
            rows, got = fn(path, y, max_pick, width)
            best, fewest = brute(X, max_pick, score)
            where = f"case {case} seed {seed}: {rows} {got} vs {best}"
            assert abs(got - best) <= 1e-12, where
            assert len(rows) == fewest and rows == sorted(set(rows)), where
            x = np.bitwise_and.reduce(X[rows], axis=0)
            assert abs(float(score(x)[0]) - got) <= 1e-12, where
            if sklearn_check and y is yb and x.min() != x.max() and yb.min() != yb.max():
                assert abs(matthews_corrcoef(yb, x) - got) <= 1e-12, where


def test_optimal_in_process(tmp_path):
    check_cases(1, CASES, str(tmp_path))


@pytest.mark.parametrize("switch", ["KELPRA_BEAM_FORCE_BNB", "KELPRA_BEAM_DISABLE_BNB"])
def test_optimal_with_branch_and_bound_switched(switch):
    with tempfile.TemporaryDirectory() as d:
        run_python(
            "from tests.stats.beam.test_beam_optimal import check_cases\n"
            f"check_cases(2, {CASES}, {d!r}, sklearn_check=False)\n",
            env={switch: "1"},
        )
