"""Low-rank FaST-LMM tests against fastlmm, and multi-kernel AI-REML
against GEMMA, on the same data.

Makes a `plink2 --dummy N M 0 0 scalar-pheno` fileset (default 2,000 samples
x 50,000 SNPs) and then times in one run:
  - kelpra.fastlmm_reml_chunk_f32 on all markers (raw dosages, the ratio
    refitted per marker) with U1 = the leading singular vectors of the first
    K0 (default 500) markers, standardised, against fastlmm's single_snp with
    G0 = the same markers (in a subprocess with its BLAS held to the thread
    count; single_snp fits the ratio once). Both at each thread count; the
    kelpra pipeline (standardising, SVD by NumPy, null fit, chunk test) is
    timed as well as the chunk call;
  - kelpra.ai_reml_multi_f64 with two kernels (the centred relationship
    matrix of `gemma -gk 1` and its elementwise square) against
    `gemma -p pheno.txt -mk kernels.txt -vc 2` at each thread count; kelpra
    runs on one thread whatever the count, so it is timed once. Its peak
    memory growth above its inputs is sampled from /proc/self/statm.
kelpra times are medians of --repeat runs; peers run once.

    python bench/bench_fastlmm_aireml.py [--samples 2000] [--snps 50000] [--k0 500] [--threads 2 8]
        [--repeat 3] [--dir DIR] [--skip-fastlmm] [--skip-gemma] [--skip-aireml]

Needs plink2 and gemma (scripts/setup installs both) and fastlmm
(pip install -r bench/requirements-lmm.txt). With --dir the folder is kept
and a later run reuses its fileset and kernels.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's own products here are not timed
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import kelpra

from peakmem import PeakGrowth


def median_time(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def make_data(d, n, m):
    if not os.path.exists(os.path.join(d, "b.bed")):
        subprocess.run([shutil.which("plink2"), "--dummy", str(n), str(m), "0", "0", "scalar-pheno", "--seed", "1",
                        "--make-bed", "--out", "b"], cwd=d, check=True, capture_output=True)
    fam = [line.split() for line in open(os.path.join(d, "b.fam"))]
    with open(os.path.join(d, "pheno.txt"), "w") as f:
        f.writelines(f"{r[5]}\n" for r in fam)
    with open(os.path.join(d, "pheno_plink.txt"), "w") as f:
        f.writelines(f"{r[0]} {r[1]} {r[5]}\n" for r in fam)
    return np.array([float(r[5]) for r in fam])


def read_bed(d, n, m):
    """Dosages counting the fifth .bim column's allele, as float32 rows."""
    bps = (n + 3) // 4
    raw = np.fromfile(os.path.join(d, "b.bed"), dtype=np.uint8, offset=3).reshape(m, bps)
    codes = np.stack([(raw >> (2 * k)) & 3 for k in range(4)], axis=2).reshape(m, bps * 4)[:, :n]
    return np.array([2.0, np.nan, 1.0, 0.0], np.float32)[codes]


def kernels(d):
    """The centred relationship matrix (gemma -gk 1) and its elementwise square, as files and arrays."""
    kin = os.path.join(d, "output", "kin.cXX.txt")
    if not os.path.exists(kin):
        subprocess.run([shutil.which("gemma"), "-bfile", "b", "-gk", "1", "-o", "kin"], cwd=d, check=True,
                       capture_output=True)
    K = np.loadtxt(kin)
    sq = os.path.join(d, "kin_sq.txt")
    if not os.path.exists(sq):
        np.savetxt(sq, K * K, fmt="%.10g", delimiter="\t")
    with open(os.path.join(d, "kernels.txt"), "w") as f:
        f.write(f"{kin}\n{sq}\n")
    return K


FASTLMM = r"""
import sys, time
import numpy as np
from pysnptools.snpreader import Bed, Pheno
from fastlmm.association import single_snp
d, k0 = sys.argv[1], int(sys.argv[2])
bed = Bed(d + "/b.bed", count_A1=True)
t0 = time.perf_counter()
single_snp(bed, Pheno(d + "/pheno_plink.txt"), G0=bed[:, :k0], count_A1=True, leave_out_one_chrom=False)
print(time.perf_counter() - t0)
"""


