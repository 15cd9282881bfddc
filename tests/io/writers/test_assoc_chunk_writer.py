"""GwasAssocTsvWriter: rows byte-identical to a scan's table for the same
numbers, allele labels per genetic model, column-mode rules, read-back."""
import numpy as np
import pytest

import kelpra
from kelpra import SiteInfo
from tests.io.plinkfix import pack_codes, random_codes
from tests.stats.glm_ref import HEADER9

HEADER8 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"


def sites_of(n, alleles=("A", "G")):
    return [SiteInfo(str(1 + i % 3), 100 * i - 7, *alleles) for i in range(n)]


def test_rows_equal_a_scans_table(tmp_path):
    rng = np.random.default_rng(5)
    n, m = 120, 40
    codes = random_codes(rng, m, n, p_missing=0.03)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = rng.normal(size=n)
    ixx = np.linalg.inv(X.T @ X)
    packed = pack_codes(codes)
    flip = rng.random(m) < 0.5
    maf = rng.uniform(0, 0.5, m).astype(np.float32)
    maf[2] = np.nan
    chrom = [f"chr{1 + i % 4}" for i in range(m)]
    pos = [1000 * i - 3 for i in range(m)]
    a0 = ["A", "C", "GT", "T"] * 10
    a1 = ["G", "T", "G", "<DEL>"] * 10
    scan = tmp_path / "scan.tsv"
    kelpra.glmf32_packed_assoc_to_tsv(y, X, ixx, packed, n, flip, maf, chrom=chrom, pos=pos, allele0=a0, allele1=a1,
                                      out_tsv=str(scan))
    res = kelpra.glmf32_packed_assoc(y, X, ixx, packed, n, flip, maf)
    out = tmp_path / "chunks.tsv"
    w = kelpra.GwasAssocTsvWriter(str(out))
    sites = [SiteInfo(c, p, r, a) for c, p, r, a in zip(chrom, pos, a0, a1)]
    assert w.write_chunk(sites[:15], maf[:15], res[:15]) == 15
    assert w.write_chunk(sites[15:], maf[15:], np.asfortranarray(res[15:])) == 25  # any strides
    w.close()
    assert out.read_bytes() == scan.read_bytes()
    assert w.rows_written == m

    pd = pytest.importorskip("pandas")
    back = pd.read_csv(out, sep="\t")
    assert list(back.columns) == HEADER9.split()
    assert back["chrom"].tolist() == chrom and back["pos"].tolist() == pos
    assert back["allele1"].tolist() == a1
    np.testing.assert_allclose(back["maf"], maf, atol=5.001e-5)
    np.testing.assert_allclose(back["beta"], res[:, 0], atol=5.001e-5)
    np.testing.assert_allclose(back["pwald"], res[:, 2], rtol=5.001e-5)


@pytest.mark.parametrize("model, ref, alt, labels", [
    ("add", "A", "G", ("A", "G")),
    ("dom", "A", "G", ("AA", "AG/GG")),
    ("rec", "A", "G", ("AG/AA", "GG")),
    ("het", "A", "G", ("AA/GG", "AG")),
    ("DOM", "A", "G", ("AA", "AG/GG")),
    ("het", "AT", "A", ("ATAT/AA", "ATA")),
])
def test_allele_labels(tmp_path, model, ref, alt, labels):
    path = tmp_path / "l.tsv"
    w = kelpra.GwasAssocTsvWriter(str(path), model)
    w.write_chunk([SiteInfo("1", 5, ref, alt)], np.array([0.25], np.float32), np.array([[-0.1, 0.05, 3.0e-12]]))
    w.close()
    assert path.read_text() == HEADER8 + f"1\t5\t{labels[0]}\t{labels[1]}\t0.2500\t-0.1000\t0.0500\t3.0000e-12\n"


def test_number_forms_and_extra_columns(tmp_path):
    path = tmp_path / "n.tsv"
    w = kelpra.GwasAssocTsvWriter(str(path))
    res = np.array([[np.nan, np.inf, 0.5, 1e-300, 7.0, 8.0], [-np.inf, 12.34567, 1.0, 0.0, 7.0, 8.0]])
    w.write_chunk(sites_of(2), np.array([0.0, 0.5], np.float32), res)
    w.close()
    rows = [line.split("\t") for line in path.read_text().splitlines()]
    assert rows[0] == HEADER9.split()
    assert rows[1][4:] == ["0.0000", "NaN", "inf", "5.0000e-1", "1.0000e-300"]
    assert rows[2][4:] == ["0.5000", "-inf", "12.3457", "1.0000e0", "0.0000e0"]


