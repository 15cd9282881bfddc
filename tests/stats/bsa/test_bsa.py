"""preprocess_bsa against an independent reading of its rules (bsa_ref):
filter counts, both tables byte for byte, the G statistic against SciPy,
chromosome labels and order, and the failures."""
import gzip
import math
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import scipy.stats

import kelpra
from tests.stats.bsa import bsa_ref

HEADER = "CHROM\tPOS\tREF\tALT\tH.DP\tH.AD\tH.GQ\tL.DP\tL.AD\tL.GQ"
# min_dp, min_gq, total_dp_min, total_dp_max, ref_allele_freq, depth_difference
FILTERS = dict(min_dp=10, min_gq=20, total_dp_min=25, total_dp_max=200, ref_allele_freq=0.1, depth_difference=50)


def row(chrom="chr1", pos="100", h=("20", "12,8", "99"), l=("20", "3,17", "99")):
    return "\t".join([chrom, pos, "A", "G", *h, *l])


def write(path, lines, end="\n"):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(end.join(lines) + end)
    return str(path)


def run(path, out, **kw):
    args = dict(FILTERS, window_mb=0.02, step_mb=0.005, ed_power=4)
    args.update(kw)
    return kelpra.preprocess_bsa(path, "H", "L", str(out), **args)


def run_both(path, out, **kw):
    args = dict(FILTERS, window_mb=0.02, step_mb=0.005, ed_power=4)
    args.update(kw)
    raw_path, smooth_path, stats = kelpra.preprocess_bsa(path, "H", "L", str(out), **args)
    ref = bsa_ref.run(path, "H", "L", **args)
    with open(raw_path, encoding="utf-8") as f:
        raw = f.read()
    with open(smooth_path, encoding="utf-8") as f:
        smooth = f.read()
    return (raw, smooth, stats), ref


# ------------------------------------------------------------------ filters

def stage_table(tmp_path):
    """One row dropped at each stage, with blank lines, CR LF ends and odd fields."""
    lines = [HEADER,
             row(),                                                   # kept
             "chr1\t1\tA",                                            # columns_available
             "",
             row(h=("9", "5", "99")),                                 # min_dp_bulk1
             row(l=("abc", "5", "99")),                               # min_dp_bulk2 (non-numeric DP is 0)
             "   ",
             row(h=("20", "8", "19")),                                # min_gq_bulk1
             row(l=("20", "8", "")),                                  # min_gq_bulk2
             row(h=("12", "6", "99"), l=("12", "6", "99")),           # total_dp_min
             row(h=("1e2", "50", "99"), l=("150", "75", "99")),       # total_dp_max (1e2 is 100)
             row(h=("15.9", "8", "99"), l=("70", "35", "99")),        # depth_difference (15.9 is 15: 55 apart)
             row(h=("20", "12,7,", "99"), l=("20", "1", "99")),       # ref_allele_freq (AD "12,7," is 0)
             row(chrom="chrNA", h=("20", "7", "99")),                 # valid_chr ("7": index 0.35)
             row(pos="inf", h=("20", "12,7", "99")),                  # valid_pos
             row(chrom="Chr01", pos="1e6", h=("15.9", "12,7", "99")),  # kept: 15 and 7
             ]
    return write(tmp_path / "stages.tsv", lines, end="\r\n")


def test_each_stage_counts_its_row(tmp_path):
    path = stage_table(tmp_path)
    raw_path, smooth_path, stats = run(path, tmp_path / "o")
    assert stats == [("input_rows", 13, 0), ("columns_available", 12, 1), ("min_dp_bulk1", 11, 1),
                     ("min_dp_bulk2", 10, 1), ("min_gq_bulk1", 9, 1), ("min_gq_bulk2", 8, 1),
                     ("total_dp_min", 7, 1), ("total_dp_max", 6, 1), ("depth_difference", 5, 1),
                     ("ref_allele_freq", 4, 1), ("valid_chr", 3, 1), ("valid_pos", 2, 1), ("kept_rows", 2, 0)]
    assert stats == bsa_ref.run(path, "H", "L", **FILTERS, window_mb=0.02, step_mb=0.005)[2]
    with open(raw_path) as f:
        rows = [line.split("\t") for line in f.read().splitlines()[1:]]
    assert [(r[0], r[2], r[3]) for r in rows] == [("1", "100.0000", "0.400000"), ("1", "1000000.0000", "0.466667")]


