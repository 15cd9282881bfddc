"""The association-table writer thread through the test module: buffering,
header variants, row formatting and the order of failures."""
import math
import os

import pytest

from tests.stats.glm_ref import HEADER9, exp4, fixed4

HEADER8 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"


@pytest.fixture(scope="module")
def fix(tf):
    if not hasattr(tf, "glmfix_write_blocks"):
        pytest.skip("test module without the association-table fixtures")
    return tf


def blocks_of(sizes, seed=0):
    out = []
    for k, size in enumerate(sizes):
        line = f"{k}\t{size}\tA\tG\n".encode()
        out.append((line * (size // len(line) + 1))[:size])
    return out


@pytest.mark.parametrize("buffer_bytes", [1 << 26, 4096, 100, 1])
def test_output_does_not_depend_on_the_buffer(fix, tmp_path, buffer_bytes):
    blocks = blocks_of([10, 0, 5000, 1, 99, 100, 101, 20000, 3])
    path = tmp_path / "t.tsv"
    assert fix.glmfix_write_blocks(str(path), blocks, buffer_bytes) == len(blocks)
    assert path.read_bytes() == HEADER9.encode() + b"".join(blocks)


def test_header_variants(fix, tmp_path):
    for plrt, header, size in ((True, HEADER9, 49), (False, HEADER8, 44)):
        path = tmp_path / f"h{plrt}.tsv"
        fix.glmfix_write_blocks(str(path), [], 1 << 20, plrt)
        assert path.read_bytes() == header.encode() and len(header) == size


def test_producer_failure_wins_and_keeps_the_earlier_table(fix, tmp_path):
    blocks = blocks_of([300, 300, 300])
    path = tmp_path / "p.tsv"
    for earlier in (None, b"earlier table\n"):
        if earlier:
            path.write_bytes(earlier)
        with pytest.raises(RuntimeError, match="^producer stopped$"):
            fix.glmfix_write_blocks(str(path), blocks, 256, fail_after=2)
        assert os.listdir(tmp_path) == ([] if earlier is None else ["p.tsv"])
        assert earlier is None or path.read_bytes() == earlier
    fix.glmfix_write_blocks(str(path), blocks, 256)
    assert path.read_bytes() == HEADER9.encode() + b"".join(blocks) and os.listdir(tmp_path) == ["p.tsv"]


def test_create_failure(fix, tmp_path):
    path = tmp_path / "missing" / "t.tsv"
    expected = f"create {path}: No such file or directory (os error 2)"
    for blocks in ([], blocks_of([10] * 20)):
        with pytest.raises(RuntimeError) as ei:
            fix.glmfix_write_blocks(str(path), blocks, 1 << 20)
        assert str(ei.value) == expected
    # A producer failure that is not a send failure still wins.
    with pytest.raises(RuntimeError, match="^producer stopped$"):
        fix.glmfix_write_blocks(str(path), [], 1 << 20, fail_after=0)


def test_write_failure(fix, tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(RuntimeError) as ei:
        fix.glmfix_write_blocks("/dev/full", blocks_of([1000] * 50), 64)
    assert str(ei.value).startswith("write /dev/full: No space left on device (os error 28)")
    with pytest.raises(RuntimeError) as ei:
        fix.glmfix_write_blocks("/dev/full", blocks_of([10]), 1 << 20)
    assert str(ei.value) == "flush /dev/full: No space left on device (os error 28)"


def test_writer_fault_is_reported(fix, tmp_path):
    # A writer without a buffer is an internal fault of the writer thread.
    path = tmp_path / "fault.tsv"
    for blocks in ([], blocks_of([10] * 10)):
        with pytest.raises(RuntimeError) as ei:
            fix.glmfix_write_blocks(str(path), blocks, 0)
        assert str(ei.value) == f"writer thread panicked for {path}"
    with pytest.raises(RuntimeError) as ei:
        fix.glmfix_write_blocks(str(path), blocks_of([10]), 0, fail_after=0)
    assert str(ei.value) == f"writer thread panicked for {path}"


VALUES = [0.0, -0.0, 1.0, -0.00001, 0.03125, 0.00015, 0.12345, 2.5e-5, 1.23456e-5, 9.99996e-3, 0.5,
          2.2250738585072014e-308, 1e20, -1e20, 123456.78915, math.inf, -math.inf, math.nan, 5e-324, 1e-300]


@pytest.mark.parametrize("v", VALUES)
def test_number_forms(fix, v):
    row = fix.glmfix_format_row("chr1", -12, "A", "GT", 0.25, v, v, v, v)
    assert row == "\t".join(["chr1", "-12", "A", "GT", "0.2500", fixed4(v), fixed4(v), exp4(v), exp4(v)]) + "\n"
    assert fix.glmfix_format_row("1", 7, "A", "G", v, 0.0, 0.0, v).split("\t")[4] == fixed4(float(_f32(v)))


def _f32(v):
    import numpy as np
    with np.errstate(over="ignore"):
        return np.float32(v)


def test_example_rows(fix):
    assert fix.glmfix_format_row("1", 12345, "A", "G", 0.25, 0.1234, 0.0456, 0.006789, 0.0065) == \
        "1\t12345\tA\tG\t0.2500\t0.1234\t0.0456\t6.7890e-3\t6.5000e-3\n"
    nan = math.nan
    assert fix.glmfix_format_row("1", 12345, "A", "G", 0.25, nan, nan, nan, nan) == \
        "1\t12345\tA\tG\t0.2500\tNaN\tNaN\tNaN\tNaN\n"
    assert fix.glmfix_format_row("1", 1, "A", "G", 0.25, 1.0, 2.0, 1.0) == "1\t1\tA\tG\t0.2500\t1.0000\t2.0000\t1.0000e0\n"
