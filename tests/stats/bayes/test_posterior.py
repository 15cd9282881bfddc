"""The three samplers against the plain NumPy samplers of bayesref.py: eight
chains on each side, posterior means agreeing within 4 Monte-Carlo standard
errors (from the spread between chains). A wrong prior, factor or draw moves a
mean by far more than that; no bits are fixed."""
import numpy as np
import pytest

import kelpra

from . import bayesref

CHAINS, N_ITER, BURNIN = 8, 3000, 1000


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2024)
    n, p = 200, 100
    freq = rng.uniform(0.1, 0.5, p)
    G = rng.binomial(2, freq[:, None], (p, n)).astype(float)
    M = (G - G.mean(axis=1, keepdims=True)) / G.std(axis=1, keepdims=True)
    beta = np.zeros(p)
    beta[rng.choice(p, 10, replace=False)] = rng.standard_normal(10)
    g = M.T @ beta
    y = 1.0 + g + rng.standard_normal(n) * g.std()  # h2 = 0.5
    return y, M


def chains_of(fn, y, M, fields):
    out = {k: [] for k in fields}
    for seed in range(1, CHAINS + 1):
        r = fn(y, M, n_iter=N_ITER, burnin=BURNIN, seed=seed)
        for k, i in fields.items():
            out[k].append(r[i])
    return {k: np.array(v) for k, v in out.items()}


def assert_agree(ours, ref, name):
    """Within 4 standard errors. With 100 marker effects per model and the
    standard error itself estimated from 8 + 8 chains (t with 14 degrees of
    freedom, P(|t| > 4) ~ 0.0013 per marker), one marker in a hundred may
    exceed 4 by chance; a second one, or any beyond 6, is a fault."""
    se = np.sqrt(np.var(ours, axis=0, ddof=1) / CHAINS + np.var(ref, axis=0, ddof=1) / CHAINS)
    z = np.atleast_1d(np.abs(ours.mean(axis=0) - ref.mean(axis=0)) / se)
    allowed = 1 if z.size > 1 else 0
    assert np.sum(z >= 4) <= allowed and np.all(z < 6), (name, np.sort(z)[-3:], ours.mean(axis=0), ref.mean(axis=0))


@pytest.mark.parametrize(
    "fn,model,fields",
    [
        (kelpra.bayesa, "A", {"beta": 0, "var_e": 3, "h2": 4}),
        (kelpra.bayesb, "B", {"beta": 0, "var_e": 3, "h2": 4, "pi": 6, "n_in": 7}),
        (kelpra.bayescpi, "Cpi", {"beta": 0, "vc": 2, "var_e": 3, "h2": 4, "pi": 6, "n_in": 7}),
    ],
    ids=["bayesa", "bayesb", "bayescpi"],
)
def test_posterior_means_match_numpy_sampler(data, fn, model, fields):
    y, M = data
    ours = chains_of(fn, y, M, fields)
    ref = bayesref.gibbs(model, y, M, n_iter=N_ITER, burnin=BURNIN, chains=CHAINS, seed=7)
    for k in fields:
        assert_agree(ours[k], np.asarray(ref[k]), k)
    assert 0.3 < ours["h2"].mean() < 0.7
