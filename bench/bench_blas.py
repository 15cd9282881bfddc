"""Dense float32 rank-k update and bit-vector kernels: kelpra against NumPy on
the same data and thread count, in one run.

    PYTHONPATH=build/dev python bench/bench_blas.py [--sizes 2048x8192,4096x8192] [--threads 2,8]
        [--words 20,22,24] [--repeat 5] [--only syrk|bits]

Rank-k update. kelpra has no Python function for a bare rank-k update; its
float32 one (upper-triangle ssyrk, tiled over the pool) is the product stage of
the packed relationship matrix. So kelpra.grm_packed_f32 runs on a random
packed matrix of k rows (sites) and n samples, with its stage timing switched
on (KP_GRM_PACKED_STAGE_TIMING=1), the syrk accumulation chosen
(KP_GRM_PACKED_ACCUM=syrk) and decode/product overlap off
(KP_GRM_STREAM_OVERLAP=0, so all T threads do the products); the product
seconds it reports are the time of the rank-k updates C += A A^T over all row
blocks. The whole call (decoding, scaling, mirroring included) is shown too.
NumPy computes X @ X.T on a float32 (n, k) array (its OpenBLAS recognises the
product of a matrix with its own transpose and runs ssyrk too). Both count
n*n*k flops (the multiply-adds of one triangle) and run in child processes
pinned to processors 0..T-1 with taskset (OPENBLAS_NUM_THREADS=T for NumPy).

Bit kernels. popcount, and_popcount, bitor_into, bitand_assign and
bitnot_masked on arrays of 2^w uint64 words, in GB/s of memory traffic (bytes
read plus bytes written per call), against np.copyto of one array into another
(memcpy speed: 8 bytes read and 8 written per word). kelpra splits these
kernels over its process-wide pool (all processors of this process); the copy
runs on one thread.

Every figure is the median of --repeat runs (the machine may be shared).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

import kelpra

HERE = os.path.dirname(os.path.abspath(__file__))

SYRK_KELPRA_CHILD = f"import sys; sys.path.insert(0, {HERE!r})\n" + r"""
import json, os, re, sys, time
import numpy as np
import kelpra
from stage_lines import timed_stage_lines
n, k, threads, repeat = map(int, sys.argv[1:5])
rng = np.random.default_rng(5)
packed = rng.integers(0, 256, size=(k, (n + 3) // 4), dtype=np.uint8)
flip = np.zeros(k, dtype=bool)
maf = np.full(k, 0.25, dtype=np.float32)
walls, lines = timed_stage_lines(lambda: kelpra.grm_packed_f32(packed, n, flip, maf, method=1, threads=threads),
                                 repeat, "GRM stage timing:")
product = [float(re.search(r"gemm=([0-9.]+)s", l).group(1)) for l in lines]
blas = [int(re.search(r"blas_threads=([0-9]+)", l).group(1)) for l in lines]
print(json.dumps({"cpus": len(os.sched_getaffinity(0)), "product": product[1:], "wall": walls[1:],
                  "blas_threads": blas[-1], "accum": re.search(r"accum=(\w+)", lines[-1]).group(1)}))
"""

SYRK_NUMPY_CHILD = r"""
import json, os, sys, time
import numpy as np
n, k, threads, repeat = map(int, sys.argv[1:5])
x = np.random.default_rng(5).standard_normal((n, k), dtype=np.float32)
times = []
for _ in range(repeat + 1):
    t0 = time.perf_counter()
    c = x @ x.T
    times.append(time.perf_counter() - t0)
print(json.dumps({"cpus": len(os.sched_getaffinity(0)), "wall": times[1:]}))
"""


def pinned(threads):
    return ["taskset", "-c", f"0-{threads - 1}"]


def child(code, args, threads, env_extra):
    env = dict(os.environ, **env_extra)
    proc = subprocess.run([*pinned(threads), sys.executable, "-c", code, *map(str, args)], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout)


def syrk_part(args):
    if shutil.which("taskset") is None:
        print("rank-k comparison skipped: taskset not found")
        return
    cpus = len(os.sched_getaffinity(0))
    print(f"float32 rank-k update C = A A^T (A n x k), n*n*k flops counted; BLAS back end: kelpra "
          f"{kelpra.vexo_sgemm_backend()}, NumPy {np.__version__}")
    print("kelpra route: grm_packed_f32 product stage (ssyrk accumulation, stage timing); "
          "'kelpra call' = the whole grm_packed_f32 call")
    print(f"{'T':>3s} {'n':>6s} {'k':>6s} {'kelpra GF/s':>12s} {'numpy GF/s':>11s} {'kelpra/numpy':>13s} "
          f"{'kelpra call GF/s':>17s} {'kelpra s':>9s} {'numpy s':>9s}")
    for t in [int(v) for v in args.threads.split(",")]:
        if t > cpus:
            print(f"{t:3d} skipped: only {cpus} processors")
            continue
        for size in args.sizes.split(","):
            n, k = (int(v) for v in size.lower().split("x"))
            flops = float(n) * n * k
            kel = child(SYRK_KELPRA_CHILD, (n, k, t, args.repeat), t,
                        {"KP_GRM_PACKED_STAGE_TIMING": "1", "KP_GRM_PACKED_ACCUM": "syrk",
                         "KP_GRM_STREAM_OVERLAP": "0"})
            nump = child(SYRK_NUMPY_CHILD, (n, k, t, args.repeat), t,
                         {"OPENBLAS_NUM_THREADS": str(t), "OMP_NUM_THREADS": str(t)})
            assert kel["cpus"] == t and nump["cpus"] == t and kel["blas_threads"] == t and kel["accum"] == "syrk", kel
            tk, tw, tn = (statistics.median(v) for v in (kel["product"], kel["wall"], nump["wall"]))
            gk, gw, gn = flops / tk / 1e9, flops / tw / 1e9, flops / tn / 1e9
            print(f"{t:3d} {n:6d} {k:6d} {gk:12.1f} {gn:11.1f} {gk / gn:13.2f} {gw:17.1f} {tk:9.4f} {tn:9.4f}")


def median_call(fn, number, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return statistics.median(times)


def bits_part(args):
    rng = np.random.default_rng(0)
    print(f"\nbit kernels in GB/s of memory traffic (read + written); kelpra on its process-wide pool "
          f"({len(os.sched_getaffinity(0))} processors), np.copyto on one thread")
    print(f"{'kernel':<14s} {'words':>9s} {'MiB/array':>10s} {'bytes/word':>10s} {'kelpra GB/s':>12s} "
          f"{'copy GB/s':>10s} {'kelpra/copy':>12s} {'kelpra s':>10s}")
    for w in [int(v) for v in args.words.split(",")]:
        n = 1 << w
        a = rng.integers(0, 2**64, size=n, dtype=np.uint64)
        b = rng.integers(0, 2**64, size=n, dtype=np.uint64)
        d = a.copy()
        assert kelpra.popcount(a) == int(np.bitwise_count(a).sum())
        assert kelpra.and_popcount(a, b) == int(np.bitwise_count(a & b).sum())
        number = max(1, (1 << 24) // n)
        t_copy = median_call(lambda: np.copyto(d, a), number, args.repeat)
        copy_gbs = 16.0 * n / t_copy / 1e9
        cases = [  # (name, call, bytes per word read + written)
            ("popcount", lambda: kelpra.popcount(a), 8),
            ("and_popcount", lambda: kelpra.and_popcount(a, b), 16),
            ("bitor_into", lambda: kelpra.bitor_into(d, b), 24),
            ("bitand_assign", lambda: kelpra.bitand_assign(d, b), 24),
            ("bitnot_masked", lambda: kelpra.bitnot_masked(d, 64 * n - 3), 16),
        ]
        print(f"{'np.copyto':<14s} {n:9d} {8 * n / 2**20:10.0f} {16:10d} {'':>12s} {copy_gbs:10.1f} "
              f"{'':>12s} {t_copy:10.2e}")
        for name, fn, bpw in cases:
            tk = median_call(fn, number, args.repeat)
            gbs = bpw * n / tk / 1e9
            print(f"{name:<14s} {n:9d} {8 * n / 2**20:10.0f} {bpw:10d} {gbs:12.1f} {copy_gbs:10.1f} "
                  f"{gbs / copy_gbs:12.2f} {tk:10.2e}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="2048x8192,4096x8192", help="n x k of the rank-k update")
    ap.add_argument("--threads", default="2,8", help="thread counts of the rank-k comparison")
    ap.add_argument("--words", default="20,22,24", help="log2 of the words per bit vector")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", choices=("syrk", "bits"))
    args = ap.parse_args()
    if args.only != "bits":
        syrk_part(args)
    if args.only != "syrk":
        bits_part(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
