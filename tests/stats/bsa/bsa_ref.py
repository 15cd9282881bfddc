"""An independent reading of the bulk-segregant rules in plain Python and
NumPy: the filters row by row, the statistics with math.log, the windows by
prefix sums and searchsorted, and the tables with Python's correctly rounded
formatting ("%.4f" and "%.6f" round the exact binary value half to even)."""
import math
import re

import numpy as np

STAGES = ["columns_available", "min_dp_bulk1", "min_dp_bulk2", "min_gq_bulk1", "min_gq_bulk2", "total_dp_min",
          "total_dp_max", "depth_difference", "ref_allele_freq", "valid_chr", "valid_pos"]
WS = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
DECIMAL = re.compile(r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)", re.IGNORECASE)
INT = re.compile(r"[+-]?\d+")
I64_MIN, I64_MAX = -2**63, 2**63 - 1


def parse_float(s):
    return float(s) if DECIMAL.fullmatch(s) else None


def trunc_sat(v):
    if math.isnan(v):
        return 0
    if math.isinf(v):
        return I64_MAX if v > 0 else I64_MIN
    return min(max(int(v), I64_MIN), I64_MAX)


def int_field(s):
    s = s.strip(WS)
    if not s:
        return 0
    if INT.fullmatch(s) and I64_MIN <= int(s) <= I64_MAX:
        return int(s)
    v = parse_float(s)
    if v is None or not math.isfinite(v) or abs(v) > 2.0**63:
        return 0
    return trunc_sat(v)


def alt_count(s):
    s = s.strip(WS)
    return int_field(s.rsplit(",", 1)[-1]) if s else 0


def chrom_label(s):
    t = s.strip(WS).upper()
    if len(t.encode()) >= 3 and t.startswith("CHR"):
        t = t[3:].strip(WS)
    if t in ("", "NA", "NAN", "NULL"):
        return None
    v = parse_float(t)
    return str(trunc_sat(v)) if v is not None else t


def g_stat(ad1, dp1, ad2, dp2):
    alt1, ref1, alt2, ref2 = float(ad1), float(max(dp1 - ad1, 0)), float(ad2), float(max(dp2 - ad2, 0))
    total = ((alt1 + ref1) + ref2) + alt2
    if total <= 0:
        return math.nan
    d = total + 1e-10
    t1, t2, a, r = alt1 + ref1, alt2 + ref2, alt1 + alt2, ref1 + ref2
    e = [max(t1 * r / d, 1e-10), max(t1 * a / d, 1e-10), max(r * t2 / d, 1e-10), max(a * t2 / d, 1e-10)]
    o = [max(ref1, 1e-10), max(alt1, 1e-10), max(ref2, 1e-10), max(alt2, 1e-10)]
    acc = o[0] * math.log(o[0] / e[0]) + o[1] * math.log(o[1] / e[1])
    acc = acc + o[2] * math.log(o[2] / e[2])
    acc = acc + o[3] * math.log(o[3] / e[3])
    return 2.0 * acc


