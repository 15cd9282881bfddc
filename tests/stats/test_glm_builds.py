"""The grouped sample pass: its portable, AVX2 and two AVX-512 builds and the
one-marker path give the same bits (levels the processor lacks fall back
to the highest it has)."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes, random_codes


@pytest.fixture(scope="module")
def fix(tf):
    if not hasattr(tf, "glmfix_glmf32_portable"):
        pytest.skip("test module without the association fixtures")
    return tf


@pytest.mark.parametrize("q_cov,n,ones", [(0, 301, True), (1, 300, True), (5, 301, True), (5, 302, False),
                                          (11, 303, True), (13, 301, False)])
def test_builds_agree(fix, q_cov, n, ones):
    rng = np.random.default_rng(q_cov + n)
    m = 23
    X = np.column_stack([np.ones(n), rng.normal(size=(n, q_cov))])
    if not ones:  # a first column that is not an intercept
        X[:, 0] = rng.normal(size=n)
    y = rng.normal(size=n)
    ixx = np.linalg.inv(X.T @ X)
    G = rng.integers(0, 3, size=(m, n)).astype(np.float32)
    G[3, :7] = 0.37
    for full in (False, True):
        fast = (kelpra.glmf32_full if full else kelpra.glmf32)(y, X, ixx, G)
        one = (kelpra.glmf32_full if full else kelpra.glmf32)(y, X, ixx, G, step=1)
        for level in (0, 1, 2, 3):
            assert np.array_equal(fix.glmfix_glmf32_portable(y, X, ixx, G, full, level), fast, equal_nan=True)
        assert np.array_equal(one, fast, equal_nan=True)
    codes = random_codes(rng, m, n, p_missing=0.1)
    flip = rng.random(m) < 0.5
    maf = rng.uniform(0, 0.5, size=m).astype(np.float32)
    sel = rng.permutation(n)[: n - 20]
    for assoc in (False, True):
        fn = kelpra.glmf32_packed_assoc if assoc else kelpra.glmf32_packed
        for si in (None, sel):
            yy, XX = (y, X) if si is None else (y[si], X[si])
            ii = np.linalg.inv(XX.T @ XX)
            fast = fn(yy, XX, ii, pack_codes(codes), n, flip, maf, sample_indices=si)
            for level in (0, 1, 2, 3):
                port = fix.glmfix_glmf32_packed_portable(yy, XX, ii, pack_codes(codes), n, flip, maf, si, assoc,
                                                         level)
                assert np.array_equal(port, fast, equal_nan=True)
            one = fn(yy, XX, ii, pack_codes(codes), n, flip, maf, sample_indices=si, step=1)
            assert np.array_equal(one, fast, equal_nan=True)
