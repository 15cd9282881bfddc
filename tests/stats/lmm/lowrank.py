"""Low-rank fixtures and an independent dense reference of the low-rank
model: a kinship of rank k from k standardised markers, its k leading
eigenpairs split from the complement, the marker projection emulated in
float32 (index order, one fused multiply-add per step), and the REML
and ML of the model on the two parts (covariance H = U1 diag(s) U1^T +
lambda I, ln det H = sum ln(s_i + lambda) + (n - k) ln lambda)."""
import math

import numpy as np

from tests.stats.lmm import lmmref as ref

RIDGE = 1e-6
LN2PI = 1.8378770664093453


def standardise(A):
    return (A - A.mean(1, keepdims=True)) / A.std(1, keepdims=True)


def split(U1, X, y):
    """(u1tx, u2tx, u1ty, u2ty) for the columns of U1."""
    u1tx, u1ty = U1.T @ X, U1.T @ y
    return u1tx, X - U1 @ u1tx, u1ty, y - U1 @ u1ty


def lowrank(seed, n=150, k=30, p=2, m=10, h2=0.5):
    """dict: K of rank k, its full decomposition (s_full with exact zeros,
    U), the k leading pairs (s, U1, u1t float32), X, y, the split pieces,
    the rotated full-rank inputs and raw float32 markers G (m x n)."""
    rng = np.random.default_rng(seed)
    Z = standardise(rng.binomial(2, rng.uniform(0.1, 0.5, (k, 1)), size=(k, n)).astype(float))
    K = Z.T @ Z / k
    s_full, U = np.linalg.eigh(K)
    order = np.argsort(s_full)[::-1]
    s_full, U = s_full[order], U[:, order]
    s_full[k:] = 0.0
    s, U1 = s_full[:k].copy(), np.ascontiguousarray(U[:, :k])
    X = np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(p - 1)])
    G = rng.binomial(2, rng.uniform(0.1, 0.5, (m, 1)), size=(m, n)).astype(np.float32)
    y = X @ rng.normal(size=p) + Z.T @ rng.normal(size=k) * math.sqrt(h2 / k) + math.sqrt(1 - h2) * rng.normal(size=n)
    y = y + 0.4 * G[0]
    u1tx, u2tx, u1ty, u2ty = split(U1, X, y)
    return dict(K=K, s_full=s_full, U=U, s=s, U1=U1, u1t=np.ascontiguousarray(U1.T).astype(np.float32), X=X, y=y,
                u1tx=u1tx, u2tx=u2tx, u1ty=u1ty, u2ty=u2ty, xcov=U.T @ X, y_rot=U.T @ y,
                u_t=np.ascontiguousarray(U.T).astype(np.float32), G=G, n=n, k=k, p=p, m=m)


def project_f32(u1t, g):
    """(U1^T g, g - U1 U1^T g) in float32: sums in ascending index order,
    one fused multiply-add per step (the float32 product is exact in float64;
    the sum is rounded to float64, then to float32)."""
    u1t = np.asarray(u1t, np.float32).astype(np.float64)
    g = np.asarray(g, np.float32)
    u1g = np.zeros(u1t.shape[0], np.float32)
    for j in range(len(g)):
        u1g = (u1g + float(g[j]) * u1t[:, j]).astype(np.float32)
    u2g = g.copy()
    for r in range(u1t.shape[0]):
        u2g = (u2g - u1t[r] * float(u1g[r])).astype(np.float32)
    return u1g, u2g


class Split:
    """The low-rank model at one x in NumPy: the U1 part weighted by
    1 / (s_i + lambda), the complement part by 1 / lambda; the marker
    (optional) as its two float32 projections (u1g, u2g)."""

    def __init__(self, f, u1g=None, u2g=None):
        self.f = f
        self.D1, self.D2 = f["u1tx"], f["u2tx"]
        if u1g is not None:
            self.D1 = np.column_stack([self.D1, np.asarray(u1g, float)])
            self.D2 = np.column_stack([self.D2, np.asarray(u2g, float)])

    def at(self, x):
        f, D1, D2 = self.f, self.D1, self.D2
        lam = 10.0 ** x
        w = 1.0 / (f["s"] + lam)
        c = D1.shape[1]
        A = D1.T @ (w[:, None] * D1) + D2.T @ D2 / lam + RIDGE * np.eye(c)
        beta = np.linalg.solve(A, D1.T @ (w * f["u1ty"]) + D2.T @ f["u2ty"] / lam)
        e1, e2 = f["u1ty"] - D1 @ beta, f["u2ty"] - D2 @ beta
        R = float(np.sum(w * e1 * e1) + np.sum(e2 * e2) / lam)
        n, k = len(f["u2ty"]), len(f["s"])
        logdet_h = float(np.sum(np.log(f["s"] + lam)) + (n - k) * math.log(lam))
        return dict(A=A, beta=beta, R=R, logdet_h=logdet_h, logdet_a=np.linalg.slogdet(A)[1], c=c, n=n)

    def reml(self, x):
        m = self.at(x)
        d = m["n"] - m["c"]
        return 0.5 * d * (math.log(d) - 1 - LN2PI) - 0.5 * (m["logdet_a"] + m["logdet_h"] + d * math.log(m["R"]))

    def ml(self, x):
        m = self.at(x)
        n = m["n"]
        return 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (m["logdet_h"] + n * math.log(m["R"]))

    def wald(self, x):
        m = self.at(x)
        d = m["n"] - m["c"]
        v = m["R"] / d * np.linalg.inv(m["A"])[-1, -1]
        return float(m["beta"][-1]), math.sqrt(v)


def reml_marker(f, g_raw, low, high, tol=1e-2, max_iter=50, nullml=None):
    """The per-marker REML test on the dense model of the projected marker."""
    model = Split(f, *project_f32(f["u1t"], g_raw))
    x, _ = ref.brent(lambda x: -model.reml(x), low, high, tol, max_iter)
    beta, se = model.wald(x)
    row = [beta, se, ref.wald_p(beta, se)]
    if nullml is not None:
        row.append(ref.lrt_p(model.ml(x), nullml))
    return row
