import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes, write_fileset
from tests.stats.rsvd.rsvdref import balding_nichols, one_blas_thread

K = kelpra
BED_OF_COUNT = np.array([0, 2, 3, 1], np.uint8)  # 0, 1, 2 copies and missing as .bed codes


def decoded(codes, samples):
    """(A in float64, row_maf float32, row_flip, D) over the listed samples,
    counted in NumPy from the .bed codes."""
    c = codes[:, samples]
    called = c != 1
    v = np.choose(c, [0, 0, 1, 2]).astype(np.float64)
    n = called.sum(1)
    p = np.where(n > 0, np.where(called, v, 0).sum(1) / np.maximum(2 * n, 1), 0.0)
    flip = p > 0.5
    maf = np.where(flip, 1 - p, p)
    maf32 = maf.astype(np.float32)
    d = np.sum(np.where(n > 0, 2 * maf * (1 - maf), 0.0))
    v = np.where(flip[:, None], 2 - v, v)
    two_maf = (maf32 + maf32).astype(np.float64)
    a = np.where(called, v - two_maf[:, None], 0.0)
    return a, maf32, flip, d


def top_eig(a, d, top):
    with one_blas_thread():
        lam, vec = np.linalg.eigh(a.T @ a / d)
    return lam[::-1][:top], vec[:, ::-1][:, :top]


def abs_corr(x, y):
    return np.abs([np.corrcoef(x[:, j], y[:, j])[0, 1] for j in range(x.shape[1])])


@pytest.fixture(scope="module")
def fileset(tmp_path_factory):
    rng = np.random.default_rng(21)
    g = balding_nichols(rng, 3000, [70, 60, 50, 60], fst=0.12, missing=0.02)
    codes = BED_OF_COUNT[g]
    prefix = write_fileset(tmp_path_factory.mktemp("rsvd") / "sim", codes)
    packed, _, maf, _, n = K.load_bed_2bit_packed(prefix)
    return {"codes": codes, "packed": packed, "maf": maf, "n": n}


def test_matches_exact_eigendecomposition_and_grm(fileset):
    codes, packed, n = fileset["codes"], fileset["packed"], fileset["n"]
    ev, vecs, maf, flip = K.rsvd_packed_subset(packed, n, 5)
    a, maf_ref, flip_ref, d = decoded(codes, np.arange(n))
    assert np.array_equal(maf, maf_ref) and np.array_equal(flip, flip_ref) and flip.any()
    assert ev.dtype == np.float32 and ev.shape == (5,) and vecs.shape == (n, 5) and vecs.flags.c_contiguous
    assert np.all(np.diff(ev) <= 0)
    lam, vec = top_eig(a, d, 6)
    top = 3  # four populations: three values clear of the bulk
    assert lam[top - 1] / lam[top] > 1.5
    np.testing.assert_allclose(ev[:top], lam[:top], rtol=1e-4)
    assert abs_corr(vecs[:, :top], vec[:, :top]).min() >= 0.999
    grm = K.grm_packed_f32(packed, n, K.bed_packed_row_flip_mask(packed, n), fileset["maf"], method=1)
    with one_blas_thread():
        gv = np.linalg.eigh(grm.astype(np.float64))[1][:, ::-1][:, :top]
    assert abs_corr(vecs[:, :top], gv).min() >= 0.999
    # Fortran-ordered packed bytes give the same result
    ev2, vecs2, maf2, flip2 = K.rsvd_packed_subset(np.asfortranarray(packed), n, 5)
    np.testing.assert_allclose(ev2, ev, rtol=1e-6)
    np.testing.assert_allclose(np.abs(vecs2), np.abs(vecs), atol=1e-5)
    assert np.array_equal(maf2, maf) and np.array_equal(flip2, flip)


def test_subset_permuted_and_repeated(fileset):
    codes, packed, n = fileset["codes"], fileset["packed"], fileset["n"]
    rng = np.random.default_rng(1)
    sub = rng.permutation(n)[:150].astype(np.int64)
    ev, vecs, maf, flip = K.rsvd_packed_subset(packed, n, 4, sample_indices=sub, seed=7)
    a, maf_ref, flip_ref, d = decoded(codes, sub)
    assert np.array_equal(maf, maf_ref) and np.array_equal(flip, flip_ref)
    lam, vec = top_eig(a, d, 4)
    np.testing.assert_allclose(ev[:3], lam[:3], rtol=1e-4)
    assert abs_corr(vecs[:, :3], vec[:, :3]).min() >= 0.999
    # a permutation of the list permutes the rows
    perm = rng.permutation(150)
    ev_p, vecs_p, maf_p, _ = K.rsvd_packed_subset(packed, n, 4, sample_indices=sub[perm], seed=7)
    assert np.array_equal(maf_p, maf)
    np.testing.assert_allclose(ev_p[:3], ev[:3], rtol=1e-4)
    assert abs_corr(vecs_p[:, :3], vecs[perm, :3]).min() >= 0.9999
    # a repeated sample gives repeated rows and is counted twice
    rep = np.concatenate([sub, sub[:5]])
    ev_r, vecs_r, maf_r, flip_r = K.rsvd_packed_subset(packed, n, 3, sample_indices=rep)
    _, maf_rr, flip_rr, _ = decoded(codes, rep)
    assert np.array_equal(maf_r, maf_rr) and np.array_equal(flip_r, flip_rr)
    np.testing.assert_allclose(vecs_r[-5:], vecs_r[:5], rtol=1e-5, atol=1e-6)


