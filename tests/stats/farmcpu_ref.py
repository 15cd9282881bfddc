"""Independent NumPy/SciPy references for the FarmCPU building blocks (also
used by bench/bench_farmcpu_parts.py and bench/bench_farmcpu.py).

- decode_rows: packed codes to dosages (missing: 2 maf, no clamp).
- bin_leads: best marker per position bin, then the most significant bins.
- rem_score_dense: -2 max ML log-likelihood with V = G G' + delta I formed
  densely (small n only).
- rem_score_lowrank: the same through a thin SVD of G (any n).
- super_keep: linkage pruning flags.
"""
import math
import struct

import numpy as np
import scipy.linalg

LN2PI = math.log(2 * math.pi)


def decode_rows(codes, flip, maf):
    """codes: (m, n) 2-bit codes; returns (m, n) float64 dosages."""
    codes = np.asarray(codes)
    out = np.empty(codes.shape, dtype=np.float64)
    for r in range(codes.shape[0]):
        miss = 2.0 * float(np.float32(maf[r]))
        table = np.array([2.0 if flip[r] else 0.0, miss, 1.0, 0.0 if flip[r] else 2.0])
        out[r] = table[codes[r]]
    return out


def total_order_key(v):
    b = struct.unpack("<q", struct.pack("<d", float(v)))[0]
    return b ^ 0x7FFFFFFFFFFFFFFF if b < 0 else b


def bin_leads(sz, n_lead, pvalue, pos):
    """The lead selection, written from its definition with Python sorts."""
    if n_lead == 0 or len(pvalue) == 0:
        return []
    keys = [total_order_key(v) for v in pvalue]
    by_bin = {}
    for i, (p, k) in enumerate(zip(pos, keys)):
        b = int(p) // sz  # Python floors
        if b not in by_bin or k < keys[by_bin[b]]:
            by_bin[b] = i
    leads = [by_bin[b] for b in sorted(by_bin)]
    leads = sorted(leads, key=lambda i: keys[i])[:n_lead]
    return sorted(leads)


def grid_points(start, end, step):
    xs = []
    x = start
    while x <= end + 1e-12:
        xs.append(x)
        x = x + step
    return xs


def degenerate(G):
    n, k = G.shape
    if k == 0:
        return False
    if n < 2:
        return True
    var = G.var(axis=0, ddof=1)
    return bool(np.any(~(var > 0) | ~np.isfinite(var)))


def rem_score_dense(y, X, G, start=-5.0, end=5.0, step=0.1):
    """Profiled ML over the grid with V formed densely; -2 x the best."""
    y = np.asarray(y, float)
    X = np.asarray(X, float)
    G = np.asarray(G, float).reshape(len(y), -1)
    n = len(y)
    if degenerate(G):
        start = end = 100.0
    K = G @ G.T
    best = -np.inf
    for x in grid_points(start, end, step):
        delta = math.exp(x)
        if not (0 < delta < np.inf):
            continue
        V = K + delta * np.eye(n)
        c = scipy.linalg.cho_factor(V)
        vx = scipy.linalg.cho_solve(c, X)
        vy = scipy.linalg.cho_solve(c, y)
        beta = np.linalg.solve(X.T @ vx, X.T @ vy)
        res = y - X @ beta
        q = float(res @ scipy.linalg.cho_solve(c, res))
        logdet = 2.0 * float(np.sum(np.log(np.diag(c[0]))))
        ll = -0.5 * (n * LN2PI + logdet) - 0.5 * (n + n * math.log(q / n))
        best = max(best, ll)
    return -2.0 * best


def rem_score_lowrank(y, X, G, start=-5.0, end=5.0, step=0.1, eps=1e-8):
    """The same likelihood through the thin SVD of G (left vectors)."""
    y = np.asarray(y, float)
    X = np.asarray(X, float)
    n, p = X.shape
    G = np.asarray(G, float).reshape(n, -1)
    if degenerate(G):
        start = end = 100.0
    if G.shape[1]:
        U, s, _ = np.linalg.svd(G, full_matrices=False)
        keep = s > eps
        U1, d = U[:, keep], s[keep] ** 2
    else:
        U1, d = np.zeros((n, 0)), np.zeros(0)
    r = len(d)
    U1X, U1y = U1.T @ X, U1.T @ y
    IUX, IUy = X - U1 @ U1X, y - U1 @ U1y
    RX, Ry = IUX.T @ IUX, IUX.T @ IUy
    best = -np.inf
    for x in grid_points(start, end, step):
        delta = math.exp(x)
        if not (0 < delta < np.inf):
            continue
        t = d + delta
        A = (U1X.T / t) @ U1X + RX / delta
        b = (U1X.T / t) @ U1y + Ry / delta
        beta = np.linalg.solve(A, b)
        e1 = U1y - U1X @ beta
        e2 = IUy - IUX @ beta
        q = float(np.sum(e1 * e1 / t)) + float(e2 @ e2) / delta
        ll = -0.5 * (n * LN2PI + float(np.sum(np.log(t))) + (n - r) * math.log(delta)) - 0.5 * (
            n + n * math.log(q / n))
        best = max(best, ll)
    return -2.0 * best


def super_keep(rows, pvalue, thr=0.7):
    """rows: (n, m) sample-major candidate matrix; returns bool flags."""
    rows = np.asarray(rows, float)
    n, m = rows.shape
    keep = np.ones(m, bool)
    if n == 0:
        return keep
    c = rows - rows.mean(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        sd = np.sqrt((c * c).sum(axis=0) / (n - 1))
        cross = c.T @ c
    for i in range(m - 1):
        if not keep[i]:
            continue
        for j in range(i + 1, m):
            if not keep[j]:
                continue
            den = sd[i] * (n - 1) * sd[j]
            r = cross[i, j] / den if (den > 0 and np.isfinite(den)) else np.nan
            if not (r >= thr or r <= -thr):
                continue
            if not (np.isnan(pvalue[i]) or np.isnan(pvalue[j])) and pvalue[i] >= pvalue[j]:
                keep[i] = False
            else:
                keep[j] = False
                break
    return keep
