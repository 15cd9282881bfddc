"""Independent references for the mixed-model tests: the likelihoods and the
GLS fit on eigen-rotated data written out in NumPy float64 (ridge included),
the Brent search over log10(lambda) in plain Python, the per-marker REML test
built from the two, a GLS refit at a fixed ratio, and small rotated
fixtures."""
import math

import numpy as np
from scipy import special, stats

FAIL = -1e8
RIDGE = 1e-6
LN2PI = 1.8378770664093453
TINY = 2.2250738585072014e-308


def _build(s, xcov, y, x, marker):
    """The common build: (ok, lam, t, w, design, A-factor, beta) or a failure
    reason. lam is None when 10^x is not finite and positive."""
    with np.errstate(over="ignore"):
        lam = float(np.power(10.0, x))
    if not (math.isfinite(lam) and lam > 0):
        return None
    n = len(y)
    D = xcov if marker is None else np.column_stack([xcov, marker])
    q = D.shape[1]
    if n <= q:
        return lam, None
    t = s + lam
    if np.any(t <= 0):
        return lam, None
    w = 1.0 / t
    A = (D * w[:, None]).T @ D + RIDGE * np.eye(q)
    b = D.T @ (w * y)
    try:
        L = np.linalg.cholesky(A)
    except np.linalg.LinAlgError:
        return lam, None
    if q and np.min(np.diag(L)) ** 2 <= 1e-18:
        return lam, None
    beta = np.linalg.solve(A, b)
    e = y - D @ beta
    rss = float(np.sum(w * e * e))
    return lam, dict(t=t, w=w, A=A, L=L, beta=beta, rss=rss, q=q, D=D)


def reml(s, xcov, y, x, marker=None):
    r = _build(s, xcov, y, x, marker)
    if r is None or r[1] is None:
        return FAIL
    b = r[1]
    n = len(y)
    df = n - b["q"]
    logdet_a = 2 * np.sum(np.log(np.diag(b["L"]))) if b["q"] else 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        v = 0.5 * df * (math.log(df) - 1 - LN2PI) - 0.5 * (logdet_a + (df * np.log(b["rss"]) + np.sum(np.log(b["t"]))))
    return float(v) if np.isfinite(v) else FAIL


def ml(s, xcov, y, x, marker=None):
    r = _build(s, xcov, y, x, marker)
    if r is None or r[1] is None:
        return FAIL
    b = r[1]
    n = len(y)
    if not (math.isfinite(b["rss"]) and b["rss"] > 0):
        return FAIL
    v = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(b["rss"]) + np.sum(np.log(b["t"])))
    return float(v) if np.isfinite(v) else FAIL


def gls(s, xcov, y, x, marker):
    """(beta, se, lambda) of the marker (last column)."""
    r = _build(s, xcov, y, x, marker)
    nan = math.nan
    if r is None:
        return nan, nan, nan
    lam, b = r
    if b is None:
        return nan, nan, lam
    n, p = xcov.shape
    c = np.linalg.solve(b["A"], np.eye(p + 1)[:, p])
    v = b["rss"] / (n - (p + 1)) * c[p]
    if math.isfinite(v) and v > 0:
        return float(b["beta"][p]), math.sqrt(v), lam
    return nan, nan, lam


def brent(f, low, high, tol, max_iter):
    """Brent minimisation over x in [low, high] from the midpoint."""
    a, b = (low, high) if low < high else (high, low)
    x = w = v = (a + b) * 0.5
    fx = fw = fv = f(x)
    e = 0.0
    t = abs(tol)
    tolp = t if t > 1e-12 else 1e-12
    eps = 2.0 ** -52
    for _ in range(max_iter):
        xm = (a + b) * 0.5
        tol1 = tolp * abs(x) + eps
        tol2 = 2 * tol1
        if abs(x - xm) <= tol2 - (b - a) * 0.5:
            break
        golden = True
        if abs(e) > tol1:
            r = (x - w) * (fx - fv)
            q = (x - v) * (fx - fw)
            p = (x - v) * q - (x - w) * r
            q2 = 2 * (q - r)
            if abs(q2) > eps:
                dt = (-p if q2 > 0 else p) / abs(q2)
                u = x + dt
                if u - a >= tol2 and b - u >= tol2 and abs(dt) < 0.5 * abs(e):
                    d = dt
                    golden = False
        if golden:
            e = (b if x < xm else a) - x
            d = 0.381966 * e
        if abs(d) < tol1:
            d = tol1 if d >= 0 else -tol1
        u = x + d
        fu = f(u)
        if fu <= fx:
            if u >= x:
                a = x
            else:
                b = x
            v, fv, w, fw, x, fx = w, fw, x, fx, u, fu
        else:
            if u < x:
                a = u
            else:
                b = u
            if fu <= fw or w == x:
                v, fv, w, fw = w, fw, u, fu
            elif fu <= fv or v == x or v == w:
                v, fv = u, fu
    return x, fx


