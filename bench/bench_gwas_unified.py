"""The unified GWAS runner against its direct calls and against plink2 + GEMMA.

On the fileset and trait of bench_lmm_packed.py (`plink2 --dummy 2000 20000
acgt`, heritability 0.5, kinship by `gemma -gk 1`), at each thread count it
times in one run:
  - the preparation both kelpra routes share: eigendecomposition of the
    kinship (vexo_eigh_from_array_f64), the rotated trait and intercept and
    the REML null fit;
  - gwas_packed_unified_to_tsv with three jobs (lm, fastlmm, lmm), against the
    three direct table calls (alternating, the fastest of three runs each) (glmf32_packed_assoc_to_tsv,
    fastlmm_assoc_packed_f32_to_tsv, lmm_reml_assoc_packed_f32_to_tsv), whose
    tables it checks byte for byte;
  - `plink2 --glm allow-no-covars` followed by `gemma -lmm 1`, against the
    preparation plus the runner;
and prints times and ratios.

    python bench/bench_gwas_unified.py [--samples 2000] [--snps 20000] [--threads 2 8] [--dir DIR]

Needs plink2 and gemma (scripts/setup installs both). With --dir the folder
is kept and a later run reuses its fileset and kinship.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # NumPy's own products here are not timed
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import kelpra
from bench_lmm import timed
from bench_lmm_packed import make_data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=20_000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one, removed at the end)")
    a = ap.parse_args()
    for tool in ("plink2", "gemma"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found (bash scripts/setup installs it)")
    d = a.dir or tempfile.mkdtemp(prefix="bench_gwas_unified_")
    os.makedirs(d, exist_ok=True)
    try:
        n, m = a.samples, a.snps
        kin = make_data(d, n, m)
        prefix = os.path.join(d, "b")
        y = np.array([float(line.split()[5]) for line in open(prefix + ".fam")])
        bim = [line.split() for line in open(prefix + ".bim")]
        sites = dict(chrom=[r[0] for r in bim], pos=[int(r[3]) for r in bim], allele0=[r[4] for r in bim],
                     allele1=[r[5] for r in bim])
        packed, _, row_maf, _, row_flip, _, _, _ = kelpra.prepare_bed_2bit_packed(prefix)
        K = np.loadtxt(kin)
        X = np.ones((n, 1))
        shared = (packed, n, row_flip, row_maf)
        print(f"data: {n} samples x {m} SNPs (plink2 --dummy acgt), trait of heritability 0.5; kinship by gemma -gk 1; "
              f"intercept only; default settings")
        print("the machine may be shared: compare ratios, not seconds")
        for t in a.threads:
            print(f"\n--- {t} threads")

            def prepare():
                s, u = kelpra.vexo_eigh_from_array_f64(K, threads=t)[:2]
                u_t = np.ascontiguousarray(u.T, dtype=np.float32)
                xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, X, y, threads=t)
                y_rot = y_rot.ravel()
                _, nullml, _ = kelpra.lmm_reml_null_f32(s, xcov, y_rot, -5, 5)
                return dict(s=s, u=np.ascontiguousarray(u, dtype=np.float32), u_t=u_t, xcov=xcov, y_rot=y_rot,
                            nullml=nullml)

            dt_prep, p = timed(prepare)
            out = {k: os.path.join(d, f"{k}{t}.tsv") for k in ("lm", "fastlmm", "lmm")}
            direct = {k: os.path.join(d, f"{k}{t}_direct.tsv") for k in out}
            jobs = [dict(model="lm", trait="y", out_tsv=out["lm"], y=y, x=X),
                    dict(model="fastlmm", trait="y", out_tsv=out["fastlmm"], y=y, u=p["u"], s=p["s"].astype(np.float32)),
                    dict(model="lmm", trait="y", out_tsv=out["lmm"], s=p["s"], xcov=p["xcov"], y_rot=p["y_rot"],
                         u_t=p["u_t"], nullml=p["nullml"])]
            def runner():
                kelpra.gwas_packed_unified_to_tsv(jobs, *shared, **sites, threads=t)

            def direct_calls():
                kelpra.glmf32_packed_assoc_to_tsv(y, X, None, *shared, **sites, out_tsv=direct["lm"], threads=t)
                kelpra.fastlmm_assoc_packed_f32_to_tsv(
                    *shared, p["u"], p["s"].astype(np.float32), y, None, None, -5.0, 5.0, 50, 1e-2, 0.0, t, "add",
                    out_tsv=direct["fastlmm"], progress_callback=None, progress_every=0, fixed_lbd=None,
                    fixed_ml0=None, row_indices=None, **sites)
                kelpra.lmm_reml_assoc_packed_f32_to_tsv(*shared, p["s"], p["xcov"], p["y_rot"], p["u_t"],
                                                        out_tsv=direct["lmm"], threads=t, nullml=p["nullml"], **sites)

            # Alternating runs, the fastest of three each: the first call of a
            # thread count also builds pools and warms caches, and single
            # runs of a few seconds vary by 10-15% on a shared machine.
            runs = {runner: [], direct_calls: []}
            for _ in range(3):
                for f in runs:
                    runs[f].append(timed(f)[0])
            dt_run, dt_direct = min(runs[runner]), min(runs[direct_calls])
            same = all(open(out[k], "rb").read() == open(direct[k], "rb").read() for k in out)
            print(f"preparation (eigh, rotation, null fit): {dt_prep:.2f} s")
            print(f"runner, three jobs: {dt_run:.2f} s; three direct calls: {dt_direct:.2f} s; the runner adds "
                  f"{100 * (dt_run - dt_direct) / dt_direct:+.1f}%; tables {'identical' if same else 'DIFFERENT'}")
            env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
            dt_plink, _ = timed(lambda: subprocess.run(
                [shutil.which("plink2"), "--bfile", "b", "--glm", "allow-no-covars", "--threads", str(t), "--out",
                 f"glm{t}"], cwd=d, check=True, capture_output=True, env=env))
            dt_gemma, _ = timed(lambda: subprocess.run(
                [shutil.which("gemma"), "-bfile", "b", "-k", kin, "-lmm", "1", "-o", f"unified{t}"], cwd=d,
                check=True, capture_output=True, env=env))
            peers = dt_plink + dt_gemma
            ours = dt_prep + dt_run
            print(f"plink2 --glm {dt_plink:.1f} s + gemma -lmm 1 {dt_gemma:.1f} s = {peers:.1f} s; kelpra "
                  f"preparation + runner {ours:.2f} s: {peers / ours:.1f}x")
    finally:
        if a.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
