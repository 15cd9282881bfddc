"""A call that writes more than one file refuses two outputs that are one
file, however the second is spelled (the same path, ./x, a symbolic or a hard
link), with ValueError naming both arguments before it opens anything: the
existing file keeps its bytes and no other output appears."""
import hashlib
import os

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes, random_codes, write_fileset

N, M = 21, 9
OLD = b"an earlier table that must survive\n" * 4


@pytest.fixture
def fileset(tmp_path):
    rng = np.random.default_rng(3)
    (tmp_path / "src").mkdir()
    return write_fileset(tmp_path / "src" / "data", random_codes(rng, M, N, p_missing=0.0))


def sites():
    return dict(chrom=["1"] * M, pos=[100 * (i + 1) for i in range(M)], allele0=["A"] * M, allele1=["G"] * M)


def packed_args():
    rng = np.random.default_rng(5)
    return dict(packed=pack_codes(random_codes(rng, M, N, p_missing=0.0)), n_samples=N, row_flip=np.zeros(M, bool),
                row_maf=np.full(M, 0.3, np.float32))


def design():
    rng = np.random.default_rng(6)
    return rng.normal(size=N), np.column_stack([np.ones(N), rng.normal(size=N)])


def farmcpu(first, second):
    y, X = design()
    p = packed_args()
    return kelpra.farmcpu_packed_to_tsv(y, X, *sites().values(), p["packed"], N, p["row_flip"], p["row_maf"], first,
                                        pseudo_tsv=second)


def farmcpu_write(first, second):
    rng = np.random.default_rng(8)
    return kelpra.farmcpu_write_assoc_tsv(**sites(), maf=np.full(M, 0.2, np.float32), beta=rng.normal(size=M),
                                          se=np.ones(M), pwald=rng.random(M), n_obs=N, df=N - 3, out_tsv=first,
                                          qtn_idx=np.array([0, 1]), pseudo_tsv=second)


def runner(first, second):
    y, X = design()
    jobs = [dict(model="lm", y=y, x=X, out_tsv=first), dict(model="lm", y=y, x=X, out_tsv=second)]
    return kelpra.gwas_packed_unified_to_tsv(jobs, **packed_args(), **sites())


# name -> (call(first output, second output), the names of the two arguments)
TWO_ARGS = {
    "farmcpu_packed_to_tsv": (farmcpu, ("out_tsv", "pseudo_tsv")),
    "farmcpu_write_assoc_tsv": (farmcpu_write, ("out_tsv", "pseudo_tsv")),
    "gwas_packed_unified_to_tsv": (runner, ("jobs[0].out_tsv", "jobs[1].out_tsv")),
}
FILESETS = {
    "bed_filter_to_plink_vexo": lambda src, out: kelpra.bed_filter_to_plink_vexo(src, out),
    "bed_mmap_filter_to_plink_vexo": lambda src, out: kelpra.bed_mmap_filter_to_plink_vexo(src, out),
    "bed_filter_stream_to_plink_vexo": lambda src, out: kelpra.bed_filter_stream_to_plink_vexo(src, out),
    "bed_prune_to_plink_vexo": lambda src, out: kelpra.bed_prune_to_plink_vexo(src, out, window_variants=3),
    "convert_genotypes": lambda src, out: kelpra.convert_genotypes(src + ".bed", out, out_fmt="plink"),
    "merge_genotypes": lambda src, out: kelpra.merge_genotypes([src, src], out, out_fmt="plink"),
    "PlinkStreamWriter": lambda src, out: kelpra.PlinkStreamWriter(out, [f"s{i}" for i in range(N)], None),
}
FILESET_ARG = {"convert_genotypes": "out", "merge_genotypes": "out", "PlinkStreamWriter": "prefix"}


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def second_spelling(how, first, tmp_path, monkeypatch):
    """A second path to the file `first`, spelled `how`; a dangling link
    points at `first` before it exists."""
    d, name = os.path.split(first)
    if how == "same":
        return first
    if how == "dot":
        monkeypatch.chdir(d)
        return f"./{name}"
    alias = str(tmp_path / "out" / "alias.tsv")
    if how == "dangling":
        os.symlink(name, alias)  # relative, to a table not written yet
    else:
        (os.symlink if how == "symlink" else os.link)(first, alias)
    return alias


SPELLINGS = ("same", "dot", "symlink", "hardlink", "dangling")


