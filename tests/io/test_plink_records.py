"""The .bim and .fam readers, the .fam writer and the line readers."""
import gzip
import os

import pytest


def write(path, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode) as f:
        f.write(data)
    return str(path)


# ------------------------------------------------------------ .bim

@pytest.mark.parametrize(
    "line, record",
    [
        ("1 rs1 0 12345 A G\n", ("1", 12345, "A", "G")),
        ("1\trs1\t0\t12345\tA\tG \n", ("1", 12345, "A", "G")),
        ("  chrX\u00a0rs2 0.5 -5 AT C extra fields\r\n", ("chrX", -5, "AT", "C")),
        ("2 rs3 0 +7 - C", ("2", 7, "-", "C")),  # no line end on the last line
        ("2 rs4 0 0 A G\n", ("2", 0, "A", "G")),
        ("2 rs5 0 2147483647 A G\n", ("2", 2147483647, "A", "G")),
        ("2 rs6 0 -2147483648 A G\n", ("2", -2147483648, "A", "G")),
    ],
)
def test_bim_line_gives_site_record(tf, tmp_path, line, record):
    path = write(tmp_path / "x.bim", line)
    assert tf.io_read_bim(path) == [record]


def test_bim_empty_file_gives_no_sites(tf, tmp_path):
    assert tf.io_read_bim(write(tmp_path / "x.bim", "")) == []


def test_bim_with_five_fields_names_file_line_and_text(tf, tmp_path):
    path = write(tmp_path / "x.bim", "1 a 0 1 A G\n1 b 0 2 A G\n1 c 0 3 A\n")
    with pytest.raises(RuntimeError) as e:
        tf.io_read_bim(path)
    assert str(e.value) == f"Malformed BIM line at {path}:3: 1 c 0 3 A"


def test_bim_blank_line_is_malformed(tf, tmp_path):
    path = write(tmp_path / "x.bim", "1 a 0 1 A G\n\n")
    with pytest.raises(RuntimeError, match=r"^Malformed BIM line at .*x\.bim:2: $"):
        tf.io_read_bim(path)


@pytest.mark.parametrize("pos", ["3e5", "12.0", "99999999999", "2147483648", "-2147483649", "x1", "+", "1_000", "０"])
def test_bim_with_a_bad_position_names_file_line_and_text(tf, tmp_path, pos):
    path = write(tmp_path / "bad_position.bim", f"1 a 0 10 A G\n1 b 0 {pos} A G\n")
    with pytest.raises(RuntimeError) as e:
        tf.io_read_bim(path)
    assert str(e.value) == f"Invalid BIM position at {path}:2: {pos}"


def test_bim_invalid_utf8_is_a_read_error_with_line(tf, tmp_path):
    path = write(tmp_path / "x.bim", b"1 a 0 1 A G\n1 b 0 2 \xff G\n")
    with pytest.raises(RuntimeError) as e:
        tf.io_read_bim(path)
    assert str(e.value) == f"{path}:2: stream did not contain valid UTF-8"


def test_bim_missing_file_gives_os_text_alone(tf, tmp_path):
    with pytest.raises(RuntimeError) as e:
        tf.io_read_bim(str(tmp_path / "none.bim"))
    assert str(e.value) == "No such file or directory (os error 2)"


# ------------------------------------------------------------ .fam

def test_fam_ids_are_second_fields_in_order_with_duplicates(tf, tmp_path):
    write(tmp_path / "x.fam", "F1 I1 0 0 1 -9\nF2\tI2\nF3 I1 0 0 2 1\r\n")
    assert tf.io_read_fam(str(tmp_path / "x")) == ["I1", "I2", "I1"]


@pytest.mark.parametrize("content, bad", [("F1 I1\nF1\n", "F1"), ("F1 I1\n\n", ""), ("F1 I1\n \t\n", " \t")])
def test_fam_line_without_second_field_is_malformed(tf, tmp_path, content, bad):
    write(tmp_path / "x.fam", content)
    with pytest.raises(RuntimeError) as e:
        tf.io_read_fam(str(tmp_path / "x"))
    assert str(e.value) == f"Malformed FAM line: {bad}"


