"""The packed scans against GEMMA (`-lmm 1`, the ratio refitted per marker)
and FaST-LMM's single_snp (one ratio for every marker) on a `plink2
--dummy` fileset with a trait of heritability 0.5 in its .fam, all three
given GEMMA's centred relationship matrix. GEMMA counts the .bim's fifth
allele (beta changes sign with our flips); its p_wald is the F(1, n - 2)
tail of (beta/se)^2 and single_snp's PValue the t(n - 2) tail of beta/se,
ours the normal tail. Each peer's tests skip when it is not installed."""
import math
import os
import shutil

import numpy as np
import pytest
from scipy import stats

import kelpra
from tests.io.plinkfix import decode_bed, plink2_binary, read_table, run_peer

GEMMA = shutil.which("gemma")
N, M = 500, 2000

pytestmark = pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("peers")
    run_peer(plink2_binary(), ["--dummy", str(N), str(M), "0.02", "acgt", "--seed", "7", "--make-bed", "--out", "P"],
             d)
    prefix = str(d / "P")
    _, codes = decode_bed(prefix, N)
    dos = np.choose(codes, [0.0, np.nan, 1.0, 2.0])
    mean = np.nanmean(dos, axis=1, keepdims=True)
    Z = np.where(np.isnan(dos), mean, dos) - mean
    Z /= np.maximum(Z.std(1, keepdims=True), 1e-9)
    rng = np.random.default_rng(8)
    g = Z[rng.choice(M, 100, replace=False)].T @ rng.normal(size=100)
    y = math.sqrt(0.5) * g / g.std() + math.sqrt(0.5) * rng.normal(size=N)
    fam = open(prefix + ".fam").read().splitlines()
    with open(prefix + ".fam", "w") as f:
        f.writelines("\t".join(line.split()[:5] + [repr(float(v))]) + "\n" for line, v in zip(fam, y))
    packed, _, row_maf, _, row_flip, _, n, _ = kelpra.prepare_bed_2bit_packed(prefix)
    assert n == N
    return dict(dir=d, prefix=prefix, y=y, packed=packed, row_maf=row_maf, row_flip=row_flip,
                sids=[line.split()[1] for line in open(prefix + ".bim")])


@pytest.fixture(scope="module")
def kinship(data):
    """GEMMA's centred relationship matrix and its eigendecomposition."""
    if GEMMA is None:
        pytest.skip("gemma is not installed")
    run_peer(GEMMA, ["-bfile", "P", "-gk", "1", "-o", "P"], data["dir"])
    K = np.loadtxt(data["dir"] / "output" / "P.cXX.txt")
    s, U = np.linalg.eigh(K)
    return dict(K=K, s=s, U=U)


def test_reml_scan_matches_gemma(data, kinship):
    d = data["dir"]
    run_peer(GEMMA, ["-bfile", "P", "-k", os.path.join("output", "P.cXX.txt"), "-lmm", "1", "-o", "P"], d)
    t = {k: np.array(v) for k, v in read_table(d / "output" / "P.assoc.txt").items()}
    rows = np.array([data["sids"].index(r) for r in t["rs"]], dtype=np.int64)
    assert len(rows) > 0.9 * M
    s, U = kinship["s"], kinship["U"]
    u_t = np.ascontiguousarray(U.T, dtype=np.float32)
    xcov, y_rot = U.T @ np.ones((N, 1)), U.T @ data["y"]
    got = kelpra.lmm_reml_assoc_packed_f32(data["packed"], N, data["row_flip"][rows], data["row_maf"][rows], s,
                                           xcov, y_rot, u_t, row_indices=rows, tol=1e-8, max_iter=200)
    beta, se = t["beta"].astype(float), t["se"].astype(float)
    assert np.all(np.abs(np.abs(got[:, 0]) - np.abs(beta)) <= 1e-4 * np.maximum(np.abs(beta), se))
    np.testing.assert_allclose(got[:, 1], se, rtol=1e-4)
    tt = got[:, 0] / got[:, 1]
    np.testing.assert_allclose(stats.f.sf(tt * tt, 1, N - 2), t["p_wald"].astype(float), rtol=1e-4)
    np.testing.assert_allclose(got[:, 2], 2 * stats.norm.sf(np.abs(tt)), rtol=1e-10)


def test_fastlmm_scan_matches_single_snp(data, kinship):
    fastlmm = pytest.importorskip("fastlmm.association")
    from pysnptools.kernelreader import KernelData
    from pysnptools.snpreader import Bed, SnpData
    bed = Bed(data["prefix"], count_A1=True)
    pheno = SnpData(iid=bed.iid, sid=["y"], val=data["y"][:, None])
    df = fastlmm.single_snp(bed, pheno, K0=KernelData(iid=bed.iid, val=kinship["K"]), leave_out_one_chrom=False,
                            count_A1=True)
    peer = df.set_index("SNP")["PValue"]
    lbd, ml0, reml0, got = kelpra.fastlmm_assoc_packed_f32(
        data["packed"], N, data["row_flip"], data["row_maf"], np.ascontiguousarray(kinship["U"], dtype=np.float32),
        kinship["s"].astype(np.float32), data["y"], tol=1e-8)
    want = np.array([peer[sid] for sid in data["sids"]])
    ok = np.isfinite(got[:, 2]) & np.isfinite(want)
    assert ok.sum() > 0.99 * M
    # single_snp reports the t(n - 2) tail of the same statistic; ours is its normal tail.
    z = got[ok, 0] / got[ok, 1]
    np.testing.assert_allclose(np.log10(2 * stats.t.sf(np.abs(z), N - 2)), np.log10(want[ok]), rtol=5e-3, atol=1e-6)
    np.testing.assert_allclose(got[ok, 2], 2 * stats.norm.sf(np.abs(z)), rtol=1e-10)
