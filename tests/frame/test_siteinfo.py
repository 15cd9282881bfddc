"""SiteInfo: a read-only value record."""
import inspect

import pytest

from kelpra import SiteInfo


def test_fields_and_signature():
    s = SiteInfo("chr1", -5, "A", "G")
    assert (s.chrom, s.pos, s.ref_allele, s.alt_allele) == ("chr1", -5, "A", "G")
    assert str(inspect.signature(SiteInfo)) == "(chrom, pos, ref_allele, alt_allele)"
    k = SiteInfo(alt_allele="T", ref_allele="C", pos=7, chrom="X")
    assert (k.chrom, k.pos, k.ref_allele, k.alt_allele) == ("X", 7, "C", "T")


def test_position_range_and_empty_alleles():
    s = SiteInfo("1", 2147483647, "", "")
    assert s.pos == 2147483647 and s.ref_allele == "" and s.alt_allele == ""
    assert SiteInfo("1", -2147483648, "A", "C").pos == -2147483648
    with pytest.raises(OverflowError):
        SiteInfo("1", 2147483648, "A", "C")


@pytest.mark.parametrize("args, name", [
    (("1", 10.0, "A", "C"), "pos"),
    ((1, 10, "A", "C"), "chrom"),
    (("1", 10, b"A", "C"), "ref_allele"),
    (("1", 10, "A", None), "alt_allele"),
])
def test_wrong_types_name_the_argument(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        SiteInfo(*args)


def test_missing_argument():
    with pytest.raises(TypeError, match=r"^SiteInfo.__new__\(\) missing 1 required positional argument: 'alt_allele'$"):
        SiteInfo("1", 1, "A")


def test_identity_semantics_and_read_only():
    a, b = SiteInfo("1", 1, "A", "C"), SiteInfo("1", 1, "A", "C")
    assert a != b and a == a
    assert hash(a) != hash(b)
    with pytest.raises(AttributeError):
        a.pos = 5
    assert a.pos == 1
    assert type(a).__name__ == "SiteInfo" and "object at" in repr(a)


def test_sites_argument(tf):
    sites = tf.fx_make_sites(4)
    assert [type(s).__name__ for s in sites] == ["SiteInfo"] * 4
    assert tf.fx_sites(sites) == [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites]
    assert tf.fx_sites(tuple(sites[:2])) == tf.fx_sites(sites)[:2]
    with pytest.raises(TypeError, match="^argument 'sites': "):
        tf.fx_sites("chr1")
    with pytest.raises(TypeError, match="^argument 'sites': "):
        tf.fx_sites([sites[0], ("1", 2, "A", "C")])
