"""Symmetric eigen-decomposition against NumPy on the same matrices, in one run.

    PYTHONPATH=build/dev python bench/bench_eigh.py [--threads T] [--sizes 500,1000,2000]

Both sides get the same BLAS thread count: kelpra through its `threads`
argument, NumPy's bundled OpenBLAS through OPENBLAS_NUM_THREADS set before
NumPy loads. Prints seconds per decomposition and the ratio NumPy / kelpra
(above 1: kelpra faster), for kelpra's copying entry (dsyevd and dsyevr) and
its in-place entry, eigenvectors included.
"""
import argparse
import os
import time

parser = argparse.ArgumentParser()
parser.add_argument("--threads", type=int, default=4)
parser.add_argument("--sizes", default="500,1000,2000")
parser.add_argument("--repeat", type=int, default=3)
args = parser.parse_args()
os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)

import numpy as np  # noqa: E402

import kelpra  # noqa: E402


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    print(f"eigh: kelpra ({kelpra.vexo_eigh_lapack_backend()}) vs NumPy {np.__version__}, threads={args.threads}")
    print(f"{'n':>6}{'numpy s':>10}{'dsyevd s':>10}{'ratio':>7}{'dsyevr s':>10}{'ratio':>7}{'inplace s':>11}{'ratio':>7}")
    rng = np.random.default_rng(1)
    for n in [int(s) for s in args.sizes.split(",")]:
        m = rng.standard_normal((n, n))
        a = (m + m.T) / 2
        w_ref = np.linalg.eigvalsh(a)
        r = kelpra.vexo_eigh_from_array_f64(a, threads=args.threads)
        assert np.allclose(r[0], w_ref, atol=1e-8)
        t_np = best(lambda: np.linalg.eigh(a), args.repeat)
        t_d = best(lambda: kelpra.vexo_eigh_from_array_f64(a, threads=args.threads), args.repeat)
        t_r = best(lambda: kelpra.vexo_eigh_from_array_f64(a, threads=args.threads, driver="dsyevr"), args.repeat)
        copies = [a.copy() for _ in range(args.repeat)]
        t_i = best(lambda: kelpra.vexo_eigh_from_array_f64_inplace(copies.pop(), threads=args.threads), args.repeat)
        print(f"{n:>6}{t_np:>10.3f}{t_d:>10.3f}{t_np / t_d:>7.2f}{t_r:>10.3f}{t_np / t_r:>7.2f}{t_i:>11.3f}"
              f"{t_np / t_i:>7.2f}")


main()
