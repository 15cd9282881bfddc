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


def run_matches_one_marker(fix, y, X, codes, flip, maf, si, block, run):
    """The blocked run's rows at both levels equal the one-marker rows bit for bit: returns those, with y and
    X at the listed samples."""
    yy, XX = (y, X) if si is None else (y[si], X[si])
    ixx = np.linalg.pinv(XX.T @ XX)
    P = pack_codes(codes)
    one = fix.glmfix_packed_run(yy, XX, ixx, P, len(y), flip, maf, si, route="one")
    for level in (0, 1):
        got = fix.glmfix_packed_run(yy, XX, ixx, P, len(y), flip, maf, si, route="run", level=level,
                                    block=block, run=run)
        assert np.array_equal(got, one, equal_nan=True), f"level {level}"
    return one, yy, XX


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
    one, yy, XX = run_matches_one_marker(fix, y, X, codes, flip, maf, si, block, run)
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


def dosages(codes, flip, maf):
    G = np.where(codes == 1, np.maximum(2.0 * np.nan_to_num(maf.astype(np.float64))[:, None], 0.0),
                 np.select([codes == 0, codes == 2, codes == 3], [0.0, 1.0, 2.0]))
    return np.where(flip[:, None] & (codes != 1) & (codes != 2), 2.0 - G, G)


# Designs with columns of 0/1/2 values, whose sums against rows of 0/1/2
# dosages are counted: (samples, real covariates, 0/1/2 columns, block, run,
# sample list, rows with missing calls).
COUNTED = [
    (300, 5, 20, 0, 256, False, 0.3),   # the FarmCPU shape: a few real covariates, many pseudo-QTN columns
    (64, 0, 3, 32, 61, False, 0.5),     # one whole plane word, intercept and dosages only
    (129, 2, 4, 32, 13, True, 0.2),     # plane words with one sample past a word, sample list
    (1000, 1, 7, 96, 40, False, 0.0),   # no missing calls: every row counted
    (450, 3, 5, 64, 17, True, 1.0),     # every row has missing calls
    (40, 0, 2, 0, 256, False, 0.5),     # fewer samples than one plane word
    (2100, 2, 3, 0, 30, False, 0.2),    # counts of many plane words (byte counters widened on the way)
]


@pytest.mark.parametrize("n,q,k,block,run,use_sel,share", COUNTED)
def test_counted_columns_give_the_one_marker_bits(fix, n, q, k, block, run, use_sel, share):
    rng = np.random.default_rng(7 * n + k)
    m = 61
    Q = rng.integers(0, 3, size=(n, k)).astype(np.float64)
    if k >= 3:
        Q[:, 1] = 2.0  # a column of 2s (collinear with the intercept; the pseudo-inverse drops it)
        Q[:, 2] = 0.0  # a column of zeros
    if k >= 5:
        Q[5, 4] = 0.7  # a pseudo-QTN's missing call: this column is not counted
    X = np.column_stack([np.ones(n), rng.normal(size=(n, q)), Q])
    X = X[:, np.r_[0, 1 + q + np.arange(k), 1 + np.arange(q)]] if q and k else X  # counted columns first too
    y = rng.normal(size=n)
    codes = random_codes(rng, m, n, p_missing=0.0)
    with_missing = rng.random(m) < share
    codes[with_missing] = np.where(rng.random((with_missing.sum(), n)) < 0.1, 1, codes[with_missing])
    codes[4] = 3  # monomorphic
    codes[9, ::3] = 1
    codes[10] = np.where(rng.random(n) < 0.02, 0, 3)  # nearly all 2s: large counts against the column of 2s
    flip = rng.random(m) < 0.5
    maf = rng.uniform(0, 0.5, size=m).astype(np.float32)
    maf[[2, 9]] = 0.5  # missing calls count 1: still 0/1/2 dosages
    maf[[3, 11]] = 0.0  # ... count 0
    maf[7] = np.nan  # ... count 0
    maf[12] = -0.25  # ... count 0
    maf[13] = 1.0  # ... count 2
    si = rng.permutation(n)[: n - 7] if use_sel else None
    one, yy, XX = run_matches_one_marker(fix, y, X, codes, flip, maf, si, block, run)
    # X'g and g'g of the counted rows are integers: the rows against least squares.
    G = dosages(codes, flip, maf)
    if si is not None:
        G = G[:, si]
    keep = np.linalg.matrix_rank(XX) == XX.shape[1]
    for r in (0, 2, 13, 60):
        A = np.column_stack([XX, G[r]])
        beta, *_ = np.linalg.lstsq(A, yy, rcond=None)
        resid = yy - A @ beta
        df = len(yy) - np.linalg.matrix_rank(A)
        if keep:
            se = np.sqrt(resid @ resid / df * np.linalg.inv(A.T @ A)[-1, -1])
            np.testing.assert_allclose(one[r, :2], [beta[-1], se], rtol=1e-7)
        else:
            np.testing.assert_allclose(one[r, 0], beta[-1], rtol=1e-7)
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


