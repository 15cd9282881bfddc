"""Conversion and merging against plink2 and PLINK 1.9 on the same data, in
one run, ratios printed.

    python bench/bench_convert.py [--samples 2000] [--sites 100000] [--threads 2 8] [--repeat 1]
                                  [--cases merge vcf vcfgz_in vcfgz_out]

The data: a `plink2 --dummy N M acgt` fileset in a temporary folder, its two
sample halves (`plink2 --keep`), and its VCF.gz (`plink2 --export vcf bgz`).
Each thread count runs in a child process pinned to that many processors
before kelpra starts its pools; kelpra gets threads=T and the peers
--threads T. Cases:

- merge_genotypes of the two halves against `plink1.9 --bfile a --bmerge b --make-bed`;
- convert_genotypes PLINK -> plain VCF against `plink2 --export vcf`;
- convert_genotypes VCF.gz -> PLINK against `plink2 --vcf x.vcf.gz --make-bed`;
- convert_genotypes PLINK -> VCF.gz (one level-6 member) against `plink2 --export vcf bgz`.

Figures are medians of --repeat runs with the inputs in the page cache.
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
    import kelpra

    T = a.child
    w = a.dir
    plink2 = shutil.which("plink2")
    plink19 = shutil.which("plink1.9") or shutil.which("plink")

    def peer(binary, args):
        subprocess.run([binary, "--threads", str(T), *args], check=True, capture_output=True, cwd=w)

    p = lambda name: os.path.join(w, name)
    cases = {
        "merge": (lambda: kelpra.merge_genotypes([p("a"), p("b")], p(f"km{T}")),
                  lambda: peer(plink19, ["--bfile", "a", "--bmerge", "b", "--make-bed", "--out", f"pm{T}"])),
        "vcf": (lambda: kelpra.convert_genotypes(p("d"), p(f"kv{T}.vcf"), threads=T),
                lambda: peer(plink2, ["--bfile", "d", "--export", "vcf", "--out", f"pv{T}"])),
        "vcfgz_in": (lambda: kelpra.convert_genotypes(p("x.vcf.gz"), p(f"kb{T}"), threads=T),
                     lambda: peer(plink2, ["--vcf", "x.vcf.gz", "--make-bed", "--out", f"pb{T}"])),
        "vcfgz_out": (lambda: kelpra.convert_genotypes(p("d"), p(f"kz{T}.vcf.gz"), threads=T),
                      lambda: peer(plink2, ["--bfile", "d", "--export", "vcf", "bgz", "--out", f"pz{T}"])),
    }
    out = {key: (timed(k, a.repeat), timed(q, a.repeat)) for key, (k, q) in cases.items() if key in a.cases}
    print(repr(out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--sites", type=int, default=100000)
    ap.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--cases", nargs="+", default=["merge", "vcf", "vcfgz_in", "vcfgz_out"],
                    choices=["merge", "vcf", "vcfgz_in", "vcfgz_out"])
    ap.add_argument("--dir", default=None)
    ap.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a)

    plink2 = shutil.which("plink2")
    plink19 = shutil.which("plink1.9") or shutil.which("plink")
    if not plink2 or not plink19:
        sys.exit("plink2 and PLINK 1.9 are needed")
    w = a.dir or tempfile.mkdtemp(prefix="kp_bench_convert_")
    os.makedirs(w, exist_ok=True)

    def run(args):
        subprocess.run(args, check=True, capture_output=True, cwd=w)

    if not os.path.exists(os.path.join(w, "d.bed")):
        run([plink2, "--dummy", str(a.samples), str(a.sites), "acgt", "--seed", "5", "--make-bed", "--out", "d"])
    if not os.path.exists(os.path.join(w, "b.bed")):
        fam = [line.split()[:2] for line in open(os.path.join(w, "d.fam"))]
        half = len(fam) // 2
        for name, part in (("a", fam[:half]), ("b", fam[half:])):
            with open(os.path.join(w, name + ".keep"), "w") as f:
                f.writelines(f"{x}\t{y}\n" for x, y in part)
            run([plink2, "--bfile", "d", "--keep", name + ".keep", "--make-bed", "--out", name])
    if not os.path.exists(os.path.join(w, "x.vcf.gz")):
        run([plink2, "--bfile", "d", "--export", "vcf", "bgz", "--out", "x"])

    print(f"data: {a.samples} samples x {a.sites} sites; halves of {a.samples // 2} samples; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"{'case':44s} {'T':>2s} {'kelpra s':>9s} {'peer s':>9s} {'peer/kelpra':>12s}")
    labels = {"merge": "merge of two halves vs plink1.9 --bmerge",
              "vcf": "PLINK -> VCF vs plink2 --export vcf",
              "vcfgz_in": "VCF.gz -> PLINK vs plink2 --vcf --make-bed",
              "vcfgz_out": "PLINK -> VCF.gz vs plink2 --export vcf bgz"}
    for T in a.threads:
        res = subprocess.run([sys.executable, __file__, "--dir", w, "--child", str(T), "--repeat", str(a.repeat),
                              "--cases", *a.cases], check=True, capture_output=True, text=True)
        out = eval(res.stdout.strip().splitlines()[-1])
        for key, label in labels.items():
            if key not in out:
                continue
            k, p = out[key]
            print(f"{label:44s} {T:2d} {k:9.2f} {p:9.2f} {p / k:11.2f}x")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