@pytest.mark.parametrize("min_dp, stats_tail", [
    # A zero depth passes min_dp = 0 but has no SNP index: it counts under its bulk's depth stage.
    (0, [("min_dp_bulk1", 3, 1), ("min_dp_bulk2", 2, 1)]),
    (-5, [("min_dp_bulk1", 3, 1), ("min_dp_bulk2", 2, 1)]),
])
def test_rows_without_depth_are_counted(tmp_path, min_dp, stats_tail):
    path = write(tmp_path / "zero.tsv", [HEADER, row(), row(h=("0", "0", "99")), row(l=("-3", "0", "99")),
                                         row(pos="200")])
    _, _, stats = run(path, tmp_path / "o", min_dp=min_dp, total_dp_min=-100)
    assert stats[2:4] == stats_tail
    assert stats[-2][1] == stats[-1][1] == 2  # what is left after the last stage is what was kept
    assert stats[0][1] == sum(d for _, _, d in stats[1:-1]) + stats[-1][1]


def test_header_only_and_duplicate_columns(tmp_path):
    path = write(tmp_path / "h.tsv", [HEADER])
    raw_path, smooth_path, stats = run(path, tmp_path / "o")
    assert stats == [(s, 0, 0) for s in ["input_rows"] + bsa_ref.STAGES + ["kept_rows"]]
    assert open(raw_path).read().count("\n") == open(smooth_path).read().count("\n") == 1
    # A repeated POS column: the later one holds.
    path = write(tmp_path / "d.tsv", [HEADER + "\tPOS", row() + "\t555"])
    raw_path, _, _ = run(path, tmp_path / "o")
    assert open(raw_path).read().splitlines()[1].split("\t")[2] == "555.0000"


# ------------------------------------------------------------------ labels and order

@pytest.mark.parametrize("field, label", [
    ("chr01", "1"), ("Chr1", "1"), ("1.0", "1"), ("01", "1"), (" chr1 ", "1"), ("2.7", "2"), ("chr1e3", "1000"),
    ("inf", "9223372036854775807"), ("-inf", "-9223372036854775808"), ("chrX", "X"), ("x", "X"),
    ("scaffold_7", "SCAFFOLD_7"), ("chrß", "SS"), ("chr ß", "SS"), ("ﬁx", "FIX"), ("chr-3", "-3"),
    ("chr", None), ("chrNA", None), ("nan", None), ("NULL", None), ("null", None), ("\u3000", None),
])
def test_chromosome_labels(tmp_path, field, label):
    path = write(tmp_path / "l.tsv", [HEADER, row(chrom=field)])
    raw_path, _, stats = run(path, tmp_path / "o")
    rows = open(raw_path, encoding="utf-8").read().splitlines()[1:]
    assert [r.split("\t")[0] for r in rows] == ([label] if label else [])
    assert stats[10][2] == (0 if label else 1)
    assert bsa_ref.chrom_label(field) == label


def test_chromosome_order_and_offsets(tmp_path):
    lines = [HEADER]
    for chrom, last in [("10", 500), ("2", 3000), ("X", 700), ("chr1", 1000), ("MT", 50)]:
        lines += [row(chrom=chrom, pos=str(last)), row(chrom=chrom, pos="7")]
    path = write(tmp_path / "o.tsv", lines)
    (raw, _, _), (ref_raw, _, _) = run_both(path, tmp_path / "o")
    assert raw == ref_raw
    rows = [r.split("\t") for r in raw.splitlines()[1:]]
    assert [r[0] for r in rows[::2]] == ["1", "2", "10", "MT", "X"]
    # total = 1000 + 3000 + 500 + 50 + 700 = 5250, gap = 105: chromosome 2 starts at 1105.
    assert (rows[2][1], rows[2][2]) == ("1112.0000", "7.0000")


def test_two_chromosome_offsets(tmp_path):
    path = write(tmp_path / "t.tsv", [HEADER, row(chrom="2", pos="3000"), row(chrom="1", pos="1000"),
                                      row(chrom="2", pos="10")])
    raw_path, _, _ = run(path, tmp_path / "o")
    rows = [r.split("\t")[:3] for r in open(raw_path).read().splitlines()[1:]]
    assert rows == [["1", "1000.0000", "1000.0000"], ["2", "1090.0000", "10.0000"], ["2", "4080.0000", "3000.0000"]]


# ------------------------------------------------------------------ statistics

