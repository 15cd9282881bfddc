"""Top-hits, pruned (RapidNJ) and BIONJ families of the alignment NJ driver,
checked against the plain models in njfast_ref and against exact NJ by
topology and patristic distances (DendroPy)."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.stats.tree import njfast_ref as F
from tests.stats.tree import njref

dendropy = pytest.importorskip("dendropy")
from dendropy.calculate import treecompare  # noqa: E402

NJ = kelpra.nj_newick_from_alignment_u8


def simulate(n, sites, seed):
    """Sequences evolved along a random tree: each new taxon copies a
    random existing one and both then mutate, so pair distances differ
    (no Q ties) and the tree has structure."""
    rng = np.random.default_rng(seed)
    seqs = [rng.integers(0, 4, sites)]
    while len(seqs) < n:
        k = int(rng.integers(len(seqs)))
        s = seqs[k].copy()
        f = rng.random(sites) < rng.uniform(0.01, 0.1)
        s[f] = rng.integers(0, 4, int(f.sum()))
        seqs.append(s)
        f = rng.random(sites) < 0.02
        seqs[k] = seqs[k].copy()
        seqs[k][f] = rng.integers(0, 4, int(f.sum()))
    a = np.frombuffer(b"ACGT", dtype=np.uint8)[np.array(seqs)]
    a[rng.random(a.shape) < 0.02] = ord("N")
    return a


def _trees(*texts):
    tns = dendropy.TaxonNamespace()
    return [dendropy.Tree.get(data=t, schema="newick", taxon_namespace=tns, rooting="force-unrooted",
                              preserve_underscores=True) for t in texts]


def rf(a, b):
    ta, tb = _trees(a, b)
    ta.encode_bipartitions()
    tb.encode_bipartitions()
    return treecompare.symmetric_difference(ta, tb)


def max_patristic_gap(a, b):
    ta, tb = _trees(a, b)
    pa, pb = ta.phylogenetic_distance_matrix(), tb.phylogenetic_distance_matrix()
    taxa = list(ta.taxon_namespace)
    return max(abs(pa.distance(x, y) - pb.distance(x, y)) for i, x in enumerate(taxa) for y in taxa[i + 1:])


@pytest.fixture
def env(monkeypatch):
    def put(key, value):
        if value is None:
            monkeypatch.delenv(key, raising=False)
        else:
            monkeypatch.setenv(key, value)
    for k in ("KELPRA_RAPID_POP_MULT", "KELPRA_RAPID_UNREFRESHED", "KELPRA_RAPID_VERIFY_EVERY",
              "KELPRA_BIONJ_VAR_MODE", "KELPRA_BIONJ_PROFILE"):
        monkeypatch.delenv(k, raising=False)
    return put


@pytest.mark.parametrize("n,seed", [(12, 1), (60, 2), (150, 3)])
def test_exactness_switches(env, n, seed):
    a = simulate(n, 1500, seed)
    ids = [f"t{i}" for i in range(n)]
    D = njref.jc_matrix(a)
    exact = NJ(a, ids)
    th = NJ(a, ids, nj_approx="top-hits", top_hits_k=n, threads=3)
    assert th == F.top_hits_text(D, ids, n)
    env("KELPRA_RAPID_VERIFY_EVERY", "1")
    rp = NJ(a, ids, nj_approx="rapidnj", threads=2)
    assert rp == F.rapid_text(D, ids, verify_every=1)
    for t in (th, rp):
        assert rf(t, exact) == 0
        assert max_patristic_gap(t, exact) < 1e-9


@pytest.mark.parametrize("k", [1, 3, 16])
def test_top_hits_short_lists_follow_model(k):
    # 140 taxa run past the rebuild at join 64 and 128
    a = simulate(140, 600, 11)
    ids = [f"t{i}" for i in range(140)]
    want = F.top_hits_text(njref.jc_matrix(a), ids, k)
    assert NJ(a, ids, nj_approx="TOP_HITS", top_hits_k=k, threads=1) == want
    assert NJ(a, ids, nj_approx="tophits", top_hits_k=k, threads=4) == want


@pytest.mark.parametrize("settings", [
    {},
    {"KELPRA_RAPID_UNREFRESHED": "40", "KELPRA_RAPID_POP_MULT": "0"},
    {"KELPRA_RAPID_VERIFY_EVERY": "5", "KELPRA_RAPID_UNREFRESHED": "1000"},
])
def test_rapid_settings_follow_model(env, settings):
    a = simulate(120, 500, 5)
    ids = [f"r{i}" for i in range(120)]
    for k, v in settings.items():
        env(k, v)
    want = F.rapid_text(njref.jc_matrix(a), ids, pop_mult=int(settings.get("KELPRA_RAPID_POP_MULT", 8)),
                        unrefreshed=int(settings.get("KELPRA_RAPID_UNREFRESHED", 0)),
                        verify_every=int(settings.get("KELPRA_RAPID_VERIFY_EVERY", 0)))
    assert NJ(a, ids, nj_approx="rapid-nj", threads=3) == want


def test_rapid_ties_and_unobservable_rows():
    # equal distances everywhere (Q ties in every row) and a sample with no
    # observed site (distance 1.0 to all)
    a = np.array([list(b"AAAA"), list(b"AAAA"), list(b"AAAA"), list(b"AAAA"), list(b"NNNN"), list(b"CCCC")],
                 dtype=np.uint8)
    ids = list("abcdef")
    D = njref.jc_matrix(a)
    assert NJ(a, ids, nj_approx="rapidnj") == F.rapid_text(D, ids)
    assert NJ(a, ids, nj_approx="top-hits", top_hits_k=2) == F.top_hits_text(D, ids, 2)


def clustered(n, sites, groups, seed):
    """Copies of a few sequences with rare changes: many equal distances,
    so Q ties are common and sorted rows hold long runs of equal keys."""
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"ACGT", dtype=np.uint8)
    a = letters[rng.integers(0, 4, size=(groups, sites))][rng.integers(0, groups, size=n)]
    change = rng.random(a.shape) < 0.01
    a[change] = letters[rng.integers(0, 4, size=int(change.sum()))]
    return a


@pytest.mark.parametrize("settings", [{}, {"KELPRA_RAPID_UNREFRESHED": "7"}])
def test_clustered_ties_follow_models(env, settings):
    # rows whose scans run past their first entries, and exact-search
    # candidates that tie, against the plain models
    a = clustered(140, 200, 12, 7)
    ids = [f"d{i}" for i in range(140)]
    D = njref.jc_matrix(a)
    for k, v in settings.items():
        env(k, v)
    assert NJ(a, ids, nj_approx="rapidnj", threads=3) == F.rapid_text(D, ids, unrefreshed=int(
        settings.get("KELPRA_RAPID_UNREFRESHED", 0)))
    if not settings:
        assert NJ(a, ids, nj_approx="top-hits", top_hits_k=8, threads=3) == F.top_hits_text(D, ids, 8)
        assert NJ(a, ids, threads=3) == njref.nj_text(D, ids)
        Dv, V = F.jc_var_matrices(a, 1)
        assert NJ(a, ids, nj_approx="bionj-dist", threads=3) == F.bionj(Dv, V, ids)[0]


@pytest.mark.parametrize("seed", [3, 4])
def test_exact_copies_follow_models(seed):
    # whole groups of identical sequences: equal row sums, so the best Q is
    # reached from several rows at once and by several partners in a row;
    # a lone pair of copies has the largest row sums, so its rows' bounds
    # equal the best Q of the first join
    rng = np.random.default_rng(seed)
    letters = np.frombuffer(b"ACGT", dtype=np.uint8)
    base = letters[rng.integers(0, 4, size=(7, 150))]
    a = base[np.sort(rng.integers(0, 7, size=88))].copy()
    noisy = rng.random(88) < 0.3
    flip = (rng.random(a.shape) < 0.02) & noisy[:, None]
    a[flip] = letters[rng.integers(0, 4, size=int(flip.sum()))]
    pair = letters[rng.integers(0, 4, size=150)]
    a = np.vstack([a[:40], pair, a[40:], pair])
    ids = [f"c{i}" for i in range(90)]
    D = njref.jc_matrix(a)
    assert NJ(a, ids, nj_approx="rapidnj", threads=3) == F.rapid_text(D, ids)
    assert NJ(a, ids, nj_approx="top-hits", top_hits_k=5, threads=3) == F.top_hits_text(D, ids, 5)


# 2,000 taxa run in bench/bench_nj_fast.py, which prints the same checks
@pytest.mark.parametrize("n", [400])
def test_defaults_on_larger_sets(n):
    a = simulate(n, 800, 100 + n)
    ids = [f"x{i}" for i in range(n)]
    exact = NJ(a, ids, threads=8)
    splits = 2 * (n - 3)
    for fam in ("rapidnj", "top-hits"):
        texts = {NJ(a, ids, nj_approx=fam, threads=t) for t in (1, 2, 8)}
        assert len(texts) == 1
        t = texts.pop()
        (tree,) = _trees(t)
        assert sorted(x.label for x in tree.taxon_namespace) == sorted(ids)
        d = rf(t, exact)
        print(f"{fam} n={n}: RF to exact {d} of {splits} ({100 * d / splits:.2f}%)")
        assert d <= 0.05 * splits


@pytest.mark.parametrize("form,mode", [("bionj-binom", 0), ("bionj-dist", 1), ("bionj-jc", 2),
                                       ("BIO_NJ", 1), ("bionj_jc69", 2), ("bionjbinom", 0)])
def test_bionj_follows_model(env, form, mode):
    a = simulate(70, 700, 21)
    ids = [f"b{i}" for i in range(70)]
    D, V = F.jc_var_matrices(a, mode)
    want, _ = F.bionj(D, V, ids)
    assert NJ(a, ids, nj_approx=form, threads=1) == want
    assert NJ(a, ids, nj_approx=form, threads=4) == want


def _leaf_lengths(text):
    (t,) = _trees(text)
    return {nd.taxon.label: nd.edge.length for nd in t.leaf_node_iter()}


@pytest.mark.parametrize("rows", [["AAAAAAAAAA", "AAAAAAAACC", "ACAAAAAAAG"],
                                  ["ACGTACGTAC", "ACGTACGTAC", "TTTTACGTAC"],
                                  ["AAAAAAAAAA", "CCCCCCCCCC", "AAAAAAAAAN"]])
def test_three_samples_every_bionj_form_is_exact(env, rows):
    a = np.array([list(r.encode()) for r in rows], dtype=np.uint8)
    ids = ["p", "q", "r"]
    exact = NJ(a, ids)
    for form in ("bionj", "bionj-dist", "bionj-jc", "bionj-binom", "bionj-auto"):
        t = NJ(a, ids, nj_approx=form)
        assert rf(t, exact) == 0
        assert max_patristic_gap(t, exact) <= 1e-12
        le, lt = _leaf_lengths(exact), _leaf_lengths(t)
        assert all(abs(le[k] - lt[k]) <= 1e-12 for k in ids)


def _run_profiled(aln_path, form, extra_env):
    code = ("import sys, numpy as np, kelpra\n"
            f"a = np.load({aln_path!r})\n"
            "ids = [f't{i}' for i in range(a.shape[0])]\n"
            f"sys.stdout.write(kelpra.nj_newick_from_alignment_u8(a, ids, nj_approx={form!r}))\n")
    e = dict(os.environ)
    e.update(extra_env)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=e, check=True)
    return r.stdout, r.stderr.splitlines()


@pytest.mark.parametrize("seed", [31, 32])
def test_bionj_auto_profile(tmp_path, seed):
    a = simulate(30, 300, seed)
    path = str(tmp_path / "a.npy")
    np.save(path, a)
    ids = [f"t{i}" for i in range(30)]
    text, lines = _run_profiled(path, "bionj-auto", {"KELPRA_BIONJ_PROFILE": "1"})
    assert len(lines) == 3
    dist_text, dist_len = F.bionj(*F.jc_var_matrices(a, 1), ids)
    jc_text, jc_len = F.bionj(*F.jc_var_matrices(a, 2), ids)
    assert lines[0].startswith("bionj auto candidate: var_mode=dist, tree_len=")
    assert lines[1].startswith("bionj auto candidate: var_mode=jc, tree_len=")
    assert abs(float(lines[0].rsplit("=", 1)[1]) - dist_len) <= 1e-6
    assert abs(float(lines[1].rsplit("=", 1)[1]) - jc_len) <= 1e-6
    # the printed lengths are the branch sums of the candidates run on their own
    for line, form in ((lines[0], "bionj-dist"), (lines[1], "bionj-jc")):
        (t,) = _trees(NJ(a, ids, nj_approx=form))
        assert abs(float(line.rsplit("=", 1)[1]) - sum(max(e.length or 0, 0) for e in t.postorder_edge_iter())) <= 1e-6
    pick = "jc" if jc_len < dist_len else "dist"
    assert lines[2] == f"bionj auto selected: var_mode={pick}, tree_len=" + "%.6f" % min(jc_len, dist_len) \
        if jc_len != dist_len else lines[2].startswith("bionj auto selected: var_mode=dist")
    assert text == (jc_text if pick == "jc" else dist_text)
    # a fixed mode prints one run line
    _, one = _run_profiled(path, "bionj-binom", {"KELPRA_BIONJ_PROFILE": "yes"})
    assert len(one) == 1 and one[0].startswith("bionj run: var_mode=binom, tree_len=")


def test_bionj_auto_equal_lengths_keep_dist(tmp_path):
    # two samples: both candidates give the same tree and length
    a = np.array([list(b"AAAAAAAC"), list(b"AAAAAAAA")], dtype=np.uint8)
    path = str(tmp_path / "a.npy")
    np.save(path, a)
    _, lines = _run_profiled(path, "bionj-auto", {"KELPRA_BIONJ_PROFILE": "1"})
    assert lines[2].startswith("bionj auto selected: var_mode=dist, tree_len=")


@pytest.mark.parametrize("value,mode", [(None, 1), (" JC69 ", 2), ("", 2), ("binom", 0), ("Var-D", 1),
                                        ("p", 0), ("auto", 3)])
def test_bionj_var_mode_setting(env, value, mode):
    a = simulate(25, 400, 41)
    ids = [f"v{i}" for i in range(25)]
    env("KELPRA_BIONJ_VAR_MODE", value)
    if mode == 3:
        want = NJ(a, ids, nj_approx="bionj-auto")
    else:
        want = F.bionj(*F.jc_var_matrices(a, mode), ids)[0]
    assert NJ(a, ids, nj_approx="bionj") == want


def test_bionj_var_mode_errors_and_fixed_forms(env):
    a = simulate(8, 100, 3)
    ids = [f"v{i}" for i in range(8)]
    env("KELPRA_BIONJ_VAR_MODE", " gamma")
    with pytest.raises(ValueError) as e:
        NJ(a, ids, nj_approx="bio-nj")
    assert str(e.value) == "invalid KELPRA_BIONJ_VAR_MODE=' gamma' (expected one of: jc, dist, binom, auto)"
    for form, mode in (("bionj-dist", 1), ("bionj-jc", 2), ("bionj-binom", 0)):
        assert NJ(a, ids, nj_approx=form) == F.bionj(*F.jc_var_matrices(a, mode), ids)[0]
    NJ(a, ids, nj_approx="bionj-auto")


def test_rapid_pop_mult_values(env):
    a = simulate(90, 300, 8)
    ids = [f"m{i}" for i in range(90)]
    env("KELPRA_RAPID_UNREFRESHED", "90")
    out = {}
    for v in ("abc", "-1", "0", "1"):
        env("KELPRA_RAPID_POP_MULT", v)
        out[v] = NJ(a, ids, nj_approx="rapidnj")
    assert out["0"] == out["1"]
    assert out["abc"] == out["-1"] == F.rapid_text(njref.jc_matrix(a), ids, unrefreshed=90)


def test_docstring_says_rapidnj_is_not_exact():
    assert NJ.__text_signature__ == ("(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, "
                                     "nj_approx='exact', top_hits_k=64)")
    assert "'rapidnj' is not exact by default" in NJ.__doc__


def test_top_hits_k_zero():
    a = simulate(5, 50, 1)
    ids = list("abcde")
    with pytest.raises(ValueError, match=r"^top_hits_k must be > 0 when nj_approx='top-hits'$"):
        NJ(a, ids, nj_approx="TOP_HITS", top_hits_k=0)
    assert NJ(a, ids, nj_approx="exact", top_hits_k=0) == NJ(a, ids)


# ---------------------------------------------------------------- heap order and pair reduction

INF = math.inf
NAN = math.nan


@pytest.mark.parametrize("entries,order", [
    # smaller key first; -0 before +0; -inf before finite; +inf before NaN
    ([(1.0, 0, 0, 0), (-INF, 0, 0, 0), (0.0, 0, 0, 0), (-0.0, 0, 0, 0), (NAN, 0, 0, 0), (INF, 0, 0, 0)],
     [1, 3, 2, 0, 5, 4]),
    # equal keys: larger row, then larger epoch, then larger version
    ([(2.0, 1, 5, 5), (2.0, 3, 0, 0), (2.0, 1, 7, 0), (2.0, 1, 7, 9)], [1, 3, 2, 0]),
    ([(-INF, r, 0, 1) for r in range(5)], [4, 3, 2, 1, 0]),
    ([(-NAN, 0, 0, 0), (-INF, 0, 0, 0)], [0, 1]),
])
def test_heap_order(tf, entries, order):
    assert tf.tree_fx_heap_order(entries) == order


@pytest.mark.parametrize("rows,want", [
    ([(0, 0, INF), (1, 4, -2.0), (2, 3, -2.0), (0, 9, -2.0)], (0, 9, -2.0)),
    ([(1, 4, -2.0), (1, 3, -2.0), (1, 3, -2.0)], (1, 3, -2.0)),
    ([(5, 6, 1.0), (0, 1, NAN), (2, 3, 0.5)], (2, 3, 0.5)),
    ([(5, 6, NAN), (0, 1, -9.0)], (5, 6, NAN)),
])
def test_pair_reduce(tf, rows, want):
    for part in (0, 1, 2, 3):
        got = tf.tree_fx_pair_reduce(rows, part)
        assert got[:2] == want[:2]
        assert (math.isnan(got[2]) and math.isnan(want[2])) or got[2] == want[2]


def test_pair_reduce_parts_equal_serial(tf):
    rng = np.random.default_rng(4)
    rows = [(int(i), int(i) + int(j), float(q)) for i, j, q in
            zip(rng.integers(0, 30, 200), rng.integers(1, 5, 200), rng.integers(-5, 5, 200))]
    serial = tf.tree_fx_pair_reduce(rows, 0)
    assert all(tf.tree_fx_pair_reduce(rows, p) == serial for p in (1, 7, 50, 199))
