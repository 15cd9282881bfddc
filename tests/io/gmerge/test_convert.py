"""convert_genotypes: VCF, HapMap and PLINK inputs to VCF or PLINK output,
against plink2 and bcftools on the same files, with the statistics, the
progress calls, the pooled path and the refusals."""
import gzip
import os
import shutil
import subprocess

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import decode_bed, dosages, plink2_binary, random_codes, run_peer, write_fileset

bcftools = shutil.which("bcftools")
CALLS = {"0/0": 0, "0|0": 0, "0/1": 1, "1/0": 1, "0|1": 1, "1|0": 1, "1/1": 2, "1|1": 2}


def vcf_fixture(path, rng, n=12):
    """SNPs with missing calls, an indel, a multi-allelic site, a site whose
    ALT is the major allele; gzip when the path ends with .gz."""
    ids = [f"s{i}" for i in range(n)]
    lines = ["##fileformat=VCFv4.2", '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(ids)]
    truth = []  # (chrom, pos, ref, alt, dosages of alt) of the usable sites
    specs = [("1", 100, "A", "G"), ("1", 200, "C", "T"), ("1", 300, "AT", "A"), ("1", 400, "G", "A,T"),
             ("2", 150, "T", "C"), ("2", 250, "G", "C"), ("2", 350, "A", "C"), ("3", 10, "C", "A")]
    for chrom, pos, ref, alt in specs:
        g = rng.integers(0, 3, n)
        if pos == 250:
            g[:] = np.where(rng.random(n) < 0.8, 2, 1)  # ALT is the major allele
        miss = rng.random(n) < 0.15
        calls = ["./." if m else ["0/0", "0|1", "1/1"][v] for v, m in zip(g, miss)]
        lines.append(f"{chrom}\t{pos}\t.\t{ref}\t{alt}\t.\tPASS\t.\tGT:DP\t" + "\t".join(c + ":7" for c in calls))
        if len(ref) == 1 and len(alt) == 1:
            truth.append((chrom, pos, ref, alt, np.where(miss, -9, g)))
    text = "\n".join(lines) + "\n"
    if str(path).endswith(".gz"):
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return ids, truth


def read_plink(prefix):
    bim = [line.split() for line in open(prefix + ".bim")]
    fam = [line.split() for line in open(prefix + ".fam")]
    return bim, fam, dosages(decode_bed(prefix, len(fam))[1])


def oriented(d, ref, alt, want_ref, want_alt):
    """Dosages of want_alt given dosages of alt (alleles must be the same pair)."""
    assert {ref, alt} == {want_ref, want_alt}
    return d if alt == want_alt else np.where(d < 0, -9, 2 - d)


@pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")
def test_vcf_to_plink_against_plink2(tmp_path):
    ids, truth = vcf_fixture(tmp_path / "in.vcf.gz", np.random.default_rng(1))
    st = kelpra.convert_genotypes(str(tmp_path / "in.vcf.gz"), str(tmp_path / "out"))
    assert (st.n_sites_seen, st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == (8, 1, 1)
    assert st.n_sites_written == 6 and st.out_fmt == "plink" and st.n_samples == 12
    run_peer(plink2_binary(), ["--vcf", "in.vcf.gz", "--snps-only", "just-acgt", "--max-alleles", "2",
                               "--make-bed", "--out", "peer"], tmp_path)
    bim, fam, got = read_plink(str(tmp_path / "out"))
    pbim, pfam, peer = read_plink(str(tmp_path / "peer"))
    assert [(b[0], b[3]) for b in bim] == [(b[0], b[3]) for b in pbim] == [(t[0], str(t[1])) for t in truth]
    assert [f[1] for f in fam] == [f[1] for f in pfam] == ids
    assert all(f[4] == "0" for f in fam)
    for r, (b, pb, t) in enumerate(zip(bim, pbim, truth)):
        np.testing.assert_array_equal(got[r], oriented(peer[r], pb[4], pb[5], b[4], b[5]))
        np.testing.assert_array_equal(got[r], oriented(t[4].astype(np.float32), t[2], t[3], b[4], b[5]))
        assert (got[r][got[r] >= 0].sum() / (2 * (got[r] >= 0).sum())) <= 0.5  # ALT is the minor allele


@pytest.mark.skipif(bcftools is None, reason="bcftools is not installed")
def test_plink_to_vcf_against_bcftools(tmp_path):
    rng = np.random.default_rng(2)
    codes = random_codes(rng, 40, 17, p_missing=0.1)
    sites = [("1", 1000 + 10 * i, "ACGT"[i % 4], "ACGT"[(i + 1) % 4]) for i in range(40)]
    src = write_fileset(tmp_path / "src", codes, sites=sites)
    st = kelpra.convert_genotypes(src, str(tmp_path / "o.vcf.gz"))
    assert st.out_fmt == "vcf" and st.n_sites_written == 40
    out = str(tmp_path / "o.vcf.gz")
    header = subprocess.run([bcftools, "view", "-h", out], capture_output=True, text=True, check=True).stdout
    assert "##source=Kelpra-merge" in header
    q = subprocess.run([bcftools, "query", "-f", r"%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", out], capture_output=True,
                       text=True, check=True).stdout
    src_d = dosages(codes)
    for r, line in enumerate(q.splitlines()):
        f = line.split("\t")
        assert (f[0], int(f[1])) == sites[r][:2]
        d = np.array([CALLS.get(c, -9) for c in f[4:]], np.float32)
        # REF need not be the reference base: ALT is the minor allele.
        np.testing.assert_array_equal(d, oriented(src_d[r], sites[r][2], sites[r][3], f[2], f[3]))


def test_hapmap_input_and_reversed_samples(tmp_path):
    w = kelpra.HmpStreamWriter(str(tmp_path / "h.hmp"), ["a", "b", "c", "d"])
    g = np.array([[0, 1, 2, -9], [1, 1, 0, 0], [2, 2, 2, 1]], np.int8)
    w.write_chunk(g, [kelpra.SiteInfo("1", 5 * (i + 1), "A", "G") for i in range(3)])
    w.close()
    st = kelpra.convert_genotypes(str(tmp_path / "h.hmp"), str(tmp_path / "o.vcf"), sample_ids=["d", "c", "b", "a"])
    lines = (tmp_path / "o.vcf").read_text().splitlines()
    assert lines[3].split("\t")[9:] == ["d", "c", "b", "a"]
    body = [line.split("\t") for line in lines[4:]]
    # Site 3 carries two G copies in most samples: written with REF G, ALT A, dosages 2 - g.
    assert [b[3:5] for b in body] == [["A", "G"], ["A", "G"], ["G", "A"]]
    assert body[0][9:] == ["./.", "1/1", "0/1", "0/0"]
    assert body[2][9:] == ["0/1", "0/0", "0/0", "0/0"]
    assert st.n_samples == 4 and st.n_sites_written == 3


def test_plink_to_plink_keeps_fam_lines(tmp_path):
    codes = random_codes(np.random.default_rng(3), 9, 6)
    src = write_fileset(tmp_path / "src", codes)
    with open(src + ".fam", "w") as f:
        f.writelines(f"fam{i}  id{i}\tpa{i}\tma{i}\t{1 + i % 2}\t{i * 1.5}\n" for i in range(6))
    kelpra.convert_genotypes(src, str(tmp_path / "out"), sample_indices=[4, 1])
    assert open(tmp_path / "out.fam").read() == "fam4  id4\tpa4\tma4\t1\t6.0\nfam1  id1\tpa1\tma1\t2\t1.5\n"
    kelpra.convert_genotypes(str(tmp_path / "out"), str(tmp_path / "v.vcf"))
    kelpra.convert_genotypes(str(tmp_path / "v.vcf"), str(tmp_path / "back"))
    assert open(tmp_path / "back.fam").read() == "id4\tid4\t0\t0\t0\t-9\nid1\tid1\t0\t0\t0\t-9\n"


@pytest.mark.parametrize("total, expected", [(25000, [10000, 20000, 25000]), (20000, [10000, 20000, 20000])])
def test_progress_and_pooled_path_match(tmp_path, total, expected):
    rng = np.random.default_rng(total)
    codes = random_codes(rng, total, 9, p_missing=0.3)
    codes[5] = 1  # no call: dropped by the missing-rate filter
    src = write_fileset(tmp_path / "src", codes)
    outs = {}
    for threads in (1, 4):
        for fmt in ("vcf", "plink"):
            calls = []
            out = str(tmp_path / f"o{threads}.{fmt}")
            st = kelpra.convert_genotypes(src, out, out_fmt=fmt, threads=threads, geno=0.5,
                                          progress_callback=lambda d, t: calls.append((d, t)))
            assert calls == [(c, total) for c in expected]
            files = [out] if fmt == "vcf" else [out + e for e in (".bed", ".bim", ".fam")]
            outs[(threads, fmt)] = ([open(f, "rb").read() for f in files], st.as_dict())
    for fmt in ("vcf", "plink"):
        assert outs[(1, fmt)][0] == outs[(4, fmt)][0]
        assert {k: v for k, v in outs[(1, fmt)][1].items() if k != "out"} == \
            {k: v for k, v in outs[(4, fmt)][1].items() if k != "out"}
    d = outs[(1, "vcf")][1]
    assert len(d) == 8 and d["n_sites_seen"] == total
    missing = (codes == 1).mean(1)
    assert d["n_sites_written"] == (missing <= 0.5).sum() < total


def test_vcf_progress_total_is_zero_and_empty_input(tmp_path):
    ids, _ = vcf_fixture(tmp_path / "in.vcf", np.random.default_rng(4))
    calls = []
    kelpra.convert_genotypes(str(tmp_path / "in.vcf"), str(tmp_path / "o"), progress_every=3,
                             progress_callback=lambda d, t: calls.append((d, t)), threads=4)
    assert calls == [(3, 0), (6, 0), (8, 0)]
    src = write_fileset(tmp_path / "e", np.zeros((0, 5), np.uint8))
    calls = []
    kelpra.convert_genotypes(src, str(tmp_path / "eo"), progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(0, 0)]
    assert open(tmp_path / "eo.bed", "rb").read() == b"\x6c\x1b\x01" and open(tmp_path / "eo.bim").read() == ""
    assert kelpra.convert_genotypes(src, str(tmp_path / "eo.vcf"), progress_every=0,
                                    progress_callback=lambda d, t: calls.append(1)).n_sites_seen == 0
    assert calls == [(0, 0)]


@pytest.mark.parametrize("snps_only, maf, ref, alt, outcome", [
    (False, 0.0, "AT", "A", "written"),
    (True, 0.0, "AT", "A", "non_snp"),
    (False, 0.0, ".", "A", "non_snp"),
    (False, 0.0, "A", "", "non_snp"),
    (False, 0.0, "A", "C,T", "multiallelic"),
    (True, 0.0, "a", "c", "written"),
    (True, 0.0, "A", "A", "written"),
])
def test_allele_checks(tmp_path, snps_only, maf, ref, alt, outcome):
    (tmp_path / "s.vcf").write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\tc\n"
                                    f"1\t9\t.\t{ref}\t{alt}\t.\t.\t.\tGT\t0/0\t0/1\t./.\n")
    st = kelpra.convert_genotypes(str(tmp_path / "s.vcf"), str(tmp_path / "o.vcf"), snps_only=snps_only,
                                  maf=maf).as_dict()
    counts = {"written": st["n_sites_written"], "non_snp": st["n_sites_dropped_non_snp"],
              "multiallelic": st["n_sites_dropped_multiallelic"]}
    assert counts == {k: int(k == outcome) for k in counts}
    if outcome == "written":
        line = (tmp_path / "o.vcf").read_text().splitlines()[-1].split("\t")
        assert line[3:5] == [ref.upper(), alt.upper()]


def test_filters_and_imputation(tmp_path):
    codes = np.array([[3, 3, 3, 1], [1, 1, 1, 1], [0, 2, 0, 0]], np.uint8)
    src = write_fileset(tmp_path / "s", codes, sites=[("1", 1, "A", "C"), ("1", 2, "A", "C"), ("1", 3, "G", "T")])
    kelpra.convert_genotypes(src, str(tmp_path / "o.vcf"), impute=True)
    body = [line.split("\t") for line in (tmp_path / "o.vcf").read_text().splitlines()[4:]]
    # All-ALT site swapped to genotype 0; a site without calls kept (maf 0, geno 1) and filled with 0.
    assert [b[3:5] for b in body] == [["C", "A"], ["A", "C"], ["G", "T"]]
    assert body[0][9:] == ["0/0"] * 4 and body[1][9:] == ["0/0"] * 4
    st = kelpra.convert_genotypes(src, str(tmp_path / "h.vcf"), model="dom", het=0.3)
    # Heterozygosity band [0.3, 0.7]: sites 1 (none) and 3 (1 of 4) fail it; the site without calls is kept.
    assert st.n_sites_written == 1
    assert kelpra.convert_genotypes(src, str(tmp_path / "a.vcf"), model=" ADD ", het=0.3).n_sites_written == 3


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(maf=0.6), ValueError, r"^maf must be within \[0, 0.5\]$"),
    (dict(geno=float("nan")), ValueError, r"^geno must be within \[0, 1\]$"),
    (dict(het=-0.1), ValueError, r"^het must be within \[0, 0.5\]$"),
    (dict(model="additive"), ValueError, "^model must be one of: add, dom, rec, het$"),
    (dict(out_fmt="bcf"), ValueError, "^out_fmt must be one of: auto, vcf, plink$"),
    (dict(sample_ids=[]), RuntimeError, "^sample_ids is empty$"),
    (dict(sample_ids=["s0"], sample_indices=[0]), RuntimeError, "^Provide only one of sample_ids or sample_indices$"),
    (dict(sample_ids=["zz"]), RuntimeError, "^sample id not found: zz$"),
    (dict(sample_ids="s0"), TypeError, "^argument 'sample_ids': "),
])
def test_argument_checks(tmp_path, kw, exc, msg):
    src = write_fileset(tmp_path / "s", random_codes(np.random.default_rng(0), 3, 4))
    with pytest.raises(exc, match=msg):
        kelpra.convert_genotypes(src, str(tmp_path / "o"), **kw)


