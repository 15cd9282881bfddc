"""A path holding a NUL character is refused as the interpreter's own open()
refuses it (ValueError "embedded null byte"), before any file is read or
written: the text before the NUL is never used as the path."""
import os
import re

import numpy as np
import pytest

import kelpra
from tests.stats.beam.binfile import write_bin
from tests.stats.test_distinct_outputs import design, farmcpu, packed_args, sites

NUL = "\x00x"
VCF = ("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\tc\n"
       "1\t10\t.\tA\tG\t.\tPASS\t.\tGT\t0/0\t0/1\t1/1\n"
       "1\t20\t.\tC\tT\t.\tPASS\t.\tGT\t1/1\t0/0\t0/1\n")


@pytest.fixture
def files(tmp_path):
    rows = np.array([[1, 0, 1], [0, 1, 1]], np.uint8)
    b = write_bin(tmp_path / "m.bin", rows)
    (tmp_path / "m.bin.id").write_text("a\nb\nc\n")
    (tmp_path / "m.bin.site").write_text("1\t10\tA\tG|BIN\n1\t20\tC\tT|BIN\n")
    (tmp_path / "v.vcf").write_text(VCF)
    return {"bin": b, "vcf": str(tmp_path / "v.vcf"), "out": str(tmp_path / "o")}


yb = np.array([1, 0, 1], np.uint8)
yc = np.array([1.0, 0.0, 2.0])

# (case, call given the paths and the suffix added to one path argument)
CASES = [
    ("mcc search input", lambda p, s: kelpra.beam_search_and_binary_mcc_bin(p["bin"] + s, yb)),
    ("rule evaluation input", lambda p, s: kelpra.bramblet_eval_rule_bin(p["bin"] + s, yc, [0])),
    ("window scan input", lambda p, s: kelpra.bramblet_scan_windows_bin(p["bin"] + s, yc)),
    ("site info input", lambda p, s: kelpra.load_site_info(p["bin"] + s)),
    ("chunk reader input", lambda p, s: kelpra.VcfChunkReader(p["vcf"] + s)),
    ("preparation input", lambda p, s: kelpra.bramblet_prepare_input_bin(p["vcf"] + s, p["out"] + ".bin")),
    ("preparation output", lambda p, s: kelpra.bramblet_prepare_input_bin(p["vcf"], p["out"] + ".bin" + s)),
    ("subset output", lambda p, s: kelpra.bramblet_subset_bin_samples(p["bin"], p["out"] + ".bin" + s, [1, 0])),
    ("merge input in a list", lambda p, s: kelpra.merge_genotypes([p["vcf"], p["vcf"] + s], p["out"])),
    ("stream writer output", lambda p, s: kelpra.VcfStreamWriter(p["out"] + ".vcf" + s, ["a", "b"]).close()),
    ("table writer output", lambda p, s: kelpra.GwasAssocTsvWriter(p["out"] + ".tsv" + s).close()),
    ("optional output", lambda p, s: farmcpu(p["out"] + ".tsv", p["out"] + ".pseudo.tsv" + s)),
    ("output in a job dictionary", lambda p, s: kelpra.gwas_packed_unified_to_tsv(
        [dict(model="lm", y=design()[0], x=design()[1], out_tsv=p["out"] + ".tsv" + s)], **packed_args(), **sites())),
]


@pytest.mark.parametrize("call", [c for _, c in CASES], ids=[n for n, _ in CASES])
def test_nul_in_a_path_is_refused_before_any_file_is_touched(tmp_path, files, call):
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as e:
        call(files, NUL)
    assert str(e.value) == "embedded null byte"
    assert sorted(os.listdir(tmp_path)) == before
    # The path cut at the NUL is a valid argument of the same call: it would
    # have been used in silence.
    call(files, "")


def test_other_text_may_hold_a_nul(files):
    # Not a path: compared as it is, and refused by the function's own check.
    with pytest.raises(ValueError, match="^response must be 'binary' or 'continuous'$"):
        kelpra.bramblet_eval_rule_bin(files["bin"], yc, [0], response="binary" + NUL)


# The binding layer knows a path parameter by its name.
PATH_NAMES = {"path", "prefix", "bfile", "input", "inputs", "out"}
PATH_TAILS = ("_path", "_prefix", "_tsv")
# Names that read like files but are not path text.
NOT_PATHS = {"input_kind", "out_fmt", "g_small_out", "y_out"}


def parameter_names():
    for name in dir(kelpra):
        obj = getattr(kelpra, name)
        for f in [obj] + ([getattr(obj, m) for m in dir(obj)] if isinstance(obj, type) else []):
            sig = getattr(f, "__text_signature__", None)
            if sig:
                yield from ((name, p) for p in re.findall(r"[(,]\s*\$?([A-Za-z_][A-Za-z_0-9]*)", sig))


def test_every_parameter_named_for_a_file_is_a_path_parameter():
    looks = re.compile(r"path|prefix|file|tsv|bed|vcf|hmp|npy|dir|out|input")
    missed = sorted({f"{fn}({p})" for fn, p in parameter_names()
                     if looks.search(p) and p not in NOT_PATHS and p not in PATH_NAMES
                     and not any(p.endswith(t) and len(p) > len(t) for t in PATH_TAILS)})
    assert missed == []
