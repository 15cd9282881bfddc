"""Bulk segregant analysis: preprocess_bsa against a pandas/NumPy
implementation of the same filters, statistics, windows and tables, in one
run, ratios printed.

    python bench/bench_bsa.py [--rows 5000000] [--threads 2,8] [--repeat 3] [--dir DIR]

The table (made once per folder) has 12 chromosomes of evenly spread sites,
depths 10 to 80 in each bulk, binomial ALT counts and genotype qualities 5 to
99; min_gq = 10 and depth_difference = 60 drop about 10 % of the rows.
Windows: window_mb = 1, step_mb = 0.1.

preprocess_bsa takes no thread count: its sorting, raw-row formatting and
window steps run on the process-wide pool, so each kelpra case runs in a
child process pinned to the first N processors before kelpra starts its
pool. The baseline is single-threaded pandas (read_csv, vectorised filters
and statistics, to_csv) with the windows by prefix sums in NumPy; it runs
once. Peak resident memory of the kelpra call above its level at entry is
printed per kept site.
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ARGS = dict(min_dp=10, min_gq=10, total_dp_min=20, total_dp_max=200, ref_allele_freq=0.0, depth_difference=60,
            window_mb=1.0, step_mb=0.1, ed_power=4)


def pin(n):
    cpus = sorted(os.sched_getaffinity(0))[:n]
    return lambda: os.sched_setaffinity(0, cpus)


def make_table(path, rows, seed=5):
    rng = np.random.default_rng(seed)
    per = -(-rows // 12)
    with open(path, "w") as f:
        f.write("CHROM\tPOS\tREF\tALT\tH.DP\tH.AD\tH.GQ\tL.DP\tL.AD\tL.GQ\n")
        for c in range(1, 13):
            n = min(per, rows - (c - 1) * per)
            pos = np.arange(1, n + 1) * 97 + rng.integers(0, 50, n)
            dp = rng.integers(10, 81, size=(n, 2))
            alt = rng.binomial(dp, rng.uniform(0.2, 0.8, size=(n, 1)))
            gq = rng.integers(5, 100, size=(n, 2))
            cols = [np.full(n, f"chr{c}"), pos.astype(str), np.full(n, "A"), np.full(n, "G")]
            for b in range(2):
                cols += [dp[:, b].astype(str),
                         np.char.add(np.char.add((dp[:, b] - alt[:, b]).astype(str), ","), alt[:, b].astype(str)),
                         gq[:, b].astype(str)]
            block = cols[0]
            for col in cols[1:]:
                block = np.char.add(np.char.add(block, "\t"), col)
            f.write("\n".join(block.tolist()) + "\n")


def fmt_col(v, digits):
    out = np.char.mod(f"%.{digits}f", v).astype(object)
    out[np.isnan(v)] = "NaN"
    out[np.isposinf(v)] = "inf"
    out[np.isneginf(v)] = "-inf"
    return out


def pandas_reference(path, out_prefix, a):
    """The same run, vectorised with pandas and NumPy (clean numeric fields assumed)."""
    import pandas as pd
    df = pd.read_csv(path, sep="\t", usecols=["CHROM", "POS", "H.DP", "H.AD", "H.GQ", "L.DP", "L.AD", "L.GQ"],
                     dtype={"CHROM": str, "POS": np.float64, "H.AD": str, "L.AD": str})
    n = {"input_rows": len(df)}
    dp1, dp2 = df["H.DP"].to_numpy(np.int64), df["L.DP"].to_numpy(np.int64)
    gq1, gq2 = df["H.GQ"].to_numpy(np.int64), df["L.GQ"].to_numpy(np.int64)
    keep = np.ones(len(df), bool)
    for name, bad in [("min_dp_bulk1", dp1 < a["min_dp"]), ("min_dp_bulk2", dp2 < a["min_dp"]),
                      ("min_gq_bulk1", gq1 < a["min_gq"]), ("min_gq_bulk2", gq2 < a["min_gq"]),
                      ("total_dp_min", dp1 + dp2 < a["total_dp_min"]), ("total_dp_max", dp1 + dp2 > a["total_dp_max"]),
                      ("depth_difference", np.abs(dp1 - dp2) > a["depth_difference"])]:
        n[name] = int((keep & bad).sum())
        keep &= ~bad
    df = df[keep]
    dp1, dp2 = dp1[keep], dp2[keep]
    ad1 = df["H.AD"].str.rsplit(",", n=1).str[-1].astype(np.int64).to_numpy()
    ad2 = df["L.AD"].str.rsplit(",", n=1).str[-1].astype(np.int64).to_numpy()
    i1, i2 = ad1 / dp1, ad2 / dp2
    rf = a["ref_allele_freq"]
    bad = ((i1 < rf) & (i2 < rf)) | ((i1 > 1 - rf) & (i2 > 1 - rf))
    n["ref_allele_freq"] = int(bad.sum())
    df, dp1, dp2, ad1, ad2, i1, i2 = (x[~bad] for x in (df, dp1, dp2, ad1, ad2, i1, i2))
    labels = {c: c.strip().upper().removeprefix("CHR").strip() for c in df["CHROM"].unique()}
    labels = {c: (str(int(float(v))) if v.replace(".", "", 1).isdigit() else v) for c, v in labels.items()}
    chrom = df["CHROM"].map(labels).to_numpy()
    pos = df["POS"].to_numpy()
    delta = i2 - i1
    ed = np.sqrt((delta + delta) * delta)
    alt1, ref1, alt2, ref2 = (x.astype(np.float64) for x in (ad1, np.maximum(dp1 - ad1, 0), ad2,
                                                             np.maximum(dp2 - ad2, 0)))
    d = ((alt1 + ref1) + ref2) + alt2 + 1e-10
    t1, t2, aa, rr = alt1 + ref1, alt2 + ref2, alt1 + alt2, ref1 + ref2
    g = np.zeros_like(d)
    for o, e in [(ref1, t1 * rr / d), (alt1, t1 * aa / d), (ref2, rr * t2 / d), (alt2, aa * t2 / d)]:
        o = np.maximum(o, 1e-10)
        g = g + o * np.log(o / np.maximum(e, 1e-10))
    g = 2.0 * g
    order = sorted(set(chrom), key=lambda s: (0, float(s), "") if s.lstrip("-").isdigit() else (1, 0.0, s))
    site = pd.DataFrame({"chr": chrom, "pos": pos, "i1": i1, "i2": i2, "delta": delta, "ed": ed, "g": g})
    groups = {c: grp.sort_values("pos", kind="stable") for c, grp in site.groupby("chr", sort=False)}
    gap = math.floor(0.02 * sum(groups[c]["pos"].iloc[-1] for c in order))
    window, step = a["window_mb"] * 1e6, a["step_mb"] * 1e6
    half, min_sites = 0.5 * window, max(5, int(window * 0.0001))
    raw_parts, smooth_rows, offset = [], [], 0.0
    for c in order:
        s = groups[c]
        p = s["pos"].to_numpy()
        raw_parts.append(pd.DataFrame({"chr": c, "pos": fmt_col(p + offset, 4), "pos_raw": fmt_col(p, 4),
                                       **{k: fmt_col(s[k].to_numpy(), 6) for k in ("i1", "i2", "delta", "ed", "g")}}))
        if window <= p[-1] - p[0]:
            cols = [s["i1"].to_numpy(), s["i2"].to_numpy(), s["delta"].to_numpy(), s["ed"].to_numpy() ** a["ed_power"]]
            sums = [np.concatenate([[0.0], np.cumsum(x)]) for x in cols]
            gv = s["g"].to_numpy()
            cc = p[0] + step
            while cc < p[-1]:
                lo, hi = np.searchsorted(p, cc - half, "left"), np.searchsorted(p, cc + half, "right")
                if hi - lo >= min_sites:
                    u = np.abs(p[lo:hi] - cc) / half
                    w = (1 - u ** 3) ** 3
                    ws = w.sum()
                    smooth_rows.append((c, cc + offset, cc, *[(x[hi] - x[lo]) / (hi - lo) for x in sums],
                                        (w * gv[lo:hi]).sum() / ws if ws > 0 else math.nan))
                cc = cc + step
        offset = offset + (p[-1] + gap)
    head = "chr\tpos\tpos_raw\tH.SNPindex\tL.SNPindex\tDelta.SNPindex(L-H)"
    with open(out_prefix + "_raw.tsv", "w") as f:
        f.write(head + "\tED\tG\n")
        pd.concat(raw_parts).to_csv(f, sep="\t", header=False, index=False)
    sm = pd.DataFrame(smooth_rows)
    with open(out_prefix + "_smooth.tsv", "w") as f:
        f.write(head + "\tED_power\tGprime\n")
        if len(sm):
            for k, digits in zip(range(1, 8), (4, 4, 6, 6, 6, 6, 6)):
                sm[k] = fmt_col(sm[k].to_numpy(np.float64), digits)
            sm.to_csv(f, sep="\t", header=False, index=False)
    return n, int(len(site))


def kelpra_case(path, out_prefix, threads, repeat):
    prog = f"""
