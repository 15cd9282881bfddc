"""Packed mixed-model scans against GEMMA and FaST-LMM on the same data.

Makes a `plink2 --dummy N M acgt` fileset (default 2,000 samples x 20,000
SNPs) with a trait of heritability 0.5 simulated from 200 of its markers and
written into the .fam, and its centred kinship K (`gemma -gk 1`). At each
thread count it times, in one run:
  - `gemma -lmm 1` (OpenBLAS held to the thread count);
  - kelpra REML: eigendecomposition of K (vexo_eigh_from_array_f64), the
    rotated trait and intercept, the null fit and
    lmm_reml_assoc_packed_f32_to_tsv with its defaults, against GEMMA;
  - kelpra FaST-LMM: the eigendecomposition and
    fastlmm_assoc_packed_f32_to_tsv with its defaults, against GEMMA;
  - FaST-LMM from the fileset alone: kelpra's relationship matrix
    (grm_packed_f32), its eigendecomposition and the FaST-LMM table scan,
    against fastlmm's single_snp with K0 = the fileset (in a subprocess with
    its BLAS held to the thread count);
and prints the times and ratios, with the agreement of kelpra's REML table
with GEMMA's on the markers GEMMA keeps. Then, in a subprocess at n = 10,000,
the peak memory growth of fastlmm_assoc_packed_f32_to_tsv above its inputs.

    python bench/bench_lmm_packed.py [--samples 2000] [--snps 20000] [--threads 2 8] [--dir DIR]
                                     [--skip-fastlmm] [--memory-samples 10000]

Needs plink2 and gemma (scripts/setup installs both) and, for single_snp,
fastlmm (pip install -r bench/requirements-lmm.txt). With --dir the folder
is kept and a later run reuses its fileset and kinship.
"""
import argparse
import math
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's own products here are not timed
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import kelpra
from bench_lmm import PeakGrowth, gemma_lmm, timed


def make_data(d, n, m):
    plink2, gemma = shutil.which("plink2"), shutil.which("gemma")
    if not os.path.exists(os.path.join(d, "b.bed")):
        subprocess.run([plink2, "--dummy", str(n), str(m), "acgt", "--seed", "1", "--make-bed", "--out", "b"],
                       cwd=d, check=True, capture_output=True)
        # The trait: 200 standardised markers, heritability 0.5.
        bps = (n + 3) // 4
        raw = np.fromfile(os.path.join(d, "b.bed"), dtype=np.uint8, offset=3).reshape(m, bps)
        rng = np.random.default_rng(2)
        pick = np.sort(rng.choice(m, 200, replace=False))
        codes = np.stack([(raw[pick] >> (2 * k)) & 3 for k in range(4)], axis=2).reshape(200, bps * 4)[:, :n]
        G = np.array([0.0, np.nan, 1.0, 2.0])[codes]
        mean = np.nanmean(G, axis=1, keepdims=True)
        Z = np.where(np.isnan(G), mean, G) - mean
        Z /= np.maximum(Z.std(axis=1, keepdims=True), 1e-9)
        g = Z.T @ rng.normal(size=200)
        y = math.sqrt(0.5) * g / g.std() + math.sqrt(0.5) * rng.normal(size=n)
        fam = [line.split() for line in open(os.path.join(d, "b.fam"))]
        with open(os.path.join(d, "b.fam"), "w") as f:
            f.writelines("\t".join(r[:5] + [repr(float(v))]) + "\n" for r, v in zip(fam, y))
        with open(os.path.join(d, "pheno.txt"), "w") as f:
            f.writelines(f"{r[0]} {r[1]} {float(v)!r}\n" for r, v in zip(fam, y))
    kin = os.path.join(d, "output", "kin.cXX.txt")
    if not os.path.exists(kin):
        subprocess.run([gemma, "-bfile", "b", "-gk", "1", "-o", "kin"], cwd=d, check=True, capture_output=True)
    return kin


FASTLMM = r"""
import sys, time
from pysnptools.snpreader import Bed, Pheno
from fastlmm.association import single_snp
d = sys.argv[1]
bed = Bed(d + "/b.bed", count_A1=True)
pheno = Pheno(d + "/pheno.txt")
t0 = time.perf_counter()
single_snp(bed, pheno, K0=bed, count_A1=True, leave_out_one_chrom=False)
print(time.perf_counter() - t0)
"""


