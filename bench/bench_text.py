"""Text and compressed input: kelpra against plink2 and PLINK 1.9 on the same
files, in one run, ratios printed.

    python bench/bench_text.py [--threads 2,8] [--repeat 3] [--dir DIR]

Cases (the data come from `plink2 --dummy` in a temporary folder):

- quality filter: bed_mmap_filter_to_plink_vexo(maf 0.05, missing 0.1) on
  `plink2 --dummy 400 350000` against `--maf 0.05 --geno 0.1 --make-bed` of
  plink2 and PLINK 1.9, at each thread count;
- BGZF VCF: VcfChunkReader over the whole of `plink2 --dummy 2000 100000`
  exported with `--export vcf bgz`, against `plink2 --vcf ... --make-bed` at
  the first thread count;
- one-member gzip VCF: VcfChunkReader over the same VCF recompressed as a
  single gzip member, ISA-L's inflate against the zlib route
  (KELPRA_GZIP_INFLATE=zlib, the inflate the readers used before);
- with --before DIR (a folder holding another kelpra build, e.g. one
  installed with `pip install --target DIR` from an earlier commit), the VCF
  and filter cases run on that build too and the ratios before/now are
  printed;
- a .bim of 10 million lines: BedMmapReader(prefix) parses the whole .bim
  when it opens (`plink2 --dummy 4 10000000`), at the last thread count;
  the figure printed is lines per second.

Every kelpra case runs in a child process pinned to the first N processors
before kelpra starts its worker pool (the readers and the memory-mapped
filter take no thread count); the peers get --threads N and the same
pinning. Each figure is the median of --repeat runs with the inputs in the
page cache.
"""
import argparse
import gzip
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def pin(n):
    cpus = sorted(os.sched_getaffinity(0))[:n]
    return lambda: os.sched_setaffinity(0, cpus)


def kelpra_median(code, threads, repeat, env=None):
    """Median seconds of `code` (a Python body that sets `dt`) in a pinned child."""
    prog = "import time, kelpra\nts = []\nfor _ in range(%d):\n%s\n    ts.append(dt)\nprint(repr(ts))\n" % (
        repeat, "\n".join("    " + line for line in code.strip().splitlines()))
    out = subprocess.run([sys.executable, "-c", prog], check=True, capture_output=True, text=True,
                         preexec_fn=pin(threads), env=env)
    return statistics.median(eval(out.stdout.strip().splitlines()[-1]))


