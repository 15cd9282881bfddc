"""Signed feature hashing, hashed kernel matrices and hashed ZtZ statistics
against NumPy computations from a hash and row filter written out in the
test (refs.py)."""
import numpy as np
import pytest

import kelpra
from tests.stats.packed.refs import Matrix, bucket_sign, hash_features

SEED = 20260428


def test_bucket_sign_vectors():
    want = {SEED: ([670, 451, 692, 823, 773, 556], [1, -1, -1, -1, -1, 1]),
            0: ([535, 700, 679, 444, 747, 90], [-1, 1, -1, -1, 1, 1])}
    for seed, (buckets, signs) in want.items():
        assert [bucket_sign(r, seed, 1000) for r in range(6)] == list(zip(buckets, map(float, signs)))
        # the module puts each row alone in its bucket with its sign
        for r in range(6):
            codes = np.zeros((6, 4), np.uint8)
            codes[r, 0] = 2  # one heterozygous call in row r
            from tests.io.plinkfix import pack_codes
            z, scale, kept = kelpra.bed_packed_signed_hash_f32(pack_codes(codes), 4, np.zeros(6, bool),
                                                               np.full(6, 0.1, np.float32), 1000, seed=seed,
                                                               standardize=False)
            assert kept == 6
            nz = np.argwhere(z != 0)
            assert nz.tolist() == [[buckets[r], 0]]
            assert np.sign(z[buckets[r], 0]) == signs[r]


def filter_matrix(seed, m, n):
    mat = Matrix(seed=seed, m=m, n=n)
    mat.row_maf[:6] = [0.0, 0.5, 0.5000001, np.nan, 0.6, -0.01]
    return mat


@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("n,sel", [(13, None), (13, [3, 3, 12, 0]), (130, "reversed"), (1, None)])
def test_signed_hash_matches_numpy(standardize, n, sel):
    mat = filter_matrix(60 + n, 150, n)
    row_missing = mat.rng.uniform(0, 0.3, mat.m).astype(np.float32)
    row_missing[7] = np.nan
    row_missing[8] = 0.2
    samples = np.arange(n) if sel is None else (np.arange(n)[::-1].copy() if sel == "reversed" else np.array(sel))
    z_ref, kept = hash_features(mat, samples, 37, row_missing=row_missing, max_missing=0.2,
                                standardize=standardize)
    scale_ref = np.sqrt((z_ref ** 2).sum() / samples.size)
    results = []
    for threads in (0, 1, 3, 8):
        for packed in (mat.packed, np.asfortranarray(mat.packed)):
            results.append(kelpra.bed_packed_signed_hash_f32(
                packed, n, mat.row_flip, mat.row_maf, 37,
                sample_indices=None if sel is None else samples.astype(np.int64), row_missing=row_missing,
                max_missing=0.2, standardize=standardize, threads=threads))
    z, scale, retained = results[0]
    assert retained == kept
    assert z.dtype == np.float32 and z.shape == (37, samples.size) and z.flags.c_contiguous
    assert isinstance(scale, float) and scale == pytest.approx(scale_ref, rel=1e-5)
    np.testing.assert_allclose(z, z_ref / scale_ref, atol=2e-5 * max(1.0, np.abs(z_ref).max() / scale_ref))
    assert (z.astype(np.float64) ** 2).sum() == pytest.approx(samples.size, rel=1e-5)
    for other in results[1:]:  # bucket sums in one fixed order: identical bits
        assert np.array_equal(other[0], z) and other[1:] == (scale, retained)


def test_signed_hash_edges():
    mat = Matrix(seed=70, m=20, n=8)
    args = (mat.packed, 8, mat.row_flip, mat.row_maf)
    z, scale, kept = kelpra.bed_packed_signed_hash_f32(*args, 1)
    assert z.shape == (1, 8) and kept == 20
    # maf 0 is dropped when standardised, kept otherwise
    zero = np.zeros(20, np.float32)
    with pytest.raises(RuntimeError, match="^No SNPs left after signed hashing filters; relax min_maf/max_missing.$"):
        kelpra.bed_packed_signed_hash_f32(mat.packed, 8, mat.row_flip, zero, 4)
    assert kelpra.bed_packed_signed_hash_f32(mat.packed, 8, mat.row_flip, zero, 4, standardize=False)[2] == 20
    # every call missing: standardised features all zero, scale 1.0
    missing = np.full((3, 1), 0x55, np.uint8)
    z, scale, kept = kelpra.bed_packed_signed_hash_f32(missing, 4, np.zeros(3, bool), np.full(3, 0.2, np.float32), 5)
    assert scale == 1.0 and kept == 3 and not z.any()
    # no rows at all
    with pytest.raises(RuntimeError, match="^No SNPs left"):
        kelpra.bed_packed_signed_hash_f32(np.zeros((0, 2), np.uint8), 8, np.zeros(0, bool), np.zeros(0, np.float32), 3)
    # max_missing = -0.0 is accepted (and keeps rows whose missing rate is 0)
    kelpra.bed_packed_signed_hash_f32(*args, 3, row_missing=np.zeros(20, np.float32), max_missing=-0.0)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, done, total):
        assert type(done) is int and type(total) is int
        self.calls.append((done, total))


