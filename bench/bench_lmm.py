"""Mixed-model tests against GEMMA and FaST-LMM on the same data.

Makes a `plink2 --dummy N M 0 0 scalar-pheno` fileset (default 2,000 samples
x 50,000 SNPs) and its centred kinship (`gemma -gk 1`), then, at each thread
count, times in one run:
  - `gemma -lmm 1` (OpenBLAS held to the thread count), read from its log:
    the per-marker fit ("time on optimization") and the rotation ("time on
    calculating UtX");
  - kelpra.lmm_reml_chunk_f32 on the rotated markers, against GEMMA's
    per-marker fit (markers per second);
  - kelpra.lmm_reml_chunk_from_snp_f32 on the raw markers, against GEMMA's
    rotation plus per-marker fit;
  - the rotation of marker rows by U^T inside lmm_assoc_chunk_from_snp_f32
    (its time less that of lmm_assoc_chunk_f32 on the rotated rows) in
    GFLOP/s (2 n^2 m / time), beside NumPy's float32 `G @ u_t.T` at the same
    OpenBLAS thread count (in a subprocess, on random data of the same shape);
  - the fixed-ratio pipeline (kelpra.vexo_eigh_from_array_f64 of the kinship,
    lmm_rotate_x_y_with_ut_f64, lmm_reml_null_f32, lmm_assoc_chunk_from_snp_f32)
    against fastlmm's single_snp with K0 = the same kinship (in a subprocess
    with its BLAS held to the thread count);
and prints the times, the ratios and the peak memory growth of each kelpra
call above its inputs (sampled from /proc/self/statm). kelpra's markers are
those GEMMA analyses (minor-allele frequency >= 0.01; --dummy has no missing
calls). Defaults of tol and max_iter throughout.

    python bench/bench_lmm.py [--samples 2000] [--snps 50000] [--threads 2 8] [--dir DIR] [--skip-fastlmm]
                              [--skip-gemma]

Needs plink2 and gemma (scripts/setup installs both) and, for the last
comparison, fastlmm (pip install -r bench/requirements-lmm.txt). With --dir
the folder is kept and a later run reuses its fileset and kinship.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's own products here are not timed
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import kelpra

from peakmem import PeakGrowth


def timed(f):
    t0 = time.perf_counter()
    r = f()
    return time.perf_counter() - t0, r


def make_data(d, n, m):
    plink2, gemma = shutil.which("plink2"), shutil.which("gemma")
    if not os.path.exists(os.path.join(d, "b.bed")):
        subprocess.run([plink2, "--dummy", str(n), str(m), "0", "0", "scalar-pheno", "--seed", "1", "--make-bed",
                        "--out", "b"], cwd=d, check=True, capture_output=True)
    kin = os.path.join(d, "output", "kin.cXX.txt")
    if not os.path.exists(kin):
        subprocess.run([gemma, "-bfile", "b", "-gk", "1", "-o", "kin"], cwd=d, check=True, capture_output=True)
    return kin


def read_bed(d, n, m):
    """Dosages (counting the fifth .bim column's allele, as GEMMA does) as float32 rows."""
    bps = (n + 3) // 4
    raw = np.fromfile(os.path.join(d, "b.bed"), dtype=np.uint8, offset=3).reshape(m, bps)
    codes = np.stack([(raw >> (2 * k)) & 3 for k in range(4)], axis=2).reshape(m, bps * 4)[:, :n]
    return np.array([2.0, np.nan, 1.0, 0.0], np.float32)[codes]


def gemma_lmm(d, kin, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = f"lmm{threads}"
    wall, _ = timed(lambda: subprocess.run([shutil.which("gemma"), "-bfile", "b", "-k", kin, "-lmm", "1", "-o", out],
                                           cwd=d, check=True, capture_output=True, env=env))
    log = open(os.path.join(d, "output", out + ".log.txt")).read()

    def minutes(key):
        return 60.0 * float(re.search(r"## +" + re.escape(key) + r" = ([0-9.eE+-]+)", log).group(1))

    analysed = int(re.search(r"number of analyzed SNPs/var = (\d+)", log).group(1))
    return dict(wall=wall, utx=minutes("time on calculating UtX"), opt=minutes("time on optimization"),
                analysed=analysed)


FASTLMM = r"""
import sys, time
import numpy as np
from pysnptools.snpreader import Bed
from pysnptools.kernelreader import KernelData
from fastlmm.association import single_snp
d, kin = sys.argv[1], sys.argv[2]
bed = Bed(d + "/b.bed", count_A1=True)
K = np.loadtxt(kin)
K0 = KernelData(iid=bed.iid, val=K)
t0 = time.perf_counter()
single_snp(bed, d + "/pheno.txt", K0=K0, count_A1=True, leave_out_one_chrom=False)
print(time.perf_counter() - t0)
"""


def fastlmm_time(d, kin, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", FASTLMM, d, kin], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return float(proc.stdout.strip().splitlines()[-1])


NUMPY_SGEMM = r"""
import sys, time
import numpy as np
m, n = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
g = rng.integers(0, 3, size=(m, n)).astype(np.float32)
u = rng.normal(size=(n, n)).astype(np.float32)
ts = []
for _ in range(3):
    t0 = time.perf_counter()
    g @ u.T
    ts.append(time.perf_counter() - t0)
print(sorted(ts)[1])
"""


def numpy_sgemm_time(m, n, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", NUMPY_SGEMM, str(m), str(n)], capture_output=True, text=True,
                          env=env, check=True)
    return float(proc.stdout.strip().splitlines()[-1])


def median_time(f, reps=3):
    return sorted(timed(f)[0] for _ in range(reps))[reps // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=50_000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--skip-fastlmm", action="store_true")
    ap.add_argument("--skip-gemma", action="store_true",
                    help="time only the fixed-ratio pipeline against single_snp (gemma -lmm 1 runs minutes)")
    a = ap.parse_args()
    for tool in ("plink2", "gemma"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found (bash scripts/setup installs it)")
    d = a.dir or tempfile.mkdtemp(prefix="bench_lmm_")
    os.makedirs(d, exist_ok=True)
    try:
        n, m = a.samples, a.snps
        t_make, kin = timed(lambda: make_data(d, n, m))
        fam = [line.split() for line in open(os.path.join(d, "b.fam"))]
        y = np.array([float(r[5]) for r in fam])
        with open(os.path.join(d, "pheno.txt"), "w") as f:
            f.writelines(f"{r[0]} {r[1]} {r[5]}\n" for r in fam)
        G = read_bed(d, n, m)
        freq = G.mean(axis=1) / 2
        G = np.ascontiguousarray(G[np.minimum(freq, 1 - freq) >= 0.01])
        K = np.loadtxt(kin)
        X = np.ones((n, 1))
        print(f"data: {n} samples x {m} SNPs (plink2 --dummy, scalar trait), {len(G)} with MAF >= 0.01; "
              f"kinship by gemma -gk 1 (made in {t_make:.0f} s); intercept only; default tol and max_iter")
        print("the machine may be shared: compare ratios, not seconds")
        # Rotated inputs once (not timed): eigenvectors by NumPy, markers by NumPy's float32 product.
        s, U = np.linalg.eigh(K)
        u_t = np.ascontiguousarray(U.T).astype(np.float32)
        xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, X, y)
        y_rot = y_rot.ravel()
        lam, nullml, _ = kelpra.lmm_reml_null_f32(s, xcov, y_rot, -5, 5)
        g_rot = G @ u_t.T

        def pipeline_line(t):
            stages = {}

            def stage(name, f):
                dt, r = timed(f)
                stages[name] = dt
                return r

            def pipeline():
                ev = stage("eigh", lambda: kelpra.vexo_eigh_from_array_f64(K, threads=t))
                s2, u = ev[0], ev[1]
                ut2 = stage("U^T", lambda: np.ascontiguousarray(u.T).astype(np.float32))
                xc, yr = stage("rotate X, y", lambda: kelpra.lmm_rotate_x_y_with_ut_f64(ut2, X, y, threads=t))
                yr = yr.ravel()
                lam2, ml2, _ = stage("null fit", lambda: kelpra.lmm_reml_null_f32(s2, xc, yr, -5, 5))
                return stage("assoc from snp", lambda: kelpra.lmm_assoc_chunk_from_snp_f32(
                    s2, xc, yr, np.log10(lam2), G, ut2, threads=t, nullml=ml2))

            with PeakGrowth() as mem:
                dt_pipe, _ = timed(pipeline)
            parts = ", ".join(f"{k} {v:.2f} s" for k, v in stages.items())
            line = f"fixed-ratio pipeline: {dt_pipe:.2f} s ({parts}); peak growth {mem.mb:.1f} MB (eigenvectors and " \
                   f"U^T {n * n * 12 / 2 ** 20:.0f} MB, rotation buffer {512 * n * 4 / 2 ** 20:.1f} MB)"
            if not a.skip_fastlmm:
                try:
                    ft = fastlmm_time(d, kin, t)
                    line += f"; fastlmm single_snp {ft:.1f} s: {ft / dt_pipe:.1f}x"
                except Exception as e:  # noqa: BLE001 - report and go on
                    line += f"; fastlmm failed: {str(e).strip().splitlines()[-1] if str(e).strip() else e}"
            print(line)

        for t in a.threads:
            print(f"\n--- {t} threads")
            if a.skip_gemma:
                pipeline_line(t)
                continue
            gm = gemma_lmm(d, kin, t)
            rate_gemma = gm["analysed"] / gm["opt"]
            print(f"gemma -lmm 1: {gm['wall']:.1f} s wall; per-marker fit {gm['opt']:.1f} s "
                  f"({rate_gemma:.0f} markers/s, {gm['analysed']} markers), UtX {gm['utx']:.1f} s")
            with PeakGrowth() as mem:
                dt, _ = timed(lambda: kelpra.lmm_reml_chunk_f32(s, xcov, y_rot, -5, 5, g_rot, threads=t,
                                                                nullml=nullml))
            rate = len(G) / dt
            print(f"lmm_reml_chunk_f32: {dt:.2f} s ({rate:.0f} markers/s): {rate / rate_gemma:.1f}x GEMMA's fit; "
                  f"peak growth {mem.mb:.1f} MB")
            with PeakGrowth() as mem:
                dt, _ = timed(lambda: kelpra.lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, -5, 5, G, u_t, threads=t,
                                                                         nullml=nullml))
            rate = len(G) / dt
            rate_g = gm["analysed"] / (gm["opt"] + gm["utx"])
            print(f"lmm_reml_chunk_from_snp_f32: {dt:.2f} s ({rate:.0f} markers/s): {rate / rate_g:.1f}x GEMMA's "
                  f"UtX + fit ({rate_g:.0f} markers/s); peak growth {mem.mb:.1f} MB "
                  f"(rotation buffer {256 * n * 4 / 2 ** 20:.1f} MB)")

            lg = np.log10(lam)
            dt_from = median_time(lambda: kelpra.lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, lg, G, u_t, threads=t,
                                                                              nullml=nullml))
            dt_rot = median_time(lambda: kelpra.lmm_assoc_chunk_f32(s, xcov, y_rot, lg, g_rot, threads=t,
                                                                    nullml=nullml))
            flops = 2.0 * n * n * len(G)
            rot = max(dt_from - dt_rot, 1e-9)
            dt_np = numpy_sgemm_time(len(G), n, t)
            print(f"rotation by U^T in lmm_assoc_chunk_from_snp_f32: {rot:.2f} s ({flops / rot / 1e9:.0f} GFLOP/s; "
                  f"call {dt_from:.2f} s less {dt_rot:.2f} s on rotated rows); NumPy float32 G @ u_t.T "
                  f"{dt_np:.2f} s ({flops / dt_np / 1e9:.0f} GFLOP/s): {dt_np / rot:.2f}x NumPy's throughput")

            pipeline_line(t)
    finally:
        if a.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