def peer_median(args, threads, repeat, cwd):
    ts = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(args, cwd=cwd, check=True, capture_output=True, preexec_fn=pin(threads))
        ts.append(time.perf_counter() - t0)
    return statistics.median(ts)


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="2,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one)")
    ap.add_argument("--bim-lines", type=int, default=10_000_000)
    ap.add_argument("--before", default=None, help="folder of an earlier kelpra build to compare with")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]
    plink2 = shutil.which("plink2")
    plink19 = shutil.which("plink1.9") or shutil.which("plink")
    if not plink2:
        sys.exit("plink2 is needed to make the data")
    work = a.dir or tempfile.mkdtemp(prefix="kp_bench_text_")
    os.makedirs(work, exist_ok=True)

    def make(args):
        subprocess.run([plink2, "--seed", "7", "--threads", "8"] + args, cwd=work, check=True, capture_output=True)

    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")

    # ------------------------------------------------------------ filter
    if not os.path.exists(os.path.join(work, "panel.bed")):
        make(["--dummy", "400", "350000", "--make-bed", "--out", "panel"])
    for ext in ("bed", "bim", "fam"):
        warm(os.path.join(work, "panel." + ext))
    src, out = os.path.join(work, "panel"), os.path.join(work, "kp_out")
    print("quality filter, 400 samples x 350,000 sites, maf 0.05, missing 0.1:")
    for n in threads:
        t_kp = kelpra_median(f"""
t0 = time.perf_counter()
kelpra.bed_mmap_filter_to_plink_vexo({src!r}, {out!r}, 0.05, 0.1)
dt = time.perf_counter() - t0""", n, a.repeat)
        peers = {"plink2": peer_median([plink2, "--bfile", "panel", "--maf", "0.05", "--geno", "0.1", "--make-bed",
                                        "--threads", str(n), "--out", "pl2_out"], n, a.repeat, work)}
        if plink19:
            peers["plink1.9"] = peer_median([plink19, "--bfile", "panel", "--maf", "0.05", "--geno", "0.1",
                                             "--make-bed", "--threads", str(n), "--out", "pl19_out"], n, a.repeat, work)
        fastest = min(peers, key=peers.get)
        kept = sum(1 for _ in open(out + ".bim"))
        if a.before:
            t_before = kelpra_median(f"""
t0 = time.perf_counter()
kelpra.bed_mmap_filter_to_plink_vexo({src!r}, {out!r}, 0.05, 0.1)
dt = time.perf_counter() - t0""", n, a.repeat, env=dict(os.environ, PYTHONPATH=a.before))
            print(f"  {n} threads: earlier build {t_before:.3f} s; before/now = {t_before / t_kp:.2f}")
        print(f"  {n} threads: kelpra {t_kp:.3f} s ({kept} sites kept), " +
              ", ".join(f"{k} {v:.3f} s" for k, v in peers.items()) +
              f"; {fastest}/kelpra = {peers[fastest] / t_kp:.2f}")

    # ------------------------------------------------------------ VCF
    vcf_bgz = os.path.join(work, "cohort.vcf.gz")
    if not os.path.exists(vcf_bgz):
        make(["--dummy", "2000", "100000", "--export", "vcf", "bgz", "--out", "cohort"])
    one = os.path.join(work, "one_member.vcf.gz")
    if not os.path.exists(one):
        with gzip.open(vcf_bgz, "rb") as f, open(one, "wb") as g:
            g.write(gzip.compress(f.read(), compresslevel=6))
    warm(vcf_bgz)
    warm(one)
    read_all = """
r = kelpra.VcfChunkReader({path!r}, fill_missing=False)
t0 = time.perf_counter()
while r.next_chunk(10000) is not None:
    pass
dt = time.perf_counter() - t0"""
    n = threads[0]
    t_kp = kelpra_median(read_all.format(path=vcf_bgz), n, a.repeat)
    t_pl = peer_median([plink2, "--vcf", "cohort.vcf.gz", "--make-bed", "--threads", str(n), "--out", "vcf_pl2"],
                       n, a.repeat, work)
    print(f"VcfChunkReader, BGZF VCF 2000 samples x 100,000 sites, {n} threads: kelpra {t_kp:.3f} s, "
          f"plink2 --vcf --make-bed {t_pl:.3f} s; plink2/kelpra = {t_pl / t_kp:.2f}")
    t_isal = kelpra_median(read_all.format(path=one), n, a.repeat)
    env = dict(os.environ, KELPRA_GZIP_INFLATE="zlib")
    t_zlib = kelpra_median(read_all.format(path=one), n, a.repeat, env=env)
    print(f"VcfChunkReader, one-member gzip VCF: ISA-L {t_isal:.3f} s, zlib route {t_zlib:.3f} s; "
          f"zlib/ISA-L = {t_zlib / t_isal:.2f}")
    t_bz = kelpra_median(read_all.format(path=vcf_bgz), n, a.repeat, env=env)
    print(f"VcfChunkReader, BGZF VCF on the zlib route: {t_bz:.3f} s; zlib/ISA-L = {t_bz / t_kp:.2f}")
    if a.before:
        old = dict(os.environ, PYTHONPATH=a.before)
        b_one = kelpra_median(read_all.format(path=one), n, a.repeat, env=old)
        b_bgz = kelpra_median(read_all.format(path=vcf_bgz), n, a.repeat, env=old)
        print(f"VcfChunkReader on the earlier build: one-member {b_one:.3f} s (before/now = {b_one / t_isal:.2f}), "
              f"BGZF {b_bgz:.3f} s (before/now = {b_bgz / t_kp:.2f})")

    # ------------------------------------------------------------ .bim
    big = os.path.join(work, "wide")
    if not os.path.exists(big + ".bim"):
        make(["--dummy", "4", str(a.bim_lines), "--make-bed", "--out", "wide"])
    for ext in ("bed", "bim"):
        warm(big + "." + ext)
    n = threads[-1]
    t_bim = kelpra_median(f"""
t0 = time.perf_counter()
r = kelpra.BedMmapReader({big!r})
dt = time.perf_counter() - t0
del r""", n, a.repeat)
    print(f".bim of {a.bim_lines:,} lines parsed by BedMmapReader at {n} threads: {t_bim:.3f} s, "
          f"{a.bim_lines / t_bim / 1e6:.1f} million lines/s")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
