"""Independent NumPy/Python models for the ML tree tests: the JC pruning
likelihood (IUPAC leaf vectors, time clamp, site rates), the neighbour-joining
start tree on p-distances, JC sequence simulation along a tree, and a small
Newick reader.

A tree is (nodes, root) with nodes a list of
(parent, left, right, sample_index, name, branch_length), None when absent."""
import math
import re

import numpy as np

_CODES = {
    "A": "A", "C": "C", "G": "G", "T": "T", "U": "T",
    "M": "AC", "R": "AG", "W": "AT", "S": "CG", "Y": "CT", "K": "GT",
    "B": "CGT", "D": "AGT", "H": "ACT", "V": "ACG",
}


def leaf_table():
    tab = np.ones((256, 4))
    for letter, states in _CODES.items():
        for byte in (ord(letter), ord(letter.lower())):
            tab[byte] = [1.0 if s in states else 0.0 for s in "ACGT"]
    return tab


LEAF = leaf_table()


def decay(length, rate):
    t = np.asarray(length * np.asarray(rate, dtype=float), dtype=float)
    t = np.where(np.isfinite(t), np.clip(t, 1e-8, 10.0), 1e-8)
    return np.exp(-4.0 * t / 3.0)


def transition(e, v):
    """P(e) v for v of shape (sites, 4)."""
    return (0.25 - 0.25 * e)[:, None] * v.sum(axis=1)[:, None] + e[:, None] * v


def site_rates(rates, sites):
    out = np.ones(len(sites))
    if rates is None:
        return out
    for k, s in enumerate(sites):
        if s < len(rates) and math.isfinite(rates[s]) and rates[s] > 0:
            out[k] = rates[s]
    return out


def postorder(nodes, root):
    out, stack = [], [root]
    while stack:
        v = stack.pop()
        out.append(v)
        if nodes[v][1] is not None:
            stack += [nodes[v][1], nodes[v][2]]
    return out[::-1]


def partials(nodes, root, aln, sites, rates=None):
    """Below-the-node vectors (unnormalised by their scale) as a dict of
    (normalised (sites, 4), log scale (sites,)), and the per-site rates."""
    sites = list(sites)
    r = site_rates(rates, sites)
    cols = np.asarray(aln)[:, sites]
    out = {}
    for v in postorder(nodes, root):
        p, left, right, s, _, _ = nodes[v]
        if left is None:
            out[v] = (LEAF[cols[s]], np.zeros(len(sites)))
            continue
        (vl, sl), (vr, sr) = out[left], out[right]
        prod = transition(decay(nodes[left][5], r), vl) * transition(decay(nodes[right][5], r), vr)
        m = prod.max(axis=1)
        out[v] = (prod / m[:, None], sl + sr + np.log(m))
    return out, r


def site_logliks(nodes, root, aln, sites, rates=None):
    part, _ = partials(nodes, root, aln, sites, rates)
    v, s = part[root]
    return s + np.log(0.25 * v.sum(axis=1))


def loglik(nodes, root, aln, sites=None, rates=None):
    if sites is None:
        sites = range(np.asarray(aln).shape[1])
    return float(site_logliks(nodes, root, aln, sites, rates).sum())


def outer_vectors(nodes, root, aln, sites, rates=None):
    """Above-the-node vectors by node, each row scaled to a largest value 1."""
    part, r = partials(nodes, root, aln, sites, rates)
    outer = {root: np.full((len(list(sites)), 4), 0.25)}
    for g in postorder(nodes, root)[::-1]:
        _, left, right, _, _, _ = nodes[g]
        if left is None:
            continue
        for child, sib in ((left, right), (right, left)):
            w = outer[g] * transition(decay(nodes[sib][5], r), part[sib][0])
            o = transition(decay(nodes[child][5], r), w)
            outer[child] = o / o.max(axis=1)[:, None]
    return outer


# ---------------------------------------------------------------- trees


