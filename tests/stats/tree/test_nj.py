import numpy as np
import pytest

import kelpra
from tests.stats.tree import njref


def aln_of(rows):
    return np.array([list(r.encode()) for r in rows], dtype=np.uint8)


@pytest.mark.parametrize("rows,text", [
    (["AAAA", "AAAC"], "(s0:0.1520494155,s1:0.1520494155);"),
    (["AAAA", "CCCC"], "(s0:10.2537708458,s1:10.2537708458);"),
    (["NNNN", "ACGT"], "(s0:0.5000000000,s1:0.5000000000);"),
    (["AC-N", "ACGT"], "(s0:0.0000000000,s1:0.0000000000);"),
    (["ACGT", "acgt"], "(s0:0.0000000000,s1:0.0000000000);"),
    (["MRWSYK", "ACGTTT"], "(s0:0.5000000000,s1:0.5000000000);"),
])
def test_two_taxa_texts(rows, text):
    assert kelpra.nj_newick_from_alignment_u8(aln_of(rows), ["s0", "s1"]) == text


def test_matrix_two_taxa():
    d = np.array([[0, .4], [.4, 0]])
    assert kelpra.nj_newick_from_distance_matrix(d, ["A", "B"]) == "(A:0.2000000000,B:0.2000000000);"


def test_min_overlap_and_second_word():
    # 65 sites: the only difference sits in site 64 (bit 0 of word 1)
    a = ["A" * 65, "A" * 64 + "C"]
    t = kelpra.nj_newick_from_alignment_u8(aln_of(a), ["x", "y"])
    assert t == njref.nj_text(njref.jc_matrix(aln_of(a)), ["x", "y"])
    # two shared observed sites, min_overlap 3: distance 1.0
    t = kelpra.nj_newick_from_alignment_u8(aln_of(["AC-N", "ACGT"]), ["x", "y"], min_overlap=3)
    assert t == "(x:0.5000000000,y:0.5000000000);"
    assert kelpra.nj_newick_from_alignment_u8(aln_of(["AC-N", "ACGT"]), ["x", "y"], min_overlap=0) == \
        kelpra.nj_newick_from_alignment_u8(aln_of(["AC-N", "ACGT"]), ["x", "y"], min_overlap=1)


def random_alignment(rng, n, m):
    letters = np.frombuffer(b"ACGTMRWSYK", dtype=np.uint8)
    a = letters[rng.integers(0, 4, size=(n, m))]
    het = rng.random((n, m)) < 0.03
    a[het] = letters[rng.integers(4, 10, size=int(het.sum()))]
    a[rng.random((n, m)) < 0.05] = ord("N")
    return a


def test_random_alignments_match_reference():
    rng = np.random.default_rng(7)
    # related rows, so the tree has structure: mutate a common root
    base = random_alignment(rng, 1, 3000)[0]
    rows = []
    for i in range(60):
        r = base.copy()
        flip = rng.random(3000) < rng.uniform(0.05, 0.4)
        r[flip] = np.frombuffer(b"ACGT", dtype=np.uint8)[rng.integers(0, 4, size=int(flip.sum()))]
        r[rng.random(3000) < 0.05] = ord("N")
        rows.append(r)
    aln = np.array(rows)
    ids = [f"t{i}" for i in range(60)]
    want = njref.nj_text(njref.jc_matrix(aln), ids)
    for threads in (1, 2, 8):
        assert kelpra.nj_newick_from_alignment_u8(aln, ids, threads=threads) == want
    # any strides: a Fortran copy and a strided view
    assert kelpra.nj_newick_from_alignment_u8(np.asfortranarray(aln), ids, threads=2) == want
    wide = np.zeros((60, 6000), dtype=np.uint8)
    wide[:, ::2] = aln
    assert kelpra.nj_newick_from_alignment_u8(wide[:, ::2], ids) == want


def test_random_matrices_match_reference():
    rng = np.random.default_rng(3)
    for n in (3, 4, 17, 40):
        a = rng.uniform(0, 2, size=(n, n))
        a[rng.random((n, n)) < 0.05] = -0.1
        np.fill_diagonal(a, 0)
        ids = [f"m{i}" for i in range(n)]
        want = njref.nj_text(njref.symmetrise(a), ids, matrix_route=True)
        assert kelpra.nj_newick_from_distance_matrix(a, ids) == want
        assert kelpra.nj_newick_from_distance_matrix(np.asfortranarray(a), ids) == want


