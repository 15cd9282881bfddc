"""load_site_info, count_vcf_snps and count_hmp_snps."""
import gzip
import shutil
import subprocess

import numpy as np
import pytest

import kelpra
from kelpra import SiteInfo
from tests.io.plinkfix import random_codes, write_fileset

bcftools = shutil.which("bcftools")
bgzip = shutil.which("bgzip")


def tuples(sites):
    return [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in sites]


@pytest.fixture
def fileset(tmp_path):
    sites = [("1", 10, "A", "G"), ("chrX", -5, "AT", "C"), ("MT", 2147483647, "<DEL>", "T")]
    return write_fileset(tmp_path / "data", random_codes(np.random.default_rng(0), 3, 6), sites=sites), sites


@pytest.mark.parametrize("spelling", ["{p}", "  {p}\t", "{p}.bed", "{p}.BED", "{p}.Bim", "{p}.fam "])
def test_plink_roads(fileset, spelling):
    prefix, sites = fileset
    assert tuples(kelpra.load_site_info(spelling.format(p=prefix))) == sites


def test_prefix_without_all_three_files_goes_to_the_resolver(fileset, tmp_path):
    prefix, sites = fileset
    (tmp_path / "data.fam").unlink()
    with pytest.raises(RuntimeError):
        kelpra.load_site_info(prefix)
    # The suffixed spelling still reads the .bim alone.
    assert tuples(kelpra.load_site_info(prefix + ".bim")) == sites


def test_bad_bim_position_names_file_line_and_text(fileset, tmp_path):
    prefix, _ = fileset
    lines = open(prefix + ".bim").read().splitlines()
    lines[1] = lines[1].replace("\t-5\t", "\t12x\t")
    open(prefix + ".bim", "w").write("\n".join(lines) + "\n")
    with pytest.raises(RuntimeError, match=rf"^Invalid BIM position at {prefix}.bim:2: 12x$"):
        kelpra.load_site_info(prefix)


@pytest.mark.parametrize("path, exc, msg", [
    ("   ", ValueError, "^path_or_prefix must not be empty$"),
    ("", ValueError, "^path_or_prefix must not be empty$"),
    (3, TypeError, "^argument 'path_or_prefix': "),
])
def test_path_checks(path, exc, msg):
    with pytest.raises(exc, match=msg):
        kelpra.load_site_info(path)


def test_matrix_input_gets_its_sidecar_sites(tmp_path):
    np.save(tmp_path / "m.npy", np.zeros((2, 3), np.float32))
    (tmp_path / "m.fam").write_text("".join(f"f{k} i{k} 0 0 1 -9\n" for k in range(3)))
    (tmp_path / "m.site.tsv").write_text("chrom\tpos\tref\talt\n2\t50\tC\tT\n3\t60\tG\tA\n")
    assert tuples(kelpra.load_site_info(str(tmp_path / "m.npy"))) == [("2", 50, "C", "T"), ("3", 60, "G", "A")]


def vcf_variants(tmp_path):
    """A VCF written by the module, as plain, gzip and block-gzip files."""
    rng = np.random.default_rng(3)
    g = rng.integers(-1, 3, size=(57, 8)).astype(np.int8)
    w = kelpra.VcfStreamWriter(str(tmp_path / "v.vcf"), [f"s{i}" for i in range(8)])
    w.write_chunk(g, [SiteInfo("1", 10 + i, "A", "C") for i in range(57)])
    w.close()
    paths = [tmp_path / "v.vcf", tmp_path / "g.vcf.gz"]
    paths[1].write_bytes(gzip.compress(paths[0].read_bytes()))
    if bgzip:
        subprocess.run([bgzip, "-c", str(paths[0])], stdout=open(tmp_path / "b.vcf.gz", "wb"), check=True)
        paths.append(tmp_path / "b.vcf.gz")
    return paths


@pytest.mark.skipif(bcftools is None, reason="bcftools is not installed")
def test_vcf_counts_equal_bcftools(tmp_path):
    for path in vcf_variants(tmp_path):
        out = subprocess.run([bcftools, "view", "-H", str(path)], capture_output=True, text=True, check=True).stdout
        assert kelpra.count_vcf_snps(str(path)) == len(out.splitlines()) == 57


def test_hmp_counts_on_plain_gzip_and_blocks(tmp_path):
    w = kelpra.HmpStreamWriter(str(tmp_path / "h.hmp.gz"), ["a", "b"])
    w.write_chunk(np.zeros((31, 2), np.int8), [SiteInfo("1", i, "A", "C") for i in range(31)])
    w.close()
    text = gzip.decompress((tmp_path / "h.hmp.gz").read_bytes())
    (tmp_path / "h.hmp").write_bytes(text)
    # Two gzip members, as block-gzip files have.
    (tmp_path / "m.hmp.gz").write_bytes(gzip.compress(text[:100]) + gzip.compress(text[100:]))
    for name in ("h.hmp.gz", "h.hmp", "m.hmp.gz"):
        assert kelpra.count_hmp_snps(str(tmp_path / name)) == 31


@pytest.mark.parametrize("text, vcf, hmp", [
    ("##meta\n#CHROM\tPOS\n1\t5\n \t\n\n #x\n2\t6\n", 3, 2),  # " #x" counts; blank lines do not
    ("##only\n#CHROM\n", 0, "raises"),
    ("", 0, "raises"),
    ("\n  \n#c\n", 0, "raises"),
    ("header line\n", 1, 0),
    ("anything goes\n\tx\n", 2, 1),
])
def test_count_rules(tmp_path, text, vcf, hmp):
    path = tmp_path / "t.txt"
    path.write_text(text)
    assert kelpra.count_vcf_snps(str(path)) == vcf
    if hmp == "raises":
        with pytest.raises(RuntimeError, match="^No HapMap header found in file$"):
            kelpra.count_hmp_snps(str(path))
    else:
        assert kelpra.count_hmp_snps(str(path)) == hmp


def test_count_failures(tmp_path):
    body = "".join(f"1\t{i}\tx\n" for i in range(5000)).encode()
    full = gzip.compress(body)
    (tmp_path / "t.vcf.gz").write_bytes(full[: len(full) // 2])
    for fn in (kelpra.count_vcf_snps, kelpra.count_hmp_snps):
        with pytest.raises(OSError):
            fn(str(tmp_path / "t.vcf.gz"))
        with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
            fn(str(tmp_path / "none.vcf"))
    (tmp_path / "bad.vcf").write_bytes(b"1\t2\n\xff\xfe\n")
    with pytest.raises(OSError):
        kelpra.count_vcf_snps(str(tmp_path / "bad.vcf"))
    # gzip is told by the bytes: upper-case GZ is read as gzip, plain bytes named .gz as text.
    (tmp_path / "u.vcf.GZ").write_bytes(gzip.compress(body))
    assert kelpra.count_vcf_snps(str(tmp_path / "u.vcf.GZ")) == 5000
    (tmp_path / "p.vcf.gz").write_bytes(body)
    assert kelpra.count_vcf_snps(str(tmp_path / "p.vcf.gz")) == 5000
