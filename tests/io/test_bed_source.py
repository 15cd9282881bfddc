"""The PLINK fileset reader: opening checks, sequential, windowed and random
row reads, row counts and centred/standardised rows, against a NumPy
reading of the same .bed bytes."""
import math

import numpy as np
import pytest

from .plinkfix import (
    MISSING,
    decode_bed,
    dosages,
    fam_ids,
    random_codes,
    write_bed,
    write_bim,
    write_fam,
    write_fileset,
    default_sites,
)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def odd_fileset(tmp_path, rng, n_samples, n_snps=9, pad=1, name="odd"):
    codes = random_codes(rng, n_snps, n_samples, p_missing=0.2)
    codes[0, :] = MISSING  # a row without calls
    codes[1, :] = 3  # monomorphic
    return write_fileset(tmp_path / name, codes, pad=pad), codes


# ------------------------------------------------------------ opening

def fileset_with(tmp_path, name, bed=None, n_samples=5, n_bim=2, fam=None):
    prefix = str(tmp_path / name)
    write_fam(prefix + ".fam", [f"s{i}" for i in range(n_samples)] if fam is None else fam)
    write_bim(prefix + ".bim", default_sites(n_bim))
    if bed is not None:
        with open(prefix + ".bed", "wb") as f:
            f.write(bed)
    return prefix


@pytest.mark.parametrize(
    "name, bed, n_bim, message",
    [
        ("short_bed", b"\x6c\x1b\x01" + b"\x00" * 7, 3,
         "BED payload size mismatch: data_len=7 not divisible by bytes_per_snp=2"),
        ("bad_magic", b"\x00\x1b\x01" + b"\x00" * 4, 2, "Only SNP-major BED supported"),
        ("sample_major", b"\x6c\x1b\x00" + b"\x00" * 4, 2, "Only SNP-major BED supported"),
        ("two_bytes", b"\x6c\x1b", 0, "BED too small"),
        ("empty_bed", b"", 0, "BED too small"),
        ("bim_short_by_one", b"\x6c\x1b\x01" + b"\x00" * 20, 9, "BED/BIM SNP count mismatch: bed=10, bim=9"),
        ("no_bed", None, 1, "No such file or directory (os error 2)"),
    ],
)
def test_open_failures(tf, tmp_path, name, bed, n_bim, message):
    prefix = fileset_with(tmp_path, name, bed, n_bim=n_bim)
    with pytest.raises(RuntimeError) as e:
        tf.io_bed_read_all(prefix)
    assert str(e.value) == message
    with pytest.raises(RuntimeError) as e:
        tf.io_bed_read_all(prefix, "source", 4)
    assert str(e.value) == message


def test_empty_fam_and_missing_fam(tf, tmp_path):
    prefix = fileset_with(tmp_path, "empty_fam", b"\x6c\x1b\x01", n_bim=0, fam=[])
    with pytest.raises(RuntimeError, match="^BED sample count is zero$"):
        tf.io_bed_read_all(prefix)
    with pytest.raises(RuntimeError, match="^FAM contains zero samples$"):
        tf.io_bed_counts(prefix, "ld")
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        tf.io_bed_read_all(str(tmp_path / "nothing"))


def test_bad_bim_position_fails_the_open(tf, tmp_path):
    prefix = fileset_with(tmp_path, "bad_position", b"\x6c\x1b\x01" + b"\x00" * 4)
    with open(prefix + ".bim", "w") as f:
        f.write("1 a 0 5 A G\n1 b 0 5x A G\n")
    with pytest.raises(RuntimeError, match=r"^Invalid BIM position at .*bad_position\.bim:2: 5x$"):
        tf.io_bed_read_all(prefix)


def test_zero_rows_open_whole_but_not_windowed(tf, tmp_path):
    prefix = fileset_with(tmp_path, "zero_rows", b"\x6c\x1b\x01", n_samples=1, n_bim=0)
    rows, sites, starts, n_samples, n_snps, _, windowed = tf.io_bed_read_all(prefix)
    assert (rows, n_samples, n_snps, windowed) == ([], 1, 0, False)
    for mode in ("source", "ld"):
        with pytest.raises(RuntimeError, match="^window start SNP out of range$"):
            tf.io_bed_counts(prefix, mode, 1)


