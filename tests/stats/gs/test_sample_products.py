"""Sample-by-sample products of packed genotypes: the raw cross-product
(packed_mtm_f64) against NumPy, its block sizing, progress and Ctrl+C, and the
structure covariates (farmcpu_q_packed_grm_pca_f32) against grm_packed_f32,
np.linalg.eigh and plink2's principal components."""
import os
import signal

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes, plink2_binary, random_codes, run_peer, write_fileset


def raw_dosages(codes, flip, maf):
    """(m, n) float64 dosages: 0/1/2 (mirrored on flipped rows), missing 2 * maf."""
    d = np.array([0.0, np.nan, 1.0, 2.0])[np.asarray(codes)]
    d = np.where(np.asarray(flip)[:, None], 2.0 - d, d)
    miss = 2.0 * np.asarray(maf, np.float32).astype(np.float64)
    return np.where(np.isnan(d), miss[:, None], d)


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(11)
    m, n = 301, 23
    codes = random_codes(rng, m, n, p_missing=0.1)
    flip = rng.random(m) < 0.4
    maf = rng.uniform(0.0, 0.5, m).astype(np.float32)
    return dict(codes=codes, packed=pack_codes(codes), flip=flip, maf=maf, n=n)


@pytest.mark.parametrize("samples", [None, [2, 0], [5, 5, 0, 22, 5]])
@pytest.mark.parametrize("block_rows,threads", [(2048, 0), (7, 3), (1, 1)])
def test_mtm_matches_numpy(small, samples, block_rows, threads):
    x = raw_dosages(small["codes"], small["flip"], small["maf"])
    sel = np.arange(small["n"]) if samples is None else np.array(samples)
    want = x[:, sel].T @ x[:, sel]
    got = kelpra.packed_mtm_f64(small["packed"], small["n"], small["flip"], small["maf"],
                                None if samples is None else np.array(samples, np.int64), block_rows=block_rows,
                                threads=threads)
    assert got.dtype == np.float64 and got.shape == want.shape and got.flags.c_contiguous
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    np.testing.assert_array_equal(got, got.T)


@pytest.mark.parametrize("beta0", ["0", "1"])
def test_mtm_beta0_switch_and_strided_inputs(small, monkeypatch, beta0):
    monkeypatch.setenv("KP_GRM_PACKED_CBLAS_BETA0", beta0)
    x = raw_dosages(small["codes"], small["flip"], small["maf"])
    packed = np.asfortranarray(small["packed"])
    flip2, maf2 = np.repeat(small["flip"], 2)[::2], np.repeat(small["maf"], 2)[::2]
    got = kelpra.packed_mtm_f64(packed, small["n"], flip2, maf2, block_rows=50)
    np.testing.assert_allclose(got, x.T @ x, rtol=1e-12)


def test_mtm_errors(small):
    p, f, m, n = small["packed"], small["flip"], small["maf"], small["n"]
    cases = [
        ((p, 0, f, m), "n_samples must be > 0"),
        ((p[:0], n, f[:0], m[:0]), "packed must contain at least one SNP row"),
        ((p, n - 4, f, m), "packed second dimension mismatch: got 6, expected 5"),
        ((p, n, f[:-1], m), "row_flip length mismatch: got 300, expected 301"),
        ((p, n, f, m[:-1]), "row_maf length mismatch: got 300, expected 301"),
    ]
    for args, msg in cases:
        with pytest.raises(RuntimeError) as e:
            kelpra.packed_mtm_f64(*args)
        assert str(e.value) == msg
    with pytest.raises(RuntimeError, match=r"^sample_indices must not be empty$"):
        kelpra.packed_mtm_f64(p, n, f, m, np.zeros(0, np.int64))
    with pytest.raises(RuntimeError, match=r"^sample_indices\[1\] out of range: 23 >= 23$"):
        kelpra.packed_mtm_f64(p, n, f, m, np.array([0, 23], np.int64))
    with pytest.raises(RuntimeError, match=r"^ValueError: x$"):
        kelpra.packed_mtm_f64(p, n, f, m, progress_callback=lambda d, t: (_ for _ in ()).throw(ValueError("x")))


