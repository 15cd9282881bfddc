"""VcfChunkReader and HmpChunkReader: agreement with the PLINK fileset the
files were made from (plink2, bgzip, gzip members), selections and filters
against the NumPy rule, record decoding, and clear errors for damaged input."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest

import kelpra
from tests.io import plinkfix
from tests.io.formats.helpers import expected, hmp_text, random_dosages, read_all, site_tuple, write_vcf

DATA = os.path.join(os.path.dirname(__file__), "data")
needs_plink2 = pytest.mark.skipif(plinkfix.plink2_binary() is None, reason="plink2 not installed")


def oriented_like(mat, sites, ref_sites):
    """Rows of `mat` re-expressed with the allele order of `ref_sites` (rows
    whose alleles come exchanged, as at a frequency of exactly 0.5, count the
    other allele)."""
    out = mat.copy()
    for i, (s, r) in enumerate(zip(sites, ref_sites)):
        if s != r:
            assert (s[0], s[1], s[2], s[3]) == (r[0], r[1], r[3], r[2])
            obs = out[i] >= 0
            out[i, obs] = 2 - out[i, obs]
    return out


@pytest.fixture(scope="module")
def peer_files(tmp_path_factory):
    if plinkfix.plink2_binary() is None:
        pytest.skip("plink2 not installed")
    d = tmp_path_factory.mktemp("peer")
    prefix = plinkfix.dummy_fileset(d, "d", 37, 150, missing=0.08, acgt=True, seed=5)
    plinkfix.run_peer(plinkfix.plink2_binary(), ["--bfile", "d", "--export", "vcf", "--out", "d"], d)
    plinkfix.run_peer(plinkfix.plink2_binary(), ["--bfile", "d", "--export", "vcf", "bgz", "--out", "dz"], d)
    files = {"plain": prefix + ".vcf", "plink2 bgz": str(d / "dz.vcf.gz")}
    if shutil.which("bgzip"):
        with open(d / "b.vcf.gz", "wb") as out:
            subprocess.run(["bgzip", "-c", prefix + ".vcf"], stdout=out, check=True)
        files["bgzip"] = str(d / "b.vcf.gz")
    # Two ordinary gzip members, split in the middle of the data.
    lines = open(prefix + ".vcf", "rb").read().splitlines(keepends=True)
    with open(d / "m.vcf.gz", "wb") as f:
        f.write(gzip.compress(b"".join(lines[: len(lines) // 2])))
        f.write(gzip.compress(b"".join(lines[len(lines) // 2:])))
    files["two members"] = str(d / "m.vcf.gz")
    return prefix, files


@needs_plink2
@pytest.mark.parametrize("kind", ["plain", "plink2 bgz", "bgzip", "two members"])
@pytest.mark.parametrize("kw", [dict(fill_missing=False), dict(), dict(maf_threshold=0.1, max_missing_rate=0.1),
                                dict(model="het", het_threshold=0.1)])
def test_vcf_equals_bed(peer_files, kind, kw):
    prefix, files = peer_files
    if kind not in files:
        pytest.skip("bgzip not installed")
    bed, bed_sites, _ = read_all(kelpra.BedChunkReader(prefix, **kw), 11)
    vcf_reader = kelpra.VcfChunkReader(files[kind], **kw)
    assert vcf_reader.sample_ids == plinkfix.fam_ids(prefix)
    vcf, vcf_sites, _ = read_all(vcf_reader, 13)
    assert len(vcf_sites) == len(bed_sites) > 0
    np.testing.assert_array_equal(oriented_like(vcf, vcf_sites, bed_sites), bed)


def test_hapmap_and_vcf_equal_bed_from_numpy(tmp_path):
    rng = np.random.default_rng(3)
    dos = random_dosages(rng, 60, 21)
    sites = [("2", 500 + 7 * i, "AC"[i % 2], "GT"[i % 2]) for i in range(60)]
    ids = [f"i{k}" for k in range(21)]
    codes = np.select([dos < 0, dos == 0, dos == 1], [1, 0, 2], 3).astype(np.uint8)
    prefix = plinkfix.write_fileset(tmp_path / "g", codes, sites=sites, sample_ids=ids)
    bed, bed_sites, _ = read_all(kelpra.BedChunkReader(prefix), 9)
    (tmp_path / "g.hmp.txt").write_text(hmp_text(dos, sites, ids))
    (tmp_path / "s.hmp.txt").write_text(hmp_text(dos, sites, ids, sep="  "))
    write_vcf(tmp_path / "g.vcf.gz", dos, sites, ids, compress=True)
    for path, cls in [("g.hmp.txt", kelpra.HmpChunkReader), ("s.hmp.txt", kelpra.HmpChunkReader),
                      ("g.vcf.gz", kelpra.VcfChunkReader)]:
        reader = cls(str(tmp_path / path))
        assert reader.sample_ids == ids
        got, got_sites, _ = read_all(reader, 8)
        np.testing.assert_array_equal(oriented_like(got, got_sites, bed_sites), bed)
    ref_mat, ref_sites = expected(dos, sites)
    np.testing.assert_array_equal(oriented_like(bed, bed_sites, ref_sites), ref_mat)


SELECTIONS = [
    dict(),
    dict(fill_missing=False),
    dict(sample_indices=list(range(20, -1, -1))),
    dict(sample_ids=["i7", "i2", "i15"]),
    dict(maf_threshold=0.2),
    dict(max_missing_rate=0.05, fill_missing=False),
    dict(model="DOM", het_threshold=0.3),
    dict(chr_keys=["chr2"]),
    dict(bp_min=600, bp_max=800),
    dict(ranges=[("1", 0, 10**6), ("2", 520, 640)]),
    dict(snp_sites=[("1", 1003), ("2", 514), ("2", 9999)]),
    dict(bim_range=("2", 514, 600)),
]


@pytest.mark.parametrize("fmt", ["vcf", "hmp"])
@pytest.mark.parametrize("kw", SELECTIONS, ids=[str(k) for k in SELECTIONS])
def test_selection_and_filters_follow_reference(tmp_path, fmt, kw):
    rng = np.random.default_rng(11)
    dos = random_dosages(rng, 50, 21, p_missing=0.15)
    dos[4] = -9
    sites = [("1" if i < 20 else "2", 1000 + i if i < 20 else 500 + 7 * i, "A", "C") for i in range(50)]
    ids = [f"i{k}" for k in range(21)]
    if fmt == "vcf":
        path = write_vcf(tmp_path / "x.vcf", dos, sites, ids)
        reader = kelpra.VcfChunkReader(path, **kw)
    else:
        path = str(tmp_path / "x.hmp")
        open(path, "w").write(hmp_text(dos, sites, ids))
        reader = kelpra.HmpChunkReader(path, **kw)
    cols = list(range(21))
    if "sample_indices" in kw:
        cols = kw["sample_indices"]
    if "sample_ids" in kw:
        cols = [ids.index(s) for s in kw["sample_ids"]]
    assert reader.sample_ids == [ids[c] for c in cols]
    rows = list(range(50))
    if "chr_keys" in kw:
        rows = [r for r in rows if sites[r][0] == "2"]
    if "bp_min" in kw:
        rows = [r for r in rows if 600 <= sites[r][1] <= 800]
    if "ranges" in kw:
        rows = [r for r in rows if sites[r][0] == "1" or 520 <= sites[r][1] <= 640]
    if "snp_sites" in kw:
        rows = [r for r in rows if (sites[r][0], sites[r][1]) in [("1", 1003), ("2", 514)]]
    if "bim_range" in kw:
        rows = [r for r in rows if sites[r][0] == "2" and 514 <= sites[r][1] <= 600]
    model = kw.get("model", "add").lower()
    want, want_sites = expected(dos, sites, cols, rows, fill=kw.get("fill_missing", True), het=model != "add",
                                maf=kw.get("maf_threshold", 0.0), miss=kw.get("max_missing_rate", 1.0),
                                het_t=kw.get("het_threshold", 0.02))
    got, got_sites, sizes = read_all(reader, 6)
    assert got_sites == want_sites
    np.testing.assert_array_equal(got, want)
    assert all(s == 6 for s in sizes[:-1])


def test_chunks_of_ten(tmp_path):
    dos = np.tile(np.array([[0, 1, 2, 0]], np.float32), (25, 1))
    path = write_vcf(tmp_path / "c.vcf", dos, [("1", i + 1, "A", "G") for i in range(25)], ["a", "b", "c", "d"])
    reader = kelpra.VcfChunkReader(path)
    assert [reader.next_chunk(10)[0].shape[0] for _ in range(3)] == [10, 10, 5]
    assert reader.next_chunk(10) is None and reader.next_chunk(10) is None


def test_all_rejected_returns_none(tmp_path):
    dos = np.zeros((30, 4), np.float32)
    path = write_vcf(tmp_path / "z.vcf", dos, [("1", i + 1, "A", "G") for i in range(30)], list("abcd"))
    assert kelpra.VcfChunkReader(path, maf_threshold=0.01).next_chunk(5) is None


@pytest.mark.parametrize("cls", [kelpra.VcfChunkReader, kelpra.HmpChunkReader])
@pytest.mark.parametrize("kw, message", [
    (dict(model="additive"), "model must be one of: add, dom, rec, het"),
    (dict(model=" add"), "model must be one of: add, dom, rec, het"),
    (dict(het_threshold=0.6), "het_threshold must be within [0, 0.5]"),
    (dict(het_threshold=float("nan")), "het_threshold must be within [0, 0.5]"),
    (dict(bp_min=10, bp_max=5), "bp_min cannot be greater than bp_max"),
])
def test_argument_errors(tmp_path, cls, kw, message):
    path = tmp_path / "a.txt"
    path.write_text(hmp_text(np.zeros((1, 1)), [("1", 1, "A", "G")], ["s"]) if cls is kelpra.HmpChunkReader
                    else "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n")
    with pytest.raises(ValueError) as e:
        cls(str(path), **kw)
    assert str(e.value) == message


def test_chunk_size_zero_and_sample_errors(tmp_path):
    path = write_vcf(tmp_path / "c.vcf", np.zeros((1, 2)), [("1", 1, "A", "G")], ["a", "b"])
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        kelpra.VcfChunkReader(path).next_chunk(0)
    with pytest.raises(RuntimeError, match="sample id not found: q"):
        kelpra.VcfChunkReader(path, sample_ids=["q"])
    with pytest.raises(RuntimeError, match="No such file"):
        kelpra.VcfChunkReader(str(tmp_path / "missing.vcf"))


@pytest.mark.parametrize("name, pattern", [
    ("truncated.vcf.gz", r"truncated\.vcf\.gz:\d+: "),
    ("corrupt_block.vcf.gz", r"corrupt_block\.vcf\.gz:\d+: "),
    ("not_utf8_line3.vcf", r"not_utf8_line3\.vcf:4: stream did not contain valid UTF-8"),
    ("short_line4.vcf", r"short_line4\.vcf:4: line has 2 sample columns, the header has 3"),
    ("long_line3.vcf", r"long_line3\.vcf:3: line has 4 sample columns, the header has 3"),
    ("bad_pos_line3.vcf", r"Invalid VCF position at .*bad_pos_line3\.vcf:3: 12a"),
    ("pos_too_big_line3.vcf", r"Invalid VCF position at .*pos_too_big_line3\.vcf:3: 2147483648"),
    ("bad_pos_line2.hmp.txt", r"Invalid HapMap position at .*bad_pos_line2\.hmp\.txt:2: x1"),
])
def test_damaged_input_raises(name, pattern):
    cls = kelpra.HmpChunkReader if ".hmp" in name else kelpra.VcfChunkReader
    with pytest.raises(RuntimeError, match=pattern):
        reader = cls(os.path.join(DATA, name))
        for _ in range(100):
            if reader.next_chunk(1000) is None:
                break


def test_short_line_alone_in_selected_columns_still_fails():
    reader = kelpra.VcfChunkReader(os.path.join(DATA, "short_line4.vcf"), sample_indices=[1, 0])
    with pytest.raises(RuntimeError, match="sample columns"):
        reader.next_chunk(10)


# ------------------------------------------------------------ record decoding

def test_vcf_record_decoding(tf, tmp_path):
    calls = ["0|1", "1|0", "./.", ".", "0", "1", "0/2", "1/2", "2/2", "0/0/1", " 0/1", "0/1:35:99", "1/1", "0|0"]
    head = "##x\n1\t1\td\tA\tC\t.\t.\t.\tGT\t0/0\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
    lines = [head + "\t".join(f"s{i}" for i in range(len(calls)))]
    lines.append("1\t+5\tid\tA\tT,G\t.\t.\t.\tGT:DP\t" + "\t".join(calls))
    lines.append("1\t6\tid\tA\tT\t.\t.\t.\tDP:AD\t" + "\t".join(calls))   # no GT key
    lines.append("1\t7\tid\tA\tT\t.\t.\t.\tGT")                            # nine fields
    lines.append("# comment\n   \n1\t8\tid\tG\tC\t.\t.\t.\tDP:GT\t" + "\t".join(["12:0/1"] + calls[1:]) + "\r")
    path = tmp_path / "r.vcf"
    path.write_text("\n".join(lines) + "\n")
    ids, records = tf.fmt_vcf_records(str(path))
    assert ids == [f"s{i}" for i in range(len(calls))]
    assert [r[1] for r in records] == [("1", 5, "A", "T,G"), ("1", 8, "G", "C")]
    assert records[0][0] == [1, 1, -9, -9, -9, -9, -9, -9, -9, -9, -9, 1, 2, 0]
    assert records[1][0][0] == -9 and records[1][0][-1] == 0


@pytest.mark.parametrize("text, message", [
    ("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n", "#CHROM header too short"),
    ("##only\n##meta\n", "No #CHROM header found in VCF"),
])
def test_vcf_header_errors(tf, tmp_path, text, message):
    path = tmp_path / "h.vcf"
    path.write_text(text)
    with pytest.raises(RuntimeError) as e:
        tf.fmt_vcf_records(str(path))
    assert str(e.value) == message


@pytest.mark.parametrize("call, want", [
    ("R", "AG"), ("AG", "AG"), ("A/G", "AG"), ("a|g", "AG"), ("0/1", None), ("NA/G", "AG"), ("NN", None),
    ("--", None), (" ./. ", None), ("K", "GT"), ("M", "AC"), ("S", "GC"), ("W", "AT"), ("Y", "CT"), ("Q", None),
    ("C", "CC"), ("", None), ("AXG", None), ("ACG", "AC"),
])
def test_hapmap_call_decoding(tf, call, want):
    assert tf.fmt_hmp_call(call) == want


@pytest.mark.parametrize("field, calls, want", [
    ("A/G", [], "AG"), ("g/a", [], "GA"), ("A", [], "AC"), ("T", [], "TA"), ("-/A", [], "AC"),
    ("A/N", ["TT", "CC"], "TC"), ("R", ["GG", "CC"], "GC"), ("A/C/G", [], "AC"), ("", ["NN", "CT", "TT"], "CT"),
    ("", ["NN", "--"], "AC"), ("", ["AA"], "AC"), ("", ["CC"], "CA"), ("AA", [], "AC"),
])
def test_hapmap_allele_choice(tf, field, calls, want):
    assert tf.fmt_hmp_alleles(field, calls) == want


def test_hapmap_records(tf, tmp_path):
    head = "\t".join(["rs#", "alleles", "chrom", "pos"] + ["x"] * 7 + ["a", "b", "c", "d", "e"])
    lines = ["# comment", "", head,
             "\t".join(["r1", "A/G", "1", "10"] + ["NA"] * 7 + ["AA", "AG", "GA", "GG", "NN"]),
             "\t".join(["r2", "A/G", "1", "11"] + ["NA"] * 7 + ["AT", "AA"]),          # short: tail missing
             "\t".join(["r3", "A/G", "1", "12"] + ["NA"] * 6),                          # 10 fields: skipped
             "\t".join(["r4", "A/G", "1", "13"] + ["NA"] * 7),                          # 11 fields: all missing
             "\t".join(["r5", "A/C/G", "1", "14"] + ["NA"] * 7 + ["G", "C", "A", "M", "AC", "GG"])]
    path = tmp_path / "h.hmp.txt"
    path.write_text("\n".join(lines) + "\n")
    ids, recs = tf.fmt_hmp_records(str(path))
    assert ids == list("abcde")
    assert [r[1][1] for r in recs] == [10, 11, 13, 14]
    assert recs[0][0] == [0, 1, 1, 2, -9]
    assert recs[1][0] == [-9, 0, -9, -9, -9]
    assert recs[2][0] == [-9] * 5
    assert recs[3][0] == [-9, 2, 0, 1, 1] and recs[3][1][2:] == ("A", "C")
    bad = tmp_path / "b.hmp"
    bad.write_text("\t".join(["c"] * 11) + "\n")
    with pytest.raises(RuntimeError, match="Malformed HapMap header: expected >=12 columns"):
        tf.fmt_hmp_records(str(bad))
    bad.write_text("# a\n#b\n")
    with pytest.raises(RuntimeError, match="No HapMap header found"):
        tf.fmt_hmp_records(str(bad))
