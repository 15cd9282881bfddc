"""bed_packed_row_flip_mask, bed_packed_decode_rows_f32 and
bed_packed_decode_stats_f64 against NumPy decodes of the code matrix."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import code_counts, pack_codes
from tests.stats.packed.refs import Matrix, decode, dosage_table

# ------------------------------------------------------------ flip mask


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 33, 200])
def test_flip_mask_matches_counts(n):
    rng = np.random.default_rng(n)
    freqs = rng.choice([0.1, 0.5, 0.9], size=60)
    from tests.io.plinkfix import random_codes
    codes = random_codes(rng, 60, n, p_missing=0.3, freqs=freqs)
    codes[0] = 1  # no call at all
    codes[1] = 2  # all heterozygous: frequency exactly one half
    _, _, _, called, alt = code_counts(codes)
    want = (called > 0) & (alt / np.maximum(2 * called, 1) > 0.5)
    for pad in (0, 3):
        packed = pack_codes(codes, pad=pad)
        for layout in (packed, np.asfortranarray(packed)):
            got = kelpra.bed_packed_row_flip_mask(layout, n)
            assert got.dtype == np.bool_ and got.shape == (60,)
            assert np.array_equal(got, want)


def test_flip_mask_known_rows():
    # 0x2F: 11 11 10 00; of 0xFD only the lowest two codes count (01, 11): 7/10
    packed = np.array([[0x2F, 0xFD], [0x2F, 0x0D], [0xAA, 0x02], [0x55, 0x07], [0x55, 0x05]], dtype=np.uint8)
    assert kelpra.bed_packed_row_flip_mask(packed, 6).tolist() == [True, True, False, True, False]
    assert kelpra.bed_packed_row_flip_mask(np.zeros((0, 2), np.uint8), 8).shape == (0,)
    # n_samples = 1 reads only the lowest two bits
    assert kelpra.bed_packed_row_flip_mask(np.array([[0xFC], [0x03]], np.uint8), 1).tolist() == [False, True]


def test_flip_mask_errors():
    with pytest.raises(RuntimeError, match="^n_samples must be > 0$"):
        kelpra.bed_packed_row_flip_mask(np.zeros((3, 1), np.uint8), 0)
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_packed_row_flip_mask(np.zeros((3, 3), np.uint8), 5)
    assert str(e.value) == "packed second dimension mismatch: got 3, expected 2 for n_samples=5"
    with pytest.raises(TypeError):
        kelpra.bed_packed_row_flip_mask(np.zeros((3, 1), np.int8), 4)


# ------------------------------------------------------------ decode rows / stats


def rows_reference(mat, rows, samples):
    q = np.float32(2) * mat.row_maf
    q = np.where(q >= 0, q, np.float32(0)).astype(np.float32)  # negative or NaN -> 0
    table = dosage_table(mat.row_flip, q.astype(np.float64)).astype(np.float32)
    return decode(mat.codes, table, samples)[np.asarray(rows, dtype=np.intp)]


def stats_reference(mat, samples):
    table = dosage_table(mat.row_flip, 2.0 * mat.row_maf.astype(np.float64))
    return decode(mat.codes, table, samples)


def test_known_byte():
    packed = np.array([[0x1B]], np.uint8)  # codes 11, 10, 01, 00
    maf = np.array([0.25], np.float32)
    for flip, want in [(False, [2, 1, 0.5, 0]), (True, [0, 1, 0.5, 2])]:
        f = np.array([flip])
        assert kelpra.bed_packed_decode_rows_f32(packed, 4, np.array([0]), f, maf).tolist() == [want]
        x, s, sq = kelpra.bed_packed_decode_stats_f64(packed, 4, f, maf, np.arange(4))
        assert x.tolist() == [want] and s.tolist() == [3.5] and sq.tolist() == [5.25]


@pytest.mark.parametrize("n", [1, 6, 13])
def test_decode_rows_matches_numpy(n):
    mat = Matrix(seed=40 + n, m=9, n=n)
    mat.row_maf[:3] = [np.nan, -0.1, 0.7]
    cases = [
        (np.array([2, 0, 2, 8]), None),
        (np.array([], np.int64), None),
        (np.arange(9)[::-1].copy(), np.array([n - 1, 0, n - 1])),
        (np.array([1]), np.arange(n)),
    ]
    for rows, samples in cases:
        got = kelpra.bed_packed_decode_rows_f32(*([mat.packed, n, rows, mat.row_flip, mat.row_maf]),
                                               sample_indices=samples)
        k = n if samples is None else len(samples)
        assert got.dtype == np.float32 and got.shape == (len(rows), k) and got.flags.c_contiguous
        assert np.array_equal(got, rows_reference(mat, rows, samples))
    # Fortran-ordered packed gives the same rows
    fortran = kelpra.bed_packed_decode_rows_f32(np.asfortranarray(mat.packed), n, np.arange(9), mat.row_flip,
                                                mat.row_maf)
    assert np.array_equal(fortran, rows_reference(mat, np.arange(9), None))
    # an explicit empty selection gives zero columns
    assert kelpra.bed_packed_decode_rows_f32(mat.packed, n, np.array([0, 1]), mat.row_flip, mat.row_maf,
                                             np.array([], np.int64)).shape == (2, 0)


@pytest.mark.parametrize("n", [1, 7, 130])
def test_decode_stats_matches_numpy(n):
    mat = Matrix(seed=50 + n, m=23, n=n)
    mat.row_maf[:2] = [np.nan, -0.1]
    samples = np.concatenate([np.arange(n)[::-1], [0, 0]]).astype(np.int64)
    want = stats_reference(mat, samples)
    strided_flip = np.repeat(mat.row_flip, 3)[::3]
    results = []
    for packed in (mat.packed, np.asfortranarray(mat.packed)):
        for threads in (0, 1, 3, 8):
            x, s, sq = kelpra.bed_packed_decode_stats_f64(packed, n, strided_flip, mat.row_maf, samples,
                                                          threads=threads)
            results.append((x, s, sq))
    x, s, sq = results[0]
    assert x.shape == (23, samples.size) and x.dtype == np.float64 and x.flags.c_contiguous
    np.testing.assert_array_equal(x, want)
    np.testing.assert_allclose(s[2:], want[2:].sum(axis=1), rtol=1e-12)
    np.testing.assert_allclose(sq[2:], (want[2:] ** 2).sum(axis=1), rtol=1e-12)
    assert np.isnan(s[0]) == np.isnan(want[0]).any()
    for other in results[1:]:
        for a, b in zip(other, results[0]):
            np.testing.assert_array_equal(a, b)


def test_decode_stats_without_rows():
    x, s, sq = kelpra.bed_packed_decode_stats_f64(np.zeros((0, 2), np.uint8), 5, np.zeros(0, bool),
                                                  np.zeros(0, np.float32), np.array([4, 1]))
    assert x.shape == (0, 2) and s.shape == (0,) and sq.shape == (0,)


def decode_call(fn, **over):
    mat = Matrix(seed=2, m=10, n=5)
    a = dict(packed=mat.packed, n_samples=5, row_flip=mat.row_flip, row_maf=mat.row_maf,
             sample_indices=np.arange(5))
    if fn == "rows":
        a["row_indices"] = np.arange(10)
        a.update(over)
        return kelpra.bed_packed_decode_rows_f32(**a)
    a.update(over)
    return kelpra.bed_packed_decode_stats_f64(**a)


DECODE_ERRORS = [
    (dict(n_samples=0, packed=np.zeros((10, 9), np.uint8)), "n_samples must be > 0"),
    (dict(packed=np.zeros((10, 3), np.uint8)), "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    (dict(row_flip=np.zeros(9, bool), row_maf=np.zeros(11, np.float32)), "row_flip length mismatch: got 9, expected 10"),
    (dict(row_maf=np.zeros(11, np.float32)), "row_maf length mismatch: got 11, expected 10"),
    (dict(sample_indices=np.array([3, -1])), "sample_indices[1] must be >= 0, got -1"),
    (dict(sample_indices=np.array([5])), "sample_indices[0] out of range: 5 >= 5"),
]


@pytest.mark.parametrize("fn", ["rows", "stats"])
@pytest.mark.parametrize("over,msg", DECODE_ERRORS)
def test_decode_errors(fn, over, msg):
    with pytest.raises(RuntimeError) as e:
        decode_call(fn, **over)
    assert str(e.value) == msg


def test_decode_specific_errors():
    with pytest.raises(RuntimeError) as e:
        decode_call("rows", row_indices=np.array([10]))
    assert str(e.value) == "row_indices[0] out of range: 10 >= 10"
    with pytest.raises(RuntimeError) as e:
        decode_call("rows", row_indices=np.array([1, -2]))
    assert str(e.value) == "row_indices[1] must be >= 0, got -2"
    with pytest.raises(RuntimeError, match="^sample_indices must not be empty$"):
        decode_call("stats", sample_indices=np.array([], np.int64))
    strided = np.zeros(20, bool)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        decode_call("rows", row_flip=strided)
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        decode_call("rows", row_maf=np.zeros(20, np.float32)[::2])
    for fn, key in [("rows", "row_indices"), ("rows", "sample_indices"), ("stats", "sample_indices")]:
        with pytest.raises(TypeError, match="The given array is not contiguous"):
            decode_call(fn, **{key: np.arange(10)[::2]})
    with pytest.raises(TypeError):
        decode_call("stats", sample_indices=None)
