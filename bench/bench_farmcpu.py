"""FarmCPU end to end against plink2's scan with the same covariates.

Makes a complete-data PLINK fileset (default 10,000 samples x 100,000 SNPs,
as bench_glm does), a trait with 5 covariates and 5 planted QTNs (each
explaining about 5% of its variance), then at each thread count times:
  - kelpra.farmcpu_packed_to_tsv on the .bed payload as a packed matrix, with
    its iteration and scan counts;
  - one FarmCPU scan with the final pseudo-QTN set (the test-only module's
    scan when it is built, else glmf32_packed_assoc with the same design);
  - plink2 --glm hide-covar with the 5 covariates plus the final pseudo-QTN
    dosages as covariates (the scan FarmCPU repeats; no FarmCPU installs here).
Prints medians of --repeat runs, the ratios (goals: one scan >= 5x plink2;
whole run <= 1.15 x scans x one scan), whether every planted QTN has a
pseudo-QTN in its 500 kb bin, and the peak memory of a run in a fresh
process beyond the packed matrix.

    python bench/bench_farmcpu.py [--samples 10000] [--snps 100000] [--threads 2 8] [--repeat 3] [--dir DIR]
"""
import argparse
import glob
import json
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kelpra  # noqa: E402
from bench_glm import timed, write_genotypes  # noqa: E402

QTNS = [9_000, 27_000, 45_000, 63_000, 81_000]
SPACING = 30_000  # positions per marker within a chromosome


