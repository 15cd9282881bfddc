"""PlinkStreamWriter: .bed bytes, .bim and .fam lines, read-back through the
module's readers and NumPy, and the fileset as PLINK 1.9 and plink2 read it."""
import numpy as np
import pytest

import kelpra
from kelpra import SiteInfo
from tests.io.plinkfix import decode_bed, plink19_binary, plink2_binary, run_peer

CODE_OF = {0: 0, 1: 2, 2: 3}  # dosage -> .bed code; anything else 1 (missing)


def expected_codes(g):
    return np.vectorize(lambda v: CODE_OF.get(int(v), 1))(g).astype(np.uint8)


def random_chunk(rng, m, n, p_missing=0.05):
    g = rng.binomial(2, rng.uniform(0.05, 0.95, size=(m, 1)), size=(m, n)).astype(np.int8)
    g[rng.random((m, n)) < p_missing] = -9
    return g


def sites_for(m, chrom="1", start=100):
    alleles = [("A", "G"), ("C", "T"), ("G", "A"), ("T", "C")]
    return [SiteInfo(chrom, start + 7 * i, *alleles[i % 4]) for i in range(m)]


def test_row_bytes_and_missing_codes(tmp_path):
    prefix = str(tmp_path / "o")
    w = kelpra.PlinkStreamWriter(prefix, [f"s{i}" for i in range(5)], None)
    w.write_chunk(np.array([[0, 1, 2, -9, 2], [3, -1, 127, -128, 0]], np.int8), sites_for(2))
    w.flush()
    raw = open(prefix + ".bed", "rb").read()
    assert raw[:5] == bytes([0x6C, 0x1B, 0x01, 0x78, 0x57])
    # 3, -1, 127 and -128 are missing like -9; the last byte's unused pairs hold 01.
    assert raw[5:] == bytes([0x55, 0x54])
    assert (w.n_samples, w.written_snps) == (5, 2)


@pytest.mark.parametrize("n", [8, 13, 64, 259])
def test_contiguous_rows_of_every_byte_value(tmp_path, n):
    """Contiguous rows go through the word-at-a-time packer: every int8 value,
    each in every position of a word, and rows whose length is no multiple of 8."""
    rng = np.random.default_rng(n)
    g = np.concatenate([np.arange(-128, 128, dtype=np.int16).astype(np.int8),
                        rng.choice(np.array([0, 1, 2, -9], np.int8), 8 * 256)])
    g = np.resize(np.concatenate([np.roll(g, k) for k in range(8)]), (len(g) * 8) // n * n).reshape(-1, n)
    prefix = str(tmp_path / "c")
    w = kelpra.PlinkStreamWriter(prefix, [f"s{i}" for i in range(n)], None)
    w.write_chunk(g, sites_for(g.shape[0]))
    w.close()
    _, codes = decode_bed(prefix, n)
    assert np.array_equal(codes, expected_codes(g))


@pytest.mark.parametrize("n", [1, 3, 37, 130])
def test_random_chunks_read_back(tmp_path, n):
    rng = np.random.default_rng(n)
    prefix = str(tmp_path / "r")
    ids = [f"id{i}" for i in range(n)]
    w = kelpra.PlinkStreamWriter(prefix, ids, None)
    parts = [random_chunk(rng, m, n) for m in (7, 0, 1, 12)]
    sites = sites_for(sum(p.shape[0] for p in parts), chrom="chr5")
    at = 0
    for p in parts:
        # Strided views: every other column of a wider array, rows reversed twice.
        wide = np.zeros((p.shape[0], 2 * n), np.int8)
        wide[:, ::2] = p
        w.write_chunk(wide[:, ::2], sites[at:at + p.shape[0]])
        at += p.shape[0]
    w.close()
    g = np.concatenate(parts)
    assert w.written_snps == g.shape[0]
    _, codes = decode_bed(prefix, n)
    assert np.array_equal(codes, expected_codes(g))

    as_tuples = [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites]
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in kelpra.load_site_info(prefix)] == as_tuples

    # The readers orient every row to its minor allele.
    called = g >= 0
    flip = np.where(called, g, 0).sum(1) / np.maximum(2 * called.sum(1), 1) > 0.5
    minor = np.where(flip[:, None], 2 - g, g)
    r = kelpra.BedChunkReader(prefix, fill_missing=False)
    values, got_sites = r.next_chunk(1000)
    assert r.sample_ids == ids
    assert np.array_equal(values, np.where(called, minor, -9).astype(np.float32))
    assert [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in got_sites] == \
        [(c, p, a, r) if f else (c, p, r, a) for (c, p, r, a), f in zip(as_tuples, flip)]
    u8 = kelpra.load_bed_u8_matrix(prefix)
    assert np.array_equal(u8, np.where(called, minor, 3).astype(np.uint8))


