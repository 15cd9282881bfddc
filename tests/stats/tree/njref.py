"""Plain NumPy/Python neighbour joining and alignment coding, written
independently of the module, for comparing texts byte for byte."""
import math

import numpy as np

_BASES = {ord(c): i for i, c in enumerate("ACGT")}
_BASES.update({ord(c.lower()): i for i, c in enumerate("ACGT")})


def jc_matrix(aln, min_overlap=1):
    aln = np.asarray(aln)
    n = aln.shape[0]
    codes = np.full(aln.shape, -1, dtype=np.int64)
    for b, i in _BASES.items():
        codes[aln == b] = i
    obs = codes >= 0
    D = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            both = obs[i] & obs[j]
            ov = int(both.sum())
            if ov == 0 or ov < max(min_overlap, 1):
                d = 1.0
            else:
                mism = int((codes[i][both] != codes[j][both]).sum())
                p = min(mism / ov, 1.0)
                pc = min(max(p, 0.0), 0.749999999999)
                x = 1.0 + (-4.0 * pc) / 3.0
                d = -0.75 * math.log(max(x, 1e-12))
                d = 1.0 if not math.isfinite(d) else max(d, 0.0) + 0.0
            D[i, j] = D[j, i] = d
    return D


def quote(label):
    if all(c.isascii() and (c.isalnum() or c in "-._") for c in label):
        return label
    return "'" + label.replace("'", "''") + "'"


def fmt(v):
    s = "%.10f" % v
    return "0.0000000000" if s == "-0.0000000000" else s


def _length(v):
    return v if (math.isfinite(v) and v > 0) else 0.0


def nj_text(D, labels, matrix_route=False):
    """NJ with the first pair (list order) winning ties, negatives as 0,
    and a midpoint root between the last two nodes."""
    D = [list(map(float, r)) for r in np.asarray(D, dtype=np.float64)]
    n = len(D)
    nodes = [("leaf", l) for l in labels]
    active = list(range(n))
    while len(active) > 2:
        m = float(len(active))
        R = {u: 0.0 for u in active}
        for u in active:
            s = 0.0
            for v in active:
                if v != u:
                    s += D[u][v]
            R[u] = s
        best = (math.inf, active[0], active[1])
        for p in range(len(active)):
            for q in range(p + 1, len(active)):
                i, j = active[p], active[q]
                Q = D[i][j] * (m - 2) - R[i] - R[j]
                if Q < best[0]:
                    best = (Q, i, j)
        _, i, j = best
        d = D[i][j]
        if matrix_route:
            vi = (R[i] - R[j]) / (max(m - 2, 1.0) * 2) + d * 0.5
        else:
            vi = ((R[i] - R[j]) / (m - 2) + d) * 0.5
        vj = d - vi
        k = len(nodes)
        nodes.append(("join", i, j, _length(vi), _length(vj)))
        for row in D:
            row.append(0.0)
        D.append([0.0] * (k + 1))
        for u in active:
            if u in (i, j):
                continue
            x = ((D[i][u] + D[j][u]) - d) * 0.5
            D[k][u] = D[u][k] = _length(x)
        active = [u for u in active if u not in (i, j)] + [k]
    a, b = active
    h = _length(D[a][b]) * 0.5
    nodes.append(("join", a, b, h, h))

    def text(idx):
        nd = nodes[idx]
        if nd[0] == "leaf":
            return quote(nd[1])
        return "(" + text(nd[1]) + ":" + fmt(nd[3]) + "," + text(nd[2]) + ":" + fmt(nd[4]) + ")"

    import sys
    sys.setrecursionlimit(10000)
    return text(len(nodes) - 1) + ";"


def symmetrise(A):
    A = np.asarray(A, dtype=np.float64)
    n = A.shape[0]
    D = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            u, l = A[i, j], A[j, i]
            if not np.isfinite(l):
                x = u
            elif not np.isfinite(u):
                x = l
            else:
                x = (l + u) * 0.5
            D[i, j] = D[j, i] = max(x, 0.0)
    return D


_HET = {frozenset("AC"): "M", frozenset("AG"): "R", frozenset("AT"): "W",
        frozenset("CG"): "S", frozenset("CT"): "Y", frozenset("GT"): "K"}


def alignment(geno, ref, alt):
    """ref/alt: letter bytes per site (ints)."""
    geno = np.asarray(geno, dtype=np.float32)
    S, N = geno.shape
    out = np.empty((N, S), dtype=np.uint8)
    for s in range(S):
        r = chr(ref[s]).upper() if chr(ref[s]).upper() in "ACGT" else "N"
        a = chr(alt[s]).upper() if chr(alt[s]).upper() in "ACGT" else "N"
        if r == "N" and a == "N":
            r, a = "A", "G"
        elif r == "N":
            r = "C" if a == "A" else "A"
        elif a == "N":
            a = "T" if r == "G" else "G"
        h = r if r == a else _HET[frozenset(r + a)]
        x = geno[s]
        col = np.full(N, ord("N"), dtype=np.uint8)
        ok = np.isfinite(x) & (x >= np.float32(0))
        col[ok & (x <= np.float32(0.5))] = ord(r)
        col[ok & (x >= np.float32(1.5))] = ord(a)
        col[ok & (x > np.float32(0.5)) & (x < np.float32(1.5))] = ord(h)
        out[:, s] = col
    return out
