import numpy as np
import pytest

import kelpra
from tests.stats.tree import njref


def letters(a):
    return ["".join(chr(c) for c in row) for row in a]


def codes(s):
    return np.frombuffer(s.encode(), dtype=np.uint8).copy()


@pytest.mark.parametrize("ref,alt,dosages,want", [
    ("a", "g", [0, 1, 2], "ARG"),
    ("T", "C", [0, 1, 2], "TYC"),
    ("N", "A", [0, 1, 2], "CMA"),
    ("G", "-", [0, 1, 2], "GKT"),
    ("*", "?", [0, 1, 2], "ARG"),
    ("A", "A", [0, 1, 2], "AAA"),
    ("C", "T", [np.nan, -0.1, np.inf, -np.inf, -0.0, 0.5, 0.5000001, 1.5, 3.7, 1.4999999], "NNNNCCYTTY"),
])
def test_site_coding(ref, alt, dosages, want):
    g = np.array([dosages], dtype=np.float32)
    out = kelpra.geno_chunk_to_alignment_u8(g, codes(ref), codes(alt))
    assert out.shape == (len(dosages), 1) and out.dtype == np.uint8
    assert "".join(chr(c) for c in out[:, 0]) == want


def test_numeric_codes_are_not_letters():
    g = np.array([[0, 1, 2]], dtype=np.float32)
    out = kelpra.geno_chunk_to_alignment_u8(g, np.array([0], np.uint8), np.array([3], np.uint8))
    assert letters(out.T) == ["ARG"]


def test_allele_texts():
    g = np.array([[0, 1, 2]] * 4, dtype=np.float32)
    out = kelpra.geno_chunk_to_alignment_u8_sites(g, ["\tc", "", "AT", " g"], ["T", "A", "c", "\n\r\f  t"])
    assert letters(out.T) == ["CYT", "CMA", "AMC", "GKT"]


def big_chunk(rng, sites=500, samples=300):
    g = rng.choice(np.array([0, 1, 2, 0.5, 1.5, np.nextafter(np.float32(0.5), np.float32(1)), -0.0, 3.0,
                             np.nan, -0.1, np.inf], dtype=np.float32), size=(sites, samples))
    mask = rng.random((sites, samples)) < 0.5
    g[mask] = rng.uniform(-0.2, 2.4, size=int(mask.sum())).astype(np.float32)
    pool = np.frombuffer(b"ACGTacgtN-*0", dtype=np.uint8)
    ref = pool[rng.integers(0, len(pool), size=sites)]
    alt = pool[rng.integers(0, len(pool), size=sites)]
    return g, ref, alt


def test_chunk_against_model():
    rng = np.random.default_rng(1)
    g, ref, alt = big_chunk(rng)
    want = njref.alignment(g, ref, alt)
    out = kelpra.geno_chunk_to_alignment_u8(g, ref, alt)
    assert out.flags.c_contiguous and out.shape == (300, 500)
    np.testing.assert_array_equal(out, want)
    np.testing.assert_array_equal(kelpra.geno_chunk_to_alignment_u8(np.asfortranarray(g), ref, alt), want)
    wide = np.zeros((500, 600), np.float32)
    wide[:, ::2] = g
    refs = np.zeros(1000, np.uint8)
    refs[::2] = ref
    np.testing.assert_array_equal(kelpra.geno_chunk_to_alignment_u8(wide[:, ::2], refs[::2], alt), want)
    rs = [chr(c) for c in ref]
    al = [chr(c) for c in alt]
    by_text = kelpra.geno_chunk_to_alignment_u8_sites(g, rs, al)
    np.testing.assert_array_equal(by_text, want)
    sites = [kelpra.SiteInfo("1", i, r, a) for i, (r, a) in enumerate(zip(rs, al))]
    np.testing.assert_array_equal(kelpra.geno_chunk_to_alignment_u8_siteinfo(g, sites), by_text)


def test_empty_chunks():
    out = kelpra.geno_chunk_to_alignment_u8(np.zeros((0, 4), np.float32), np.zeros(0, np.uint8), np.zeros(0, np.uint8))
    assert out.shape == (4, 0) and out.dtype == np.uint8
    assert kelpra.geno_chunk_to_alignment_u8_sites(np.zeros((2, 0), np.float32), ["A", "C"], ["G", "T"]).shape == (0, 2)


def test_alignment_feeds_tree():
    g = np.array([[0, 0, 2], [1, 0, 2], [0, 2, 2], [2, 2, 0]], dtype=np.float32)
    aln = kelpra.geno_chunk_to_alignment_u8(g, codes("ACGT"), codes("GTCA"))
    ids = ["x", "y", "z"]
    assert kelpra.nj_newick_from_alignment_u8(aln, ids) == njref.nj_text(njref.jc_matrix(aln), ids)


G2 = np.zeros((2, 3), np.float32)


@pytest.mark.parametrize("call,msg", [
    (lambda: kelpra.geno_chunk_to_alignment_u8(G2, codes("A"), codes("CG")),
     "ref/alt length mismatch: expected 2, got 1/2"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_sites(G2, ["A", "C", "G"], ["C"]),
     "ref_alleles/alt_alleles length mismatch: 3/1"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_sites(G2, ["A", "C", "G"], ["C", "A", "T"]),
     "ref/alt length mismatch: expected 2, got 3/3"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_siteinfo(G2, [kelpra.SiteInfo("1", 1, "A", "C")]),
     "sites length mismatch: expected 2, got 1"),
])
def test_messages(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


@pytest.mark.parametrize("call,name", [
    (lambda: kelpra.geno_chunk_to_alignment_u8(G2.astype(np.float64), codes("AC"), codes("GT")), "geno"),
    (lambda: kelpra.geno_chunk_to_alignment_u8(G2, np.zeros((2, 1), np.uint8), codes("GT")), "ref_codes"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_sites(G2, "AC", ["G", "T"]), "ref_alleles"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_sites(G2, ["A", "C"], ["G", 1]), "alt_alleles"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_siteinfo(G2, "AC"), "sites"),
    (lambda: kelpra.geno_chunk_to_alignment_u8_siteinfo(G2, [kelpra.SiteInfo("1", 1, "A", "C"), "x"]), "sites"),
])
def test_type_errors_name_argument(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()
