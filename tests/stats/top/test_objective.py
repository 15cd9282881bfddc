"""One evaluation of the exact objective (loss, gradient, full curvature)
against the NumPy transcription, and its processor-specific level against the
portable one bit for bit, over shapes that reach every partial block: trait
counts around the four-wide blocks and the eight-row tiles, sample counts
around the four-wide lanes and the 128-sample chunks."""
import numpy as np
import pytest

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