def test_column_mode_and_counts(tmp_path):
    path = tmp_path / "c.tsv"
    w = kelpra.GwasAssocTsvWriter(str(path))
    assert w.write_chunk([], np.zeros(0, np.float32), np.zeros((0, 3))) == 0  # leaves the mode open
    assert w.write_chunk(sites_of(10), np.zeros(10, np.float32), np.zeros((10, 4))) == 10
    assert w.write_chunk(sites_of(5), np.zeros(5, np.float32), np.zeros((5, 5))) == 5  # 5 after 4 is consistent
    with pytest.raises(ValueError, match="^inconsistent results columns across chunks$"):
        w.write_chunk(sites_of(2), np.zeros(2, np.float32), np.zeros((2, 3)))
    w.flush()
    assert path.read_text().startswith(HEADER9) and path.read_text().count("\n") == 16
    assert w.rows_written == 15

    three = tmp_path / "3.tsv"
    w3 = kelpra.GwasAssocTsvWriter(str(three))
    w3.write_chunk(sites_of(1), np.zeros(1, np.float32), np.zeros((1, 3)))
    with pytest.raises(ValueError, match="^inconsistent results columns across chunks$"):
        w3.write_chunk(sites_of(1), np.zeros(1, np.float32), np.zeros((1, 4)))
    w3.close()
    assert three.read_text().count("\n") == 2 and three.read_text().startswith(HEADER8)
    empty = tmp_path / "e.tsv"
    kelpra.GwasAssocTsvWriter(str(empty)).close()
    assert empty.read_bytes() == b""


@pytest.mark.parametrize("maf, results, exc, msg", [
    (np.zeros(2, np.float32), np.zeros((3, 3)), ValueError, r"^maf length mismatch: maf=2, sites=3$"),
    (np.zeros(3, np.float32), np.zeros((2, 3)), ValueError, r"^results row mismatch: results=2, sites=3$"),
    (np.zeros(3, np.float32)[::-1].copy(), np.zeros((3, 2)), ValueError, r"^results must have at least 3 columns, got 2$"),
    (np.zeros(6, np.float32)[::2], np.zeros((3, 3)), TypeError, "^The given array is not contiguous$"),
    (np.zeros(3, np.float64), np.zeros((3, 3)), TypeError, "^argument 'maf': "),
    (np.zeros(3, np.float32), np.zeros((3, 3), np.float32), TypeError, "^argument 'results': "),
])
def test_chunk_checks_write_nothing(tmp_path, maf, results, exc, msg):
    path = tmp_path / "x.tsv"
    w = kelpra.GwasAssocTsvWriter(str(path))
    with pytest.raises(exc, match=msg):
        w.write_chunk(sites_of(3), maf, results)
    w.close()
    assert path.read_bytes() == b"" and w.rows_written == 0


def test_constructor_checks(tmp_path):
    for bad in (" add", "additive", ""):
        with pytest.raises(ValueError, match="^genetic_model must be one of: add, dom, rec, het$"):
            kelpra.GwasAssocTsvWriter(str(tmp_path / "g.tsv"), bad)
    assert not (tmp_path / "g.tsv").exists()
    with pytest.raises(TypeError, match="^argument 'genetic_model': "):
        kelpra.GwasAssocTsvWriter(str(tmp_path / "g.tsv"), None)
    target = str(tmp_path / "no" / "g.tsv")
    with pytest.raises(OSError, match=f"^create {target}: No such file or directory"):
        kelpra.GwasAssocTsvWriter(target)


def test_release_pushes_buffered_rows(tmp_path):
    path = tmp_path / "gone.tsv"
    w = kelpra.GwasAssocTsvWriter(str(path))
    w.write_chunk(sites_of(2), np.zeros(2, np.float32), np.zeros((2, 3)))
    del w
    assert path.read_text().startswith(HEADER8) and path.read_text().count("\n") == 3
