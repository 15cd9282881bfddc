"""merge_genotypes: halves of a fileset merged back (against PLINK 1.9
--bmerge and bcftools merge), allele alignment, walk order, sample names,
filters, statistics and the skipped-record warning."""
import os
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import (decode_bed, dosages, plink19_binary, plink2_binary, random_codes, run_peer,
                               write_fileset)

bcftools = shutil.which("bcftools")
bgzip = shutil.which("bgzip")
GT = {"0/0": 0, "0/1": 1, "1/1": 2, "./.": -9}
HEAD = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"


def write_vcf(path, ids, rows):
    """rows: (chrom, pos, ref, alt, calls as text)."""
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n" + HEAD + "".join("\t" + i for i in ids) + "\n")
        for chrom, pos, ref, alt, calls in rows:
            f.write(f"{chrom}\t{pos}\t.\t{ref}\t{alt}\t.\t.\t.\tGT\t" + "\t".join(calls) + "\n")
    return str(path)


def read_vcf(path):
    lines = open(path).read().splitlines()
    head = [line for line in lines if line.startswith("#CHROM")][0].split("\t")[9:]
    body = [line.split("\t") for line in lines if not line.startswith("#")]
    return head, body


def read_plink(prefix):
    bim = [line.split() for line in open(prefix + ".bim")]
    fam = [line.split() for line in open(prefix + ".fam")]
    return bim, fam, dosages(decode_bed(prefix, len(fam))[1])


def to_alt(d, alt, want_alt):
    return d if alt == want_alt else np.where(d < 0, -9, 2 - d)


@pytest.fixture(scope="module")
def halves(tmp_path_factory):
    d = tmp_path_factory.mktemp("halves")
    if plink2_binary() is None:
        pytest.skip("plink2 is not installed")
    run_peer(plink2_binary(), ["--dummy", "61", "300", "0.05", "acgt", "--seed", "4", "--make-bed", "--out", "full"],
             d)
    fam = [line.split() for line in open(d / "full.fam")]
    a = [f for i, f in enumerate(fam) if i % 3 != 1]
    b = [f for i, f in enumerate(fam) if i % 3 == 1]
    for name, part in (("a", a), ("b", b)):
        (d / f"{name}.keep").write_text("".join(f"{f[0]}\t{f[1]}\n" for f in part))
        run_peer(plink2_binary(), ["--bfile", "full", "--keep", f"{name}.keep", "--make-bed", "--out", name], d)
    return d


def test_halves_merge_back(halves):
    d = halves
    st = kelpra.merge_genotypes([str(d / "a"), str(d / "b")], str(d / "m"))
    bim, fam, got = read_plink(str(d / "m"))
    fbim, ffam, full = read_plink(str(d / "full"))
    ids_a = [f[1] for f in read_plink(str(d / "a"))[1]]
    ids_b = [f[1] for f in read_plink(str(d / "b"))[1]]
    assert [f[1] for f in fam] == ids_a + ids_b
    assert all(f[0] == "0" and f[4] == "0" and f[5] == "-9" for f in fam)
    assert [(b[0], b[3]) for b in bim] == [(b[0], b[3]) for b in fbim]
    col = {f[1]: i for i, f in enumerate(ffam)}
    order = [col[i] for i in ids_a + ids_b]
    for r in range(len(bim)):
        assert {bim[r][4], bim[r][5]} == {fbim[r][4], fbim[r][5]}
        np.testing.assert_array_equal(got[r], to_alt(full[r][order], fbim[r][5], bim[r][5]))
    assert st.n_sites_written == st.n_sites_union_seen == 300
    assert st.per_input_present_sites == [300, 300] and st.per_input_absent_sites == [0, 0]
    d_ = st.as_dict()
    assert len(d_) == 14 and d_["sample_counts"] == [len(ids_a), len(ids_b)] and d_["n_samples_total"] == 61

    if plink19_binary():
        # Input by input: PLINK 1.9 keeps that order with --indiv-sort none (its default sorts the IDs).
        run_peer(plink19_binary(), ["--bfile", "a", "--bmerge", "b", "--indiv-sort", "none", "--make-bed", "--out",
                                    "p19"], d)
        pbim, pfam, peer = read_plink(str(d / "p19"))
        assert [f[1] for f in pfam] == [f[1] for f in fam]
        for r in range(len(bim)):
            np.testing.assert_array_equal(got[r], to_alt(peer[r], pbim[r][5], bim[r][5]))