def read_sites(path, bulk1, bulk2, min_dp, min_gq, total_dp_min, total_dp_max, rf, depth_difference):
    """(chromosomes {label: [(pos, idx1, idx2, delta, ed, g)]} in order of first site, counters)."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    names = {name: i for i, name in enumerate(lines[0].rstrip("\r\n").split("\t"))}
    cols = [names[c] for c in ["CHROM", "POS"] + [b + s for b in (bulk1, bulk2) for s in (".DP", ".AD", ".GQ")]]
    chrom, pos, dp1c, ad1c, gq1c, dp2c, ad2c, gq2c = cols
    n = dict.fromkeys(["input_rows"] + STAGES + ["kept_rows"], 0)
    chroms = {}
    for line in lines[1:]:
        if not line.strip(WS):
            continue
        n["input_rows"] += 1
        f = line.rstrip("\r\n").split("\t")
        if len(f) <= max(cols):
            n["columns_available"] += 1
            continue
        dp1, dp2, gq1, gq2 = (int_field(f[c]) for c in (dp1c, dp2c, gq1c, gq2c))
        tests = [("min_dp_bulk1", dp1 < min_dp), ("min_dp_bulk2", dp2 < min_dp), ("min_gq_bulk1", gq1 < min_gq),
                 ("min_gq_bulk2", gq2 < min_gq), ("total_dp_min", dp1 + dp2 < total_dp_min),
                 ("total_dp_max", dp1 + dp2 > total_dp_max), ("depth_difference", abs(dp1 - dp2) > depth_difference)]
        stage = next((name for name, failed in tests if failed), None)
        if stage:
            n[stage] += 1
            continue
        ad1, ad2 = alt_count(f[ad1c]), alt_count(f[ad2c])
        if dp1 < 1 or dp2 < 1:
            n["min_dp_bulk1" if dp1 < 1 else "min_dp_bulk2"] += 1
            continue
        i1, i2 = float(ad1) / float(dp1), float(ad2) / float(dp2)
        if (i1 < rf and i2 < rf) or (i1 > 1 - rf and i2 > 1 - rf):
            n["ref_allele_freq"] += 1
            continue
        label = chrom_label(f[chrom])
        if label is None:
            n["valid_chr"] += 1
            continue
        p = parse_float(f[pos].strip(WS))
        if p is None or not math.isfinite(p):
            n["valid_pos"] += 1
            continue
        delta = i2 - i1
        chroms.setdefault(label, []).append((p, i1, i2, delta, math.sqrt((delta + delta) * delta),
                                             g_stat(ad1, dp1, ad2, dp2)))
        n["kept_rows"] += 1
    return chroms, n


def filter_stats(n):
    out = [("input_rows", n["input_rows"], 0)]
    remaining = n["input_rows"]
    for s in STAGES:
        dropped = min(n[s], remaining)
        remaining -= dropped
        out.append((s, remaining, dropped))
    return out + [("kept_rows", n["kept_rows"], 0)]


def chrom_key(label):
    v = parse_float(label)
    return (0, v, "") if v is not None else (1, 0.0, label.encode())


def fmt(x, digits):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return "%.*f" % (digits, x)


def int_power(x, power):
    """Square-and-multiply over the bits of |power| from 1, elementwise."""
    e, result, base = abs(power), np.ones_like(x), x.copy()
    while e:
        if e & 1:
            result = result * base
        e >>= 1
        base = base * base
    with np.errstate(divide="ignore"):
        return 1.0 / result if power < 0 else result


def seq_sum(v):
    """The sum added in order (NumPy's cumsum is sequential; np.sum is not)."""
    return float(np.cumsum(v)[-1]) if len(v) else 0.0


def smooth_lines(label, sites, offset, window_mb, step_mb, ed_power):
    a = np.array(sites, dtype=np.float64).reshape(-1, 6)
    pos, g = a[:, 0], a[:, 5]
    window, step = window_mb * 1000000.0, step_mb * 1000000.0
    half = 0.5 * window
    min_sites = max(5, int(window * 0.0001))
    first, last = pos[0], pos[-1]
    if window > last - first:
        return []
    cols = [a[:, 1], a[:, 2], a[:, 3], int_power(a[:, 4], ed_power)]
    sums = [np.concatenate([[0.0], np.cumsum(c)]) for c in cols]
    out = []
    c = first + step
    while c < last:
        lo = int(np.searchsorted(pos, c - half, "left"))
        hi = int(np.searchsorted(pos, c + half, "right"))
        if hi - lo >= min_sites:
            with np.errstate(invalid="ignore"):
                means = [(s[hi] - s[lo]) / (hi - lo) for s in sums]
            u = np.abs(pos[lo:hi] - c) / half
            keep = u <= 1
            t = 1 - u[keep] * u[keep] * u[keep]
            w = t * t * t
            wsum = seq_sum(w)
            gsum = seq_sum(w * g[lo:hi][keep])
            gp = gsum / wsum if wsum > 0 else math.nan
            out.append("\t".join([label, fmt(c + offset, 4), fmt(c, 4)] + [fmt(m, 6) for m in means] + [fmt(gp, 6)]))
        c = c + step
    return out


def run(path, bulk1, bulk2, min_dp, min_gq, total_dp_min, total_dp_max, ref_allele_freq, depth_difference,
        window_mb, step_mb, ed_power=4):
    """(raw text, smooth text, stats) as the run writes and returns them."""
    chroms, n = read_sites(path, bulk1, bulk2, min_dp, min_gq, total_dp_min, total_dp_max, ref_allele_freq,
                           depth_difference)
    order = sorted(chroms, key=chrom_key)  # stable: first appearance among equals
    for label in order:
        chroms[label].sort(key=lambda s: s[0])  # stable
    gap = math.floor(0.02 * sum(chroms[label][-1][0] for label in order))
    head = f"chr\tpos\tpos_raw\t{bulk1}.SNPindex\t{bulk2}.SNPindex\tDelta.SNPindex({bulk2}-{bulk1})"
    raw, smooth = [head + "\tED\tG"], [head + "\tED_power\tGprime"]
    offset = 0.0
    for label in order:
        for s in chroms[label]:
            raw.append("\t".join([label, fmt(offset + s[0], 4), fmt(s[0], 4)] + [fmt(v, 6) for v in s[1:]]))
        smooth += smooth_lines(label, chroms[label], offset, window_mb, step_mb, ed_power)
        offset = offset + (chroms[label][-1][0] + gap)
    return "\n".join(raw) + "\n", "\n".join(smooth) + "\n", filter_stats(n)
