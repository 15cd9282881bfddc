"""Agreement with GEMMA's Haseman-Elston regression (`gemma -gk 2` for the
standardised relationship matrix, then `-vc 1`) on 2,000 simulated samples x
20,000 SNPs with h2 = 0.5. GEMMA regresses on all sample pairs with the
diagonal included (the same two moment equations as he_pcg_bed); the
remaining difference comes from its standardisation of the relationship
matrix and is far inside its standard error (about 1e-3 against 0.1 here)."""
import os
import shutil

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import run_peer, write_fileset

GEMMA = shutil.which("gemma")
pytestmark = pytest.mark.skipif(GEMMA is None, reason="gemma is not installed")


def log_values(text, key):
    for line in text.splitlines():
        if line.startswith("## " + key):
            return [float(v) for v in line.split("=")[1].split()]
    raise KeyError(key)


def simulate(n_snps, n_samples, seed):
    gen = kelpra.SimChunkGenerator(n_snps, n_samples, chunk_size=5000, seed=seed)
    chunks = []
    while (chunk := gen.next_chunk()) is not None:
        chunks.append(np.asarray(chunk[0], dtype=np.int8))
    return np.concatenate(chunks)


def test_exact_heritability_matches_gemma(tmp_path):
    n, m = 2000, 20000
    geno = simulate(m, n, 2027)
    codes = np.choose(np.where(geno < 0, 3, geno), [0, 2, 3, 1]).astype(np.uint8)
    rng = np.random.default_rng(5)
    dose = np.where(geno < 0, np.nan, geno).astype(np.float64)
    causal = rng.choice(m, 1000, replace=False)
    z = dose[causal] - np.nanmean(dose[causal], axis=1, keepdims=True)
    z = np.nan_to_num(z / np.nanstd(dose[causal], axis=1, keepdims=True))
    gv = rng.normal(size=1000) @ z
    y = np.sqrt(0.5) * gv / gv.std() + np.sqrt(0.5) * rng.normal(size=n)
    prefix = write_fileset(tmp_path / "P", codes)
    fam = open(prefix + ".fam").read().splitlines()
    with open(prefix + ".fam", "w") as f:
        f.writelines(" ".join(line.split()[:5] + [repr(float(v))]) + "\n" for line, v in zip(fam, y))
    np.savetxt(tmp_path / "pheno.txt", y, fmt="%.17g")
    run_peer(GEMMA, ["-bfile", "P", "-gk", "2", "-o", "k"], tmp_path)
    run_peer(GEMMA, ["-p", "pheno.txt", "-k", os.path.join("output", "k.sXX.txt"), "-vc", "1", "-o", "he"], tmp_path)
    log = open(tmp_path / "output" / "he.log.txt").read()
    pve, se = log_values(log, "pve estimates")[0], log_values(log, "se(pve)")[0]
    sg, se2 = log_values(log, "sigma2 estimates")

    r = kelpra.he_pcg_bed(prefix, np.arange(n, dtype=np.int64), y, exact_trace_debug=True, exact_trace_max_n=n,
                          trace_probe_batch=500, blas_threads=8)
    assert abs(r[2] - pve) < 2 * se
    assert abs(r[2] - pve) < 0.01            # observed: about 1e-3
    assert r[0] == pytest.approx(sg, rel=0.02) and r[1] == pytest.approx(se2, rel=0.02)