def test_mtm_progress_and_timing_line(monkeypatch, capfd):
    rng = np.random.default_rng(3)
    m, n = 13_000, 6
    codes = random_codes(rng, m, n, p_missing=0.0)
    packed, flip, maf = pack_codes(codes), np.zeros(m, bool), np.full(m, 0.25, np.float32)
    monkeypatch.setenv("KP_GRM_BLOCK_EXACT", "1")
    monkeypatch.setenv("KP_MLM_PACKED_MTM_STAGE_TIMING", "yes")
    seen = []
    kelpra.packed_mtm_f64(packed, n, flip, maf, progress_every=5000, progress_callback=lambda d, t: seen.append((d, t)))
    assert seen == [(6144, m), (12288, m), (13000, m)]
    seen.clear()
    kelpra.packed_mtm_f64(packed, n, flip, maf, block_rows=5000, threads=2,
                          progress_callback=lambda d, t: seen.append(d))
    assert seen == [5000, 10000, 13000]
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 2
    assert err[0].startswith("Packed MTM stage timing: decode=")
    assert "row_step=2048, n_samples=6, full_sample=yes, threads=" in err[0]
    assert err[1].endswith("row_step=5000, n_samples=6, full_sample=yes, threads=2")


def test_mtm_block_budget(tf, monkeypatch):
    monkeypatch.delenv("KP_GRM_BLOCK_EXACT", raising=False)
    monkeypatch.delenv("KP_GRM_PACKED_BLOCK_TARGET_MB", raising=False)
    # 5,000 of 10,000 samples at 8 threads: (64 MiB - 4 * 10,000 * 8) / (4 * 5,000) rows.
    assert tf.gs_block_rows(100_000, 50_000, 5_000, 10_000, 8) == 3339
    assert tf.gs_block_rows(2048, 50_000, 5_000, 10_000, 8) == 2048
    assert tf.gs_block_rows(100_000, 50_000, 5_000, 0, 8) == 3355
    for value, want in [("0", 100_000), ("-3", 100_000), ("abc", 3339)]:
        monkeypatch.setenv("KP_GRM_PACKED_BLOCK_TARGET_MB", value)
        assert tf.gs_block_rows(100_000, 200_000, 5_000, 10_000, 8) == want
    monkeypatch.setenv("KP_GRM_PACKED_BLOCK_TARGET_MB", "1")
    assert tf.gs_block_rows(100_000, 200_000, 5_000, 1 << 20, 8) == 1


def test_mtm_sigint_with_callback_is_keyboard_interrupt(small):
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    calls = []

    def cb(done, total):
        calls.append(done)
        if len(calls) == 1:
            os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        kelpra.packed_mtm_f64(small["packed"], small["n"], small["flip"], small["maf"], block_rows=10,
                              progress_callback=cb)
    assert calls[0] == 10 and len(calls) <= 2


def mtm_cohort(seed, m, n, p_missing, dense_rows=0):
    """Codes with the given share of missing calls, `dense_rows` rows mostly
    missing, flips on about half the rows and odd maf values."""
    rng = np.random.default_rng(seed)
    codes = random_codes(rng, m, n, p_missing=p_missing)
    for r in rng.choice(m, dense_rows, replace=False):
        codes[r, rng.random(n) < 0.7] = 1
    flip = rng.random(m) < 0.5
    maf = rng.uniform(0.0, 0.5, m).astype(np.float32)
    return codes, pack_codes(codes), flip, maf


SELECTIONS = {
    "all": None,
    "subset": lambda n: np.array([n - 1, 3, 0, 7, 5, 2], np.int64),
    "duplicates": lambda n: np.array([4, 4, 1, n - 1, 4, 0, 1], np.int64),
    "reversed": lambda n: np.arange(n - 1, -1, -1, dtype=np.int64),
}


@pytest.mark.parametrize("p_missing,dense_rows", [(0.0, 0), (0.004, 0), (0.05, 0), (0.3, 0), (0.02, 9)])
@pytest.mark.parametrize("selection", sorted(SELECTIONS))
def test_mtm_exact_route_against_numpy_and_thread_counts(p_missing, dense_rows, selection):
    m, n = 1003, 131
    codes, packed, flip, maf = mtm_cohort(17, m, n, p_missing, dense_rows)
    x = raw_dosages(codes, flip, maf)
    sel = SELECTIONS[selection] and SELECTIONS[selection](n)
    xs = x if sel is None else x[:, sel]
    want = xs.T @ xs
    for block in (2048, 333, 7):
        runs = [kelpra.packed_mtm_f64(packed, n, flip, maf, sel, block_rows=block, threads=t) for t in (0, 1, 2, 8)]
        np.testing.assert_allclose(runs[0], want, rtol=1e-12, atol=0)
        np.testing.assert_array_equal(runs[0], runs[0].T)
        for got in runs[1:]:  # the same bits at any thread count
            np.testing.assert_array_equal(got.view(np.uint64), runs[0].view(np.uint64))


