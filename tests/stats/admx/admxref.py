"""NumPy transcriptions of the admixture formulas, and simulated data."""
import numpy as np

MISSING = 3


def em_step(G, P, Q, h_lo=1e-12, h_hi=0.999999999999, d_min=1e-14):
    """One EM step in float64: (P_new, Q_new, n, C)."""
    called = G != MISSING
    g = G.astype(np.float64)
    with np.errstate(all="ignore"):
        H = np.clip(P @ Q.T, h_lo, h_hi)
        a = np.where(called, g / H, 0.0)
        b = np.where(called, (2.0 - g) / (1.0 - H), 0.0)
        A, B = a @ Q, b @ Q
        d = (A - B) * P + B
        P_new = np.clip(np.where(np.abs(d) < d_min, P, P * A / d), 1e-5, 0.99999)
        n = 2.0 * called.sum(axis=0)
        C = (a - b).T @ P + b.sum(axis=0)[:, None]
        x = np.where(n[:, None] > 0, np.clip(Q * C / np.where(n > 0, n, 1)[:, None], 1e-5, 0.99999),
                     np.clip(Q, 1e-5, 0.99999))
        s = x.sum(axis=1)
        ok = (s > 0) & np.isfinite(s)
        Q_new = np.where(ok[:, None], x / np.where(ok, s, 1)[:, None], 1.0 / max(Q.shape[1], 1))
    return P_new, Q_new, n, C


def loglik(G, P, Q, lo=1e-12, hi=0.999999999999):
    """sum(where(G != 3, g ln h + (2-g) ln(1-h), 0)); h from P, Q in their own dtype."""
    T = P.dtype.type
    h = np.zeros((P.shape[0], Q.shape[0]), P.dtype)
    for k in range(P.shape[1]):  # the dot product over k in order, in P's precision
        h = h + P[:, k, None] * Q[None, :, k]
    h = np.clip(h, T(lo), T(hi)).astype(np.float64)
    g = G.astype(np.float64)
    with np.errstate(all="ignore"):
        t = g * np.log(h) + (2.0 - g) * np.log(1.0 - h)
    return float(np.sum(np.where(G != MISSING, t, 0.0)))


def power(beta, t):
    """beta**t by squaring over the bits of t, in beta's precision."""
    beta = type(beta)(beta)
    result = beta if t & 1 else type(beta)(1)
    sq = beta
    t >>= 1
    while t:
        sq = sq * sq
        if t & 1:
            result = result * sq
        t >>= 1
    return result


def adam(x, e, m, v, alpha, beta1, beta2, epsilon, t, renorm, threshold):
    """The Adam element rule (and the Q renormalisation) in x's precision."""
    T = x.dtype.type
    alpha, beta1, beta2, eps = T(alpha), T(beta1), T(beta2), T(epsilon)
    pw1, pw2 = power(beta1, t), power(beta2, t)
    c1 = T(1) if abs(T(1) - pw1) < T(threshold) else T(1) / (T(1) - pw1)
    c2 = T(1) if abs(T(1) - pw2) < T(threshold) else T(1) / (T(1) - pw2)
    with np.errstate(all="ignore"):
        d = e - x
        m = (T(1) - beta1) * d + beta1 * m
        v = ((T(1) - beta2) * d) * d + beta2 * v
        x = np.clip(((c1 * m) * alpha) / (np.sqrt(c2 * v) + eps) + x, T(1e-5), T(0.99999))
        if renorm:
            s = np.zeros(x.shape[0], x.dtype)
            for k in range(x.shape[1]):
                s = s + x[:, k]
            ok = (s > 0) & np.isfinite(s)
            x = np.where(ok[:, None], x / np.where(ok, s, T(1))[:, None], T(1) / T(max(x.shape[1], 1)))
    return x.astype(x.dtype), m, v


def simulate(n_samples, n_snps, k, seed=1, fst=0.1, alpha=0.5, missing=0.01):
    """Balding-Nichols frequencies, Dirichlet(alpha) ancestry, binomial codes with
    a share of missing calls: (G uint8 M x N, P M x K, Q N x K)."""
    rng = np.random.default_rng(seed)
    anc = rng.uniform(0.05, 0.95, n_snps)
    a = anc * (1 - fst) / fst
    b = (1 - anc) * (1 - fst) / fst
    P = rng.beta(a[:, None], b[:, None], size=(n_snps, k))
    Q = rng.dirichlet(np.full(k, alpha), size=n_samples)
    H = P @ Q.T
    G = rng.binomial(2, H).astype(np.uint8)
    G[rng.random(G.shape) < missing] = MISSING
    return G, P, Q


def random_start(n_snps, n_samples, k, seed=7):
    rng = np.random.default_rng(seed)
    P = rng.uniform(0.01, 0.99, (n_snps, k)).astype(np.float32)
    Q = rng.uniform(0.01, 0.99, (n_samples, k)).astype(np.float32)
    Q /= Q.sum(axis=1, keepdims=True)
    return P, Q


def matched_correlations(Q_true, Q_fit):
    """Per-component correlation of Q_fit with Q_true after the best matching."""
    from scipy.optimize import linear_sum_assignment
    k = Q_true.shape[1]
    corr = np.corrcoef(Q_true.T, Q_fit.T)[:k, k:]
    rows, cols = linear_sum_assignment(-corr)
    return corr[rows, cols]
