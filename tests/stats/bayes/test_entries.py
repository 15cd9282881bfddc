"""The entries bayesa, bayesb and bayescpi: signatures, the order of their
checks, the samplers' refusals, seeds, memory layouts and sample keeping."""
import inspect

import numpy as np
import pytest

import kelpra

INF, NAN = float("inf"), float("nan")
FUNCS = [kelpra.bayesa, kelpra.bayesb, kelpra.bayescpi]
IDS = ["bayesa", "bayesb", "bayescpi"]


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(5)
    n, p = 30, 12
    M = rng.standard_normal((p, n))
    y = M[:3].sum(axis=0) + rng.standard_normal(n)
    X = np.column_stack([np.ones(n), rng.standard_normal(n)])
    return y, M, X


SIGNATURES = {
    "bayesa": "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, "
    "s0_b=None, df0_e=5.0, s0_e=None, min_abs_beta=1e-9, seed=None)",
    "bayesb": "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, "
    "s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None)",
    "bayescpi": "(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, "
    "counts=10.0, df0_e=5.0, s0_e=None, seed=None)",
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signatures(name):
    sig = inspect.signature(getattr(kelpra, name))
    want = {}
    for part in SIGNATURES[name][1:-1].split(", "):
        key, _, default = part.partition("=")
        want[key] = eval(default) if default else inspect.Parameter.empty
    got = {k: p.default for k, p in sig.parameters.items()}
    assert list(got) == list(want) and got == want
    assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


# One refusal per entry check, in the order they are made.
CHECKS = [
    ("n_iter must be > burnin", {"n_iter": 5, "burnin": 5}, IDS),
    ("thin must be >= 1", {"thin": 0}, IDS),
    ("min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility", {"min_abs_beta": -1.0},
     ["bayesa"]),
    ("R2 must be in (0, 1)", {"r2": 1.0}, IDS),
    ("df0_b and df0_e must be > 0", {"df0_e": 0.0}, IDS),
    ("shape0 must be > 0", {"shape0": 0.0}, ["bayesa", "bayesb"]),
    ("prob_in must be in (0, 1)", {"prob_in": 1.0}, ["bayesb", "bayescpi"]),
    ("counts must be >= 0", {"counts": -0.5}, ["bayesb", "bayescpi"]),
    ("s0_b must be > 0", {"s0_b": 0.0}, ["bayescpi"]),
    ("s0_e must be > 0", {"s0_e": 0.0}, ["bayescpi"]),
]


@pytest.mark.parametrize("fn,name", zip(FUNCS, IDS), ids=IDS)
def test_checks_in_order(small, fn, name):
    y, M, X = small
    mine = [(msg, kw) for msg, kw, who in CHECKS if name in who]
    bad_layout = {"m": M[:, :-1], "x": X[:-1]}
    for i, (msg, _) in enumerate(mine):
        kw = {"m": M, "x": X}
        for _, later in mine[i:]:
            kw.update(later)
        kw.update(bad_layout)
        with pytest.raises(ValueError) as ei:
            fn(y, **kw)
        assert str(ei.value) == msg
    with pytest.raises(ValueError, match=r"^M cols must match len\(y\)$"):
        fn(y, M.T[:, :5].copy(), x=X[:-1])
    with pytest.raises(ValueError, match=r"^X rows must match len\(y\)$"):
        fn(y, M, x=X[:-1])


MORE_REFUSALS = [
    (fn, kw)
    for fn in FUNCS
    for kw in [{"r2": 0.0}, {"r2": NAN}, {"df0_b": -1.0}, {"df0_e": -1.0}]
    + ([{"prob_in": 0.0}, {"prob_in": NAN}] if fn is not kelpra.bayesa else [])
    + ([{"min_abs_beta": NAN}, {"min_abs_beta": INF}, {"min_abs_beta": -INF}] if fn is kelpra.bayesa else [])
]


@pytest.mark.parametrize("fn,kw", MORE_REFUSALS)
def test_more_refusals(small, fn, kw):
    y, M, _ = small
    with pytest.raises(ValueError):
        fn(y, M, n_iter=3, burnin=1, **kw)


def test_accepted_edges(small):
    y, M, _ = small
    kelpra.bayesb(y, M, n_iter=2, burnin=1, counts=0.0, seed=1)
    kelpra.bayesa(y, M, n_iter=2, burnin=1, min_abs_beta=-0.0, seed=1)
    kelpra.bayesa(y, M, n_iter=2, burnin=1, shape0=1.0, rate0=2.0, seed=1)
    kelpra.bayesa(y, M, n_iter=2, burnin=1, shape0=0.5, rate0=2.0, seed=1)


def sampler_message(fn, y, M, msg, **kw):
    with pytest.raises(ValueError) as ei:
        fn(y, M, n_iter=3, burnin=1, seed=1, **kw)
    assert str(ei.value) == msg


@pytest.mark.parametrize("fn", FUNCS, ids=IDS)
def test_sampler_refusals(small, fn):
    y, M, _ = small
    n = len(y)
    sampler_message(fn, y[:1], M[:, :1], "n must be > 1")
    sampler_message(fn, y[:0], M[:, :0], "n must be > 1")
    sampler_message(fn, y, np.ones_like(M), "MSx must be positive to compute S0_b")
    sampler_message(fn, np.full(n, 2.0), M, "S0_b must be positive")
    sampler_message(fn, np.full(n, 2.0), M, "varE must be positive; check R2", s0_b=1.0)
    if fn is not kelpra.bayescpi:
        sampler_message(fn, y, M, "S0_b must be positive", s0_b=0.0)
        sampler_message(fn, y, M, "S0_e must be positive", s0_e=-1.0)
        sampler_message(fn, y, M, "shape0 must be > 1 when rate0 is not provided", shape0=1.0)
        sampler_message(fn, y, M, "rate0 must be positive", rate0=-1.0)
    model = {kelpra.bayesa: "BayesA", kelpra.bayesb: "BayesB", kelpra.bayescpi: "BayesCpi"}[fn]
    # A NaN phenotype passes every prior test and ends the run at the residual variance.
    sampler_message(fn, np.full(n, NAN), np.empty((0, n)), f"{model} var_e became non-finite or non-positive",
                    s0_b=1.0)
    if fn is not kelpra.bayesa:
        bad = M.copy()
        bad[2, 4] = INF
        sampler_message(fn, y, bad, f"Non-positive posterior precision in {model} beta update", s0_b=1.0)


def bits(r):
    return [np.asarray(v).tobytes() for v in r]


@pytest.mark.parametrize("fn", FUNCS, ids=IDS)
def test_seeds_and_layouts(small, fn):
    y, M, X = small
    base = fn(y, M, x=X, n_iter=40, burnin=10, seed=11)
    assert bits(base) == bits(fn(y, M, x=X, n_iter=40, burnin=10, seed=11))
    assert bits(base) != bits(fn(y, M, x=X, n_iter=40, burnin=10, seed=12))
    assert bits(fn(y, M, x=X, n_iter=40, burnin=10)) != bits(fn(y, M, x=X, n_iter=40, burnin=10))
    # Fortran m and x, a strided y: the bits of the contiguous inputs.
    ys = np.repeat(y, 2)[::2]
    assert not ys.flags.c_contiguous
    other = fn(ys, np.asfortranarray(M), x=np.asfortranarray(X), n_iter=40, burnin=10, seed=11)
    assert bits(other) == bits(base)
    # Result layout.
    p, q = M.shape[0], X.shape[1]
    assert base[0].shape == (p,) and base[1].shape == (q,) and base[0].dtype == np.float64
    assert len(base) == (6 if fn is kelpra.bayesa else 8)
    assert fn(y, M, n_iter=3, burnin=1, seed=1)[1].shape == (1,)
    assert fn(y, M, x=np.empty((len(y), 0)), n_iter=3, burnin=1, seed=1)[1].shape == (0,)


def test_min_abs_beta_has_no_effect(small):
    y, M, _ = small
    a = kelpra.bayesa(y, M, n_iter=30, burnin=10, seed=3)
    assert bits(a) == bits(kelpra.bayesa(y, M, n_iter=30, burnin=10, seed=3, min_abs_beta=0.0))
    assert bits(a) == bits(kelpra.bayesa(y, M, n_iter=30, burnin=10, seed=3, min_abs_beta=5.0))


@pytest.mark.parametrize("kw", [{"seed": -1}, {"n_iter": -1}, {"burnin": -1}, {"thin": -1}])
def test_negative_integers_overflow(small, kw):
    y, M, _ = small
    with pytest.raises(OverflowError):
        kelpra.bayescpi(y, M, **kw)


def test_wrong_types(small):
    y, M, _ = small
    with pytest.raises(TypeError):
        kelpra.bayesb(y.astype(np.float32), M)
    with pytest.raises(TypeError):
        kelpra.bayesb(y, M[0])
    with pytest.raises(TypeError):
        kelpra.bayesb(list(y), M)


def test_thinning_keeps_iterations_3_6_9(small):
    """The same seed draws the same chain, so the mean over iterations 3, 6 and 9
    is the mean of three runs each keeping only one of them."""
    y, M, _ = small

    def run(n_iter, burnin, thin):
        return kelpra.bayescpi(y, M, n_iter=n_iter, burnin=burnin, thin=thin, seed=4)

    kept = run(10, 3, 3)
    singles = [run(4, 3, 1), run(7, 6, 1), run(10, 9, 1)]
    for i in (0, 1):
        np.testing.assert_allclose(kept[i], sum(s[i] for s in singles) / 3, rtol=1e-12, atol=1e-15)
    for i in (2, 3, 4, 6, 7):
        assert kept[i] == pytest.approx(sum(s[i] for s in singles) / 3, rel=1e-12)
    assert float(run(4, 3, 1)[7]).is_integer()


@pytest.mark.parametrize(
    "fn,kw,msg",
    [
        (kelpra.bayesa, {"df0_b": NAN}, "degrees-of-freedom k is not positive in chi-squared distribution"),
        (kelpra.bayescpi, {"df0_e": NAN}, "degrees-of-freedom k is not positive in chi-squared distribution"),
        (kelpra.bayesb, {"shape0": NAN, "rate0": 1.0}, "shape is not positive in gamma distribution"),
        (kelpra.bayesb, {"counts": NAN}, "alpha is not positive in beta distribution"),
    ],
)
def test_nan_hyper_parameters_end_at_a_draw(small, fn, kw, msg):
    """NaN passes the "<= 0" tests and reaches the distribution that uses it."""
    y, M, _ = small
    sampler_message(fn, y, M, msg, **kw)