def fastlmm_time(d, threads):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", FASTLMM, d], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-2000:])
    return float(proc.stdout.strip().splitlines()[-1])


def read_assoc(path):
    with open(path) as f:
        header = f.readline().split()
        rows = [line.split() for line in f]
    return {h: [r[i] for r in rows] for i, h in enumerate(header)}


MEMORY = r"""
import os, sys, threading, time
import numpy as np
import kelpra
from bench_lmm import PeakGrowth
n, m, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(1)
packed = rng.integers(0, 256, size=(m, (n + 3) // 4), dtype=np.uint8)
row_flip = np.zeros(m, bool)
row_maf = np.full(m, 0.3, np.float32)
u = rng.standard_normal((n, n), dtype=np.float32)
u /= np.float32(np.sqrt(n))  # eigenvector-sized entries; the memory is what counts here
s = rng.uniform(0.1, 2.0, n).astype(np.float32)
y = rng.normal(size=n)
sites = dict(chrom=["1"] * m, pos=list(range(m)), allele0=["A"] * m, allele1=["C"] * m)
inputs = packed.nbytes + u.nbytes + s.nbytes + y.nbytes
with PeakGrowth() as mem:
    kelpra.fastlmm_assoc_packed_f32_to_tsv(packed, n, row_flip, row_maf, u, s, y, None, None, -5.0, 5.0, 50, 1e-2,
                                           0.0, 0, "add", out_tsv=out, progress_callback=None, progress_every=0,
                                           fixed_lbd=None, fixed_ml0=None, row_indices=None, **sites)
print(inputs, mem.peak - mem.base)
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=20_000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one, removed at the end)")
    ap.add_argument("--skip-fastlmm", action="store_true")
    ap.add_argument("--memory-samples", type=int, default=10_000)
    a = ap.parse_args()
    for tool in ("plink2", "gemma"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found (bash scripts/setup installs it)")
    d = a.dir or tempfile.mkdtemp(prefix="bench_lmm_packed_")
    os.makedirs(d, exist_ok=True)
    try:
        n, m = a.samples, a.snps
        t_make, kin = timed(lambda: make_data(d, n, m))
        prefix = os.path.join(d, "b")
        y = np.array([float(line.split()[5]) for line in open(prefix + ".fam")])
        bim = [line.split() for line in open(prefix + ".bim")]
        sites = dict(chrom=[r[0] for r in bim], pos=[int(r[3]) for r in bim], allele0=[r[4] for r in bim],
                     allele1=[r[5] for r in bim])
        packed, _, row_maf, _, row_flip, _, _, _ = kelpra.prepare_bed_2bit_packed(prefix)
        K = np.loadtxt(kin)
        X = np.ones((n, 1))
        out = os.path.join(d, "kelpra.tsv")
        print(f"data: {n} samples x {m} SNPs (plink2 --dummy acgt), trait of heritability 0.5 in the .fam; kinship "
              f"by gemma -gk 1 (made in {t_make:.0f} s); intercept only; default tol and max_iter")
        print("the machine may be shared: compare ratios, not seconds")

        def eigen(mat, t):
            s, u = kelpra.vexo_eigh_from_array_f64(mat, threads=t)[:2]
            return s, u

        for t in a.threads:
            print(f"\n--- {t} threads")
            gm = gemma_lmm(d, kin, t)
            print(f"gemma -lmm 1: {gm['wall']:.1f} s ({gm['analysed']} markers)")

            def reml_pipeline():
                s, u = eigen(K, t)
                u_t = np.ascontiguousarray(u.T, dtype=np.float32)
                xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, X, y, threads=t)
                y_rot = y_rot.ravel()
                _, nullml, _ = kelpra.lmm_reml_null_f32(s, xcov, y_rot, -5, 5)
                return kelpra.lmm_reml_assoc_packed_f32_to_tsv(packed, n, row_flip, row_maf, s, xcov, y_rot, u_t,
                                                               out_tsv=out, threads=t, nullml=nullml, **sites)

            with PeakGrowth() as mem:
                dt, _ = timed(reml_pipeline)
            print(f"kelpra REML (eigh + lmm_reml_assoc_packed_f32_to_tsv): {dt:.2f} s: {gm['wall'] / dt:.1f}x "
                  f"gemma; peak growth {mem.mb:.0f} MB")
            if t == a.threads[0]:
                # Agreement (not timed): the array form with tight searches on the markers GEMMA keeps.
                gem = read_assoc(os.path.join(d, "output", f"lmm{t}.assoc.txt"))
                at = {r[1]: i for i, r in enumerate(bim)}
                rows = np.array([at[r] for r in gem["rs"]], dtype=np.int64)
                s, u = eigen(K, t)
                u_t = np.ascontiguousarray(u.T, dtype=np.float32)
                xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, X, y, threads=t)
                got = kelpra.lmm_reml_assoc_packed_f32(packed, n, row_flip[rows], row_maf[rows], s, xcov,
                                                       y_rot.ravel(), u_t, row_indices=rows, tol=1e-8, max_iter=200,
                                                       threads=t)
                b1, s1 = np.array(gem["beta"], float), np.array(gem["se"], float)
                db = np.max(np.abs(np.abs(got[:, 0]) - np.abs(b1)) / np.maximum(np.abs(b1), s1))
                ds = np.max(np.abs(got[:, 1] - s1) / s1)
                print(f"  agreement with gemma on {len(rows)} markers (tol=1e-8): |beta| within {db:.1e} (relative, "
                      f"or of se), se within {ds:.1e} relative")

            def fast_pipeline(grm=None):
                s, u = eigen(K if grm is None else grm, t)
                return kelpra.fastlmm_assoc_packed_f32_to_tsv(
                    packed, n, row_flip, row_maf, np.ascontiguousarray(u, dtype=np.float32), s.astype(np.float32), y,
                    None, None, -5.0, 5.0, 50, 1e-2, 0.0, t, "add", out_tsv=out, progress_callback=None,
                    progress_every=0, fixed_lbd=None, fixed_ml0=None, row_indices=None, **sites)

            with PeakGrowth() as mem:
                dt_f, _ = timed(fast_pipeline)
            print(f"kelpra FaST-LMM (eigh + fastlmm_assoc_packed_f32_to_tsv): {dt_f:.2f} s: {gm['wall'] / dt_f:.1f}x "
                  f"gemma; peak growth {mem.mb:.0f} MB")

            def from_fileset():
                grm = kelpra.grm_packed_f32(packed, n, row_flip, row_maf, threads=t)
                return fast_pipeline(np.asarray(grm, dtype=np.float64))

            dt_g, _ = timed(from_fileset)
            line = f"kelpra GRM + eigh + FaST-LMM table: {dt_g:.2f} s"
            if not a.skip_fastlmm:
                try:
                    ft = fastlmm_time(d, t)
                    line += f"; fastlmm single_snp (K0 = the fileset) {ft:.1f} s: {ft / dt_g:.1f}x"
                except Exception as e:  # noqa: BLE001 - report and go on
                    line += f"; fastlmm failed: {str(e).strip().splitlines()[-1] if str(e).strip() else e}"
            print(line)

        if a.memory_samples:
            nm, mm = a.memory_samples, 2000
            env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)) + os.pathsep
                       + os.environ.get("PYTHONPATH", ""))
            proc = subprocess.run([sys.executable, "-c", MEMORY, str(nm), str(mm), os.path.join(d, "mem.tsv")],
                                  capture_output=True, text=True, env=env, check=True)
            inputs, growth = map(int, proc.stdout.split())
            bound = 2 * nm * nm * 4 + 200 * 2 ** 20
            print(f"\nmemory at n = {nm}, {mm} markers: fastlmm_assoc_packed_f32_to_tsv grew {growth / 2 ** 20:.0f} MB "
                  f"above its inputs ({inputs / 2 ** 20:.0f} MB); allowed: two n x n float32 + 200 MB = "
                  f"{bound / 2 ** 20:.0f} MB: {'within' if growth <= bound else 'ABOVE'}")
    finally:
        if a.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
