"""NumPy references and fixtures of the packed mixed-model scans: the packed
cohort (simulated dosages, missing calls, flipped rows, a covariate, a
polygenic trait), the row decode as the scans define it (flip, 2 * maf for a
missing call, genetic model, float32 centring), the REML and ML of the
rotated model in float64 for one or many ratios, the per-marker REML by
SciPy's bounded scalar minimiser, and GLS at a fixed ratio."""
import math

import numpy as np
from scipy import optimize

import kelpra
from tests.io.plinkfix import pack_codes
from tests.stats.lmm import lmmref

LN2PI = 1.8378770664093453
CODE_OF_DOSAGE = np.array([0, 2, 3], dtype=np.uint8)  # 0, 1, 2 copies of the second allele


def simulated_dosages(n_snps, n_samples, seed):
    gen = kelpra.SimChunkGenerator(n_snps, n_samples, chunk_size=5000, seed=seed)
    parts = []
    while True:
        chunk = gen.next_chunk()
        if chunk is None:
            break
        parts.append(np.asarray(chunk[0], dtype=np.int64))
    return np.concatenate(parts)


def row_stats(codes):
    """(row_flip, row_maf float32) from the codes: second-allele frequency p
    over the called samples, flip when p > 0.5, maf = min(p, 1 - p)."""
    called = codes != 1
    alt = np.where(codes == 3, 2, np.where(codes == 2, 1, 0)) * called
    ncalled = called.sum(1)
    p = np.where(ncalled > 0, alt.sum(1) / np.maximum(2 * ncalled, 1), 0.0)
    return p > 0.5, np.minimum(p, 1 - p).astype(np.float32)


def cohort(n=500, m=2000, seed=5, missing=0.02, flip_share=0.3, h2=0.5):
    """The packed cohort: dict with codes (m x n), packed, row_flip, row_maf,
    K, s, U, X (intercept + one covariate), y."""
    rng = np.random.default_rng(seed)
    dos = simulated_dosages(m, n, seed)
    flip_rows = rng.random(m) < flip_share
    dos[flip_rows] = 2 - dos[flip_rows]  # frequent second alleles: flipped rows
    codes = CODE_OF_DOSAGE[dos]
    codes[rng.random(codes.shape) < missing] = 1
    row_flip, row_maf = row_stats(codes)
    Z = dos.astype(np.float64)
    Z = (Z - Z.mean(1, keepdims=True)) / np.maximum(Z.std(1, keepdims=True), 1e-9)
    K = Z.T @ Z / m
    s, U = np.linalg.eigh(K)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    k = min(200, m)
    g = Z[rng.choice(m, k, replace=False)].T @ rng.normal(size=k)
    y = X @ [0.5, 0.3] + math.sqrt(h2) * g / g.std() + math.sqrt(1 - h2) * rng.normal(size=n)
    return dict(codes=codes, packed=pack_codes(codes), row_flip=row_flip, row_maf=row_maf, K=K, s=s, U=U, X=X,
                y=y, n=n, m=m)


def recode(v, model):
    v = np.asarray(v, dtype=np.float32)
    if model == "add":
        return v
    if model == "dom":
        return (v > 0).astype(np.float32)
    if model == "rec":
        return (np.abs(v - np.float32(2)) < np.float32(1e-6)).astype(np.float32)
    return (np.abs(v - np.float32(1)) < np.float32(1e-6)).astype(np.float32)


def decode(codes, row_flip, row_maf, model="add", samples=None):
    """Centred float32 rows (rows x analysed samples) as the scans decode them."""
    codes = np.asarray(codes)
    if samples is not None:
        codes = codes[:, samples]
    out = np.empty(codes.shape, dtype=np.float32)
    for r in range(codes.shape[0]):
        imp = max(2.0 * float(row_maf[r]), 0.0) if not math.isnan(float(row_maf[r])) else 0.0
        table = np.array([2.0 if row_flip[r] else 0.0, imp, 1.0, 0.0 if row_flip[r] else 2.0], dtype=np.float32)
        v = recode(table, model)[codes[r]]
        mean = np.float32(math.fsum(v.astype(np.float64)) / len(v))
        out[r] = v - mean
    return out


