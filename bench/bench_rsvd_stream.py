"""Streaming randomized SVD benchmark on the fileset of bench_rsvd.py
(Balding-Nichols, 5 populations, F = 0.1, 1% missing; 2,000 samples x
50,000 SNPs), k = 10, at 2 and 8 threads, each run in a fresh process.

    PYTHONPATH=build/x python bench/bench_rsvd_stream.py
    PYTHONPATH=build/x python bench/bench_rsvd_stream.py --samples 500 --snps 5000 --threads 2

Per thread count: admx_rsvd_stream_sample(prefix, 10) in packed mode (the
default for PLINK input) against `plink2 --bfile sim --pca approx 10
--threads t`: wall times, their ratio (above 1: kelpra is faster) and each
process's peak resident memory. Once: stream mode on the `.vcf.gz` export
(KELPRA_RSVD_BED_PACKED=0 is not needed there: only PLINK input has the back
end), time only. For each kelpra run, the top-4 sample vectors' |correlation|
with exact float64 eigh of A^T A (A centred as packed mode centres it).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

from bench_rsvd import BED_OF_COUNT, cpu_name  # noqa: E402
from tests.io.plinkfix import write_fileset  # noqa: E402
from tests.stats.rsvd.rsvdref import balding_nichols  # noqa: E402

CHILD = r"""
import json, sys, time
import numpy as np
import kelpra
threads, path, k = {threads}, {path!r}, {k}
kelpra.admx_set_threads(threads)
t0 = time.perf_counter()
ev, vecs = kelpra.admx_rsvd_stream_sample(path, k)
out = dict(time=time.perf_counter() - t0, values=ev.tolist(), vecs=vecs[:, :4].astype(np.float64).tolist())
print(json.dumps(out))
"""


def run_measured(cmd, env=None):
    """(wall seconds, peak resident MiB, stdout) of one child, its peak read by wait4."""
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - t0
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {out[-2000:]}")
    return wall, usage.ru_maxrss / 1024.0, out


def reference(g, top):
    """Top eigenvectors of A^T A, A as packed mode builds it (rows with minor
    allele frequency >= 0.02 and at most 5% missing; oriented to the minor
    allele; centred by 2 maf in float32; missing calls 0)."""
    n = g.shape[1]
    gram = np.zeros((n, n))
    maf32 = np.float32(0.02)
    for r0 in range(0, g.shape[0], 5000):
        blk = g[r0:r0 + 5000]
        called = blk != 3
        c = called.sum(1)
        p = np.where(called, blk, 0).sum(1) / np.maximum(2 * c, 1)
        q = np.minimum(p, 1 - p)
        keep = (1 - c / n <= float(np.float32(0.05))) & (q >= float(maf32))
        v = np.where((p > 0.5)[:, None], 2.0 - blk, blk.astype(np.float64))
        two = (q.astype(np.float32) * 2).astype(np.float64)[:, None]
        a = np.where(called, v - two, 0.0)[keep]
        gram += a.T @ a
    lam, vec = np.linalg.eigh(gram)
    return vec[:, ::-1][:, :top]


def make_data(work, n, m):
    rng = np.random.default_rng(1)
    sizes = [n // 5 + (1 if i < n % 5 else 0) for i in range(5)]
    g = balding_nichols(rng, m, sizes, fst=0.1, missing=0.01)
    write_fileset(work + "/sim", BED_OF_COUNT[g])
    np.save(work + "/ref.npy", reference(g, 4))


def corr(vecs, ref):
    vecs = np.asarray(vecs)
    return min(abs(np.corrcoef(vecs[:, i], ref[:, i])[0, 1]) for i in range(ref.shape[1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=50000)
    ap.add_argument("--threads", type=int, nargs="*", default=[2, 8])
    ap.add_argument("-k", type=int, default=10)
    ap.add_argument("--no-vcf", action="store_true", help="skip the stream-mode run on the VCF export")
    ap.add_argument("--make", help=argparse.SUPPRESS)
    args = ap.parse_args()
    n, m, k = args.samples, args.snps, args.k
    if args.make:
        make_data(args.make, n, m)
        return
    work = tempfile.mkdtemp(prefix="bench_rsvd_stream_")
    try:
        # The data and the reference are made in a child: a forked child's peak
        # resident size starts at its parent's, so the parent stays small.
        subprocess.run([sys.executable, __file__, "--make", work, "--samples", str(n), "--snps", str(m)], check=True)
        prefix = work + "/sim"
        ref = np.load(work + "/ref.npy")
        print(f"processor: {cpu_name()} ({os.cpu_count()} logical); load {os.getloadavg()[0]:.1f}; "
              f"data: {n} samples x {m} SNPs, k = {k}")
        for t in args.threads:
            wall, rss_k, out = run_measured([sys.executable, "-c", CHILD.format(threads=t, path=prefix, k=k)])
            r = json.loads(out.strip().splitlines()[-1])
            wall_p, rss_p, _ = run_measured(["plink2", "--bfile", prefix, "--pca", "approx", str(k), "--threads",
                                             str(t), "--out", work + "/pc"])
            print(f"threads {t}:")
            print(f"  packed mode {r['time']:.3f} s (process {wall:.2f} s, peak RSS {rss_k:.0f} MiB); "
                  f"plink2 --pca approx {wall_p:.2f} s (peak RSS {rss_p:.0f} MiB)")
            print(f"  ratio plink2/kelpra {wall_p / r['time']:.1f} (goal >= 10), by process time "
                  f"{wall_p / wall:.1f}; peak RSS kelpra/plink2 {rss_k / rss_p:.2f} (goal < 1); "
                  f"top-4 |corr| with eigh {corr(r['vecs'], ref):.5f} (goal >= 0.999)")
        if not args.no_vcf:
            subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "--out", work + "/sim"],
                           check=True, capture_output=True)
            wall, rss_k, out = run_measured([sys.executable, "-c",
                                             CHILD.format(threads=args.threads[0], path=work + "/sim.vcf.gz", k=k)])
            r = json.loads(out.strip().splitlines()[-1])
            print(f"stream mode on the .vcf.gz export: {r['time']:.2f} s (peak RSS {rss_k:.0f} MiB), "
                  f"top-4 |corr| with eigh {corr(r['vecs'], ref):.5f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
