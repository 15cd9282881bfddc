"""Fixed-effect association scans against plink2 --glm on the same data.

Makes a complete-data PLINK fileset (default 10,000 samples x 100,000 SNPs),
a quantitative trait and 5 covariates, then, at each thread count, times in
one run:
  - kelpra.glmf32_packed_assoc_to_tsv on the .bed payload as a packed matrix
    (the load from disk is not timed),
  - kelpra.lm_stream_bed_to_tsv streaming the .bed file,
  - plink2 --glm hide-covar with the same covariates and thread count,
each --repeat times (in rounds: packed, stream, plink2), and prints the
median and the fastest time of each and the ratios of the medians (so a
first-call cost does not decide the ratio), plus the largest relative
difference of the p-values of the first 1,000 markers (kelpra tables vs
plink2).

    python bench/bench_glm.py [--samples 10000] [--snps 100000] [--threads 2 8] [--repeat 5] [--dir DIR]

With --dir the folder is kept, and a later run reuses its genotype files.
"""
import argparse
import os

# NumPy's own BLAS threads are not needed here; keep them from spinning
# beside the timed scans (the scans themselves use no BLAS). plink2 inherits
# the setting, so its BLAS adds no threads beyond its --threads either.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import kelpra


def write_genotypes(d, n, m, rng):
    bps = (n + 3) // 4
    with open(os.path.join(d, "b.bed"), "wb") as f:
        f.write(b"\x6c\x1b\x01")
        chunk = 5000
        for start in range(0, m, chunk):
            k = min(chunk, m - start)
            p = rng.uniform(0.05, 0.5, size=(k, 1))
            dos = (rng.random((k, bps * 4)) < p).astype(np.uint8) + (rng.random((k, bps * 4)) < p)
            codes = np.array([0, 2, 3], np.uint8)[dos]
            codes[:, n:] = 0
            q = codes.reshape(k, bps, 4)
            f.write((q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8).tobytes())
    with open(os.path.join(d, "b.bim"), "w") as f:
        f.writelines(f"{1 + i * 22 // m}\trs{i}\t0\t{1000 + 7 * i}\tA\tG\n" for i in range(m))
    with open(os.path.join(d, "b.fam"), "w") as f:
        f.writelines(f"f{i}\ti{i}\t0\t0\t{1 + i % 2}\t-9\n" for i in range(n))


def write_data(d, n, m, seed=1):
    """Writes the fileset (kept when a previous run left one of this size in
    the folder), the trait and the covariates; returns y and X."""
    bps = (n + 3) // 4
    bed = os.path.join(d, "b.bed")
    fam = os.path.join(d, "b.fam")
    reuse = (os.path.exists(bed) and os.path.getsize(bed) == 3 + m * bps and os.path.exists(fam)
             and sum(1 for _ in open(fam)) == n)
    if not reuse:
        write_genotypes(d, n, m, np.random.default_rng(seed))
    rng = np.random.default_rng(seed + 1)
    ids = [f"i{i}" for i in range(n)]
    cov = rng.normal(size=(n, 5))
    y = cov @ rng.normal(size=5) + rng.normal(size=n)
    with open(os.path.join(d, "pheno.txt"), "w") as f:
        f.write("#FID\tIID\ty\n")
        f.writelines(f"f{i}\t{s}\t{y[i]:.17g}\n" for i, s in enumerate(ids))
    with open(os.path.join(d, "covar.txt"), "w") as f:
        f.write("#FID\tIID\t" + "\t".join(f"c{j}" for j in range(5)) + "\n")
        f.writelines(f"f{i}\t{s}\t" + "\t".join(f"{v:.17g}" for v in cov[i]) + "\n" for i, s in enumerate(ids))
    return y, np.column_stack([np.ones(n), cov])


def read_p(path, col, limit):
    with open(path) as f:
        header = f.readline().lstrip("#").split()
        k = header.index(col)
        out = []
        for line in f:
            out.append(float(line.split()[k]))
            if len(out) == limit:
                break
    return np.array(out)


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10_000)
    ap.add_argument("--snps", type=int, default=100_000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeat", type=int, default=5, help="runs of each command per thread count (default 5)")
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one, removed at the end)")
    a = ap.parse_args()
    plink2 = shutil.which("plink2")
    if not plink2:
        sys.exit("plink2 not found")
    d = a.dir or tempfile.mkdtemp(prefix="bench_glm_")
    os.makedirs(d, exist_ok=True)
    try:
        n, m = a.samples, a.snps
        t0 = time.perf_counter()
        y, X = write_data(d, n, m)
        t_make = time.perf_counter() - t0
        bps = (n + 3) // 4
        packed = np.fromfile(os.path.join(d, "b.bed"), dtype=np.uint8, offset=3).reshape(m, bps)
        meta = dict(chrom=[str(1 + i * 22 // m) for i in range(m)], pos=[1000 + 7 * i for i in range(m)],
                    allele0=["A"] * m, allele1=["G"] * m)
        flip = np.zeros(m, bool)
        maf = np.zeros(m, np.float32)
        print(f"data: {n} samples x {m} SNPs, 5 covariates + intercept, complete calls (made in {t_make:.1f} s)")
        repeat = max(1, a.repeat)
        print(f"{repeat} runs of each command per thread count; median (fastest) seconds, ratios of the medians")
        print(f"{'threads':>7} {'plink2 s':>15} {'packed s':>15} {'stream s':>15} {'packed x':>9} {'stream x':>9}")
        for t in a.threads:
            out_p = os.path.join(d, f"packed{t}.tsv")
            out_s = os.path.join(d, f"stream{t}.tsv")
            args = [plink2, "--bfile", "b", "--pheno", "pheno.txt", "--covar", "covar.txt", "--glm", "hide-covar",
                    "--threads", str(t), "--out", f"plink{t}"]
            runs = {"packed": [], "stream": [], "plink2": []}
            for _ in range(repeat):
                runs["packed"].append(timed(lambda: kelpra.glmf32_packed_assoc_to_tsv(
                    y, X, None, packed, n, flip, maf, out_tsv=out_p, threads=t, **meta)))
                runs["stream"].append(timed(lambda: kelpra.lm_stream_bed_to_tsv(
                    os.path.join(d, "b"), y, X, None, out_s, threads=t)))
                runs["plink2"].append(timed(lambda: subprocess.run(args, cwd=d, check=True, capture_output=True)))
            med = {k: float(np.median(v)) for k, v in runs.items()}
            cell = {k: f"{med[k]:.3f} ({min(v):.3f})" for k, v in runs.items()}
            print(f"{t:>7} {cell['plink2']:>15} {cell['packed']:>15} {cell['stream']:>15} "
                  f"{med['plink2'] / med['packed']:>9.1f} {med['plink2'] / med['stream']:>9.1f}")
            ref = read_p(os.path.join(d, f"plink{t}.y.glm.linear"), "P", 1000)
            for name, path in (("packed", out_p), ("stream", out_s)):
                got = read_p(path, "pwald", 1000)
                print(f"        {name}: max rel p difference vs plink2 (first 1000): "
                      f"{np.max(np.abs(got - ref) / ref):.2e}")
    finally:
        if a.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
