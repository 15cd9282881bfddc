"""Haseman-Elston benchmark: kelpra's he_pcg_bed (default probes) against
GEMMA's two steps (`gemma -gk 2` for the standardised relationship matrix,
then `gemma -vc 1`) and against a NumPy route with exact moments (decode to
standardised float32 G, K = G'G / m, exact traces of PKP and (PKP)^2), on one
`plink2 --dummy` fileset with a simulated trait (h2 about one half), at the
same thread counts (`threads` and `blas_threads`; OPENBLAS_NUM_THREADS for
GEMMA and NumPy).

Printed per thread count: seconds and peak resident memory of each route,
kelpra's ratios, the three h2 estimates, and kelpra's memory beside its
budget (packed matrix + block buffers + probe blocks + 100 MiB).

    PYTHONPATH=build/dev python bench/bench_he.py                       # 5,000 x 50,000, threads 2 and 8
    PYTHONPATH=build/dev python bench/bench_he.py --samples 2000 --snps 20000 --threads 8 --no-gemma

Every measured run is its own process (peak memory of that process alone)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

KELPRA_RUN = r"""
import sys, time, numpy as np, kelpra
prefix, ypath, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
y = np.load(ypath)
t0 = time.perf_counter()
r = kelpra.he_pcg_bed(prefix, np.arange(y.size, dtype=np.int64), y, threads=threads, blas_threads=threads)
print(time.perf_counter() - t0, r[2])
"""

NUMPY_RUN = r"""
import sys, time, numpy as np, kelpra
prefix, ypath = sys.argv[1], sys.argv[2]
y = np.load(ypath)
t0 = time.perf_counter()
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
m = packed.shape[0]
shifts = np.array([0, 2, 4, 6], np.uint8)
K = np.zeros((n, n), np.float32)
m_eff = 0
for lo in range(0, m, 4096):
    hi = min(m, lo + 4096)
    codes = ((packed[lo:hi, :, None] >> shifts) & 3).reshape(hi - lo, -1)[:, :n]
    called = codes != 1
    dose = np.choose(codes, [0, 0, 1, 2]).astype(np.float32)
    dose = np.where(flip[lo:hi, None], np.float32(2) - dose, dose)
    h = called.sum(1)
    p = np.where(h > 0, (dose * called).sum(1) / np.maximum(2 * h, 1), 0).astype(np.float32)
    var = np.float32(2) * p * (np.float32(1) - p)
    inv = np.where(var > np.float32(1e-12), np.float32(1) / np.sqrt(np.maximum(var, np.float32(1e-30))), np.float32(0))
    G = np.where(called, (dose - (np.float32(2) * p)[:, None]) * inv[:, None], np.float32(0)).astype(np.float32)
    K += G.T @ G
    m_eff += int((inv > 0).sum())
