"""GBLUP by REML (gblup_reml_packed_bed): the relationship-matrix route
against a NumPy model of the fit, the marker-space route against the
relationship-matrix route, their switch, argument errors, result slots and
gemma's REML heritability."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import kelpra
from tests.io.plinkfix import random_codes, write_fileset

LN2PI = 1.8378770664093453


def centred(codes, flip, maf):
    """(m, n) float64 dosages of the counted allele centred by 2 * maf,
    missing calls at the centre."""
    d = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    d = np.where(flip[:, None], 2.0 - d, d)
    p = np.clip(maf.astype(np.float64), 0.0, 0.5)
    z = d - 2.0 * p[:, None]
    return np.where(np.isnan(z), 0.0, z), float(np.sum(2.0 * p * (1.0 - p)))


def reml_reference(K, y):
    """The fit on the eigen-decomposition of K, searched by SciPy."""
    n = len(y)
    s, U = np.linalg.eigh(K)
    u1, uy = U.sum(0), U.T @ (y - y.mean())
    c_reml = 0.5 * (n - 1) * (np.log(n - 1) - 1 - LN2PI)
    c_ml = 0.5 * n * (np.log(n) - 1 - LN2PI)

    def parts(x):
        d = np.maximum(s + 10.0 ** x, 1e-12)
        w = 1 / d
        s11, s1y = np.sum(w * u1 * u1), np.sum(w * u1 * uy)
        beta = s1y / s11
        r = uy - u1 * beta
        R = np.sum(w * r * r)
        ld = np.sum(np.log(d))
        reml = c_reml - 0.5 * (np.log(s11) + (n - 1) * np.log(R) + ld)
        ml = c_ml - 0.5 * (ld + n * np.log(R))
        return reml, ml, beta, w, r, R

    x = minimize_scalar(lambda x: -parts(x)[0], bounds=(-6, 6), method="bounded", options={"xatol": 1e-10}).x
    reml, ml, beta, w, r, R = parts(x)
    delta = 10.0 ** x
    alpha = U @ (w * r)
    sg2 = R / (n - 1)
    sbar = max(s.mean(), 0.0)
    h2 = sbar * sg2 / (delta * sg2 + sbar * sg2)
    return dict(delta=delta, reml=reml, ml=ml, mu=y.mean() + beta, alpha=alpha, h2=h2, sg2=sg2, se2=delta * sg2)


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """120 samples x 400 SNPs with missing calls; every sample trains."""
    rng = np.random.default_rng(7)
    n, m = 120, 400
    codes = random_codes(rng, m, n, p_missing=0.05)
    prefix = write_fileset(tmp_path_factory.mktemp("gb") / "g", codes)
    packed, _, maf, _, _ = kelpra.load_bed_2bit_packed(prefix)
    flip = kelpra.bed_packed_row_flip_mask(packed, n)
    z, denom = centred(codes, flip, maf)
    beta = rng.normal(size=m) * (rng.random(m) < 0.2)
    y = z.T @ beta / np.sqrt(denom) * 3 + rng.normal(size=n) + 5.0
    return dict(prefix=prefix, z=z, denom=denom, y=y, n=n, m=m)


def test_grm_route_matches_numpy(whole):
    n, z, y = whole["n"], whole["z"], whole["y"]
    g_eps = 1e-8
    K = z.T @ z / whole["denom"]
    ref = reml_reference(K + g_eps * np.eye(n), y)
    train = np.arange(n, dtype=np.int64)
    test = np.array([5, 100, 3, 3], np.int64)
    r = kelpra.gblup_reml_packed_bed(whole["prefix"], train, y, test_sample_indices=test, g_eps=g_eps,
                                     return_variance_components=True, return_effect=True, threads=2)
    assert len(r) == 12
    assert r[6] and not r[6].startswith("marker_fast:") and r[7] >= 0.0 and r[8] == whole["m"]
    assert r[3] == pytest.approx(ref["delta"], rel=1e-3)
    for slot, key in [(2, "h2"), (4, "ml"), (5, "reml")]:
        assert r[slot] == pytest.approx(ref[key], rel=1e-6, abs=1e-6)
    assert r[9] == pytest.approx(ref["sg2"], rel=1e-3) and r[10] == pytest.approx(ref["se2"], rel=1e-3)
    pred = ref["mu"] + K @ ref["alpha"]
    assert r[0].shape == (n, 1) and r[1].shape == (4, 1)
    np.testing.assert_allclose(r[0][:, 0], pred, rtol=1e-5, atol=1e-5 * np.abs(pred).max())
    np.testing.assert_allclose(r[1][:, 0], pred[test], rtol=1e-5, atol=1e-5 * np.abs(pred).max())
    effect = r[11]
    assert effect.shape == (whole["m"],)
    resid = r[0][:, 0] - z.T @ effect  # the intercept, the same for every training sample
    assert np.ptp(resid) <= 1e-5 * np.abs(r[0]).max()
    assert resid[0] == pytest.approx(ref["mu"], rel=1e-6)


def test_slots_and_flags(whole):
    n, y, prefix = whole["n"], whole["y"], whole["prefix"]
    train = np.arange(n, dtype=np.int64)
    full = kelpra.gblup_reml_packed_bed(prefix, train, y)
    assert np.isnan(full[9]) and np.isnan(full[10]) and full[11].shape == (0,) and full[11].dtype == np.float64
    local = kelpra.gblup_reml_packed_bed(prefix, train, y, train_pred_local_indices=np.array([2, 0, 2], np.int64))
    np.testing.assert_array_equal(local[0][:, 0], full[0][[2, 0, 2], 0])
    empty = kelpra.gblup_reml_packed_bed(prefix, train, y, train_pred_local_indices=np.zeros(0, np.int64))
    assert empty[0].shape == (0, 1) and empty[1].shape == (0, 1)
    est = kelpra.gblup_reml_packed_bed(prefix, train, y, estimate_only=True, return_effect=True,
                                       test_sample_indices=np.array([1], np.int64))
    assert est[0].shape == (0, 1) and est[1].shape == (0, 1) and est[11].shape == (whole["m"],)
    assert est[2:6] == full[2:6]
    keep_all = kelpra.gblup_reml_packed_bed(prefix, train, y, site_keep=np.ones(whole["m"], bool))
    np.testing.assert_array_equal(keep_all[0], full[0])
    assert keep_all[2:6] == full[2:6]


@pytest.mark.parametrize("kwargs,msg", [
    (dict(g_eps=float("nan")), "g_eps must be finite and >= 0"),
    (dict(g_eps=-1e-9), "g_eps must be finite and >= 0"),
    (dict(low=1.0, high=1.0), "low/high must be finite and low < high"),
    (dict(low=-float("inf")), "low/high must be finite and low < high"),
    (dict(max_iter=0, tol=0.0), "max_iter must be > 0"),
    (dict(tol=0.0), "tol must be finite and > 0"),
])
def test_scalar_errors(whole, kwargs, msg):
    with pytest.raises(RuntimeError) as e:
        kelpra.gblup_reml_packed_bed(whole["prefix"], np.arange(10, dtype=np.int64), whole["y"][:10], **kwargs)
    assert str(e.value) == msg


def test_grm_route_failures(whole):
    prefix = whole["prefix"]
    with pytest.raises(RuntimeError, match=r"^invalid centered GRM denominator in subset path$"):
        kelpra.gblup_reml_packed_bed(prefix, np.array([3], np.int64), np.array([1.0]))
    with pytest.raises(RuntimeError, match=r"^GBLUP REML optimization failed to produce a valid optimum\.$"):
        kelpra.gblup_reml_packed_bed(prefix, np.arange(30, dtype=np.int64), np.full(30, 2.5))
    r = kelpra.gblup_reml_packed_bed(prefix, np.arange(30, dtype=np.int64), whole["y"][:30], g_eps=-0.0)
    assert np.isfinite(r[2])


@pytest.fixture(scope="module")
def thin(tmp_path_factory):
    """60 training samples (of 80) x 40 complete SNPs: the marker-space route."""
    rng = np.random.default_rng(21)
    n, m = 80, 40
    codes = random_codes(rng, m, n, p_missing=0.0)
    codes[3] = 0  # one monomorphic row
    prefix = write_fileset(tmp_path_factory.mktemp("fast") / "g", codes)
    perm = rng.permutation(n)
    train, test = perm[:60].astype(np.int64), perm[60:].astype(np.int64)
    d = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    y = d[:, train].T @ (rng.normal(size=m) * 0.4) + rng.normal(size=60)
    return dict(prefix=prefix, train=train, test=test, y=y, m=m, codes=codes)


def run_thin(t, **kw):
    return kelpra.gblup_reml_packed_bed(t["prefix"], t["train"], t["y"], test_sample_indices=t["test"],
                                        return_effect=True, return_variance_components=True, **kw)


def test_fast_route_matches_grm_route(thin, monkeypatch):
    fast = run_thin(thin, threads=2)
    assert fast[6].startswith("marker_fast:") and fast[8] == thin["m"]
    monkeypatch.setenv("KP_GBLUP_PACKED_FORCE_GRM_EIG", "yes")
    grm = run_thin(thin, threads=2)
    assert not grm[6].startswith("marker_fast:")
    assert fast[2] == pytest.approx(grm[2], abs=1e-4)
    for slot in (0, 1):
        np.testing.assert_allclose(fast[slot], grm[slot], rtol=1e-4)
    monkeypatch.delenv("KP_GBLUP_PACKED_FORCE_GRM_EIG")
    # Training predictions are the training mean plus the centred dosages times the effects.
    d = np.array([0.0, np.nan, 1.0, 2.0])[thin["codes"]]
    flip = kelpra.bed_packed_row_flip_mask(kelpra.load_bed_2bit_packed(thin["prefix"])[0], 80)
    d = np.where(flip[:, None], 2.0 - d, d)
    zc = d[:, thin["train"]] - d[:, thin["train"]].mean(1, keepdims=True)
    np.testing.assert_allclose(fast[0][:, 0], thin["y"].mean() + zc.T @ fast[11], rtol=1e-9, atol=1e-9)


def test_fast_route_chunks_and_threads(thin, monkeypatch):
    base = run_thin(thin)
    for chunk, threads in [("1", 0), ("0", 3), ("7", 1), ("abc", 2)]:
        monkeypatch.setenv("KP_GBLUP_FAST_SAMPLE_CHUNK", chunk)
        r = run_thin(thin, threads=threads)
        np.testing.assert_allclose(r[0], base[0], rtol=1e-6)
        np.testing.assert_allclose(r[1], base[1], rtol=1e-6)
        assert r[2] == pytest.approx(base[2], abs=1e-6)


def test_fast_route_edges(tmp_path, thin):
    r = kelpra.gblup_reml_packed_bed(thin["prefix"], thin["train"], np.full(60, 1.5), return_effect=True)
    assert r[6].startswith("marker_fast:") and np.all(np.isfinite(r[0]))
    est = kelpra.gblup_reml_packed_bed(thin["prefix"], thin["train"], thin["y"], estimate_only=True)
    assert est[0].shape == (0, 1) and est[11].shape == (0,) and np.isfinite(est[2])
    mono = write_fileset(tmp_path / "mono", np.zeros((5, 20), np.uint8))
    with pytest.raises(RuntimeError, match=r"^Numerically singular marker matrix in packed marker-space FaST\.$"):
        kelpra.gblup_reml_packed_bed(mono, np.arange(20, dtype=np.int64), np.arange(20.0), g_eps=0.0)


def test_route_switches_at_m_equal_n(tmp_path):
    rng = np.random.default_rng(4)
    codes = random_codes(rng, 100, 100, p_missing=0.0)
    prefix = write_fileset(tmp_path / "s", codes)
    y = rng.normal(size=100)
    train = np.arange(100, dtype=np.int64)
    keep = np.ones(100, bool)
    keep[0] = False
    assert kelpra.gblup_reml_packed_bed(prefix, train, y, site_keep=keep, estimate_only=True)[6].startswith(
        "marker_fast:")
    assert not kelpra.gblup_reml_packed_bed(prefix, train, y, estimate_only=True)[6].startswith("marker_fast:")


@pytest.mark.skipif(shutil.which("gemma") is None, reason="gemma not installed")
def test_h2_agrees_with_gemma(tmp_path):
    rng = np.random.default_rng(2024)
    n, m = 2000, 2500
    codes = random_codes(rng, m, n, p_missing=0.0, freqs=rng.uniform(0.05, 0.95, m))
    prefix = write_fileset(tmp_path / "P", codes)
    d = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    z = (d - d.mean(1, keepdims=True)) / d.std(1, keepdims=True).clip(1e-9)
    g = z.T @ rng.normal(size=m)
    y = g / g.std() + rng.normal(size=n)  # h2 0.5
    r = kelpra.gblup_reml_packed_bed(prefix, np.arange(n, dtype=np.int64), y, estimate_only=True, threads=4)
    np.savetxt(tmp_path / "pheno.txt", y, fmt="%.10g")
    fam = [ln.split()[:5] + [f"{v:.10g}"] for ln, v in zip(open(f"{prefix}.fam"), y)]
    with open(f"{prefix}.fam", "w") as f:  # gemma analyses the samples with a phenotype
        f.write("".join(" ".join(r) + "\n" for r in fam))
    env = dict(os.environ, OPENBLAS_NUM_THREADS="4")
    subprocess.run(["gemma", "-bfile", str(prefix), "-gk", "1", "-o", "k"], cwd=tmp_path, env=env, check=True,
                   capture_output=True)
    subprocess.run(["gemma", "-p", "pheno.txt", "-k", "output/k.cXX.txt", "-vc", "2", "-o", "reml"], cwd=tmp_path,
                   env=env, check=True, capture_output=True)
    log = open(tmp_path / "output" / "reml.log.txt").read()
    pve = float(re.search(r"pve estimates\s*=\s*([-0-9.eE+]+)", log).group(1))
    assert r[2] == pytest.approx(pve, abs=2e-3)