def test_mtm_integer_part_is_exact_for_complete_rows():
    # No missing calls: every entry is an integer sum of products of 0, 1, 2.
    m, n = 4099, 67
    codes, packed, flip, maf = mtm_cohort(5, m, n, 0.0)
    x = raw_dosages(codes, flip, maf).astype(np.int64)
    got = kelpra.packed_mtm_f64(packed, n, flip, maf, block_rows=1000, threads=2)
    np.testing.assert_array_equal(got, (x.T @ x).astype(np.float64))


@pytest.mark.parametrize("p_missing,dense_rows", [(0.01, 0), (0.2, 5), (0.0, 3)])
def test_mtm_float64_rows_give_the_same_numbers(tf, p_missing, dense_rows):
    m, n = 517, 90
    codes, packed, flip, maf = mtm_cohort(23, m, n, p_missing, dense_rows)
    sel = np.array([5, 1, 1, 89, 40, 0, 77, 13], np.int64)
    for samples in (None, sel):
        x = raw_dosages(codes, flip, maf)
        xs = x if samples is None else x[:, samples]
        want = xs.T @ xs
        # 0: every row with a missing call in float64 (fewer than 512 rows per
        # update and more); 1: none; the default between.
        runs = {share: tf.gs_packed_mtm_dense_share(packed, n, flip, maf, share, samples, block_rows=b, threads=t)
                for share, b, t in [(0.0, 100, 2), (1.0, 61, 3), (-1.0, 2048, 0), (0.05, 7, 1)]}
        for share, got in runs.items():
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=0, err_msg=f"share {share}")
            np.testing.assert_array_equal(got, got.T)
        np.testing.assert_allclose(runs[0.0], runs[1.0], rtol=1e-13, atol=0)


def test_exact_routes_tile_unit_gives_the_byte_products_bits(tf):
    # The integer part through the tile unit's float32 rank-k update (its
    # products emulated here) and through the byte products: the same bits.
    m, n = 301, 61
    codes, packed, flip, maf = mtm_cohort(31, m, n, 0.05, 2)
    sel = np.array([60, 3, 3, 0, 17, 44, 8], np.int64)
    calls = [lambda: tf.packed_mtm_f64(packed, n, flip, maf, block_rows=97, threads=2),
             lambda: tf.packed_mtm_f64(packed, n, flip, maf, sel, block_rows=300, threads=1),
             lambda: tf.gs_grm_exact_with_stats(packed, n, flip, maf, None, block_cols=64, threads=2)[0],
             lambda: tf.gs_grm_exact_with_stats(packed, n, flip, maf, sel, block_cols=500, threads=3)[0]]
    old = tf.routes_tile_route("off")
    try:
        bytes_route = [f() for f in calls]
        tf.routes_tile_route("emulated")
        tiles_route = [f() for f in calls]
    finally:
        tf.routes_tile_route(old)
    for a, b in zip(bytes_route, tiles_route):
        np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


def centred_grm(codes, flip, maf, sel):
    """NumPy: rows centred on 2p (every sample) or on the called mean of the
    selected samples, missing calls 0, over the denominator of each case."""
    d = np.array([0.0, np.nan, 1.0, 2.0])[np.asarray(codes)]
    d = np.where(np.asarray(flip)[:, None], 2.0 - d, d)
    p = np.clip(np.asarray(maf, np.float32), 0, 0.5).astype(np.float64)
    if sel is None:
        mu = 2 * p
        q = maf.astype(np.float64)
        t = q * 2.0 * (1.0 - q)
        denom = t[np.isfinite(t) & (t > 0)].sum()
    else:
        d = d[:, sel]
        called = ~np.isnan(d)
        cnt = called.sum(1)
        s = np.where(called, d, 0).sum(1)
        sq = np.where(called, d * d, 0).sum(1)
        mu = np.where(cnt > 0, s / np.maximum(cnt, 1), 2 * p)
        denom = (np.maximum(sq - s * s / np.maximum(cnt, 1), 0) / d.shape[1])[cnt > 0].sum()
    z = np.where(np.isnan(d), 0.0, d - mu[:, None])
    return z.T @ z / denom, d.shape[1] * mu, denom


