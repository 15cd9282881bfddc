"""Randomized SVD benchmark on one simulated PLINK fileset (Balding-Nichols,
5 populations, F = 0.1, 1% missing; 2,000 samples x 50,000 SNPs), k = 10, at
2 and 8 threads, each thread count in a fresh process (the pool size is fixed
once per process).

    PYTHONPATH=build/x python bench/bench_rsvd.py
    PYTHONPATH=build/x python bench/bench_rsvd.py --samples 500 --snps 5000 --threads 2

(a) A randomized SVD driven from NumPy over kelpra's uint8 products (the
    _inplace forms into preallocated outputs; sketch A*Omega, 5 power steps of A^T*Q and A*Z with a QR between, the final
    A^T*Q and a small SVD; l = 20) against scikit-learn's
    randomized_svd(A, n_components=10, n_oversamples=10, n_iter=5) on the
    dense centred float32 matrix (built outside the timing; 400 MB at the
    full size). NumPy, SciPy and scikit-learn use `t` BLAS threads.
(b) load_bed_2bit_packed plus rsvd_packed_subset(packed, n, 10) against
    `plink2 --bfile sim --pca approx 10 --threads t` (its OpenMP and BLAS
    threads also held to t; its CPU seconds are printed); each side the best
    of --repeats runs (the machine's speed drifts between runs).

Printed per thread count: wall times, the ratios (above 1: kelpra is
faster), and for the top 4 components the largest relative error of the
values and the largest principal angle (rad) against float64 eigh of A^T A.
"""
import argparse
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from tests.io.plinkfix import write_fileset  # noqa: E402
from tests.stats.rsvd.rsvdref import balding_nichols  # noqa: E402

BED_OF_COUNT = np.array([0, 2, 3, 1], np.uint8)

CHILD = r"""
import json, sys, time
import numpy as np
import scipy.linalg
# Every BLAS the run touches is loaded before the limit is set (the limit
# reaches only the libraries loaded by then): NumPy's, SciPy's, scikit-learn's.
from sklearn.utils.extmath import randomized_svd
from threadpoolctl import threadpool_limits
import kelpra
threads, work, k, repeats = {threads}, {work!r}, {k}, {repeats}
kelpra.admx_set_threads(threads)
out = {{}}
g = np.load(work + "/g.npy")
n = g.shape[1]
l = k + 10
with threadpool_limits(threads):
    f = kelpra.admx_allele_frequency(g)
    # warm the pool
    kelpra.admx_multiply_a_omega(g[:64], np.zeros((n, l), np.float32), f[:64])
    t0 = time.perf_counter()
    rng = np.random.default_rng(0)
    om = rng.standard_normal((n, l)).astype(np.float32)
    y = np.empty((g.shape[0], l), np.float32)
    zt = np.empty((n, l), np.float32)
    def a_times(x):
        kelpra.admx_multiply_a_omega_inplace(g, np.ascontiguousarray(x, np.float32), f, y)
        return y
    def at_times(x):
        kelpra.admx_multiply_at_omega_inplace(g, np.ascontiguousarray(x, np.float32), f, zt)
        return zt
    def qr(x):
        # LAPACK Householder QR through SciPy (float32 in, float32 out; it
        # measured three times faster than NumPy's qr on 50,000 x 20).
        return scipy.linalg.qr(x, mode="economic", check_finite=False)[0]
    q = qr(a_times(om))
    for _ in range(5):
        z = qr(at_times(q))
        q = qr(a_times(z))
    bt = at_times(q)
    _, s, vt = np.linalg.svd(bt.T.astype(np.float64), full_matrices=False)
    out["a_kelpra"] = time.perf_counter() - t0
    out["a_values"] = (s[:k] ** 2).tolist()
    out["a_vecs"] = vt[:4].T.tolist()
    two_f = (f + f)[:, None]
    a = np.where(g != 3, g.astype(np.float32) - two_f, np.float32(0)).astype(np.float32)
    del g
    t0 = time.perf_counter()
    _, s2, vt2 = randomized_svd(a, n_components=k, n_oversamples=10, n_iter=5, random_state=0)
    out["a_sklearn"] = time.perf_counter() - t0
    out["sk_values"] = (s2.astype(np.float64) ** 2).tolist()
    out["sk_vecs"] = vt2[:4].T.astype(np.float64).tolist()
    del a
    best = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        packed, _, _, _, ns = kelpra.load_bed_2bit_packed(work + "/sim")
        ev, vecs, maf, flip = kelpra.rsvd_packed_subset(packed, ns, k)
        took = time.perf_counter() - t0
        best = took if best is None else min(best, took)
    out["b_kelpra"] = best
    d = float(np.sum(2.0 * maf.astype(np.float64) * (1 - maf.astype(np.float64))))
    out["b_values"] = (ev.astype(np.float64) * d).tolist()
    out["b_vecs"] = vecs[:, :4].astype(np.float64).tolist()
print(json.dumps(out))
"""


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def reference(g, top):
    """Float64 eigenpairs of A^T A (A centred with float32 frequencies, as the products see it)."""
    called = g != 3
    f = (np.where(called, g, 0).sum(1, dtype=np.float64) / np.maximum(2 * called.sum(1), 1)).astype(np.float32)
    n = g.shape[1]
    gram = np.zeros((n, n))
    for r0 in range(0, g.shape[0], 5000):
        blk = g[r0:r0 + 5000]
        two_f = (f[r0:r0 + 5000] + f[r0:r0 + 5000]).astype(np.float64)[:, None]
        a = np.where(blk != 3, blk - two_f, 0.0)
        gram += a.T @ a
    lam, vec = np.linalg.eigh(gram)
    return lam[::-1][:top], vec[:, ::-1][:, :top]