def test_bim_and_fam_lines(tmp_path):
    prefix = str(tmp_path / "f")
    w = kelpra.PlinkStreamWriter(prefix, ["a", "b", "c"], [1.0, 2.5, -9])
    w.write_chunk(np.zeros((2, 3), np.int8), [SiteInfo("chr1", 1200, "A", "G"), SiteInfo("2", -5, "AT", "<DEL>")])
    w.close()
    assert open(prefix + ".bim").read() == "chr1\tchr1_1200\t0\t1200\tA\tG\n2\t2_-5\t0\t-5\tAT\t<DEL>\n"
    assert open(prefix + ".fam").read() == "a\ta\t0\t0\t0\t1\nb\tb\t0\t0\t0\t2.5\nc\tc\t0\t0\t0\t-9\n"
    kelpra.PlinkStreamWriter(prefix, ["a", "b", "c"], None)
    assert [line.split("\t")[4:] for line in open(prefix + ".fam").read().splitlines()] == [["0", "-9"]] * 3


def test_refusals_write_nothing(tmp_path):
    prefix = str(tmp_path / "e")
    w = kelpra.PlinkStreamWriter(prefix, [f"s{i}" for i in range(5)], None)
    with pytest.raises(ValueError, match=r"^n_samples mismatch: writer expects 5, got 4$"):
        w.write_chunk(np.zeros((1, 4), np.int8), sites_for(1))
    with pytest.raises(ValueError, match=r"^sites length mismatch: sites=2, m_chunk=1$"):
        w.write_chunk(np.zeros((1, 5), np.int8), sites_for(2))
    with pytest.raises(TypeError, match="^argument 'geno_chunk': "):
        w.write_chunk(np.zeros((1, 5), np.int16), sites_for(1))
    with pytest.raises(TypeError, match="^argument 'sites': "):
        w.write_chunk(np.zeros((1, 5), np.int8), "1")
    w.flush()
    assert open(prefix + ".bed", "rb").read() == b"\x6c\x1b\x01" and open(prefix + ".bim").read() == ""
    assert w.written_snps == 0
    # close() only flushes: writing goes on.
    w.write_chunk(np.zeros((3, 5), np.int8), sites_for(3))
    w.close()
    w.write_chunk(np.zeros((0, 5), np.int8), [])
    w.write_chunk(np.ones((1, 5), np.int8), sites_for(1))
    w.flush()
    assert w.written_snps == 4 and len(open(prefix + ".bed", "rb").read()) == 3 + 4 * 2


@pytest.mark.parametrize("args, exc, msg", [
    (([], None), ValueError, "^sample_ids is empty$"),
    ((["a", "b"], [1.0]), ValueError, r"^phenotype length mismatch: phenotype=1, n_samples=2$"),
    (("ab", None), TypeError, "^argument 'sample_ids': "),
    ((["a"], [None]), TypeError, "^argument 'phenotype': "),
])
def test_constructor_checks(tmp_path, args, exc, msg):
    with pytest.raises(exc, match=msg):
        kelpra.PlinkStreamWriter(str(tmp_path / "c"), *args)


def test_unwritable_prefix_is_os_error(tmp_path):
    with pytest.raises(OSError):
        kelpra.PlinkStreamWriter(str(tmp_path / "missing" / "x"), ["a"], None)


@pytest.fixture(scope="module")
def peer_fileset(tmp_path_factory):
    """37 samples, 60 autosomal and 40 chrX sites, with heterozygous chrX calls."""
    d = tmp_path_factory.mktemp("peer")
    rng = np.random.default_rng(7)
    g = random_chunk(rng, 100, 37)
    g[60:, :10] = 1
    sites = sites_for(60, chrom="1") + sites_for(40, chrom="X", start=5000)
    prefix = str(d / "out")
    w = kelpra.PlinkStreamWriter(prefix, [f"s{i}" for i in range(37)], None)
    w.write_chunk(g[:55], sites[:55])
    w.write_chunk(g[55:], sites[55:])
    w.close()
    return d, prefix, g


def raw_dosages(path, skip):
    with open(path) as f:
        header = f.readline().split()
        rows = [line.split() for line in f]
    assert all(h.endswith(("_G", "_T", "_A", "_C")) for h in header[skip:])
    return np.array([[-9 if v == "NA" else int(v) for v in r[skip:]] for r in rows]).T


@pytest.mark.skipif(plink19_binary() is None, reason="plink1.9 is not installed")
def test_plink19_reads_two_minus_g(peer_fileset):
    d, prefix, g = peer_fileset
    run_peer(plink19_binary(), ["--bfile", prefix, "--keep-allele-order", "--recode", "A", "--out", "p19"], d)
    got = raw_dosages(d / "p19.raw", 6)
    assert np.array_equal(got, np.where(g < 0, -9, 2 - g))  # chrX hets stay calls with sex 0
    log = open(d / "p19.log").read()
    assert "het. haploid" not in log


@pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")
def test_plink2_reads_g(peer_fileset):
    d, prefix, g = peer_fileset
    run_peer(plink2_binary(), ["--bfile", prefix, "--export", "A", "--out", "p2"], d)
    got = raw_dosages(d / "p2.raw", 6)
    assert np.array_equal(got, np.where(g < 0, -9, g))


def test_release_pushes_buffered_rows(tmp_path):
    prefix = str(tmp_path / "gone")
    w = kelpra.PlinkStreamWriter(prefix, ["a", "b", "c"], None)
    w.write_chunk(np.array([[0, 1, 2], [2, 2, -9]], np.int8), sites_for(2))
    del w
    assert open(prefix + ".bed", "rb").read() == bytes([0x6C, 0x1B, 0x01, 0x78, 0x5F])
    assert open(prefix + ".bim").read().count("\n") == 2
