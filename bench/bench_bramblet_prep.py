"""Rule-input preparation (bramblet_prepare_input_bin, mode bin) against a
NumPy route and against plink2's conversion of the same VCF, in one run,
ratios printed.

    python bench/bench_bramblet_prep.py [--samples 5000] [--sites 100000] [--threads 2 8] [--repeat 1]
                                        [--cases plink vcf]

The data: a `plink2 --dummy N M acgt` fileset in a temporary folder (or
--dir) and its VCF.gz (`plink2 --export vcf bgz`). Each thread count runs in
a child process pinned to that many processors before kelpra starts its
pool; kelpra gets threads=T, plink2 --threads T. Cases:

- plink: the fileset -> rule-input file, against a NumPy route over the same
  .bed (decode the codes, orient each row to its minor allele, class, het
  rule and majority, np.packbits(bitorder="little"), write), blocks of 4096
  rows; NumPy is given nothing of the threads;
- vcf: the VCF.gz -> rule-input file, against `plink2 --vcf x.vcf.gz
  --make-bed --threads T` of the same file.

The NumPy route writes the .bin alone (no sidecars); kelpra writes the .bin,
.bin.id and .bin.site. Figures are medians of --repeat runs with the inputs
in the page cache (the first run of each thread count warms it).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def timed(fn, repeat):
    fn()  # page cache, pools
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def numpy_route(prefix, out, het=0.05):
    n = sum(1 for line in open(prefix + ".fam") if line.strip())
    bps = (n + 3) // 4
    bed = np.fromfile(prefix + ".bed", dtype=np.uint8, offset=3)
    rows = bed.reshape(-1, bps)
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    kept = 0
    with open(out, "wb") as f:
        f.write(b"KPBIN001" + bytes(24))
        for s in range(0, rows.shape[0], 4096):
            codes = ((rows[s:s + 4096, :, None] >> shifts) & 3).reshape(-1, bps * 4)[:, :n]
            missing, hetc, alt = codes == 1, codes == 2, codes == 3
            n_miss, n_het, n_alt = missing.sum(1), hetc.sum(1), alt.sum(1)
            obs = n - n_miss
            flip = (n_het + 2 * n_alt) > obs  # p > 0.5
            n_ref = obs - n_het - n_alt
            c2 = np.where(flip, n_ref, n_alt)
            c0 = np.where(flip, n_alt, n_ref)
            keep = (obs > 0) & ~(n_het.astype(np.float32) / np.maximum(obs, 1).astype(np.float32) > np.float32(het))
            majority = c2 > c0
            class2 = np.where(flip[:, None], codes == 0, alt)
            bits = class2 | ((hetc | missing) & majority[:, None])
            packed = np.packbits(bits[keep], axis=1, bitorder="little")
            f.write(packed.tobytes())
            kept += int(keep.sum())
        f.seek(8)
        f.write(np.array([kept, n], dtype="<u8").tobytes())
    return kept


def child(a):
    cpus = sorted(os.sched_getaffinity(0))[: a.child]
    os.sched_setaffinity(0, cpus)
    import kelpra

    T = a.child
    w = a.dir
    p = lambda name: os.path.join(w, name)
    plink2 = shutil.which("plink2")

    def peer(args):
        subprocess.run([plink2, "--threads", str(T), *args], check=True, capture_output=True, cwd=w)

    cases = {
        "plink": (lambda: kelpra.bramblet_prepare_input_bin(p("d"), p(f"k{T}.bin"), threads=T),
                  lambda: numpy_route(p("d"), p(f"n{T}.bin"))),
        "vcf": (lambda: kelpra.bramblet_prepare_input_bin(p("x.vcf.gz"), p(f"kv{T}.bin"), threads=T),
                lambda: peer(["--vcf", "x.vcf.gz", "--make-bed", "--out", f"pb{T}"])),
    }
    out = {key: (timed(k, a.repeat), timed(q, a.repeat)) for key, (k, q) in cases.items() if key in a.cases}
    if "plink" in out:
        # Same rows kept as kelpra's file (the NumPy route has no sidecars).
        kb, nb = open(p(f"k{T}.bin"), "rb").read(), open(p(f"n{T}.bin"), "rb").read()
        out["plink_same"] = kb == nb
    print(repr(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--sites", type=int, default=100000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--cases", nargs="+", default=["plink", "vcf"], choices=["plink", "vcf"])
    ap.add_argument("--dir", default=None)
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a)

    plink2 = shutil.which("plink2")
    if not plink2:
        sys.exit("plink2 is needed")
    w = a.dir or tempfile.mkdtemp(prefix="kp_bench_bramblet_")
    os.makedirs(w, exist_ok=True)

    def run(args):
        subprocess.run(args, check=True, capture_output=True, cwd=w)

    if not os.path.exists(os.path.join(w, "d.bed")):
        run([plink2, "--dummy", str(a.samples), str(a.sites), "acgt", "--seed", "5", "--make-bed", "--out", "d"])
    if "vcf" in a.cases and not os.path.exists(os.path.join(w, "x.vcf.gz")):
        run([plink2, "--bfile", "d", "--export", "vcf", "bgz", "--out", "x"])

    print(f"data: {a.samples} samples x {a.sites} sites ({a.samples * a.sites / 1e8:.1f}e8 genotypes); "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"{'case':46s} {'T':>2s} {'kelpra s':>9s} {'other s':>9s} {'other/kelpra':>13s}")
    labels = {"plink": "PLINK -> rule input vs NumPy route",
              "vcf": "VCF.gz -> rule input vs plink2 --vcf --make-bed"}
    for T in a.threads:
        res = subprocess.run([sys.executable, __file__, "--dir", w, "--child", str(T), "--repeat", str(a.repeat),
                              "--cases", *a.cases], check=True, capture_output=True, text=True)
        out = eval(res.stdout.strip().splitlines()[-1])
        for key, label in labels.items():
            if key not in out:
                continue
            k, o = out[key]
            print(f"{label:46s} {T:2d} {k:9.3f} {o:9.3f} {o / k:12.2f}x")
        if "plink_same" in out:
            print(f"  kelpra's .bin equals the NumPy route's: {out['plink_same']}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
