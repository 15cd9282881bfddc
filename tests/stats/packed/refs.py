"""Random packed matrices and NumPy references for the packed-matrix kernels.

Codes follow the .bed coding (0 hom first allele, 1 missing, 2 het, 3 hom
second allele); references decode the codes matrix itself, never the packed
bytes, so they are independent of the kernels' bit handling."""
import numpy as np

from tests.io.plinkfix import pack_codes, random_codes

MASK64 = (1 << 64) - 1


class Matrix:
    """codes (m, n), packed (m, ceil(n/4)), row_flip, row_maf (float32)."""

    def __init__(self, seed, m, n, p_missing=0.15, pad=3):
        rng = np.random.default_rng(seed)
        self.rng = rng
        self.m, self.n = m, n
        self.codes = random_codes(rng, m, n, p_missing=p_missing)
        # padding codes past n are set (pad=3) so that reading them would show
        self.packed = pack_codes(self.codes, pad=pad)
        self.row_flip = rng.random(m) < 0.4
        self.row_maf = rng.uniform(0.02, 0.5, m).astype(np.float32)

    def args(self):
        return self.packed, self.n, self.row_flip, self.row_maf


def dosage_table(flip, missing_value):
    """Per-row value tables (m, 4) indexed by code, float64."""
    flip = np.asarray(flip)
    t = np.empty((flip.shape[0], 4))
    t[:, 0] = np.where(flip, 2.0, 0.0)
    t[:, 1] = missing_value
    t[:, 2] = 1.0
    t[:, 3] = np.where(flip, 0.0, 2.0)
    return t


def decode(codes, table, samples=None):
    """Values of table[r, codes[r, s]] for the selected samples (all: None)."""
    codes = np.asarray(codes)
    if samples is not None:
        codes = codes[:, np.asarray(samples)]
    return np.take_along_axis(table, codes.astype(np.intp), axis=1)


def raw_values(mat, samples=None):
    """Raw dosage coding: minor-allele count, missing = float32(2 * maf)."""
    miss = (np.float32(2.0) * mat.row_maf).astype(np.float64)
    return decode(mat.codes, dosage_table(mat.row_flip, miss), samples)


# ------------------------------------------------------------ signed hashing

def _mix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK64
    z ^= z >> 31
    return z


def bucket_sign(r, seed, n_buckets):
    k, c = 0x9E3779B97F4A7C15, 0x517CC1B727220A95
    h = (r * k) & MASK64
    bucket = _mix(((seed ^ h) + k) & MASK64) % n_buckets
    rot = ((h << 17) | (h >> 47)) & MASK64
    t = _mix(((rot ^ ((seed + c) & MASK64)) + k) & MASK64)
    return bucket, (-1.0 if t & 1 else 1.0)


def hash_features(mat, samples, n_buckets, seed=20260428, row_missing=None, min_maf=0.0, max_missing=1.0,
                  standardize=True):
    """Signed bucket features (n_buckets, len(samples)) in float64 from the
    row filter and values written out here, and the retained row count."""
    p = mat.row_maf.astype(np.float32)
    keep = np.isfinite(p) & (p <= 0.5) & (p >= np.float32(min_maf))
    if row_missing is not None:
        rm = np.asarray(row_missing, dtype=np.float32)
        keep &= np.isfinite(rm) & (rm <= np.float32(max_missing))
    if standardize:
        with np.errstate(invalid="ignore", over="ignore"):
            v = (p + p) * (np.float32(1) - p)
        keep &= np.isfinite(v) & (v > np.float32(1e-12))
    pc = np.clip(np.nan_to_num(p, nan=0.0), 0.0, 0.5).astype(np.float64)
    mu = 2.0 * pc
    vals = decode(mat.codes, dosage_table(mat.row_flip, mu), samples)
    if standardize:
        sd = np.sqrt(np.maximum((1.0 - pc) * mu, 1e-12))
        vals = (vals - mu[:, None]) / sd[:, None]
    z = np.zeros((n_buckets, vals.shape[1]))
    for r in np.nonzero(keep)[0]:
        b, s = bucket_sign(int(r), seed, n_buckets)
        z[b] += s * vals[r]
    return z, int(keep.sum())
