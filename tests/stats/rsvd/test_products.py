import numpy as np
import pytest
import scipy.linalg

import kelpra
from tests.stats.rsvd.rsvdref import balding_nichols, called_frequency, centred, exact_svd, one_blas_thread

K = kelpra


def small(rng, m=37, n=29, l=5, missing=0.1):
    g = rng.integers(0, 3, size=(m, n)).astype(np.uint8)
    g[rng.random((m, n)) < missing] = 3
    g[0, :] = 3  # a row without calls
    g[1, 3] = 7  # any other byte counts as its number
    f = rng.uniform(0, 0.5, m).astype(np.float32)
    return g, f


def layouts(g):
    """The same codes as a C array, a Fortran array and a slice of a bigger one."""
    big = np.full((g.shape[0] * 2, g.shape[1] + 3), 9, np.uint8)
    big[::2, 1:-2] = g
    return {"C": g, "F": np.asfortranarray(g), "sliced": big[::2, 1:-2]}


@pytest.mark.parametrize("layout", ["C", "F", "sliced"])
def test_products_match_numpy_in_every_layout(layout):
    rng = np.random.default_rng(5)
    g, f = small(rng, m=67, n=45, l=21)
    gl = layouts(g)[layout]
    a = centred(g, f)
    om_n = rng.standard_normal((45, 21)).astype(np.float32)
    om_m = rng.standard_normal((67, 21)).astype(np.float32)
    y = K.admx_multiply_a_omega(gl, om_n, f)
    z = K.admx_multiply_at_omega(gl, om_m, f)
    np.testing.assert_allclose(y, a @ om_n, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(z, a.T @ om_m, rtol=1e-5, atol=1e-4)
    assert not y[0].any()
    # omega and f in any layout for the new-array forms
    y2 = K.admx_multiply_a_omega(gl, np.asfortranarray(om_n), np.repeat(f, 2)[::2])
    assert np.array_equal(y, y2)
    out = np.empty((67, 21), np.float32)
    K.admx_multiply_a_omega_inplace(gl, om_n, f, out)
    assert np.array_equal(out, y)  # the same bits
    for tile in (None, 0, 1, 3, 45 + 5):
        zo = np.full((45, 21), np.nan, np.float32)
        K.admx_multiply_at_omega_inplace(gl, om_m, f, zo, tile_cols=tile)
        np.testing.assert_allclose(zo, a.T @ om_m, rtol=1e-5, atol=1e-4)
    gs = np.empty((67, 21), np.float32)
    yo = np.empty((45, 21), np.float32)
    K.admx_rsvd_power_step_inplace(gl, om_n, f, yo, gs, tile_cols=7)
    assert np.array_equal(gs, y)
    ref = a.T @ (a @ om_n.astype(np.float64))
    np.testing.assert_allclose(yo, ref, rtol=1e-4, atol=1e-3 * np.abs(ref).max())


def test_strided_f_and_transposed_out():
    rng = np.random.default_rng(2)
    g, f = small(rng)
    om = rng.standard_normal((29, 5)).astype(np.float32)
    y = K.admx_multiply_a_omega(g, om, np.repeat(f, 2)[::2])
    assert np.array_equal(y, K.admx_multiply_a_omega(g, om, f))
    out = np.empty((5, 37), np.float32)  # row-major, M*l elements
    K.admx_multiply_a_omega_inplace(g, om, f, out)
    assert np.array_equal(out.reshape(37, 5), y)


def test_empty_splits():
    rng = np.random.default_rng(3)
    f0 = np.zeros(0, np.float32)
    assert K.admx_multiply_a_omega(np.zeros((0, 4), np.uint8), np.ones((4, 3), np.float32), f0).shape == (0, 3)
    z = K.admx_multiply_at_omega(np.zeros((0, 4), np.uint8), np.ones((0, 3), np.float32), f0)
    assert z.shape == (4, 3) and not z.any()
    g, f = small(rng, n=6)
    y = K.admx_multiply_a_omega(g[:, :0], np.ones((0, 2), np.float32), f)
    assert y.shape == (37, 2) and not y.any()
    assert K.admx_multiply_at_omega(g[:, :0], np.ones((37, 2), np.float32), f).shape == (0, 2)
    # l = 0 and N = 0 give the empty or zero result of their shape
    assert K.admx_multiply_a_omega(g, np.ones((6, 0), np.float32), f).shape == (37, 0)
    assert K.admx_multiply_at_omega(g, np.ones((37, 0), np.float32), f).shape == (6, 0)
    assert K.admx_multiply_at_omega_inplace(g, np.ones((37, 0), np.float32), f, np.ones((6, 0), np.float32)) is None
    gs = np.full((37, 2), 5, np.float32)
    K.admx_rsvd_power_step_inplace(g[:, :0], np.ones((0, 2), np.float32), f, np.ones((0, 2), np.float32), gs)
    assert not gs.any()
    out = np.full((6, 2), 5, np.float32)
    K.admx_multiply_at_omega_inplace(g[:0], np.ones((0, 2), np.float32), f[:0], out)
    assert not out.any()


def _msg(fn, *args, **kw):
    with pytest.raises(Exception) as e:
        fn(*args, **kw)
    return type(e.value).__name__, str(e.value)


def test_messages_in_order():
    g = np.zeros((4, 3), np.uint8)
    f = np.zeros(4, np.float32)
    f5 = np.zeros(5, np.float32)
    fs = np.zeros(8, np.float32)[::2]
    o = lambda r, c: np.zeros((r, c), np.float32)
    F = lambda r, c: np.asfortranarray(o(r, c))
    R = "RuntimeError"
    cases = [
        (K.admx_multiply_a_omega, (g, o(4, 2), f5), "shape mismatch: G is (4,3), omega is (4,2), expected omega rows == G cols"),
        (K.admx_multiply_a_omega, (g, o(3, 2), f5), "shape mismatch: f length=5 expected 4"),
        (K.admx_multiply_at_omega, (g, o(3, 2), f5), "shape mismatch: G is (4,3), omega is (3,2), expected omega rows == G rows"),
        (K.admx_multiply_at_omega, (g, o(4, 2), f5), "shape mismatch: f length=5 expected 4"),
        (K.admx_multiply_a_omega_inplace, (g, F(2, 3), fs, F(2, 2)), "output not contiguous"),
        (K.admx_multiply_a_omega_inplace, (g, F(2, 3), fs, o(2, 2)), "omega not contiguous"),
        (K.admx_multiply_a_omega_inplace, (g, o(2, 3), fs, o(2, 2)), "f not contiguous"),
        (K.admx_multiply_a_omega_inplace, (g, o(2, 3), f5, o(2, 2)), "shape mismatch: f length=5 expected 4"),
        (K.admx_multiply_a_omega_inplace, (g, o(2, 4), f, o(2, 2)), "shape mismatch: omega length=8 expected 12"),
        (K.admx_multiply_a_omega_inplace, (g, o(3, 2), f, o(2, 2)), "shape mismatch: out length=4 expected 8"),
        (K.admx_multiply_at_omega_inplace, (g, F(3, 2), fs, F(2, 2)), "shape mismatch: G rows=4, omega rows=3"),
        (K.admx_multiply_at_omega_inplace, (g, F(4, 2), fs, F(2, 2)), "output not contiguous"),
        (K.admx_multiply_at_omega_inplace, (g, F(4, 2), fs, o(2, 2)), "omega not contiguous"),
        (K.admx_multiply_at_omega_inplace, (g, o(4, 2), fs, o(2, 2)), "f not contiguous"),
        (K.admx_multiply_at_omega_inplace, (g, o(4, 2), f5, o(2, 2)), "shape mismatch: f length=5 expected 4"),
        (K.admx_multiply_at_omega_inplace, (g, o(4, 2), f, o(2, 2)), "shape mismatch: out length=4 expected 6"),
        (K.admx_rsvd_power_step_inplace, (g, F(2, 3), fs, F(2, 2), F(2, 2)), "g_small_out not contiguous"),
        (K.admx_rsvd_power_step_inplace, (g, F(2, 3), fs, F(2, 2), o(2, 2)), "y_out not contiguous"),
        (K.admx_rsvd_power_step_inplace, (g, F(2, 3), fs, o(2, 2), o(2, 2)), "omega not contiguous"),
        (K.admx_rsvd_power_step_inplace, (g, o(2, 3), fs, o(2, 2), o(2, 2)), "f not contiguous"),
        (K.admx_rsvd_power_step_inplace, (g, o(2, 3), f5, o(2, 2), o(2, 2)), "shape mismatch: f length=5 expected 4"),
        (K.admx_rsvd_power_step_inplace, (g, o(2, 4), f, o(2, 2), o(2, 2)), "shape mismatch: omega length=8 expected 12"),
        (K.admx_rsvd_power_step_inplace, (g, o(3, 2), f, o(2, 2), o(2, 2)), "shape mismatch: out length=4 expected 8"),
    ]
    for fn, args, text in cases:
        assert _msg(fn, *args) == (R, text), (fn.__name__, text)
    with pytest.raises(OverflowError):
        K.admx_multiply_at_omega_inplace(g, o(4, 2), f, o(3, 2), tile_cols=-1)
    with pytest.raises(TypeError):
        K.admx_multiply_a_omega(g.astype(np.int8), o(3, 2), f)


def test_power_step_wrong_y_out_fails_after_g_small_out():
    rng = np.random.default_rng(4)
    g, f = small(rng)
    om = rng.standard_normal((29, 5)).astype(np.float32)
    gs = np.zeros((37, 5), np.float32)
    yo = np.full((28, 5), 7, np.float32)
    assert _msg(K.admx_rsvd_power_step_inplace, g, om, f, yo, gs) == (
        "RuntimeError", "shape mismatch: out length=140 expected 145")
    assert np.array_equal(gs, K.admx_multiply_a_omega(g, om, f))
    assert (yo == 7).all()


def numpy_rsvd(g, f, k, l, power, seed=0):
    """A randomized SVD in NumPy around the uint8 products (QR between steps)."""
    rng = np.random.default_rng(seed)
    m, n = g.shape
    with one_blas_thread():
        return _numpy_rsvd(g, f, k, l, power, rng)


def _numpy_rsvd(g, f, k, l, power, rng):
    m, n = g.shape
    om = rng.standard_normal((n, l)).astype(np.float32)
    q = np.linalg.qr(K.admx_multiply_a_omega(g, om, f))[0].astype(np.float32)
    for _ in range(power):
        z = np.linalg.qr(K.admx_multiply_at_omega(g, q, f))[0].astype(np.float32)
        q = np.linalg.qr(K.admx_multiply_a_omega(g, z, f))[0].astype(np.float32)
    bt = K.admx_multiply_at_omega(g, q, f).astype(np.float64)  # (Q^T A)^T
    u_small, s, vt = np.linalg.svd(bt.T, full_matrices=False)
    return q @ u_small[:, :k], s[:k], vt[:k].T


def test_numpy_driven_rsvd_matches_exact_svd():
    rng = np.random.default_rng(11)
    g = balding_nichols(rng, 8000, [150, 150, 150, 150], fst=0.1)
    f = called_frequency(g)
    u, s, v = numpy_rsvd(g, f, k=10, l=20, power=5)
    a = centred(g, f)
    se, ve, ue = exact_svd(a, 4)
    top = 3  # separated from the bulk: four populations
    assert se[top - 1] / se[top] > 1.5
    ue = ue[:, :top]
    np.testing.assert_allclose(s[:top], se[:top], rtol=1e-4)
    assert scipy.linalg.subspace_angles(u[:, :top], ue).max() < 1e-3
    assert scipy.linalg.subspace_angles(v[:, :top], ve[:, :top]).max() < 1e-3


def sequential_f32(d, called, om):
    """The sum over axis 0 of d[k] * om[k], each product rounded to float32 and
    added in index order from +0 (d: (K, R) centred values, om: (K, l));
    missing entries add nothing. Gives (R, l)."""
    acc = np.zeros((d.shape[1], om.shape[1]), np.float32)
    for k in range(d.shape[0]):
        prod = om[k][None, :] * d[k][:, None]
        acc = acc + np.where(called[k][:, None], prod, np.float32(0))
    return acc


@pytest.mark.parametrize("l", [1, 4, 7, 20, 29])
def test_rules_add_in_order_bit_for_bit(l):
    # The row rule and the sample rule fix the order of every sum: a float32
    # transcription of it gives the same bits, for sketch widths that fill
    # whole vector blocks and ones that do not.
    rng = np.random.default_rng(l)
    g, f = small(rng, m=53, n=41)
    called = g != 3
    d = g.astype(np.float32) - (f + f)[:, None]
    om_n = rng.standard_normal((41, l)).astype(np.float32)
    om_m = rng.standard_normal((53, l)).astype(np.float32)
    y = K.admx_multiply_a_omega(g, om_n, f)
    z = K.admx_multiply_at_omega(np.asfortranarray(g), om_m, f)
    assert np.array_equal(y, sequential_f32(d.T, called.T, om_n))
    assert np.array_equal(z, sequential_f32(d, called, om_m))


def test_missing_calls_skip_non_finite_omega():
    # A missing call adds nothing, even against an infinite or NaN entry
    # (where a product with 0 would give NaN).
    rng = np.random.default_rng(9)
    g, f = small(rng, m=12, n=10, l=6, missing=0.0)
    g[2, 4] = 3
    g[7, 1] = 3
    om_n = rng.standard_normal((10, 6)).astype(np.float32)
    om_n[4, 2] = np.inf
    y = K.admx_multiply_a_omega(g, om_n, f)
    assert np.isfinite(y[2]).all() and not np.isfinite(y[3, 2])
    om_m = rng.standard_normal((12, 6)).astype(np.float32)
    om_m[7, 3] = np.nan
    for tile in (None, 1):
        z = np.zeros((10, 6), np.float32)
        K.admx_multiply_at_omega_inplace(g, om_m, f, z, tile_cols=tile)
        assert np.isfinite(z[1]).all() and np.isnan(z[0, 3])
    a = centred(g, f)
    np.testing.assert_allclose(y[2], a[2] @ np.where(np.isfinite(om_n), om_n, 0), rtol=1e-5, atol=1e-5)


def test_reversed_and_strided_omega_views():
    rng = np.random.default_rng(10)
    g, f = small(rng, m=30, n=26, l=9)
    a = centred(g, f)
    big_n = rng.standard_normal((52, 9)).astype(np.float32)
    big_m = rng.standard_normal((60, 9)).astype(np.float32)
    for om_n, om_m in [(big_n[::-2], big_m[::-2]), (big_n[1::2, ::1], big_m[::2])]:
        np.testing.assert_allclose(K.admx_multiply_a_omega(g, om_n, f), a @ om_n, rtol=1e-5, atol=1e-4)
        np.testing.assert_allclose(K.admx_multiply_at_omega(g, om_m, f), a.T @ om_m, rtol=1e-5, atol=1e-4)
