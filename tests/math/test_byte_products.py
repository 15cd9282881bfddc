"""The byte products of the exact dosage route (sample rows of 0/1/2 bytes,
their pairwise dot products added into the lower triangle of an int32
matrix), in the portable and the AVX2 form, against NumPy int64: sizes
around the 48-sample panels, the three-sample tiles and the 32-byte steps,
short row slices, several threads, and rows of 2s long enough for the
16-bit sums to reach their widening limit."""
import numpy as np
import pytest

WIDEN_STEPS = 4095  # 32-byte steps summed in 16 bits before they widen


def forms(tf):
    have = {name: lv for name, lv, _ in tf.routes_families()}["exact_byte_products"]
    return [f for f in (0, 1) if f <= have]


def expected(d, start):
    d = d.astype(np.int64)
    want = start.astype(np.int64).copy()
    low = np.tril_indices(d.shape[0])
    want[low] += (d @ d.T)[low]
    return want


@pytest.mark.parametrize("n,k", [(1, 1), (2, 31), (3, 32), (4, 33), (47, 64), (48, 5), (49, 65), (97, 100),
                                 (145, 257), (50, 4097)])
@pytest.mark.parametrize("slice_bytes", [0, 32, 96])
def test_random_rows(tf, n, k, slice_bytes):
    rng = np.random.default_rng(n * 1000 + k)
    d = rng.integers(0, 3, size=(n, k), dtype=np.uint8)
    start = rng.integers(-1000, 1000, size=(n, n), dtype=np.int32)
    want = expected(d, start)
    for form in forms(tf):
        for threads in (1, 3):
            got = tf.grmfix_byte_products(d, start, form=form, slice_bytes=slice_bytes, threads=threads)
            assert got.dtype == np.int32
            np.testing.assert_array_equal(got, want, err_msg=f"form {form}, threads {threads}")


@pytest.mark.parametrize("steps", [WIDEN_STEPS, WIDEN_STEPS + 1, 2 * WIDEN_STEPS + 3])
def test_rows_of_twos_at_the_widening_limit(tf, steps):
    # One slice over all rows: every 16-bit lane of the all-2 pairs gains 8
    # per step, 32760 after 4095 steps.
    k = 32 * steps
    rng = np.random.default_rng(steps)
    d = np.full((5, k), 2, dtype=np.uint8)
    d[3] = rng.integers(0, 3, size=k, dtype=np.uint8)
    d[4, : k // 2] = 0
    start = np.zeros((5, 5), dtype=np.int32)
    want = expected(d, start)
    assert want[0, 0] == 4 * k
    for form in forms(tf):
        got = tf.grmfix_byte_products(d, start, form=form, slice_bytes=32 * (steps + 1), threads=2)
        np.testing.assert_array_equal(got, want, err_msg=f"form {form}")


def test_zero_rows(tf):
    d = np.zeros((60, 40), dtype=np.uint8)
    start = np.arange(3600, dtype=np.int32).reshape(60, 60)
    for form in forms(tf):
        np.testing.assert_array_equal(tf.grmfix_byte_products(d, start, form=form), start)


@pytest.mark.parametrize("n,k,length", [(5, 100, 32), (50, 100, 64), (97, 1000, 992)])
def test_only_the_first_length_bytes_count(tf, n, k, length):
    rng = np.random.default_rng(length)
    d = rng.integers(0, 3, size=(n, k), dtype=np.uint8)
    start = np.zeros((n, n), dtype=np.int32)
    want = expected(d[:, :length], start)
    for form in forms(tf):
        got = tf.grmfix_byte_products(d, start, form=form, slice_bytes=64, threads=2, length=length)
        np.testing.assert_array_equal(got, want, err_msg=f"form {form}")
