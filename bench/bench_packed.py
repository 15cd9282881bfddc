"""Packed-matrix loading: kelpra against a vectorised NumPy reading of the
same PLINK fileset, and the statistics scan against plink2, in one run, with
the ratio printed per operation.

    PYTHONPATH=build/dev python bench/bench_packed.py [--samples 4001] [--snps 50000] [--repeat 5]
        [--dir DIR] [--plink-samples 10000] [--plink-snps 100000] [--threads 2,8] [--only numpy|plink2]

NumPy part: the fileset is written once into a temporary folder (random
genotypes, 5 % missing). kelpra's load, scan and prepare run their row
statistics on all processors (they take no thread count); the NumPy baseline
(byte-table decoding of the codes) runs on one thread, as NumPy does for these
element-wise operations. load_bed_u8_matrix works on the calling thread in
kelpra too. The results are checked against each other before timing.

plink2 part: a `plink2 --dummy` fileset kept in --dir (made once, reused by
later runs). For each thread count T, `plink2 --bfile P --freq --missing
--threads T` and kelpra's scan_bed_2bit_packed_stats / prepare_bed_2bit_packed
each run in a child process pinned to processors 0..T-1 with taskset, so
kelpra's process-wide pool has exactly T workers. plink2 is timed as the wall
time of its whole command (start-up and its report files included; it also
counts per-sample missingness); kelpra inside its child, after the import.
Both read the .bed once before timing (warm page cache). kelpra's missing
rates and minor-allele frequencies are checked against plink2's reports.

Every figure is the median of --repeat runs (the machine may be shared).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import kelpra

SHIFTS = np.array([0, 2, 4, 6], dtype=np.uint8)
CODES_OF_BYTE = ((np.arange(256, dtype=np.uint8)[:, None] >> SHIFTS) & 3).astype(np.uint8)  # (256, 4)
COUNT_LUT = np.stack([(CODES_OF_BYTE == c).sum(1) for c in (1, 2, 3)], axis=1).astype(np.int64)  # (256, 3)


def write_fileset(prefix, n, m, rng):
    freqs = rng.uniform(0.01, 0.99, size=m)
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"F{i} S{i} 0 0 1 -9\n" for i in range(n))
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"1 rs{i} 0 {i + 1} A G\n" for i in range(m))
    bps = (n + 3) // 4
    with open(prefix + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01")
        step = 2000
        for s in range(0, m, step):
            fr = freqs[s:s + step, None]
            alt = rng.binomial(2, fr, size=(len(fr), n))
            codes = np.choose(alt, [0, 2, 3]).astype(np.uint8)
            codes[rng.random(codes.shape) < 0.05] = 1
            full = np.zeros((len(fr), bps * 4), np.uint8)
            full[:, :n] = codes
            q = full.reshape(len(fr), bps, 4)
            f.write((q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).astype(np.uint8).tobytes())


# ------------------------------------------------------------ NumPy baseline

def np_payload(prefix, n):
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)
    assert raw[:3].tobytes() == b"\x6c\x1b\x01"
    return raw[3:].reshape(-1, (n + 3) // 4)


def np_counts(payload, n):
    counts = COUNT_LUT[payload].sum(axis=1)  # (m, 3) over every code of every byte
    rem = n % 4
    if rem:  # take the padding codes of the last byte back out
        pad = CODES_OF_BYTE[payload[:, -1]][:, rem:]
        for j, c in enumerate((1, 2, 3)):
            counts[:, j] -= (pad == c).sum(1)
    return counts[:, 0], counts[:, 1], counts[:, 2]


def np_load(prefix):
    n = sum(1 for _ in open(prefix + ".fam"))
    payload = np_payload(prefix, n)
    miss, het, hom = np_counts(payload, n)
    called = (n - miss).astype(np.float32)
    p = (het + 2 * hom).astype(np.float32) / (called + called)
    maf = np.minimum(p, np.float32(1) - p)
    sd = np.sqrt((p + p) * (np.float32(1) - p))
    return payload.copy(), miss.astype(np.float32) / np.float32(n), maf, sd, n


def np_scan(prefix):
    n = sum(1 for _ in open(prefix + ".fam"))
    payload = np_payload(prefix, n)
    miss, het, hom = np_counts(payload, n)
    called = (n - miss).astype(np.float32)
    p = (het + 2 * hom).astype(np.float32) / (called + called)
    return (miss.astype(np.float32) / np.float32(n), np.minimum(p, 1 - p), np.sqrt((p + p) * (1 - p)), p > 0.5,
            het.astype(np.float32) / called, n)


def np_prepare(prefix, maf_t, miss_t):
    n = sum(1 for _ in open(prefix + ".fam"))
    _ = open(prefix + ".bim").read().count("\n")
    payload = np_payload(prefix, n)
    miss, het, hom = np_counts(payload, n)
    called = n - miss
    p = (het + 2 * hom) / (2.0 * called)
    maf = np.minimum(p, 1 - p)
    keep = (1 - called / n <= miss_t) & (maf >= maf_t)
    pk = p[keep]
    return (payload[keep], (miss[keep] / n).astype(np.float32), maf[keep].astype(np.float32),
            np.sqrt(2 * pk * (1 - pk)).astype(np.float32), pk > 0.5, keep, n, len(keep))


def np_u8(prefix, maf_t):
    n = sum(1 for _ in open(prefix + ".fam"))
    payload = np_payload(prefix, n)
    codes = CODES_OF_BYTE[payload].reshape(payload.shape[0], -1)[:, :n]
    val = np.array([0, 3, 1, 2], np.uint8)[codes]
    obs = codes != 1
    c = obs.sum(1)
    s = np.where(obs, val, 0).sum(1, dtype=np.int64)
    p = s / (2.0 * c)
    flip = p > 0.5
    val = np.where(flip[:, None] & obs, 2 - val, val).astype(np.uint8)
    maf = np.minimum(p, 1 - p)
    return val[maf >= maf_t]


# ------------------------------------------------------------ timing

def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), out


def numpy_part(args):
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as d:
        prefix = os.path.join(d, "bench")
        write_fileset(prefix, args.samples, args.snps, rng)
        size = os.path.getsize(prefix + ".bed")
        print(f"fileset: {args.samples} samples x {args.snps} SNPs, .bed {size / 2**20:.1f} MiB, "
              f"{os.cpu_count()} processors (kelpra row statistics use all; NumPy one)")

        # agreement first
        k, b = kelpra.load_bed_2bit_packed(prefix), np_load(prefix)
        assert all(np.array_equal(x, y) for x, y in zip(k[:4], b[:4]))
        k, b = kelpra.scan_bed_2bit_packed_stats(prefix), np_scan(prefix)
        assert all(np.array_equal(x, y) for x, y in zip(k[:5], b[:5]))
        k, b = kelpra.prepare_bed_2bit_packed(prefix, 0.05, 0.1), np_prepare(prefix, np.float32(0.05), np.float32(0.1))
        assert all(np.array_equal(x, y) for x, y in zip(k[:6], b[:6]))

        cases = [
            ("load_bed_2bit_packed", lambda: kelpra.load_bed_2bit_packed(prefix), lambda: np_load(prefix)),
            ("scan_bed_2bit_packed_stats", lambda: kelpra.scan_bed_2bit_packed_stats(prefix), lambda: np_scan(prefix)),
            ("prepare_bed_2bit_packed(maf 0.05, miss 0.1)",
             lambda: kelpra.prepare_bed_2bit_packed(prefix, 0.05, 0.1),
             lambda: np_prepare(prefix, np.float32(0.05), np.float32(0.1))),
            ("load_bed_u8_matrix(maf 0.05)", lambda: kelpra.load_bed_u8_matrix(prefix, 0.05),
             lambda: np_u8(prefix, 0.05)),
        ]
        print(f"{'operation':45s} {'kelpra s':>10s} {'numpy s':>10s} {'numpy/kelpra':>13s}")
        for name, kfn, nfn in cases:
            tk, _ = median_time(kfn, args.repeat)
            tn, _ = median_time(nfn, args.repeat)
            print(f"{name:45s} {tk:10.4f} {tn:10.4f} {tn / tk:13.1f}")


# ------------------------------------------------------------ plink2 comparison

PREPARE_ARGS = (0.01, 0.1)  # maf_threshold, max_missing_rate

KELPRA_CHILD = r"""
import json, os, sys, time
import kelpra
prefix, repeat, maf_t, miss_t = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
calls = (("scan", lambda: kelpra.scan_bed_2bit_packed_stats(prefix)),
         ("prepare", lambda: kelpra.prepare_bed_2bit_packed(prefix, maf_t, miss_t)))