def angles(x, y):
    import scipy.linalg
    return float(scipy.linalg.subspace_angles(np.asarray(x), np.asarray(y)).max())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=50000)
    ap.add_argument("--threads", type=int, nargs="*", default=[2, 8])
    ap.add_argument("-k", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=3, help="(b): best of this many runs on each side")
    args = ap.parse_args()
    n, m, k = args.samples, args.snps, args.k
    work = tempfile.mkdtemp(prefix="bench_rsvd_")
    try:
        rng = np.random.default_rng(1)
        sizes = [n // 5 + (1 if i < n % 5 else 0) for i in range(5)]
        g = balding_nichols(rng, m, sizes, fst=0.1, missing=0.01)
        np.save(work + "/g.npy", g)
        write_fileset(work + "/sim", BED_OF_COUNT[g])
        lam, vec = reference(g, 4)
        del g
        print(f"processor: {cpu_name()} ({os.cpu_count()} logical); load {os.getloadavg()[0]:.1f}; "
              f"data: {n} samples x {m} SNPs, k = {k}")
        for t in args.threads:
            child = CHILD.format(threads=t, work=work, k=k, repeats=args.repeats)
            res = subprocess.run([sys.executable, "-c", child], check=True,
                                 capture_output=True, text=True)
            r = json.loads(res.stdout.strip().splitlines()[-1])
            # plink2's BLAS starts a thread per processor whatever --threads
            # says (they spin on the other cores): hold it to t as well.
            env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
            plink = None
            for _ in range(args.repeats):
                r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                t0 = time.perf_counter()
                subprocess.run(["plink2", "--bfile", work + "/sim", "--pca", "approx", str(k), "--threads", str(t),
                                "--out", work + "/pc"], check=True, capture_output=True, env=env)
                took = time.perf_counter() - t0
                r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                if plink is None or took < plink:
                    plink, plink_cpu = took, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
            print(f"threads {t}:")
            for name, vals, vecs in (("(a) numpy+kelpra", r["a_values"], r["a_vecs"]),
                                     ("    scikit-learn", r["sk_values"], r["sk_vecs"]),
                                     ("(b) packed", r["b_values"], r["b_vecs"])):
                err = np.max(np.abs(np.array(vals[:4]) - lam) / lam)
                print(f"  {name:18s} top-4 value error {err:.2e}, angle {angles(vecs, vec):.2e} rad")
            print(f"  (a) kelpra {r['a_kelpra']:.3f} s, scikit-learn {r['a_sklearn']:.3f} s, "
                  f"ratio sklearn/kelpra {r['a_sklearn'] / r['a_kelpra']:.2f} (goal >= 0.67)")
            print(f"  (b) kelpra {r['b_kelpra']:.3f} s, plink2 approx {plink:.3f} s (cpu {plink_cpu:.1f} s), ratio {plink / r['b_kelpra']:.1f} "
                  f"(goal >= 10); against scikit-learn's dense route {r['a_sklearn'] / r['b_kelpra']:.2f} "
                  f"(goal >= 1 at 8 threads)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
