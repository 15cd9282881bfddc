"""BayesB's marker variances and their scale S: the chain against a draw-for-draw
transcription (bayesb_exact.py), and the scale held where the data put it, on a
polygenic trait and with no data at all."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes

from .bayesb_exact import bayesb_chain

T = 40


def packed_twin(G, train):
    """bayesb_packed's arguments for dosages G (m x n, 0/1/2) whose rows are
    centred on the samples `train` (no scaling), and the centred float64 rows
    the sampler then sees."""
    m = G.shape[0]
    mean = G[:, train].mean(axis=1).astype(np.float32)
    kw = dict(packed=pack_codes(np.array([0, 2, 3], np.uint8)[G]), n_samples=G.shape[1],
              row_flip=np.zeros(m, bool), row_maf=(mean / 2).astype(np.float32), row_mean=mean,
              row_inv_sd=np.ones(m, np.float32), sample_indices=np.asarray(train, np.int64))
    rows = (G[:, train].astype(np.float32) - mean[:, None]).astype(np.float64)
    return kw, rows


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(3)
    n, m = 30, 8
    G = rng.binomial(2, rng.uniform(0.2, 0.5, m)[:, None], (m, n)).astype(np.uint8)
    M = G - G.mean(axis=1, keepdims=True)
    y = M.T @ rng.normal(0, 0.5, m) + rng.standard_normal(n)
    return y, G


@pytest.mark.parametrize("route", ["dense", "packed"])
def test_chain_follows_transcription(small, route):
    """Iteration t of the sampler, kept alone (burnin t), equals iteration t of
    the transcription: every marker variance (S of the iteration before over a
    chi-square, plus beta^2 for an included marker), effect, pi, n_in, var_e and
    h2. Equal variances in each iteration mean an equal trace of S."""
    y, G = small
    if route == "dense":
        M = np.ascontiguousarray(G - G.mean(axis=1, keepdims=True))

        def run(t):
            return kelpra.bayesb(y, M, n_iter=t + 1, burnin=t, seed=5)
    else:
        kw, M = packed_twin(G, np.arange(G.shape[1]))

        def run(t):
            return kelpra.bayesb_packed(y, **kw, n_iter=t + 1, burnin=t, seed=5)
    ref = bayesb_chain(y, M, T, seed=5)
    # Both kinds of marker occur, and S moves.
    assert ref["n_in"].max() > 0 and ref["n_in"].min() < M.shape[0]
    assert np.ptp(np.log10(ref["S"])) > 0.5
    for t in range(T):
        r = run(t)
        for got, key in ((r[2], "var_b"), (r[0], "beta"), (r[3], "var_e"), (r[4], "h2"), (r[6], "pi"),
                         (r[7], "n_in")):
            np.testing.assert_allclose(got, ref[key][t], rtol=1e-9, atol=0, err_msg=f"{key} at iteration {t}")


@pytest.fixture(scope="module")
def polygenic():
    """Every marker a small effect, h2 = 0.5; train and test samples."""
    rng = np.random.default_rng(5)
    ntr, nte, m = 400, 300, 1000
    G = rng.binomial(2, rng.uniform(0.05, 0.5, m)[:, None], (m, ntr + nte)).astype(np.uint8)
    X = G - G.mean(axis=1, keepdims=True)
    g = rng.normal(0, 1, m) @ X
    y = g / g.std() + rng.normal(0, 1, g.size)
    return y, G, X, np.arange(ntr), np.arange(ntr, ntr + nte)


@pytest.mark.parametrize("route", ["dense", "packed"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_polygenic_trait_keeps_its_variance(polygenic, route, seed):
    """BayesB's posterior h2 and test correlation stay near BayesA's on a trait
    with no zero effects (S shrinking by a constant factor per iteration took h2
    to 0)."""
    y, G, X, tr, te = polygenic
    if route == "dense":
        Xt = np.ascontiguousarray(X[:, tr] - X[:, tr].mean(axis=1, keepdims=True))
        a, b = (f(y[tr], Xt, n_iter=1500, burnin=500, seed=seed) for f in (kelpra.bayesa, kelpra.bayesb))
    else:
        kw, _ = packed_twin(G, tr)
        a, b = (f(y[tr], **kw, n_iter=1500, burnin=500, seed=seed)
                for f in (kelpra.bayesa_packed, kelpra.bayesb_packed))
    r_a, r_b = (np.corrcoef(r[0] @ X[:, te], y[te])[0, 1] for r in (a, b))
    assert abs(b[4] - a[4]) < 0.15, (b[4], a[4])
    assert abs(r_b - r_a) < 0.05, (r_b, r_a)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_scale_holds_without_data(seed):
    """Marker rows of zeros: the data say nothing about S, so S keeps to its
    prior. The mean marker variance of one iteration (S over chi-square draws)
    after 1,000 iterations stays within an order of magnitude or so of the
    first iteration's (it fell by 4 to 6 orders when excluded markers drew
    their variance with one degree of freedom too many)."""
    n, m = 20, 1000
    y = np.random.default_rng(0).standard_normal(n)
    Z = np.zeros((m, n))
    first = kelpra.bayesb(y, Z, n_iter=1, burnin=0, seed=seed, s0_b=1.0)
    last = kelpra.bayesb(y, Z, n_iter=1000, burnin=999, seed=seed, s0_b=1.0)
    change = np.log10(np.mean(last[2]) / np.mean(first[2]))
    assert -1.0 < change < 1.5, change