def test_equal_distances_take_first_pairs():
    d = np.ones((4, 4))
    np.fill_diagonal(d, 0)
    ids = list("abcd")
    t = kelpra.nj_newick_from_distance_matrix(d, ids)
    assert t.startswith("((a:0.5000000000,b:") and t == njref.nj_text(d, ids, matrix_route=True)
    aln = aln_of(["AAAA", "CCCC", "GGGG"])
    assert kelpra.nj_newick_from_alignment_u8(aln, ids[:3]).startswith("(c:")


def test_additive_matrix_recovers_tree():
    dendropy = pytest.importorskip("dendropy")
    rng = np.random.default_rng(11)
    n = 50
    # random tree by sequential attachment; patristic distances
    parent = {}
    length = {}
    nodes = [0]
    nxt = 1
    leaves = [0]
    for _ in range(n - 1):
        leaf = leaves[rng.integers(len(leaves))]
        mid, new = nxt, nxt + 1
        nxt += 2
        parent[mid] = parent.get(leaf)
        length[mid] = length.get(leaf, 0.0)
        parent[leaf] = mid
        length[leaf] = rng.uniform(0.01, 1)
        parent[new] = mid
        length[new] = rng.uniform(0.01, 1)
        leaves.append(new)
    def path(x):
        out = {}
        acc = 0.0
        while x is not None:
            out[x] = acc
            acc += length.get(x, 0.0)
            x = parent.get(x)
        return out
    paths = {l: path(l) for l in leaves}
    D = np.zeros((n, n))
    for a in range(n):
        for b in range(a + 1, n):
            pa, pb = paths[leaves[a]], paths[leaves[b]]
            D[a, b] = D[b, a] = min(pa[c] + pb[c] for c in pa if c in pb)
    ids = [f"L{i}" for i in range(n)]
    text = kelpra.nj_newick_from_distance_matrix(D, ids)
    tns = dendropy.TaxonNamespace()
    got = dendropy.Tree.get(data=text, schema="newick", taxon_namespace=tns)
    pdm = got.phylogenetic_distance_matrix()
    tx = {t.label: t for t in tns}
    for a in range(n):
        for b in range(a + 1, n):
            assert abs(pdm.patristic_distance(tx[ids[a]], tx[ids[b]]) - D[a, b]) < 1e-9
    kids = {}
    for c, par in parent.items():
        kids.setdefault(par, []).append(c)
    name = {leaf: ids[i] for i, leaf in enumerate(leaves)}

    def newick(x):
        return name[x] if x not in kids else "(" + ",".join(newick(c) for c in kids[x]) + ")"
    true = dendropy.Tree.get(data=newick(kids[None][0]) + ";", schema="newick", taxon_namespace=tns,
                             rooting="force-unrooted")
    got.is_rooted = False
    got.update_bipartitions()
    assert dendropy.calculate.treecompare.symmetric_difference(got, true) == 0


def test_labels_quoted():
    d = np.array([[0, .4, .3], [.4, 0, .5], [.3, .5, 0]])
    t = kelpra.nj_newick_from_distance_matrix(d, ["S_1.a-b", "O'Neil", "a:b c"])
    assert t == njref.nj_text(d, ["S_1.a-b", "O'Neil", "a:b c"], matrix_route=True)
    assert "'O''Neil'" in t and "'a:b c'" in t and "(S_1.a-b:" in t
    assert kelpra.nj_newick_from_distance_matrix(d[:2, :2], ["", "x"]) == "(:0.2000000000,x:0.2000000000);"


def test_repeated_runs_identical():
    rng = np.random.default_rng(5)
    aln = random_alignment(rng, 30, 500)
    ids = [str(i) for i in range(30)]
    texts = {kelpra.nj_newick_from_alignment_u8(aln, ids, threads=t) for t in (1, 2, 8, 8, 0)}
    assert len(texts) == 1


A2 = aln_of(["ACGT", "ACGA", "ACTT"])
IDS = ["a", "b", "c"]


