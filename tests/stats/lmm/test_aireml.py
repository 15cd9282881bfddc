"""AI-REML variance components: the spectral two-component fit against the
REML null search and GEMMA, the multi-kernel fit against GEMMA (one kernel)
and a SciPy maximum of the REML over log theta (two kernels), the trace
probes against the generator's Python model, and the checks of each entry."""
import math
import shutil

import numpy as np
import pytest
from scipy import linalg, optimize

import kelpra
from tests.io.plinkfix import random_codes, write_fileset, run_peer
from tests.math.rng_reference import RefRng
from tests.stats.lmm import lmmref as ref

GEMMA = shutil.which("gemma")


def simulate(seed, n, kernels, theta, p=2):
    """X (intercept + normal covariates) and y with Var(y) = sum theta_j K_j + theta_e I."""
    rng = np.random.default_rng(seed)
    X = np.column_stack([np.ones(n)] + [rng.normal(size=n) for _ in range(p - 1)])
    y = X @ rng.normal(size=p) + math.sqrt(theta[-1]) * rng.normal(size=n)
    for K, t in zip(kernels, theta):
        y = y + math.sqrt(t) * (np.linalg.cholesky(K + 1e-9 * np.eye(n)) @ rng.normal(size=n))
    return X, y


@pytest.fixture(scope="module")
def one():
    rng = np.random.default_rng(31)
    n = 300
    K = ref.kinship(rng, n, 900)
    X, y = simulate(32, n, [K], [0.6, 0.5])
    s, U = np.linalg.eigh(K)
    return dict(K=K, X=X, y=y, s=s, U=U, xcov=U.T @ X, y_rot=U.T @ y, n=n)


def reml_exact(kernels, X, y, theta):
    """The REML log-likelihood at theta (no scale profiled out), up to a constant."""
    n = len(y)
    V = theta[-1] * np.eye(n) + sum(t * K for t, K in zip(theta, kernels))
    c = linalg.cho_factor(V, lower=True)
    vx = linalg.cho_solve(c, X)
    xvx = X.T @ vx
    beta = np.linalg.solve(xvx, vx.T @ y)
    r = y - X @ beta
    return -0.5 * (2 * np.sum(np.log(np.diag(c[0]))) + np.linalg.slogdet(xvx)[1] + r @ linalg.cho_solve(c, r))


# ------------------------------------------------------------ spectral

def test_spectral_fit_matches_the_reml_null_search(one):
    lbd, ml, reml, scale, ratio_scale, n_iter, converged = kelpra.ai_reml_null_f64(one["s"], one["xcov"],
                                                                                  one["y_rot"], tol=1e-10)
    lam, ml0, reml0 = kelpra.lmm_reml_null_f32(one["s"], one["xcov"], one["y_rot"], -5, 5, max_iter=500, tol=1e-12)
    assert converged and 1 < n_iter < 100
    assert lbd == pytest.approx(lam, rel=1e-6)
    assert reml == pytest.approx(reml0, abs=1e-6)  # ridges of 1e-8 and 1e-6
    assert ml == pytest.approx(ml0, abs=1e-6)
    assert scale == pytest.approx(1.0, rel=1e-6)  # y'Py = n - p at the REML optimum
    assert ratio_scale == pytest.approx(lbd * scale, rel=1e-12)


def test_spectral_and_multi_kernel_fits_agree(one):
    lbd = kelpra.ai_reml_null_f64(one["s"], one["xcov"], one["y_rot"], tol=1e-10)[0]
    theta, ml, reml, n_iter, converged = kelpra.ai_reml_multi_f64(one["K"][None], one["X"], one["y"], tol=1e-10)
    assert converged
    assert theta[1] / theta[0] == pytest.approx(lbd, rel=1e-6)
    assert reml == pytest.approx(kelpra.ai_reml_null_f64(one["s"], one["xcov"], one["y_rot"], tol=1e-10)[2], abs=1e-6)


@pytest.mark.skipif(GEMMA is None, reason="gemma is not installed")
def test_one_kernel_matches_gemma(one, tmp_path):
    n = one["n"]
    rng = np.random.default_rng(33)
    prefix = write_fileset(tmp_path / "panel", random_codes(rng, 5, n, p_missing=0.0))
    fam = open(prefix + ".fam").read().splitlines()
    with open(prefix + ".fam", "w") as f:
        f.writelines(" ".join(line.split()[:5] + [repr(float(v))]) + "\n" for line, v in zip(fam, one["y"]))
    np.savetxt(tmp_path / "K.txt", one["K"], fmt="%.17g", delimiter="\t")
    np.savetxt(tmp_path / "cov.txt", one["X"], fmt="%.17g", delimiter="\t")
    run_peer(GEMMA, ["-bfile", "panel", "-k", "K.txt", "-c", "cov.txt", "-lmm", "1", "-o", "out"], tmp_path)
    log = open(tmp_path / "output" / "out.log.txt").read()
    value = {k: float(line.split("=")[1].split()[0]) for line in log.splitlines() for k in ("vg", "ve")
             if line.startswith(f"## {k} estimate")}
    lbd = kelpra.ai_reml_null_f64(one["s"], one["xcov"], one["y_rot"], tol=1e-10)[0]
    assert lbd == pytest.approx(value["ve"] / value["vg"], rel=1e-4)
    theta = kelpra.ai_reml_multi_f64(one["K"][None], one["X"], one["y"], tol=1e-10)[0]
    np.testing.assert_allclose(theta, [value["vg"], value["ve"]], rtol=1e-5)  # six printed digits


