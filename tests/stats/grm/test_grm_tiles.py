"""The tile-matrix route of the rank-k updates: the same matrices as the
BLAS route and the NumPy float64 reference, on rows with missing calls
(single ones and rows full of them), monomorphic rows, rows whose centred
value is exactly zero, odd sample counts, subsets and several blocks.

The route runs on every processor with its products emulated (the tile
unit's instruction in portable code), at each preparation level the
processor has (portable, AVX-512), the levels giving the same bits. On a
processor with the unit (AMX-BF16) one more test runs it on the same cases;
the unit orders the sums inside one instruction its own way, so it is
compared with the reference and the other routes at the stated tolerances."""
from contextlib import contextmanager

import numpy as np
import pytest

from tests.io.plinkfix import MISSING, random_codes, write_fileset
from tests.stats.grm.grmref import packed_inputs, reference_grm


def family_level(tf, name):
    return {f: have for f, have, _ in tf.routes_families()}[name]


@contextmanager
def tile_route(tf, route, level=2):
    """The route ("emulated", "unit", "off") with the preparation capped at `level`."""
    old = tf.routes_tile_route(route)
    old_cap = tf.routes_set_cap("grm_tiles", level)
    try:
        yield
    finally:
        tf.routes_set_cap("grm_tiles", old_cap)
        tf.routes_tile_route(old)


class EmulatedTiles:
    """Runs a fixture call on the emulated tile route at each preparation
    level of this processor; checks that the levels agree bit for bit and
    gives the portable level's result."""

    def __init__(self, tf):
        self.tf = tf
        self.levels = [lv for lv in (0, 1) if lv <= family_level(tf, "grm_tiles")]

    def run(self, fn, *args, **kwargs):
        results = []
        for level in self.levels:
            with tile_route(self.tf, "emulated", level):
                results.append(getattr(self.tf, fn)(*args, **kwargs))
        for other in results[1:]:
            for a, b in zip(np.atleast_1d(results[0]) if not isinstance(results[0], tuple) else results[0],
                            np.atleast_1d(other) if not isinstance(other, tuple) else other):
                np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
        return results[0]

    def grmfix_packed_f32(self, *args, tiles=True, **kwargs):
        if not tiles:
            return self.tf.grmfix_packed_f32(*args, tiles=False, **kwargs)
        return self.run("grmfix_packed_f32", *args, tiles=True, **kwargs)

    def grmfix_stream_bed_f32(self, *args, tiles=True, **kwargs):
        if not tiles:
            return self.tf.grmfix_stream_bed_f32(*args, tiles=False, **kwargs)
        return self.run("grmfix_stream_bed_f32", *args, tiles=True, **kwargs)


@pytest.fixture(scope="module")
def tiles(tf):
    return EmulatedTiles(tf)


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


def test_unit_matches_reference_and_emulation(tf, tmp_path):
    """The tile unit itself, on the cases above."""
    if family_level(tf, "grm_tiles") < 2:
        pytest.skip("this processor has no tile-matrix unit")
    emulated = EmulatedTiles(tf)
    for case in CASES:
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
        for method in (1, 2):
            ref, _, _ = reference_grm(codes, flip, maf, method, sample_indices=idx)
            args = (packed, n_samples, flip, maf)
            kw = dict(sample_indices=idx, method=method, block_cols=block_cols, threads=threads)
            with tile_route(tf, "unit"):
                unit = tf.grmfix_packed_f32(*args, tiles=True, **kw)
            np.testing.assert_allclose(unit, ref, atol=1e-6, rtol=0)
            np.testing.assert_allclose(unit, tf.grmfix_packed_f32(*args, tiles=False, **kw), atol=2e-6, rtol=0)
            np.testing.assert_allclose(unit, emulated.grmfix_packed_f32(*args, **kw), atol=2e-6, rtol=0)
            assert np.array_equal(unit, unit.T)
    codes = codes_with_edge_rows(9, 900, 517, 0.02)
    prefix = str(tmp_path / "t")
    write_fileset(prefix, codes)
    with tile_route(tf, "unit"):
        a, _, _ = tf.grmfix_stream_bed_f32(prefix, method=1, block_cols=256, threads=3, tiles=True)
    b, _, _ = tf.grmfix_stream_bed_f32(prefix, method=1, block_cols=256, threads=3, tiles=False)
    np.testing.assert_allclose(a, b, atol=2e-6, rtol=0)
