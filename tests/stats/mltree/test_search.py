"""The ML search: the NJ start tree against a Python model, the site subset
rules against the reference generator, the candidate budget, and searches on
JC data simulated along a known tree (judged by the NumPy likelihood, the RF
distance to the true tree, and peers when installed)."""
import os
import shutil
import subprocess

import numpy as np
import pytest

import kelpra
from tests.stats.mltree import mlref


@pytest.fixture
def env():
    keys = []

    def put(key, value):
        keys.append(key)
        os.environ[key] = value
    yield put
    for k in keys:
        os.environ.pop(k, None)


def rows(*texts):
    return np.array([list(t.encode()) for t in texts], dtype=np.uint8)


# ---------------------------------------------------------------- start tree


@pytest.mark.parametrize("texts", [
    ("ACGTACGTAA", "ACGTACGTTT", "TTGTACNNAA"),
    ("AAAA", "AAAA", "AAAA"),
    ("ACGT", "NNNN", "ACGA"),
    ("ACGTTGCA", "acgaTGCA", "RYGTKGCA"),
])
def test_three_samples_give_the_start_tree(texts):
    aln = rows(*texts)
    ids = ["a", "b", "c d"]
    want = mlref.newick(*mlref.start_tree(aln, ids))
    for mode in ("exact", "approx"):
        assert kelpra.ml_newick_from_alignment_u8(aln, ids, ml_mode=mode) == want


@pytest.mark.parametrize("texts,want", [
    (("ACGT", "NNNN"), "(a:0.5000000000,b:0.5000000000);"),
    (("AC-N", "NNGT"), "(a:0.5000000000,b:0.5000000000);"),
    (("ACGT", "ACGT"), "(a:0.0000000100,b:0.0000000100);"),
    (("ACGT", "ACGA"), "(a:0.1250000000,b:0.1250000000);"),
])
def test_two_samples(texts, want):
    assert kelpra.ml_newick_from_alignment_u8(rows(*texts), ["a", "b"]) == want


def test_start_tree_matches_model_with_min_overlap(tf):
    rng = np.random.default_rng(8)
    aln = np.frombuffer(b"ACGTN", dtype=np.uint8)[rng.integers(0, 5, size=(30, 60))]
    ids = [f"S{i}" for i in range(30)]
    for mo in (1, 25):
        got = tf.ml_fx_start_tree(aln, ids, mo)
        want = mlref.start_tree(aln, ids, mo)
        assert got == (want[0], want[1])


# ---------------------------------------------------------------- site subsets and budget


@pytest.mark.parametrize("m,q,want", [
    (10, 4, [0, 2, 5, 7, 9]),
    (10, 0, list(range(10))),
    (10, 20, list(range(10))),
    (10, 10, list(range(10))),
    (7, 1, [0, 6]),
    (1, 1, [0]),
])
def test_quick_site_grid(tf, m, q, want):
    assert tf.ml_fx_quick_grid(m, q) == want


@pytest.mark.parametrize("m,k", [(10, 10), (10, 12), (8, 4), (5, 4), (1000, 7), (97, 96), (3, 1), (2**33, 3),
                                 (2**40 + 5, 4), (2**32 + 3, 2)])
def test_draw_site_subset_against_reference(tf, m, k):
    for seed in (0, 1, 42, 2**64 - 1):
        got = tf.ml_fx_draw_sites(m, k, seed)
        assert got == mlref.draw_site_subset(m, k, seed)
        assert len(got) == min(m, k) and got == sorted(set(got))


