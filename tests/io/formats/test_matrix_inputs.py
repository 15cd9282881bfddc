"""Matrix inputs: text matrices through their NPY cache, NPY and rule-input
files, site sidecars, the resolver's paths, and TxtChunkReader."""
import os
import struct
import time

import numpy as np
import pytest

import kelpra
from tests.io import plinkfix
from tests.io.formats.helpers import expected, random_dosages, read_all, write_txt_matrix


def leftovers(d):
    return [f for f in os.listdir(d) if "tmp" in f]


def touch_later(path, seconds=5):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + seconds * 10**9))


@pytest.fixture
def matrix(tmp_path):
    rng = np.random.default_rng(5)
    dos = random_dosages(rng, 30, 9, p_missing=0.1)
    dos[2] = [2, 2, 2, 1, 2, 2, -9, 2, 2]   # frequency above 0.5
    write_txt_matrix(tmp_path / "m.txt", dos)
    (tmp_path / "m.id").write_text("".join(f"id{k}\n" for k in range(9)))
    return tmp_path, dos


def test_text_matrix_equals_bed(tmp_path):
    rng = np.random.default_rng(9)
    codes = plinkfix.random_codes(rng, 40, 15)
    sites = [("5", 10 + i, "C", "G") for i in range(40)]
    prefix = plinkfix.write_fileset(tmp_path / "b", codes, sites=sites)
    write_txt_matrix(tmp_path / "b.txt", plinkfix.dosages(codes), sep=",", missing="NA")
    for kw in [dict(maf_threshold=0.0001), dict(maf_threshold=0.1, fill_missing=False), dict(model="het")]:
        bed, bed_sites, _ = read_all(kelpra.BedChunkReader(prefix, **kw), 6)
        txt_reader = kelpra.TxtChunkReader(str(tmp_path / "b.txt"), **kw)
        assert txt_reader.sample_ids == plinkfix.fam_ids(prefix) and txt_reader.n_snps == 40
        txt, txt_sites, _ = read_all(txt_reader, 7)
        assert txt_sites == bed_sites
        np.testing.assert_array_equal(txt, bed)
    assert os.path.exists(tmp_path / "~b.npy") and os.path.exists(tmp_path / "~b.bim")
    assert leftovers(tmp_path) == []


def test_pass_through_and_filtered(matrix):
    d, dos = matrix
    sites = [("N", i + 1, "N", "N") for i in range(30)]
    got, got_sites, _ = read_all(kelpra.TxtChunkReader(str(d / "m")), 4)
    assert got_sites == sites
    want = dos.copy()
    for r in want:
        obs = r >= 0
        r[~obs] = np.float32(r[obs].astype(np.float64).mean()) if obs.any() else 0
    np.testing.assert_array_equal(got, want)   # row 2 not flipped
    got, got_sites, _ = read_all(kelpra.TxtChunkReader(str(d / "m.txt"), maf_threshold=0.01), 4)
    want, want_sites = expected(dos, sites, maf=0.01)
    np.testing.assert_array_equal(got, want)
    assert got[2, 0] == 0  # flipped


@pytest.mark.parametrize("kw", [dict(snp_indices=[3, 7]), dict(snp_range=(5, 9)), dict(sample_indices=[8, 0, 4]),
                                dict(sample_ids=["id2", "id1"]), dict(bp_min=4, bp_max=12, fill_missing=False),
                                dict(chr_keys=["N"], snp_indices=[29, 1])])
def test_txt_selection(matrix, kw):
    d, dos = matrix
    reader = kelpra.TxtChunkReader(str(d / "m.txt"), **kw)
    rows = list(range(30))
    if "snp_indices" in kw:
        rows = kw["snp_indices"]
    if "snp_range" in kw:
        rows = list(range(*kw["snp_range"]))
    if "bp_min" in kw:
        rows = [r for r in rows if 4 <= r + 1 <= 12]
    cols = list(range(9))
    if "sample_indices" in kw:
        cols = kw["sample_indices"]
    if "sample_ids" in kw:
        cols = [2, 1]
    assert reader.n_snps == (len(kw.get("snp_indices", [])) or (4 if "snp_range" in kw else 30))
    assert reader.n_samples == len(cols)
    got, got_sites, _ = read_all(reader, 3)
    want = dos[np.ix_(rows, cols)].copy()
    if kw.get("fill_missing", True):
        for r in want:
            obs = r >= 0
            r[~obs] = np.float32(r[obs].astype(np.float64).mean()) if obs.any() else 0
    np.testing.assert_array_equal(got, want)
    assert [s[1] for s in got_sites] == [r + 1 for r in rows]