@pytest.mark.parametrize("case, message", [
    (lambda s, x, y: (s[:0], x[:0], y[:0]), "ai_reml_null_from_spectral: n must be > p_cov"),
    (lambda s, x, y: (s[:2], np.ones((2, 2)), y[:2]), "ai_reml_null_from_spectral: n must be > p_cov"),
    (lambda s, x, y: (np.where(np.arange(len(s)) == 3, np.nan, s), x, np.where(np.arange(len(y)) == 7, np.inf, y)),
     "ai_reml_null_from_spectral: y contains non-finite values"),
    (lambda s, x, y: (np.where(np.arange(len(s)) == 3, np.nan, s), x, y),
     "ai_reml_null_from_spectral: s contains non-finite values"),
    (lambda s, x, y: (s, x, np.zeros_like(y)), "AIREML init failed"),
    (lambda s, x, y: (-10.0 - s, x, y), "AIREML init failed"),
])
def test_spectral_failures(one, case, message):
    s, x, y = case(one["s"], one["xcov"], one["y_rot"])
    with pytest.raises(RuntimeError) as e:
        kelpra.ai_reml_null_f64(s, x, y)
    assert str(e.value) == message


def test_spectral_checks_and_settings(one):
    s, x, y = one["s"], one["xcov"], one["y_rot"]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        kelpra.ai_reml_null_f64(np.repeat(s, 2)[::2], x[:2], y[:3])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        kelpra.ai_reml_null_f64(s, x[:2], np.repeat(y, 2)[::2])
    with pytest.raises(RuntimeError, match=r"^Xcov.n_rows must equal len\(y_rot\)$"):
        kelpra.ai_reml_null_f64(s[:2], x[:2], y)
    with pytest.raises(RuntimeError, match=r"^len\(S\) must equal len\(y_rot\)$"):
        kelpra.ai_reml_null_f64(s[:2], x, y)
    with pytest.raises(RuntimeError, match="^ai_reml_null_from_spectral: max_iter must be > 0$"):
        kelpra.ai_reml_null_f64(s, x, y, max_iter=0)
    with pytest.raises(OverflowError):
        kelpra.ai_reml_null_f64(s, x, y, max_iter=-1)
    base = kelpra.ai_reml_null_f64(s, x, y)
    assert kelpra.ai_reml_null_f64(s, np.asfortranarray(x), y) == base
    for tol, min_var in ((0.0, -1.0), (math.nan, math.nan), (math.inf, math.inf)):
        assert kelpra.ai_reml_null_f64(s, x, y, tol=tol, min_var=min_var) == base
    cut = kelpra.ai_reml_null_f64(s, x, y, max_iter=1, tol=1e-300)
    assert cut[5:] == (1, False)
    # No covariates: P = W.
    assert kelpra.ai_reml_null_f64(s, x[:, :0], y)[6]


# ------------------------------------------------------------ several kernels

def test_two_kernels_reach_the_reml_maximum():
    rng = np.random.default_rng(41)
    n = 200
    K1, K2 = ref.kinship(rng, n, 500), ref.kinship(rng, n, 300)
    X, y = simulate(42, n, [K1, K2], [1.0, 0.8, 0.6])
    theta, ml, reml, n_iter, converged = kelpra.ai_reml_multi_f64(np.stack([K1, K2]), X, y, tol=1e-10)
    assert converged
    best = optimize.minimize(lambda lt: -reml_exact([K1, K2], X, y, np.exp(lt)), np.log(theta * 1.3),
                             method="Nelder-Mead", options=dict(xatol=1e-9, fatol=1e-13, maxiter=4000))
    np.testing.assert_allclose(theta, np.exp(best.x), rtol=1e-4)
    assert reml_exact([K1, K2], X, y, theta) >= -best.fun - 1e-9


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(51)
    n = 1000
    K = ref.kinship(rng, n, 400)
    X, y = simulate(52, n, [K], [0.5, 0.5])
    return dict(k_stack=np.stack([K, K * K]), X=X, y=y)


def test_probes_follow_the_generator_model(tf):
    n, m = 1000, 8
    for seed in (42, 7):
        r = RefRng(seed)
        want = np.array([-1.0 if r.f64() < 0.5 else 1.0 for _ in range(n * m)])
        np.testing.assert_array_equal(tf.lmmfix_ai_reml_probes(n, m, seed), want)


def test_probe_mode_is_seeded(big):
    run = lambda **kw: kelpra.ai_reml_multi_f64(big["k_stack"], big["X"], big["y"], max_iter=3, **kw)
    a = run(trace_seed=5)
    b = run(trace_seed=5)
    c = run(trace_seed=6)
    assert a[1:] == b[1:] and a[0].tobytes() == b[0].tobytes()
    assert a[0].tobytes() != c[0].tobytes()
    exact = run(trace_probes=0)
    assert exact[0].tobytes() != a[0].tobytes()
    # Many probes estimate the exact traces.
    many = run(trace_probes=400)
    np.testing.assert_allclose(many[0], exact[0], rtol=0.05)