def test_window_size_zero_is_refused_before_reading(tf, tmp_path):
    missing = str(tmp_path / "nothing")
    with pytest.raises(RuntimeError, match=r"^mmap_window_mb must be > 0$"):
        tf.io_bed_read_all(missing, "source", 0)
    with pytest.raises(RuntimeError, match=r"^mmap_window_mb must be > 0$"):
        tf.io_bed_counts(missing, "ld", 0)


# ------------------------------------------------------------ decoding

@pytest.mark.parametrize("n_samples", [1, 2, 3, 4, 5, 13, 130])
@pytest.mark.parametrize("window_mb", [None, 1])
def test_sequential_rows_equal_numpy_decoder(tf, tmp_path, rng, n_samples, window_mb):
    prefix, codes = odd_fileset(tmp_path, rng, n_samples, pad=1 + n_samples % 3)
    _, np_codes = decode_bed(prefix)
    assert (np_codes == codes).all()
    rows, sites, _, n, m, _, windowed = tf.io_bed_read_all(prefix, "source", window_mb)
    assert (n, m, windowed) == (n_samples, codes.shape[0], window_mb is not None)
    np.testing.assert_array_equal(np.array(rows), dosages(codes))
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites] == default_sites(codes.shape[0])


def test_known_bytes_decode(tf):
    values, called, total = tf.io_decode_bed_row(b"\x1b", 4)
    assert values.tolist() == [2.0, 1.0, -9.0, 0.0] and (called, total) == (3, 3.0)
    values, called, total = tf.io_decode_bed_row(b"\xff\x01", 5)
    assert values.tolist() == [2.0] * 4 + [-9.0] and (called, total) == (4, 8.0)


def test_short_row_is_an_internal_error(tf):
    with pytest.raises(BaseException) as e:
        tf.io_decode_bed_row(b"\xff", 5)
    assert type(e.value).__name__ == "PanicException"


def test_subset_rows_follow_the_index_order(tf, tmp_path, rng):
    prefix, codes = odd_fileset(tmp_path, rng, 7)
    expect = dosages(codes)
    for idx in ([2, 0, 1], [6], [3, 3], list(range(7)), [6, 5, 4, 3, 2, 1, 0]):
        rows, *_ = tf.io_bed_read_all(prefix, indices=idx)
        np.testing.assert_array_equal(np.array(rows), expect[:, idx])
        for r in (0, 4):
            got, site = tf.io_bed_row_at(prefix, r, idx)
            np.testing.assert_array_equal(got, expect[r, idx])


def test_subset_index_past_the_samples_gives_no_row_and_consumes_it(tf, tmp_path, rng):
    prefix, codes = odd_fileset(tmp_path, rng, 7, n_snps=3)
    rows, sites, *_ = tf.io_bed_read_all(prefix, indices=[1, 7])
    assert rows == [None, None, None] and sites == [None, None, None]
    assert tf.io_bed_row_at(prefix, 0, [7]) is None


def test_random_access(tf, tmp_path, rng):
    prefix, codes = odd_fileset(tmp_path, rng, 11)
    for r in (0, 5, codes.shape[0] - 1):
        got, site = tf.io_bed_row_at(prefix, r)
        np.testing.assert_array_equal(got, dosages(codes[r]))
        assert site.pos == default_sites(codes.shape[0])[r][1]
    assert tf.io_bed_row_at(prefix, codes.shape[0]) is None
    with pytest.raises(BaseException) as e:
        tf.io_bed_row_at(prefix, 0, None, 1)
    assert type(e.value).__name__ == "PanicException"
    assert str(e.value) == "windowed mmap does not support random SNP access"


