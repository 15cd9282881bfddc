"""What every route that writes a genotype file does with sample IDs and the
.fam sex column, and the messages of inputs that do not fit: an ID that
would not read back as one column or field is refused by name before any
file exists; every written .fam says sex 0 (unknown) unless it copies a
PLINK source's lines; a VCF line with the wrong number of sample columns
and a missing sample-ID sidecar name the file (and line) at fault."""
import gzip
import os

import numpy as np
import pytest

import kelpra
from kelpra import SiteInfo
from tests.io.plinkfix import random_codes, write_fileset

HEADER = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"
BAD_FAM_IDS = ["NA 1", "a\tb", "x\u00a0y", "tail\u3000", ""]
BAD_TAB_IDS = ["a\tb", "line\nbreak", "cr\r"]


def write_vcf(path, ids, rows):
    """rows: (chrom, pos, ref, alt, calls); gzip when the path ends with .gz."""
    text = "##fileformat=VCFv4.2\n" + HEADER + "".join("\t" + i for i in ids) + "\n"
    text += "".join(f"{c}\t{p}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t" + "\t".join(g) + "\n" for c, p, r, a, g in rows)
    if str(path).endswith(".gz"):
        open(path, "wb").write(gzip.compress(text.encode()))
    else:
        open(path, "w", encoding="utf-8").write(text)
    return str(path)


def write_hmp(path, ids, rows):
    """rows: (chrom, pos, calls) with alleles A/G."""
    head = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
    lines = [head + "".join("\t" + i for i in ids)]
    lines += [f"{c}_{p}\tA/G\t{c}\t{p}\t+\t.\t.\t.\t.\t.\t.\t" + "\t".join(g) for c, p, g in rows]
    open(path, "w", encoding="utf-8").write("\n".join(lines) + "\n")
    return str(path)


def fam_fields(prefix):
    """.fam lines split as PLINK splits them (on white space)."""
    return [line.split() for line in open(str(prefix) + ".fam", encoding="utf-8")]


def made_files(tmp_path, keep):
    return sorted(set(os.listdir(tmp_path)) - set(keep))


# ------------------------------------------------------------ sample IDs

def plink_writer(tmp_path, ids):
    kelpra.PlinkStreamWriter(str(tmp_path / "o"), ids, None)


def vcf_writer(tmp_path, ids):
    kelpra.VcfStreamWriter(str(tmp_path / "o.vcf.gz"), ids).close()
    with gzip.open(tmp_path / "o.vcf.gz", "rt", encoding="utf-8") as f:
        return [line for line in f if line.startswith("#CHROM")][0].rstrip("\n").split("\t")[9:]


def hmp_writer(tmp_path, ids):
    kelpra.HmpStreamWriter(str(tmp_path / "o.hmp"), ids).close()
    return open(tmp_path / "o.hmp", encoding="utf-8").readline().rstrip("\n").split("\t")[11:]


def convert_vcf(tmp_path, ids):
    src = write_vcf(tmp_path / "in.vcf", ids, [("1", 5, "A", "G", ["0/1"] * len(ids))])
    kelpra.convert_genotypes(src, str(tmp_path / "o"))


def convert_vcf_selected(tmp_path, ids):
    src = write_vcf(tmp_path / "in.vcf", ["ok"] + ids, [("1", 5, "A", "G", ["0/1"] * (len(ids) + 1))])
    kelpra.convert_genotypes(src, str(tmp_path / "o"), sample_ids=ids, threads=2)


def convert_hmp(tmp_path, ids):
    src = write_hmp(tmp_path / "in.hmp", ids, [("1", 5, ["AG"] * len(ids))])
    kelpra.convert_genotypes(src, str(tmp_path / "o"), out_fmt="plink")


def merge_vcf(tmp_path, ids):
    a = write_vcf(tmp_path / "a.vcf", ["s1"], [("1", 5, "A", "G", ["0/1"])])
    b = write_vcf(tmp_path / "b.vcf", ids, [("1", 5, "A", "G", ["0/0"] * len(ids))])
    kelpra.merge_genotypes([a, b], str(tmp_path / "o"), sample_prefix=True)


def fam_writer(tf):
    # The .fam writer of the PLINK-to-PLINK filters, driven directly: their
    # IDs come from a source .fam, which cannot hold such IDs.
    return lambda tmp_path, ids: tf.io_write_fam(str(tmp_path / "o.fam"), ids)