def test_cache_reused_then_rebuilt(matrix, capfd):
    d, dos = matrix
    kelpra.TxtChunkReader(str(d / "m.txt"))
    npy, bim = d / "~m.npy", d / "~m.bim"
    np.testing.assert_array_equal(np.load(npy), dos)
    first = (os.stat(npy).st_mtime_ns, os.stat(npy).st_ino, os.stat(bim).st_mtime_ns, os.stat(bim).st_ino)
    kelpra.TxtChunkReader(str(d / "m.txt"))
    assert (os.stat(npy).st_mtime_ns, os.stat(npy).st_ino, os.stat(bim).st_mtime_ns, os.stat(bim).st_ino) == first
    # A newer text is converted again, into a new file: a map of the old one stays intact.
    old = np.load(npy, mmap_mode="r")
    write_txt_matrix(d / "m.txt", dos[:5])
    touch_later(d / "m.txt")
    r = kelpra.TxtChunkReader(str(d / "m.txt"))
    assert r.n_snps == 5
    np.testing.assert_array_equal(old, dos)
    del old
    assert "stale TXT cache" in capfd.readouterr().err
    np.testing.assert_array_equal(np.load(npy), dos[:5])
    # A newer ID file makes both caches stale.
    touch_later(d / "m.id", 10)
    kelpra.TxtChunkReader(str(d / "m.txt"))
    assert "warning: detected stale TXT cache for " + str(d / "m") in capfd.readouterr().err
    # A damaged cache is rebuilt silently.
    with open(npy, "r+b") as f:
        f.write(b"garbage!")
    touch_later(npy, 20)
    assert kelpra.TxtChunkReader(str(d / "m.txt")).n_snps == 5
    assert leftovers(d) == []


def test_conversion_errors(tf, tmp_path):
    p = tmp_path / "e.txt"
    for text, message in [
        ("0 1 2\n2 NA 1\n\n0 1 abc\n", f"invalid float at {p}:4 -> invalid float token: abc"),
        ("0 1 2 3\n", f"column count mismatch at {p}:1: expected 3, got 4"),
        ("\n \n,;\n", f"no numeric matrix rows found in {p}"),
    ]:
        p.write_text(text)
        with pytest.raises(RuntimeError) as e:
            tf.fmt_txt_to_npy(str(p), str(tmp_path / "e.npy"), None, 3)
        assert str(e.value) == message
        assert leftovers(tmp_path) == [] and not os.path.exists(tmp_path / "e.npy")
    p.write_text("-\t.\tna\nNaN\tnull\t-1\n1e-3\tinf\t+2\n")
    assert tf.fmt_txt_to_npy(str(p), str(tmp_path / "e.npy"), None, 3) == (3, 3)
    np.testing.assert_array_equal(np.load(tmp_path / "e.npy"),
                                  np.array([[-9, -9, -9], [-9, -9, -1], [0.001, np.inf, 2]], np.float32))


@pytest.mark.parametrize("line, delim, want", [
    ("1,2;3 4", None, ["1", "2", "3", "4"]), ("1;2", ",", ["1;2"]), ("1,,2", ",", ["1", "2"]),
    ("1\t 2", "\\t", ["1", "2"]), ("1|2 3", "|", ["1", "2", "3"]), ("a\u00a0b", None, ["a", "b"]),
    ("1,2", " , ", ["1", "2"]), ("1,2", "\t", ["1", "2"]), ("1,2", "", ["1", "2"]),
])
def test_split_matrix_line(tf, line, delim, want):
    assert tf.fmt_split_matrix_line(line, delim) == want


def test_delimiter_errors(tf, matrix):
    d, _ = matrix
    with pytest.raises(RuntimeError) as e:
        kelpra.TxtChunkReader(str(d / "m.txt"), delimiter="ab")
    assert str(e.value) == 'delimiter must be a single character or "\\\\t", got: ab'


def write_npy(path, arr):
    np.save(path, np.asarray(arr, dtype=np.float32))
    return str(path)