# ------------------------------------------------------------ the rotated model

def reml_ml_grid(s, D, y, xs):
    """REML and ML of [D] (n x q) at every log10 ratio of xs, vectorised: the
    ridged X'WX as the core defines the likelihoods."""
    lam = 10.0 ** np.asarray(xs)[:, None]
    t = s[None, :] + lam
    w = 1.0 / t
    q = D.shape[1]
    A = np.einsum("gi,ij,ik->gjk", w, D, D) + lmmref.RIDGE * np.eye(q)
    b = np.einsum("gi,ij,i->gj", w, D, y)
    beta = np.linalg.solve(A, b[..., None])[..., 0]
    e = y[None, :] - beta @ D.T
    rss = np.sum(w * e * e, axis=1)
    logdet_v = np.sum(np.log(t), axis=1)
    n = len(y)
    df = n - q
    logdet_a = np.linalg.slogdet(A)[1]
    reml = 0.5 * df * (math.log(df) - 1 - LN2PI) - 0.5 * (logdet_a + df * np.log(rss) + logdet_v)
    ml = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * np.log(rss) + logdet_v)
    return reml, ml


def reml_marker_scipy(s, xcov, y, g, low=-5.0, high=5.0):
    """Per-marker REML: the ratio from SciPy's bounded minimiser of -REML with
    the marker as the last column (the ridged X'WX), then GLS and ML there.
    Each evaluation takes the weighted sums from one product of the weights
    with the marker's column products. Returns (beta, se, ml1, x)."""
    D = np.column_stack([xcov, g])
    n, q = D.shape
    iu = np.triu_indices(q)
    P = np.column_stack([D[:, iu[0]] * D[:, iu[1]], D * y[:, None], y * y])
    df = n - q
    const = 0.5 * df * (math.log(df) - 1 - LN2PI)

    def neg_reml(x):
        t = s + 10.0 ** x
        w = 1.0 / t
        sums = w @ P
        A = np.zeros((q, q))
        A[iu] = sums[: len(iu[0])]
        A = A + np.triu(A, 1).T
        b = sums[len(iu[0]): len(iu[0]) + q]
        Ar = A + lmmref.RIDGE * np.eye(q)
        beta = np.linalg.solve(Ar, b)
        rss = sums[-1] - 2 * beta @ b + beta @ A @ beta
        return -(const - 0.5 * (np.linalg.slogdet(Ar)[1] + df * math.log(rss) + float(np.sum(np.log(t)))))

    res = optimize.minimize_scalar(neg_reml, bounds=(low, high), method="bounded", options=dict(xatol=1e-9))
    x = float(res.x)
    beta, se, _ = lmmref.gls(s, xcov, y, x, g)
    return beta, se, lmmref.ml(s, xcov, y, x, g), x


def rotate(U, rows):
    """U^T g for each float32 row, in float64."""
    return np.asarray(rows, dtype=np.float64) @ U


def fastlmm_inputs(c, samples=None):
    """Arguments of the FaST-LMM scan for the cohort: u (n_samples x n), s, y, x."""
    return dict(u=np.ascontiguousarray(c["U"], dtype=np.float32), s=c["s"].astype(np.float32), y=c["y"],
                x=np.ascontiguousarray(c["X"][:, 1:]))


def reml_inputs(c):
    """Arguments of the REML scan: s, xcov = U^T X, y_rot = U^T y, u_t (float32)."""
    U = c["U"]
    return dict(s=c["s"], xcov=U.T @ c["X"], y_rot=U.T @ c["y"], u_t=np.ascontiguousarray(U.T, dtype=np.float32))
