"""Plain NumPy Gibbs samplers of BayesA, BayesB and BayesCpi, written from the
models alone (same priors, update order and derived prior scales as the
module), with NumPy's own generator. `chains` independent chains run side by
side as arrays; each returns the per-chain posterior means of what the module
reports, so the two can be compared by the spread between chains."""
import numpy as np


def prior_scales(y, M, model, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, prob_in=0.5, df0_e=5.0,
                 s0_e=None):
    n = len(y)
    var_y = np.var(y, ddof=1)
    if s0_b is None:
        msx = np.sum(np.var(M, axis=1))  # divisor n
        s0_b = (df0_b + 2.0) * r2 * var_y / msx
        if model != "A":
            s0_b /= prob_in
    if model != "Cpi" and rate0 is None:
        rate0 = (shape0 - 1.0) / s0_b
    var_e = (1.0 - r2) * var_y
    if s0_e is None:
        s0_e = (df0_e + 2.0) * var_e
    return s0_b, rate0, var_e, s0_e


def gibbs(model, y, M, X=None, n_iter=3000, burnin=1000, chains=8, seed=0, r2=0.5, df0_b=5.0, shape0=1.1,
          rate0=None, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None):
    """Per-chain posterior means: dict of var_e, h2 (chains,), beta (chains, m),
    and pi, n_in (BayesB, BayesCpi), vc (BayesCpi)."""
    rng = np.random.default_rng(seed)
    n, m = len(y), M.shape[0]
    if X is None:
        X = np.ones((n, 1))
    q = X.shape[1]
    C = chains
    s0b, r0, var_e0, s0e = prior_scales(y, M, model, r2, df0_b, shape0, rate0, s0_b, prob_in, df0_e, s0_e)
    xtx = np.sum(M * M, axis=1)
    xtxf = np.sum(X * X, axis=0)
    e = np.tile(y, (C, 1))
    b = np.zeros((C, q))
    beta = np.zeros((C, m))
    delta = np.zeros((C, m), dtype=bool)
    var_b = np.full((C, m), s0b / (df0_b + 2.0))
    S = np.full(C, s0b)
    vc = np.full(C, s0b)
    pi = np.full(C, prob_in)
    var_e = np.full(C, var_e0)
    a0, b0 = counts * prob_in, counts - counts * prob_in
    sums = {k: 0.0 for k in ("var_e", "h2", "pi", "n_in", "vc")}
    sums["beta"] = np.zeros((C, m))
    kept = 0
    for t in range(n_iter):
        inv = 1.0 / var_e
        for k in range(q):
            r = e @ X[:, k]
            prec = xtxf[k] * inv + 1e-10
            mean = (b[:, k] * xtxf[k] * inv + r * inv) / prec
            new = np.sqrt(1.0 / prec) * rng.standard_normal(C) + mean
            e += np.outer(b[:, k] - new, X[:, k])
            b[:, k] = new
        if model == "A":
            for j in range(m):
                r = e @ M[j]
                prec = 1.0 / var_b[:, j] + xtx[j] * inv
                new = rng.standard_normal(C) / np.sqrt(prec) + (beta[:, j] * xtx[j] * inv + r * inv) / prec
                e += np.outer(beta[:, j] - new, M[j])
                beta[:, j] = new
            var_b = (beta**2 + S[:, None]) / rng.chisquare(df0_b + 1.0, (C, m))
            rate = r0 + 0.5 * np.sum(1.0 / var_b, axis=1)
            S = rng.gamma(shape0 + m * df0_b / 2.0, 1.0 / rate)
        else:
            lp = np.log(pi / (1.0 - pi))
            for j in range(m):
                vj = var_b[:, j] if model == "B" else vc
                e += np.outer(np.where(delta[:, j], beta[:, j], 0.0), M[j])
                rs = (e @ M[j]) * inv
                prec = 1.0 / vj + xtx[j] * inv
                lo = 0.5 * rs * rs / prec - 0.5 * np.log(vj * prec) + lp
                inc = 1.0 / (1.0 + np.exp(-lo)) > rng.random(C)
                new = np.where(inc, rng.standard_normal(C) / np.sqrt(prec) + rs / prec, 0.0)
                e -= np.outer(new, M[j])
                beta[:, j] = new
                delta[:, j] = inc
            n_in = delta.sum(axis=1)
            if model == "B":
                # Given its effect when included; from the prior when excluded.
                df = np.where(delta, df0_b + 1.0, df0_b)
                var_b = np.where(delta, beta**2 + S[:, None], S[:, None]) / rng.chisquare(df)
                rate = 0.5 * np.sum(np.where(delta, 1.0 / var_b, 0.0), axis=1) + r0
                S = rng.gamma(shape0 + n_in * df0_b / 2.0, 1.0 / rate)
            else:
                vc = (np.sum(np.where(delta, beta**2, 0.0), axis=1) + s0b) / rng.chisquare(n_in + df0_b)
            pi = rng.beta(a0 + n_in + 1.0, m - n_in + b0 + 1.0)
        var_e = (np.sum(e * e, axis=1) + s0e) / rng.chisquare(n + df0_e, C)
        if t >= burnin:
            g = y[None, :] - e - b @ X.T
            var_g = np.var(g, axis=1, ddof=1)
            sums["var_e"] = sums["var_e"] + var_e
            sums["h2"] = sums["h2"] + var_g / (var_g + var_e)
            sums["beta"] += np.where(delta, beta, 0.0) if model != "A" else beta
            if model != "A":
                sums["pi"] = sums["pi"] + pi
                sums["n_in"] = sums["n_in"] + n_in
            if model == "Cpi":
                sums["vc"] = sums["vc"] + vc
            kept += 1
    return {k: v / kept for k, v in sums.items()}
