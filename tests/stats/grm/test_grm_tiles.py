"""The tile-matrix route of the rank-k updates (processors with AMX-BF16):
the same matrices as the BLAS route and the NumPy float64 reference, on rows
with missing calls (single ones and rows full of them), monomorphic rows,
rows whose centred value is exactly zero, odd sample counts, subsets and
several blocks."""
import numpy as np
import pytest

from tests.io.plinkfix import MISSING, random_codes, write_fileset
from tests.stats.grm.grmref import packed_inputs, reference_grm


@pytest.fixture(scope="module")
def tiles(tf):
    if not tf.grmfix_tiles_available():
        pytest.skip("this processor has no tile-matrix unit")
    return tf


def codes_with_edge_rows(seed, n_snps, n_samples, p_missing):
    rng = np.random.default_rng(seed)
    codes = random_codes(rng, n_snps=n_snps, n_samples=n_samples, p_missing=p_missing)
    codes[1] = 0                                                   # monomorphic
    codes[2, :] = MISSING                                          # no call at all
    codes[3, :] = MISSING                                          # a single call
    codes[3, 5] = 2
    codes[4, rng.random(n_samples) < 0.4] = MISSING                # many missing calls: a zero column
    codes[5, : n_samples // 2] = 2                                 # frequency exactly 0.5: the het value is 0
    codes[5, n_samples // 2:] = np.where(np.arange(n_samples - n_samples // 2) % 2, 0, 3)
    codes[6] = np.where(np.arange(n_samples) % 7 == 0, 3, 0)       # rare allele
    return codes


CASES = [
    # (seed, snps, samples, missing share, sample selection, block_cols, threads)
    (1, 300, 37, 0.01, None, 65536, 1),
    (2, 700, 333, 0.02, None, 128, 3),
    (3, 500, 1100, 0.005, None, 200, 4),
    (4, 400, 290, 0.03, "dups", 150, 2),
    (5, 260, 64, 0.0, "reversed", 65536, 2),
    (6, 2500, 45, 0.02, None, 65536, 2),  # one block, taken in two slices
]


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("case", CASES, ids=[f"case{c[0]}" for c in CASES])
def test_tiles_match_blas_and_reference(tiles, case, method):
    seed, m, n, miss, sel, block_cols, threads = case
    codes = codes_with_edge_rows(seed, m, n, miss)
    packed, n_samples, flip, maf = packed_inputs(codes)
    rng = np.random.default_rng(seed + 100)
    if sel == "dups":
        sel = rng.integers(0, n, size=n // 2)
        sel[:5] = sel[0]
    elif sel == "reversed":
        sel = np.arange(n)[::-1].copy()
    idx = None if sel is None else np.asarray(sel, dtype=np.int64)
    ref, _, _ = reference_grm(codes, flip, maf, method, sample_indices=idx)
    got = {on: tiles.grmfix_packed_f32(packed, n_samples, flip, maf, sample_indices=idx, method=method,
                                       block_cols=block_cols, threads=threads, tiles=on) for on in (True, False)}
    np.testing.assert_allclose(got[True], ref, atol=1e-6, rtol=0)
    # The BLAS route rounds each centred value to float32 first; on these rows
    # it lands a little further from the float64 reference.
    np.testing.assert_allclose(got[True], got[False], atol=2e-6, rtol=0)
    assert np.array_equal(got[True], got[True].T)


def test_tiles_stream_route_matches_blas(tiles, tmp_path):
    codes = codes_with_edge_rows(9, 900, 517, 0.02)
    prefix = str(tmp_path / "t")
    write_fileset(prefix, codes)
    for method in (1, 2):
        a, ma, na = tiles.grmfix_stream_bed_f32(prefix, method=method, block_cols=256, threads=3, tiles=True)
        b, mb, nb = tiles.grmfix_stream_bed_f32(prefix, method=method, block_cols=256, threads=3, tiles=False)
        assert (ma, na) == (mb, nb)
        np.testing.assert_allclose(a, b, atol=2e-6, rtol=0)


def test_rows_of_another_shape_take_the_blas_route(tiles):
    # A not-a-number frequency gives a row of not-a-number values; in the
    # block's second slice of 2048 rows it goes through the BLAS route alone.
    codes = codes_with_edge_rows(12, 2300, 40, 0.02)
    packed, n_samples, flip, maf = packed_inputs(codes)
    for bad in (3, 2200):
        m = maf.copy()
        m[bad] = np.nan
        a = tiles.grmfix_packed_f32(packed, n_samples, flip, m, method=1, threads=2, tiles=True)
        b = tiles.grmfix_packed_f32(packed, n_samples, flip, m, method=1, threads=2, tiles=False)
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
        np.testing.assert_allclose(a[~np.isnan(a)], b[~np.isnan(b)], atol=2e-6, rtol=0)