@pytest.mark.parametrize("name, how", [(n, h) for n in TWO_ARGS for h in SPELLINGS])
def test_two_outputs_naming_one_file_are_refused(tmp_path, monkeypatch, name, how):
    call, (arg1, arg2) = TWO_ARGS[name]
    (tmp_path / "out").mkdir()
    first = str(tmp_path / "out" / "o.tsv")
    if how != "dangling":
        open(first, "wb").write(OLD)
    second = second_spelling(how, first, tmp_path, monkeypatch)
    listing = sorted(os.listdir(tmp_path / "out"))
    with pytest.raises(ValueError) as e:
        call(first, second)
    expected = f"{arg1} and {arg2} name the same file: {first}" + ("" if second == first else f" and {second}")
    assert str(e.value) == expected
    assert open(first, "rb").read() == OLD if how != "dangling" else not os.path.exists(first)
    assert sorted(os.listdir(tmp_path / "out")) == listing


@pytest.mark.parametrize("name, how", [(n, h) for n in FILESETS for h in ("symlink", "hardlink")])
def test_fileset_members_naming_one_file_are_refused(fileset, tmp_path, name, how):
    (tmp_path / "out").mkdir()
    out = str(tmp_path / "out" / "o")
    open(out + ".bed", "wb").write(OLD)
    (os.symlink if how == "symlink" else os.link)(out + ".bed", out + ".bim")
    before = {f: digest(fileset + f) for f in (".bed", ".bim", ".fam")}
    with pytest.raises(ValueError) as e:
        FILESETS[name](fileset, out)
    head = f"{FILESET_ARG.get(name, 'out_prefix')} names the same file twice: "
    assert str(e.value) in (f"{head}{out}.bed and {out}.bim", f"{head}{out}.bim and {out}.bed")
    assert open(out + ".bed", "rb").read() == OLD
    assert sorted(os.listdir(tmp_path / "out")) == ["o.bed", "o.bim"]
    assert {f: digest(fileset + f) for f in (".bed", ".bim", ".fam")} == before


def runner_farmcpu(first, second):
    y, X = design()
    jobs = [dict(model="farmcpu", y=y, x_cov=X, out_tsv=first, pseudo_tsv=second)]
    return kelpra.gwas_packed_unified_to_tsv(jobs, **packed_args(), **sites())


# The same table not written yet, spelled twice from the working folder "out"
# (in it a folder "d", and "ld", a symbolic link to the working folder).
NEW_SPELLINGS = {
    "dot": lambda out: ("o.tsv", "./o.tsv"),
    "dotdot": lambda out: ("o.tsv", "d/../o.tsv"),
    "double-slash": lambda out: ("./o.tsv", ".//o.tsv"),
    "linked-folder": lambda out: ("o.tsv", "ld/o.tsv"),
    "absolute": lambda out: (str(out / "o.tsv"), "o.tsv"),
    "linked-folder-absolute": lambda out: (str(out / "ld" / "d" / ".." / "o.tsv"), "o.tsv"),
}
NEW_CALLS = {**TWO_ARGS, "gwas_packed_unified_to_tsv/farmcpu": (runner_farmcpu, ("jobs[0].out_tsv", "jobs[0].pseudo_tsv"))}


@pytest.mark.parametrize("name, how", [(n, h) for n in NEW_CALLS for h in NEW_SPELLINGS])
def test_two_spellings_of_a_new_file_are_refused(tmp_path, monkeypatch, name, how):
    call, (arg1, arg2) = NEW_CALLS[name]
    out = tmp_path / "out"
    (out / "d").mkdir(parents=True)
    os.symlink(".", out / "ld")
    monkeypatch.chdir(out)
    first, second = NEW_SPELLINGS[how](out)
    with pytest.raises(ValueError) as e:
        call(first, second)
    assert str(e.value) == f"{arg1} and {arg2} name the same file: {first} and {second}"
    assert sorted(os.listdir(out)) == ["d", "ld"] and os.listdir(out / "d") == []


@pytest.mark.parametrize("name", NEW_CALLS)
def test_one_name_in_two_folders_is_two_files(tmp_path, monkeypatch, name):
    # The same final name in another folder (not a link to this one) is written.
    call, _ = NEW_CALLS[name]
    (tmp_path / "d").mkdir()
    monkeypatch.chdir(tmp_path)
    call("o.tsv", "d/o.tsv")
    assert os.path.isfile("o.tsv")


def test_distinct_outputs_are_written(tmp_path):
    # Two outputs in the same folder with different names are not refused.
    first, second = str(tmp_path / "a.tsv"), str(tmp_path / "b.tsv")
    rows, qtns = farmcpu_write(first, second)
    assert (rows, qtns) == (M, 2)
    assert open(second).read().count("\n") == 3