@pytest.mark.skipif(bcftools is None or bgzip is None, reason="bcftools and bgzip are needed")
def test_against_bcftools_merge(halves):
    d = halves
    for name in ("a", "b"):  # both halves with the fileset's REF, as bcftools merge needs
        run_peer(plink2_binary(), ["--bfile", name, "--export", "vcf", "bgz", "--out", name], d)
        subprocess.run([bcftools, "index", "-f", str(d / f"{name}.vcf.gz")], check=True, capture_output=True)
    subprocess.run([bcftools, "merge", "-Ov", "-o", str(d / "bm.vcf"), str(d / "a.vcf.gz"), str(d / "b.vcf.gz")],
                   check=True, capture_output=True)
    kelpra.merge_genotypes([str(d / "a.vcf.gz"), str(d / "b.vcf.gz")], str(d / "km.vcf"))
    bh, bb = read_vcf(d / "bm.vcf")
    kh, kb = read_vcf(d / "km.vcf")
    assert kh == bh
    bsites = {(r[0], r[1]): r for r in bb}
    assert {(r[0], r[1]) for r in kb} >= set(bsites) and len(bsites) >= len(kb) - 2  # bcftools drops position 0
    for r in kb:
        if (r[0], r[1]) not in bsites:
            assert int(r[1]) <= 0
            continue
        b = bsites[(r[0], r[1])]
        alts = b[4].split(",")
        # bcftools keeps each half's REF/ALT; lined up, the calls agree.
        dk = np.array([GT.get(c, -9) for c in r[9:]])
        db = np.array([GT.get(c.replace("|", "/"), -9) for c in b[9:]])
        if (b[3], alts[0]) != (r[3], r[4]):
            assert (b[3], alts[0]) == (r[4], r[3])
            db = np.where(db < 0, -9, 2 - db)
        np.testing.assert_array_equal(dk, db)


@pytest.mark.parametrize("ref2, alt2, align", [
    ("A", "G", "swapped"), ("C", "T", "complement"), ("T", "C", "complement-swapped"), ("A", "C", "unaligned"),
    ("g", "a", "same"),
])
def test_allele_alignment(tmp_path, ref2, alt2, align):
    one = write_vcf(tmp_path / "one.vcf", ["a1", "a2"], [("1", 100, "G", "A", ["0/0", "0/0"])])
    calls = ["0/0", "0/1", "1/1"]
    two = write_vcf(tmp_path / "two.vcf", ["b1", "b2", "b3"], [("1", 100, ref2, alt2, calls)])
    st = kelpra.merge_genotypes([one, two], str(tmp_path / "m.vcf"))
    head, body = read_vcf(tmp_path / "m.vcf")
    assert head == ["a1", "a2", "b1", "b2", "b3"] and body[0][3:5] == ["G", "A"]
    expected = {"same": ["0/0", "0/1", "1/1"], "complement": ["0/0", "0/1", "1/1"],
                "swapped": ["1/1", "0/1", "0/0"], "complement-swapped": ["1/1", "0/1", "0/0"],
                "unaligned": ["./."] * 3}[align]
    assert body[0][9:] == ["0/0", "0/0"] + expected
    assert st.per_input_unaligned_sites == [0, int(align == "unaligned")]
    assert st.per_input_present_sites == [1, 1]


def test_walk_order_and_absent_inputs(tmp_path):
    site = lambda c, p: (c, p, "A", "C", ["0/1"])
    one = write_vcf(tmp_path / "one.vcf", ["a"], [site("chr1", 100), site("2", 5), site("10", 5), site("X", 5)])
    two = write_vcf(tmp_path / "two.vcf", ["b"], [site("1", 100), site("2", 5), site("chr3", 5), site("chrX", 5)])
    st = kelpra.merge_genotypes([one, two], str(tmp_path / "m.vcf"))
    _, body = read_vcf(tmp_path / "m.vcf")
    # Numeric keys first ("chr" cut), then the other names byte by byte; equal keys: the lower input first.
    assert [(r[0], r[1]) for r in body] == [("chr1", "100"), ("1", "100"), ("2", "5"), ("chr3", "5"), ("10", "5"),
                                            ("X", "5"), ("chrX", "5")]
    # chr1 and 1 stay two sites, each with the other input absent (missing); geno=1 keeps them.
    assert body[0][9:] == ["0/1", "./."] and body[1][9:] == ["./.", "0/1"] and body[2][9:] == ["0/1", "0/1"]
    assert st.per_input_present_sites == [4, 4] and st.per_input_absent_sites == [3, 3]
    assert all(p + a == st.n_sites_union_seen for p, a in zip(st.per_input_present_sites, st.per_input_absent_sites))


@pytest.mark.parametrize("prefix, ids1, ids2, ids3, expected", [
    (False, ["s1"], ["s1"], ["s1"], ["s1", "s1__dup2", "s1__dup3"]),
    (True, ["s1"], ["s1"], ["s1"], ["D1_s1", "D2_s1", "D3_s1"]),
    (True, ["D7_x", "D_x", "D12"], ["y"], ["D7_x"], ["D7_x", "D1_D_x", "D1_D12", "D2_y", "D7_x__dup2"]),
])
def test_sample_names(tmp_path, prefix, ids1, ids2, ids3, expected):
    paths = [write_vcf(tmp_path / f"{k}.vcf", ids, [("1", 1, "A", "C", ["0/0"] * len(ids))])
             for k, ids in enumerate((ids1, ids2, ids3))]
    st = kelpra.merge_genotypes(paths, str(tmp_path / "m"), sample_prefix=prefix)
    assert [line.split()[1] for line in open(tmp_path / "m.fam")] == expected
    assert st.sample_counts == [len(ids1), len(ids2), len(ids3)]