def test_draw_site_strata():
    # m=8, k=4: one site from each pair; m=5, k=4: {0}, {1}, {2}, then 3 or 4.
    for seed in range(40):
        got = mlref.draw_site_subset(8, 4, seed)
        assert [s // 2 for s in got] == [0, 1, 2, 3]
        assert mlref.draw_site_subset(5, 4, seed)[:3] == [0, 1, 2]


def test_uniform_index_paths_use_their_words():
    # The 32-bit path takes one word (two on the carry branch), the 64-bit
    # path two (four): the draw after it shows which stream position it left.
    from tests.math.rng_reference import RefRng
    for low, high in ((0, 3), (5, 2**32 - 1), (0, 2**32), (2**40, 2**41 + 7)):
        rng = RefRng(9)
        mlref.uniform_index(rng, low, high)
        used = rng.counter * 16 - len(rng.buf)
        assert used in ((1, 2) if high < 2**32 else (2, 4))


def caterpillar(lengths):
    """((((S0,S1),S2),S3),...) with the given edge lengths of the internal nodes."""
    n = len(lengths) + 3
    nodes = [[None, None, None, i, f"S{i}", 0.1] for i in range(n)]
    prev = 0
    for k in range(1, n):
        v = len(nodes)
        nodes.append([None, prev, k, None, None, 0.1])
        nodes[prev][0] = nodes[k][0] = v
        prev = v
    internal = list(range(n, 2 * n - 2))
    for v, length in zip(internal, lengths + [0.1]):
        nodes[v][5] = length
    nodes[-1][5] = 0.0
    return [tuple(x) for x in nodes], len(nodes) - 1


def test_select_edge_budget(tf):
    nodes, root = caterpillar([0.3, -0.0, 0.0, 0.2, 0.0])
    all_centres = [q[1] for q in tf.ml_fx_candidates(nodes, root)[0]]
    assert tf.ml_fx_select(nodes, root, len(all_centres)) == all_centres
    assert tf.ml_fx_select(nodes, root, 100) == all_centres
    n = 8
    # Total order: -0 before +0; equal lengths keep candidate order.
    assert tf.ml_fx_select(nodes, root, 1) == [n + 1]
    assert tf.ml_fx_select(nodes, root, 3) == [n + 1, n + 2, n + 4]
    assert tf.ml_fx_select(nodes, root, 4) == [n + 1, n + 2, n + 4, n + 5]


# ---------------------------------------------------------------- search on simulated data


@pytest.fixture(scope="module")
def simulated():
    rng = np.random.default_rng(1)
    truth, root = mlref.random_tree(
        rng, 40, lambda v: float(rng.uniform(0.005, 0.12)) if rng.random() < 0.7 else float(rng.uniform(0.15, 0.5)))
    aln = mlref.simulate_jc(rng, truth, root, 3000)
    ids = [f"S{i}" for i in range(40)]
    start = mlref.newick(*mlref.start_tree(aln, ids))
    return aln, ids, mlref.newick(truth, root), start


@pytest.mark.parametrize("mode", ["exact", "approx"])
def test_search_improves_on_the_start_tree(simulated, mode):
    aln, ids, truth, start = simulated
    out = kelpra.ml_newick_from_alignment_u8(aln, ids, ml_mode=mode)
    assert mlref.loglik(*mlref.read_newick(out, ids), aln) >= mlref.loglik(*mlref.read_newick(start, ids), aln)
    assert mlref.rf_distance(out, truth) <= mlref.rf_distance(start, truth)
    assert out != start


def test_unreachable_gain_returns_the_start_tree(simulated, env):
    aln, ids, _, start = simulated
    env("KELPRA_ML_EXACT_MIN_IMPROVE", "nan")
    assert kelpra.ml_newick_from_alignment_u8(aln, ids) == start
    env("KELPRA_ML_APPROX_MIN_IMPROVE", "inf")
    assert kelpra.ml_newick_from_alignment_u8(aln, ids, ml_mode="approx") == start


def test_all_unknown_alignment_keeps_the_start_tree():
    aln = np.full((6, 20), ord("N"), dtype=np.uint8)
    ids = [f"S{i}" for i in range(6)]
    want = mlref.newick(*mlref.start_tree(aln, ids))
    assert kelpra.ml_newick_from_alignment_u8(aln, ids) == want


def test_settings_shape_the_search(simulated, env):
    aln, ids, _, start = simulated
    base = kelpra.ml_newick_from_alignment_u8(aln, ids)
    env("KELPRA_ML_EXACT_MAX_ITER", "1")
    one = kelpra.ml_newick_from_alignment_u8(aln, ids)
    assert one != base and one != start
    # Reading the approx verify count changes nothing.
    env("KELPRA_ML_APPROX_VERIFY_TOPK", "9")
    a = kelpra.ml_newick_from_alignment_u8(aln, ids, ml_mode="approx")
    os.environ.pop("KELPRA_ML_APPROX_VERIFY_TOPK")
    assert a == kelpra.ml_newick_from_alignment_u8(aln, ids, ml_mode="approx")


def iqtree_lnl(tmp, aln, ids, tree_text, name):
    phy = tmp / "aln.phy"
    if not phy.exists():
        with open(phy, "w") as f:
            f.write(f"{len(ids)} {aln.shape[1]}\n")
            for i, row in zip(ids, aln):
                f.write(f"{i} {row.tobytes().decode()}\n")
    (tmp / f"{name}.nwk").write_text(tree_text + "\n")
    subprocess.run(["iqtree2", "-s", str(phy), "-m", "JC", "-te", str(tmp / f"{name}.nwk"), "-nt", "1",
                    "-pre", str(tmp / name), "-quiet", "-redo"], check=True, capture_output=True)
    for line in open(tmp / f"{name}.iqtree"):
        if line.startswith("Log-likelihood of the tree:"):
            return float(line.split(":")[1].split()[0])
    raise AssertionError("no log-likelihood in the IQ-TREE report")


def test_against_peers(simulated, tmp_path):
    fasttree = shutil.which("FastTree") or shutil.which("fasttree")
    if not fasttree or not shutil.which("iqtree2"):
        pytest.skip("FastTree or iqtree2 not installed")
    pytest.importorskip("dendropy")
    aln, ids, truth, start = simulated
    fa = "".join(f">{i}\n{row.tobytes().decode()}\n" for i, row in zip(ids, aln))
    peer = subprocess.run([fasttree, "-nt", "-nocat", "-quiet"], input=fa, capture_output=True, text=True,
                          check=True).stdout.strip()
    trees = {"start": start, "FastTree": peer}
    for mode in ("exact", "approx"):
        trees[mode] = kelpra.ml_newick_from_alignment_u8(aln, ids, ml_mode=mode)
    lnl = {k: iqtree_lnl(tmp_path, aln, ids, t, k) for k, t in trees.items()}
    for k, t in trees.items():
        print(f"{k:9s} IQ-TREE JC lnL {lnl[k]:.2f}  RF to truth {mlref.rf_distance(t, truth)}"
              f"  RF to FastTree {mlref.rf_distance(t, peer)}")
    assert lnl["exact"] >= lnl["start"] and lnl["approx"] >= lnl["start"]
