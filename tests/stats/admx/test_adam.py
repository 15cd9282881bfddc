"""Adam moves of P and Q against a transcription of the element rule."""
import numpy as np
import pytest

import kelpra
from tests.stats.admx.admxref import adam

F32 = np.float32
STEPS = [0, 1, 7, 2**31 + 5, 2**40]
SETTINGS = dict(alpha=0.05, beta1=0.8, beta2=0.88, epsilon=1e-8)


def arrays(rng, rows, k, dtype):
    x = rng.dirichlet(np.ones(k), rows).astype(dtype)
    e = rng.dirichlet(np.ones(k), rows).astype(dtype)
    m = (rng.normal(size=(rows, k)) * 0.01).astype(dtype)
    v = (rng.random((rows, k)) * 0.001).astype(dtype)
    return x, e, m, v


def bits(a):
    return np.ascontiguousarray(a).view({4: np.uint32, 8: np.uint64}[a.dtype.itemsize])


@pytest.mark.parametrize("t", STEPS)
@pytest.mark.parametrize("which", ["p", "q"])
def test_float64_forms_bit_for_bit(which, t):
    x, e, m, v = arrays(np.random.default_rng(t % 1000 + 3), 23, 4, np.float64)
    ref = adam(x, e, m, v, **SETTINGS, t=t, renorm=which == "q", threshold=1e-14)
    got = getattr(kelpra, f"admx_adam_update_{which}")(x, e, m, v, *SETTINGS.values(), t)
    for a, b in zip(got, ref):
        assert np.array_equal(bits(a), bits(b))
    x2, m2, v2 = x.copy(), m.copy(), v.copy()
    assert getattr(kelpra, f"admx_adam_update_{which}_inplace")(x2, e, m2, v2, *SETTINGS.values(), t) is None
    for a, b in zip((x2, m2, v2), ref):
        assert np.array_equal(bits(a), bits(b))


@pytest.mark.parametrize("t", STEPS)
@pytest.mark.parametrize("which", ["p", "q"])
def test_float32_forms_bit_for_bit(which, t):
    x, e, m, v = arrays(np.random.default_rng(t % 1000 + 5), 19, 3, F32)
    s = {k: F32(v_) for k, v_ in SETTINGS.items()}
    ref = adam(x, e, m, v, **s, t=t, renorm=which == "q", threshold=F32(1e-8))
    assert ref[0].dtype == F32
    x2, m2, v2 = x.copy(), m.copy(), v.copy()
    getattr(kelpra, f"admx_adam_update_{which}_inplace_f32")(x2, e, m2, v2, *SETTINGS.values(), t)
    for a, b in zip((x2, m2, v2), ref):
        assert np.array_equal(bits(a), bits(b))


def test_edge_cases():
    x, e, m, v = arrays(np.random.default_rng(1), 4, 3, np.float64)
    # A NaN Q proposal: the row becomes 1/K, that entry's moments NaN.
    e[2, 1] = np.nan
    q, mq, vq = kelpra.admx_adam_update_q(x, e, m, v, 0.1, 0.9, 0.99, 1e-8, 3)
    np.testing.assert_array_equal(q[2], np.full(3, 1 / 3))
    assert np.isnan(mq[2, 1]) and np.isnan(vq[2, 1]) and not np.isnan(mq[2, [0, 2]]).any()
    p, _, _ = kelpra.admx_adam_update_p(x, e, m, v, 0.1, 0.9, 0.99, 1e-8, 3)
    assert np.isnan(p[2, 1]) and np.isfinite(np.delete(p.ravel(), 7)).all()
    # Proposal = current, zero moments: only the clamp acts.
    z = np.zeros_like(x)
    y = np.array([[0.0, 0.5, 1.0]])
    p, mp, vp = kelpra.admx_adam_update_p(y, y, z[:1], z[:1], 0.1, 0.9, 0.99, 1e-8, 0)
    np.testing.assert_array_equal(p, [[1e-5, 0.5, 0.99999]])
    assert not mp.any() and not vp.any()
    # Big steps hit the bounds; a row all at one bound becomes 1/K.
    q, _, _ = kelpra.admx_adam_update_q(np.full((1, 4), 0.5), np.full((1, 4), 5.0), np.zeros((1, 4)),
                                        np.zeros((1, 4)), 10.0, 0.9, 0.99, 1e-8, 1)
    np.testing.assert_array_equal(q, np.full((1, 4), 0.25))
    # K = 1: every entry 1.
    q, _, _ = kelpra.admx_adam_update_q(x[:, :1].copy(), e[:, :1].copy(), m[:, :1].copy(), v[:, :1].copy(), 0.1,
                                        0.9, 0.99, 1e-8, 2)
    assert np.all(q == 1.0)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes(shape):
    z = np.zeros(shape)
    for which in ("p", "q"):
        out = getattr(kelpra, f"admx_adam_update_{which}")(z, z, z, z, 0.1, 0.9, 0.99, 1e-8, 1)
        assert [a.shape for a in out] == [shape] * 3
        assert getattr(kelpra, f"admx_adam_update_{which}_inplace")(z.copy(), z, z.copy(), z.copy(), 0.1, 0.9, 0.99,
                                                                     1e-8, 1) is None
        zf = z.astype(F32)
        assert getattr(kelpra, f"admx_adam_update_{which}_inplace_f32")(zf.copy(), zf, zf.copy(), zf.copy(), 0.1,
                                                                         0.9, 0.99, 1e-8, 1) is None