# IDs a VCF or HapMap header can carry (no tab; white space at the end of a
# header line is not part of its last ID).
TEXT_HEADER_BAD = ["NA 1", "x\u00a0y"]


@pytest.mark.parametrize("route, field, bad_ids, make", [
    ("PlinkStreamWriter", "fam", BAD_FAM_IDS, plink_writer),
    ("filters' .fam", "fam", BAD_FAM_IDS, None),
    ("convert VCF", "fam", TEXT_HEADER_BAD, convert_vcf),
    ("convert VCF, selected", "fam", TEXT_HEADER_BAD, convert_vcf_selected),
    ("convert HapMap", "fam", TEXT_HEADER_BAD, convert_hmp),
    ("merge", "fam", TEXT_HEADER_BAD, merge_vcf),
    ("VcfStreamWriter", "tab", BAD_TAB_IDS, vcf_writer),
    ("HmpStreamWriter", "tab", BAD_TAB_IDS, hmp_writer),
])
def test_ids_that_would_split_are_refused_by_name_before_any_file(tmp_path, tf, route, field, bad_ids, make):
    make = make or fam_writer(tf)
    inputs = {"in.vcf", "in.hmp", "a.vcf", "b.vcf"}
    for bad in bad_ids:
        with pytest.raises(ValueError) as e:
            make(tmp_path, ["s0", bad])
        shown = bad.replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")
        shown = shown.replace("\u00a0", "\\u00A0").replace("\u3000", "\\u3000")
        why = {"fam": "contains white space" if bad else "is empty",
               "tab": "contains a tab, newline or carriage return"}[field]
        assert str(e.value).startswith(f'sample ID "{shown}" {why}: '), str(e.value)
        assert made_files(tmp_path, inputs) == [], (route, bad)
    # IDs that stay one column or field pass and read back as given.
    good = ["s0", "é-1", "a,b", "NA_1"] + (["NA 1"] if field == "tab" else [])
    got = make(tmp_path, good)
    if field == "tab":
        assert got == good
    elif route == "merge":
        assert [f[1] for f in fam_fields(tmp_path / "o")] == ["D1_s1"] + ["D2_" + i for i in good]
    else:
        assert [f[1] for f in fam_fields(tmp_path / "o")] == good


# ------------------------------------------------------------ .fam sex

def src_fileset(tmp_path):
    """A PLINK source whose .fam carries family IDs, parents, sex 1/2 and
    phenotypes."""
    codes = random_codes(np.random.default_rng(4), 6, 5, p_missing=0.0)
    src = write_fileset(tmp_path / "src", codes)
    lines = [f"fam{i}\tid{i}\tpa{i}\tma{i}\t{1 + i % 2}\t{0.5 * i}\n" for i in range(5)]
    open(src + ".fam", "w").writelines(lines)
    return src, [line.rstrip("\n").split("\t") for line in lines]


def made_by(name, tmp_path):
    """Writes tmp_path/'o' by one route; returns (IDs, source .fam fields when
    the route keeps the source lines, else None)."""
    out = str(tmp_path / "o")
    src, src_fam = src_fileset(tmp_path)
    ids = [f"id{i}" for i in range(5)]
    if name == "PlinkStreamWriter":
        w = kelpra.PlinkStreamWriter(out, ids, [1.0, 2.0, 1.0, 2.0, -9.0])
        w.write_chunk(np.zeros((1, 5), np.int8), [SiteInfo("1", 5, "A", "G")])
        w.close()
        return ids, None
    if name.startswith("convert VCF"):
        vcf = write_vcf(tmp_path / "in.vcf.gz", ids, [("X", 5, "A", "G", ["0/1", "1/1", "0/0", "./.", "0/1"])])
        kelpra.convert_genotypes(vcf, out, threads=2 if "2" in name else 0)
        return ids, None
    if name == "convert HapMap":
        kelpra.convert_genotypes(write_hmp(tmp_path / "in.hmp", ids, [("1", 5, ["AG", "GG", "AA", "AA", "AG"])]), out)
        return ids, None
    if name.startswith("convert PLINK"):
        kelpra.convert_genotypes(src, out, threads=2 if "2" in name else 0, sample_indices=[3, 0, 4])
        return None, [src_fam[3], src_fam[0], src_fam[4]]
    if name == "merge":
        other = write_vcf(tmp_path / "v.vcf", ["v1"], [("1", 1000, "A", "G", ["0/1"])])
        kelpra.merge_genotypes([src, other], out)
        return ids + ["v1"], None
    if name == "bed_filter_to_plink_vexo":
        kelpra.bed_filter_to_plink_vexo(src, out, sample_ids=["id4", "id1"])
        return ["id4", "id1"], None
    if name == "bed_mmap_filter_to_plink_vexo":
        kelpra.bed_mmap_filter_to_plink_vexo(src, out)
        return ids, None
    if name == "bed_filter_stream_to_plink_vexo":
        kelpra.bed_filter_stream_to_plink_vexo(src, out)
        return ids, None
    if name == "bed_prune_to_plink_vexo":
        kelpra.bed_prune_to_plink_vexo(src, out, window_variants=3)
        return None, src_fam
    raise AssertionError(name)


