"""VcfStreamWriter and HmpStreamWriter: exact text, the gzip member (flushes,
trailer, bytes independent of the worker count), the closed state, and the
files as bcftools, plink2 and the module's own readers read them."""
import gzip
import os
import shutil
import subprocess
import sys
import zlib

import numpy as np
import pytest

import kelpra
from kelpra import SiteInfo
from tests.io.plinkfix import plink2_binary, run_peer

VCF_HEAD = ("##fileformat=VCFv4.2\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT")
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
CALL = {0: "0/0", 1: "0/1", 2: "1/1"}
bcftools = shutil.which("bcftools")


def vcf_text(ids, g, sites):
    lines = [VCF_HEAD + "".join("\t" + i for i in ids)]
    for row, s in zip(g, sites):
        lines.append(f"{s.chrom}\t{s.pos}\t{s.chrom}_{s.pos}\t{s.ref_allele}\t{s.alt_allele}\t.\tPASS\t.\tGT"
                     + "".join("\t" + CALL.get(int(v), "./.") for v in row))
    return "\n".join(lines) + "\n"


def random_panel(rng, m, n):
    g = rng.integers(0, 3, size=(m, n)).astype(np.int8)
    g[rng.random((m, n)) < 0.05] = -9
    letters = "ACGT"
    sites = []
    for i in range(m):
        a, b = rng.choice(4, 2, replace=False)
        sites.append(SiteInfo(["1", "2", "chrX"][i * 3 // m], 1000 + 37 * i, letters[a], letters[b]))
    return g, sites


def test_vcf_lines_and_calls(tmp_path):
    path = tmp_path / "o.vcf"
    w = kelpra.VcfStreamWriter(str(path), ["a", "b", "c", "d", "e"])
    g = np.array([[0, 1, 2, -9, 5], [-1, 127, -128, 2, 0]], np.int8)
    sites = [SiteInfo("2", 500, "A", "G"), SiteInfo("chr1", -3, "AT", "<DEL>")]
    w.write_chunk(g[:, ::-1][:, ::-1], sites)  # a strided view
    w.write_chunk(np.zeros((0, 5), np.int8), [])
    w.close()
    text = path.read_text()
    assert text == vcf_text("abcde", g, sites)
    assert text.splitlines()[3] == "2\t500\t2_500\tA\tG\t.\tPASS\t.\tGT\t0/0\t0/1\t1/1\t./.\t./."
    assert (w.n_samples, w.written_snps) == (5, 2)


@pytest.mark.parametrize("name, gz", [("o.vcf.gz", True), ("o.vcf.GZ", False), ("o.vcf.gz.txt", False),
                                      ("o.hmp.gz", True), ("o.hmp", False)])
def test_gzip_only_for_lower_case_gz_suffix(tmp_path, name, gz):
    cls = kelpra.HmpStreamWriter if ".hmp" in name else kelpra.VcfStreamWriter
    w = cls(str(tmp_path / name), ["x"])
    w.write_chunk(np.array([[1]], np.int8), [SiteInfo("1", 5, "C", "T")])
    w.close()
    raw = (tmp_path / name).read_bytes()
    assert (raw[:2] == b"\x1f\x8b") == gz
    text = gzip.decompress(raw).decode() if gz else raw.decode()
    assert text.splitlines()[-1].endswith("\tCT" if ".hmp" in name else "\t0/1")


def test_gzip_member_flushes_and_trailer(tmp_path):
    """Several MiB of text with flushes between chunks: after each flush an
    unfinished-stream reader sees every line; after close the file is one
    complete member that gzip -t, Python's gzip and zlib accept."""
    rng = np.random.default_rng(4)
    ids = [f"s{i}" for i in range(301)]
    path = tmp_path / "big.vcf.gz"
    w = kelpra.VcfStreamWriter(str(path), ids)
    parts = [random_panel(rng, m, len(ids)) for m in (1, 900, 2500, 0, 3)]
    g_all, s_all = [], []
    for g, sites in parts:
        w.write_chunk(g, sites)
        g_all.append(g)
        s_all += sites
        w.flush()
        seen = zlib.decompressobj(wbits=31).decompress(path.read_bytes()).decode()
        assert seen == vcf_text(ids, np.concatenate(g_all), s_all)
    w.close()
    expected = vcf_text(ids, np.concatenate(g_all), s_all)
    assert len(expected) > 3 << 20
    raw = path.read_bytes()
    assert gzip.decompress(raw).decode() == expected
    d = zlib.decompressobj(wbits=31)
    assert d.decompress(raw) == expected.encode() and d.eof and d.unused_data == b""
    if shutil.which("gzip"):
        subprocess.run(["gzip", "-t", str(path)], check=True)


def test_python_gzip_reads_every_line_after_flush(tmp_path):
    path = tmp_path / "f.vcf.gz"
    g, sites = random_panel(np.random.default_rng(1), 40, 9)
    w = kelpra.VcfStreamWriter(str(path), list("abcdefghi"))
    w.write_chunk(g, sites)
    w.flush()
    lines = []
    with gzip.open(path, "rt") as f:
        with pytest.raises(EOFError):
            for line in f:
                lines.append(line)
    assert "".join(lines) == vcf_text("abcdefghi", g, sites)
    del w  # released unclosed: the member is finished
    assert gzip.decompress(path.read_bytes()).decode() == vcf_text("abcdefghi", g, sites)


WRITE_SCRIPT = r"""
import os, sys
import numpy as np
import kelpra
cpus = int(sys.argv[2])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
rng = np.random.default_rng(9)
n, m = 500, 3000
g = rng.integers(-1, 3, size=(m, n)).astype(np.int8)
sites = [kelpra.SiteInfo("1", i, "A", "C") for i in range(m)]
w = kelpra.VcfStreamWriter(sys.argv[1], [f"s{i}" for i in range(n)])
w.write_chunk(g[:1000], sites[:1000])
w.flush()
w.write_chunk(g[1000:], sites[1000:])
w.close()
"""


def test_gzip_bytes_do_not_depend_on_the_worker_count(tmp_path):
    cpus = len(os.sched_getaffinity(0))
    outs = []
    for k in sorted({1, 2, cpus}):
        out = tmp_path / f"w{k}.vcf.gz"
        subprocess.run([sys.executable, "-c", WRITE_SCRIPT, str(out), str(k)], check=True, env=os.environ)
        outs.append(out.read_bytes())
    assert len(outs[0]) > 100_000
    assert all(o == outs[0] for o in outs)
    assert len(gzip.decompress(outs[0])) > 5 << 20


def test_hapmap_lines(tmp_path):
    path = tmp_path / "o.hmp"
    w = kelpra.HmpStreamWriter(str(path), ["a", "b", "c", "d"])
    w.write_chunk(np.array([[0, 1, 2, -9], [2, 2, 7, 0]], np.int8),
                  [SiteInfo("3", 7, "a", "g"), SiteInfo("chr2", -4, "T", "c")])
    w.close()
    assert path.read_text() == (
        HMP_HEAD + "\ta\tb\tc\td\n"
        "3_7\tA/G\t3\t7\t+\t.\t.\t.\t.\t.\t.\tAA\tAG\tGG\tNN\n"
        "chr2_-4\tT/C\tchr2\t-4\t+\t.\t.\t.\t.\t.\t.\tCC\tCC\tNN\tTT\n")


@pytest.mark.parametrize("ref, alt", [("A", "A"), ("g", "G"), ("AT", "A"), ("T", "<INS>"), ("", ""), ("A", "-"),
                                      ("N", "C"), ("A", "C,T")])
def test_hapmap_never_invents_an_allele(tmp_path, ref, alt):
    path = tmp_path / "m.hmp"
    w = kelpra.HmpStreamWriter(str(path), ["a", "b"])
    w.write_chunk(np.array([[0, 1]], np.int8), [SiteInfo("1", 1, "A", "C")])
    bad = [SiteInfo("1", 2, "C", "G"), SiteInfo("chr9", 123, ref, alt)]
    with pytest.raises(ValueError, match=r"chr9:123"):
        w.write_chunk(np.array([[0, 1], [2, 2]], np.int8), bad)
    assert w.written_snps == 1
    w.close()
    assert path.read_text().count("\n") == 2  # header and the first site only


def test_hapmap_round_trip(tmp_path):
    rng = np.random.default_rng(2)
    g, sites = random_panel(rng, 60, 25)
    path = tmp_path / "r.hmp.gz"
    w = kelpra.HmpStreamWriter(str(path), [f"s{i}" for i in range(25)])
    w.write_chunk(g, sites)
    w.close()
    r = kelpra.HmpChunkReader(str(path), fill_missing=False)
    values, got = r.next_chunk(100)
    called = g >= 0
    flip = np.array([(s.ref_allele, s.alt_allele) != (o.ref_allele, o.alt_allele) for s, o in zip(got, sites)])
    expected = np.where(flip[:, None], 2 - g, g)
    assert np.array_equal(values, np.where(called, expected, -9).astype(np.float32))
    assert [(s.chrom, s.pos) for s in got] == [(s.chrom, s.pos) for s in sites]


def closed_calls(kind, tmp_path):
    """(writer after close(), a valid write call, a wrong-dtype write call, an empty write call)."""
    if kind == "gwas":
        w = kelpra.GwasAssocTsvWriter(str(tmp_path / "t.tsv"))
        ok = lambda: w.write_chunk([SiteInfo("1", 1, "A", "C")], np.zeros(1, np.float32), np.zeros((1, 3)))
        bad = lambda: w.write_chunk([SiteInfo("1", 1, "A", "C")], np.zeros(1, np.float64), np.zeros((1, 3)))
        empty = lambda: w.write_chunk([], np.zeros(0, np.float32), np.zeros((0, 3)))
    else:
        cls = kelpra.VcfStreamWriter if kind == "vcf" else kelpra.HmpStreamWriter
        w = cls(str(tmp_path / ("t." + kind + ".gz")), ["a"])
        ok = lambda: w.write_chunk(np.zeros((1, 1), np.int8), [SiteInfo("1", 1, "A", "C")])
        bad = lambda: w.write_chunk(np.zeros((1, 1), np.float32), [SiteInfo("1", 1, "A", "C")])
        empty = lambda: w.write_chunk(np.zeros((0, 1), np.int8), [])
    ok()
    w.close()
    return w, ok, bad, empty


@pytest.mark.parametrize("kind, empty_after_close", [("vcf", "raises"), ("hmp", "raises"), ("gwas", 0)])
def test_closed_state(tmp_path, kind, empty_after_close):
    w, ok, bad, empty = closed_calls(kind, tmp_path)
    assert w.close() is None  # a second close does nothing
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        ok()
    with pytest.raises(RuntimeError, match="^writer is closed$"):
        w.flush()
    with pytest.raises(TypeError):  # conversion comes first
        bad()
    if empty_after_close == "raises":
        with pytest.raises(RuntimeError, match="^writer is closed$"):
            empty()
        assert (w.n_samples, w.written_snps) == (1, 1)
    else:
        assert empty() == 0
        assert w.rows_written == 1


@pytest.mark.parametrize("cls", [kelpra.VcfStreamWriter, kelpra.HmpStreamWriter])
def test_text_writer_argument_checks(tmp_path, cls):
    with pytest.raises(ValueError, match="^sample_ids is empty$"):
        cls(str(tmp_path / "e.vcf"), [])
    assert not (tmp_path / "e.vcf").exists()
    with pytest.raises(TypeError, match="^argument 'sample_ids': "):
        cls(str(tmp_path / "e.vcf"), "ab")
    with pytest.raises(OSError):
        cls(str(tmp_path / "no" / "e.vcf"), ["a"])
    w = cls(str(tmp_path / "e.vcf"), ["a", "b"])
    with pytest.raises(ValueError, match=r"^n_samples mismatch: writer expects 2, got 3$"):
        w.write_chunk(np.zeros((1, 3), np.int8), [SiteInfo("1", 1, "A", "C")])
    with pytest.raises(ValueError, match=r"^sites length mismatch: sites=0, m_chunk=1$"):
        w.write_chunk(np.zeros((1, 2), np.int8), [])
    assert w.written_snps == 0


# ------------------------------------------------------------ peers

@pytest.fixture(scope="module")
def peer_vcf(tmp_path_factory):
    d = tmp_path_factory.mktemp("vcfpeer")
    rng = np.random.default_rng(11)
    g, sites = random_panel(rng, 150, 33)
    ids = [f"s{i}" for i in range(33)]
    w = kelpra.VcfStreamWriter(str(d / "out.vcf.gz"), ids)
    w.write_chunk(g[:70], sites[:70])
    w.write_chunk(g[70:], sites[70:])
    w.close()
    return d, g, sites, ids


@pytest.mark.skipif(bcftools is None, reason="bcftools is not installed")
def test_bcftools_query_gives_sites_and_dosages(peer_vcf):
    d, g, sites, ids = peer_vcf
    out = subprocess.run([bcftools, "query", "-f", r"%CHROM\t%POS\t%ID\t%REF\t%ALT[\t%GT]\n", "out.vcf.gz"],
                         cwd=d, capture_output=True, text=True, check=True).stdout
    rows = [line.split("\t") for line in out.splitlines()]
    assert [(r[0], int(r[1]), r[2], r[3], r[4]) for r in rows] == \
        [(s.chrom, s.pos, f"{s.chrom}_{s.pos}", s.ref_allele, s.alt_allele) for s in sites]
    gt = {"0/0": 0, "0/1": 1, "1/1": 2, "./.": -9}
    assert np.array_equal(np.array([[gt[c] for c in r[5:]] for r in rows]), np.where(g < 0, -9, g))


@pytest.mark.skipif(bcftools is None, reason="bcftools is not installed")
def test_bcftools_reindexes_after_recompression(peer_vcf):
    d = peer_vcf[0]
    # The writer's single member is not block-gzip: bcftools refuses to index it as it is.
    own = subprocess.run([bcftools, "index", "out.vcf.gz"], cwd=d, capture_output=True, text=True)
    assert own.returncode != 0 and "not BGZF compressed" in own.stderr
    subprocess.run([bcftools, "view", "-Oz", "-o", "re.vcf.gz", "out.vcf.gz"], cwd=d, check=True)
    subprocess.run([bcftools, "index", "re.vcf.gz"], cwd=d, check=True)
    assert (d / "re.vcf.gz.csi").exists()


@pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")
def test_plink2_reads_two_minus_g(peer_vcf):
    d, g, sites, ids = peer_vcf
    run_peer(plink2_binary(), ["--vcf", "out.vcf.gz", "--export", "A", "--out", "pv"], d)
    with open(d / "pv.raw") as f:
        f.readline()
        got = np.array([[-9 if v == "NA" else int(v) for v in line.split()[6:]] for line in f]).T
    assert np.array_equal(got, np.where(g < 0, -9, 2 - g))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_gzip_write_failure_is_reported_and_kept(tmp_path):
    # Compressed pieces reach the file while later text is still being
    # compressed: a failed write surfaces as OSError from a later call and
    # from every call after it, close() included.
    path = tmp_path / "full.vcf.gz"
    path.symlink_to("/dev/full")
    rng = np.random.default_rng(2)
    ids = [f"s{i}" for i in range(2000)]
    w = kelpra.VcfStreamWriter(str(path), ids)
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        for _ in range(10):
            w.write_chunk(*random_panel(rng, 3000, len(ids)))
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        w.write_chunk(*random_panel(rng, 3, len(ids)))
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        w.close()
