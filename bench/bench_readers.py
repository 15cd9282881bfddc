"""Chunk readers against baselines on the same data, one run, same thread count.

  VcfChunkReader over a gzip VCF   vs  plink2 --vcf ... --make-bed
                                   vs  a plain Python/NumPy parse of the same file
  BedChunkReader over the fileset  vs  a NumPy table decode of the .bed bytes

Usage: python bench/bench_readers.py [--samples 2000] [--sites 100000] [--threads 8]
The data are made with plink2 --dummy in a temporary folder."""
import argparse
import gzip
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

import kelpra


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, capture_output=True)


def kelpra_vcf(path, chunk):
    r = kelpra.VcfChunkReader(path, fill_missing=False)
    n = 0
    while (c := r.next_chunk(chunk)) is not None:
        n += c[0].shape[0]
    return n


CALL = {b"0/0": 0.0, b"0/1": 1.0, b"1/0": 1.0, b"1/1": 2.0, b"0|0": 0.0, b"0|1": 1.0, b"1|0": 1.0, b"1|1": 2.0}


def numpy_vcf(path, chunk):
    """Plain Python/NumPy: split each line, map the calls through a table."""
    n = 0
    rows = []
    with gzip.open(path, "rb") as f:
        for line in f:
            if line.startswith(b"#"):
                continue
            fields = line.rstrip(b"\n").split(b"\t")
            calls = np.array(fields[9:])
            gt = np.char.partition(calls, b":")[:, 0]
            rows.append(np.vectorize(lambda c: CALL.get(c, -9.0), otypes=[np.float32])(gt))
            if len(rows) == chunk:
                n += np.stack(rows).shape[0]
                rows = []
    return n + len(rows)


def kelpra_bed(prefix, chunk):
    r = kelpra.BedChunkReader(prefix, fill_missing=False)
    n = 0
    while (c := r.next_chunk(chunk)) is not None:
        n += c[0].shape[0]
    return n


def numpy_bed(prefix, n_samples, chunk):
    """NumPy: a 256 x 4 byte table over the mapped .bed rows, chunk by chunk."""
    table = np.array([[[0.0, -9.0, 1.0, 2.0][(b >> (2 * k)) & 3] for k in range(4)] for b in range(256)],
                     np.float32)
    bps = (n_samples + 3) // 4
    raw = np.memmap(prefix + ".bed", np.uint8, "r", offset=3).reshape(-1, bps)
    n = 0
    for s in range(0, raw.shape[0], chunk):
        block = table[raw[s:s + chunk]].reshape(-1, bps * 4)[:, :n_samples]
        n += block.shape[0]
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--sites", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--chunk", type=int, default=4096)
    ap.add_argument("--numpy-sites", type=int, default=5000,
                    help="sites parsed by the slow Python baseline (its time is scaled to --sites)")
    a = ap.parse_args()
    plink2 = shutil.which("plink2")
    if plink2 is None:
        raise SystemExit("plink2 is needed to make the data")
    d = tempfile.mkdtemp(prefix="kp_bench_readers_")
    try:
        run([plink2, "--dummy", str(a.samples), str(a.sites), "0.02", "acgt", "--seed", "1", "--threads",
             str(a.threads), "--make-bed", "--out", "d"], d)
        run([plink2, "--bfile", "d", "--threads", str(a.threads), "--export", "vcf", "bgz", "--out", "d"], d)
        vcf = os.path.join(d, "d.vcf.gz")
        prefix = os.path.join(d, "d")
        size_mb = os.path.getsize(vcf) / 2**20
        print(f"data: {a.samples} samples x {a.sites} sites; gzip VCF {size_mb:.0f} MiB; threads {a.threads}")

        t_kp, n = timed(lambda: kelpra_vcf(vcf, a.chunk))
        t_pl, _ = timed(lambda: run([plink2, "--vcf", vcf, "--threads", str(a.threads), "--make-bed",
                                     "--out", "p"], d))
        small = os.path.join(d, "small.vcf.gz")
        with gzip.open(vcf, "rb") as src, gzip.open(small, "wb", compresslevel=1) as dst:
            kept = 0
            for line in src:
                if not line.startswith(b"#"):
                    kept += 1
                    if kept > a.numpy_sites:
                        break
                dst.write(line)
        t_np_small, _ = timed(lambda: numpy_vcf(small, a.chunk))
        t_np = t_np_small * a.sites / a.numpy_sites
        print(f"VcfChunkReader: {t_kp:.2f} s ({n} sites)")
        print(f"  plink2 --vcf --make-bed: {t_pl:.2f} s   ratio plink2/kelpra = {t_pl / t_kp:.2f}")
        print(f"  Python/NumPy parse: {t_np:.1f} s (from {a.numpy_sites} sites)   ratio numpy/kelpra = "
              f"{t_np / t_kp:.1f}")

        t_kb, nb = timed(lambda: kelpra_bed(prefix, a.chunk), repeat=3)
        t_nb, _ = timed(lambda: numpy_bed(prefix, a.samples, a.chunk), repeat=3)
        print(f"BedChunkReader: {t_kb:.3f} s ({nb} sites)")
        print(f"  NumPy table decode: {t_nb:.3f} s   ratio numpy/kelpra = {t_nb / t_kb:.2f}")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