@pytest.mark.parametrize("kwargs,msg", [
    (dict(aln=aln_of(["ACGT"]), sample_ids=["a"]), "need at least 2 samples to build a tree"),
    (dict(aln=np.zeros((3, 0), np.uint8), sample_ids=IDS), "alignment has zero sites"),
    (dict(aln=A2, sample_ids=IDS[:2]), "sample_ids length mismatch: got 2, expected 3"),
    (dict(aln=A2, sample_ids=IDS, max_taxa=0), "max_taxa must be > 0"),
    (dict(aln=A2, sample_ids=IDS, max_taxa=2), "n_samples=3 exceeds max_taxa=2; NJ in phase-1 is O(N^3)"),
    (dict(aln=A2, sample_ids=IDS, nj_approx=" exact"),
     "invalid nj_approx=' exact' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', "
     "'bionj-auto', 'top-hits', 'rapidnj', 'lt-lazyq', or 'rapid-core')"),
    (dict(aln=A2, sample_ids=IDS, nj_approx="Top_Hits", top_hits_k=0),
     "top_hits_k must be > 0 when nj_approx='top-hits'"),
])
def test_alignment_messages(kwargs, msg):
    with pytest.raises(ValueError) as e:
        kelpra.nj_newick_from_alignment_u8(**kwargs)
    assert str(e.value) == msg


def test_variant_forms():
    assert kelpra.nj_newick_from_alignment_u8(A2, IDS, nj_approx="EXACT", top_hits_k=0) == \
        kelpra.nj_newick_from_alignment_u8(A2, IDS)
    assert kelpra.nj_newick_from_alignment_u8(A2, IDS, max_taxa=3)
    for form in ("top-hits", "rapid_nj", "bionj-jc69", "lazyq", "rapid-core"):
        assert kelpra.nj_newick_from_alignment_u8(A2, IDS, nj_approx=form).endswith(";")


D3 = np.array([[0, .2, .3], [.4, 0, .5], [.3, .5, 0]])


@pytest.mark.parametrize("dist,ids,kw,msg", [
    (np.zeros((1, 1)), ["a"], {}, "need at least 2 samples to build a tree"),
    (np.zeros((1, 3)), ["a"], {}, "need at least 2 samples to build a tree"),
    (np.zeros((3, 2)), IDS, {}, "distance matrix must be square, got 3x2"),
    (D3, IDS[:2], {}, "sample_ids length mismatch: got 2, expected 3"),
    (D3, IDS, dict(max_taxa=0), "max_taxa must be > 0"),
    (D3, IDS, dict(max_taxa=2), "n_samples=3 exceeds max_taxa=2; distance-NJ is O(N^3)"),
    (np.array([[0, .1, .1], [.1, np.inf, .1], [.1, .1, np.nan]]), IDS, {},
     "distance matrix diagonal has NaN/Inf at (1,1)"),
    (np.array([[0, .1, .1], [.1, 0, np.nan], [.1, np.inf, 0]]), IDS, {},
     "distance matrix has NaN/Inf in both directions at (1, 2) and (2, 1)"),
    (np.array([[0, 1e308, .1], [1e308, 0, .1], [.1, .1, 0]]), IDS, {},
     "distance matrix has invalid value after symmetrization at (0, 1)"),
])
def test_matrix_messages(dist, ids, kw, msg):
    with pytest.raises(ValueError) as e:
        kelpra.nj_newick_from_distance_matrix(dist, ids, **kw)
    assert str(e.value) == msg


def test_matrix_symmetrisation():
    a = np.array([[0, .2, np.nan], [.4, 0, -1.0], [.5, 0.3, 0]])
    assert kelpra.nj_newick_from_distance_matrix(a, IDS) == \
        njref.nj_text(np.array([[0, .3, .5], [.3, 0, 0], [.5, 0, 0]]), IDS, matrix_route=True)


@pytest.mark.parametrize("fn,args,name", [
    (kelpra.nj_newick_from_alignment_u8, (np.zeros((2, 2), np.int8), ["a", "b"]), "aln"),
    (kelpra.nj_newick_from_alignment_u8, (np.zeros(2, np.uint8), ["a", "b"]), "aln"),
    (kelpra.nj_newick_from_alignment_u8, (A2, "abc"), "sample_ids"),
    (kelpra.nj_newick_from_alignment_u8, (A2, ["a", 1, "c"]), "sample_ids"),
    (kelpra.nj_newick_from_distance_matrix, (np.zeros((2, 2), np.float32), ["a", "b"]), "dist"),
    (kelpra.nj_newick_from_distance_matrix, (np.zeros((2, 2)), "ab"), "sample_ids"),
])
def test_type_errors_name_argument(fn, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        fn(*args)
