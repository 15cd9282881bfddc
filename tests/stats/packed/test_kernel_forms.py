"""The portable and AVX2 forms of the signed-hash accumulation and of the
float32 Gram accumulation give the same bits, and match NumPy float32
arithmetic done in the same order (through the test-only module)."""
import numpy as np
import pytest

from tests.io.plinkfix import pack_codes


@pytest.mark.parametrize("n", [1, 5, 8, 31, 64, 133])
def test_accumulate_row_forms(tf, n):
    rng = np.random.default_rng(n)
    codes = rng.integers(0, 4, size=(1, n)).astype(np.uint8)
    row = pack_codes(codes, pad=3)[0]
    table = rng.standard_normal(4).astype(np.float32)
    cases = [np.arange(n), rng.integers(0, n, size=2 * n + 3)]
    for samples in cases:
        samples = samples.astype(np.int64)
        for first in sorted({0, min(4, samples.size), samples.size // 2}):
            count = samples.size - first
            acc = rng.standard_normal(count).astype(np.float32)
            want = acc + table[codes[0, samples[first:]]]
            portable = tf.pk_accumulate_row(row, n, samples, first, table, acc, False)
            fast = tf.pk_accumulate_row(row, n, samples, first, table, acc, True)
            assert np.array_equal(portable, want) and np.array_equal(fast, want)


@pytest.mark.parametrize("k,n_a,n_b", [(1, 3, 5), (7, 4, 16), (13, 33, 47), (64, 50, 50)])
def test_gram_forms(tf, k, n_a, n_b):
    rng = np.random.default_rng(k * 100 + n_a)
    a = rng.standard_normal((k, n_a)).astype(np.float32)
    b = rng.standard_normal((k, n_b)).astype(np.float32)
    c = rng.standard_normal((n_a, n_b)).astype(np.float32)
    s = np.zeros((n_a, n_b), np.float32)
    for p in range(k):  # one multiply then one add per term, ascending p
        s = s + np.outer(a[p], b[p]).astype(np.float32)
    want = c + s
    for avx2 in (False, True):
        assert np.array_equal(tf.pk_gram(a, b, c, False, avx2), want)
    sq = rng.standard_normal((n_a, n_a)).astype(np.float32)
    s = np.zeros((n_a, n_a), np.float32)
    for p in range(k):
        s = s + np.outer(a[p], a[p]).astype(np.float32)
    upper = np.triu(np.ones((n_a, n_a), bool))
    for avx2 in (False, True):
        got = tf.pk_gram(a, a, sq, True, avx2)
        assert np.array_equal(got[upper], (sq + s)[upper])
        assert np.array_equal(got[~upper], sq[~upper])
