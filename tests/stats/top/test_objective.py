"""One evaluation of the exact objective (loss, gradient, full curvature) and
one whole-population batch of minibatch Adam against the NumPy transcription,
and their processor-specific level against the portable one bit for bit, over
shapes that reach every partial block: trait counts around the four-wide
blocks and the eight-row tiles, sample counts around the four-wide lanes and
the 128-sample chunks."""
import numpy as np
import pytest

import kelpra
from tests.stats.top import topref

SHAPES = [(1, 1), (2, 3), (7, 4), (9, 5), (130, 8), (131, 10), (257, 13), (64, 16)]


def problem(n, k, scale=1.0, seed=0):
    rng = np.random.default_rng(seed + 31 * n + k)
    Ys = rng.standard_normal((n, k))
    Ps = 0.6 * Ys + 0.8 * rng.standard_normal((n, k))
    w = scale * rng.uniform(0.05, 1.0, k)
    return Ps, Ys, w


def levels(tf):
    return range(dict((f, have) for f, have, _ in tf.routes_families())["top_exact"] + 1)


@pytest.mark.parametrize("n, k", SHAPES)
def test_objective_against_numpy(tf, n, k):
    Ps, Ys, w = problem(n, k)
    loss, grad, hess = tf.top_exact_eval(Ps, Ys, w, l2=1e-3)
    want_loss, want_grad, want_hess = topref.objective(Ps, Ys, w, 1e-3)
    scale = max(1.0, abs(want_loss))
    assert abs(loss - want_loss) <= 1e-12 * scale
    np.testing.assert_allclose(grad, want_grad, rtol=1e-11, atol=1e-12 * scale)
    np.testing.assert_allclose(hess.reshape(k, k), want_hess, rtol=1e-11, atol=1e-12 * scale)


@pytest.mark.parametrize("n, k", SHAPES)
@pytest.mark.parametrize("scale", [1.0, 120.0])  # large weights: exponentials far into the subnormals
def test_levels_give_the_same_bits(tf, n, k, scale):
    Ps, Ys, w = problem(n, k, scale)
    base = tf.top_exact_eval(Ps, Ys, w, level=0)
    for level in levels(tf):
        got = tf.top_exact_eval(Ps, Ys, w, level=level)
        assert np.float64(got[0]).view(np.uint64) == np.float64(base[0]).view(np.uint64)
        for a, b in zip(got[1:], base[1:]):
            assert np.array_equal(a.view(np.uint64), b.view(np.uint64)), (level, n, k)


def test_large_weights_against_numpy(tf):
    # Most p_j underflow; the sums are those of the few near rows.
    Ps, Ys, w = problem(60, 3, 120.0)
    loss, grad, _ = tf.top_exact_eval(Ps, Ys, w)
    want_loss, want_grad, _ = topref.objective(Ps, Ys, w, 0.0)
    assert abs(loss - want_loss) <= 1e-12 * abs(want_loss)
    np.testing.assert_allclose(grad, want_grad, rtol=1e-10, atol=1e-9)


@pytest.mark.parametrize("n, k", [(2, 1), (9, 5), (131, 8), (40, 10)])
def test_whole_batch_adam_step_is_the_batch_mean_objective(n, k):
    # batch_size >= n: one batch of every row, so the first (only) step's
    # loss and gradient are the exact objective's divided by n, l2 term after.
    rng = np.random.default_rng(n + k)
    Y = rng.standard_normal((n, k)) * rng.uniform(0.5, 2.0, k)
    P = 0.7 * Y + 0.6 * rng.standard_normal((n, k))
    ids, names = [f"s{i}" for i in range(n)], [f"t{c}" for c in range(k)]
    m = kelpra.top_fit_model(ids, names, Y, P, mode="minibatch-adam", batch_size=n + 3, epochs=1, l2=1e-3)
    Ps, Ys, *_ = topref.prepared(Y, P, "linear")
    w = np.full(k, 1.0 / k)
    loss, grad, _ = topref.objective(Ps, Ys, w, 0.0)
    want_loss = loss / n + 0.5e-3 * w @ w
    want_gn = np.linalg.norm(grad / n + 1e-3 * w)
    assert m["report"]["iterations"] == 1
    assert abs(m["train_loss"] - want_loss) <= 1e-12 * abs(want_loss)
    assert abs(m["report"]["grad_norm"] - want_gn) <= 1e-11 * want_gn


@pytest.mark.parametrize("k", [3, 5, 9])
def test_adam_levels_give_the_same_bits(tf, k):
    rng = np.random.default_rng(k)
    Y = rng.standard_normal((37, k))
    P = 0.5 * Y + rng.standard_normal((37, k))
    base = tf.top_adam_fit(Y, P, batch_size=10, epochs=3, seed=5, level=0)
    for level in levels(tf):
        got = tf.top_adam_fit(Y, P, batch_size=10, epochs=3, seed=5, level=level)
        assert np.array_equal(got[0].view(np.uint64), base[0].view(np.uint64))
        assert got[1:] == base[1:] and got[3] == 12