def test_multiallelic_and_non_snp_references(tmp_path):
    one = write_vcf(tmp_path / "one.vcf", ["a"], [("1", 5, "A", "C,T", ["0/1"]), ("1", 6, "AT", "A", ["0/1"]),
                                                  ("1", 7, "A", "G", ["0/1"])])
    two = write_vcf(tmp_path / "two.vcf", ["b"], [("1", 5, "A", "C", ["1/1"]), ("1", 6, "AG", "A", ["0/1"])])
    st = kelpra.merge_genotypes([one, two], str(tmp_path / "m.vcf"))
    _, body = read_vcf(tmp_path / "m.vcf")
    assert [(r[1], r[3], r[4], r[9:]) for r in body] == [("5", "C", "A", ["./.", "0/0"]),
                                                        ("7", "A", "G", ["0/1", "./."])]
    assert (st.n_sites_dropped_multiallelic, st.n_sites_dropped_non_snp) == (1, 2)
    assert st.per_input_unaligned_sites == [1, 0] and st.per_input_present_sites == [2, 1]


def test_filters_and_argument_checks(tmp_path):
    one = write_vcf(tmp_path / "one.vcf", ["a", "b", "c", "d"],
                    [("1", 1, "A", "C", ["0/1", "./.", "./.", "0/0"]),   # half missing
                     ("1", 2, "A", "C", ["0/0", "0/0", "0/0", "0/1"]),   # maf 1/8
                     ("1", 3, "A", "C", ["0/1", "0/1", "0/0", "1/1"])])
    two = write_vcf(tmp_path / "two.vcf", ["e"], [("1", 3, "A", "C", ["0/0"])])
    st = kelpra.merge_genotypes([one, two], str(tmp_path / "m.vcf"), geno=0.45, maf=0.2)
    _, body = read_vcf(tmp_path / "m.vcf")
    assert [r[1] for r in body] == ["3"]
    assert (st.n_sites_dropped_geno, st.n_sites_dropped_maf, st.n_sites_written) == (1, 1, 1)
    for bad in (dict(maf=0.51), dict(geno=-0.1), dict(maf=float("nan"))):
        with pytest.raises(ValueError):
            kelpra.merge_genotypes([one, two], str(tmp_path / "x.vcf"), **bad)
    with pytest.raises(ValueError, match="^inputs must contain at least 2 items$"):
        kelpra.merge_genotypes([one], str(tmp_path / "x.vcf"))
    with pytest.raises(ValueError, match="^out_fmt must be one of: auto, vcf, plink$"):
        kelpra.merge_genotypes([one, two], str(tmp_path / "x.vcf"), out_fmt="bgen")
    with pytest.raises(ValueError, match="names an input file of this call"):
        kelpra.merge_genotypes([one, two], one)


def test_skipped_records_warn_once(tmp_path):
    one = write_vcf(tmp_path / "one.vcf", ["a"], [("1", 5, "A", "C", ["0/1"]), ("1", 5, "A", "T", ["0/1"]),
                                                  ("1", 5, "A", "G", ["1/1"]), ("1", 9, "A", "G", ["0/0"])])
    two = write_vcf(tmp_path / "two.vcf", ["b"], [("1", 9, "A", "G", ["0/1"])])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        st = kelpra.merge_genotypes([one, two], str(tmp_path / "m.vcf"))
    runtime = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(runtime) == 1 and "skipped 2 " in str(runtime[0].message)
    assert st.n_sites_written == 2 and st.n_sites_union_seen == 4 and len(st.as_dict()) == 14


def test_input_failures(tmp_path):
    one = write_vcf(tmp_path / "one.vcf", ["a"], [("1", 5, "A", "C", ["0/1"])])
    with pytest.raises(RuntimeError, match="^PLINK prefix not found or missing .bed/.bim/.fam: "):
        kelpra.merge_genotypes([one, str(tmp_path / "none")], str(tmp_path / "m.vcf"))
    src = write_fileset(tmp_path / "s", random_codes(np.random.default_rng(1), 4, 5))
    raw = open(src + ".bed", "rb").read()
    open(src + ".bed", "wb").write(raw[:-2])  # one row short
    with pytest.raises(RuntimeError, match=r"^BED size mismatch for .*s\.bed: expected 11 bytes"):
        kelpra.merge_genotypes([one, src], str(tmp_path / "m.vcf"))
    assert not os.path.exists(tmp_path / "m.vcf")
