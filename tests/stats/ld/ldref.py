"""Genotypes with linkage disequilibrium, and float64 NumPy references of the
LD statistics for the LD tests."""
import warnings

import numpy as np

from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING

DOSE = np.array([0.0, np.nan, 1.0, 2.0])


def ld_codes(rng, n_snps, n_samples, p_missing=0.0, stay=0.9, freq=(0.05, 0.95)):
    """Codes of rows in LD: each haplotype copies its allele at the previous
    marker with probability `stay` and draws it afresh otherwise, so nearby
    markers correlate and distant ones do not."""
    def haplotypes():
        f = rng.uniform(*freq, size=n_snps)
        h = np.empty((n_snps, n_samples), dtype=np.uint8)
        h[0] = rng.random(n_samples) < f[0]
        for j in range(1, n_snps):
            h[j] = np.where(rng.random(n_samples) < stay, h[j - 1], rng.random(n_samples) < f[j])
        return h
    codes = np.choose(haplotypes() + haplotypes(), [HOM_REF, HET, HOM_ALT]).astype(np.uint8)
    codes[rng.random(codes.shape) < p_missing] = MISSING
    return codes


def dosages(codes):
    """Second-allele dosages, NaN for missing calls."""
    return DOSE[np.asarray(codes)]


def r2_complete(codes):
    """corrcoef² of the dosages (rows without missing calls)."""
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.corrcoef(dosages(codes)) ** 2


def r2_mean_imputed(codes):
    """corrcoef² with each missing call at its row's mean dosage."""
    g = dosages(codes)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        g = np.where(np.isnan(g), np.nanmean(g, axis=1, keepdims=True), g)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.corrcoef(g) ** 2


def r2_pairwise(a, b):
    """r² over the samples called in both rows; None for fewer than two
    such samples or a row constant over them."""
    x, y = dosages(a), dosages(b)
    both = ~np.isnan(x) & ~np.isnan(y)
    x, y = x[both], y[both]
    if x.size < 2 or np.ptp(x) == 0 or np.ptp(y) == 0:
        return None
    return np.corrcoef(x, y)[0, 1] ** 2


def row_stats(codes):
    """(mean, sd, maf, n_called, has_missing) of one row by the LD rules: the
    variance over max(n - 1, 1), all n samples counted, floored at 1e-12."""
    codes = np.asarray(codes)
    n = codes.size
    g = dosages(codes)
    called = g[~np.isnan(g)]
    b = called.size
    if b == 0:
        return 0.0, 1e-6, 0.0, 0, True
    s, ss = called.sum(), (called ** 2).sum()
    mean = s / b
    var = max(ss - s * s / b, 0.0) / max(n - 1, 1)
    p = s / (2 * b)
    return mean, np.sqrt(max(var, 1e-12)), min(p, 1 - p), b, b < n
