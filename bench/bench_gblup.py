"""GBLUP and sample-product benchmark, each route in a process of its own
(peak memory read from wait4), peers held to the same thread count.

- gblup: gblup_reml_packed_bed (all samples training, estimate_only) against
  gemma (`-gk 1`, then `-vc 2` on its kinship) and the NumPy route (decode,
  centred K over sum 2p(1-p), scipy.linalg.eigh, the REML search by SciPy).
- fast: the marker-space route (fewer SNPs than training samples), with its
  peak memory beside the size an n x n float64 matrix would take.
- mtm: packed_mtm_f64 against NumPy's decode plus M.T @ M, with peak memory
  beside the result, the packed matrix and twice the 64 MiB block budget.
- pca: farmcpu_q_packed_grm_pca_f32 (qdim 10) beside `plink2 --pca 10`.

    PYTHONPATH=... python bench/bench_gblup.py                         # everything, threads 2 and 8
    python bench/bench_gblup.py --parts mtm pca --samples 2000 --snps 20000 --threads 2"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

KELPRA_GBLUP = r"""
import sys, time, numpy as np, kelpra
prefix, ypath, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
y = np.load(ypath)
t0 = time.perf_counter()
r = kelpra.gblup_reml_packed_bed(prefix, np.arange(y.size, dtype=np.int64), y, estimate_only=True, threads=threads)
print(time.perf_counter() - t0, r[2], r[7], r[6])
"""

NUMPY_GBLUP = r"""
import sys, time, numpy as np, scipy.linalg, kelpra
from scipy.optimize import minimize_scalar
prefix, ypath = sys.argv[1], sys.argv[2]
y = np.load(ypath)
t0 = time.perf_counter()
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
m = packed.shape[0]
p = np.clip(maf.astype(np.float64), 0, 0.5)
K = np.zeros((n, n))
shifts = np.array([0, 2, 4, 6], np.uint8)
for lo in range(0, m, 2048):
    hi = min(m, lo + 2048)
    c = ((packed[lo:hi, :, None] >> shifts) & 3).reshape(hi - lo, -1)[:, :n]
    d = np.array([0.0, np.nan, 1.0, 2.0])[c]
    d = np.where(flip[lo:hi, None], 2.0 - d, d) - 2 * p[lo:hi, None]
    d = np.where(np.isnan(d), 0.0, d)
    K += d.T @ d
K /= np.sum(2 * p * (1 - p))
t_k = time.perf_counter()
s, U = scipy.linalg.eigh(K + 1e-8 * np.eye(n))
t_e = time.perf_counter()
u1, uy = U.sum(0), U.T @ (y - y.mean())
def cost(x):
    d = np.maximum(s + 10.0 ** x, 1e-12); w = 1 / d
    s11 = np.sum(w * u1 * u1); b = np.sum(w * u1 * uy) / s11; r = uy - u1 * b; R = np.sum(w * r * r)
    return 0.5 * (np.log(s11) + (n - 1) * np.log(R) + np.sum(np.log(d)))
x = minimize_scalar(cost, bounds=(-6, 6), method="bounded", options={"xatol": 1e-4}).x
sbar = max(s.mean(), 0)
h2 = sbar / (sbar + 10.0 ** x)
print(time.perf_counter() - t0, t_k - t0, t_e - t_k, h2)
"""

KELPRA_MTM = r"""
import sys, time, numpy as np, kelpra
prefix, threads = sys.argv[1], int(sys.argv[2])
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
t0 = time.perf_counter()
c = kelpra.packed_mtm_f64(packed, n, flip, maf, threads=threads)
print(time.perf_counter() - t0, float(np.trace(c)))
"""

NUMPY_MTM = r"""
import sys, time, numpy as np, kelpra
prefix = sys.argv[1]
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
t0 = time.perf_counter()
m = packed.shape[0]
shifts = np.array([0, 2, 4, 6], np.uint8)
M = np.empty((m, n))
for lo in range(0, m, 2048):
    hi = min(m, lo + 2048)
    c = ((packed[lo:hi, :, None] >> shifts) & 3).reshape(hi - lo, -1)[:, :n]
    d = np.array([0.0, np.nan, 1.0, 2.0])[c]
    d = np.where(flip[lo:hi, None], 2.0 - d, d)
    M[lo:hi] = np.where(np.isnan(d), 2.0 * maf[lo:hi, None].astype(np.float64), d)
