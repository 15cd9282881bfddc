"""Both packed scans against NumPy/SciPy written from the model: 500
simulated samples, 2,000 markers with 2% missing calls and flipped rows, one
covariate and a polygenic trait. The references decode the packed rows
themselves, rotate them in float64 and fit each marker by SciPy's bounded
minimiser (REML) or GLS at the scan's ratio (FaST-LMM)."""
import math

import numpy as np
import pytest
from scipy import stats

import kelpra
from tests.stats.lmm import lmmref
from tests.stats.lmm_packed import scanref as R


@pytest.fixture(scope="module")
def c():
    c = R.cohort()
    assert c["row_flip"].any() and (c["codes"] == 1).any()
    c["G_rot"] = R.rotate(c["U"], R.decode(c["codes"], c["row_flip"], c["row_maf"]))
    return c


def close_or_within_se(got, want, se, rtol):
    """|got - want| within rtol relative, or within rtol of the standard error."""
    err = np.abs(got - want)
    return err <= rtol * np.maximum(np.abs(want), se)


def test_reml_scan_matches_scipy_per_marker_fits(c):
    ri = R.reml_inputs(c)
    s, xcov, y = ri["s"], ri["xcov"], ri["y_rot"]
    reml0, ml0 = R.reml_ml_grid(s, xcov, y, np.linspace(-5, 5, 2001))
    nullml = float(ml0[np.argmax(reml0)])
    out = kelpra.lmm_reml_assoc_packed_f32(c["packed"], c["n"], c["row_flip"], c["row_maf"], s, xcov, y, ri["u_t"],
                                           tol=1e-8, max_iter=200, nullml=nullml)
    assert out.shape == (c["m"], 4)
    want = np.array([R.reml_marker_scipy(s, xcov, y, g)[:3] for g in c["G_rot"]])
    beta, se, ml1 = want.T
    assert close_or_within_se(out[:, 0], beta, se, 1e-4).all()
    np.testing.assert_allclose(out[:, 1], se, rtol=1e-4)
    z = beta / se
    np.testing.assert_allclose(np.log(out[:, 2]), np.log(2 * stats.norm.sf(np.abs(z))), rtol=1e-3, atol=1e-4)
    lrt = 2 * (ml1 - nullml)
    plrt = np.where(lrt > 0, stats.chi2.sf(np.maximum(lrt, 0), 1), 1.0)
    np.testing.assert_allclose(np.log(out[:, 3]), np.log(plrt), rtol=1e-3, atol=1e-4)


def test_fastlmm_scan_matches_numpy_grid_and_gls(c):
    fi = R.fastlmm_inputs(c)
    lbd, ml0, reml0, out = kelpra.fastlmm_assoc_packed_f32(c["packed"], c["n"], c["row_flip"], c["row_maf"],
                                                           fi["u"], fi["s"], fi["y"], fi["x"], tol=1e-8,
                                                           max_iter=200)
    # The rotated null model as the scan builds it: float32 eigenvalues, float32 U.
    U = fi["u"].astype(np.float64)
    s = fi["s"].astype(np.float64)
    D, y = U.T @ c["X"], U.T @ c["y"]
    grid = np.linspace(-5, 5, 20001)
    reml, _ = R.reml_ml_grid(s, D, y, grid)
    assert abs(math.log10(lbd) - grid[np.argmax(reml)]) <= 1e-3
    assert reml0 >= reml.max() - 1e-9
    want_reml, want_ml = R.reml_ml_grid(s, D, y, [math.log10(lbd)])
    assert reml0 == pytest.approx(want_reml[0], rel=1e-8)
    assert ml0 == pytest.approx(want_ml[0], rel=1e-8)
    G_rot = R.rotate(U, R.decode(c["codes"], c["row_flip"], c["row_maf"]))
    want = np.array([lmmref.fixed_refit(s, D, y, lbd, g) for g in G_rot])
    beta, se, ml1 = want.T
    assert close_or_within_se(out[:, 0], beta, se, 1e-5).all()
    np.testing.assert_allclose(out[:, 1], se, rtol=1e-5)
    np.testing.assert_allclose(out[:, 2], 2 * stats.norm.sf(np.abs(beta / se)), rtol=1e-4)
    lrt = 2 * (ml1 - ml0)
    np.testing.assert_allclose(out[:, 3], np.where(lrt > 0, stats.chi2.sf(np.maximum(lrt, 0), 1), 1.0), rtol=1e-4)