def test_out_fmt_choice(tmp_path):
    src = write_fileset(tmp_path / "s", random_codes(np.random.default_rng(0), 3, 4))
    for out, fmt, kind in (("a.VCF.GZ", None, "vcf"), ("b", "VCF", "vcf"), ("c.vcf", "Plink", "plink"),
                           ("d", "BFILE", "plink"), ("e", "bed", "plink")):
        assert kelpra.convert_genotypes(src, str(tmp_path / out), out_fmt=fmt).out_fmt == kind
    # Only a lower-case .gz compresses.
    assert (tmp_path / "a.VCF.GZ").read_bytes().startswith(b"##fileformat")
    assert os.path.exists(tmp_path / "c.vcf.bed")


# ------------------------------------------------------------ the mends

@pytest.mark.parametrize("threads", [0, 2])  # 2: the input is read ahead on a second thread
def test_truncated_gzip_input_is_an_error(tmp_path, threads):
    ids, _ = vcf_fixture(tmp_path / "in.vcf", np.random.default_rng(5), n=200)
    text = (tmp_path / "in.vcf").read_bytes() * 30
    body = gzip.compress(text)
    (tmp_path / "cut.vcf.gz").write_bytes(body[: len(body) * 2 // 3])
    with pytest.raises(RuntimeError, match=rf"^{tmp_path / 'cut.vcf.gz'}:\d+: "):
        kelpra.convert_genotypes(str(tmp_path / "cut.vcf.gz"), str(tmp_path / "o"), threads=threads)


def test_text_input_read_ahead_gives_the_same_files(tmp_path):
    rng = np.random.default_rng(6)
    g = rng.integers(-1, 3, size=(700, 31)).astype(np.int8)
    w = kelpra.VcfStreamWriter(str(tmp_path / "in.vcf.gz"), [f"s{i}" for i in range(31)])
    w.write_chunk(g, [kelpra.SiteInfo("1", i, "ACGT"[i % 4], "ACGT"[(i + 2) % 4]) for i in range(700)])
    w.close()
    outs = []
    for threads in (0, 2, 8):
        calls = []
        kelpra.convert_genotypes(str(tmp_path / "in.vcf.gz"), str(tmp_path / f"o{threads}"), threads=threads,
                                 sample_indices=list(range(30, -1, -2)), progress_every=100,
                                 progress_callback=lambda d, t: calls.append(d))
        outs.append(([open(tmp_path / f"o{threads}{e}", "rb").read() for e in (".bed", ".bim", ".fam")], calls))
    assert outs[0] == outs[1] == outs[2] and outs[0][1] == [100 * k for k in range(1, 8)] + [700]


def test_bad_vcf_position_names_path_and_line(tmp_path):
    (tmp_path / "p.vcf").write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\n"
                                    "1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n1\t12x\t.\tA\tC\t.\t.\t.\tGT\t0/1\n")
    with pytest.raises(RuntimeError, match=rf"^Invalid VCF position at {tmp_path / 'p.vcf'}:3: 12x$"):
        kelpra.convert_genotypes(str(tmp_path / "p.vcf"), str(tmp_path / "o"))


@pytest.mark.parametrize("out", ["data", "./data", "data.vcf"])
def test_output_over_input_is_refused(tmp_path, out):
    src = write_fileset(tmp_path / "data", random_codes(np.random.default_rng(0), 5, 6))
    before = {e: open(src + e, "rb").read() for e in (".bed", ".bim", ".fam")}
    target = src if out == "data" else (str(tmp_path) + "/./data" if out == "./data" else src + ".bed")
    fmt = "plink" if out != "data.vcf" else "vcf"
    with pytest.raises(ValueError, match="names an input file of this call"):
        kelpra.convert_genotypes(src, target, out_fmt=fmt)
    assert {e: open(src + e, "rb").read() for e in (".bed", ".bim", ".fam")} == before


@pytest.mark.parametrize("delta", [-1, 1])
def test_bed_of_the_wrong_size_is_refused_at_open(tmp_path, delta):
    src = write_fileset(tmp_path / "s", random_codes(np.random.default_rng(0), 5, 7))
    raw = open(src + ".bed", "rb").read()
    open(src + ".bed", "wb").write(raw[:-2] if delta < 0 else raw + b"\0\0")
    with pytest.raises(RuntimeError, match=rf"^BED size mismatch for {src}.bed: expected 13 bytes .* found "
                                           rf"{13 + 2 * delta}$"):
        kelpra.convert_genotypes(src, str(tmp_path / "o.vcf"), threads=2)


@pytest.mark.parametrize("setup, msg", [
    ("no_bim", "^PLINK prefix not found or missing .bed/.bim/.fam: "),
    ("magic", "^Only SNP-major BED supported$"),
    ("tiny", "^BED too small$"),
    ("no_header", "^No #CHROM header found in VCF$"),
    ("short_header", "^#CHROM header too short$"),
])
def test_input_open_failures(tmp_path, setup, msg):
    src = write_fileset(tmp_path / "s", random_codes(np.random.default_rng(0), 2, 3))
    path = src
    if setup == "no_bim":
        os.remove(src + ".bim")
    elif setup == "magic":
        raw = open(src + ".bed", "rb").read()
        open(src + ".bed", "wb").write(b"\x6c\x1b\x00" + raw[3:])
    elif setup == "tiny":
        open(src + ".bed", "wb").write(b"\x6c\x1b")
    elif setup == "no_header":
        path = str(tmp_path / "x.vcf")
        open(path, "w").write("##x\n")
    else:
        path = str(tmp_path / "x.vcf")
        open(path, "w").write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n")
    with pytest.raises(RuntimeError, match=msg):
        kelpra.convert_genotypes(path, str(tmp_path / "o.vcf"))


def test_short_vcf_line_is_refused(tmp_path):
    (tmp_path / "s.vcf").write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n"
                                    "1\t5\t.\tA\tC\t.\t.\t.\tGT\t0/1\n")
    want = rf"^{tmp_path / 's.vcf'}:2: line has 1 sample columns, the header has 2$"
    with pytest.raises(RuntimeError, match=want):
        kelpra.convert_genotypes(str(tmp_path / "s.vcf"), str(tmp_path / "o.vcf"))
    with pytest.raises(RuntimeError, match=want):
        kelpra.convert_genotypes(str(tmp_path / "s.vcf"), str(tmp_path / "o.vcf"), sample_ids=["b"])