def test_npy_and_bin_inputs(tf, tmp_path):
    arr = np.arange(12, dtype=np.float32).reshape(3, 4) / 4
    write_npy(tmp_path / "x.npy", arr)
    (tmp_path / "x.fam").write_text("".join(f"f{k} i{k} 0 0 1 -9\n" for k in range(4)))
    (tmp_path / "x.site.tsv").write_text("chrom\tpos\tref\talt\n2\t5\tA\tG\n2\t6\tC\tT\n3\t1\tG\tA\n")
    res = tf.fmt_resolve(str(tmp_path / "x.npy"), None)
    assert res[2] == ["i0", "i1", "i2", "i3"]
    assert res[3] == [("2", 5, "A", "G"), ("2", 6, "C", "T"), ("3", 1, "G", "A")]
    assert res[4:9] == (3, 4, 128, 16, False)
    assert res[9][:3] == [list(r) for r in arr] and res[9][3] is None
    assert open(tmp_path / "~x.bim").read().splitlines()[0] == "2\t2_5\t0\t5\tA\tG"
    # Rule-input file: 10 samples, rows of 2 bytes.
    payload = bytes([0x05, 0x02, 0xFF, 0x03])
    (tmp_path / "r.bin").write_bytes(b"KPBIN001" + struct.pack("<QQQ", 2, 10, 0) + payload)
    (tmp_path / "r.id").write_text("\n".join(f"s{k}" for k in range(10)) + "\n")
    res = tf.fmt_resolve(str(tmp_path / "r"), None)
    assert res[8] is True and res[7] == 2 and res[6] == 32
    assert res[9][0] == [1, 0, 1, 0, 0, 0, 0, 0, 0, 1]
    assert res[9][1] == [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]
    got, sites, _ = read_all(kelpra.TxtChunkReader(str(tmp_path / "r.bin")), 5)
    assert got.shape == (2, 10) and sites == [("N", 1, "N", "N"), ("N", 2, "N", "N")]


@pytest.mark.parametrize("data, want", [
    (b"KPBIN001" + struct.pack("<QQQ", 3, 9, 0) + bytes(6), (3, 9, 32)),
    (b"KPBIN001" + struct.pack("<QQQ", 3, 9, 0) + bytes(5), "BIN payload truncated"),
    (b"KPBIN001" + bytes(10), "BIN file too small"),
    (b"KPBIN002" + bytes(24), "invalid BIN magic"),
    (b"KPBIN001" + struct.pack("<QQQ", 3, 0, 0), "BIN n_samples is zero"),
    (b"KPBIN001" + struct.pack("<QQQ", 2**63, 64, 0), "BIN data size overflow"),
])
def test_check_bin(tf, data, want):
    if isinstance(want, tuple):
        assert tf.fmt_check_bin(data) == want
    else:
        with pytest.raises(RuntimeError) as e:
            tf.fmt_check_bin(data)
        assert str(e.value) == want


def test_resolver_paths_and_errors(tf, tmp_path, capfd):
    d = tmp_path
    (d / "data.txt").write_text("0 1\n1 2\n2 0\n")
    (d / "data.id").write_text("a\nb\n")
    res = tf.fmt_resolve(str(d / "data"), None)
    assert res[0] == str(d / "data") and res[1] == str(d / "~data.npy")
    assert res[3] == [("N", 1, "N", "N"), ("N", 2, "N", "N"), ("N", 3, "N", "N")]
    bim_stat = os.stat(d / "~data.bim")
    assert tf.fmt_resolve(str(d / "~data"), None)[0] == str(d / "data")
    assert os.stat(d / "~data.bim").st_ino == bim_stat.st_ino   # identical list left alone
    # An ID file with two words on a line, a repeated ID, a FAM file.
    (d / "data.id").write_text("a b\n")
    with pytest.raises(RuntimeError, match=f"^{d}/data.id:1: expected 1 sample ID per line$"):
        tf.fmt_resolve(str(d / "data.txt"), None)
    (d / "data.id").write_text("a\n\na\n")
    with pytest.raises(RuntimeError, match=f"^duplicate sample ID in {d}/data.id: a$"):
        tf.fmt_resolve(str(d / "data.TXT".lower()), None)
    os.remove(d / "data.id")
    (d / "data.fam").write_text("f1 a 0 0 1 -9\nf2 b 0 0 1 -9\n")
    assert tf.fmt_resolve(str(d / "data.txt"), None)[2] == ["a", "b"]
    (d / "data.bsite").write_text("1 100 A G\n")
    with pytest.raises(RuntimeError, match="site row count mismatch: .*data.bsite has 1 rows, expected 3"):
        tf.fmt_resolve(str(d / "data.txt"), None)
    for path, message in [(d / "nope.txt", "text matrix file not found: "), (d / "nope.npy", "NPY file not found: "),
                          (d / "nope.bin", "BIN file not found: "), (d / "nope", "text matrix not found: ")]:
        with pytest.raises(RuntimeError) as e:
            tf.fmt_resolve(str(path), None)
        assert str(e.value) == message + str(path)
    np.save(d / "w.npy", np.zeros((2, 4), np.float32))
    (d / "w.id").write_text("a\nb\nc\n")
    with pytest.raises(RuntimeError, match=r"^sample ID count mismatch: ids=3, matrix columns=4$"):
        tf.fmt_resolve(str(d / "w.npy"), None)
    # An existing file of another extension is a text matrix given whole.
    (d / "m.tsv.gz").write_bytes(__import__("gzip").compress(b"1\t2\n"))
    (d / "m.tsv.id").write_text("a\nb\n")
    (d / "m.tsv.gz.id").write_text("a\nb\n")
    res = tf.fmt_resolve(str(d / "m.tsv.gz"), None)
    assert res[1] == str(d / "~m.tsv.gz.npy") and res[9][0] == [1, 2]


