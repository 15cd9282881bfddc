"""Relationship-matrix benchmark: kelpra's prefix (packed) and streamed routes
against `plink2 --make-grm-bin meanimpute` on the same `plink2 --dummy`
fileset at the same thread counts, with the achieved rate (n^2 x m / s)
beside NumPy's float32 rate for a general product of two different matrices
(A @ B, 2 x n x n x k / s), and the peak resident memory of the streamed
route on a wide fileset.

    PYTHONPATH=build/dev python bench/bench_grm.py                # 10,000 x 100,000, threads 2 and 8
    PYTHONPATH=build/dev python bench/bench_grm.py --samples 3000 --snps 20000 --threads 2 4

With --packed it times instead the in-memory core, grm_packed_f32, on a
random packed matrix (random codes, 1/4 missing; random flips and
frequencies) of --samples x --snps, for each --methods and thread count,
against NumPy's X @ X.T on a float32 (samples, snps) array at the same thread
count (its OpenBLAS recognises the product with the own transpose and runs
ssyrk: the same n*n*m flops as kelpra's rank-k updates, which both rates
count). Each side runs in its own child pinned to processors 0..T-1 with
taskset; NumPy with OPENBLAS_NUM_THREADS=T, kelpra's child with
OPENBLAS_NUM_THREADS=1 (kelpra sets its own OpenBLAS count; NumPy's unused
BLAS threads are kept from competing). Figures are the fastest of --repeat
calls after one warm-up call; kelpra's stage timing line (decode and product
seconds) of its fastest call is shown.

    python bench/bench_grm.py --packed --samples 2000 --snps-list 20000 50000 --threads 2 8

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


PACKED_KELPRA_RUN = f"import sys; sys.path.insert(0, {HERE!r})\n" + r"""
import os, re, sys, time
import numpy as np
import kelpra
from stage_lines import timed_stage_lines
n, m, method, threads, repeat = map(int, sys.argv[1:6])
rng = np.random.default_rng(5)
packed = rng.integers(0, 256, size=(m, (n + 3) // 4), dtype=np.uint8)
flip = rng.integers(0, 2, size=m).astype(bool)
maf = rng.uniform(0.01, 0.5, size=m).astype(np.float32)
walls, lines = timed_stage_lines(lambda: kelpra.grm_packed_f32(packed, n, flip, maf, method=method, threads=threads),
                                 repeat, "GRM stage timing:")
best = min(range(1, repeat + 1), key=lambda i: walls[i])
line = lines[best]
decode = float(re.search(r"decode=([0-9.]+)s", line).group(1))
product = float(re.search(r"gemm=([0-9.]+)s", line).group(1))
print(walls[best], decode, product, len(os.sched_getaffinity(0)))
"""

PACKED_NUMPY_RUN = r"""
import os, sys, time
import numpy as np
n, m, repeat = map(int, sys.argv[1:4])
x = np.random.default_rng(5).standard_normal((n, m), dtype=np.float32)
walls = []
for _ in range(repeat + 1):
    t0 = time.perf_counter()
    x @ x.T
    walls.append(time.perf_counter() - t0)
print(min(walls[1:]), len(os.sched_getaffinity(0)))
"""


def packed_part(args):
    if shutil.which("taskset") is None:
        sys.exit("taskset is required")
    cpus = len(os.sched_getaffinity(0))
    n = args.samples
    print(f"grm_packed_f32 on random packed data against NumPy X @ X.T (float32, ssyrk), {n} samples; "
          f"rates in GFLOP/s of n*n*m; fastest of {args.repeat} after a warm-up; BLAS: kelpra "
          f"{__import__('kelpra').vexo_sgemm_backend()}, NumPy {np.__version__}; {cpus} processors")
    print(f"{'m':>7}{'method':>7}{'T':>3}{'kelpra s':>10}{'decode s':>10}{'product s':>11}{'kelpra GF':>11}"
          f"{'NumPy s':>9}{'NumPy GF':>10}{'NumPy s / kelpra s':>20}")
    for m in args.snps_list:
        for t in args.threads:
            if t > cpus:
                print(f"T={t} skipped: only {cpus} processors")
                continue
            pin = ["taskset", "-c", f"0-{t - 1}"]
            _, _, out = run_timed([*pin, sys.executable, "-c", PACKED_NUMPY_RUN, str(n), str(m), str(args.repeat)],
                                  env=kelpra_env({"OPENBLAS_NUM_THREADS": str(t), "OMP_NUM_THREADS": str(t)}))
            tn, cpn = float(out.split()[0]), int(out.split()[1])
            for method in args.methods:
                _, _, out = run_timed([*pin, sys.executable, "-c", PACKED_KELPRA_RUN, str(n), str(m), str(method),
                                       str(t), str(args.repeat)],
                                      env=kelpra_env({"KP_GRM_PACKED_STAGE_TIMING": "1",
                                                      "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}))
                tk, dec, prod, cpk = out.split()
                tk, dec, prod = float(tk), float(dec), float(prod)
                assert int(cpk) == t and cpn == t, (cpk, cpn, t)
                flops = float(n) * n * m
                print(f"{m:>7}{method:>7}{t:>3}{tk:>10.3f}{dec:>10.3f}{prod:>11.3f}{flops / tk / 1e9:>11.1f}"
                      f"{tn:>9.3f}{flops / tn / 1e9:>10.1f}{tn / tk:>20.2f}")
                sys.stdout.flush()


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
    ap.add_argument("--packed", action="store_true",
                    help="time grm_packed_f32 on random in-memory data against NumPy X @ X.T instead")
    ap.add_argument("--methods", type=int, nargs="+", default=[1, 2], help="with --packed: GRM methods")
    ap.add_argument("--repeat", type=int, default=3, help="with --packed: timed calls per case")
    ap.add_argument("--snps-list", type=int, nargs="+", default=None,
                    help="with --packed: SNP counts (default: --snps)")
    args = ap.parse_args()
    if args.packed:
        args.snps_list = args.snps_list or [args.snps]
        packed_part(args)
        return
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
