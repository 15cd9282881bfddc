"""Rule-input files with their sidecars, and NumPy statements of the rule
scores and of the window geometry."""

import numpy as np

from tests.stats.beam.binfile import write_bin


def write_rule_file(d, X, sites=None, sidecar=".site.tsv", name="r"):
    """d/name.bin from the 0/1 rows X, with name.bin.id and, when `sites`
    (chrom, pos) are given, a site sidecar of that suffix."""
    X = np.asarray(X, dtype=np.uint8)
    stem = str(d / name)
    path = write_bin(stem + ".bin", X)
    with open(stem + ".bin.id", "w") as f:
        f.writelines(f"s{i}\n" for i in range(X.shape[1]))
    if sites is not None:
        with open(stem + sidecar, "w") as f:
            f.writelines(f"{c}\t{p}\tA\tC\n" for c, p in sites)
    return path


def mcc(y, m):
    y, m = np.asarray(y, bool), np.asarray(m, bool)
    tp, fp = float(np.sum(m & y)), float(np.sum(m & ~y))
    fn, tn = float(np.sum(~m & y)), float(np.sum(~m & ~y))
    d = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
    return 0.0 if d == 0 else (tp * tn - fp * fn) / np.sqrt(d)


def abs_corr(y, m):
    m = np.asarray(m, float)
    if m.std() == 0 or np.std(y) == 0:
        return 0.0
    return abs(np.corrcoef(m, y)[0, 1])


def normalize(label):
    t = label.strip()
    if len(t) > 2 and t[-2:] in ("_1", "_2"):
        return t[:-2]
    if len(t) >= 2 and t[-1] in "+-":
        return t[:-1]
    return t


def windows(sites, extension, step):
    """[(label, start, end, rows)]: centres from the first position by step up
    to the last, rows within [max(c - e, first), min(c + e, last)], empty
    windows and repeats of the previous window's rows left out."""
    by = {}
    for r, (c, p) in enumerate(sites):
        by.setdefault(normalize(c), []).append((p, r))
    out = []
    for label, pairs in by.items():
        pairs.sort()
        pos = np.array([p for p, _ in pairs])
        first, last = int(pos[0]), int(pos[-1])
        prev = None
        c = first
        while True:
            s, e = max(c - extension, first), min(c + extension, last)
            rows = [r for p, r in pairs if s <= p <= e]
            if rows and rows != prev:
                out.append((label, s, e, rows))
                prev = rows
            if c >= last or c + step > 2**31 - 1:
                break
            c += step
    return out
