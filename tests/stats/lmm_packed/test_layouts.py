"""Thread counts, row and sample selections and memory layouts of the packed
mixed-model scans: the same bits for every thread count, and the rows of the
selected markers whatever the layout of the inputs."""
import numpy as np
import pytest

import kelpra
from tests.stats.lmm_packed import scanref as R


@pytest.fixture(scope="module")
def c():
    c = R.cohort(n=160, m=300, seed=11)
    c["fi"] = R.fastlmm_inputs(c)
    c["ri"] = R.reml_inputs(c)
    return c


def fast(c, **kw):
    fi = c["fi"]
    args = dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], u=fi["u"],
                 s=fi["s"], y=fi["y"], x=fi["x"])
    args.update(kw)
    return kelpra.fastlmm_assoc_packed_f32(**args)


def reml(c, **kw):
    ri = c["ri"]
    args = dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], s=ri["s"],
                xcov=ri["xcov"], y_rot=ri["y_rot"], u_t=ri["u_t"], nullml=-250.0)
    args.update(kw)
    return kelpra.lmm_reml_assoc_packed_f32(**args)


REML_SETTINGS = [dict(), dict(init_log10_lbd=0.7, rotate_block_rows=37), dict(rotate_block_rows=1, max_iter=7)]


@pytest.mark.parametrize("settings", REML_SETTINGS, ids=["defaults", "start-and-blocks", "short-searches"])
def test_reml_is_bitwise_the_same_for_every_thread_count(c, settings):
    runs = [reml(c, threads=t, **settings) for t in (1, 2, 8, 0)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r, runs[0])


@pytest.mark.parametrize("progress_every", [0, 7])
def test_fastlmm_is_bitwise_the_same_for_every_thread_count(c, progress_every):
    runs = [fast(c, threads=t, progress_every=progress_every, progress_callback=lambda d, t: None)
            for t in (1, 2, 8, 0)]
    for r in runs[1:]:
        assert r[:3] == runs[0][:3]
        np.testing.assert_array_equal(r[3], runs[0][3])


def test_row_selection_gives_the_selected_rows(c):
    rows = np.array([5, 3, 3, 299, 0, 5], dtype=np.int64)
    sub = dict(row_indices=rows, row_flip=c["row_flip"][rows], row_maf=c["row_maf"][rows])
    full = fast(c)[3]
    np.testing.assert_array_equal(fast(c, **sub)[3], full[rows])
    for settings in REML_SETTINGS:
        np.testing.assert_array_equal(reml(c, **sub, **settings), reml(c, **settings)[rows])


def test_sample_permutation_gives_the_same_rows(c):
    """Analysed samples in another order (u_t's columns, u's rows and y
    following them) test the same markers."""
    rng = np.random.default_rng(3)
    perm = rng.permutation(c["n"]).astype(np.int64)
    ri = c["ri"]
    got = reml(c, sample_indices=perm, u_t=np.ascontiguousarray(ri["u_t"][:, perm]), tol=1e-9, max_iter=200)
    np.testing.assert_allclose(got, reml(c, tol=1e-9, max_iter=200), rtol=1e-4, atol=1e-9)
    fi = c["fi"]
    # u keeps one row per packed sample; y and x follow the analysed order.
    lbd, ml0, reml0, res = fast(c, sample_indices=perm, y=fi["y"][perm], x=np.ascontiguousarray(fi["x"][perm]))
    base = fast(c)
    assert (lbd, ml0, reml0) == pytest.approx(base[:3], rel=1e-6)
    np.testing.assert_allclose(res, base[3], rtol=1e-4, atol=1e-9)


def test_duplicated_samples_and_a_short_identity_are_decoded_as_listed(c):
    n = c["n"]
    ri = c["ri"]
    # The first n - 3 samples in order: the rows' first n - 3 codes.
    k = n - 3
    s_, U = np.linalg.eigh(c["K"][:k, :k])
    y = c["y"][:k]
    xcov, y_rot = U.T @ c["X"][:k], U.T @ y
    u_t = np.ascontiguousarray(U.T, dtype=np.float32)
    got = reml(c, s=s_, xcov=xcov, y_rot=y_rot, u_t=u_t, sample_indices=np.arange(k, dtype=np.int64),
               tol=1e-9, max_iter=200)
    codes = c["codes"][:, :k]
    packed = R.pack_codes(codes)
    want = kelpra.lmm_reml_assoc_packed_f32(packed, k, c["row_flip"], c["row_maf"], s_, xcov, y_rot, u_t,
                                            nullml=-250.0, tol=1e-9, max_iter=200)
    np.testing.assert_array_equal(got, want)
    # A repeated sample reads the same codes twice.
    dup = np.array(list(range(n - 1)) + [0], dtype=np.int64)
    G = R.decode(c["codes"], c["row_flip"], c["row_maf"], samples=dup)
    res = fast(c, sample_indices=dup, y=c["y"][dup], x=np.ascontiguousarray(c["fi"]["x"][dup]), fixed_lbd=1.0,
               fixed_ml0=0.0, row_indices=np.arange(4, dtype=np.int64), row_flip=c["row_flip"][:4],
               row_maf=c["row_maf"][:4])[3]
    U = c["fi"]["u"][dup].astype(np.float64)  # rows of the analysed samples; first n columns
    D, yr = U.T @ c["X"][dup], U.T @ c["y"][dup]
    s = c["fi"]["s"].astype(np.float64)
    want = [R.lmmref.fixed_refit(s, D, yr, 1.0, g)[:2] for g in R.rotate(U, G[:4])]
    np.testing.assert_allclose(res[:, :2], want, rtol=1e-4)


def test_fortran_and_strided_inputs_give_the_c_ordered_rows(c):
    ri = c["ri"]
    base = reml(c)
    got = reml(c, packed=np.asfortranarray(c["packed"]), xcov=np.asfortranarray(ri["xcov"]),
               u_t=np.asfortranarray(ri["u_t"]))
    np.testing.assert_array_equal(got, base)
    fbase = fast(c)
    np.testing.assert_array_equal(fast(c, packed=np.asfortranarray(c["packed"]))[3], fbase[3])
    # Every other row through a strided view equals the same rows picked by index.
    rows = np.arange(0, c["m"], 2, dtype=np.int64)
    picked = dict(row_flip=c["row_flip"][rows], row_maf=c["row_maf"][rows])
    np.testing.assert_array_equal(reml(c, packed=c["packed"][::2], **picked), reml(c, row_indices=rows, **picked))
    np.testing.assert_array_equal(fast(c, packed=c["packed"][::2], **picked)[3], fbase[3][rows])
    # A strided view of the packed bytes' columns (a wider buffer) as well.
    wide = np.zeros((c["m"], 2 * c["packed"].shape[1]), dtype=np.uint8)
    wide[:, ::2] = c["packed"]
    np.testing.assert_array_equal(fast(c, packed=wide[:, ::2])[3], fbase[3])
