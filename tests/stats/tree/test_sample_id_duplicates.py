"""Tree functions refuse repeated sample IDs: a Newick text with a repeated
leaf is refused by tree readers."""
import numpy as np
import pytest

import kelpra

ALN = np.frombuffer(b"ACGT", np.uint8)[np.random.default_rng(4).integers(0, 4, (5, 30))].copy()
DIST = np.abs(np.subtract.outer(np.arange(5.0), np.arange(5.0)))

CALLS = {
    "nj": lambda ids: kelpra.nj_newick_from_alignment_u8(ALN, ids),
    "nj-rapid-core": lambda ids: kelpra.nj_newick_from_alignment_u8(ALN, ids, nj_approx="rapid-core"),
    "nj-matrix": lambda ids: kelpra.nj_newick_from_distance_matrix(DIST, ids),
    "ml": lambda ids: kelpra.ml_newick_from_alignment_u8(ALN, ids),
    "ml-bootstrap": lambda ids: kelpra.ml_newick_from_alignment_u8(ALN, ids, bootstrap_niter=3),
}


@pytest.mark.parametrize("ids, message", [
    (["a", "b", "c", "b", "a"], "duplicate sample_ids entry 'b' (positions 1 and 3)"),
    (["x", "y", "z", "w", "x"], "duplicate sample_ids entry 'x' (positions 0 and 4)"),
    (["", "p", "q", "r", ""], "duplicate sample_ids entry '' (positions 0 and 4)"),
])
@pytest.mark.parametrize("call", list(CALLS))
def test_duplicate_ids_refused(call, ids, message):
    with pytest.raises(ValueError) as e:
        CALLS[call](ids)
    assert str(e.value) == message


@pytest.mark.parametrize("call", list(CALLS))
def test_distinct_ids_name_each_leaf_once(call):
    ids = ["s0", "s1", "S1", "s.1", "s-1"]  # distinct, though alike
    text = CALLS[call](ids)
    dendropy = pytest.importorskip("dendropy")
    tree = dendropy.Tree.get(data=text, schema="newick", preserve_underscores=True,
                          case_sensitive_taxon_labels=True)
    assert sorted(t.label for t in tree.taxon_namespace) == sorted(ids)
