"""Packed bit-vector scores against scikit-learn and NumPy."""

import math

import numpy as np
import pytest
from sklearn.metrics import balanced_accuracy_score, matthews_corrcoef

import kelpra
from tests.stats.beam.binfile import to_words

SINGLE = ["score_binary_ba", "score_binary_mcc", "score_cont_mean_diff", "score_cont_corr"]
BATCH = ["score_binary_ba_mcc_batch", "score_cont_mean_diff_corr_batch"]


def stray(words, n):
    """Sets every bit at or past n, plus one extra word."""
    w = words.copy()
    cap = w.shape[-1] * 64
    for k in range(n, cap):
        w[..., k // 64] |= np.uint64(1 << (k % 64))
    return np.concatenate([w, np.full(w.shape[:-1] + (1,), np.uint64(2**64 - 1))], axis=-1)


def ref_binary(y, x):
    if x.min() == x.max() or y.min() == y.max():
        mcc = 0.0
    else:
        mcc = matthews_corrcoef(y, x)
    return mcc


def ref_ba(y, x):
    if y.min() == y.max():  # one class: the rate of that class alone
        return float(np.mean(x == y))
    return balanced_accuracy_score(y, x)


def ref_cont(y, x):
    c = x.sum()
    md = y[x == 1].mean() - y[x == 0].mean() if 0 < c < len(y) else math.nan
    corr = 0.0 if x.min() == x.max() or y.min() == y.max() else np.corrcoef(y, x)[0, 1]
    return md, corr


@pytest.mark.parametrize("n", [1, 63, 64, 65, 1000])
def test_scores_match_references_with_stray_bits(n):
    rng = np.random.default_rng(n)
    X = (rng.random((10, n)) < 0.4).astype(np.uint8)
    X[0] = 0
    X[1] = 1
    yb = (rng.random(n) < 0.5).astype(np.uint8)
    yc = rng.normal(size=n)
    W = stray(to_words(X), n)
    ba, mcc = kelpra.score_binary_ba_mcc_batch(yb, W, n)
    md, corr = kelpra.score_cont_mean_diff_corr_batch(yc, W, n)
    for i, x in enumerate(X):
        exp_mcc = ref_binary(yb, x)
        exp_md, exp_corr = ref_cont(yc, x)
        assert kelpra.score_binary_mcc(yb, W[i], n) == pytest.approx(exp_mcc, abs=1e-12)
        assert kelpra.score_binary_ba(yb, W[i], n) == pytest.approx(ref_ba(yb, x), abs=1e-12)
        assert kelpra.score_cont_corr(yc, W[i], n) == pytest.approx(exp_corr, abs=1e-12)
        got_md = kelpra.score_cont_mean_diff(yc, W[i], n)
        assert (math.isnan(got_md) and math.isnan(exp_md)) or got_md == pytest.approx(exp_md, abs=1e-12)
        # batches equal single calls exactly
        assert ba[i] == kelpra.score_binary_ba(yb, W[i], n)
        assert mcc[i] == kelpra.score_binary_mcc(yb, W[i], n)
        assert corr[i] == kelpra.score_cont_corr(yc, W[i], n)
        assert (math.isnan(md[i]) and math.isnan(got_md)) or md[i] == got_md


@pytest.mark.parametrize("rows", [10, 200])
def test_batches_equal_single_calls(rows):
    rng = np.random.default_rng(rows)
    n = 150
    W = rng.integers(0, 2**63, size=(rows, 3), dtype=np.uint64)
    yb = (rng.random(n + 7) < 0.3).astype(np.uint8)
    yb[n:] = 9  # past n: never looked at
    yc = rng.normal(size=n)
    ba, mcc = kelpra.score_binary_ba_mcc_batch(yb, W, n)
    md, corr = kelpra.score_cont_mean_diff_corr_batch(yc, W)
    assert ba.shape == mcc.shape == md.shape == corr.shape == (rows,)
    for i in range(rows):
        assert ba[i] == kelpra.score_binary_ba(yb, W[i], n)
        assert mcc[i] == kelpra.score_binary_mcc(yb, W[i], n)
        assert md[i] == kelpra.score_cont_mean_diff(yc, W[i])
        assert corr[i] == kelpra.score_cont_corr(yc, W[i])


def test_degenerate_responses_and_vectors():
    y1 = np.ones(10, np.uint8)
    y0 = np.zeros(10, np.uint8)
    v = np.array([0b1111], np.uint64)  # four of ten set
    assert kelpra.score_binary_mcc(y1, v) == 0.0
    assert kelpra.score_binary_ba(y1, v) == pytest.approx(0.4)  # true-positive rate
    assert kelpra.score_binary_ba(y0, v) == pytest.approx(0.6)  # true-negative rate
    full = np.array([2**10 - 1], np.uint64)
    yc = np.arange(10.0)
    assert kelpra.score_cont_corr(yc, full) == 0.0
    assert math.isnan(kelpra.score_cont_mean_diff(yc, full))
    const = np.full(10, 2.0)
    assert kelpra.score_cont_corr(const, v) == 0.0
    assert kelpra.score_cont_mean_diff(const, v) == 0.0
    nan_y = yc.copy()
    nan_y[2] = math.nan
    assert kelpra.score_cont_corr(nan_y, v) == 0.0
    assert math.isnan(kelpra.score_cont_mean_diff(nan_y, v))


def test_zero_samples_give_nan():
    w = np.zeros(1, np.uint64)
    for name in SINGLE:
        y = np.zeros(0, np.uint8 if "binary" in name else np.float64)
        assert math.isnan(getattr(kelpra, name)(y, w))
        assert math.isnan(getattr(kelpra, name)(y[:0], w, 0))
    a, b = kelpra.score_binary_ba_mcc_batch(np.zeros(3, np.uint8), np.zeros((2, 1), np.uint64), 0)
    assert np.isnan(a).all() and np.isnan(b).all() and a.shape == (2,)
    a, b = kelpra.score_cont_mean_diff_corr_batch(np.zeros(3), np.zeros((0, 1), np.uint64))
    assert a.shape == b.shape == (0,)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kelpra.score_binary_mcc(np.zeros(65, np.uint8), np.zeros(1, np.uint64)),
         "score_binary_mcc: n_samples=65 exceeds bit capacity=64 (1 words)"),
        (lambda: kelpra.score_cont_corr(np.zeros(3), np.zeros(1, np.uint64), 4),
         "score_cont_corr: n_samples=4 exceeds y length=3"),
        (lambda: kelpra.score_binary_mcc(np.array([0, 1, 0, 2], np.uint8), np.zeros(1, np.uint64)),
         "score_binary_mcc: y must be binary 0/1; found y[3]=2"),
        (lambda: kelpra.score_binary_ba_mcc_batch(np.array([0, 7], np.uint8), np.zeros((1, 1), np.uint64)),
         "score_binary_ba_mcc_batch: y must be binary 0/1; found y[1]=7"),
        (lambda: kelpra.score_binary_ba_mcc_batch(np.zeros(130, np.uint8), np.zeros((1, 2), np.uint64)),
         "score_binary_ba_mcc_batch: bits row_words=2 is smaller than required 3 for n_samples=130"),
        (lambda: kelpra.score_cont_mean_diff_corr_batch(np.zeros(0), np.zeros((2, 0), np.uint64)),
         "score_cont_mean_diff_corr_batch: bits row_words=0 is smaller than required 1 for n_samples=0"),
    ],
)
def test_messages(call, message):
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == message


def test_binary_check_stops_at_n_and_conversion_errors():
    y = np.array([1, 0, 1, 2], np.uint8)
    assert kelpra.score_binary_mcc(y, np.array([0b101], np.uint64), 3) == 1.0
    with pytest.raises(TypeError, match="y"):
        kelpra.score_binary_mcc(np.zeros(3), np.zeros(1, np.uint64))
    with pytest.raises(TypeError, match="bits"):
        kelpra.score_cont_corr(np.zeros(3), np.zeros((1, 1), np.uint64))
    with pytest.raises(OverflowError):
        kelpra.score_cont_corr(np.zeros(3), np.zeros(1, np.uint64), -1)
    strided = np.zeros(20)
    strided[::2] = np.arange(10.0)
    v = np.array([0b1100000000], np.uint64)
    assert kelpra.score_cont_corr(strided[::2], v) == kelpra.score_cont_corr(np.arange(10.0), v)
