"""A dense NumPy reading of the Haseman-Elston estimator: the relationship
matrix from the row rule, the projection, the moments and traces, the
trace bound, the 2x2 solve and the nonnegative candidates."""
import numpy as np

from tests.stats.gs.gsref import standardized

F = np.float32


def row_frequencies(codes, maf, flip, train, use_train_maf):
    """Per row the frequency the estimator standardises with (float32)."""
    p = np.clip(np.asarray(maf, F), F(0), F(1))
    p = np.where((p > F(0.5)) & flip, F(1) - p, p)
    p = np.clip(p, F(0), F(1))
    if use_train_maf:
        ct = codes[:, train]
        h = (ct != 1).sum(1)
        c = ((ct == 2) * 1 + (ct == 3) * 2).sum(1)
        c = np.where(flip, np.maximum(2 * h - c, 0), c)
        with np.errstate(invalid="ignore", divide="ignore"):
            pt = c.astype(F) / (2 * h).astype(F)
        p = np.where(h > 0, pt, p)
    return np.minimum(p, F(1)).astype(F)


def he_reference(codes, maf, flip, train, y, x_cov=None, use_train_maf=True, std_eps=1e-12):
    """codes, maf and flip of the used rows; x_cov in training order."""
    train = np.asarray(train)
    p = row_frequencies(codes, maf, flip, train, use_train_maf)
    mean = (F(2) * p).astype(F)
    var = np.maximum(F(2) * p * (F(1) - p), F(0)).astype(F)
    with np.errstate(divide="ignore"):
        inv = np.where(var > F(max(std_eps, 1e-12)), F(1) / np.sqrt(var), F(0)).astype(F)
    G = standardized(codes[:, train], flip, mean, inv).astype(np.float64)
    m = int((inv > 0).sum())
    n = len(train)
    K = G.T @ G / m
    X = np.ones((n, 1)) if x_cov is None else np.column_stack([np.ones(n), x_cov])
    q = X.shape[1]
    P = np.eye(n) - X @ np.linalg.solve(X.T @ X, X.T)
    PKP = P @ K @ P
    b1, b2 = y @ PKP @ y, y @ P @ y
    t1, t2raw = np.trace(PKP), (PKP * PKP).sum()
    dof = max(n - q, 1.0)
    t2 = max(1e-6 * dof + t1 * t1 / dof, t2raw)
    A = np.array([[t2, t1], [t1, dof]])
    x1, x2 = np.linalg.solve(A, [b1, b2])

    def S(g, e):
        r = A @ [g, e] - [b1, b2]
        return r @ r

    cands = []
    if x1 >= 0 and x2 >= 0:
        cands.append((x1, x2))
    cands.append((0.0, max((t1 * b1 + dof * b2) / (t1 ** 2 + dof ** 2), 0.0)))
    cands.append((max((t2 * b1 + t1 * b2) / (t2 ** 2 + t1 ** 2), 0.0), 0.0))
    cands.append((0.0, 0.0))
    best = cands[0]
    for c in cands[1:]:
        if S(*c) < S(*best):
            best = c
    sg, se = best
    return dict(sigma_g2=sg, sigma_e2=se, h2=sg / (sg + se) if sg + se > 0 else np.nan, ypkpy=b1, ypy=b2,
                trace_pkp=t1, trace_pkp2_raw=t2raw, trace_pkp2=t2, m=m, PKP=PKP, P=P)