def test_small_cases():
    # fewer SNP rows than components: min(k, L) components
    rng = np.random.default_rng(2)
    g = rng.integers(0, 3, (3, 40))
    packed = pack_codes(BED_OF_COUNT[g])
    ev, vecs, maf, flip = K.rsvd_packed_subset(packed, 40, 5)
    assert ev.shape == (3,) and vecs.shape == (40, 3)
    a, *_, d = decoded(BED_OF_COUNT[g], np.arange(40))
    np.testing.assert_allclose(ev, top_eig(a, d, 3)[0], rtol=1e-4)
    # k above n: K = n; power 0 and 1 run
    ev, vecs, *_ = K.rsvd_packed_subset(packed, 40, 5, sample_indices=np.array([0, 1, 2], np.int64), power=0)
    assert ev.shape == (3,) and vecs.shape == (3, 3)
    assert K.rsvd_packed_subset(packed, 40, 2, power=1)[0].shape == (2,)
    # one sample: D > 0 with a heterozygous row, yet every centred entry is 0
    # (the sample is its own mean): the whole decomposition, eigenvalue 0 (up
    # to the thin SVD's floor) with the unit vector
    ev, vecs, *_ = K.rsvd_packed_subset(pack_codes(np.array([[2], [0]], np.uint8)), 1, 3)
    assert ev.shape == (1,) and 0 <= ev[0] < 1e-11 and np.abs(vecs).tolist() == [[1.0]]
    # a sketch narrower than the list meets the zero matrix (every sample
    # heterozygous on every row) at its first Gram-Schmidt step
    with pytest.raises(RuntimeError, match=r"^QR normalization failed: near-dependent column at j=0$"):
        K.rsvd_packed_subset(pack_codes(np.full((2, 30), 2, np.uint8)), 30, 3)
    # tiny positive tol passes; the tile setting changes nothing but grouping
    assert K.rsvd_packed_subset(packed, 40, 2, tol=1e-40)[0].shape == (2,)


def _err(*args, **kw):
    with pytest.raises(Exception) as e:
        K.rsvd_packed_subset(*args, **kw)
    return type(e.value).__name__, str(e.value)


def test_messages_in_order():
    p = np.zeros((2, 3), np.uint8)
    R = "RuntimeError"
    i64 = lambda *v: np.array(v, np.int64)
    cases = [
        ((p, 0, 0), dict(tol=-1.0), (R, "k must be > 0")),
        ((p, 0, 2), dict(tol=-1.0), (R, "n_samples must be > 0")),
        ((p, 10, 2), dict(tol=1e-50), (R, "tol must be positive and finite")),
        ((p, 10, 2), dict(tol=float("nan")), (R, "tol must be positive and finite")),
        ((p, 10, 2), dict(tol=float("inf")), (R, "tol must be positive and finite")),
        ((p, 13, 2), {}, ("ValueError", "n_samples=13 does not fit in packed rows of 3 bytes (4 samples per byte)")),
        ((p, 8, 2), {}, (R, "packed second dimension mismatch: got 3, expected 2")),
        ((p[:0], 10, 2), dict(sample_indices=i64(-1)), (R, "packed matrix has zero SNP rows")),
        ((p, 10, 2), dict(sample_indices=np.zeros(6, np.int64)[::2]), ("TypeError", "The given array is not contiguous")),
        ((p, 10, 2), dict(sample_indices=i64(1, -2, 99)), (R, "sample_indices[1] must be >= 0, got -2")),
        ((p, 10, 2), dict(sample_indices=i64(1, 10, -2)), (R, "sample_indices[1] out of range: 10 >= 10")),
        ((p, 10, 2), dict(sample_indices=i64()), (R, "sample_indices must not be empty")),
        ((p, 10, 2), {}, (R, "invalid scaling denominator in packed subset RSVD")),
        ((np.full((2, 3), 0x55, np.uint8), 10, 2), {}, (R, "invalid scaling denominator in packed subset RSVD")),
    ]
    for args, kw, want in cases:
        assert _err(*args, **kw) == want, want
    with pytest.raises(OverflowError):
        K.rsvd_packed_subset(p, 10, -1)
    with pytest.raises(TypeError):
        K.rsvd_packed_subset(p.astype(np.int8), 10, 2)