out = {"cpus": len(os.sched_getaffinity(0))}
for name, fn in calls:
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    out[name] = times
print(json.dumps(out))
"""


def pinned(threads):
    return ["taskset", "-c", f"0-{threads - 1}"]


def dummy_fileset(directory, n, m, plink2):
    """The plink2 --dummy fileset of n samples and m sites in `directory`
    (5 % missing calls), made on the first run only."""
    os.makedirs(directory, exist_ok=True)
    name = f"dummy_{n}x{m}"
    prefix = os.path.join(directory, name)
    bps = (n + 3) // 4
    if os.path.exists(prefix + ".bed") and os.path.getsize(prefix + ".bed") == 3 + bps * m:
        return prefix, False
    subprocess.run([plink2, "--dummy", str(n), str(m), "0.05", "--seed", "1", "--make-bed", "--out", name],
                   cwd=directory, check=True, capture_output=True)
    return prefix, True


def check_against_plink2(prefix, out):
    """kelpra's missing rates and minor-allele frequencies against plink2's
    .vmiss and .afreq; returns the largest differences."""
    miss, maf = kelpra.scan_bed_2bit_packed_stats(prefix)[:2]
    alt = np.loadtxt(out + ".afreq", usecols=4, dtype=np.float64, comments="#")
    fmiss = np.loadtxt(out + ".vmiss", usecols=4, dtype=np.float64, comments="#")
    return float(np.abs(maf - np.minimum(alt, 1 - alt)).max()), float(np.abs(miss - fmiss).max())


def plink2_part(args):
    plink2 = shutil.which("plink2")
    if plink2 is None or shutil.which("taskset") is None:
        print("plink2 comparison skipped: plink2 or taskset not found")
        return
    threads = [int(t) for t in args.threads.split(",")]
    cpus = len(os.sched_getaffinity(0))
    prefix, made = dummy_fileset(args.dir, args.plink_samples, args.plink_snps, plink2)
    size = os.path.getsize(prefix + ".bed")
    print(f"\nplink2 --dummy fileset {prefix} ({'made now' if made else 'reused'}): {args.plink_samples} samples x "
          f"{args.plink_snps} sites, .bed {size / 2**20:.1f} MiB; {cpus} processors available")
    out = os.path.join(args.dir, "plink2_out")
    print(f"{'T':>3s} {'operation':44s} {'kelpra s':>10s} {'plink2 s':>10s} {'plink2/kelpra':>14s}")
    checked = None
    for t in threads:
        if t > cpus:
            print(f"{t:3d} skipped: only {cpus} processors")
            continue
        child = subprocess.run([*pinned(t), sys.executable, "-c", KELPRA_CHILD, prefix, str(args.repeat),
                                *map(str, PREPARE_ARGS)], check=True, capture_output=True, text=True)
        k = json.loads(child.stdout)
        assert k["cpus"] == t, k["cpus"]
        cmd = [*pinned(t), plink2, "--bfile", prefix, "--freq", "--missing", "--threads", str(t), "--out", out]
        subprocess.run(cmd, check=True, capture_output=True)  # warm-up
        times = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            subprocess.run(cmd, check=True, capture_output=True)
            times.append(time.perf_counter() - t0)
        tp = statistics.median(times)
        if checked is None:
            checked = check_against_plink2(prefix, out)
        for name, label in (("scan", "scan_bed_2bit_packed_stats"),
                            ("prepare", "prepare_bed_2bit_packed(maf %g, miss %g)" % PREPARE_ARGS)):
            tk = statistics.median(k[name])
            print(f"{t:3d} {label:44s} {tk:10.4f} {tp:10.4f} {tp / tk:14.2f}")
    if checked is not None:
        print(f"agreement with plink2: max |maf difference| {checked[0]:.2e}, "
              f"max |missing-rate difference| {checked[1]:.2e}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=4001)
    ap.add_argument("--snps", type=int, default=50000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "kelpra_bench_packed"),
                    help="folder of the plink2 --dummy fileset (kept for later runs)")
    ap.add_argument("--plink-samples", type=int, default=10000)
    ap.add_argument("--plink-snps", type=int, default=100000)
    ap.add_argument("--threads", default="2,8", help="thread counts of the plink2 comparison")
    ap.add_argument("--only", choices=("numpy", "plink2"))
    args = ap.parse_args()
    if args.only != "plink2":
        numpy_part(args)
    if args.only != "numpy":
        plink2_part(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
