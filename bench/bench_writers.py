"""Chunk writers and the table loader against baselines on the same data, in
one run, ratios printed.

    python bench/bench_writers.py [--samples 2000] [--sites 100000] [--threads 2 8] [--repeat 3]
                                  [--cases plink vcf vcf.gz table]

The data: a `plink2 --dummy N M acgt` fileset in a temporary folder, decoded
once into int8 chunks of --chunk sites (-9 missing) that every writer case
gets from memory. Each thread count runs in a child process pinned to that
many processors before kelpra starts its pool (the writers compress on the
process-wide pool and take no thread count); plink2 gets --threads with the
same number and inherits the pinning. Cases:

- PlinkStreamWriter against a vectorised NumPy packer writing the same
  .bed bytes (checked equal);
- plain VcfStreamWriter against `plink2 --bfile d --export vcf`;
- gzip VcfStreamWriter (one level-6 member) against `plink2 --export vcf bgz`;
- load_gwas_triplet_fast against pandas.read_csv(usecols=...) plus the same
  filters, on a 10^6-row table written by GwasAssocTsvWriter.

Figures are medians of --repeat runs (the gzip cases run once), with the
source in the page cache. Peak memory of the children is not measured here;
use /usr/bin/time -v on a child for that.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def child(a):
    cpus = sorted(os.sched_getaffinity(0))[: a.child]
    os.sched_setaffinity(0, cpus)
    import numpy as np
    import kelpra

    plink2 = shutil.which("plink2")
    work = a.dir
    src = os.path.join(work, "d")
    ids = [line.split()[1] for line in open(src + ".fam")]
    n = len(ids)
    bps = (n + 3) // 4
    raw = np.fromfile(src + ".bed", np.uint8, offset=3).reshape(-1, bps)
    lut = np.array([[[0, -9, 1, 2][(b >> (2 * k)) & 3] for k in range(4)] for b in range(256)], np.int8)
    geno = lut[raw].reshape(raw.shape[0], bps * 4)[:, :n]
    sites = kelpra.load_site_info(src)
    chunks = [(np.ascontiguousarray(geno[s:s + a.chunk]), sites[s:s + a.chunk]) for s in range(0, len(sites), a.chunk)]
    T = a.child
    out = {}

    def write_plink():
        w = kelpra.PlinkStreamWriter(os.path.join(work, f"k{T}"), ids, None)
        for g, s in chunks:
            w.write_chunk(g, s)
        w.close()
        del w

    codes = np.array([1] * 256, np.uint8)
    codes[0], codes[1], codes[2] = 0, 2, 3

    def numpy_plink():
        pad = (-n) % 4
        with open(os.path.join(work, f"n{T}.bed"), "wb") as f:
            f.write(b"\x6c\x1b\x01")
            for g, _ in chunks:
                c = codes[g.view(np.uint8)]
                if pad:
                    c = np.concatenate([c, np.ones((c.shape[0], pad), np.uint8)], axis=1)
                q = c.reshape(c.shape[0], -1, 4)
                f.write((q[:, :, 0] | (q[:, :, 1] << 2) | (q[:, :, 2] << 4) | (q[:, :, 3] << 6)).tobytes())

    same = True
    if "plink" in a.cases:
        out["plink"] = (timed(write_plink, a.repeat), timed(numpy_plink, a.repeat))
        same = open(os.path.join(work, f"k{T}.bed"), "rb").read() == open(os.path.join(work, f"n{T}.bed"), "rb").read()

    def write_vcf(path):
        w = kelpra.VcfStreamWriter(path, ids)
        for g, s in chunks:
            w.write_chunk(g, s)
        w.close()

    def peer(args):
        subprocess.run([plink2, "--bfile", src, "--threads", str(T), *args], check=True, capture_output=True, cwd=work)

    if "vcf" in a.cases:
        out["vcf"] = (timed(lambda: write_vcf(os.path.join(work, f"k{T}.vcf")), a.repeat),
                      timed(lambda: peer(["--export", "vcf", "--out", f"p{T}"]), a.repeat))
        os.remove(os.path.join(work, f"k{T}.vcf"))
    if "vcf.gz" in a.cases:
        out["vcf.gz"] = (timed(lambda: write_vcf(os.path.join(work, f"k{T}.vcf.gz")), 1),
                         timed(lambda: peer(["--export", "vcf", "bgz", "--out", f"p{T}"]), 1))

    table = os.path.join(work, "assoc.tsv")
    cols = ["chrom", "pos", "pwald"]

    def kelpra_table():
        return kelpra.load_gwas_triplet_fast(table, ["chrom"], ["pos"], ["pwald"])

    def pandas_table():
        import pandas as pd
        df = pd.read_csv(table, sep="\t", usecols=cols, dtype={"chrom": str})
        keep = df["pwald"].notna() & (df["pwald"] > 0) & (df["pwald"] <= 1) & np.isfinite(df["pos"])
        df = df[keep]
        return df["chrom"].tolist(), df["pos"].tolist(), df["pwald"].tolist()

    if "table" in a.cases:
        try:
            import pandas  # noqa: F401
            out["table"] = (timed(kelpra_table, a.repeat), timed(pandas_table, a.repeat))
        except ImportError:
            out["table"] = None
    print(repr((out, same)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--sites", type=int, default=100000)
    ap.add_argument("--chunk", type=int, default=5000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cases", nargs="+", default=["plink", "vcf", "vcf.gz", "table"],
                    choices=["plink", "vcf", "vcf.gz", "table"])
    ap.add_argument("--dir", default=None)
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a)

    plink2 = shutil.which("plink2")
    if not plink2:
        sys.exit("plink2 is needed to make the data")
    work = a.dir or tempfile.mkdtemp(prefix="kp_bench_writers_")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "d")
    if not os.path.exists(src + ".bed"):
        subprocess.run([plink2, "--dummy", str(a.samples), str(a.sites), "acgt", "--seed", "3", "--make-bed",
                        "--out", src], check=True, capture_output=True)
    table = os.path.join(work, "assoc.tsv")
    if not os.path.exists(table):
        import numpy as np
        import kelpra
        rng = np.random.default_rng(1)
        m = 1_000_000
        w = kelpra.GwasAssocTsvWriter(table)
        for s in range(0, m, 100_000):
            k = min(100_000, m - s)
            sites = [kelpra.SiteInfo(str(1 + (s + i) // 50_000), 1000 + s + i, "A", "G") for i in range(k)]
            res = np.column_stack([rng.normal(size=k), rng.random(k), rng.random(k), rng.random(k)])
            w.write_chunk(sites, rng.random(k).astype(np.float32) / 2, res)
        w.close()

    print(f"data: {a.samples} samples x {a.sites} sites, chunks of {a.chunk} sites; table of 10^6 rows; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"{'case':40s} {'T':>2s} {'kelpra s':>9s} {'peer s':>9s} {'ratio':>7s}")
    for T in a.threads:
        res = subprocess.run([sys.executable, __file__, "--dir", work, "--child", str(T), "--chunk", str(a.chunk),
                              "--repeat", str(a.repeat), "--cases", *a.cases], check=True, capture_output=True, text=True)
        out, same = eval(res.stdout.strip().splitlines()[-1])
        names = {"plink": "PlinkStreamWriter vs NumPy packer", "vcf": "VCF plain vs plink2 --export vcf",
                 "vcf.gz": "VCF gzip vs plink2 --export vcf bgz",
                 "table": "load_gwas_triplet_fast vs pandas"}
        for key, label in names.items():
            if key not in out:
                continue
            if out[key] is None:
                print(f"{label:40s} {T:2d}  (pandas not installed)")
                continue
            k, p = out[key]
            print(f"{label:40s} {T:2d} {k:9.2f} {p:9.2f} {p / k:6.2f}x")
        if not same:
            print("  warning: the NumPy packer's .bed differs from the writer's")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