@pytest.mark.parametrize("obs", [[[12, 8], [3, 17]], [[30, 1], [2, 40]], [[5, 5], [5, 5]], [[1000, 7], [13, 900]]])
def test_g_matches_scipy(tmp_path, obs):
    (r1, a1), (r2, a2) = obs
    path = write(tmp_path / "g.tsv", [HEADER, row(h=(str(r1 + a1), f"{r1},{a1}", "99"),
                                               l=(str(r2 + a2), f"{r2},{a2}", "99"))])
    raw_path, _, _ = run(path, tmp_path / "o", min_dp=1, total_dp_min=0, total_dp_max=10**6,
                         depth_difference=10**6, ref_allele_freq=-1.0)
    g = float(open(raw_path).read().splitlines()[1].split("\t")[-1])
    expected = scipy.stats.chi2_contingency(np.array(obs), correction=False, lambda_="log-likelihood")
    want = scipy.stats.power_divergence(np.array(obs).ravel(), expected.expected_freq.ravel(), ddof=2,
                                        lambda_="log-likelihood").statistic
    assert g == pytest.approx(want, rel=1e-6, abs=1e-6)
    if obs == [[12, 8], [3, 17]]:
        assert round(g, 4) == 9.0962


def test_empty_cells_and_negative_counts(tmp_path):
    # AD = DP in bulk 1 and 0 in bulk 2: zero cells floored, G finite and positive;
    # ALT counts of -2^63 make the table's total 0: G is NaN and the site is kept.
    lo = "-9223372036854775808"
    path = write(tmp_path / "z.tsv", [HEADER, row(h=("20", "20", "99"), l=("20", "0", "99")),
                                      row(pos="200", h=("20", lo, "99"), l=("20", lo, "99"))])
    (raw, _, stats), (ref_raw, _, ref_stats) = run_both(path, tmp_path / "o", ref_allele_freq=math.nan)
    assert raw == ref_raw and stats == ref_stats
    g = [r.split("\t")[-1] for r in raw.splitlines()[1:]]
    assert float(g[0]) > 0 and g[1] == "NaN"


# ------------------------------------------------------------------ whole tables

def synthetic(path, seed, n_per_chrom=2000, chroms=("chr2", "chr1", "chrX")):
    rng = np.random.default_rng(seed)
    lines = [HEADER]
    for c in chroms:
        pos = np.sort(rng.choice(np.arange(1, 200_000), size=n_per_chrom, replace=False))
        pos[100] = pos[101]  # a repeated position
        order = rng.permutation(n_per_chrom)  # rows out of position order
        for i in order:
            dp1, dp2 = rng.integers(5, 80, size=2)
            ad1, ad2 = rng.integers(0, dp1 + 1), rng.integers(0, dp2 + 1)
            p = str(pos[i]) if i % 7 else f"{pos[i]}.25"
            lines.append(row(chrom=c, pos=p, h=(str(dp1), f"{dp1 - ad1},{ad1}", str(rng.integers(0, 99))),
                             l=(str(dp2), f"{dp2 - ad2},{ad2}", str(rng.integers(0, 99)))))
    # A site with G = NaN on a window centre's edge (centres run 5000, 10000, ... from a first site at 0).
    lo = "-9223372036854775808"
    lines.append(row(chrom="1", pos="0", h=("20", "10", "99"), l=("20", "10", "99")))
    lines.append(row(chrom="1", pos="45000", h=("20", lo, "99"), l=("20", lo, "99")))
    # A chromosome shorter than the window: raw rows only.
    lines += [row(chrom="9", pos=str(p)) for p in (100, 5000, 19_999)]
    return write(path, lines)


@pytest.mark.parametrize("ed_power", [4, 0, 1, -2])
def test_tables_match_reference(tmp_path, ed_power):
    path = synthetic(tmp_path / "s.tsv", seed=ed_power + 10)
    kw = dict(min_dp=8, min_gq=0, total_dp_min=0, total_dp_max=150, ref_allele_freq=math.nan,
              depth_difference=60, ed_power=ed_power)
    (raw, smooth, stats), (ref_raw, ref_smooth, ref_stats) = run_both(path, tmp_path / "o", **kw)
    assert stats == ref_stats
    assert raw == ref_raw
    assert smooth == ref_smooth
    rows = [r.split("\t") for r in smooth.splitlines()[1:]]
    assert {r[0] for r in rows} == {"1", "2", "X"}  # chromosome 9 spans less than the window
    assert any(r[-1] == "NaN" for r in rows if r[0] == "1")
    if ed_power == 0:
        assert {r[6] for r in rows} == {"1.000000"}


def test_ed_power_one_is_the_mean_ed(tmp_path):
    path = synthetic(tmp_path / "s.tsv", seed=3, n_per_chrom=300, chroms=("1",))
    _, smooth_path, _ = run(path, tmp_path / "o", min_gq=0, ed_power=1, window_mb=0.05, step_mb=0.05)
    raw_path = str(tmp_path / "o") + "_raw.tsv"
    sites = np.array([[float(v) for v in r.split("\t")[1:]] for r in open(raw_path).read().splitlines()[1:]
                      if r.startswith("1\t")])
    for r in open(smooth_path).read().splitlines()[1:]:
        f = r.split("\t")
        c = float(f[2])
        inside = (sites[:, 1] >= c - 25000) & (sites[:, 1] <= c + 25000)
        assert float(f[6]) == pytest.approx(sites[inside, 5].mean(), abs=2e-6)


