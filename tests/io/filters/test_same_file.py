"""An output prefix that would overwrite a source file is refused before any
output is created, in every filter."""
import os

import numpy as np
import pytest

import kelpra

from tests.io.plinkfix import random_codes, write_fileset

FILTERS = [kelpra.bed_filter_to_plink_vexo, kelpra.bed_mmap_filter_to_plink_vexo,
           kelpra.bed_filter_stream_to_plink_vexo]


def snapshot(prefix):
    return {ext: open(prefix + ext, "rb").read() for ext in (".bed", ".bim", ".fam")}


@pytest.fixture
def source(tmp_path):
    codes = random_codes(np.random.default_rng(1), 12, 7)
    (tmp_path / "src").mkdir()
    return write_fileset(tmp_path / "src" / "data", codes, pad=1)


def aliases(tmp_path, source):
    d = os.path.dirname(source)
    os.symlink(d, tmp_path / "linkdir")
    os.link(source + ".bim", tmp_path / "hard.bim")
    os.symlink(source + ".fam", tmp_path / "soft.fam")
    return [
        source,                                   # the same prefix
        source + ".BED",                          # with a suffix
        f" {d}/../src/data ",                     # another spelling of the same path
        str(tmp_path / "linkdir" / "data"),       # through a directory link
        str(tmp_path / "hard"),                   # out.bim is a hard link of the source .bim
        str(tmp_path / "soft"),                   # out.fam is a symbolic link to the source .fam
    ]


@pytest.mark.parametrize("fn", FILTERS, ids=lambda f: f.__name__)
def test_output_over_a_source_file_is_refused(tmp_path, source, fn):
    before = snapshot(source)
    for out in aliases(tmp_path, source):
        with pytest.raises(ValueError, match="is the same file as source file"):
            fn(source, out)
        assert snapshot(source) == before
        if out.endswith(("hard", "soft")):
            assert not os.path.exists(out + ".bed")


def test_a_different_prefix_in_the_same_directory_is_fine(source):
    out = source + "_copy"
    assert kelpra.bed_filter_to_plink_vexo(source, out)[2] == 7
    assert open(out + ".fam").read().count("\n") == 7
