"""A plain transcription of the MAF-priority prune of a packed matrix, for
differential tests: per-row statistics and r² from integer dosage sums,
then the window scan of every chromosome group."""
import math

import numpy as np

from tests.io.plinkfix import MISSING

INT64_MAX = 2**63 - 1


def row_stats(codes):
    """(mean, sd, maf, has_missing) by the LD rules."""
    n = codes.size
    called = codes != MISSING
    d = np.choose(codes, [0, 0, 1, 2]).astype(np.int64)[called]
    b = int(called.sum())
    if b == 0:
        return 0.0, 1e-6, 0.0, True
    s, ss = int(d.sum()), int((d * d).sum())
    mean = s / b
    var = max(ss - s * s / b, 0.0) / max(n - 1, 1)
    p = s / (2 * b)
    return mean, math.sqrt(max(var, 1e-12)), min(p, 1 - p), b < n


class Rows:
    """Dosages (missing counted as 0), called masks and statistics of each row."""

    def __init__(self, codes):
        codes = np.asarray(codes)
        self.n = float(codes.shape[1])
        self.dose = np.choose(codes, [0, 0, 1, 2]).astype(np.int64)
        self.called = codes != MISSING
        self.stats = [row_stats(c) for c in codes]

    def r2(self, i, j):
        sa, sb = self.stats[i], self.stats[j]
        if not sa[3] and not sb[3]:
            prod = float(self.dose[i] @ self.dose[j])
            den = (max(self.n - 1.0, 1.0) * sa[1]) * sb[1]
            if not den > 0:
                return 0.0
            r = (prod - sb[0] * (self.n * sa[0])) / den
            return r * r
        shared = self.called[i] & self.called[j]
        m = int(shared.sum())
        if m < 2:
            return math.nan
        x, y = self.dose[i] * shared, self.dose[j] * shared
        sx, sy, sxx, syy, sxy = int(x.sum()), int(y.sum()), int(x @ x), int(y @ y), int(x @ y)
        den = (m * float(sxx) - float(sx) ** 2) * (m * float(syy) - float(sy) ** 2)
        if not math.isfinite(den) or not den > 0:
            return math.nan
        num = m * float(sxy) - float(sx) * float(sy)
        return num * num / den


def pair_r2(a, b):
    """r² of two rows of codes by the prune's rules (NaN when absent)."""
    return Rows(np.vstack([a, b])).r2(0, 1)


def prune_reference(codes, chrom_codes, positions, window_bp=None, window_variants=None, step=1, r2_threshold=0.2):
    """Keep mask (bool per row) of the MAF-priority prune."""
    data = Rows(codes)
    stats = data.stats
    keep = np.ones(len(data.stats), dtype=bool)
    groups = {}
    for i, c in enumerate(chrom_codes):
        groups.setdefault(int(c), []).append(i)
    threshold = r2_threshold * 1.000000000001
    for rows in groups.values():
        h = len(rows)
        if h <= 1:
            continue
        removed = [False] * h
        mark = [p + 1 for p in range(h)]
        pos = [int(positions[r]) for r in rows]
        is_sorted = all(pos[p] <= pos[p + 1] for p in range(h - 1))

        def r2(p, k):
            return data.r2(rows[p], rows[k])

        def passes(u, e):
            while True:
                changed = False
                for p in range(u, e - 1):
                    if removed[p]:
                        continue
                    s = max(mark[p], u + 1)
                    if s >= e:
                        mark[p] = e
                        continue
                    hit = False
                    for k in range(s, e):
                        if removed[k]:
                            continue
                        v = r2(p, k)
                        if not (math.isfinite(v) and v > threshold):
                            continue
                        if stats[rows[k]][2] * 0.999999999999 > stats[rows[p]][2]:
                            removed[p] = True
                        else:
                            removed[k] = True
                            nxt = k + 1
                            while nxt < e and removed[nxt]:
                                nxt += 1
                            mark[p] = nxt
                        hit = changed = True
                        break
                    if not hit:
                        mark[p] = e
                if not changed:
                    return

        u, b = 0, 1
        while True:
            if window_bp is not None and is_sorted:
                limit = min(pos[u] + window_bp, INT64_MAX)
                e = max(u + 1, b)
                while e < h and pos[e] <= limit:
                    e += 1
                b = e
            elif window_bp is not None:
                e = next((k for k in range(u + 1, h) if pos[k] - pos[u] > window_bp), h)
            else:
                e = min(u + (window_variants or 1), h)
            if e >= u + 2:
                passes(u, e)
            if e >= h:
                break
            u += max(step, 1)
            if u >= h:
                break
        for p in range(h):
            if removed[p]:
                keep[rows[p]] = False
    return keep