K /= np.float32(m_eff)
K = K.astype(np.float64)
yc = y - y.mean()
PK = K - K.mean(0, keepdims=True)          # P = I - 11'/n
PKP = PK - PK.mean(1, keepdims=True)
t1, t2 = np.trace(PKP), (PKP * PKP).sum()
b1, b2 = yc @ PKP @ yc, yc @ yc
dof = n - 1.0
sg, se = np.linalg.solve([[t2, t1], [t1, dof]], [b1, b2])
print(time.perf_counter() - t0, sg / (sg + se))
"""


def measure(cmd, env, cwd=None):
    """(wall seconds, peak RSS in MiB, stdout) of cmd run in a helper process of its own."""
    helper = ("import json, subprocess, sys, resource, time\n"
              "t0 = time.perf_counter()\n"
              "p = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
              "if p.returncode: sys.stderr.write(p.stdout + p.stderr); sys.exit(1)\n"
              "print(json.dumps([time.perf_counter() - t0,"
              " resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0, p.stdout]))\n")
    p = subprocess.run([sys.executable, "-c", helper] + cmd, env=env, cwd=cwd, capture_output=True, text=True)
    if p.returncode:
        raise RuntimeError(f"{cmd[:3]} failed:\n{p.stderr}")
    return json.loads(p.stdout)


def gemma_log_value(path, key):
    for line in open(path):
        if line.startswith("## " + key):
            return float(line.split("=")[1].split()[0])
    raise KeyError(key)


def make_inputs(directory, n, m, seed):
    prefix = os.path.join(directory, "dummy")
    if not os.path.exists(prefix + ".bed"):
        subprocess.run(["plink2", "--dummy", str(n), str(m), "0.01", "--seed", str(seed), "--make-bed", "--out",
                        "dummy"], cwd=directory, check=True, capture_output=True)
    import kelpra
    packed, _, maf, _, n_s = kelpra.load_bed_2bit_packed(prefix)
    rng = np.random.default_rng(seed)
    causal = np.sort(rng.choice(packed.shape[0], 500, replace=False)).astype(np.int64)
    g = kelpra.bed_packed_decode_rows_f32(packed, n_s, causal, np.zeros(packed.shape[0], bool), maf)
    g = (g - g.mean(1, keepdims=True)) / np.maximum(g.std(1, keepdims=True), 1e-6)
    gv = rng.normal(size=500) @ g
    y = np.sqrt(0.5) * gv / gv.std() + np.sqrt(0.5) * rng.normal(size=n_s)
    np.save(os.path.join(directory, "y.npy"), y)
    np.savetxt(os.path.join(directory, "pheno.txt"), y, fmt="%.17g")
    fam = open(prefix + ".fam").read().splitlines()
    with open(prefix + ".fam", "w") as f:  # GEMMA analyses the samples with a phenotype
        f.writelines(" ".join(line.split()[:5] + [repr(float(v))]) + "\n" for line, v in zip(fam, y))
    return prefix, os.path.join(directory, "y.npy")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--snps", type=int, default=50000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--no-gemma", action="store_true", help="skip GEMMA (its kinship step takes minutes)")
    ap.add_argument("--dir", default=None, help="folder for the fileset (kept between runs)")
    args = ap.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="bench_he_")
    os.makedirs(directory, exist_ok=True)
    prefix, ypath = make_inputs(directory, args.samples, args.snps, 11)
    n, m = args.samples, args.snps
    packed_mib = m * ((n + 3) // 4) / 2**20
    budget = packed_mib + (4096 * n + 4096 * 64 + 2 * 64 * n) * 4 / 2**20 + 100
    print(f"HE: {n} samples x {m} SNPs (packed {packed_mib:.1f} MiB), default probes (32); "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for t in args.threads:
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
        _, kp_rss, out = measure([sys.executable, "-c", KELPRA_RUN, prefix, ypath, str(t)], env)
        kp_s, kp_h2 = map(float, out.split())
        _, np_rss, out = measure([sys.executable, "-c", NUMPY_RUN, prefix, ypath], env)
        np_s, np_h2 = map(float, out.split())
        line = (f"threads {t}: kelpra {kp_s:.2f} s, {kp_rss:.0f} MiB (budget {budget:.0f} MiB), h2 {kp_h2:.4f}; "
                f"NumPy exact {np_s:.2f} s ({np_s / kp_s:.1f}x), {np_rss:.0f} MiB, h2 {np_h2:.4f}")
        if not args.no_gemma:
            gk_s, gk_rss, _ = measure(["gemma", "-bfile", "dummy", "-gk", "2", "-o", f"k{t}"], env, cwd=directory)
            vc_s, vc_rss, _ = measure(["gemma", "-p", "pheno.txt", "-k", os.path.join("output", f"k{t}.sXX.txt"),
                                       "-vc", "1", "-o", f"he{t}"], env, cwd=directory)
            g_h2 = gemma_log_value(os.path.join(directory, "output", f"he{t}.log.txt"), "pve estimates")
            g_se = gemma_log_value(os.path.join(directory, "output", f"he{t}.log.txt"), "se(pve)")
            line += (f"; GEMMA -gk 2 {gk_s:.1f} s + -vc 1 {vc_s:.1f} s = {(gk_s + vc_s) / kp_s:.0f}x kelpra, "
                     f"{max(gk_rss, vc_rss):.0f} MiB, h2 {g_h2:.4f} (se {g_se:.4f})")
        print(line, flush=True)


if __name__ == "__main__":
    main()
