"""Simulated genotype codes and NumPy references for the randomized-SVD tests."""
import contextlib

import numpy as np

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the references then run with NumPy's own thread count
    threadpool_limits = None

MISSING = 3


def balding_nichols(rng, n_snps, pop_sizes, fst=0.1, missing=0.01, maf_floor=0.05):
    """uint8 codes (n_snps x samples), 0..2 copies and 3 for missing, from
    Balding-Nichols populations around a common ancestral frequency."""
    p = rng.uniform(maf_floor, 1 - maf_floor, n_snps)
    a, b = p * (1 - fst) / fst, (1 - p) * (1 - fst) / fst
    cols = []
    for size in pop_sizes:
        pk = rng.beta(a, b)
        cols.append(rng.binomial(2, pk[:, None], size=(n_snps, size)))
    g = np.concatenate(cols, axis=1).astype(np.uint8)
    g[rng.random(g.shape) < missing] = MISSING
    return g


def called_frequency(g):
    """float32 of the float64 frequency of each row over its calls."""
    called = g != MISSING
    total = np.where(called, g, 0).sum(1, dtype=np.float64)
    n = called.sum(1)
    return np.where(n > 0, total / np.maximum(2 * n, 1), 0).astype(np.float32)


def centred(g, f):
    """The centred matrix in float64: code - 2 f (f doubled in float32), 0 where missing."""
    two_f = (f.astype(np.float32) + f.astype(np.float32)).astype(np.float64)
    return np.where(g != MISSING, g.astype(np.float64) - two_f[:, None], 0.0)


def separated(s, gap=1.5):
    """How many leading values stand clear of the next one by a ratio of at least `gap`."""
    n = 0
    for i in range(len(s) - 1):
        if s[i] / s[i + 1] >= gap:
            n = i + 1
    return n


def one_blas_thread():
    """NumPy's BLAS on one thread: its small references slow down a
    hundredfold when its threads compete with others for the cores."""
    return threadpool_limits(1) if threadpool_limits else contextlib.nullcontext()


def exact_svd(a, top):
    """Leading singular values and right and left vectors of a float64 matrix
    through its Gram matrix (the triplets of numpy.linalg.svd)."""
    with one_blas_thread():
        lam, vecs = np.linalg.eigh(a.T @ a)
        s, v = np.sqrt(lam[::-1][:top]), vecs[:, ::-1][:, :top]
        return s, v, a @ v / s