def random_tree(rng, n, lengths=None):
    """Random joins of n leaves (leaf i = sample i, name Si), root last."""
    nodes = [[None, None, None, i, f"S{i}", 0.0] for i in range(n)]
    active = list(range(n))
    while len(active) > 1:
        a, b = rng.choice(len(active), size=2, replace=False)
        i, j = active[a], active[b]
        k = len(nodes)
        nodes.append([None, i, j, None, None, 0.0])
        nodes[i][0] = nodes[j][0] = k
        active = [x for x in active if x not in (i, j)] + [k]
    for v in range(len(nodes) - 1):
        nodes[v][5] = float(rng.uniform(0.01, 0.4)) if lengths is None else lengths(v)
    return [tuple(x) for x in nodes], len(nodes) - 1


def simulate_jc(rng, nodes, root, m):
    """Leaf sequences (by sample index) evolved under JC along the tree."""
    seq = {root: rng.integers(0, 4, size=m)}
    for v in postorder(nodes, root)[::-1]:
        if v == root:
            continue
        parent_seq = seq[nodes[v][0]]
        change = rng.random(m) < 1.0 - math.exp(-4.0 * nodes[v][5] / 3.0)
        s = parent_seq.copy()
        s[change] = rng.integers(0, 4, size=int(change.sum()))
        seq[v] = s
    n = sum(1 for nd in nodes if nd[1] is None)
    rows = np.empty((n, m), dtype=np.uint8)
    bases = np.frombuffer(b"ACGT", dtype=np.uint8)
    for v, nd in enumerate(nodes):
        if nd[1] is None:
            rows[nd[3]] = bases[seq[v]]
    return rows


# ---------------------------------------------------------------- NJ start tree


def p_matrix(aln, min_overlap=1):
    aln = np.asarray(aln)
    up = np.where((aln >= ord("a")) & (aln <= ord("z")), aln - 32, aln)
    obs = np.isin(up, np.frombuffer(b"ACGT", np.uint8))
    n = aln.shape[0]
    D = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            both = obs[i] & obs[j]
            ov = int(both.sum())
            if ov == 0 or ov < min_overlap:
                p = 1.0
            else:
                p = min(int((up[i][both] != up[j][both]).sum()) / ov, 1.0)
            D[i][j] = D[j][i] = p
    return D


def _pos(v):
    return v if (math.isfinite(v) and v > 0) else 0.0


def start_tree(aln, ids, min_overlap=1):
    """NJ on raw p-distances: smallest Q, ties to the smaller i then j,
    lengths raised to 1e-8, as (nodes, root)."""
    D = p_matrix(aln, min_overlap)
    n = len(ids)
    joins = []
    active = list(range(n))
    while len(active) > 2:
        r = len(active)
        R = [sum(D[u][w] for w in active if w != u) for u in active]
        best, bi, bj = math.inf, 0, 1
        for a in range(r):
            for b in range(a + 1, r):
                q = D[active[a]][active[b]] * (r - 2) - R[a] - R[b]
                if q < best:
                    best, bi, bj = q, a, b
        i, j = active[bi], active[bj]
        d = D[i][j]
        li = (R[bi] - R[bj]) / (2 * max(r - 2.0, 1.0)) + d / 2
        lj = d - li
        joins.append((i, j, _pos(li), _pos(lj)))
        k = len(D)
        for row in D:
            row.append(0.0)
        D.append([0.0] * (k + 1))
        for w in active:
            if w not in (i, j):
                D[k][w] = D[w][k] = _pos((D[i][w] + D[j][w] - d) / 2)
        active = [w for w in active if w not in (i, j)] + [k]
    h = _pos(D[active[0]][active[1]] / 2)
    joins.append((active[0], active[1], h, h))
    nodes = [[None, None, None, i, ids[i], 0.0] for i in range(n)]
    for k, (i, j, li, lj) in enumerate(joins):
        nodes.append([None, i, j, None, None, 0.0])
        nodes[i][0] = nodes[j][0] = n + k
        nodes[i][5] = max(li, 1e-8)
        nodes[j][5] = max(lj, 1e-8)
    return [tuple(x) for x in nodes], len(nodes) - 1


