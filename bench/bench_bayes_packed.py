"""Packed Bayesian sampler benchmark: kelpra's bayesb_packed on a PLINK fileset
loaded with load_bed_2bit_packed, by the predecoded route and by forced
streaming, against the plain NumPy BayesB sampler of the tests
(tests/stats/bayes/bayesref.py, one chain, one BLAS thread) on the decoded
matrix.

(a) n x p (default 2,000 x 20,000): seconds per iteration of each route at
    each `threads` (the decode pool), their ratio to NumPy, and streaming
    against predecoding.
(b) a large streamed problem (default 20,000 x 50,000, 10^9 cells): seconds
    per iteration and the peak resident memory of the process (VmHWM), also
    right after loading (the loader's own peak), against the packed matrix.

Each kelpra measurement runs in its own process (the predecode switch is read
once per process); seconds per iteration are (t(1 + iters) - t(1)) / iters, so
the first pass (and the predecoding) is not counted; in (a) each of the two
times is the best of --repeat runs, which keeps a slow first run on a busy
machine from eating into the difference.

    PYTHONPATH=build/x python bench/bench_bayes_packed.py
    PYTHONPATH=build/x python bench/bench_bayes_packed.py --samples 500 --markers 4000 --large 0
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

CHILD = r"""
import json, sys, time, numpy as np, kelpra
def hwm():  # peak resident bytes of this process image (ru_maxrss survives exec)
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM"))
prefix, threads, iters = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
flip = kelpra.bed_packed_row_flip_mask(packed, n)
load_rss = hwm()
p = np.clip(maf.astype(np.float64), 0.01, 0.5)
mean = (2 * p).astype(np.float32)
inv = (1 / np.sqrt(2 * p * (1 - p))).astype(np.float32)
y = np.random.default_rng(3).standard_normal(n)
idx = np.arange(n, dtype=np.int64)
repeat = int(sys.argv[4])
t = [float("inf")] * (2 if iters else 1)
for _ in range(repeat):
    for k, n_iter in enumerate((1, 1 + iters) if iters else (1,)):
        t0 = time.perf_counter()
        kelpra.bayesb_packed(y, packed, n, flip, maf, mean, inv, idx, n_iter=n_iter, burnin=n_iter - 1,
                             threads=threads, seed=1)
        t[k] = min(t[k], time.perf_counter() - t0)
rss = hwm()
print(json.dumps({"per_iter": (t[1] - t[0]) / iters if iters else t[0], "rss": rss, "load_rss": load_rss,
                  "packed": packed.nbytes}))
"""


def write_fileset(prefix, n, p, seed=1):
    rng = np.random.default_rng(seed)
    bpr = (n + 3) // 4
    with open(prefix + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01")
        for lo in range(0, p, 5000):
            hi = min(p, lo + 5000)
            freq = rng.uniform(0.05, 0.5, hi - lo)
            alt = rng.binomial(2, freq[:, None], (hi - lo, bpr * 4)).astype(np.uint8)
            codes = np.choose(alt, np.array([0, 2, 3], np.uint8))
            codes[:, n:] = 0
            q = codes.reshape(hi - lo, bpr, 4)
            f.write((q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8).tobytes())
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"1\tv{i}\t0\t{1000 + i}\tA\tG\n" for i in range(p))
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"F{i}\tS{i}\t0\t0\t1\t-9\n" for i in range(n))


def child(prefix, threads, iters, predecode, repeat=1):
    env = dict(os.environ, KP_BAYES_PACKED_PREDECODE="on" if predecode else "off")
    p = subprocess.run([sys.executable, "-c", CHILD, prefix, str(threads), str(iters), str(repeat)], env=env, check=True,
                       capture_output=True, text=True)
    return json.loads(p.stdout)


def numpy_per_iter(prefix, iters):
    """The NumPy sampler at one BLAS thread on the matrix the predecoded route uses."""
    import threadpoolctl
    import kelpra
    sys.path.insert(0, os.path.join(ROOT, "tests", "stats", "bayes"))
    import bayesref
    packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
    flip = kelpra.bed_packed_row_flip_mask(packed, n)
    p = np.clip(maf.astype(np.float64), 0.01, 0.5)
    mean = (2 * p).astype(np.float32)
    inv = (1 / np.sqrt(2 * p * (1 - p))).astype(np.float32)
    shifts = np.array([0, 2, 4, 6], np.uint8)
    codes = ((packed[:, :, None] >> shifts) & 3).reshape(packed.shape[0], -1)[:, :n]
    dose = np.select([codes == 0, codes == 2, codes == 3], [0.0, 1.0, 2.0], 0.0).astype(np.float32)
    dose = np.where(flip[:, None], np.float32(2) - dose, dose)
    M = np.where(codes == 1, np.float32(0), (dose - mean[:, None]) * inv[:, None]).astype(np.float64)
    del codes, dose
    y = np.random.default_rng(3).standard_normal(n)
    with threadpoolctl.threadpool_limits(1):
        t0 = time.perf_counter()
        bayesref.gibbs("B", y, M, n_iter=iters, burnin=iters - 1, chains=1, seed=1)
        return (time.perf_counter() - t0) / iters


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=20000)
    ap.add_argument("--iters", type=int, default=10)
    ap.add_argument("--numpy-iters", type=int, default=3)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--large", type=int, nargs=2, default=[20000, 50000], metavar=("N", "P"),
                    help="(b) sizes; --large 0 0 skips it")
    ap.add_argument("--large-iters", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=2,
                    help="(a): each of t(1) and t(1 + iters) is the best of this many runs in the child")
    a = ap.parse_args()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "a")
        write_fileset(prefix, a.samples, a.markers)
        print(f"# (a) n={a.samples} p={a.markers} ({a.samples * a.markers * 8 / 1e6:.0f} MB float64); {cpu}; "
              f"os.cpu_count()={os.cpu_count()}")
        nps = numpy_per_iter(prefix, a.numpy_iters)
        print(f"# NumPy BayesB at one BLAS thread: {nps:.3f} s/iteration over {a.numpy_iters}")
        print("threads  predecode_s/it  stream_s/it  numpy/predecode  numpy/stream  stream/predecode")
        for th in a.threads:
            pre = child(prefix, th, a.iters, True, a.repeat)["per_iter"]
            st = child(prefix, th, a.iters, False, a.repeat)["per_iter"]
            print(f"{th:7d} {pre:15.4f} {st:12.4f} {nps / pre:16.1f} {nps / st:13.1f} {st / pre:17.2f}")
        os.remove(prefix + ".bed")
        n, p = a.large
        if n and p:
            prefix = os.path.join(tmp, "b")
            write_fileset(prefix, n, p, seed=2)
            print(f"# (b) n={n} p={p} ({n * p:.2g} cells, streams)")
            print("threads  s/it  peak_rss_MB  after_load_MB  packed_MB  peak_minus_packed_MB")
            for th in a.threads:
                r = child(prefix, th, a.large_iters, False)
                print(f"{th:7d} {r['per_iter']:6.2f} {r['rss'] / 2**20:12.0f} {r['load_rss'] / 2**20:14.0f}"
                      f" {r['packed'] / 2**20:10.0f}"
                      f" {(r['rss'] - r['packed']) / 2**20:20.0f}")


if __name__ == "__main__":
    main()
