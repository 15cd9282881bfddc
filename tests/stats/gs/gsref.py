"""NumPy references of the genomic-prediction functions: standardised
genotypes from codes (never from the packed bytes), and small filesets."""
import numpy as np

from tests.io.plinkfix import random_codes, write_fileset

DOSE = np.array([0.0, np.nan, 1.0, 2.0])


def standardize_maf(maf, std_eps=1e-12):
    """Per-row mean 2p and inverse sd 1/sqrt(2p(1-p)) in float32, p the maf
    clamped to [0, 0.5]; rows at or below the floor get inverse sd 0."""
    p = np.clip(np.asarray(maf, np.float32), np.float32(0), np.float32(0.5))
    mean = (np.float32(2) * p).astype(np.float32)
    var = (np.float32(2) * p * (np.float32(1) - p)).astype(np.float32)
    eps = np.float32(max(std_eps, 1e-12))
    with np.errstate(divide="ignore"):
        inv = np.where(var > eps, np.float32(1) / np.sqrt(var), np.float32(0)).astype(np.float32)
    return mean, inv


def standardized(codes, flip, mean, inv):
    """Rows (m, n) of (dosage - mean) * inv in float32, flipped rows mirrored
    (2 - d), missing calls 0."""
    d = DOSE[np.asarray(codes)]
    d = np.where(np.asarray(flip)[:, None], 2.0 - d, d).astype(np.float32)
    z = (d - mean[:, None]) * inv[:, None]
    return np.where(np.isnan(z), np.float32(0), z).astype(np.float32)


def make_fileset(tmp_path, seed, n_snps, n_samples, p_missing=0.05):
    rng = np.random.default_rng(seed)
    codes = random_codes(rng, n_snps, n_samples, p_missing=p_missing)
    prefix = write_fileset(tmp_path / f"g{seed}", codes)
    return prefix, codes