def test_ctrl_c_stops_a_large_call_within_a_second():
    code = textwrap.dedent(
        """
        import os, signal, threading, time
        import numpy as np, kelpra
        rng = np.random.default_rng(0)
        packed = rng.integers(0, 256, size=(30000, 500), dtype=np.uint8)
        sent = []
        def interrupt():
            time.sleep(0.5)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt).start()
        try:
            kelpra.rsvd_packed_subset(packed, 2000, 10, power=400, tol=1e-40)
            print("finished")
        except KeyboardInterrupt as e:
            print(repr(str(e)), round(time.monotonic() - sent[0], 3))
        """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=os.environ)
    msg, took = res.stdout.rsplit(" ", 1)
    assert msg == repr("Interrupted by user (Ctrl+C).")
    assert float(took) < 1.0


def sequential_f32(d, called, om):
    """Sum over axis 0 of d[k] * om[k] in float32, each product rounded, added
    in index order from +0; missing entries add nothing. (K, R), (K, l) -> (R, l)."""
    acc = np.zeros((d.shape[1], om.shape[1]), np.float32)
    for k in range(d.shape[0]):
        acc = acc + np.where(called[k][:, None], om[k][None, :] * d[k][:, None], np.float32(0))
    return acc


@pytest.mark.parametrize("n, l, tile, listed, nrows", [
    (37, 3, 1000, False, None), (37, 20, 3, False, None), (41, 24, 8, True, None), (1100, 5, 333, False, None),
    (1100, 20, 1024, True, None), (1100, 20, 333, False, 103),
])
def test_packed_products_add_in_order_bit_for_bit(tf, n, l, tile, listed, nrows):
    # Row lists, flips, missing calls, padding codes, chunks that start inside
    # a byte and decode segments: every sum in its order, so a float32
    # transcription gives the same bits (fewer than 128 rows: one piece).
    # 103 rows span several blocks of rows and groups of four, with a remainder.
    rng = np.random.default_rng(n + l)
    codes = rng.integers(0, 4, size=(40, n)).astype(np.uint8)
    packed = pack_codes(codes, pad=3)
    if nrows is None:
        rows = np.array([5, 0, 39, 12, 12, 7] + list(range(13, 30)), np.int64)
    else:
        rows = rng.integers(0, 40, size=nrows).astype(np.int64)
    samples = rng.permutation(np.concatenate([np.arange(n), [2, 2, n - 1]]))[: n - 3] if listed else None
    cols = samples if listed else np.arange(n)
    maf = rng.uniform(0, 0.5, len(rows)).astype(np.float32)
    flip = (rng.random(len(rows)) < 0.4).astype(np.uint8)
    c = codes[rows][:, cols]
    g = np.choose(c, [0, 0, 1, 2]).astype(np.float32)
    v = np.where(flip[:, None] == 1, np.float32(2) - g, g)
    d = v - (maf + maf)[:, None]
    called = c != 1
    m_n = rng.standard_normal((len(cols), l)).astype(np.float32)
    m_m = rng.standard_normal((len(rows), l)).astype(np.float32)
    y, z = tf.rsvd_fx_packed_products(packed, n, rows, maf, flip, m_n, m_m, tile, samples)
    assert np.array_equal(y, sequential_f32(d.T, called.T, m_n))
    assert np.array_equal(z, sequential_f32(d, called, m_m))


def test_packed_products_skip_non_finite_against_missing_calls(tf):
    codes = np.full((3, 9), 2, np.uint8)  # heterozygous everywhere
    codes[1, 4] = 1                       # but row 1 misses sample 4
    packed = pack_codes(codes)
    rows = np.arange(3, dtype=np.int64)
    maf = np.full(3, 0.25, np.float32)
    flip = np.zeros(3, np.uint8)
    m_n = np.ones((9, 4), np.float32)
    m_n[4, 1] = np.inf
    m_m = np.ones((3, 4), np.float32)
    m_m[1, 2] = np.nan
    y, z = tf.rsvd_fx_packed_products(packed, 9, rows, maf, flip, m_n, m_m, 1024, None)
    assert np.isfinite(y[1]).all() and y[1, 1] == np.float32(8 * 0.5) and np.isinf(y[0, 1])
    assert np.isfinite(z[4]).all() and z[4, 2] == np.float32(2 * 0.5) and np.isnan(z[0, 2])