@pytest.mark.parametrize("p_missing,dense_rows", [(0.0, 0), (0.01, 0), (0.3, 0), (0.03, 6)])
@pytest.mark.parametrize("selection", ["all", "duplicates", "reversed"])
def test_relationship_product_of_gblup_against_float64_route(tf, p_missing, dense_rows, selection):
    m, n = 811, 97
    codes, packed, flip, maf = mtm_cohort(31, m, n, p_missing, dense_rows)
    sel = SELECTIONS[selection] and SELECTIONS[selection](n)
    want_k, want_sums, want_denom = centred_grm(codes, flip, maf, sel)
    ref = kelpra.grm_packed_f64_with_stats(packed, n, flip, maf, sel, method=1, block_cols=200)
    scale = np.abs(want_k).max()
    for block in (4096, 200, 13):
        runs = [tf.gs_grm_exact_with_stats(packed, n, flip, maf, sel, block_cols=block, threads=t) for t in (0, 2, 8)]
        k, sums, denom = runs[0]
        np.testing.assert_allclose(k, want_k, rtol=0, atol=1e-13 * scale)
        np.testing.assert_allclose(k, ref[0], rtol=0, atol=1e-13 * scale)
        np.testing.assert_array_equal(k, k.T)
        np.testing.assert_allclose(sums, want_sums, rtol=1e-14)
        if block == 200:  # the float64 route's blocks: the same statistics, bit for bit
            np.testing.assert_array_equal(sums, ref[1])
            assert denom == ref[2]
        assert denom == pytest.approx(want_denom, rel=1e-13)
        for other in runs[1:]:
            np.testing.assert_array_equal(other[0].view(np.uint64), k.view(np.uint64))
    for share in (0.0, 1.0):
        k2 = tf.gs_grm_exact_with_stats(packed, n, flip, maf, sel, block_cols=64, threads=3, share=share)[0]
        np.testing.assert_allclose(k2, want_k, rtol=0, atol=1e-13 * scale)


# ---------------------------------------------------------------- structure covariates

def population(seed, n_per=40, m=600, k=3):
    """k populations with diverged allele frequencies, complete data."""
    rng = np.random.default_rng(seed)
    base = rng.uniform(0.1, 0.9, m)
    blocks = []
    for _ in range(k):
        f = np.clip(base + rng.normal(0, 0.15, m), 0.02, 0.98)
        blocks.append(random_codes(rng, m, n_per, p_missing=0.0, freqs=f))
    return np.concatenate(blocks, axis=1)


def loaded(prefix):
    packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
    return packed, n, kelpra.bed_packed_row_flip_mask(packed, n), maf


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("method", [1, 2])
def test_q_matches_grm_and_eigh(tmp_path, seed, method):
    prefix = write_fileset(tmp_path / "p", population(seed))
    packed, n, flip, maf = loaded(prefix)
    grm = kelpra.grm_packed_f32(packed, n, flip, maf, method=method, block_cols=2048)
    k, q, label, secs = kelpra.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 4, method=method, threads=2)
    assert k.dtype == np.float32 and np.array_equal(k, grm)
    assert q.dtype == np.float32 and q.shape == (n, 4) and q.flags.c_contiguous
    assert isinstance(label, str) and label and secs >= 0.0
    w, v = np.linalg.eigh(grm.astype(np.float64))
    for c in range(4):
        assert abs(np.dot(q[:, c].astype(np.float64), v[:, n - 4 + c])) >= 1 - 1e-5


def test_q_subset_zero_and_range(tmp_path):
    prefix = write_fileset(tmp_path / "p", population(4, n_per=4, m=200))
    packed, n, flip, maf = loaded(prefix)
    sel = np.array([7, 1, 3, 9, 0], np.int64)
    k, q, label, secs = kelpra.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 0, sample_indices=sel)
    assert k.shape == (5, 5) and q.shape == (5, 0) and q.dtype == np.float32 and label == "none" and secs == 0.0
    k, q, _, _ = kelpra.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 4, sample_indices=sel)
    assert q.shape == (5, 4)
    with pytest.raises(RuntimeError) as e:
        kelpra.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 5, sample_indices=sel)
    assert str(e.value) == "qdim out of range: got 5, valid=[0..4]"
    with pytest.raises(RuntimeError, match=r"^n_samples must be > 0$"):
        kelpra.farmcpu_q_packed_grm_pca_f32(packed, 0, flip, maf, 1)


@pytest.mark.skipif(plink2_binary() is None, reason="plink2 not installed")
def test_q_against_plink2_pca(tmp_path):
    prefix = write_fileset(tmp_path / "p", population(5, n_per=50, m=1500))
    packed, n, flip, maf = loaded(prefix)
    _, q, _, _ = kelpra.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 3, method=2)
    run_peer(plink2_binary(), ["--bfile", str(prefix), "--pca", "3", "--out", str(tmp_path / "pc"),
                               "--threads", "2"], tmp_path)
    rows = [ln.split() for ln in open(tmp_path / "pc.eigenvec") if not ln.startswith("#")]
    pcs = np.array([[float(x) for x in r[-3:]] for r in rows])
    for c in range(3):  # plink2's first component belongs to the largest eigenvalue
        assert abs(np.corrcoef(pcs[:, c], q[:, 2 - c])[0, 1]) >= 0.99
