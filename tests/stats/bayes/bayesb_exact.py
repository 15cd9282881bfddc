"""The dense BayesB sampler written out draw for draw in plain Python and NumPy
on the pure-Python model of the module's generator (tests/math/rng_reference.py):
the same prior scales, update order and arithmetic, so that on a small case it
follows the module's chain to rounding and exposes what the module does not
return, the scale S of every iteration.

Marker variances: an included marker draws (beta^2 + S) / chi-square(df0_b + 1),
an excluded one S / chi-square(df0_b), its prior."""
import math

import numpy as np

from tests.math.rng_reference import RefRng


def _marsaglia_tsang(rng, d, c):
    while True:
        while True:
            x = rng.normal()
            v = 1.0 + c * x
            if v > 0.0:
                break
        v = v * v * v
        u = rng.open01()
        x2 = x * x
        if u < 1.0 - 0.0331 * (x2 * x2):
            return d * v
        if math.log(u) < 0.5 * x2 + d * (1.0 - v + math.log(v)):
            return d * v


def _constants(shape):
    a = shape + 1.0 if shape < 1.0 else shape
    d = a - 1.0 / 3.0
    return d, 1.0 / math.sqrt(9.0 * d)


def gamma(rng, shape, scale):
    g = _marsaglia_tsang(rng, *_constants(shape))
    if shape >= 1.0:
        return g * scale
    u = rng.open01()
    return g * u ** (1.0 / shape) * scale


def chisquare(rng, k):
    return 2.0 * gamma(rng, k * 0.5, 1.0)


def _log_gamma_unit(rng, shape):
    g = _marsaglia_tsang(rng, *_constants(shape))
    if shape >= 1.0:
        return math.log(g)
    return math.log(g) + math.log(rng.open01()) / shape


def beta(rng, a, b):
    lx = _log_gamma_unit(rng, a)
    ly = _log_gamma_unit(rng, b)
    return 1.0 / (1.0 + math.exp(ly - lx))


def bayesb_chain(y, M, n_iter, seed, s0_b=None, r2=0.5, df0_b=5.0, shape0=1.1, prob_in=0.5, counts=10.0,
                 df0_e=5.0):
    """One chain with an intercept as the only fixed effect. Returns a dict of
    per-iteration traces (after the iteration's updates): S, pi, var_e, h2,
    n_in, var_b (n_iter x m) and beta * delta (n_iter x m)."""
    y = np.asarray(y, dtype=np.float64)
    M = np.asarray(M, dtype=np.float64)
    n, m = len(y), M.shape[0]
    rng = RefRng(seed)
    var_y = np.sum((y - y.sum() / n) ** 2) / (n - 1.0)
    xtx = np.array([row @ row for row in M])
    if s0_b is None:
        msx = xtx.sum() / n - np.sum((M.sum(axis=1) / n) ** 2)
        s0_b = (df0_b + 2.0) * (r2 * var_y / msx) / prob_in
    rate0 = (shape0 - 1.0) / s0_b
    var_e = (1.0 - r2) * var_y
    s0_e = (df0_e + 2.0) * var_e
    x = np.ones(n)
    xtxf = float(n)
    e = y.copy()
    b = 0.0
    bet = np.zeros(m)
    delta = np.zeros(m, dtype=bool)
    var_b = np.full(m, s0_b / (df0_b + 2.0))
    S, pi = s0_b, prob_in
    a0, b0 = counts * prob_in, counts - counts * prob_in
    trace = {k: [] for k in ("S", "pi", "var_e", "h2", "n_in", "var_b", "beta")}
    for _ in range(n_iter):
        inv = 1.0 / var_e
        # Intercept.
        r = float(x @ e)
        z = rng.normal()
        c = xtxf * inv + 1e-10
        new = math.sqrt(1.0 / c) * z + (b * xtxf * inv + r * inv) / c
        e += x * (b - new)
        b = new
        # Inclusion and effects.
        lp = math.log(pi / (1.0 - pi))
        for j in range(m):
            if delta[j]:
                e += bet[j] * M[j]
            rs = float(e @ M[j]) * inv
            c = 1.0 / var_b[j] + xtx[j] * inv
            lo = ((rs * 0.5) * rs) / c - 0.5 * math.log(var_b[j] * c) + lp
            p = 1.0 / (1.0 + math.exp(-lo)) if lo >= 0.0 else math.exp(lo) / (1.0 + math.exp(lo))
            if p > rng.f64():
                delta[j] = True
                bet[j] = math.sqrt(1.0 / c) * rng.normal() + rs / c
                e -= bet[j] * M[j]
            else:
                delta[j] = False
                bet[j] = 0.0
        # Marker variances: given the effect when included, the prior when not.
        for j in range(m):
            if delta[j]:
                var_b[j] = (bet[j] ** 2 + S) / chisquare(rng, df0_b + 1.0)
            else:
                var_b[j] = S / chisquare(rng, df0_b)
        n_in = int(delta.sum())
        rate = 0.5 * float(np.sum(1.0 / var_b[delta])) + rate0
        S = gamma(rng, (n_in * df0_b) * 0.5 + shape0, 1.0 / rate)
        pi = beta(rng, (a0 + n_in) + 1.0, ((m - n_in) + b0) + 1.0)
        var_e = (float(e @ e) + s0_e) / chisquare(rng, n + df0_e)
        g = y - e - b
        var_g = np.var(g, ddof=1)
        for k, v in (("S", S), ("pi", pi), ("var_e", var_e), ("h2", var_g / (var_e + var_g)), ("n_in", n_in),
                     ("var_b", var_b.copy()), ("beta", np.where(delta, bet, 0.0))):
            trace[k].append(v)
    return {k: np.array(v) for k, v in trace.items()}