def test_signed_hash_progress_steps():
    # 1000 rows, 200 buckets whose last 8 are empty: step 5 rows, blocks of 64
    n_buckets = 200
    rows = []
    r = 0
    while len(rows) < 1000:
        if bucket_sign(r, SEED, n_buckets)[0] < 192:
            rows.append(r)
        r += 1
    m = r
    maf = np.full(m, np.nan, np.float32)
    maf[rows] = 0.3
    packed = np.full((m, 1), 0b10101010, np.uint8)
    counts = np.bincount([bucket_sign(x, SEED, n_buckets)[0] for x in rows], minlength=n_buckets)
    per_block = np.add.reduceat(counts, [0, 64, 128, 192])
    rec = Recorder()
    kelpra.bed_packed_signed_hash_f32(packed, 4, np.zeros(m, bool), maf, n_buckets, progress_callback=rec)
    assert rec.calls == [(int(c), 1000) for c in np.cumsum(per_block)]
    assert rec.calls[-2:] == [(1000, 1000), (1000, 1000)]
    rec = Recorder()
    kelpra.bed_packed_signed_hash_f32(packed, 4, np.zeros(m, bool), maf, n_buckets, progress_callback=rec,
                                      progress_every=5000)
    assert rec.calls == [(1000, 1000), (1000, 1000)]


# ------------------------------------------------------------ kernels


def kernels_reference(mat, train, test, n_buckets, **kw):
    z_tr, kept = hash_features(mat, train, n_buckets, **kw)
    z_te, _ = hash_features(mat, test, n_buckets, **kw) if len(test) else (np.zeros((n_buckets, 0)), 0)
    mean = z_tr.mean(axis=1, keepdims=True)
    c_tr, c_te = z_tr - mean, z_te - mean
    v = (c_tr ** 2).mean(axis=1).sum()
    return c_tr.T @ c_tr / v, c_te.T @ c_tr / v, kept


@pytest.mark.parametrize("standardize", [True, False])
def test_kernels_match_numpy(standardize):
    mat = filter_matrix(80, 120, 41)
    train = np.array([0, 5, 9, 40, 5, 22, 17, 3, 30, 11], np.int64)
    test = np.array([1, 40, 2], np.int64)
    tr_ref, te_ref, kept = kernels_reference(mat, train, test, 19, standardize=standardize)
    results = []
    for threads in (0, 2, 7):
        for bucket_block in (0, 1, 5, 64):
            results.append(kelpra.bed_packed_signed_hash_kernels_f64(
                *mat.args(), 19, train, test_sample_indices=test, standardize=standardize, threads=threads,
                bucket_block=bucket_block))
    tr, te, retained = results[0]
    assert retained == kept
    assert tr.shape == (10, 10) and te.shape == (3, 10) and tr.dtype == te.dtype == np.float64
    np.testing.assert_allclose(tr, tr_ref, atol=1e-4)
    np.testing.assert_allclose(te, te_ref, atol=1e-4)
    assert np.array_equal(tr, tr.T)
    assert np.trace(tr) == pytest.approx(10, rel=1e-5)
    assert np.array_equal(tr[1], tr[4])  # repeated training sample
    for other in results[1:]:
        np.testing.assert_allclose(other[0], tr, atol=1e-5)
        np.testing.assert_allclose(other[1], te, atol=1e-5)
    for p in (0, 1):  # same thread-independent bits for one bucket block size
        assert np.array_equal(results[p][0], results[p + 4][0])


def test_kernels_edges():
    mat = Matrix(seed=81, m=30, n=6)
    tr, te, _ = kelpra.bed_packed_signed_hash_kernels_f64(*mat.args(), 8, np.array([0, 3]))
    assert te.shape == (0, 2)
    np.testing.assert_allclose(tr, [[1, -1], [-1, 1]], atol=1e-6)
    tr2, te2, _ = kelpra.bed_packed_signed_hash_kernels_f64(*mat.args(), 8, np.array([0, 3]),
                                                            test_sample_indices=np.array([], np.int64))
    assert np.array_equal(tr, tr2) and te2.shape == (0, 2)
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_packed_signed_hash_kernels_f64(*mat.args(), 8, np.array([2]))
    assert str(e.value) == "Invalid hashed GBLUP denominator (sum(var)<=0)."
    with pytest.raises(RuntimeError, match="^train_sample_indices must not be empty$"):
        kelpra.bed_packed_signed_hash_kernels_f64(*mat.args(), 8, np.array([], np.int64))
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_packed_signed_hash_kernels_f64(*mat.args(), 8, np.array([0]), np.array([6]))
    assert str(e.value) == "test_sample_indices[0] out of range: 6 >= 6"
    # more buckets than rows: empty buckets change nothing
    tr_many, _, _ = kelpra.bed_packed_signed_hash_kernels_f64(*mat.args(), 5000, np.arange(6))
    ref, _, _ = kernels_reference(mat, np.arange(6), [], 5000)
    np.testing.assert_allclose(tr_many, ref, atol=1e-4)


