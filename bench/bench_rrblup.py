"""rrBLUP benchmark: kelpra's rrblup_pcg_bed against NumPy/SciPy on the same
`plink2 --dummy` fileset with a simulated trait, all samples training,
exactly 50 conjugate-gradient iterations (tol 1e-12, max_iter 50).

The NumPy route decodes the packed matrix to standardised float32 X (the same
standardisation and flips), then runs scipy.sparse.linalg.cg on a
LinearOperator for X'X + lambda I with the same Jacobi preconditioner; its
OpenBLAS is held to the same thread count. Both routes read the fileset with
kelpra's loader.

Printed per thread count and block size: end-to-end seconds (load to
predictions) and their ratio, seconds per iteration and their ratio, peak
resident memory of each route's process and their ratio, and the largest
difference of the effects.

    PYTHONPATH=build/dev python bench/bench_rrblup.py                     # 5,000 x 50,000, threads 2 and 8
    PYTHONPATH=build/dev python bench/bench_rrblup.py --samples 2000 --snps 20000 --threads 2

Every measured run is its own process (its peak memory read from wait4)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ITERS = 50
LAMBDA = 100.0

KELPRA_RUN = r"""
import sys, time, numpy as np, kelpra
mode, prefix, ypath, threads, block, out = sys.argv[1:7]
threads, block = int(threads), int(block)
y = np.load(ypath)
train = np.arange(y.size, dtype=np.int64)
kw = dict(lambda_value=float(sys.argv[7]), tol=1e-12, threads=threads, blas_threads=threads, block_rows=block)
if mode == "e2e":
    t0 = time.perf_counter()
    r = kelpra.rrblup_pcg_bed(prefix, train, y, max_iter=int(sys.argv[8]), **kw)
    dt = time.perf_counter() - t0
    assert r[4] == int(sys.argv[8]), r[4]
    np.save(out, r[9])
    print(dt)
else:
    packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
    flip = kelpra.bed_packed_row_flip_mask(packed, n)
    pay = dict(packed=packed, packed_n_samples=n, maf=maf, row_flip=flip)
    times = {}
    for it in (1, int(sys.argv[8])):
        t0 = time.perf_counter()
        kelpra.rrblup_pcg_bed("", train, y, max_iter=it, **pay, **kw)
        times[it] = time.perf_counter() - t0
    print((times[int(sys.argv[8])] - times[1]) / (int(sys.argv[8]) - 1))
"""

NUMPY_RUN = r"""
import sys, time, numpy as np, kelpra
import scipy.sparse.linalg as sla
prefix, ypath, out, lam, iters = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
y = np.load(ypath)
t0 = time.perf_counter()
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
m = packed.shape[0]
p = np.clip(maf, np.float32(0), np.float32(0.5))
mean = np.float32(2) * p
var = np.float32(2) * p * (np.float32(1) - p)
inv = np.where(var > np.float32(1e-12), np.float32(1) / np.sqrt(np.maximum(var, np.float32(1e-30))), np.float32(0))
# Per-row value tables by code (00, 01 missing, 10, 11), flips mirrored.
d0 = np.where(flip, np.float32(2), np.float32(0))
d3 = np.where(flip, np.float32(0), np.float32(2))
tab = np.stack([(d0 - mean) * inv, np.zeros(m, np.float32), (np.float32(1) - mean) * inv, (d3 - mean) * inv], 1)
tab = tab.astype(np.float32)
Z = np.empty((m, n), np.float32)  # rows = SNPs: X = Z.T
shifts = np.array([0, 2, 4, 6], np.uint8)
for lo in range(0, m, 2048):
    hi = min(m, lo + 2048)
    codes = ((packed[lo:hi, :, None] >> shifts) & 3).reshape(hi - lo, -1)[:, :n]
    Z[lo:hi] = np.take_along_axis(tab[lo:hi], codes.astype(np.intp), axis=1)
del packed
t_dec = time.perf_counter()
yc = (y - y.mean()).astype(np.float32)
b = Z @ yc
sq = np.empty(m)
for lo in range(0, m, 2048):
    zc = Z[lo:lo + 2048].astype(np.float64)
    sq[lo:lo + 2048] = (zc * zc).sum(1)
diag = (np.float32(1) / np.maximum(sq.astype(np.float32) + np.float32(lam), np.float32(1e-12))).astype(np.float32)
A = sla.LinearOperator((m, m), matvec=lambda v: Z @ (v.astype(np.float32) @ Z) + np.float32(lam) * v,
                       dtype=np.float32)
