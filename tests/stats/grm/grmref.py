"""NumPy float64 references for the relationship-matrix tests, and the
packed inputs (packed rows, flips, minor-allele frequencies) of a code matrix."""
import warnings

import numpy as np

from tests.io.plinkfix import MISSING, pack_codes


def packed_inputs(codes):
    """(packed, n_samples, row_flip, row_maf) as the packed preparation gives
    them: p is the frequency of the counted allele among called samples, the
    row is flipped when p > 0.5 and row_maf is min(p, 1 - p)."""
    codes = np.asarray(codes, dtype=np.uint8)
    dos = dosage_matrix(codes)
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # rows without calls: p is 0 below
        p = np.nanmean(dos, axis=1) / 2
    p = np.nan_to_num(p)
    flip = p > 0.5
    maf = np.minimum(p, 1 - p).astype(np.float32)
    return pack_codes(codes), codes.shape[1], flip, maf


def dosage_matrix(codes):
    """Second-allele dosages, NaN for missing calls (float64)."""
    codes = np.asarray(codes)
    d = np.choose(codes, [0.0, 0.0, 1.0, 2.0]).astype(np.float64)
    d[codes == MISSING] = np.nan
    return d


def reference_grm(codes, flip, maf, method, sample_indices=None):
    """(G, row sums, scale) by the packed rules: the full set centres on
    2 * clamp(row_maf) and divides by sum(2p(1-p)) (method 1) or m (method 2);
    a subset centres on the observed mean of its calls and divides by
    sum(values^2) / n (method 1) or m."""
    d = dosage_matrix(codes)
    d[flip] = 2 - d[flip]
    n_samples = d.shape[1]
    sel = np.arange(n_samples) if sample_indices is None else np.asarray(sample_indices)
    full = len(sel) == n_samples and (sel == np.arange(n_samples)).all()
    x = d[:, sel]
    maf64 = np.asarray(maf, dtype=np.float64)
    fallback = 2 * np.clip(maf64, 0, 0.5)
    if full:
        mean = fallback
        p = np.clip(maf64, 0, 0.5)
    else:
        called = ~np.isnan(x)
        cnt = called.sum(1)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = np.where(cnt > 0, np.nansum(x, 1) / np.maximum(cnt, 1), fallback)
        p = np.where(cnt > 0, np.clip(mean / 2, 0, 1), 0.0)
    z = np.where(np.isnan(x), 0.0, x - mean[:, None])
    v = 2 * p * (1 - p)
    if method == 2:
        scale = np.where(v > 1e-12, 1 / np.sqrt(np.where(v > 1e-12, v, 1)), 0.0)
        z = z * scale[:, None]
        den = float(len(maf64))
    elif full:
        t = maf64 * 2 * (1 - maf64)
        den = float(t[np.isfinite(t) & (t > 0)].sum())
    else:
        den = float((z ** 2).sum() / len(sel))
    return z.T @ z / den, len(sel) * mean, den
