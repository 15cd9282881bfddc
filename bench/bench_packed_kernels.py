"""packed_malpha_f64 against NumPy decoding the same packed matrix to float32
and multiplying (D @ alpha), with the same thread count.

Each route runs in its own process on the same data (made from one seed), so
that the peak resident memory of the call can be measured for each; NumPy's
product uses OpenBLAS limited to the same number of threads.

    PYTHONPATH=build/dev python bench/bench_packed_kernels.py [--samples 10000]
        [--snps 100000] [--threads 8] [--block-rows 4096] [--repeats 3]
"""
import argparse
import json
import os
import subprocess
import sys
import time


def make_data(n_samples, n_snps, seed=7):
    import numpy as np

    rng = np.random.default_rng(seed)
    bpr = (n_samples + 3) // 4
    packed = rng.integers(0, 256, size=(n_snps, bpr), dtype=np.uint8)
    row_flip = rng.random(n_snps) < 0.3
    row_maf = rng.uniform(0.01, 0.5, n_snps).astype(np.float32)
    alpha = rng.standard_normal(n_samples)
    return packed, row_flip, row_maf, alpha


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def numpy_route(packed, n_samples, row_flip, row_maf, alpha):
    """The whole matrix decoded to float32 through a byte lookup table (flips
    and missing calls fixed up in place, a block of rows at a time), then one
    matrix-vector product."""
    import numpy as np

    byte = np.arange(256, dtype=np.uint8)[:, None]
    codes = (byte >> np.array([0, 2, 4, 6], dtype=np.uint8)) & 3
    lut = np.array([0.0, np.nan, 1.0, 2.0], dtype=np.float32)[codes]
    m = packed.shape[0]
    d = lut[packed].reshape(m, -1)
    fill = (2.0 * row_maf).astype(np.float32)
    for s in range(0, m, 4096):
        blk = d[s:s + 4096]
        f = row_flip[s:s + 4096]
        blk[f] = 2.0 - blk[f]
        np.copyto(blk, fill[s:s + 4096, None], where=np.isnan(blk))
    if d.shape[1] != n_samples:
        d = np.ascontiguousarray(d[:, :n_samples])
    return d @ alpha.astype(np.float32)


def worker(route, args):
    if route == "numpy":
        os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
        os.environ["OMP_NUM_THREADS"] = str(args.threads)
    import numpy as np

    packed, row_flip, row_maf, alpha = make_data(args.samples, args.snps)
    idx = np.arange(args.samples, dtype=np.int64)
    times = []
    peak = 0
    result = None
    for _ in range(args.repeats):
        base = rss_kib("VmRSS")
        reset_peak()
        t0 = time.perf_counter()
        if route == "numpy":
            result = numpy_route(packed, args.samples, row_flip, row_maf, alpha)
        else:
            import kelpra

            result = kelpra.packed_malpha_f64(packed, args.samples, row_flip, row_maf, idx, alpha,
                                              block_rows=args.block_rows, threads=args.threads)
        times.append(time.perf_counter() - t0)
        peak = max(peak, rss_kib("VmHWM") - base)
    print(json.dumps({"best": min(times), "peak_mib": peak / 1024.0,
                      "checksum": [float(x) for x in np.asarray(result, dtype=np.float64)[:5]]}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--snps", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--block-rows", type=int, default=4096)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--worker", choices=["numpy", "kelpra"])
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args)
        return
    results = {}
    for route in ("kelpra", "numpy"):
        cmd = [sys.executable, __file__, "--worker", route, "--samples", str(args.samples), "--snps", str(args.snps),
               "--threads", str(args.threads), "--block-rows", str(args.block_rows), "--repeats", str(args.repeats)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        results[route] = json.loads(out.strip().splitlines()[-1])
    k, n = results["kelpra"], results["numpy"]
    print(f"packed_malpha_f64: {args.samples} samples x {args.snps} SNPs, threads={args.threads}, "
          f"block_rows={args.block_rows}")
    print(f"  kelpra : {k['best']:.3f} s, peak +{k['peak_mib']:.0f} MiB")
    print(f"  numpy  : {n['best']:.3f} s, peak +{n['peak_mib']:.0f} MiB (decode to float32, D @ alpha)")
    print(f"  speed ratio numpy/kelpra: {n['best'] / k['best']:.1f}x; memory ratio: "
          f"{n['peak_mib'] / max(k['peak_mib'], 1.0):.1f}x")
    diff = max(abs(a - b) / max(1.0, abs(b)) for a, b in zip(k["checksum"], n["checksum"]))
    print(f"  first rows agree to {diff:.1e} (relative)")


if __name__ == "__main__":
    main()
