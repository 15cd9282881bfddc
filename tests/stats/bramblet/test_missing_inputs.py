"""An input that is not there is named in the failure: the files of a PLINK
fileset that are missing, the VCF or HapMap file, and every ID sidecar name
searched beside a rule-input file (the subset's unreadable input: see
test_subset)."""
import os

import numpy as np
import pytest

import kelpra
from tests.stats.beam.binfile import write_bin

NOENT = "No such file or directory (os error 2)"


def fileset_without(tmp_path, missing):
    """A PLINK fileset p.bed/.bim/.fam with the listed extensions removed."""
    (tmp_path / "p.bed").write_bytes(b"\x6c\x1b\x01\x0b")
    (tmp_path / "p.bim").write_text("1\tr1\t0\t10\tA\tG\n")
    (tmp_path / "p.fam").write_text("f a 0 0 0 -9\nf b 0 0 0 -9\n")
    for ext in missing:
        os.unlink(tmp_path / f"p{ext}")
    return str(tmp_path / "p")


@pytest.mark.parametrize("given, kind, want", [
    ("nothere", "bfile", "PLINK fileset {d}/nothere: {d}/nothere.bed, {d}/nothere.bim, {d}/nothere.fam: " + NOENT),
    ("nothere.bed", "bed", "PLINK fileset {d}/nothere: {d}/nothere.bed, {d}/nothere.bim, {d}/nothere.fam: " + NOENT),
    ("p", "bfile", "PLINK fileset {d}/p: {d}/p.fam: " + NOENT),
    ("nothere.vcf", "auto", "VCF file {d}/nothere.vcf: " + NOENT),
    ("nothere.vcf.gz", "vcf", "VCF file {d}/nothere.vcf.gz: " + NOENT),
    ("nothere.hmp", "auto", "HapMap file {d}/nothere.hmp: " + NOENT),
    ("nothere", "hapmap", "HapMap file {d}/nothere: " + NOENT),
])
def test_preparation_names_the_missing_input(tmp_path, given, kind, want):
    fileset_without(tmp_path, [".fam"])
    with pytest.raises(RuntimeError) as e:
        kelpra.bramblet_prepare_input_bin(str(tmp_path / given), str(tmp_path / "o.bin"), input_kind=kind)
    assert str(e.value) == want.format(d=tmp_path)
    assert not os.path.exists(tmp_path / "o.bin")


def test_a_complete_fileset_still_opens(tmp_path):
    prefix = fileset_without(tmp_path, [])
    assert kelpra.bramblet_prepare_input_bin(prefix, str(tmp_path / "o.bin"), input_kind="bfile", het=1.0)[0] == 1


@pytest.fixture
def bare_bin(tmp_path):
    """a.bin with a site sidecar but no ID sidecar."""
    path = write_bin(tmp_path / "a.bin", np.array([[1, 0, 1], [0, 1, 1]], np.uint8))
    (tmp_path / "a.bin.site").write_text("1\t10\tA\tG|BIN\n1\t20\tC\tT|BIN\n")
    return path


@pytest.mark.parametrize("call", [
    lambda p, d: kelpra.bramblet_scan_windows_bin(p, np.zeros(3)),
    lambda p, d: kelpra.bramblet_scan_groups_bin(p, np.zeros(3), [[("1", 0, 100)]]),
    lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "o.bin")),
    lambda p, d: kelpra.load_site_info(p),
], ids=["window scan", "group scan", "preparation", "site info"])
def test_a_rule_input_without_id_sidecar_lists_the_names_searched(tmp_path, bare_bin, call):
    with pytest.raises(RuntimeError) as e:
        call(bare_bin, tmp_path)
    d = tmp_path
    assert str(e.value) == (f"sample ID file {d}/a.id: {NOENT}; looked for {d}/a.bin.id, {d}/a.id, {d}/a.fam")
    # The name preparation writes is among them, and is then found.
    (tmp_path / "a.bin.id").write_text("x\ny\nz\n")
    call(bare_bin, tmp_path)