def test_window_bounds_and_centres(tmp_path):
    # Sites every 1000 from 0 to 40000; a window of 20000 holds 21 sites on the grid.
    lines = [HEADER] + [row(pos=str(p)) for p in range(0, 40001, 1000)]
    path = write(tmp_path / "w.tsv", lines)
    (raw, smooth, _), (_, ref_smooth, _) = run_both(path, tmp_path / "o")
    assert smooth == ref_smooth
    centres = [r.split("\t")[2] for r in smooth.splitlines()[1:]]
    assert centres == [f"{c}.0000" for c in range(5000, 40000, 5000)]


# ------------------------------------------------------------------ failures

@pytest.mark.parametrize("window_mb, step_mb", [(0, 0.005), (0.02, 0), (0.02, -1.0), (math.nan, 0.005),
                                                (0.02, math.nan)])
def test_window_arguments_refused_before_any_file(tmp_path, window_mb, step_mb):
    path = stage_table(tmp_path)
    with pytest.raises(RuntimeError, match="^window_mb and step_mb must be positive$"):
        run(path, tmp_path / "o", window_mb=window_mb, step_mb=step_mb)
    assert sorted(os.listdir(tmp_path)) == ["stages.tsv"]


def gz(path):
    with gzip.open(path, "wt") as f:
        f.write(HEADER + "\n" + row() + "\n")
    return str(path)


@pytest.mark.parametrize("make, message", [
    (lambda p: write(p, [HEADER.replace("L.GQ", "L.GX"), row()]), "^missing column: L.GQ$"),
    (lambda p: write(p, [HEADER.replace("POS", "P").replace("L.GQ", "L.GX"), row()]), "^missing column: POS$"),
    (lambda p: (open(p, "w").close(), str(p))[1], "^input file is empty$"),
    (lambda p: str(p) + ".missing", r"^failed to open input .*\.missing: No such file or directory \(os error 2\)$"),
    (lambda p: gz(p), "^failed to read header: "),
    (lambda p: (open(p, "wb").write(f"{HEADER}\n{row()}\nchr1\t5\xff\n".encode("latin-1")), str(p))[1],
     "^failed to read input line: line 3 "),
])
def test_input_failures(tmp_path, make, message):
    path = make(tmp_path / "in.tsv")
    with pytest.raises(RuntimeError, match=message):
        run(path, tmp_path / "o")
    assert not [n for n in os.listdir(tmp_path) if n.startswith("o")]


def test_overflowing_and_mistyped_arguments(tmp_path):
    path = stage_table(tmp_path)
    with pytest.raises(OverflowError):
        run(path, tmp_path / "o", min_dp=2**63)
    with pytest.raises(OverflowError):
        run(path, tmp_path / "o", ed_power=2**31)
    with pytest.raises(TypeError, match="min_gq"):
        run(path, tmp_path / "o", min_gq="5")
    assert kelpra.preprocess_bsa(path, "H", "L", str(tmp_path / "k"), 10, 20, 25, 200, 0, 50, 1, 1)[2][0][1] == 13


@pytest.mark.parametrize("step_mb", [1e-15, 1e-300, 5e-324])
def test_a_step_that_does_not_move_the_centre_fails(tmp_path, step_mb):
    lines = [HEADER] + [row(pos=str(2**25 + 1000 * k)) for k in range(40)]
    path = write(tmp_path / "t.tsv", lines)
    with pytest.raises(RuntimeError) as e:
        run(path, tmp_path / "o", step_mb=step_mb)
    m = re.fullmatch(r"window step of (\S+) does not advance the window centre on chromosome 1 at position 33554432",
                     str(e.value))
    assert m, str(e.value)
    # the step in position units, as the shortest text that reads back to the same double
    assert float(m[1]) == step_mb * 1e6 and len(m[1]) <= len(repr(step_mb * 1e6))
    assert sorted(os.listdir(tmp_path)) == ["t.tsv"]


