"""r² matrix benchmark: `bed_ldblock_r2_vexo` on both paths (the default
single-precision rank-k product, and the bit planes with
KP_LD_R2_KERNEL=bitwise) against `plink1.9 --r2 square bin4` on the first
5,000 SNPs of a `plink2 --dummy 2000 100000 acgt` fileset, at 2 and 8
threads, with the rank-k rate beside NumPy's float32 X @ Y.T on the same
sizes (m x m x n multiply-adds per second).

    PYTHONPATH=build/dev python bench/bench_ld_r2.py
    PYTHONPATH=build/dev python bench/bench_ld_r2.py --samples 1000 --snps 2000 --threads 4

Prints medians of --repeats runs and the ratio plink1.9 time / kelpra time
(above 1: kelpra is faster), with the largest r² difference from plink1.9."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

NUMPY_RUN = """
import sys, time, numpy as np
m, n, reps = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
x = rng.standard_normal((m, n), dtype=np.float32)
y = rng.standard_normal((m, n), dtype=np.float32)
x @ y.T
times = []
for _ in range(reps):
    t0 = time.perf_counter(); x @ y.T; times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
"""


def median_time(fn, repeats):
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=100000)
    ap.add_argument("--window", type=int, default=5000, help="SNPs in the r² matrix (the first ones)")
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--keep", help="directory for the fileset (kept between runs)")
    args = ap.parse_args()

    import kelpra

    work = args.keep or tempfile.mkdtemp(prefix="bench_ld_r2_")
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, f"dummy{args.samples}x{args.snps}")
    if not os.path.exists(prefix + ".bed"):
        subprocess.run(["plink2", "--dummy", str(args.samples), str(args.snps), "acgt", "--seed", "1", "--make-bed",
                        "--out", prefix], check=True, capture_output=True)
    m, n = args.window, args.samples
    lo, hi = 0, args.window - 1
    plink = shutil.which("plink1.9")
    load = os.getloadavg()
    print(f"r2 matrix of {m} SNPs x {n} samples; cores={os.cpu_count()}, load average {load[0]:.1f} at start")
    print(f"{'threads':>7} {'route':<22}{'median s':>10}{'plink1.9 s':>12}{'ratio':>8}{'max|d| vs plink':>17}")
    for threads in args.threads:
        ref = None
        t_plink = float("nan")
        if plink:
            out = os.path.join(work, "plink_r2")
            cmd = [plink, "--bfile", prefix, "--chr", "1", "--from-bp", str(lo), "--to-bp", str(hi), "--r2",
                   "square", "bin4", "--threads", str(threads), "--out", out]
            t_plink, _ = median_time(lambda: subprocess.run(cmd, check=True, capture_output=True), args.repeats)
            ref = np.fromfile(out + ".ld.bin", dtype=np.float32).reshape(m, m)
        for route, value in (("rank-k product", None), ("bit planes", "bitwise")):
            if value is None:
                os.environ.pop("KP_LD_R2_KERNEL", None)
            else:
                os.environ["KP_LD_R2_KERNEL"] = value
            call = lambda: kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [lo], [hi], threads=threads)[0]
            call()
            t, r2 = median_time(call, args.repeats)
            assert r2.shape == (m, m)
            diff = float(np.nanmax(np.abs(r2 - ref))) if ref is not None else float("nan")
            print(f"{threads:>7} {route:<22}{t:>10.3f}{t_plink:>12.3f}{t_plink / t:>8.1f}{diff:>17.2e}")
            if value is None:
                t_product = t
        os.environ.pop("KP_LD_R2_KERNEL", None)
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        t_numpy = float(subprocess.run([sys.executable, "-c", NUMPY_RUN, str(m), str(n), str(args.repeats)], env=env,
                                       check=True, capture_output=True, text=True).stdout)
        rate = lambda t: m * m * n / t / 1e9
        print(f"{threads:>7} rank-k rate (whole call) {rate(t_product):8.1f} G/s; NumPy float32 X @ Y.T "
              f"{rate(t_numpy):8.1f} G/s ({t_numpy:.3f} s)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