# ------------------------------------------------------------ ZtZ


def ztz_reference(mat, train, y, n_buckets, **kw):
    z, kept = hash_features(mat, train, n_buckets, **kw)
    a = (z ** 2).sum() / len(train)
    s = np.sqrt(a) if a > 0 else 1.0
    zs = z.T / s
    return zs.T @ zs, zs.sum(axis=0), (zs ** 2).sum(axis=0), zs.T @ y, s, kept


@pytest.mark.parametrize("standardize", [True, False])
def test_ztz_matches_numpy(standardize):
    mat = filter_matrix(90, 140, 37)
    train = np.concatenate([np.arange(37)[::-1], [4, 4]]).astype(np.int64)
    y = mat.rng.standard_normal(train.size)
    ref = ztz_reference(mat, train, y, 23, standardize=standardize)
    results = []
    for threads in (0, 3):
        for sample_block in (0, 1, 10, 1024):
            for packed in (mat.packed, np.asfortranarray(mat.packed)):
                results.append(kelpra.bed_packed_signed_hash_ztz_stats_f64(
                    packed, 37, mat.row_flip, mat.row_maf, 23, train, y, standardize=standardize, threads=threads,
                    sample_block=sample_block))
    ztz, z_sum, z_sq, zty, s, kept = results[0]
    assert kept == ref[5] and isinstance(s, float)
    assert ztz.shape == (23, 23) and z_sum.shape == z_sq.shape == zty.shape == (23,)
    np.testing.assert_allclose(ztz, ref[0], atol=1e-4)
    for got, want in zip((z_sum, z_sq, zty), ref[1:4]):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
    assert s == pytest.approx(ref[4], rel=1e-6)
    assert np.array_equal(ztz, ztz.T) and np.trace(ztz) == pytest.approx(train.size, rel=1e-5)
    for other in results[1:]:
        for a, b in zip(other[:4], results[0][:4]):
            np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5)


