"""Window scan benchmark: kelpra's window scans (one beam search per
chromosome window, windows built natively) against a Python loop that
builds the same windows and calls beam_search_and_binary_mcc_bin_indices
once per window.

    PYTHONPATH=build/x python bench/bench_beam_scan.py
    PYTHONPATH=build/x python bench/bench_beam_scan.py --rows 20000 --samples 1000

Data: --rows rows x --samples samples (density 0.3) on --chroms chromosomes,
sites --spacing bp apart, with a .bin.id and a .site.tsv beside the file; a
binary response planted on three neighbouring rows of chromosome 5 (their
AND, 95% of it positive and 2% of the rest).
Extension 50,000, default step (25,000), max_pick 3, beam 5.

Each timing runs in a fresh process under `taskset -c 0-1` and
`taskset -c 0-7`, best of --repeat runs, after one warm-up call that starts
the process-wide pool and writes the resolver's cached site list:
  scan      beam_scan_windows_binary_mcc_bin(bin, y, extension=50000)
  bramblet  bramblet_scan_windows_bin(..., response="binary",
            enforce_feature_exclusion=False): the same cores, so the same
            picks; and with the exclusion on (its own search, serial)
  loop      Python: read the .site.tsv, build the windows per chromosome
            (np.searchsorted per centre, duplicates dropped as the scan
            drops them), call beam_search_and_binary_mcc_bin_indices(bin, y,
            rows) per window and keep the tolerant best; its window-building
            part is also printed alone.
Printed: each time, and loop / kelpra (above 1: kelpra is faster). Before
timing, the script checks that the loop's windows, per-window picks and
best window equal the scan's summaries."""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from tests.stats.beam.binfile import write_bin  # noqa: E402

EXT = 50_000