def test_window_of_41_rows_remaps_at_41_and_82(tf, tmp_path, rng):
    n = 100_000  # 25000 bytes per row: 1 MiB holds 41 rows
    codes = random_codes(rng, 100, n, p_missing=0.05)
    prefix = write_fileset(tmp_path / "wide", codes)
    counts, n_samples, n_snps, starts, window_snps = tf.io_bed_counts(prefix, "source", 1)
    assert window_snps == 41
    assert starts == [0] * 41 + [41] * 41 + [82] * 18
    whole, *_ = tf.io_bed_counts(prefix, "ld")
    assert counts == whole
    x = dosages(codes)
    np.testing.assert_array_equal([c[2] for c in counts], (codes != MISSING).sum(1))
    np.testing.assert_array_equal([c[1] for c in counts], np.where(x < 0, 0, x).sum(1))


def test_rows_wider_than_the_window_give_windows_of_one_row(tf, tmp_path):
    n = 4 * 1048576 + 5  # one row is more than 1 MiB
    prefix = str(tmp_path / "very_wide")
    with open(prefix + ".fam", "w") as f:
        f.write("x x\n" * n)
    bps = (n + 3) // 4
    rows = [bytes([0xFF]) * bps, bytes([0x00]) * bps, bytes([0xAA]) * bps]
    with open(prefix + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01" + b"".join(rows))
    counts, n_samples, n_snps, starts, window_snps = tf.io_bed_counts(prefix, "ld", 1)
    assert (n_samples, n_snps, window_snps, starts) == (n, 3, 1, [0, 1, 2])
    assert counts == [(0, 2.0 * n, n), (1, 0.0, n), (2, float(n), n)]


def test_counts_ignore_padding(tf, tmp_path, rng):
    for n in (1, 2, 3, 5, 6, 7):
        for pad in range(4):
            codes = random_codes(rng, 4, n, p_missing=0.3)
            prefix = write_fileset(tmp_path / f"pad{n}{pad}", codes, pad=pad)
            counts, *_ = tf.io_bed_counts(prefix, "ld")
            x = dosages(codes)
            assert [c[2] for c in counts] == list((codes != MISSING).sum(1))
            assert [c[1] for c in counts] == list(np.where(x < 0, 0, x).sum(1).astype(float))


# ------------------------------------------------------------ centred and standardised rows

def centred_rows(codes, method, maf_t, miss_t, min_var=1e-12):
    """Reference: (values or None, variance) for each row, in float32 as the
    reader computes them."""
    out = []
    for row in codes:
        x = dosages(row)
        n = len(row)
        c = int((row != MISSING).sum())
        s = float(x[x >= 0].sum())
        if 1 - c / n > miss_t:
            out.append(None)
            continue
        if c == 0:
            out.append(None if maf_t > 0 else (np.zeros(n, np.float32), 0.0))
            continue
        p = s / (2 * c)
        flip = p > 0.5
        q = (2 * c - s) / (2 * c) if flip else p
        if not min(q, 1 - q) >= maf_t:
            out.append(None)
            continue
        var = max(2 * q * (1 - q), 0.0)
        scale = np.float32(1.0)
        if method == 2:
            scale = np.float32(1.0 / math.sqrt(var)) if var > min_var else np.float32(0.0)
        mean = np.float32((2 * c - s if flip else s) / c)
        y = (np.float32(2.0) - x) if flip else x
        vals = np.where(x < 0, np.float32(0.0), (y - mean) * scale).astype(np.float32)
        out.append((vals, var))
    return out


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("maf_t, miss_t", [(0.0, 1.0), (0.05, 0.25), (0.2, 0.1)])
@pytest.mark.parametrize("window_mb", [None, 1])
def test_block_rows_equal_reference(tf, tmp_path, rng, method, maf_t, miss_t, window_mb):
    prefix, codes = odd_fileset(tmp_path, rng, 23, n_snps=40)
    calls = tf.io_bed_block(prefix, method, maf_t, miss_t, 1e-12, window_mb)
    ref = centred_rows(codes, method, np.float32(maf_t), np.float32(miss_t))
    kept = [r for r in ref if r is not None]
    got = [c for c in calls if c[0] is not None]
    assert len(got) == len(kept)
    for (vals, var, _, at_end), (rvals, rvar) in zip(got, kept):
        np.testing.assert_array_equal(vals, rvals)
        assert var == rvar and not at_end
    assert calls[-1][0] is None and calls[-1][3]
    assert sum(c[2] for c in calls) == codes.shape[0]


def test_block_row_examples(tf, tmp_path):
    codes = np.array([[1, 1, 1, 0], [3, 3, 3, 2], [3, 3, 3, 3]], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "ex", codes)
    calls = tf.io_bed_block(prefix, 1, 0.0, 0.5)
    # the 3-of-4-missing row is skipped and counted; 2,2,2,1 flips to q = 0.125
    assert calls[0][0].tolist() == [-0.25, -0.25, -0.25, 0.75]
    assert calls[0][1] == 0.21875 and calls[0][2] == 2
    calls = tf.io_bed_block(prefix, 2, 0.0, 1.0)
    assert calls[2][0].tolist() == [0.0] * 4 and calls[2][1] == 0.0  # monomorphic, method 2


def test_block_row_buffer_shorter_than_samples_ends_at_once(tf, tmp_path, rng):
    prefix, _ = odd_fileset(tmp_path, rng, 9)
    assert tf.io_bed_block(prefix, 1, 0.0, 1.0, 1e-12, None, 8) == [(None, 0.0, 0, True)]


@pytest.mark.parametrize(
    "maf_t, miss_t, message",
    [(math.nan, 1.0, "maf_threshold must be within [0, 0.5]"), (0.0, math.nan, "max_missing_rate must be within [0, 1.0]")],
)
def test_nan_thresholds_are_refused(tf, tmp_path, rng, maf_t, miss_t, message):
    prefix, _ = odd_fileset(tmp_path, rng, 9)
    with pytest.raises(ValueError) as e:
        tf.io_bed_block(prefix, 1, maf_t, miss_t)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        tf.io_bed_standardize_at(prefix, 0, 1, maf_t, miss_t)
    assert str(e.value) == message


@pytest.mark.parametrize("method", [1, 2])
def test_standardize_at_matches_reference(tf, tmp_path, rng, method):
    prefix, codes = odd_fileset(tmp_path, rng, 10, n_snps=12)
    ref = centred_rows(codes, method, np.float32(0.01), np.float32(0.3))
    for r in range(codes.shape[0]):
        keep, var, called, total, vals = tf.io_bed_standardize_at(prefix, r, method, 0.01, 0.3)
        x = dosages(codes[r])
        assert called == (codes[r] != MISSING).sum() and total == x[x >= 0].sum()
        if ref[r] is None:
            assert not keep and var == -1.0
        else:
            assert keep
            np.testing.assert_array_equal(vals, ref[r][0])
            assert var == (ref[r][1] if method == 1 else -1.0)


def test_standardize_at_missing_rate_uses_given_denominator_and_skips_windowed(tf, tmp_path):
    codes = np.array([[0, 1, 2, 3]], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "den", codes)
    # 1 - 3/4 = 0.25 passes 0.25; with n = 6 the rate is 0.5 and fails
    assert tf.io_bed_standardize_at(prefix, 0, 1, 0.0, 0.25)[0]
    assert not tf.io_bed_standardize_at(prefix, 0, 1, 0.0, 0.25, 1e-12, 6)[0]
    assert not tf.io_bed_standardize_at(prefix, 0, 1, 0.0, 1.0, 1e-12, 0)[0]
    keep, var, called, total, vals = tf.io_bed_standardize_at(prefix, 0, 1, 0.0, 1.0, 1e-12, None, 1)
    assert (keep, called, total) == (False, 0, 0.0) and (vals == -100).all()
    assert tf.io_bed_standardize_at(prefix, 1, 1, 0.0, 1.0)[2] == 0