def test_student_t_each_with_own_df_gives_the_scalar_bits(fix):
    # Fractions of very different lengths (|t| near 2 runs long at large df,
    # tiny |t| one round, df = 2**31 - 1 may run all 200 rounds), refilled
    # lane by lane; batches below one vector, across the internal segments.
    rng = np.random.default_rng(11)
    t = np.concatenate([rng.normal(size=900) * 2.5, rng.normal(size=200) * 40, rng.uniform(1.5, 2.5, size=100),
                        [0.0, -0.0, 1e-300, 1e300, np.inf, -np.inf, np.nan, 1.0, -1.0, 1e-8]])
    df = rng.choice([1, 2, 3, 17, 9974, 9975, 2**31 - 1], size=len(t))
    want = np.array([fix.glmfix_student_t_pvalues(int(d), np.array([v]), level=0)[0] for d, v in zip(df, t)])
    for level in (0, 1):
        for k0, k1 in ((0, len(t)), (0, 3), (5, 12), (600, 1210)):
            got = fix.glmfix_student_t_pvalues_each(df[k0:k1], t[k0:k1], level=level)
            assert np.array_equal(got, want[k0:k1], equal_nan=True), (level, k0, k1)
    ok = np.isfinite(t) & (df < 10**6)
    tail = np.clip(2 * stats.t.sf(np.abs(t[ok]), df[ok]), 2.2250738585072014e-308, 1.0)
    np.testing.assert_allclose(want[ok], tail, rtol=1e-6)


def test_beta_fractions_each_give_the_scalar_bits(fix):
    # Lanes refilled as their fractions end: fractions that converge at once,
    # run long, or stop at the 200-round bound without converging (large b,
    # x near 1); a value whose start hits the tiny clamp (1 - (a+b)x/(a+1) = 0).
    rng = np.random.default_rng(5)
    a = np.concatenate([rng.uniform(0.5, 50, 300), [0.5, 0.5, 3e5, 1.0, 2.0, 1.0]])
    b = np.concatenate([rng.uniform(0.5, 50, 300), [1e6, 3e7, 0.5, 1.0, 0.5, 3.0]])
    x = np.concatenate([rng.uniform(0, 1, 300), [0.9, 0.999, 0.99, 0.5, 1e-12, 0.5]])
    want = np.array([fix.glmfix_beta_cf_each(a[k:k + 1], b[k:k + 1], x[k:k + 1], level=0)[0] for k in range(len(a))])
    for level in (0, 1):
        for k0, k1 in ((0, len(a)), (300, len(a)), (2, 4), (0, 1)):
            got = fix.glmfix_beta_cf_each(a[k0:k1], b[k0:k1], x[k0:k1], level=level)
            assert np.array_equal(got, want[k0:k1], equal_nan=True), (level, k0, k1)
    # The converged fractions against the regularised incomplete beta.
    from scipy import special
    k = np.arange(300)
    small = x[k] < (a[k] + 1) / (a[k] + b[k] + 2)
    bt = np.exp(special.gammaln(a[k] + b[k]) - special.gammaln(a[k]) - special.gammaln(b[k]) +
                a[k] * np.log(x[k]) + b[k] * np.log1p(-x[k]))
    np.testing.assert_allclose((want[k] * bt / a[k])[small], special.betainc(a[k], b[k], x[k])[small], rtol=1e-8)