def test_site_sidecar_forms(tf, tmp_path):
    p = tmp_path / "s"
    def dict_file(records, names, version=1, dict_offset=None):
        body = b"".join(records)
        off = 36 + len(body) if dict_offset is None else dict_offset
        d = b"".join(struct.pack("<H", len(n)) + n for n in names)
        return (b"KPBSIT02" + struct.pack("<HHQIQI", version, 0, len(records), len(names), off, 0) + body + d)
    rec = lambda code, suf, pos, a0, a1: (struct.pack("<IBIIH", code, suf, 0, pos, a0[0]) + a0[1] +
                                          struct.pack("<H", a1[0]) + a1[1])
    p.write_bytes(dict_file([rec(0, 1, 77, (3, b"\x10\x03"), (0, b"")), rec(0, 0, 5, (1, b"\x02"), (1, b"\x03")),
                             rec(0, 7, 6, (1, b"\x0f"), (1, b"\x01"))], [b"chr5"]))
    assert tf.fmt_read_bsite(str(p)) == [("chr5_2", 77, "ATG", "N"), ("chr5_1", 5, "C", "G"), ("chr5", 6, "N", "T")]
    for data, message in [
        (dict_file([rec(1, 0, 5, (1, b"\x02"), (1, b"\x03"))], [b"c"]), "bsite chromosome code out of range at row 1 in "),
        (dict_file([], [], version=2), "unsupported bsite version 2 in {} (expect 1)"),
        (dict_file([], [], dict_offset=20), "invalid bsite dictionary offset in {}: 20"),
        (dict_file([], [])[:35], "failed to read bsite header "),
        (dict_file([rec(0, 0, 5, (9, b"\x02"), (1, b"\x03"))], [b"c"]), "bsite truncated at record 1 allele0 payload in "),
        (dict_file([], [b"abc"])[:-1], "bsite chromosome name truncated at entry 0 in "),
    ]:
        p.write_bytes(data)
        with pytest.raises(RuntimeError) as e:
            tf.fmt_read_bsite(str(p))
        assert str(e.value) == (message.format(p) if "{}" in message else message + str(p))
    p.write_bytes(b"KPBSITE1" + struct.pack("<QQ", 2, 0) + struct.pack("<H", 5) + b"\xe4\x00" + struct.pack("<H", 1) + b"\x03")
    assert tf.fmt_read_bsite(str(p)) == [("KMER", 1, "N", "ATCGA"), ("KMER", 2, "N", "G")]
    p.write_bytes(b"KPBSITE1" + struct.pack("<QQ", 1, 0) + struct.pack("<H", 0))
    with pytest.raises(RuntimeError, match=f"^invalid zero-length k-mer at record 1 in {p}$"):
        tf.fmt_read_bsite(str(p))
    for text, want in [
        ("CHROM POS REF ALT\n1 5 A G\n", [("1", 5, "A", "G")]),
        ("#chrom\tpos\tref\talt\n1\t5\tA\tG\n", [("1", 5, "A", "G")]),
        ("pos,chrom,alt,ref\n5,1,G,A\n", [("1", 5, "A", "G")]),
        ("1 + 0 12345 A G\n2 - 0 7 C T\n", [("1", 12345, "A", "G"), ("2", 7, "C", "T")]),
        ("\n1,100,A,G\n", [("1", 100, "A", "G")]),
        # No site lines: no records (the sidecar of a file without rows).
        ("", []),
        ("\n\n", []),
        ("chrom pos ref alt\n", []),
    ]:
        p.write_text(text)
        assert tf.fmt_read_bsite(str(p)) == want
    for text, message in [
        ("1 10", f"Malformed site line at {p}:1: 1 10"),
        ("chrom pos ref foo\n", f"invalid position at {p}:1 -> pos"),
        ("1 rs1 0 12345 A G\n", f"invalid position at {p}:1 -> rs1"),
        ("pos chrom alt ref\n5 1 G\n", f"Malformed site line at {p}:2: 5 1 G"),
    ]:
        p.write_text(text)
        with pytest.raises(RuntimeError) as e:
            tf.fmt_read_bsite(str(p))
        assert str(e.value) == message