def test_small_samples_use_exact_traces(big):
    k, X, y = big["k_stack"][:, :768, :768], big["X"][:768], big["y"][:768]
    base = kelpra.ai_reml_multi_f64(k, X, y, max_iter=2, trace_probes=0)
    for probes, seed in ((8, 1), (3, 99)):
        got = kelpra.ai_reml_multi_f64(k, X, y, max_iter=2, trace_probes=probes, trace_seed=seed)
        assert got[0].tobytes() == base[0].tobytes() and got[1:] == base[1:]
    k, X, y = big["k_stack"][:, :769, :769], big["X"][:769], big["y"][:769]
    assert (kelpra.ai_reml_multi_f64(k, X, y, max_iter=2, trace_probes=8)[0].tobytes()
            != kelpra.ai_reml_multi_f64(k, X, y, max_iter=2, trace_probes=0)[0].tobytes())


def test_kernels_and_covariates_in_any_layout(one):
    rng = np.random.default_rng(61)
    K, X, y = one["K"][:120, :120], one["X"][:120], one["y"][:120]
    A = rng.normal(size=(120, 120)) * 0.01
    ks = np.stack([K + A, K * K])
    sym = (ks + ks.transpose(0, 2, 1)) / 2
    base = kelpra.ai_reml_multi_f64(sym, X, y)
    for k_stack, x in ((ks, X), (np.asfortranarray(sym), np.asfortranarray(X)), (sym.transpose(0, 2, 1), X)):
        got = kelpra.ai_reml_multi_f64(k_stack, x, y)
        assert got[0].tobytes() == base[0].tobytes() and got[1:] == base[1:]


def test_start_values_and_dead_ends(one):
    K, X, y = one["K"][None, :50, :50], one["X"][:50], one["y"][:50]
    var_y = np.var(y, ddof=1)
    theta, ml, reml, n_iter, converged = kelpra.ai_reml_multi_f64(K, X, y, max_iter=0)
    np.testing.assert_allclose(theta, [var_y / 2, var_y / 2], rtol=1e-15)
    assert math.isnan(ml) and math.isnan(reml) and (n_iter, converged) == (0, False)
    theta = kelpra.ai_reml_multi_f64(np.stack([K[0]] * 3), X, np.full(50, 3.0), max_iter=0)[0]
    np.testing.assert_array_equal(theta, [0.25] * 4)
    theta, ml, reml, n_iter, converged = kelpra.ai_reml_multi_f64(K, X, np.zeros(50))
    np.testing.assert_array_equal(theta, [0.5, 0.5])
    assert math.isnan(ml) and math.isnan(reml) and (n_iter, converged) == (1, False)
    cut = kelpra.ai_reml_multi_f64(K, X, y, max_iter=2, tol=1e-300)
    assert cut[3:] == (2, False) and math.isfinite(cut[2])


MULTI_CHECKS = [
    (lambda k, x, y: (k[:, :, :-1], x[:3], y[::2]), RuntimeError, "k_stack must be (q, n, n)"),
    (lambda k, x, y: (k[:0], x[:3], y[::2]), RuntimeError, "k_stack requires at least one kernel"),
    (lambda k, x, y: (k, x[:3], y[::2]), TypeError, "The given array is not contiguous"),
    (lambda k, x, y: (k, x[:3], y[:-1]), RuntimeError, "len(y) must equal n in k_stack"),
    (lambda k, x, y: (k, x[:3], y), RuntimeError, "xcov.n_rows must equal n in k_stack"),
    (lambda k, x, y: (k, x[:, :0], y), RuntimeError, "xcov must have at least one column"),
    (lambda k, x, y: (k[:, :2, :2], x[:2], y[:2]), RuntimeError, "n must be > p in xcov"),
]


@pytest.mark.parametrize("case, exc, message", MULTI_CHECKS)
def test_multi_checks_in_order(one, case, exc, message):
    k, x, y = case(one["K"][None, :40, :40], one["X"][:40], one["y"][:40])
    with pytest.raises(exc) as e:
        kelpra.ai_reml_multi_f64(k, x, y)
    assert str(e.value) == message


def test_conversions_and_signatures(one):
    with pytest.raises(TypeError, match="k_stack"):
        kelpra.ai_reml_multi_f64(one["K"], one["X"], one["y"])
    with pytest.raises(OverflowError):
        kelpra.ai_reml_multi_f64(one["K"][None], one["X"], one["y"], trace_seed=-1)
    assert kelpra.ai_reml_null_f64.__text_signature__ == "(s, xcov, y_rot, max_iter=100, tol=1e-06, min_var=1e-12)"
    assert kelpra.ai_reml_multi_f64.__text_signature__ == (
        "(k_stack, xcov, y, max_iter=100, tol=1e-06, min_var=1e-12, trace_probes=8, trace_seed=42)")
