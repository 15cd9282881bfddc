"""FarmCPU building blocks against their NumPy/SciPy references.

On 10,000 samples x 100,000 markers (random 2-bit genotypes with missing
calls) with an intercept and 6 covariates, times in one run:
  - the 15 REM scores of one default FarmCPU iteration (bin sizes 5e5, 5e6,
    5e7 times lead counts 10, 20, 30, 40, 50), each a farmcpu_rem_packed call
    (lead selection over all markers, decoding and scoring), against the
    low-rank NumPy transcription on the already decoded lead matrix;
  - farmcpu_super_packed on 200 candidates against the NumPy reference on the
    decoded rows;
  - one glmf32_packed_assoc scan of all markers at 2 threads (the yardstick:
    the scores and the pruning should stay well under a quarter of it).
NumPy's BLAS runs at one thread, as do the entries. Prints medians of
--repeat runs and the ratios, and the largest relative score difference.

    python bench/bench_farmcpu_parts.py [--samples 10000] [--snps 100000] [--repeat 5]
"""
import argparse
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kelpra  # noqa: E402
from tests.stats import farmcpu_ref as ref  # noqa: E402

BIN_SIZES = [500_000, 5_000_000, 50_000_000]
LEAD_COUNTS = [10, 20, 30, 40, 50]


def make_data(n, m, seed=3):
    rng = np.random.default_rng(seed)
    bps = (n + 3) // 4
    codes = np.empty((m, bps * 4), np.uint8)
    for s in range(0, m, 10_000):
        k = min(10_000, m - s)
        f = rng.uniform(0.05, 0.5, size=(k, 1))
        dos = (rng.random((k, bps * 4)) < f).astype(np.uint8) + (rng.random((k, bps * 4)) < f)
        c = np.array([0, 2, 3], np.uint8)[dos]
        c[rng.random(c.shape) < 0.01] = 1
        c[:, n:] = 0
        codes[s:s + k] = c
    q = codes.reshape(m, bps, 4)
    packed = (q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8)
    flip = rng.random(m) < 0.2
    maf = rng.uniform(0.05, 0.5, size=m).astype(np.float32)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 6))])
    y = X @ rng.normal(size=7) + rng.normal(size=n)
    pv = rng.random(m) ** 3
    pos = (np.arange(m, dtype=np.int64) * (3_000_000_000 // m)).astype(np.int64)
    return packed, codes[:, :n], flip, maf, X, y, pv, pos


def median_time(f, repeat):
    ts = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t0)
    return float(np.median(ts))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10_000)
    ap.add_argument("--snps", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    n, m = a.samples, a.snps
    packed, codes, flip, maf, X, y, pv, pos = make_data(n, m)
    grid = [(sz, k) for sz in BIN_SIZES for k in LEAD_COUNTS]
    leads = {g: ref.bin_leads(g[0], g[1], pv, pos) for g in grid}
    dec = {g: ref.decode_rows(codes[leads[g]], flip[leads[g]], maf[leads[g]]).T.copy() for g in grid}

    def ours_rem():
        return [kelpra.farmcpu_rem_packed(sz, k, pv, pos, packed, n, flip, maf, y, X) for sz, k in grid]

    def ref_rem():
        return [ref.rem_score_lowrank(y, X, dec[g]) for g in grid]

    got, want = ours_rem(), ref_rem()
    worst = max(abs(s - w) / abs(w) for (s, _), w in zip(got, want))
    assert all(l == leads[g] for (_, l), g in zip(got, grid))
    rng = np.random.default_rng(9)
    cand = np.sort(rng.choice(m, 200, replace=False)).astype(np.int64)
    cpv = pv[cand]
    rows = ref.decode_rows(codes[cand], flip[cand], maf[cand]).T.copy()
    assert np.array_equal(kelpra.farmcpu_super_packed(cand, cpv, packed, n, flip, maf), ref.super_keep(rows, cpv))

    t_rem = median_time(ours_rem, a.repeat)
    t_rem_ref = median_time(ref_rem, a.repeat)
    per = {}
    for g in [(BIN_SIZES[0], 10), (BIN_SIZES[0], 50)]:
        per[g] = (median_time(lambda: kelpra.farmcpu_rem_packed(g[0], g[1], pv, pos, packed, n, flip, maf, y, X),
                              a.repeat),
                  median_time(lambda: ref.rem_score_lowrank(y, X, dec[g]), a.repeat))
    t_sup = median_time(lambda: kelpra.farmcpu_super_packed(cand, cpv, packed, n, flip, maf), a.repeat)
    t_sup_ref = median_time(lambda: ref.super_keep(rows, cpv), a.repeat)
    ixx = np.linalg.inv(X.T @ X)
    t_scan = median_time(lambda: kelpra.glmf32_packed_assoc(y, X, ixx, packed, n, flip, maf, threads=2),
                         max(3, a.repeat // 2))

    print(f"samples {n}, markers {m}, covariates 6 + intercept, medians of {a.repeat} runs; cores {os.cpu_count()}, "
          f"load average {os.getloadavg()[0]:.1f}")
    for g, (t, tr) in per.items():
        print(f"  one REM score, {g[1]} leads:          kelpra {t * 1e3:8.1f} ms   numpy {tr * 1e3:8.1f} ms   "
              f"ratio {tr / t:5.2f}x")
    print(f"  15 REM scores of one iteration:    kelpra {t_rem * 1e3:8.1f} ms   numpy {t_rem_ref * 1e3:8.1f} ms   "
          f"ratio {t_rem_ref / t_rem:5.2f}x   (largest relative score difference {worst:.1e})")
    print(f"  SUPER on 200 candidates:           kelpra {t_sup * 1e3:8.1f} ms   numpy {t_sup_ref * 1e3:8.1f} ms   "
          f"ratio {t_sup_ref / t_sup:5.2f}x")
    print(f"  glmf32_packed_assoc scan, 2 threads:      {t_scan * 1e3:8.1f} ms; 15 scores + SUPER = "
          f"{(t_rem + t_sup) / t_scan:.3f} of it (goal < 0.25)")


if __name__ == "__main__":
    main()