def test_ztz_edges_and_progress():
    mat = Matrix(seed=91, m=25, n=9)
    ztz, z_sum, z_sq, zty, s, _ = kelpra.bed_packed_signed_hash_ztz_stats_f64(*mat.args(), 6, np.array([4]),
                                                                            np.array([2.0]))
    z = z_sum  # one sample: z_sum is its scaled feature vector
    np.testing.assert_allclose(ztz, np.outer(z, z), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(z_sq, z * z, rtol=1e-5, atol=1e-9)
    np.testing.assert_allclose(zty, 2 * z, rtol=1e-12)
    missing = np.full((3, 1), 0x55, np.uint8)
    out = kelpra.bed_packed_signed_hash_ztz_stats_f64(missing, 4, np.zeros(3, bool), np.full(3, 0.2, np.float32), 4,
                                                      np.arange(4), np.ones(4))
    assert out[4] == 1.0 and not any(a.any() for a in out[:4])
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_packed_signed_hash_ztz_stats_f64(*mat.args(), 6, np.arange(3), np.ones(4))
    assert str(e.value) == "y_train length mismatch: got 4, expected 3"
    with pytest.raises(TypeError):
        kelpra.bed_packed_signed_hash_ztz_stats_f64(*mat.args(), 6, np.arange(3), np.ones(3, np.float32))
    big = Matrix(seed=92, m=3, n=2500)
    rec = Recorder()
    kelpra.bed_packed_signed_hash_ztz_stats_f64(*big.args(), 4, np.arange(2500), np.ones(2500), progress_callback=rec)
    assert rec.calls == [(1024, 2500), (2048, 2500), (2500, 2500)]


# ------------------------------------------------------------ shared checks


def hash_call(fn, **over):
    mat = Matrix(seed=3, m=10, n=5)
    a = dict(packed=mat.packed, n_samples=5, row_flip=mat.row_flip, row_maf=mat.row_maf, n_buckets=4)
    if fn == "hash":
        a.update(over)
        return kelpra.bed_packed_signed_hash_f32(**a)
    a["train_sample_indices"] = np.arange(5)
    if fn == "ztz":
        a["y_train"] = np.ones(5)
        a.update(over)
        return kelpra.bed_packed_signed_hash_ztz_stats_f64(**a)
    a.update(over)
    return kelpra.bed_packed_signed_hash_kernels_f64(**a)


HASH_ERRORS = [
    (dict(n_samples=0, n_buckets=0), "n_samples must be > 0"),
    (dict(n_buckets=0, min_maf=0.7), "n_buckets must be > 0"),
    (dict(min_maf=0.6, max_missing=2.0), "min_maf must be finite and in [0, 0.5]"),
    (dict(min_maf=float("nan")), "min_maf must be finite and in [0, 0.5]"),
    (dict(min_maf=-0.1), "min_maf must be finite and in [0, 0.5]"),
    (dict(max_missing=1.5), "max_missing must be finite and in [0, 1]"),
    (dict(max_missing=float("inf")), "max_missing must be finite and in [0, 1]"),
    (dict(packed=np.zeros((10, 3), np.uint8)), "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    (dict(row_flip=np.zeros(9, bool), row_maf=np.zeros(9, np.float32)), "row_flip length mismatch: got 9, expected 10"),
    (dict(row_maf=np.zeros(11, np.float32)), "row_maf length mismatch: got 11, expected 10"),
    (dict(row_missing=np.zeros(11, np.float32)), "row_missing length mismatch: got 11, expected 10"),
]


@pytest.mark.parametrize("fn", ["hash", "kernels", "ztz"])
@pytest.mark.parametrize("over,msg", HASH_ERRORS)
def test_hash_errors(fn, over, msg):
    with pytest.raises(RuntimeError) as e:
        hash_call(fn, **over)
    assert str(e.value) == msg


@pytest.mark.parametrize("fn,name", [("hash", "sample_indices"), ("kernels", "train_sample_indices"),
                                     ("ztz", "train_sample_indices")])
def test_hash_selection_errors(fn, name):
    with pytest.raises(RuntimeError) as e:
        hash_call(fn, **{name: np.array([0, -3])})
    assert str(e.value) == f"{name}[1] must be >= 0, got -3"
    with pytest.raises(RuntimeError) as e:
        hash_call(fn, **{name: np.array([5])})
    assert str(e.value) == f"{name}[0] out of range: 5 >= 5"
    with pytest.raises(RuntimeError) as e:
        hash_call(fn, **{name: np.array([], np.int64)}, y_train=np.ones(0)) if fn == "ztz" else \
            hash_call(fn, **{name: np.array([], np.int64)})
    assert str(e.value) == f"{name} must not be empty"
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        hash_call(fn, **{name: np.arange(10)[::2]})


class Boom(Exception):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("fn", ["hash", "kernels", "ztz"])
def test_callback_exceptions_become_runtime_errors(fn):
    def stop(done, total):
        raise ValueError("stop")

    with pytest.raises(RuntimeError) as e:
        hash_call(fn, progress_callback=stop)
    assert str(e.value) == "ValueError: stop"

    def unprintable(done, total):
        raise Unprintable()

    with pytest.raises(RuntimeError) as e:
        hash_call(fn, progress_callback=unprintable)
    assert str(e.value) == "Unprintable: <exception str() failed>"
    with pytest.raises(RuntimeError) as e:
        hash_call(fn, progress_callback=42)
    assert str(e.value).startswith("TypeError: ")


def test_size_limits():
    with pytest.raises(RuntimeError) as e:
        hash_call("hash", n_buckets=2**62)
    assert str(e.value) == "hashed output size overflow"
    with pytest.raises(RuntimeError) as e:
        hash_call("ztz", n_buckets=2**31)
    assert str(e.value) == "n_buckets must be at most 2147483647 for the hashed ZtZ product"


def test_kernels_progress_follows_bucket_blocks():
    # the same 1000 rows in 200 buckets as above, in kernel blocks of 64 buckets
    n_buckets, rows, r = 200, [], 0
    while len(rows) < 1000:
        if bucket_sign(r, SEED, n_buckets)[0] < 192:
            rows.append(r)
        r += 1
    maf = np.full(r, np.nan, np.float32)
    maf[rows] = 0.3
    packed = np.tile(np.array([[0b10011000]], np.uint8), (r, 1))
    counts = np.bincount([bucket_sign(x, SEED, n_buckets)[0] for x in rows], minlength=n_buckets)
    rec = Recorder()
    kelpra.bed_packed_signed_hash_kernels_f64(packed, 4, np.zeros(r, bool), maf, n_buckets, np.arange(4),
                                              bucket_block=64, progress_callback=rec)
    assert rec.calls == [(int(c), 1000) for c in np.cumsum(np.add.reduceat(counts, [0, 64, 128, 192]))]
