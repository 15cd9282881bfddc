"""Admixture benchmark: kelpra's Adam-accelerated fit against fastmixture on
the same simulated PLINK fileset (Balding-Nichols F = 0.1, ancestry from
Dirichlet(0.5), 1% missing; 1,000 samples x 20,000 SNPs, K = 5), at 2 and 8
threads, each run in a fresh process.

    pip install fastmixture     # the peer (also: `admixture` when on PATH)
    PYTHONPATH=build/x python bench/bench_admixture.py
    PYTHONPATH=build/x python bench/bench_admixture.py --samples 500 --snps 5000 --threads 2

kelpra's run reads the fileset (load_bed_u8_matrix, no row filter), draws a
random start and calls admx_adam_optimize_f32 with its defaults after
admx_set_threads(t). fastmixture runs `fastmixture --bfile sim --K 5
--threads t --seed 1 --out fm` to convergence. Printed per thread count:
wall time of each (kelpra's including the read), the ratio fastmixture /
kelpra (above 1: kelpra is faster), kelpra's log-likelihood minus
fastmixture's relative to |ll|, the matched Q correlation between the two
fits and with the truth, and kelpra's peak resident memory against the
bound G + (M + N)·K·24 bytes + 64 MB. Also prints the time of one float32
EM step and one log-likelihood at each thread count."""
import argparse
import glob
import json
import os
import platform
import re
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
from tests.stats.admx.admxref import matched_correlations, random_start, simulate  # noqa: E402

# kelpra's run in a fresh process: the pool size is fixed once per process.
KELPRA_RUN = r"""
import json, sys, time
import numpy as np
import kelpra
sys.path.insert(0, {root!r})
from bench.peakmem import rss
from tests.stats.admx.admxref import random_start
threads, prefix, k = {threads}, {prefix!r}, {k}
kelpra.admx_set_threads(threads)
base = rss()
t0 = time.perf_counter()
G = kelpra.load_bed_u8_matrix(prefix, maf_threshold=0.0, max_missing_rate=1.0)
m, n = G.shape
P0, Q0 = random_start(m, n, k, seed=7)
P, Q, ll, it = kelpra.admx_adam_optimize_f32(G, P0, Q0)
elapsed = time.perf_counter() - t0
pe, qe = np.zeros_like(P), np.zeros_like(Q)
kelpra.admx_em_step_inplace_f32(G, P, Q, pe, qe)
t1 = time.perf_counter()
for _ in range(10):
    kelpra.admx_em_step_inplace_f32(G, P, Q, pe, qe)
em = (time.perf_counter() - t1) / 10
t1 = time.perf_counter()
for _ in range(3):
    kelpra.admx_loglikelihood_f32(G, P, Q)
llt = (time.perf_counter() - t1) / 3
np.save({qout!r}, Q)
with open("/proc/self/status") as f:
    peak = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM")][0]
print(json.dumps(dict(seconds=elapsed, ll=ll, iterations=it, em=em, loglik=llt, m=m, n=n, peak=peak, base=base)))
"""


def to_bed_codes(G):
    """Allele counts (3 = missing) as .bed codes (0, 2, 3; 1 = missing)."""
    return np.array([0, 2, 3, 1], np.uint8)[G]


def run_kelpra(prefix, threads, k, qout):
    code = KELPRA_RUN.format(root=ROOT, threads=threads, prefix=prefix, k=k, qout=qout)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_fastmixture(prefix, threads, k, work):
    exe = shutil.which("fastmixture")
    if exe is None:
        return None
    out = os.path.join(work, f"fm{threads}")
    t0 = time.perf_counter()
    subprocess.run([exe, "--bfile", prefix, "--K", str(k), "--threads", str(threads), "--seed", "1", "--out", out],
                   check=True, capture_output=True, text=True, cwd=work)
    seconds = time.perf_counter() - t0
    with open(f"{out}.K{k}.s1.log") as f:
        text = f.read()
    ll = float(re.search(r"Final log-likelihood:\s*([-+0-9.eE]+)", text).group(1))
    Q = np.loadtxt(f"{out}.K{k}.s1.Q")
    return dict(seconds=seconds, ll=ll, Q=Q)


def run_admixture(prefix, threads, k, work):
    exe = shutil.which("admixture")
    if exe is None:
        return None
    t0 = time.perf_counter()
    out = subprocess.run([exe, prefix + ".bed", str(k), f"-j{threads}"], check=True, capture_output=True, text=True,
                         cwd=work).stdout
    seconds = time.perf_counter() - t0
    ll = float(re.findall(r"Loglikelihood:\s*([-+0-9.eE]+)", out)[-1])
    return dict(seconds=seconds, ll=ll)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--snps", type=int, default=20000)
    ap.add_argument("--k", type=int, default=5)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--keep", help="folder for the fileset and outputs (kept)")
    args = ap.parse_args()

    work = args.keep or tempfile.mkdtemp(prefix="admxbench")
    os.makedirs(work, exist_ok=True)
    prefix = os.path.join(work, "sim")
    G, P, Q = simulate(args.samples, args.snps, args.k, seed=1)
    if not os.path.exists(prefix + ".bed"):
        write_fileset(prefix, to_bed_codes(G))
    m, n, k = args.snps, args.samples, args.k
    bound = G.nbytes + (m + n) * k * 24 + 64 * 2**20
    print(f"processor: {cpu_name()} ({os.cpu_count()} logical); data: {n} samples x {m} SNPs, K = {k}")
    for t in args.threads:
        qout = os.path.join(work, f"kelpra_q{t}.npy")
        kr = run_kelpra(prefix, t, k, qout)
        Qk = np.load(qout)
        line = (f"threads {t}: kelpra {kr['seconds']:.2f} s ({kr['iterations']} iterations; one EM step "
                f"{kr['em'] * 1e3:.1f} ms, one log-likelihood {kr['loglik'] * 1e3:.1f} ms), ll {kr['ll']:.6f}, "
                f"Q vs truth min r {matched_correlations(Q, Qk).min():.4f}; peak RSS {kr['peak'] / 2**20:.0f} MB, "
                f"{(kr['peak'] - kr['base']) / 2**20:.0f} MB above the interpreter with NumPy and kelpra loaded "
                f"(bound {bound / 2**20:.0f} MB)")
        print(line)
        fm = run_fastmixture(prefix, t, k, work)
        if fm is None:
            print("  fastmixture not found (pip install fastmixture)")
        else:
            gap = (kr["ll"] - fm["ll"]) / abs(fm["ll"])
            print(f"  fastmixture {fm['seconds']:.2f} s, ll {fm['ll']:.6f}; ratio fastmixture/kelpra "
                  f"{fm['seconds'] / kr['seconds']:.1f}x; (ll_kelpra - ll_fm)/|ll| = {gap:.2e}; "
                  f"Q kelpra vs fastmixture min r {matched_correlations(fm['Q'], Qk).min():.4f}")
        adm = run_admixture(prefix, t, k, work)
        if adm is not None:
            print(f"  admixture {adm['seconds']:.2f} s, ll {adm['ll']:.6f}; ratio {adm['seconds'] / kr['seconds']:.1f}x")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
