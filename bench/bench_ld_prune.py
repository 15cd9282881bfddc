"""LD prune benchmark: kelpra's in-memory prune of the packed matrix
(`bed_packed_ld_prune_maf_priority`, the matrix already loaded) and its
streaming prune of a fileset into a new one (`bed_prune_to_plink_vexo`, file
to file, on one thread) against `plink1.9 --indep-pairwise` on the same
`plink2 --dummy 2000 100000 acgt` fileset, whose .bim is rewritten into 20
chromosomes of 5,000 SNPs 100 bp apart, at 2 and 8 threads.

    PYTHONPATH=build/dev python bench/bench_ld_prune.py
    PYTHONPATH=build/dev python bench/bench_ld_prune.py --samples 1000 --chroms 4 --threads 4
    python bench/bench_ld_prune.py --routes stream --threads 1 --keep /tmp/ldbench

The streaming prune always runs on one thread; --threads sets the packed
prune's pool and PLINK's --threads. The processor and the dosage-product
route (packed_prune_kernel_stats) are printed first.

Prints medians of --repeats runs and the ratio plink1.9 time / kelpra time
(above 1: kelpra is faster), and checks that all three keep the same
markers (PLINK leaves monomorphic markers out, so they are left out of
that comparison)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

PRUNES = [
    ("50 5 0.2", ["50", "5", "0.2"], dict(window_variants=50, step_variants=5, r2_threshold=0.2)),
    ("50kb 1 0.2", ["50kb", "1", "0.2"], dict(window_bp=50_000, step_variants=1, r2_threshold=0.2)),
]


def median_time(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def make_fileset(prefix, n, chroms, per_chrom, spacing):
    if os.path.exists(prefix + ".bed"):
        return
    subprocess.run(["plink2", "--dummy", str(n), str(chroms * per_chrom), "acgt", "--seed", "1", "--make-bed", "--out",
                    prefix], check=True, capture_output=True)
    lines = open(prefix + ".bim").read().splitlines()
    with open(prefix + ".bim", "w") as f:
        for i, line in enumerate(lines):
            x = line.split()
            f.write(f"{1 + i // per_chrom}\t{x[1]}\t0\t{1 + spacing * (i % per_chrom)}\t{x[4]}\t{x[5]}\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--chroms", type=int, default=20)
    ap.add_argument("--per-chrom", type=int, default=5000)
    ap.add_argument("--spacing", type=int, default=100)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--keep", help="directory for the filesets (kept between runs)")
    ap.add_argument("--routes", nargs="+", choices=["packed", "stream"], default=["packed", "stream"])
    ap.add_argument("--prunes", nargs="+", choices=[p[0] for p in PRUNES], default=[p[0] for p in PRUNES])
    args = ap.parse_args()

    import kelpra

    work = args.keep or tempfile.mkdtemp(prefix="bench_ld_prune_")
    os.makedirs(work, exist_ok=True)
    n = args.samples
    prefix = os.path.join(work, f"prune{n}x{args.chroms}x{args.per_chrom}")
    make_fileset(prefix, n, args.chroms, args.per_chrom, args.spacing)
    lines = open(prefix + ".bim").read().splitlines()
    ids = [line.split()[1] for line in lines]
    names = {}
    chrom = np.array([names.setdefault(line.split()[0], len(names)) for line in lines], dtype=np.int32)
    pos = np.array([int(line.split()[3]) for line in lines], dtype=np.int64)
    bps = (n + 3) // 4
    packed = np.fromfile(prefix + ".bed", dtype=np.uint8)[3:].reshape(len(lines), bps)
    # Monomorphic rows: every called sample has one code (PLINK drops them).
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    monomorphic = set()
    for start in range(0, len(lines), 10_000):
        codes = ((packed[start:start + 10_000, :, None] >> shifts) & 3).reshape(-1, 4 * bps)[:, :n]
        called = codes != 1
        lo = np.where(called, codes, 9).min(axis=1)
        hi = np.where(called, codes, 0).max(axis=1)
        monomorphic.update(ids[start + i] for i in np.nonzero((lo == hi) | ~called.any(axis=1))[0])
    plink = shutil.which("plink1.9")
    load = os.getloadavg()
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"processor: {cpu}; ld_popcount route: {kelpra.packed_prune_kernel_stats()[0]}")
    print(f"LD prune of {len(lines)} SNPs ({args.chroms} chromosomes) x {n} samples; cores={os.cpu_count()}, "
          f"load average {load[0]:.1f} at start")
    print(f"{'threads':>7} {'prune':<11}{'route':<28}{'median s':>10}{'plink1.9 s':>12}{'ratio':>8}{'kept':>8}")
    for threads in args.threads:
        for label, plink_args, kw in PRUNES:
            if label not in args.prunes:
                continue
            t_plink, kept_plink = float("nan"), None
            if plink:
                out = os.path.join(work, "plink")
                cmd = [plink, "--bfile", prefix, "--indep-pairwise", *plink_args, "--threads", str(threads), "--out",
                       out]
                t_plink, _ = median_time(lambda: subprocess.run(cmd, check=True, capture_output=True), args.repeats)
                kept_plink = set(open(out + ".prune.in").read().split())
            timed, kept_sets = [], []
            if "packed" in args.routes:
                t_packed, mask = median_time(
                    lambda: kelpra.bed_packed_ld_prune_maf_priority(packed, n, chrom, pos, threads=threads, **kw),
                    args.repeats)
                timed.append(("packed (matrix loaded)", t_packed))
                kept_sets.append({i for i, k in zip(ids, mask) if k})
            if "stream" in args.routes:
                out_prefix = os.path.join(work, "stream")
                t_stream, (kept, total) = median_time(
                    lambda: kelpra.bed_prune_to_plink_vexo(prefix, out_prefix, **kw), args.repeats)
                timed.append(("streaming (file to file)", t_stream))
                kept_sets.append({line.split()[1] for line in open(out_prefix + ".bim")})
            kept_ids = kept_sets[0]
            same = all(k == kept_ids for k in kept_sets) and (kept_plink is None or
                                                             kept_ids - monomorphic == kept_plink)
            for route, t in timed:
                print(f"{threads:>7} {label:<11}{route:<28}{t:>10.3f}{t_plink:>12.3f}{t_plink / t:>8.2f}"
                      f"{len(kept_ids):>8}")
            if not same:
                print("        kept sets differ", *(len(k) for k in kept_sets),
                      None if kept_plink is None else len(kept_plink))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