def fmt(v):
    return "%.10f" % v


def quote(label):
    if all(c.isascii() and (c.isalnum() or c in "-._") for c in label):
        return label
    return "'" + label.replace("'", "''") + "'"


def newick(nodes, root):
    def text(v):
        _, left, right, _, name, _ = nodes[v]
        if left is None:
            return quote(name)
        return "(" + text(left) + ":" + fmt(nodes[left][5]) + "," + text(right) + ":" + fmt(nodes[right][5]) + ")"
    return text(root) + ";"


# ---------------------------------------------------------------- Newick reader


def read_newick(text, ids):
    """(nodes, root) of a rooted binary Newick text with bare labels, leaves
    indexed by their position in ids; internal labels are ignored."""
    index = {name: k for k, name in enumerate(ids)}
    tokens = re.findall(r"[(),:;]|[^(),:;]+", text.strip())
    leaves = [None] * len(ids)
    internal = []
    pos = 0

    def parse():
        nonlocal pos
        if tokens[pos] == "(":
            pos += 1
            kids = [parse()]
            while tokens[pos] == ",":
                pos += 1
                kids.append(parse())
            assert tokens[pos] == ")"
            pos += 1
            if pos < len(tokens) and tokens[pos] not in ":,);":
                pos += 1  # support label
            node = ["internal", kids]
            internal.append(node)
        else:
            node = ["leaf", index[tokens[pos]]]
            pos += 1
        length = 0.0
        if tokens[pos] == ":":
            length = float(tokens[pos + 1])
            pos += 2
        node.append(length)
        return node

    top = parse()
    n = len(ids)
    nodes = [[None, None, None, i, ids[i], 0.0] for i in range(n)]

    def build(node, parent):
        if node[0] == "leaf":
            v = node[1]
        else:
            v = len(nodes)
            nodes.append([None, None, None, None, None, 0.0])
            a, b = (build(k, v) for k in node[1])
            nodes[v][1], nodes[v][2] = a, b
        nodes[v][0] = parent
        nodes[v][5] = node[2]
        return v

    root = build(top, None)
    nodes[root][5] = 0.0
    return [tuple(x) for x in nodes], root


# ---------------------------------------------------------------- site draws


def uniform_index(rng, low, high):
    """An integer in [low, high) from a RefRng: widening multiply of one word
    (32-bit below 2^32, else two words as one 64-bit), one carry correction."""
    r = high - low
    if high < 2 ** 32:
        bits, word = 32, rng.u32
    else:
        bits, word = 64, rng.u64
    p = word() * r
    h, lo = p >> bits, p & ((1 << bits) - 1)
    if lo <= (1 << bits) - r:
        return low + h
    return low + h + ((lo + ((word() * r) >> bits)) >> bits)


def draw_site_subset(m, k, seed):
    from tests.math.rng_reference import RefRng
    if k >= m:
        return list(range(m))
    rng = RefRng(seed)
    out = []
    for i in range(k):
        lo, hi = i * m // k, (i + 1) * m // k
        out.append(uniform_index(rng, lo, hi) if lo + 1 < hi else lo)
    return out


def rf_distance(a, b):
    """Robinson-Foulds distance of two Newick texts as unrooted trees."""
    import dendropy
    tns = dendropy.TaxonNamespace()
    t1 = dendropy.Tree.get(data=a, schema="newick", taxon_namespace=tns, rooting="force-unrooted",
                           preserve_underscores=True)
    t2 = dendropy.Tree.get(data=b, schema="newick", taxon_namespace=tns, rooting="force-unrooted",
                           preserve_underscores=True)
    return dendropy.calculate.treecompare.symmetric_difference(t1, t2)
