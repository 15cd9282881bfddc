"""Independent references for the fixed-effect association tests: ordinary
least squares through NumPy, tails from SciPy, and the table's number forms
through Python's correctly rounded formatting."""
import math

import numpy as np
from scipy import stats

TINY = 2.2250738585072014e-308


def ols(y, X, g, df=None):
    """Fit y ~ [X g] by least squares. Returns dict with beta, se, p (one per
    column of [X g]), df, and plrt of the last column against X alone.
    `df` overrides the residual degrees of freedom n - columns."""
    y = np.asarray(y, dtype=float)
    A = np.column_stack([np.asarray(X, dtype=float).reshape(len(y), -1), np.asarray(g, dtype=float)])
    n, k = A.shape
    coef, *_ = np.linalg.lstsq(A, y, rcond=None)
    resid = y - A @ coef
    rss1 = float(resid @ resid)
    df = n - k if df is None else df
    _, r = np.linalg.qr(A)
    rinv = np.linalg.inv(r)
    cov_unscaled = rinv @ rinv.T
    se = np.sqrt(np.diag(cov_unscaled) * rss1 / df)
    t = coef / se
    p = np.clip(2 * stats.t.sf(np.abs(t), df), TINY, 1.0)
    if A.shape[1] > 1:
        c0, *_ = np.linalg.lstsq(A[:, :-1], y, rcond=None)
        r0 = y - A[:, :-1] @ c0
        rss0 = float(r0 @ r0)
    else:
        rss0 = float(y @ y)
    plrt = float(np.clip(stats.chi2.sf(n * math.log(1 + t[-1] ** 2 / df), 1), TINY, 1.0))
    assert df != n - k or abs(n * math.log(1 + t[-1] ** 2 / df) - n * math.log(rss0 / rss1)) <= 1e-9 * max(
        1.0, n * math.log(rss0 / rss1))
    return {"beta": coef, "se": se, "p": p, "df": df, "plrt": plrt}


def simulate(rng, n, m, q_cov, missing=0.0, maf_low=0.05):
    """Trait, design with intercept and q_cov normal covariates, and m marker
    rows of 0/1/2 dosages (float32) with per-row frequencies; the trait
    depends on the covariates and on a few markers."""
    X = np.column_stack([np.ones(n), rng.normal(size=(n, q_cov))])
    freqs = rng.uniform(maf_low, 0.5, size=m)
    G = rng.binomial(2, freqs[:, None], size=(m, n)).astype(np.float32)
    y = X @ rng.normal(size=X.shape[1]) + rng.normal(size=n)
    for j in range(min(3, m)):
        y += 0.3 * (G[j] - G[j].mean())
    return y, X, G


def assert_rel(actual, expected, rtol=1e-9, what=""):
    """Relative agreement, with a floor of rtol times the largest magnitude
    (values that cancel to near zero are judged on the common scale)."""
    a = np.asarray(actual, dtype=float)
    e = np.asarray(expected, dtype=float)
    assert a.shape == e.shape, (what, a.shape, e.shape)
    assert np.array_equal(np.isnan(a), np.isnan(e)), what
    ok = ~np.isnan(e)
    if not ok.any():
        return
    scale = np.max(np.abs(e[ok]))
    err = np.abs(a[ok] - e[ok])
    bound = rtol * np.maximum(np.abs(e[ok]), 1e-3 * scale)
    assert (err <= bound).all(), f"{what}: worst rel err {np.max(err / np.maximum(np.abs(e[ok]), 1e-300))}"


def fixed4(v):
    v = float(v)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.4f}"


def exp4(v):
    v = float(v)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    mant, ex = f"{v:.4e}".split("e")
    return f"{mant}e{int(ex)}"


HEADER9 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


def table_text(chrom, pos, a0, a1, maf, res):
    """The expected 9-column table for result rows (beta, se, pwald, plrt)."""
    lines = [HEADER9]
    for c, p, x0, x1, f, r in zip(chrom, pos, a0, a1, maf, res):
        f32 = float(np.float32(f))
        lines.append("\t".join([c, str(int(p)), x0, x1, fixed4(f32), fixed4(r[0]), fixed4(r[1]), exp4(r[2]),
                                exp4(r[3])]) + "\n")
    return "".join(lines)


def prepare_ref(t, a, b, model="add", maf_thr=0.0, miss_thr=1.0, het_thr=0.02, snps_only=False):
    """The row pipeline in NumPy: filter, orient to the minor allele, fill,
    recode, centre. Returns None for a dropped row, else (values float32,
    allele0 text, allele1 text, maf float32)."""
    t = np.asarray(t, dtype=np.float32).copy()
    n = len(t)
    obs = t >= 0
    c = int(obs.sum())
    s = float(t[obs].astype(np.float64).sum())
    if 1.0 - c / n > miss_thr:
        return None
    if c == 0:
        if maf_thr > 0:
            return None
        t[:] = 0
    else:
        if model != "add":
            h = float((np.abs(t[obs] - 1.0) < 1e-6).sum()) / c
            if h < het_thr or h > 1.0 - het_thr:
                return None
        p = s / (2.0 * c)
        if p > 0.5:
            t[obs] = np.float32(2.0) - t[obs]
            a, b = b, a
            s = 2.0 * c - s
            p = s / (2.0 * c)
        if min(p, 1 - p) < maf_thr:
            return None
        t[~obs] = np.float32(s / c)
    if snps_only and not all(x.strip().upper() in ("A", "C", "G", "T") for x in (a, b)):
        return None
    d = t.astype(np.float64)
    near = lambda v: np.abs(d - v) <= 1e-6
    if model == "add":
        r, c0, c1 = t, a, b
    elif model == "dom":
        r, c0, c1 = (near(1) | near(2)).astype(np.float32), a + a, a + b + "/" + b + b
    elif model == "rec":
        r, c0, c1 = near(2).astype(np.float32), a + b + "/" + a + a, b + b
    else:
        r, c0, c1 = near(1).astype(np.float32), a + a + "/" + b + b, a + b
    mean = float(r.astype(np.float64).sum()) / n
    centred = r - np.float32(mean)
    maf = np.float32(mean / 2 if model == "add" else mean)
    return centred, c0, c1, maf