def fastlmm_time(d, k0, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", FASTLMM, d, str(k0)], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return float(proc.stdout.strip().splitlines()[-1])


def gemma_vc(d, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = f"vc{threads}"
    t0 = time.perf_counter()
    subprocess.run([shutil.which("gemma"), "-p", "pheno.txt", "-mk", "kernels.txt", "-vc", "2", "-o", out], cwd=d,
                   check=True, capture_output=True, env=env)
    wall = time.perf_counter() - t0
    log = open(os.path.join(d, "output", out + ".log.txt")).read()
    sigma = re.search(r"sigma2 estimates = ([^\n]*)", log)
    return wall, (sigma.group(1).strip() if sigma else "?")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=50_000)
    ap.add_argument("--k0", type=int, default=500)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--skip-fastlmm", action="store_true")
    ap.add_argument("--skip-gemma", action="store_true")
    ap.add_argument("--skip-aireml", action="store_true", help="only the FaST-LMM part")
    a = ap.parse_args()
    for tool in ("plink2", "gemma"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found (bash scripts/setup installs it)")
    d = a.dir or tempfile.mkdtemp(prefix="bench_fastlmm_aireml_")
    os.makedirs(d, exist_ok=True)
    try:
        n, m, k0 = a.samples, a.snps, a.k0
        y = make_data(d, n, m)
        G = read_bed(d, n, m)
        X = np.ones((n, 1))
        print(f"data: {n} samples x {m} SNPs (plink2 --dummy, scalar trait); intercept only; default tol and "
              f"max_iter; kelpra medians of {a.repeat} runs")
        print("the machine may be shared with other jobs: compare ratios, not seconds")

        # ---- low-rank FaST-LMM
        def low_rank_inputs():
            Z = G[:k0].astype(np.float64)
            Z = (Z - Z.mean(1, keepdims=True)) / Z.std(1, keepdims=True)
            U1, sv, _ = np.linalg.svd(Z.T, full_matrices=False)
            u1tx, u1ty = U1.T @ X, U1.T @ y
            return (sv ** 2 / k0, u1tx, X - U1 @ u1tx, u1ty, y - U1 @ u1ty,
                    np.ascontiguousarray(U1.T).astype(np.float32))

        s, u1tx, u2tx, u1ty, u2ty, u1t = low_rank_inputs()
        lam, nullml, _ = kelpra.fastlmm_reml_null_f32(s, u1tx, u2tx, u1ty, u2ty, -5, 5)
        print(f"\nlow-rank FaST-LMM, k = {k0} (the first {k0} markers), REML null lambda {lam:.4g}")
        for t in a.threads:
            dt = median_time(lambda: kelpra.fastlmm_reml_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, G, u1t, -5, 5,
                                                                    threads=t, nullml=nullml), a.repeat)

            def pipeline():
                p = low_rank_inputs()
                l2, ml2, _ = kelpra.fastlmm_reml_null_f32(*p[:5], -5, 5)
                return kelpra.fastlmm_reml_chunk_f32(*p[:5], G, p[5], -5, 5, threads=t, nullml=ml2)

            dp = median_time(pipeline, a.repeat)
            line = f"{t} threads: fastlmm_reml_chunk_f32 {dt:.2f} s ({m / dt:.0f} markers/s), pipeline {dp:.2f} s"
            if not a.skip_fastlmm:
                try:
                    ft = fastlmm_time(d, k0, t)
                    line += f"; fastlmm single_snp {ft:.1f} s: {ft / dt:.1f}x (call), {ft / dp:.1f}x (pipeline)"
                except Exception as e:  # noqa: BLE001 - report and go on
                    line += f"; fastlmm failed: {str(e).strip().splitlines()[-1] if str(e).strip() else e}"
            print(line)

        # ---- multi-kernel AI-REML
        if a.skip_aireml:
            return
        K = kernels(d)
        k_stack = np.stack([K, K * K])
        del K
        res = {}

        def fit():
            res["fit"] = kelpra.ai_reml_multi_f64(k_stack, X, y)

        with PeakGrowth() as mem:
            fit()
        dt = median_time(fit, a.repeat)
        theta, ml, reml, n_iter, conv = res["fit"]
        bound = (2 + 4) * n * n * 8 / 2 ** 20 + 100
        print(f"\nai_reml_multi_f64, 2 kernels (GRM and its square), n = {n}, {len(k_stack)} x n x n inputs "
              f"{k_stack.nbytes / 2 ** 20:.0f} MB: {dt:.2f} s on one thread, {n_iter} iterations, "
              f"converged {conv}, theta {np.array2string(theta, precision=4)}; peak growth {mem.mb:.0f} MB "
              f"(bound (q + 4) n^2 doubles + 100 MB = {bound:.0f} MB)")
        if not a.skip_gemma:
            for t in a.threads:
                gw, sig = gemma_vc(d, t)
                print(f"{t} threads: gemma -vc 2 {gw:.1f} s (sigma2 {sig}): {gw / dt:.1f}x")
    finally:
        if a.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
