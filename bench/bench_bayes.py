"""Bayesian samplers benchmark: kelpra's bayesb and bayescpi against the plain
NumPy Gibbs samplers of the tests (tests/stats/bayes/bayesref.py, one chain) on
the same standardised marker matrix, n samples x p markers in float64.

Printed per OpenBLAS thread count (both routes held to it with threadpoolctl,
which reaches every OpenBLAS loaded in the process): seconds per iteration of
each route and their ratio, and kelpra's read rate of the marker matrix (one
iteration is one sequential pass over it) against a memcpy of the matrix.
kelpra's seconds per iteration are (t(1 + iters) - t(1)) / iters, so the
set-up pass over M is not counted; the NumPy sampler's are its total over
iters iterations.

    PYTHONPATH=build/x python bench/bench_bayes.py                        # 2,000 x 20,000, threads 2 and 8
    PYTHONPATH=build/x python bench/bench_bayes.py --samples 500 --markers 2000 --threads 1 --numpy-iters 3
"""
import argparse
import os
import sys
import time

import numpy as np
import threadpoolctl

import kelpra

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "stats", "bayes"))
import bayesref  # noqa: E402


def make_data(n, p, seed=1):
    rng = np.random.default_rng(seed)
    M = np.empty((p, n))
    for lo in range(0, p, 2000):
        hi = min(p, lo + 2000)
        freq = rng.uniform(0.05, 0.5, hi - lo)
        G = rng.binomial(2, freq[:, None], (hi - lo, n)).astype(float)
        sd = G.std(axis=1, keepdims=True)
        sd[sd == 0] = 1.0
        M[lo:hi] = (G - G.mean(axis=1, keepdims=True)) / sd
    beta = np.zeros(p)
    beta[rng.choice(p, 100, replace=False)] = rng.standard_normal(100)
    g = M.T @ beta
    y = g + rng.standard_normal(n) * g.std()
    return y, M


def kelpra_per_iter(fn, y, M, iters):
    t = []
    for n_iter in (1, 1 + iters):
        t0 = time.perf_counter()
        fn(y, M, n_iter=n_iter, burnin=n_iter - 1, seed=1)
        t.append(time.perf_counter() - t0)
    return (t[1] - t[0]) / iters


def numpy_per_iter(model, y, M, iters):
    t0 = time.perf_counter()
    bayesref.gibbs(model, y, M, n_iter=iters, burnin=iters - 1, chains=1, seed=1)
    return (time.perf_counter() - t0) / iters


def memcpy_seconds(M):
    dst = np.empty_like(M)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        np.copyto(dst, M)
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=20000)
    ap.add_argument("--iters", type=int, default=20)
    ap.add_argument("--numpy-iters", type=int, default=20)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    a = ap.parse_args()
    y, M = make_data(a.samples, a.markers)
    mb = M.nbytes / 1e6
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"# n={a.samples} p={a.markers} matrix {mb:.0f} MB float64; {cpu}; BLAS {kelpra.vexo_sgemm_backend()}")
    print(f"# kelpra over {a.iters} iterations, NumPy over {a.numpy_iters}")
    print("threads model  kelpra_s/it  numpy_s/it  ratio  kelpra_read_GB/s  memcpy_GB/s  read_vs_memcpy")
    for th in a.threads:
        with threadpoolctl.threadpool_limits(th):
            cp = memcpy_seconds(M)
            for fn, model in ((kelpra.bayesb, "B"), (kelpra.bayescpi, "Cpi")):
                k = kelpra_per_iter(fn, y, M, a.iters)
                nps = numpy_per_iter(model, y, M, a.numpy_iters)
                read = M.nbytes / k / 1e9
                mc = M.nbytes / cp / 1e9
                print(f"{th:7d} {fn.__name__:9s} {k:10.4f} {nps:11.4f} {nps / k:6.1f} {read:17.2f} {mc:12.2f}"
                      f" {read / mc:14.2f}")


if __name__ == "__main__":
    main()