@pytest.mark.parametrize("kw", [dict(), dict(maf=0.2, geno=0.3), dict(model="het", het=0.2), dict(snps_only=False)])
def test_packed_and_decoded_routes_agree(tmp_path, kw):
    """A whole PLINK input is filtered from its code counts and written from
    its codes; a VCF of the same rows takes the decoded route. Once oriented,
    both give the same files."""
    rng = np.random.default_rng(9)
    codes = random_codes(rng, 300, 23, p_missing=0.2)
    codes[:40] = np.where(codes[:40] == 1, 1, 3)  # mostly the second allele: flipped
    sites = [("1", 10 + i, "ACGT"[i % 4], "ACGT"[(i + 1) % 4]) for i in range(300)]
    src = write_fileset(tmp_path / "src", codes, pad=2, sites=sites)  # padding codes must not matter
    # The unfiltered VCF of the rows (ALT oriented, nothing dropped) feeds the decoded route.
    kelpra.convert_genotypes(src, str(tmp_path / "all.vcf"))
    for fmt, name in (("vcf", "x.vcf"), ("plink", "x")):
        for threads in (1, 3):
            kelpra.convert_genotypes(src, str(tmp_path / f"p{threads}{name}"), out_fmt=fmt, threads=threads, **kw)
        kelpra.convert_genotypes(str(tmp_path / "all.vcf"), str(tmp_path / f"d{name}"), out_fmt=fmt, **kw)
        exts = [""] if fmt == "vcf" else [".bed", ".bim"]
        for e in exts:
            a, b, c = (open(tmp_path / f"{p}{name}{e}", "rb").read() for p in ("p1", "p3", "d"))
            assert a == b == c