@pytest.mark.parametrize("name", [
    "PlinkStreamWriter", "convert VCF", "convert VCF, 2 threads", "convert HapMap", "merge",
    "bed_filter_to_plink_vexo", "bed_mmap_filter_to_plink_vexo", "bed_filter_stream_to_plink_vexo",
    "convert PLINK", "convert PLINK, 2 threads", "bed_prune_to_plink_vexo",
])
def test_written_fam_says_sex_unknown_unless_it_copies_plink_lines(tmp_path, name):
    ids, kept = made_by(name, tmp_path)
    fam = fam_fields(tmp_path / "o")
    if kept is not None:
        assert fam == kept  # the source's family IDs, parents, sex and phenotypes
        return
    assert [f[1] for f in fam] == ids
    assert all(len(f) == 6 and f[2:5] == ["0", "0", "0"] for f in fam), fam


# ------------------------------------------------------------ messages

def short_line_case(tmp_path, ids=("a", "b"), calls=("0/1",), gz=False, alt="C"):
    """A VCF with a good site, then (on line 4) a site with the wrong number
    of sample columns."""
    path = tmp_path / ("s.vcf.gz" if gz else "s.vcf")
    write_vcf(path, list(ids), [("1", 5, "A", "C", ["0/0"] * len(ids)), ("1", 9, "A", alt, list(calls))])
    return str(path)


@pytest.mark.parametrize("route, kw, found", [
    ("convert", dict(out="o.vcf"), 1),
    ("convert", dict(out="o"), 1),
    ("convert", dict(out="o.vcf", sample_ids=["b"]), 1),
    ("convert", dict(out="o", threads=2, gz=True), 1),           # read ahead on a second thread
    ("convert", dict(out="o.vcf", calls=("0/1",) * 3), 3),      # a line too long is refused too
    ("convert", dict(out="o.vcf", alt="C,T"), 1),                # even where the site would be dropped
    ("merge", dict(out="m.vcf"), 1),
    ("merge", dict(out="m", second=True), 1),
])
def test_vcf_line_with_wrong_column_count_names_file_and_line(tmp_path, route, kw, found):
    kw = dict(kw)
    out = str(tmp_path / kw.pop("out"))
    second = kw.pop("second", False)
    bad = short_line_case(tmp_path, calls=kw.pop("calls", ("0/1",)), gz=kw.pop("gz", False), alt=kw.pop("alt", "C"))
    want = rf"^{bad}:4: line has {found} sample columns, the header has 2$"
    with pytest.raises(RuntimeError, match=want):
        if route == "convert":
            kelpra.convert_genotypes(bad, out, **kw)
        else:
            good = write_vcf(tmp_path / "g.vcf", ["g"], [("1", 9, "A", "C", ["0/1"])])
            kelpra.merge_genotypes([good, bad] if second else [bad, good], out)


@pytest.mark.parametrize("setup, tried", [
    ("a.vcf", "a.vcf.id"),       # an existing file that is not a matrix with sidecars
    ("m", "m.id"),               # a text-matrix prefix without its ID file
])
def test_load_site_info_names_the_sidecar_it_tried(tmp_path, setup, tried):
    if setup == "a.vcf":
        write_vcf(tmp_path / "a.vcf", ["s1"], [("1", 5, "A", "G", ["0/1"])])
    else:
        (tmp_path / "m.txt").write_text("0 1 2\n1 1 0\n")
    with pytest.raises(RuntimeError) as e:
        kelpra.load_site_info(str(tmp_path / setup))
    # Every name searched follows: the input's own stem, then its cache's.
    looked = ", ".join(str(tmp_path / f"{pre}{setup}{ext}") for pre in ("", "~") for ext in (".bin.id", ".id", ".fam"))
    assert str(e.value) == f"sample ID file {tmp_path / tried}: No such file or directory (os error 2); looked for {looked}"
