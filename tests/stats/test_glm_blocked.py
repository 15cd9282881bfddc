"""The blocked marker run (markers in runs, samples in blocks, columns in
chunks) gives the one-marker test's bits in both builds, for any run length,
block size, column count and sample list; the vector continued fractions of
the Student-t p-values give the scalar ones' bits."""
import numpy as np
import pytest
from scipy import stats

from tests.io.plinkfix import pack_codes, random_codes


@pytest.fixture(scope="module")
def fix(tf):
    if not hasattr(tf, "glmfix_packed_run"):
        pytest.skip("test module without the association fixtures")
    return tf


# (samples, covariates after the intercept, intercept first, block, run, sample list)
CASES = [
    (301, 5, True, 0, 256, False),     # one partial block, one run with a partial tile
    (1000, 25, True, 64, 37, False),   # many blocks, runs of 4 tiles + 5 rows, 5 chunks
    (777, 13, False, 32, 9, True),     # first column not an intercept, sample list
    (300, 0, True, 0, 5, False),       # intercept only: one chunk with the sums
    (650, 30, True, 96, 50, True),     # 31 columns
    (97, 3, True, 32, 8, False),       # exactly one tile per run, last block of one sample
]


@pytest.mark.parametrize("n,q,ones,block,run,use_sel", CASES)
def test_run_gives_the_one_marker_bits(fix, n, q, ones, block, run, use_sel):
    rng = np.random.default_rng(n + q)
    m = 61
    X = np.column_stack([np.ones(n), rng.normal(size=(n, q))])
    if not ones:
        X[:, 0] = rng.normal(size=n)
    y = rng.normal(size=n)
    codes = random_codes(rng, m, n, p_missing=0.1)
    codes[4] = 2  # monomorphic: collinear with the intercept
    flip = rng.random(m) < 0.5
    maf = rng.uniform(0, 0.5, size=m).astype(np.float32)
    maf[7] = np.nan  # missing calls count 0
    si = rng.permutation(n)[: n - 20] if use_sel else None
    yy, XX = (y, X) if si is None else (y[si], X[si])
    ixx = np.linalg.pinv(XX.T @ XX)
    P = pack_codes(codes)
    one = fix.glmfix_packed_run(yy, XX, ixx, P, n, flip, maf, si, route="one")
    for level in (0, 1):
        got = fix.glmfix_packed_run(yy, XX, ixx, P, n, flip, maf, si, route="run", level=level, block=block, run=run)
        assert np.array_equal(got, one, equal_nan=True), f"level {level}"
    # The one-marker rows against least squares (a few markers).
    G = np.where(codes == 1, np.maximum(2.0 * np.nan_to_num(maf.astype(np.float64))[:, None], 0.0),
                 np.select([codes == 0, codes == 2, codes == 3], [0.0, 1.0, 2.0]))
    G = np.where(flip[:, None] & (codes != 1) & (codes != 2), 2.0 - G, G)
    if si is not None:
        G = G[:, si]
    for r in (0, 13, 60):
        A = np.column_stack([XX, G[r]])
        beta, *_ = np.linalg.lstsq(A, yy, rcond=None)
        resid = yy - A @ beta
        df = len(yy) - A.shape[1]
        se = np.sqrt(resid @ resid / df * np.linalg.inv(A.T @ A)[-1, -1])
        np.testing.assert_allclose(one[r, :2], [beta[-1], se], rtol=1e-8)
    if ones:  # the monomorphic marker is collinear with the intercept
        assert np.isnan(one[4, 0]) and np.isnan(one[4, -1])


def test_student_t_vector_fractions_give_the_scalar_bits(fix):
    rng = np.random.default_rng(3)
    t = np.concatenate([rng.normal(size=997) * 3, rng.normal(size=300) * 30,
                        [0.0, -0.0, 1e-300, 1e300, np.inf, -np.inf, np.nan, 1.0, -1.0, 40.0, 1e-8]])
    for df in (1, 2, 3, 17, 9974, 2**31 - 1):
        scalar = fix.glmfix_student_t_pvalues(df, t, level=0)
        for count in (len(t), 3, 5):  # batches with unused lanes
            for k0 in range(0, 40, count):
                part = fix.glmfix_student_t_pvalues(df, t[k0:k0 + count], level=1)
                assert np.array_equal(part, scalar[k0:k0 + count], equal_nan=True)
        if df > 10**6:  # the fraction is not accurate to 1e-6 there; only the bits matter
            continue
        ok = np.isfinite(t) & (np.abs(t) < 30)
        np.testing.assert_allclose(scalar[ok], 2 * stats.t.sf(np.abs(t[ok]), df), rtol=1e-6)
