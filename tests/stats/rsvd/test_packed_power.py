"""rsvd_packed_subset against NumPy's eigh as the number of power steps grows,
and on sample lists too small for a sketch of its own width."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes
from tests.stats.rsvd.rsvdref import one_blas_thread

BED_OF_COUNT = np.array([0, 2, 3, 1], np.uint8)  # 0, 1, 2 copies and missing as .bed codes
POWERS = (0, 2, 5, 8, 15, 30)


def two_structures(m, seed=9):
    """Three groups around one frequency profile: one far apart (two
    components clear of the bulk), the rest of the spectrum a dense bulk."""
    r = np.random.default_rng(seed)
    p = r.uniform(0.05, 0.95, (m, 1))
    g = lambda s: np.clip(p + r.normal(0, s, (m, 1)), 0.01, 0.99)
    h = np.hstack([np.repeat(x, c, 1) for x, c in ((p, 270), (g(0.2), 300), (g(0.15), 30))])
    return ((r.random(h.shape) < h).astype(np.uint8) + (r.random(h.shape) < h)).astype(np.uint8)


def eleven_groups(m, seed=1):
    """Two continents (far apart) of six and five groups of 40 samples: ten
    components clear of the bulk, the first of them far above the rest."""
    r = np.random.default_rng(seed)
    drift = lambda p, f: np.clip(r.beta(p * (1 - f) / f, (1 - p) * (1 - f) / f), 1e-3, 1 - 1e-3)
    p = r.uniform(0.05, 0.95, m)
    cols = []
    for groups in (6, 5):
        pc = drift(p, 0.2)
        cols += [r.binomial(2, drift(pc, 0.03)[:, None], size=(m, 40)) for _ in range(groups)]
    return np.concatenate(cols, 1).astype(np.uint8)


def reference(g):
    """Descending eigenvalues and vectors of A^T A / D, A = G - 2f, D = sum 2f(1-f)."""
    f = g.mean(1, keepdims=True) / 2
    a = g - 2 * f
    with one_blas_thread():
        lam, vec = np.linalg.eigh(a.T @ a / (2 * f * (1 - f)).sum())
    return lam[::-1], vec[:, ::-1]


# (simulation, k, components clear of the bulk)
CASES = {"two_structures": (two_structures, 3, 2), "eleven_groups": (eleven_groups, 10, 10)}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request):
    make, k, clear = CASES[request.param]
    g = make(3000)
    lam, vec = reference(g)
    assert lam[clear - 1] / lam[clear] > 1.5  # the clear components stand apart
    return {"packed": pack_codes(BED_OF_COUNT[g]), "n": g.shape[1], "k": k, "clear": clear, "lam": lam, "vec": vec}


def errors(case, power, tol):
    k, lam, vec = case["k"], case["lam"], case["vec"]
    ev, vecs, _, _ = kelpra.rsvd_packed_subset(case["packed"], case["n"], k, power=power, tol=tol)
    rel = np.abs(ev.astype(np.float64) - lam[:k]) / lam[:k]
    corr = np.abs([np.corrcoef(vecs[:, j], vec[:, j])[0, 1] for j in range(k)])
    return rel, corr


@pytest.mark.parametrize("tol", [1e-4, 1e-7])
def test_more_power_steps_never_make_the_result_worse(case, tol):
    # Every returned component, the bulk ones included: each step of a power
    # iteration with a safe shift can only bring the basis closer.
    runs = [errors(case, p, tol) for p in POWERS]
    for (p0, (rel0, corr0)), (p1, (rel1, corr1)) in zip(zip(POWERS, runs), zip(POWERS[1:], runs[1:])):
        grown = rel1 > rel0 * (1 + 1e-3) + 1e-6
        assert not grown.any(), (p0, p1, rel0, rel1)
        worse = (1 - corr1) > (1 - corr0) * (1 + 1e-3) + 1e-6
        assert not worse.any(), (p0, p1, corr0, corr1)


def test_clear_components_converge_at_power_30(case):
    clear = case["clear"]
    rel, corr = errors(case, 30, 1e-7)
    assert rel[:clear].max() <= 1e-6, rel
    assert corr[:clear].min() >= 0.9999, corr


@pytest.fixture(scope="module")
def small():
    g = two_structures(2000, seed=4)
    return {"g": g, "packed": pack_codes(BED_OF_COUNT[g]), "n": g.shape[1]}


@pytest.mark.parametrize("power", [0, 1, 5, 30])
@pytest.mark.parametrize("idx", [[3, 400], [590, 3, 290], [10, 300, 580, 599], [7, 7, 450], [599, 1, 77, 300, 5]],
                         ids=["2", "3", "k+1", "repeat", "5"])
def test_lists_no_wider_than_the_sketch_are_exact(small, idx, power):
    # k = 3: with n <= 20 samples the sketch would span the sample space; the
    # result is the whole decomposition, unit vectors included.
    idx = np.array(idx, np.int64)
    k = 3
    ev, vecs, _, _ = kelpra.rsvd_packed_subset(small["packed"], small["n"], k, sample_indices=idx, power=power)
    kk = min(k, len(idx))
    assert ev.shape == (kk,) and vecs.shape == (len(idx), kk)
    g = small["g"][:, idx]
    f = g.mean(1, keepdims=True) / 2
    a = g - 2 * f
    mat = a.T @ a / (2 * f * (1 - f)).sum()
    lam = np.linalg.eigvalsh(mat)[::-1][:kk]
    np.testing.assert_allclose(ev, lam, rtol=1e-5, atol=1e-6 * lam[0])
    v = vecs.astype(np.float64)
    np.testing.assert_allclose(np.linalg.norm(v, axis=0), 1.0, atol=1e-6)
    np.testing.assert_allclose(v.T @ v, np.eye(kk), atol=1e-6)
    # eigenvectors: A^T A v = lambda v (repeated samples leave a null space
    # with no single basis, so the residual and not a correlation)
    resid = np.linalg.norm(mat @ v - v * lam, axis=0)
    assert resid.max() <= 1e-5 * lam[0], resid


def test_list_wider_than_the_sketch_keeps_unit_vectors(small):
    # 21 samples with k = 3: the sketch (20 columns) no longer spans the list.
    idx = np.arange(0, 600, 29)[:21].astype(np.int64)
    ev, vecs, _, _ = kelpra.rsvd_packed_subset(small["packed"], small["n"], 3, sample_indices=idx, power=30,
                                               tol=1e-7)
    g = small["g"][:, idx]
    f = g.mean(1, keepdims=True) / 2
    a = g - 2 * f
    lam = np.linalg.eigvalsh(a.T @ a / (2 * f * (1 - f)).sum())[::-1][:3]
    np.testing.assert_allclose(ev, lam, rtol=1e-5)
    np.testing.assert_allclose(np.linalg.norm(vecs.astype(np.float64), axis=0), 1.0, atol=1e-6)
