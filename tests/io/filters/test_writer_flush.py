"""The PLINK writers' shared flush step, through the test-only module: the
.bed buffer first, then the .bim buffer; the first failure is an OSError with
the system's error text and leaves the other buffer alone."""
import os

import pytest


def test_flush_writes_both_buffers_and_keeps_them_open(tf, tmp_path):
    bed, bim = str(tmp_path / "o.bed"), str(tmp_path / "o.bim")
    w = tf.FxPlinkWriters(bed, bim, 64)
    assert w.flush() is None  # nothing buffered
    assert os.path.getsize(bed) == os.path.getsize(bim) == 0
    w.write_bed(b"\x6c\x1b\x01")
    w.write_bim("1\t1_5\t0\t5\tA\tG\n")
    assert (w.bed_buffered, w.bim_buffered) == (3, 14)
    assert os.path.getsize(bed) == 0
    w.flush()
    assert (w.bed_buffered, w.bim_buffered) == (0, 0)
    w.write_bed(bytes(range(200)))  # larger than the buffer: written through
    w.write_bed(b"\xff")
    w.flush()
    assert open(bed, "rb").read() == b"\x6c\x1b\x01" + bytes(range(200)) + b"\xff"
    assert open(bim).read() == "1\t1_5\t0\t5\tA\tG\n"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failing_bed_write_reports_only_the_bed_failure(tf, tmp_path):
    bim = str(tmp_path / "o.bim")
    w = tf.FxPlinkWriters("/dev/full", bim, 64)
    w.write_bed(b"\x6c\x1b\x01\x00")
    w.write_bim("1\t1_5\t0\t5\tA\tG\n")
    with pytest.raises(OSError) as e:
        w.flush()
    assert str(e.value) == f"{os.strerror(28)} (os error 28)"
    assert w.bim_buffered == 14 and os.path.getsize(bim) == 0
    # still usable: the next flush tries again and fails the same way
    with pytest.raises(OSError):
        w.flush()
    assert w.bed_buffered == 4


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failing_bim_write_after_the_bed(tf, tmp_path):
    bed = str(tmp_path / "o.bed")
    w = tf.FxPlinkWriters(bed, "/dev/full", 64)
    w.write_bed(b"\x6c\x1b\x01")
    w.write_bim("x\n")
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        w.flush()
    assert open(bed, "rb").read() == b"\x6c\x1b\x01" and w.bed_buffered == 0
