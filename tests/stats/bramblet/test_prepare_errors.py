"""The failures of bramblet_prepare_input_bin with their exception kinds,
damaged inputs, and outputs that would overwrite the call's own inputs."""
import gzip
import hashlib
import os

import numpy as np
import pytest

import kelpra
from tests.io.formats.helpers import vcf_text, write_vcf
from tests.stats.bramblet.binref import read_files
from tests.stats.bramblet.inputs import codes_of, write_npy_input
from tests.io.plinkfix import write_fileset

DOS = np.array([[0, 1, 2, -9], [2, 2, 1, 0], [0, 0, 1, 1]], dtype=np.float32)
SITES = [("1", 10, "A", "G"), ("1", 20, "C", "T"), ("2", 5, "G", "T")]
IDS = ["a", "b", "c", "d"]


@pytest.fixture
def src(tmp_path):
    return write_fileset(tmp_path / "p", codes_of(DOS), sites=SITES, sample_ids=IDS)


CASES = [
    (dict(maf=-0.1), ValueError, "maf must be within [0, 0.5]"),
    (dict(maf=0.6), ValueError, "maf must be within [0, 0.5]"),
    (dict(maf=float("nan")), ValueError, "maf must be within [0, 0.5]"),
    (dict(geno=1.5), ValueError, "geno must be within [0, 1]"),
    (dict(geno=float("nan")), ValueError, "geno must be within [0, 1]"),
    (dict(het=-0.01), ValueError, "het must be within [0, 1]"),
    (dict(het=float("nan")), ValueError, "het must be within [0, 1]"),
    (dict(input_kind="zip"), ValueError, "input_kind must be one of: auto, bfile, vcf, hmp, file"),
    (dict(mode=""), ValueError, "mode must be one of: bin, mbin"),
    (dict(mode="dom"), ValueError, "mode must be one of: bin, mbin"),
    (dict(input_path="   "), RuntimeError, "input_path must not be empty"),
    (dict(input_path="/nonexistent/x.vcf"), RuntimeError, "No such file"),
    (dict(sample_ids=["a"], sample_indices=[0]), RuntimeError, "Provide only one of sample_ids or sample_indices"),
    (dict(sample_ids=["zz"]), RuntimeError, "sample id not found: zz"),
    (dict(sample_indices=[4]), RuntimeError, "sample index out of range: 4"),
    (dict(sample_indices=[1, 1]), RuntimeError, "duplicate sample index: 1"),
    (dict(sample_indices=[]), ValueError, "sample_indices is empty"),
    (dict(sample_ids=[]), ValueError, "sample_ids is empty"),
]


@pytest.mark.parametrize("kw,exc,msg", CASES)
def test_error_table(tmp_path, src, kw, exc, msg):
    kw = dict(kw)
    path = kw.pop("input_path", src)
    out = tmp_path / "o" / "x.bin"
    with pytest.raises(exc, match=msg.replace("[", r"\[").replace("]", r"\]").replace("(", r"\(")):
        kelpra.bramblet_prepare_input_bin(path, str(out), **kw)
    assert not (tmp_path / "o").exists()


def test_argument_forms(tmp_path, src):
    with pytest.raises(TypeError, match="sample_indices"):
        kelpra.bramblet_prepare_input_bin(src, str(tmp_path / "x.bin"), sample_indices="01")
    # Spelling variants of the choices behave as the plain ones.
    plain = str(tmp_path / "plain.bin")
    kelpra.bramblet_prepare_input_bin(src, plain, het=1.0)
    spelled = str(tmp_path / "spelled.bin")
    kelpra.bramblet_prepare_input_bin("  " + src + ".BED ", spelled, input_kind="   ", mode=" BIN02 ", het=1.0)
    assert read_files(plain) == read_files(spelled)


def test_automatic_kind(tmp_path, src):
    # Upper-case VCF and HapMap names, gzip or not; a .bed whose .fam is gone goes to the resolver.
    want = read_files_of(tmp_path, src, "ref")
    write_vcf(tmp_path / "U.VCF", DOS, SITES, IDS)
    assert read_files_of(tmp_path, str(tmp_path / "U.VCF"), "vcf") == want
    write_vcf(tmp_path / "z.Vcf.gz", DOS, SITES, IDS, compress=True)
    assert read_files_of(tmp_path, str(tmp_path / "z.Vcf.gz"), "vcfgz") == want
    from tests.io.formats.helpers import hmp_text
    with gzip.open(tmp_path / "h.HMP.gz", "wt") as f:
        f.write(hmp_text(DOS, SITES, IDS))
    assert read_files_of(tmp_path, str(tmp_path / "h.HMP.gz"), "hmp") == want
    os.unlink(src + ".fam")
    with pytest.raises(RuntimeError, match=r"sample ID file .*p\.bed\.id"):
        kelpra.bramblet_prepare_input_bin(src + ".bed", str(tmp_path / "r.bin"))