M = sla.LinearOperator((m, m), matvec=lambda r: diag * r, dtype=np.float32)
count = [0]
t_cg = time.perf_counter()
beta, info = sla.cg(A, b, rtol=1e-12, maxiter=iters, M=M, callback=lambda xk: count.__setitem__(0, count[0] + 1))
t_cg_end = time.perf_counter()
pred = np.float32(y.mean()) + beta.astype(np.float32) @ Z
dt = time.perf_counter() - t0
assert count[0] == iters, count
np.save(out, beta.astype(np.float32))
print(dt, (t_cg_end - t_cg) / iters, t_dec - t0)
"""


def measure(cmd, env):
    """Runs cmd in a helper process of its own, so its peak memory is read alone."""
    helper = ("import json, subprocess, sys, resource, time\n"
              "t0 = time.perf_counter()\n"
              "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
              "if p.returncode: sys.stderr.write(p.stdout + p.stderr); sys.exit(1)\n"
              "print(json.dumps([time.perf_counter() - t0,"
              " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0, p.stdout]))\n")
    p = subprocess.run([sys.executable, "-c", helper] + cmd, env=env, capture_output=True, text=True)
    if p.returncode:
        raise RuntimeError(f"{cmd[:3]} failed:\n{p.stderr}")
    wall, rss, out = json.loads(p.stdout)
    return wall, rss, out


def make_inputs(directory, n, m, seed):
    prefix = os.path.join(directory, "dummy")
    if not os.path.exists(prefix + ".bed"):
        subprocess.run(["plink2", "--dummy", str(n), str(m), "0.01", "--seed", str(seed), "--make-bed", "--out",
                        "dummy"], cwd=directory, check=True, capture_output=True)
    import kelpra
    packed, _, maf, _, n_s = kelpra.load_bed_2bit_packed(prefix)
    rng = np.random.default_rng(seed)
    causal = np.sort(rng.choice(packed.shape[0], 200, replace=False)).astype(np.int64)
    flip = np.zeros(packed.shape[0], bool)
    g = kelpra.bed_packed_decode_rows_f32(packed, n_s, causal, flip, maf).astype(np.float64)  # (200, n)
    gv = rng.normal(size=200) @ (g - g.mean(1, keepdims=True))
    y = gv / gv.std() + rng.normal(size=n_s)  # heritability about one half
    ypath = os.path.join(directory, "y.npy")
    np.save(ypath, y)
    return prefix, ypath


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--snps", type=int, default=50000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--blocks", type=int, nargs="+", default=[4096, 512])
    ap.add_argument("--dir", default=None, help="folder for the fileset (kept between runs)")
    args = ap.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="bench_rrblup_")
    os.makedirs(directory, exist_ok=True)
    prefix, ypath = make_inputs(directory, args.samples, args.snps, 7)
    packed_mb = args.snps * ((args.samples + 3) // 4) / 2**20
    print(f"rrBLUP: {args.samples} samples x {args.snps} SNPs (packed {packed_mb:.1f} MiB, dense float32 "
          f"{args.samples * args.snps * 4 / 2**20:.0f} MiB), {ITERS} iterations, lambda {LAMBDA:g}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for t in args.threads:
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
        np_out = os.path.join(directory, f"np_beta_{t}.npy")
        _, np_rss, out = measure([sys.executable, "-c", NUMPY_RUN, prefix, ypath, np_out, str(LAMBDA), str(ITERS)],
                                 env)
        np_e2e, np_iter, np_dec = map(float, out.split())
        np_beta = np.load(np_out)
        print(f"threads {t}: NumPy/SciPy end to end {np_e2e:.2f} s (decode {np_dec:.2f} s), "
              f"{np_iter * 1e3:.1f} ms per iteration, peak {np_rss:.0f} MiB")
        for block in args.blocks:
            kp_out = os.path.join(directory, f"kp_beta_{t}_{block}.npy")
            _, kp_rss, out = measure([sys.executable, "-c", KELPRA_RUN, "e2e", prefix, ypath, str(t), str(block),
                                      kp_out, str(LAMBDA), str(ITERS)], env)
            kp_e2e = float(out)
            _, _, out = measure([sys.executable, "-c", KELPRA_RUN, "iter", prefix, ypath, str(t), str(block), "-",
                                 str(LAMBDA), str(ITERS)], env)
            kp_iter = float(out)
            beta = np.load(kp_out)
            diff = np.abs(beta - np_beta).max() / np.abs(np_beta).max()
            print(f"  kelpra block_rows {block}: end to end {kp_e2e:.2f} s ({np_e2e / kp_e2e:.2f}x NumPy), "
                  f"{kp_iter * 1e3:.1f} ms per iteration ({np_iter / kp_iter:.2f}x), peak {kp_rss:.0f} MiB "
                  f"({kp_rss / np_rss:.3f} of NumPy's); effects differ by {diff:.1e} of the largest")


if __name__ == "__main__":
    main()