def meta(m):
    per = (m + 21) // 22
    return dict(chrom=[str(1 + i // per) for i in range(m)], pos=[1000 + SPACING * (i % per) for i in range(m)],
                allele0=["A"] * m, allele1=["G"] * m)


def dosages(packed, rows, n):
    q = packed[rows]
    codes = np.stack([(q >> s) & 3 for s in (0, 2, 4, 6)], axis=2).reshape(len(rows), -1)[:, :n]
    return np.array([0.0, 0.0, 1.0, 2.0])[codes]  # complete calls


def make(d, n, m):
    bps = (n + 3) // 4
    bed = os.path.join(d, "b.bed")
    if not (os.path.exists(bed) and os.path.getsize(bed) == 3 + m * bps):
        write_genotypes(d, n, m, np.random.default_rng(1))
    packed = np.fromfile(bed, dtype=np.uint8, offset=3).reshape(m, bps)
    rng = np.random.default_rng(5)
    cov = rng.normal(size=(n, 5))
    y = cov @ rng.normal(size=5) * 0.3 + rng.normal(size=n)
    G = dosages(packed, QTNS, n)
    for g in G:
        y = y + 0.55 * (g - g.mean()) / g.std()
    share = [0.55 ** 2 / y.var() for _ in QTNS]
    return packed, y, cov, share


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(d, n, m, threads):
    """Peak memory of one run in this fresh process beyond the loaded data."""
    packed, y, cov, _ = make(d, n, m)
    md = meta(m)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    before = status_kb("VmRSS")
    res = kelpra.farmcpu_packed_to_tsv(y, cov, md["chrom"], md["pos"], md["allele0"], md["allele1"], packed, n,
                                       np.zeros(m, bool), np.zeros(m, np.float32), os.path.join(d, "mem.tsv"),
                                       threads=threads, pseudo_tsv=os.path.join(d, "memq.tsv"))
    after = status_kb("VmHWM")
    print(json.dumps(dict(before_kb=before, after_kb=after, k=res[1])))


def testframe():
    root = os.path.dirname(HERE)
    # The sanitizer build's module needs its runtime preloaded: never take it here.
    builds = [d for d in glob.glob(os.path.join(root, "build", "*", "testmod"))
              if os.path.basename(os.path.dirname(d)) != "asan"]
    for cand in [os.environ.get("KELPRA_TESTMOD_DIR", "")] + builds:
        if cand and glob.glob(os.path.join(cand, "kelpra_testframe*.so")):
            sys.path.insert(0, cand)
            import kelpra_testframe
            return kelpra_testframe
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10_000)
    ap.add_argument("--snps", type=int, default=100_000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None)
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    a = ap.parse_args()
    n, m = a.samples, a.snps
    d = a.dir or tempfile.mkdtemp(prefix="bench_farmcpu_")
    os.makedirs(d, exist_ok=True)
    if a.child:
        child(d, n, m, a.child)
        return
    plink2 = shutil.which("plink2")
    if not plink2:
        sys.exit("plink2 not found")
    tf = testframe()
    try:
        packed, y, cov, share = make(d, n, m)
        md = meta(m)
        flip, maf = np.zeros(m, bool), np.zeros(m, np.float32)
        print(f"data: {n} samples x {m} SNPs, 5 covariates, 5 planted QTNs (variance shares "
              f"{', '.join(f'{s:.3f}' for s in share)}); cores {os.cpu_count()}, load average "
              f"{os.getloadavg()[0]:.1f}")
        with open(os.path.join(d, "pheno.txt"), "w") as f:
            f.write("#FID\tIID\ty\n")
            f.writelines(f"f{i}\ti{i}\t{y[i]:.17g}\n" for i in range(n))
        for t in a.threads:
            out, pseudo = os.path.join(d, f"fc{t}.tsv"), os.path.join(d, f"fcq{t}.tsv")
            reports = []
            whole = []
            for _ in range(a.repeat):
                reports.clear()
                whole.append(timed(lambda: kelpra.farmcpu_packed_to_tsv(
                    y, cov, md["chrom"], md["pos"], md["allele0"], md["allele1"], packed, n, flip, maf, out,
                    threads=t, pseudo_tsv=pseudo, progress_callback=lambda i, T: reports.append(i))))
            iters = len(reports)
            scans = iters + 1
            qlines = open(pseudo).read().splitlines()[1:] if os.path.exists(pseudo) else []
            key = {(c, p): r for r, (c, p) in enumerate(zip(md["chrom"], md["pos"]))}
            S = sorted(key[(l.split("\t")[0], int(l.split("\t")[1]))] for l in qlines)
            found = all(any(md["chrom"][s] == md["chrom"][q] and md["pos"][s] // 500_000 == md["pos"][q] // 500_000
                            for s in S) for q in QTNS)
            # One scan with the final set.
            D = dosages(packed, S, n) if S else np.zeros((0, n))
            if tf is not None:
                how = "FarmCPU scan (test-only module)"
                one = [timed(lambda: tf.farmfix_scan(y, cov, packed, n, flip, maf, S, threads=t))
                       for _ in range(a.repeat)]
            else:
                how = "glmf32_packed_assoc with the same design"
                X = np.column_stack([np.ones(n), cov, D.T])
                ixx = np.linalg.pinv(X.T @ X)
                one = [timed(lambda: kelpra.glmf32_packed_assoc(y, X, ixx, packed, n, flip, maf, threads=t))
                       for _ in range(a.repeat)]
            with open(os.path.join(d, f"covar{t}.txt"), "w") as f:
                f.write("#FID\tIID\t" + "\t".join([f"c{j}" for j in range(5)] + [f"q{j}" for j in range(len(S))]) +
                        "\n")
                for i in range(n):
                    f.write(f"f{i}\ti{i}\t" + "\t".join(f"{v:.17g}" for v in list(cov[i]) + list(D[:, i])) + "\n")
            args = [plink2, "--bfile", "b", "--pheno", "pheno.txt", "--covar", f"covar{t}.txt",
                    "--covar-variance-standardize", "--glm", "hide-covar", "--threads", str(t), "--out", f"p{t}"]
            pl = [timed(lambda: subprocess.run(args, cwd=d, check=True, capture_output=True)) for _ in range(a.repeat)]
            mw, mo, mp = (float(np.median(v)) for v in (whole, one, pl))
            print(f"threads {t}: pseudo-QTNs {len(S)} (every planted QTN's bin hit: {found}), iterations {iters}, "
                  f"scans {scans}")
            print(f"  whole FarmCPU run {mw:7.3f} s; one scan {mo:7.3f} s ({how}); plink2 with "
                  f"{5 + len(S)} covariates {mp:7.3f} s")
            print(f"  one scan vs plink2: {mp / mo:5.1f}x faster (goal >= 5); whole run / (scans x one scan) = "
                  f"{mw / (scans * mo):5.2f} (goal <= 1.15)")
            r = subprocess.run([sys.executable, os.path.abspath(__file__), "--samples", str(n), "--snps", str(m),
                                "--dir", d, "--child", str(t)], capture_output=True, text=True, check=True)
            mem = json.loads(r.stdout.strip().splitlines()[-1])
            extra = (mem["after_kb"] - mem["before_kb"]) / 1024
            budget = (m * (5 + 1 + mem["k"] + 3) * 8 + (64 << 20) + (16 << 20)) / 2 ** 20 + 100
            print(f"  peak memory beyond the loaded data: {extra:.0f} MiB (budget m x (c + 3) doubles + writer "
                  f"buffers + 100 MB = {budget:.0f} MiB)")
    finally:
        if a.dir is None:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
