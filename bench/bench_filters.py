"""PLINK-to-PLINK filters: kelpra against plink2 and PLINK 1.9 --make-bed with
the same filters on the same fileset, in one run, ratios printed.

    PYTHONPATH=build/dev python bench/bench_filters.py [--samples 10000] [--snps 100000] [--threads 4] [--repeat 2]

The fileset comes from `plink2 --dummy` (5 % missing) in a temporary folder.
The process is pinned to --threads processors before kelpra starts its
worker pool (the filters run on the process-wide pool and take no thread
count); plink2 and PLINK 1.9 get --threads with the same number and inherit
the pinning. Cases:

- quality filter: bed_mmap_filter_to_plink_vexo(maf 0.01, missing 0.1)
  against `--maf 0.01 --geno 0.1 --make-bed`;
- keep/extract: bed_filter_to_plink_vexo with every other sample (ascending)
  and a block of sites against `--keep --extract --make-bed`;
- arbitrary sample order: bed_filter_to_plink_vexo with the same samples
  shuffled against `--keep --indiv-sort f --extract --make-bed` (plink2).

Each figure is the best of --repeat runs with the source in the page cache;
outputs are written into the same folder. The written site counts are
printed beside the times.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--snps", type=int, default=100000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one)")
    a = ap.parse_args()

    cpus = sorted(os.sched_getaffinity(0))[: a.threads]
    os.sched_setaffinity(0, cpus)
    import numpy as np
    import kelpra  # worker pool sized after the pinning

    plink2 = shutil.which("plink2")
    plink19 = shutil.which("plink1.9") or shutil.which("plink")
    if not plink2:
        sys.exit("plink2 is needed to make the data")
    work = a.dir or tempfile.mkdtemp(prefix="kp_bench_filters_")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "src")
    if not os.path.exists(src + ".bed"):
        subprocess.run([plink2, "--dummy", str(a.samples), str(a.snps), "0.05", "--seed", "7", "--threads",
                        str(a.threads), "--make-bed", "--out", src], check=True, capture_output=True)
    with open(src + ".bed", "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    ids = [line.split()[1] for line in open(src + ".fam")]
    bim = [line.split() for line in open(src + ".bim")]
    keep_cols = list(range(0, len(ids), 2))
    lo, hi = len(bim) // 10, (len(bim) * 6) // 10
    with open(os.path.join(work, "keep.txt"), "w") as f:
        f.writelines(f"0\t{ids[c]}\n" for c in keep_cols)
    shuffled = [keep_cols[i] for i in np.random.default_rng(1).permutation(len(keep_cols))]
    with open(os.path.join(work, "keep_shuffled.txt"), "w") as f:
        f.writelines(f"0\t{ids[c]}\n" for c in shuffled)
    with open(os.path.join(work, "extract.txt"), "w") as f:
        f.writelines(f"{r[1]}\n" for r in bim[lo:hi])
    chrom = bim[lo][0]
    site_range = [(chrom, int(bim[lo][3]), int(bim[hi - 1][3]))]
    assert all(r[0] == chrom for r in bim[lo:hi])

    def best(fn):
        t = []
        for _ in range(a.repeat):
            t0 = time.perf_counter()
            out = fn()
            t.append(time.perf_counter() - t0)
        return min(t), out

    def peer(binary, args, out):
        def run():
            subprocess.run([binary, "--bfile", src, "--threads", str(a.threads), *args, "--make-bed", "--out", out],
                           check=True, capture_output=True)
            return sum(1 for _ in open(out + ".bim"))
        return run

    o = lambda name: os.path.join(work, name)
    size_mb = os.path.getsize(src + ".bed") / 1e6
    print(f"fileset: {a.samples} samples x {a.snps} SNPs ({size_mb:.0f} MB .bed), threads={a.threads}")

    cases = [
        ("maf 0.01 + geno 0.1 (all samples)",
         lambda: kelpra.bed_mmap_filter_to_plink_vexo(src, o("kp_qc"), maf_threshold=0.01, max_missing_rate=0.1)[0],
         [("plink2", peer(plink2, ["--maf", "0.01", "--geno", "0.1"], o("p2_qc"))),
          ("plink1.9", peer(plink19, ["--maf", "0.01", "--geno", "0.1"], o("p19_qc")) if plink19 else None)]),
        ("keep every other sample + extract 50% sites",
         lambda: kelpra.bed_filter_to_plink_vexo(src, o("kp_ke"), sample_ids=[ids[c] for c in keep_cols],
                                                 ranges=site_range)[0],
         [("plink2", peer(plink2, ["--keep", o("keep.txt"), "--extract", o("extract.txt")], o("p2_ke"))),
          ("plink1.9", peer(plink19, ["--keep", o("keep.txt"), "--extract", o("extract.txt")], o("p19_ke"))
           if plink19 else None)]),
        ("same samples shuffled + extract",
         lambda: kelpra.bed_filter_to_plink_vexo(src, o("kp_sh"), sample_ids=[ids[c] for c in shuffled],
                                                 ranges=site_range)[0],
         [("plink2", peer(plink2, ["--keep", o("keep_shuffled.txt"), "--indiv-sort", "f", o("keep_shuffled.txt"),
                                   "--extract", o("extract.txt")], o("p2_sh")))]),
    ]
    for title, kp_fn, peers in cases:
        t_kp, n_kp = best(kp_fn)
        print(f"\n{title}\n  kelpra    {t_kp:8.3f} s  ({n_kp} sites written)")
        for name, fn in peers:
            if fn is None:
                continue
            t, n = best(fn)
            print(f"  {name:9s} {t:8.3f} s  ({n} sites written)  ratio {name}/kelpra = {t / t_kp:5.2f}")


if __name__ == "__main__":
    main()