def make_data(d, n_rows, n, n_chrom, spacing, seed=1):
    rng = np.random.default_rng(seed)
    X = (rng.random((n_rows, n)) < 0.3).astype(np.uint8)
    per = n_rows // n_chrom
    plant = [4 * per + per // 2 + k for k in range(3)]
    rule = np.logical_and.reduce(X[plant].astype(bool))
    y = np.where(rule, rng.random(n) < 0.95, rng.random(n) < 0.02).astype(np.uint8)
    path = write_bin(os.path.join(d, "scan.bin"), X)
    with open(os.path.join(d, "scan.bin.id"), "w") as f:
        f.writelines(f"s{i}\n" for i in range(n))
    with open(os.path.join(d, "scan.site.tsv"), "w") as f:
        for r in range(n_rows):
            c = min(r // per, n_chrom - 1)
            f.write(f"chr{c + 1}\t{(r - c * per + 1) * spacing}\tA\tC\n")
    np.save(os.path.join(d, "y.npy"), y)
    return path


CHILD = r"""
import sys, time
import numpy as np
import kelpra
path, mode, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
y = np.load(path[:-len("scan.bin")] + "y.npy")
EXT = {ext}


def build_windows():
    toks = open(path[:-4] + ".site.tsv").read().split()
    chrom = toks[0::4]
    pos = np.array(toks[1::4], dtype=np.int64)
    wins = []
    labels = list(dict.fromkeys(chrom))
    chrom_arr = np.array(chrom)
    step = max(EXT // 2, 1)
    for lab in labels:
        rows = np.flatnonzero(chrom_arr == lab)
        order = np.lexsort((rows, pos[rows]))
        rows, p = rows[order], pos[rows][order]
        first, last = int(p[0]), int(p[-1])
        centres = np.arange(first, last + step, step)
        centres = centres[(centres == first) | (centres - step < last)]
        lo = np.searchsorted(p, np.maximum(centres - EXT, first), "left")
        hi = np.searchsorted(p, np.minimum(centres + EXT, last), "right")
        prev = None
        for c, a, b in zip(centres, lo, hi):
            if b > a and (a, b) != prev:
                wins.append((lab, int(max(c - EXT, first)), int(min(c + EXT, last)), rows[a:b].tolist()))
                prev = (a, b)
    return wins


def loop(keep=False):
    t = time.perf_counter()
    wins = build_windows()
    best, summ = None, []
    for k, (lab, s, e, rows) in enumerate(wins):
        picks, score = kelpra.beam_search_and_binary_mcc_bin_indices(path, y, rows, max_pick=3, beam_width=5)
        if keep:
            summ.append((lab, s, e, len(rows), score, picks))
        if best is None or (abs(score - best[0]) <= 1e-12 and (score > best[0] or len(picks) < len(best[1]))) \
                or (abs(score - best[0]) > 1e-12 and score > best[0]):
            best = (score, picks, lab, s, e, len(rows))
    return best, summ, time.perf_counter() - t


def timed(f):
    f()
    ts = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t)
    return min(ts)


if mode == "check":
    best, summ, _ = loop(keep=True)
    res = kelpra.beam_scan_windows_binary_mcc_bin(path, y, extension=EXT, return_window_results=True)
    got = [(w[1], w[2], w[3], w[4], w[5], w[6]) for w in res[7]]
    assert got == summ, "loop and scan disagree"
    assert res[:6] == (best[1], best[0], best[2], best[3], best[4], best[5]), (res[:6], best)
    br = kelpra.bramblet_scan_windows_bin(path, y.astype(np.float64), response="binary", max_pick=3, beam_width=5,
                                          extension=EXT, enforce_feature_exclusion=False)
    assert [(w[1], w[2], w[3], w[4], w[5], w[6]) for w in br] == summ, "bramblet scan and loop disagree"
    ex = kelpra.bramblet_scan_windows_bin(path, y.astype(np.float64), response="binary", max_pick=3, beam_width=5,
                                          extension=EXT)
    same = sum(a[6] == b[5] for a, b in zip(ex, summ))
    print(f"checked: {len(summ)} windows, best {best[2]}:{best[3]}-{best[4]} picks {best[1]} score {best[0]:.4f}; "
          f"exclusion on: same picks in {same}/{len(summ)} windows")
else:
    yf = y.astype(np.float64)
    t_scan = timed(lambda: kelpra.beam_scan_windows_binary_mcc_bin(path, y, extension=EXT))
    t_br = timed(lambda: kelpra.bramblet_scan_windows_bin(path, yf, response="binary", max_pick=3, beam_width=5,
                                                          extension=EXT, enforce_feature_exclusion=False))
    t_brx = timed(lambda: kelpra.bramblet_scan_windows_bin(path, yf, response="binary", max_pick=3, beam_width=5,
                                                           extension=EXT))
    t_build = timed(build_windows)
    t_loop = timed(lambda: loop())
    print(t_scan, t_br, t_brx, t_build, t_loop)
"""


def run_child(cpus, path, mode, repeat):
    env = dict(os.environ)
    env["OPENBLAS_NUM_THREADS"] = "1"  # NumPy's idle BLAS threads would spin beside the timed calls
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.join(ROOT, "build", "x"), env.get("PYTHONPATH")] if p)
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", CHILD.replace("{ext}", str(EXT)), path, mode,
                          str(repeat)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return out.stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--samples", type=int, default=2_000)
    ap.add_argument("--chroms", type=int, default=10)
    ap.add_argument("--spacing", type=int, default=1_000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = make_data(d, a.rows, a.samples, a.chroms, a.spacing)
        print(f"{a.rows} rows x {a.samples} samples, {a.chroms} chromosomes, sites {a.spacing} bp apart, "
              f"extension {EXT}, step {EXT // 2}, max_pick 3, beam 5")
        print(run_child("0-7", path, "check", 1))
        for cpus in ("0-1", "0-7"):
            t_scan, t_br, t_brx, t_build, t_loop = map(float, run_child(cpus, path, "time", a.repeat).split())
            print(f"taskset -c {cpus}: loop {t_loop:.3f} s (window building {t_build:.3f} s); "
                  f"beam_scan_windows_binary_mcc_bin {t_scan:.3f} s (x{t_loop / t_scan:.2f}); "
                  f"bramblet_scan_windows_bin {t_br:.3f} s (x{t_loop / t_br:.2f}), "
                  f"with feature exclusion {t_brx:.3f} s (x{t_loop / t_brx:.2f})")


if __name__ == "__main__":
    main()
