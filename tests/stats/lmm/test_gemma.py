"""Agreement with `gemma -lmm 1` (Wald test with the variance ratio refitted
per marker) on a trait simulated with a known kinship that both are given.
GEMMA's lambda is vg/ve, ours ve/vg; its REML log-likelihood carries
+1/2 ln det(X'X); it counts the fifth .bim column's allele (ours the sixth,
so beta changes sign); its p_wald is the F(1, n - p - 1) tail of t^2."""
import math
import os
import shutil

import numpy as np
import pytest
from scipy import stats

import kelpra
from tests.io.plinkfix import DOSAGE_OF_CODE, random_codes, read_table, run_peer, write_fileset
from tests.stats.lmm import lmmref as ref

GEMMA = shutil.which("gemma")
pytestmark = pytest.mark.skipif(GEMMA is None, reason="gemma is not installed")


def log_value(text, key):
    for line in text.splitlines():
        if line.startswith("## " + key):
            return float(line.split("=")[1].split()[0])
    raise KeyError(key)


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    d = tmp_path_factory.mktemp("gemma")
    rng = np.random.default_rng(21)
    n, m = 300, 30
    codes = random_codes(rng, m, n, p_missing=0.0, freqs=rng.uniform(0.1, 0.5, m))
    prefix = write_fileset(d / "panel", codes)
    K = ref.kinship(rng, n, 1500)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    G = DOSAGE_OF_CODE[codes]
    y = X @ [1.0, 0.3] + 0.8 * (np.linalg.cholesky(K + 1e-9 * np.eye(n)) @ rng.normal(size=n)) \
        + 0.7 * rng.normal(size=n) + 0.6 * G[0]
    fam = open(prefix + ".fam").read().splitlines()
    with open(prefix + ".fam", "w") as f:
        f.writelines(" ".join(line.split()[:5] + [repr(float(v))]) + "\n" for line, v in zip(fam, y))
    np.savetxt(d / "K.txt", K, fmt="%.17g", delimiter="\t")
    np.savetxt(d / "cov.txt", X, fmt="%.17g", delimiter="\t")
    run_peer(GEMMA, ["-bfile", "panel", "-k", "K.txt", "-c", "cov.txt", "-lmm", "1", "-o", "out"], d)
    log = open(d / "output" / "out.log.txt").read()
    table = read_table(d / "output" / "out.assoc.txt")
    return dict(K=K, X=X, y=y, G=G, n=n, m=m, log=log, table={k: np.array(v) for k, v in table.items()})


def test_null_model_matches_gemma(run):
    s, U = np.linalg.eigh(run["K"])
    u_t = np.ascontiguousarray(U.T).astype(np.float32)
    xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, run["X"], run["y"])
    lam, ml, reml = kelpra.lmm_reml_null_f32(s, xcov, y_rot.ravel(), -5, 5, max_iter=200, tol=1e-10)
    vg, ve = log_value(run["log"], "vg estimate"), log_value(run["log"], "ve estimate")
    assert lam == pytest.approx(ve / vg, rel=1e-5)  # six printed digits each
    X = run["X"]
    remle = log_value(run["log"], "REMLE log-likelihood")
    assert reml + 0.5 * np.linalg.slogdet(X.T @ X)[1] == pytest.approx(remle, abs=6e-4)
    assert ml == pytest.approx(kelpra.ml_loglike_null_f32(s, xcov, y_rot.ravel(), math.log10(lam)), rel=1e-13)


def test_markers_match_gemma(run):
    s, U = np.linalg.eigh(run["K"])
    u_t = np.ascontiguousarray(U.T).astype(np.float32)
    xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, run["X"], run["y"])
    y_rot = y_rot.ravel()
    got = kelpra.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5, 5, run["G"], u_t, max_iter=200, tol=1e-10)
    t = run["table"]
    assert list(t["rs"]) == [f"1:{1000 + 10 * i}" for i in range(run["m"])]
    beta, se = t["beta"].astype(float), t["se"].astype(float)
    # Relative to se for a beta near 0 (GEMMA's own ratio is found to about 1e-5).
    assert np.all(np.abs(np.abs(got[:, 0]) - np.abs(beta)) <= 1e-4 * np.maximum(np.abs(beta), se))
    assert np.all(np.sign(got[:, 0]) == -np.sign(beta))  # the other allele
    np.testing.assert_allclose(got[:, 1], se, rtol=1e-4)
    tt = got[:, 0] / got[:, 1]
    df = run["n"] - run["X"].shape[1] - 1
    np.testing.assert_allclose(stats.f.sf(tt * tt, 1, df), t["p_wald"].astype(float), rtol=1e-4)
    np.testing.assert_allclose(got[:, 2], ref.norm_p(tt), rtol=1e-13)
    assert got[0, 2] < 1e-4  # the planted marker