# A child process, under an address-space limit so that a fault cannot fill
# the machine's memory (not in the sanitizer build, which reserves its shadow
# memory up front), with Ctrl+C at its default handler.
CHILD = """
import os, resource, signal, sys, threading, time
import kelpra
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
signal.signal(signal.SIGINT, signal.default_int_handler)
path, out, window_mb, step_mb, interrupt_after = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:])
if interrupt_after > 0:
    threading.Timer(interrupt_after, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.perf_counter()
try:
    kelpra.preprocess_bsa(path, "H", "L", out, 10, 20, 25, 200, 0.1, 50, window_mb, step_mb)
    print("returned")
except (Exception, KeyboardInterrupt) as e:
    print(type(e).__name__, time.perf_counter() - start, e, sep="\t")
"""


def run_child(path, out, window_mb, step_mb, interrupt_after=0.0):
    p = subprocess.run([sys.executable, "-c", CHILD, str(path), str(out), repr(window_mb), repr(step_mb),
                        repr(interrupt_after)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.rstrip("\n").split("\t")


@pytest.mark.parametrize("step_mb", [1e-15, 1e-12])
def test_a_step_with_more_windows_than_memory_is_refused(tmp_path, step_mb):
    # 2000 sites 100 apart: every window of 0.02 Mb holds enough sites to give a line
    path = write(tmp_path / "t.tsv", [HEADER] + [row(pos=str(1 + 100 * k)) for k in range(2000)])
    kind, seconds, message = run_child(path, tmp_path / "o", 0.02, step_mb)
    assert kind == "RuntimeError" and float(seconds) < 5
    m = re.fullmatch(r"window step of (\S+) gives about (\d+) windows, more than memory can hold "
                     r"\(at least (\d+) bytes of lines, (\d+) bytes of memory\)", message)
    assert m, message
    step = step_mb * 1e6
    assert float(m[1]) == step
    centres = (199_901 - 1) / step  # centres between the first and the last site
    assert abs(int(m[2]) - centres) <= 1e-6 * centres
    assert int(m[3]) >= int(m[2]) * 35 > int(m[4]) > 0
    assert sorted(os.listdir(tmp_path)) == ["t.tsv"]


def test_ctrl_c_stops_the_window_smoothing(tmp_path):
    # Two clusters a billion apart: 10^12 window centres between them, almost
    # all without enough sites to give a line.
    path = write(tmp_path / "t.tsv", [HEADER] + [row(pos=p) for p in ["1"] * 6 + ["1000000000"] * 6])
    kind, seconds, message = run_child(path, tmp_path / "o", 1e-6, 1e-9, interrupt_after=1.0)
    assert (kind, message) == ("KeyboardInterrupt", "Interrupted by user (Ctrl+C).")
    assert 1.0 <= float(seconds) < 3.0
    assert sorted(os.listdir(tmp_path)) == ["t.tsv"]


def test_windows_in_many_blocks_equal_the_reference(tmp_path):
    # a small step: thousands of centres per chromosome, walked in blocks
    lines = [HEADER] + [row(chrom=c, pos=str(p)) for c in ("chr2", "chr1") for p in range(1000, 60000, 173)]
    path = write(tmp_path / "t.tsv", lines)
    got, ref = run_both(path, tmp_path / "o", window_mb=0.004, step_mb=0.0000037)
    assert got[1].count("\n") > 20000
    assert got == ref


def test_output_over_the_input_is_refused(tmp_path):
    path = write(tmp_path / "x_raw.tsv", [HEADER, row()])
    before = open(path).read()
    with pytest.raises(RuntimeError, match="out_prefix names an input file of this call"):
        run(path, tmp_path / "x")
    assert open(path).read() == before


def test_failed_run_keeps_earlier_outputs(tmp_path):
    path = stage_table(tmp_path)
    raw_path, smooth_path, _ = run(path, tmp_path / "o")
    before = open(raw_path).read(), open(smooth_path).read()
    os.remove(path)
    with pytest.raises(RuntimeError, match="failed to open input"):
        run(path, tmp_path / "o")
    assert (open(raw_path).read(), open(smooth_path).read()) == before
    assert sorted(os.listdir(tmp_path)) == ["o_raw.tsv", "o_smooth.tsv"]


def test_lock_is_released_during_a_long_run(tmp_path):
    n = 2_000_000
    path = tmp_path / "big.tsv"
    with open(path, "w") as f:
        f.write(HEADER + "\n")
        chunk = "".join(row(pos=str(p)) + "\n" for p in range(1000))
        for k in range(n // 1000):
            f.write(chunk.replace("chr1\t", f"chr{k % 5 + 1}\t"))
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.01)
        start = len(ticks)
        _, _, stats = run(str(path), tmp_path / "o", window_mb=0.0005, step_mb=0.0005)
        during = len(ticks) - start
    finally:
        stop.set()
        t.join()
    assert stats[0][1] == n and stats[-1][1] == n
    assert during >= 5