def test_fam_missing_gives_os_text_without_path(tf, tmp_path):
    with pytest.raises(RuntimeError) as e:
        tf.io_read_fam(str(tmp_path / "none"))
    assert str(e.value) == "No such file or directory (os error 2)"


def test_write_fam_lines_and_read_back(tf, tmp_path):
    path = str(tmp_path / "w.fam")
    tf.io_write_fam(path, ["a", "b"])
    assert open(path).read() == "a\ta\t0\t0\t0\t-9\nb\tb\t0\t0\t0\t-9\n"
    tf.io_write_fam(path, ["a", "b", "c", "d", "e"], [1.0, 2.5, 1e20, float("nan"), float("-inf")])
    fields = [line.split("\t") for line in open(path).read().splitlines()]
    assert [f[5] for f in fields] == ["1", "2.5", "1" + "0" * 20, "NaN", "-inf"]
    assert tf.io_read_fam(str(tmp_path / "w")) == ["a", "b", "c", "d", "e"]


def test_write_fam_into_missing_folder_fails_with_os_text(tf, tmp_path):
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        tf.io_write_fam(str(tmp_path / "no" / "x.fam"), ["a"])


def test_count_fam_samples_skips_blank_lines(tf, tmp_path):
    write(tmp_path / "x.fam", "a a\n\n b b\n  \nc c")
    assert tf.io_count_fam(str(tmp_path / "x")) == 3
    write(tmp_path / "y.fam", "\n \n")
    with pytest.raises(RuntimeError, match="^FAM contains zero samples$"):
        tf.io_count_fam(str(tmp_path / "y"))


# ------------------------------------------------------------ line readers

def test_gz_reads_every_concatenated_member(tf, tmp_path):
    path = tmp_path / "a.gz"
    path.write_bytes(gzip.compress(b"one\r\ntwo\n") + gzip.compress(b"three"))
    assert tf.io_read_lines(str(path)) == [b"one", b"two", b"three"]


@pytest.mark.parametrize("name, gz", [("a.GZ", True), ("a.Gz", True), ("a.bgz", True), ("a.txt", True),
                                      ("a.gz", False), ("a", False)])
def test_gzip_is_told_by_the_first_bytes(tf, tmp_path, name, gz):
    text = b"x\ny y\n"
    path = write(tmp_path / name, gzip.compress(text) if gz else text)
    assert tf.io_read_lines(path) == [b"x", b"y y"]


@pytest.mark.parametrize("data, lines", [(b"", []), (b"\x1f", [b"\x1f"]), (b"\x1fx\n", [b"\x1fx"]),
                                         (b"\x8b\x1f\n", [b"\x8b\x1f"])])
def test_short_or_other_first_bytes_are_plain(tf, tmp_path, data, lines):
    assert tf.io_read_lines(write(tmp_path / "a.gz", data)) == lines


@pytest.mark.parametrize(
    "name, data",
    [
        ("truncated.gz", gzip.compress(b"line one\nline two\n" * 500)[:-30]),
        ("corrupt.gz", gzip.compress(b"abc\n" * 100)[:12] + b"\x00" * 40),
    ],
)
def test_broken_gzip_is_an_error_not_the_end(tf, tmp_path, name, data):
    with pytest.raises(RuntimeError):
        tf.io_read_lines(write(tmp_path / name, data))


def test_long_lines_and_no_final_newline(tf, tmp_path):
    long = b"x" * 20000
    path = write(tmp_path / "a.txt", long + b"\n\nend")
    assert tf.io_read_lines(path) == [long, b"", b"end"]
    assert tf.io_read_lines(write(tmp_path / "e.txt", b"")) == []


def test_text_lines_refuse_invalid_utf8(tf, tmp_path):
    path = write(tmp_path / "a.txt", b"ok\n\xc3\x28\n")
    assert tf.io_read_lines(path) == [b"ok", b"\xc3\x28"]
    with pytest.raises(RuntimeError, match="^stream did not contain valid UTF-8$"):
        tf.io_read_lines(path, True)


def test_reading_a_directory_is_an_os_error(tf, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Is a directory \(os error 21\)$"):
        tf.io_read_lines(str(tmp_path))
    os.mkdir(tmp_path / "d.gz")
    with pytest.raises(RuntimeError, match=r"os error 21"):
        tf.io_read_lines(str(tmp_path / "d.gz"))