def wald_p(beta, se):
    if not (math.isfinite(beta) and math.isfinite(se) and se > 0):
        return 1.0
    p = math.erfc(abs(beta / se) / math.sqrt(2))
    return min(max(p, TINY), 1.0) if math.isfinite(p) else 1.0


def lrt_p(ml1, nullml):
    """Through SciPy's chi-square tail (an independent route to erfc)."""
    lrt = 2 * (ml1 - nullml)
    if not (math.isfinite(ml1) and math.isfinite(lrt) and lrt > 0):
        return 1.0
    return min(max(float(stats.chi2.sf(lrt, 1)), TINY), 1.0)


def reml_marker(s, xcov, y, g, low, high, tol=1e-2, max_iter=50, nullml=None, model=None):
    """The per-marker REML test: search, GLS fit and tests at the final x.
    `model(x, g) -> (reml, ml, beta, se)` evaluates the model; by default the
    NumPy transcription above."""
    g = np.asarray(g, dtype=np.float64)
    if model is None:
        def model(x, g):
            return (reml(s, xcov, y, x, g), ml(s, xcov, y, x, g)) + gls(s, xcov, y, x, g)[:2]
    x, _ = brent(lambda x: -model(x, g)[0], low, high, tol, max_iter)
    _, ml1, beta, se = model(x, g)
    row = [beta, se, wald_p(beta, se)]
    if nullml is not None:
        row.append(lrt_p(ml1, nullml))
    return row, x


def fixed_refit(s, xcov, y, lam, g):
    """GLS refit of [xcov g] at lambda as the fixed-ratio test defines it:
    weights 1 / (s + lambda) rounded to float32, the 1e-6 ridge on the
    covariate columns only, RSS = y'Wy - b'A^-1 b. Returns beta and se of g
    and the model's ML log-likelihood."""
    n, p = xcov.shape
    D = np.column_stack([xcov, g])
    w = (1.0 / (s + lam)).astype(np.float32).astype(np.float64)
    A = (D * w[:, None]).T @ D + np.diag([RIDGE] * p + [0.0])
    b = D.T @ (w * y)
    beta = np.linalg.solve(A, b)
    rss = float(np.sum(w * y * y) - b @ beta)
    se = math.sqrt(rss / (n - p - 1) * np.linalg.inv(A)[p, p])
    ml1 = 0.5 * n * (math.log(n) - 1 - LN2PI) - 0.5 * (n * math.log(rss) + np.sum(np.log(s + lam)))
    return float(beta[p]), se, ml1


def kinship(rng, n, m=600):
    """A positive definite relationship matrix of m standardised random markers."""
    Z = rng.binomial(2, rng.uniform(0.1, 0.5, (m, 1)), size=(m, n)).astype(float)
    Z = (Z - Z.mean(1, keepdims=True)) / Z.std(1, keepdims=True)
    return Z.T @ Z / m


def rotated(seed, n=200, p=2, m=12, h2=0.5):
    """A fixture on the eigenvectors of a kinship: dict with K, s, U, u_t
    (float32 U^T), X, y, xcov, y_rot, raw markers G (float32 dosages) and
    their rotation G_rot = U^T g (float32)."""
    rng = np.random.default_rng(seed)
    K = kinship(rng, n)
    s, U = np.linalg.eigh(K)
    X = np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(p - 1)])
    G = rng.binomial(2, rng.uniform(0.1, 0.5, (m, 1)), size=(m, n)).astype(np.float32)
    L = np.linalg.cholesky(K + 1e-9 * np.eye(n))
    y = X @ rng.normal(size=p) + math.sqrt(h2) * (L @ rng.normal(size=n)) + math.sqrt(1 - h2) * rng.normal(size=n)
    y = y + 0.3 * G[0]
    return dict(K=K, s=s, U=U, u_t=np.ascontiguousarray(U.T).astype(np.float32), X=X, y=y, xcov=U.T @ X,
                y_rot=U.T @ y, G=G, G_rot=(G.astype(np.float64) @ U).astype(np.float32), n=n, p=p, m=m)


def norm_p(t):
    return special.erfc(np.abs(t) / math.sqrt(2))
