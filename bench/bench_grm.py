"""Relationship-matrix benchmark: kelpra's prefix (packed) and streamed routes
against `plink2 --make-grm-bin meanimpute` on the same `plink2 --dummy`
fileset at the same thread counts, with the achieved rate (n^2 x m / s)
beside NumPy's float32 rate for a general product of two different matrices
(A @ B, 2 x n x n x k / s), and the peak resident memory of the streamed
route on a wide fileset.

    PYTHONPATH=build/dev python bench/bench_grm.py                # 10,000 x 100,000, threads 2 and 8
    PYTHONPATH=build/dev python bench/bench_grm.py --samples 3000 --snps 20000 --threads 2 4

Every timed run is its own process (the overlap switch is read once per
process, and each process's peak memory is read from wait4)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def run_timed(cmd, env=None, cwd=None):
    """(wall seconds, peak RSS in MiB, stdout) of one child process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed:\n{out}\n{err}")
    return wall, usage.ru_maxrss / 1024.0, out


def make_dummy(directory, name, n, m, seed=7):
    prefix = os.path.join(directory, name)
    if not os.path.exists(prefix + ".bed"):
        subprocess.run(["plink2", "--dummy", str(n), str(m), "0.01", "--seed", str(seed), "--make-bed", "--out", name],
                       cwd=directory, check=True, capture_output=True)
    return prefix


KELPRA_RUN = """
import sys, time, numpy as np, kelpra
fn, prefix, threads, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
t0 = time.perf_counter()
g, m, n = getattr(kelpra, fn)(prefix, method=2, maf_threshold=0.0, max_missing_rate=1.0, threads=threads)
dt = time.perf_counter() - t0
if out != "-":
    np.save(out, g[np.tril_indices(n)] if n <= 20000 else g[:1])
print(dt, m, n)
"""

NUMPY_RUN = """
import sys, time, numpy as np
n, k = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
a = rng.standard_normal((n, k), dtype=np.float32)
b = rng.standard_normal((k, n), dtype=np.float32)
a @ b
best = min((lambda t0: (a @ b, time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(3))
print(2.0 * n * n * k / best)
"""


def kelpra_env(extra=None):
    env = dict(os.environ)
    env.update(extra or {})
    return env


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--snps", type=int, default=100000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--numpy-k", type=int, default=4096, help="inner dimension of NumPy's A @ B")
    ap.add_argument("--memory-samples", type=int, default=20000)
    ap.add_argument("--memory-snps", type=int, default=5000)
    ap.add_argument("--dir", default=None, help="keep the filesets here (reused when present)")
    args = ap.parse_args()
    if shutil.which("plink2") is None:
        sys.exit("plink2 is required")
    work = args.dir or tempfile.mkdtemp(prefix="bench_grm_")
    os.makedirs(work, exist_ok=True)
    n, m = args.samples, args.snps
    prefix = make_dummy(work, f"d{n}x{m}", n, m)
    print(f"fileset: {n} samples x {m} SNPs (plink2 --dummy, 1% missing); method 2 (standardised), no filters")
    print(f"{'route':<34}{'threads':>8}{'seconds':>10}{'vs plink2':>11}{'rate GF':>10}{'NumPy A@B GF':>14}"
          f"{'% NumPy':>9}{'peak MiB':>10}")
    for t in args.threads:
        _, _, out = run_timed([sys.executable, "-c", NUMPY_RUN, str(n), str(args.numpy_k)],
                              env=kelpra_env({"OPENBLAS_NUM_THREADS": str(t), "OMP_NUM_THREADS": str(t)}))
        np_rate = float(out.split()[0]) / 1e9
        # plink2's --threads does not reach the BLAS it calls for the product: without the
        # BLAS thread variables it multiplies on every core whatever --threads says.
        pw, prss, _ = run_timed(["plink2", "--bfile", os.path.basename(prefix), "--make-grm-bin", "meanimpute",
                                 "--threads", str(t), "--out", f"p{t}"], cwd=work,
                                env=kelpra_env({"OPENBLAS_NUM_THREADS": str(t), "OMP_NUM_THREADS": str(t)}))
        plink_g = np.fromfile(os.path.join(work, f"p{t}.grm.bin"), dtype=np.float32)
        print(f"{'plink2 --make-grm-bin meanimpute':<34}{t:>8}{pw:>10.2f}{1.0:>11.2f}{n * n * m / pw / 1e9:>10.1f}"
              f"{np_rate:>14.1f}{100 * n * n * m / pw / 1e9 / np_rate:>9.1f}{prss:>10.0f}")
        runs = [("grm_packed_bed_f32", {}), ("grm_stream_bed_f32", {})]
        for fn, extra in runs:
            out_path = os.path.join(work, "k.npy")
            _, krss, out = run_timed([sys.executable, "-c", KELPRA_RUN, fn, prefix, str(t), out_path],
                                     env=kelpra_env(extra))
            secs, km, kn = out.split()
            secs = float(secs)
            diff = float(np.abs(np.load(out_path) - plink_g).max())
            label = fn + (" (overlap off)" if extra else "")
            rate = n * n * int(km) / secs / 1e9
            print(f"{label:<34}{t:>8}{secs:>10.2f}{pw / secs:>11.2f}{rate:>10.1f}{np_rate:>14.1f}"
                  f"{100 * rate / np_rate:>9.1f}{krss:>10.0f}   max |diff vs plink2| {diff:.1e}")
        sys.stdout.flush()

    # Peak memory of the streamed route: the n x n result plus the block budget (1024 MiB by default).
    mn, mm = args.memory_samples, args.memory_snps
    mprefix = make_dummy(work, f"d{mn}x{mm}", mn, mm)
    _, base_rss, _ = run_timed([sys.executable, "-c", "import numpy, kelpra"], env=kelpra_env())
    secs, rss, out = run_timed([sys.executable, "-c", KELPRA_RUN, "grm_stream_bed_f32", mprefix, "8", "-"],
                               env=kelpra_env())
    result_mib = mn * mn * 4 / 2**20
    print(f"\npeak memory, grm_stream_bed_f32 on {mn} samples x {mm} SNPs: {rss:.0f} MiB resident "
          f"(interpreter and modules {base_rss:.0f} MiB, result {result_mib:.0f} MiB, block budget 1024 MiB; "
          f"bound {base_rss + result_mib + 1024:.0f} MiB) in {secs:.1f} s")


if __name__ == "__main__":
    main()