C = M.T @ M
print(time.perf_counter() - t0, float(np.trace(C)))
"""

KELPRA_PCA = r"""
import sys, time, numpy as np, kelpra
prefix, threads = sys.argv[1], int(sys.argv[2])
t0 = time.perf_counter()
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
r = kelpra.farmcpu_q_packed_grm_pca_f32(packed, n, flip, maf, 10, method=2, threads=threads)
print(time.perf_counter() - t0, r[3])
"""


def measure(cmd, env, cwd=None):
    """Runs cmd in a helper process of its own: (wall seconds, peak MiB, stdout)."""
    helper = ("import json, subprocess, sys, resource, time\n"
              "t0 = time.perf_counter()\n"
              "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
              "if p.returncode: sys.stderr.write(p.stdout + p.stderr); sys.exit(1)\n"
              "print(json.dumps([time.perf_counter() - t0,"
              " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0, p.stdout]))\n")
    p = subprocess.run([sys.executable, "-c", helper] + cmd, env=env, capture_output=True, text=True, cwd=cwd)
    if p.returncode:
        raise RuntimeError(f"{cmd[:3]} failed:\n{p.stderr}")
    return json.loads(p.stdout)


def fileset(directory, name, n, m, seed):
    prefix = os.path.join(directory, name)
    if not os.path.exists(prefix + ".bed"):
        subprocess.run(["plink2", "--dummy", str(n), str(m), "0.01", "--seed", str(seed), "--make-bed", "--out",
                        name], cwd=directory, check=True, capture_output=True)
    return prefix


def trait(directory, prefix, seed):
    import kelpra
    packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
    rng = np.random.default_rng(seed)
    causal = np.sort(rng.choice(packed.shape[0], min(500, packed.shape[0]), replace=False)).astype(np.int64)
    g = kelpra.bed_packed_decode_rows_f32(packed, n, causal, np.zeros(packed.shape[0], bool), maf).astype(np.float64)
    gv = rng.normal(size=causal.size) @ (g - g.mean(1, keepdims=True))
    y = gv / gv.std() + rng.normal(size=n)  # heritability about one half
    ypath = os.path.join(directory, os.path.basename(prefix) + "_y.npy")
    np.save(ypath, y)
    np.savetxt(ypath[:-4] + ".txt", y, fmt="%.10g")
    return ypath


def env_for(t):
    return dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))


def part_gblup(args, directory):
    prefix = fileset(directory, "gblup", args.samples, args.snps, 7)
    ypath = trait(directory, prefix, 7)
    print(f"GBLUP, relationship-matrix route: {args.samples} x {args.snps}")
    for t in args.threads:
        env = env_for(t)
        kp_wall, kp_rss, out = measure([sys.executable, "-c", KELPRA_GBLUP, prefix, ypath, str(t)], env)
        kp_s, kp_h2, kp_eig = map(float, out.split()[:3])
        np_wall, np_rss, out = measure([sys.executable, "-c", NUMPY_GBLUP, prefix, ypath], env)
        np_s, np_k, np_e, np_h2 = map(float, out.split())
        line = (f"threads {t}: kelpra {kp_s:.1f} s (eigen {kp_eig:.1f} s, peak {kp_rss:.0f} MiB, h2 {kp_h2:.4f}); "
                f"NumPy {np_s:.1f} s (K {np_k:.1f} s, eigh {np_e:.1f} s, peak {np_rss:.0f} MiB, h2 {np_h2:.4f}); "
                f"kelpra / NumPy eigh alone {kp_s / np_e:.2f}")
        if not args.no_gemma:
            gk, _, _ = measure(["gemma", "-bfile", prefix, "-gk", "1", "-o", "k"], env, cwd=directory)
            vc, _, _ = measure(["gemma", "-p", ypath[:-4] + ".txt", "-k", "output/k.cXX.txt", "-vc", "2", "-o",
                                "reml"], env, cwd=directory)
            log = open(os.path.join(directory, "output", "reml.log.txt")).read()
            pve = float(re.search(r"pve estimates\s*=\s*([-0-9.eE+]+)", log).group(1))
            line += f"; gemma {gk:.1f} + {vc:.1f} s (pve {pve:.4f}), {(gk + vc) / kp_s:.1f}x slower than kelpra"
        print(line, flush=True)


def part_fast(args, directory):
    n, m = args.fast_samples, args.fast_snps
    prefix = fileset(directory, "fast", n, m, 9)
    ypath = trait(directory, prefix, 9)
    for t in args.threads:
        wall, rss, out = measure([sys.executable, "-c", KELPRA_GBLUP, prefix, ypath, str(t)], env_for(t))
        s, h2 = map(float, out.split()[:2])
        print(f"FaST {n} x {m}, threads {t}: {s:.2f} s, peak {rss:.0f} MiB (an n x n float64 matrix is "
              f"{n * n * 8 / 2**20:.0f} MiB), h2 {h2:.4f}, label {out.split()[3]}", flush=True)


def part_mtm(args, directory):
    prefix = fileset(directory, "gblup", args.samples, args.snps, 7)
    n, m = args.samples, args.snps
    budget = (n * n * 8 * 2 + m * ((n + 3) // 4) + 2 * 64 * 2**20) / 2**20
    for t in args.threads:
        env = env_for(t)
        _, kp_rss, out = measure([sys.executable, "-c", KELPRA_MTM, prefix, str(t)], env)
        kp_s, kp_tr = map(float, out.split())
        _, np_rss, out = measure([sys.executable, "-c", NUMPY_MTM, prefix], env)
        np_s, np_tr = map(float, out.split())
        print(f"packed_mtm_f64 {n} x {m}, threads {t}: kelpra {kp_s:.2f} s, NumPy {np_s:.2f} s "
              f"({np_s / kp_s:.2f}x); peak {kp_rss:.0f} MiB vs NumPy {np_rss:.0f} MiB (result + temporary + packed + "
              f"2 x 64 MiB = {budget:.0f} MiB plus the interpreter); traces agree to "
              f"{abs(kp_tr - np_tr) / np_tr:.1e}", flush=True)


def part_pca(args, directory):
    prefix = fileset(directory, "gblup", args.samples, args.snps, 7)
    for t in args.threads:
        env = env_for(t)
        _, kp_rss, out = measure([sys.executable, "-c", KELPRA_PCA, prefix, str(t)], env)
        kp_s, kp_eig = map(float, out.split())
        pl, pl_rss, _ = measure(["plink2", "--bfile", prefix, "--pca", "10", "--threads", str(t), "--out",
                                 os.path.join(directory, "pca")], env)
        print(f"farmcpu_q_packed_grm_pca_f32 qdim 10, threads {t}: {kp_s:.1f} s (eigen {kp_eig:.1f} s, peak "
              f"{kp_rss:.0f} MiB); plink2 --pca 10 {pl:.1f} s (peak {pl_rss:.0f} MiB); ratio {kp_s / pl:.2f}",
              flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--parts", nargs="+", default=["gblup", "fast", "mtm", "pca"])
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--snps", type=int, default=50000)
    ap.add_argument("--fast-samples", type=int, default=20000)
    ap.add_argument("--fast-snps", type=int, default=2000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--no-gemma", action="store_true")
    ap.add_argument("--dir", default=None, help="folder for the filesets (kept between runs)")
    args = ap.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="bench_gblup_")
    os.makedirs(directory, exist_ok=True)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for part in args.parts:
        globals()["part_" + part](args, directory)


if __name__ == "__main__":
    main()