def read_files_of(tmp_path, path, name):
    out = str(tmp_path / f"{name}.bin")
    kelpra.bramblet_prepare_input_bin(path, out, het=1.0)
    return read_files(out)


def test_input_failures(tmp_path):
    # A data line shorter than the header, with a selection past its end:
    # the line is refused by its column count.
    text = vcf_text(DOS, SITES, IDS).rstrip("\n").rsplit("\t", 2)[0] + "\n"
    (tmp_path / "short.vcf").write_text(text)
    with pytest.raises(RuntimeError, match=r"short\.vcf:5: line has 2 sample columns, the header has 4$"):
        kelpra.bramblet_prepare_input_bin(str(tmp_path / "short.vcf"), str(tmp_path / "s.bin"),
                                          sample_indices=[3, 0])
    # A truncated .vcf.gz is a read error, not a shorter file.
    rng = np.random.default_rng(1)
    big = rng.integers(0, 3, (3000, 4)).astype(np.float32)
    full = write_vcf(tmp_path / "t.vcf.gz", big, [("1", i + 1, "A", "G") for i in range(3000)], IDS, compress=True)
    data = open(full, "rb").read()
    open(full, "wb").write(data[: len(data) * 2 // 3])
    with pytest.raises(RuntimeError):
        kelpra.bramblet_prepare_input_bin(full, str(tmp_path / "t.bin"))
    # A truncated .npy is refused when it is opened.
    npy = write_npy_input(tmp_path / "m", DOS, SITES, IDS)
    data = open(npy, "rb").read()
    open(npy, "wb").write(data[:-5])
    with pytest.raises(RuntimeError, match="NPY data truncated"):
        kelpra.bramblet_prepare_input_bin(npy, str(tmp_path / "m.bin"))
    # An output folder that cannot be made.
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError, match="create parent dir"):
        kelpra.bramblet_prepare_input_bin(full, str(tmp_path / "file" / "sub" / "x.bin"))
    assert not [f for f in os.listdir(tmp_path) if ".tmp" in f]


def test_unreadable_resolved_row(tmp_path, tf):
    npy = write_npy_input(tmp_path / "r", DOS, SITES, IDS)
    with pytest.raises(RuntimeError, match=f"cannot read row 3 of {npy}"):
        tf.bramblet_read_row_past_end(npy)


def digests(paths):
    return {p: hashlib.sha256(open(p, "rb").read()).hexdigest() for p in paths}


def spell(how, path, tmp_path, monkeypatch):
    d, name = os.path.split(path)
    if how == "same":
        return path
    if how == "dot":
        monkeypatch.chdir(d)
        return "./" + name
    if how == "dotdot":
        return f"{d}/../{os.path.basename(d)}/{name}"
    link = tmp_path / ("alias_" + name)
    os.symlink(path, link)
    return str(link)


def inputs_of(tmp_path, form):
    """(input path, the files it reads, the output that names one of them)."""
    d = tmp_path / "in"
    d.mkdir()
    if form.startswith("plink"):
        p = write_fileset(d / "p", codes_of(DOS), sites=SITES, sample_ids=IDS)
        files = [p + e for e in (".bed", ".bim", ".fam")]
        return p, files, files[{"plink.bed": 0, "plink.bim": 1, "plink.fam": 2}[form]]
    if form == "vcf":
        p = write_vcf(d / "v.vcf", DOS, SITES, IDS)
        return p, [p], p
    # A .npy whose ID sidecar is the .bin.id of the output "m.bin".
    p = write_npy_input(d / "m", DOS, SITES, IDS)
    os.rename(str(d / "m.id"), str(d / "m.bin.id"))
    files = [p, str(d / "m.bin.id"), str(d / "m.bim")]
    return p, files, files[1]


@pytest.mark.parametrize("how", ["same", "dot", "dotdot", "symlink"])
@pytest.mark.parametrize("form", ["plink.bed", "plink.bim", "plink.fam", "vcf", "npy-id"])
def test_output_over_input_refused(tmp_path, monkeypatch, form, how):
    src, files, victim = inputs_of(tmp_path, form)
    if form == "npy-id":
        kelpra.bramblet_prepare_input_bin(src, str(tmp_path / "warm.bin"))  # the resolver's caches exist
        victim = victim[: -len(".bin.id")] + ".bin"
        out = victim if how in ("same", "dotdot") else spell(how, victim, tmp_path, monkeypatch)
        if how == "symlink":
            # A symbolic link to the sidecar, named as the output's sidecar.
            os.unlink(out)
            out = str(tmp_path / "l.bin")
            os.symlink(files[1], str(tmp_path / "l.bin.id"))
    else:
        out = spell(how, victim, tmp_path, monkeypatch)
    before = digests(files)
    listing = sorted(os.listdir(tmp_path / "in"))
    with pytest.raises(ValueError, match="out_bin_path names an input file of this call"):
        kelpra.bramblet_prepare_input_bin(src, out)
    assert digests(files) == before
    assert sorted(os.listdir(tmp_path / "in")) == listing
