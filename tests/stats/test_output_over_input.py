"""Every function that writes a file refuses an output path naming one of
its own input files, however the path is spelled, before it opens anything
for writing: the inputs stay byte for byte as they were."""
import hashlib
import os

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import random_codes, write_fileset

N, M = 21, 9
EXTS = (".bed", ".bim", ".fam")


@pytest.fixture
def fileset(tmp_path):
    rng = np.random.default_rng(3)
    (tmp_path / "src").mkdir()
    return write_fileset(tmp_path / "src" / "data", random_codes(rng, M, N, p_missing=0.0))


def digests(prefix):
    return {ext: hashlib.sha256(open(prefix + ext, "rb").read()).hexdigest() for ext in EXTS}


def design():
    rng = np.random.default_rng(5)
    return rng.normal(size=N), np.column_stack([np.ones(N), rng.normal(size=N)])


def lm_stream(prefix, out):
    y, X = design()
    return kelpra.lm_stream_bed_to_tsv(prefix, y, X, None, out)


def packed_from_mapped_bed(prefix, out):
    # The packed rows are the .bed itself, memory-mapped past its header.
    y, X = design()
    packed = np.memmap(prefix + ".bed", dtype=np.uint8, mode="r", offset=3, shape=(M, (N + 3) // 4))
    meta = [["1"] * M, list(range(M)), ["A"] * M, ["G"] * M]
    return kelpra.glmf32_packed_assoc_to_tsv(y, X, None, packed, N, np.zeros(M, bool), np.full(M, 0.3, np.float32),
                                             *meta, out)


# name -> (call(prefix, out), input files the call reads, exception, message, the part of out the message names)
WRITERS = {
    "lm_stream_bed_to_tsv": (lm_stream, EXTS, ValueError, "out_tsv names an input file of this call: ",
                             lambda out: out),
    "glmf32_packed_assoc_to_tsv": (packed_from_mapped_bed, (".bed",), ValueError,
                                   "out_tsv names an input file of this call: ", lambda out: out),
    "grm_stream_bed_f32_to_npy": (kelpra.grm_stream_bed_f32_to_npy, EXTS, RuntimeError,
                                  "out_npy_path names an input file of this call: ", lambda out: out),
    **{f.__name__: (f, EXTS, ValueError, "is the same file as source file", lambda out: out[:-4])
       for f in (kelpra.bed_filter_to_plink_vexo, kelpra.bed_mmap_filter_to_plink_vexo,
                 kelpra.bed_filter_stream_to_plink_vexo)},
    "bed_prune_to_plink_vexo": (lambda prefix, out: kelpra.bed_prune_to_plink_vexo(prefix, out, window_variants=3),
                                EXTS, ValueError, "is the same file as source file", lambda out: out[:-4]),
}


def spell(how, prefix, ext, tmp_path, monkeypatch):
    """The path of the input file prefix + ext, spelled `how`."""
    d, name = os.path.split(prefix)
    if how == "same":
        return prefix + ext
    if how == "dot":
        monkeypatch.chdir(d)
        return f"./{name}{ext}"
    if how == "dotdot":
        return f"{d}/../{os.path.basename(d)}/{name}{ext}"
    link = tmp_path / f"alias{ext}"
    os.symlink(prefix + ext, link)
    return str(link)


SPELLINGS = ("same", "dot", "dotdot", "symlink")
CASES = [(w, ext, how) for w, entry in WRITERS.items() for ext in entry[1] for how in SPELLINGS]


@pytest.mark.parametrize("writer, ext, how", CASES)
def test_output_over_an_input_file_is_refused(fileset, tmp_path, monkeypatch, writer, ext, how):
    call, _, exc, msg, named = WRITERS[writer]
    out = spell(how, fileset, ext, tmp_path, monkeypatch)
    before = digests(fileset)
    with pytest.raises(exc) as ei:
        call(fileset, out)
    assert msg in str(ei.value) and named(out) in str(ei.value)
    assert digests(fileset) == before


def test_memory_mapped_trait_and_covariates_are_inputs(fileset, tmp_path):
    y, X = design()
    packed = np.memmap(fileset + ".bed", dtype=np.uint8, mode="r", offset=3, shape=(M, (N + 3) // 4))
    np.save(tmp_path / "y.npy", y)
    np.save(tmp_path / "x.npy", np.asfortranarray(X))
    ym, Xm = np.load(tmp_path / "y.npy", mmap_mode="r"), np.load(tmp_path / "x.npy", mmap_mode="r")
    args = (N, np.zeros(M, bool), np.full(M, 0.3, np.float32), ["1"] * M, list(range(M)), ["A"] * M, ["G"] * M)
    for name in ("y.npy", "x.npy"):
        out = str(tmp_path / name)
        before = open(out, "rb").read()
        with pytest.raises(ValueError, match="out_tsv names an input file of this call: "):
            kelpra.glmf32_packed_assoc_to_tsv(ym, Xm, None, packed, *args, out)
        assert open(out, "rb").read() == before
    # The same scan into a new file runs on the mapped arrays.
    assert kelpra.glmf32_packed_assoc_to_tsv(ym, Xm, None, packed, *args, str(tmp_path / "t.tsv")) == M
