"""Unrooted topology against peer NJ programs on sequences evolved along a
random tree (distinct distances, so Q ties cannot decide the topology)."""
import shutil
import subprocess

import numpy as np
import pytest

import kelpra
from tests.stats.tree import njref

dendropy = pytest.importorskip("dendropy")


def evolve(rng, n, sites):
    """JC sequences along a random tree built by splitting leaves."""
    seqs = [rng.integers(0, 4, size=sites)]
    while len(seqs) < n:
        k = int(rng.integers(len(seqs)))
        parent = seqs.pop(k)
        for _ in range(2):
            child = parent.copy()
            flip = rng.random(sites) < rng.uniform(0.02, 0.15)
            child[flip] = rng.integers(0, 4, size=int(flip.sum()))
            seqs.append(child)
    return np.frombuffer(b"ACGT", dtype=np.uint8)[np.array(seqs)]


@pytest.fixture(scope="module")
def case():
    rng = np.random.default_rng(2024)
    aln = evolve(rng, 40, 4000)
    ids = [f"T{i:03d}" for i in range(len(aln))]
    return aln, ids, njref.jc_matrix(aln)


def rf(a, b):
    tns = dendropy.TaxonNamespace()
    t1 = dendropy.Tree.get(data=a, schema="newick", taxon_namespace=tns, rooting="force-unrooted")
    t2 = dendropy.Tree.get(data=b, schema="newick", taxon_namespace=tns, rooting="force-unrooted")
    return dendropy.calculate.treecompare.symmetric_difference(t1, t2)


def phylip(path, D, ids):
    with open(path, "w") as f:
        f.write(f"{len(ids)}\n")
        for name, row in zip(ids, D):
            f.write(name + " " + " ".join("%.12f" % v for v in row) + "\n")


def test_matches_quicktree(case, tmp_path):
    if not shutil.which("quicktree"):
        pytest.skip("quicktree not installed")
    aln, ids, D = case
    phylip(tmp_path / "m", D, ids)
    peer = subprocess.run(["quicktree", "-in", "m", "-out", "t", str(tmp_path / "m")], capture_output=True,
                          text=True, check=True).stdout
    assert rf(kelpra.nj_newick_from_alignment_u8(aln, ids), peer) == 0
    assert rf(kelpra.nj_newick_from_distance_matrix(D, ids), peer) == 0


def test_matches_clearcut(case, tmp_path):
    if not shutil.which("clearcut"):
        pytest.skip("clearcut not installed")
    aln, ids, D = case
    phylip(tmp_path / "m", D, ids)
    subprocess.run(["clearcut", "--distance", "--neighbor", "-q", "--in=" + str(tmp_path / "m"),
                    "--out=" + str(tmp_path / "t")], check=True, capture_output=True)
    peer = (tmp_path / "t").read_text()
    assert rf(kelpra.nj_newick_from_alignment_u8(aln, ids, threads=2), peer) == 0


def test_matches_skbio(case):
    skbio = pytest.importorskip("skbio")
    aln, ids, D = case
    tree = skbio.tree.nj(skbio.DistanceMatrix(D, ids))
    peer = str(tree).strip()
    assert rf(kelpra.nj_newick_from_distance_matrix(D, ids), peer) == 0
