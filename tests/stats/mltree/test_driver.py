"""ml_newick_from_alignment_u8: argument checks and their order, accepted
spellings, masking of ambiguity codes, and thread invariance."""
import numpy as np
import pytest

import kelpra
from tests.stats.mltree import mlref

ml = kelpra.ml_newick_from_alignment_u8


def aln_of(n, m, seed=0):
    rng = np.random.default_rng(seed)
    return np.frombuffer(b"ACGTRN", dtype=np.uint8)[rng.integers(0, 6, size=(n, m))]


def ids(n):
    return [f"S{i}" for i in range(n)]


@pytest.mark.parametrize("call,msg", [
    (lambda: ml(aln_of(1, 5), ids(1)), "need at least 2 samples to build a tree"),
    (lambda: ml(aln_of(0, 5), []), "need at least 2 samples to build a tree"),
    (lambda: ml(aln_of(3, 0), ids(3)), "alignment has zero sites"),
    (lambda: ml(aln_of(3, 0), ids(2)), "alignment has zero sites"),
    (lambda: ml(aln_of(3, 4), ids(4)), "sample_ids length mismatch: got 4, expected 3"),
    (lambda: ml(aln_of(3, 4), ids(3), max_taxa=0), "max_taxa must be > 0"),
    (lambda: ml(aln_of(2001, 1), ids(2001)),
     "n_samples=2001 exceeds max_taxa=2000; ML v1 uses NJ init (O(N^3))"),
    (lambda: ml(aln_of(5, 4), ids(5), max_taxa=4, ml_mode="fast"),
     "n_samples=5 exceeds max_taxa=4; ML v1 uses NJ init (O(N^3))"),
    (lambda: ml(aln_of(3, 4), ids(3), ml_mode="fast"),
     "invalid ml_mode='fast' (expected 'exact', 'approx', or 'compat')"),
    (lambda: ml(aln_of(3, 4), ids(3), ml_mode=""),
     "invalid ml_mode='' (expected 'exact', 'approx', or 'compat')"),
    (lambda: ml(aln_of(3, 4), ids(3), ml_mode="Fast", support_mode="boot"),
     "invalid ml_mode='Fast' (expected 'exact', 'approx', or 'compat')"),
    (lambda: ml(aln_of(3, 4), ids(3), support_mode="boot"),
     "invalid support_mode='boot' (expected 'bootstrap' or 'shlike')"),
    (lambda: ml(aln_of(3, 4), ids(3), support_mode="SH-like", bootstrap_niter=0),
     "invalid support_mode='SH-like' (expected 'bootstrap' or 'shlike')"),
    (lambda: ml(aln_of(3, 4), ids(3), ml_mode="COMPAT", support_mode="boot"),
     "invalid support_mode='boot' (expected 'bootstrap' or 'shlike')"),
])
def test_messages(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


def test_2000_samples_pass_the_size_check():
    # One site and no search beyond the start tree's size rule: only the
    # check is of interest, so stop at the mode check that follows it.
    with pytest.raises(ValueError, match="^invalid ml_mode"):
        ml(aln_of(2000, 1), ids(2000), ml_mode="none")


def test_compat_mode_returns_a_tree_of_every_sample():
    out = ml(aln_of(6, 30), ids(6), ml_mode="Compat")
    assert out.endswith(";")
    assert sorted(mlref.read_newick(out, ids(6))[0][v][4] for v in range(6)) == ids(6)


@pytest.mark.parametrize("call,name", [
    (lambda: ml(aln_of(3, 4).astype(np.int8), ids(3)), "aln"),
    (lambda: ml(aln_of(3, 4), "abc"), "sample_ids"),
    (lambda: ml(aln_of(3, 4), ids(3), threads="2"), "threads"),
    (lambda: ml(aln_of(3, 4), ids(3), ml_mode=1), "ml_mode"),
])
def test_type_errors_name_argument(call, name):
    with pytest.raises(TypeError, match=name):
        call()


def test_negative_count_overflows():
    with pytest.raises(OverflowError):
        ml(aln_of(3, 4), ids(3), bootstrap_niter=-1)


def test_spellings_and_min_overlap():
    a = aln_of(12, 80, seed=3)
    base = ml(a, ids(12))
    assert ml(a, ids(12), ml_mode="EXACT", support_mode="SHLike") == base
    assert ml(a, ids(12), support_mode="Local") == base
    assert ml(a, ids(12), min_overlap=0) == base
    assert ml(a, ids(12), ml_mode="Approx") == ml(a, ids(12), ml_mode="approx")
    # Any memory layout.
    assert ml(np.asfortranarray(a), ids(12)) == base
    assert base.endswith(";") and ")0." not in base  # no support labels


def test_threads_and_repeats_identical():
    rng = np.random.default_rng(4)
    truth, root = mlref.random_tree(rng, 40)
    a = mlref.simulate_jc(rng, truth, root, 1200)
    names = ids(40)
    for mode in ("exact", "approx"):
        texts = {ml(a, names, ml_mode=mode, threads=t) for t in (1, 2, 8, 0, 1, 8)}
        assert len(texts) == 1


def test_mask_ambiguous_bases(tf):
    a = np.frombuffer(b"ACGTUacgtuMRWSYKBDHVNX-?.nz\x00\xff", dtype=np.uint8).reshape(1, -1)
    data, r, c = tf.ml_fx_mask(np.asfortranarray(np.vstack([a, a[:, ::-1]])))
    assert (r, c) == (2, a.shape[1])
    want = b"ACGTUacgtu" + b"N" * (a.shape[1] - 10)
    assert bytes(data) == want + want[::-1]