import sys, time, resource
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import kelpra
from peakmem import PeakGrowth
ts, peaks = [], []
for _ in range({repeat}):
    with PeakGrowth() as m:
        t0 = time.perf_counter()
        r = kelpra.preprocess_bsa({path!r}, "H", "L", {out_prefix!r}, **{ARGS!r})
        ts.append(time.perf_counter() - t0)
    peaks.append(m.peak - m.base)
print(repr((ts, peaks, r[2][-1][1])))
"""
    out = subprocess.run([sys.executable, "-c", prog], check=True, capture_output=True, text=True,
                         preexec_fn=pin(threads))
    ts, peaks, kept = eval(out.stdout.strip().splitlines()[-1])
    return statistics.median(ts), max(peaks), kept


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=5_000_000)
    ap.add_argument("--threads", default="2,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", default=None, help="work folder (default: a temporary one)")
    a = ap.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="kp_bench_bsa_")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, f"bsa_{a.rows}.tsv")
    if not os.path.exists(path):
        make_table(path, a.rows)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass
    print(f"load average at start: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    print(f"table: {a.rows:,} rows, {size / 2**20:.0f} MiB; window_mb 1, step_mb 0.1")

    t0 = time.perf_counter()
    _, kept_ref = pandas_reference(path, os.path.join(work, "pd"), ARGS)
    t_ref = time.perf_counter() - t0
    print(f"  pandas/NumPy reference: {t_ref:.2f} s ({kept_ref:,} sites kept)")
    for n in [int(t) for t in a.threads.split(",")]:
        t, peak, kept = kelpra_case(path, os.path.join(work, "kp"), n, a.repeat)
        print(f"  {n} threads: kelpra {t:.3f} s ({kept:,} sites kept), peak memory +{peak / 2**20:.0f} MiB "
              f"= {peak / max(kept, 1):.0f} bytes per kept site; reference/kelpra = {t_ref / t:.1f}")
    for suffix in ("_raw.tsv", "_smooth.tsv"):
        lines = [sum(1 for _ in open(os.path.join(work, p + suffix))) for p in ("kp", "pd")]
        print(f"  {suffix}: kelpra {lines[0]:,} lines, reference {lines[1]:,}")


if __name__ == "__main__":
    main()
