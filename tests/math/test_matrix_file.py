import struct

import numpy as np
import pytest

import kelpra

A = np.array([[2.0, 0.5, 0.25], [0.5, 3.0, -1.0], [0.25, -1.0, 1.5]])


def eigh_file(path, **kw):
    return kelpra.vexo_eigh_from_matrix_file_f64(str(path), **kw)


def check(path, matrix):
    r = eigh_file(path)
    assert r[4] == matrix.shape[0] and r[3] == "lapack_dsyevd_openblas"
    w, v = r[0], r[1]
    assert np.allclose(w, np.linalg.eigvalsh(matrix), atol=1e-12)
    assert np.allclose(matrix @ v, v * w, atol=1e-10)


def npy_bytes(header, payload=b"", major=1, minor=0):
    h = header.encode() if isinstance(header, str) else header
    size = struct.pack("<H", len(h)) if major == 1 else struct.pack("<I", len(h))
    return b"\x93NUMPY" + bytes([major, minor]) + size + h + payload


def error_of(path):
    with pytest.raises(RuntimeError) as err:
        eigh_file(path)
    return str(err.value)


# --------------------------------------------------------------------------- NumPy form


@pytest.mark.parametrize("name", ["k.npy", "k.NPY", "k.Npy", "dir.x/k.v1.npy"])
@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_npy_written_by_numpy(tmp_path, name, version):
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        np.lib.format.write_array(f, A, version=version)
    check(path, A)


def test_npy_float32_is_widened(tmp_path):
    a32 = A.astype(np.float32)
    np.save(tmp_path / "k.npy", a32)
    w = eigh_file(tmp_path / "k.npy")[0]
    assert np.allclose(w, np.linalg.eigvalsh(a32.astype(np.float64)), atol=1e-12)


def test_npy_one_by_one_from_a_one_dimensional_shape(tmp_path):
    np.save(tmp_path / "k.npy", np.array([4.0]))
    r = eigh_file(tmp_path / "k.npy")
    assert r[0].tolist() == [4.0] and r[4] == 1


def test_npy_path_is_trimmed_and_threads_honoured(tmp_path):
    np.save(tmp_path / "k.npy", A)
    r = kelpra.vexo_eigh_from_matrix_file_f64("  " + str(tmp_path / "k.npy") + "\n", jobz="N", driver="evr")
    assert r[1] is None and r[3] == "lapack_dsyevr_openblas"


def test_npy_header_written_with_double_quotes(tmp_path):
    payload = A.astype("<f8").tobytes()
    good = '{"descr": "<f8", "fortran_order": false, "shape": (3, 3), }'
    (tmp_path / "d.npy").write_bytes(npy_bytes(good, payload))
    check(tmp_path / "d.npy", A)
    bad = '{"descr": "<f8", "fortran_order": true, "shape": (3, 3), }'
    (tmp_path / "f.npy").write_bytes(npy_bytes(bad, payload))
    assert error_of(tmp_path / "f.npy") == "fortran_order=True NPY is not supported"


@pytest.mark.parametrize("make, message", [
    (lambda p: np.save(p, np.asfortranarray(A + np.arange(9).reshape(3, 3))), "fortran_order=True NPY is not supported"),
    (lambda p: np.save(p, A.astype(">f8")), "big-endian NPY float dtype is not supported"),
    (lambda p: np.save(p, A.astype(">f4")), "big-endian NPY float dtype is not supported"),
    (lambda p: np.save(p, np.eye(3, dtype=np.int64)), "NPY dtype is not supported for eigh: <i8"),
    (lambda p: np.save(p, np.zeros((3, 4))), "GRM/kinship matrix must be non-empty square, got (3, 4)"),
    (lambda p: np.save(p, np.zeros(3)), "GRM/kinship matrix must be non-empty square, got (3, 1)"),
    (lambda p: np.save(p, np.zeros((0, 0))), "GRM/kinship matrix must be non-empty square, got (0, 0)"),
    (lambda p: np.save(p, np.zeros((2, 2, 2))), "unsupported NPY shape rank: [2, 2, 2]"),
    (lambda p: np.save(p, np.float64(1.0)), "unsupported NPY shape rank: []"),
    (lambda p: np.save(p, np.array([[1.0, np.nan], [np.nan, 1.0]])), "matrix contains non-finite values"),
    (lambda p: np.save(p, np.array([[1.0, 0.0], [0.0, np.inf]], np.float32)), "matrix contains non-finite values"),
])
def test_npy_refusals(tmp_path, make, message):
    path = tmp_path / "m.npy"
    make(path)
    assert error_of(path) == message


HEADER = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }"


@pytest.mark.parametrize("content, message", [
    (b"", "NPY file too small"),
    (b"\x93NUMPY\x01\x00\x00", "NPY file too small"),
    (b"\x93NUMPX\x01\x00\x00\x00xx", "invalid NPY magic"),
    (npy_bytes(HEADER, major=4, minor=7), "unsupported NPY version: 4.7"),
    (npy_bytes(HEADER, major=0), "unsupported NPY version: 0.0"),
    (b"\x93NUMPY\x02\x00\x10\x00", "NPY file too small for v2/v3 header"),
    (b"\x93NUMPY\x01\x00\xff\x00{'descr'", "NPY header exceeds file size"),
    (npy_bytes("{'descr': '<f8', 'fortran_order': False, }"), "NPY header missing shape field"),
    (npy_bytes("{'descr': '<f8', 'shape': 2, 2 }"), "NPY header has malformed shape tuple"),
    (npy_bytes("{'descr': '<f8', 'shape': (2, 2 }"), "NPY header has malformed shape tuple"),
    (npy_bytes("{'descr': '<f8', 'shape': (2, x), }"), "invalid NPY shape dimension: x"),
    (npy_bytes("{'descr': '<f8', 'shape': (2, -2), }"), "invalid NPY shape dimension: -2"),
    (npy_bytes("{'shape': (2, 2), }"), "NPY header missing descr field"),
    (npy_bytes("{'shape': (2, 2), 'descr'"), "NPY header has malformed descr field"),
    (npy_bytes("{'shape': (2, 2), 'descr':   "), "NPY header has empty descr field"),
    (npy_bytes("{'shape': (2, 2), 'descr': <f8 }"), "NPY header has malformed descr quote"),
    (npy_bytes("{'shape': (2, 2), 'descr': '<f8 }"), "NPY header has unterminated descr field"),
    (npy_bytes("{'shape': (2, 2), 'descr': ' >F8x ' }"), "big-endian NPY float dtype is not supported"),
    (npy_bytes("{'shape': (2, 2), 'descr': '<F2' }"), "NPY dtype is not supported for eigh: <f2"),
    (npy_bytes("{'shape': (+2, 2,), 'descr': '|f8' }", b"\0" * 31), "NPY data truncated"),
    (npy_bytes("{'shape': (18446744073709551615, 18446744073709551615), 'descr': '<f8' }"),
     "matrix element count overflow"),
    (npy_bytes("{'shape': (4294967295, 4294967295), 'descr': '<f8' }"), "matrix payload size overflow"),
])
def test_npy_header_checks(tmp_path, content, message):
    path = tmp_path / "h.npy"
    path.write_bytes(content)
    assert error_of(path) == message


def test_npy_trailing_bytes_are_ignored_and_payload_may_be_unaligned(tmp_path):
    header = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 3)}"  # odd length: unaligned data
    (tmp_path / "t.npy").write_bytes(npy_bytes(header, A.astype("<f8").tobytes() + b"junk", major=2))
    check(tmp_path / "t.npy", A)


def test_npy_header_must_be_utf8(tmp_path):
    (tmp_path / "u.npy").write_bytes(npy_bytes(b"{'descr': '<f8', \xff 'shape': (1,)}", b"\0" * 8))
    assert "UTF-8" in error_of(tmp_path / "u.npy")


def test_npy_missing_file(tmp_path):
    assert error_of(tmp_path / "none.npy") == "open NPY failed: No such file or directory (os error 2)"


# --------------------------------------------------------------------------- text form


@pytest.mark.parametrize("name", ["k.txt", "k", ".npy", "k.npy.txt", "k.grm"])
@pytest.mark.parametrize("sep", [",", "\t", " ", "  \t ", ", "])
def test_text_forms(tmp_path, name, sep):
    lines = [sep.join(str(float(x)) for x in row) for row in A]
    (tmp_path / name).write_text("\n".join(lines) + "\n")
    check(tmp_path / name, A)


def test_tab_takes_precedence_over_comma(tmp_path):
    (tmp_path / "m.txt").write_text("1,\t0\n0\t1\n")
    assert error_of(tmp_path / "m.txt") == "invalid float at line 1: 1,"


def test_text_details(tmp_path):
    # CRLF endings, blank and comma-only lines skipped, doubled and trailing
    # separators ignored, surrounding blanks trimmed, exponents and signs.
    text = "\r\n  1, 2e0,,\r\n\n,,,\n\t+2.0\t\t 1 \r\n"
    (tmp_path / "m.csv").write_bytes(text.encode())
    r = eigh_file(tmp_path / "m.csv")
    assert np.allclose(r[0], [-1.0, 3.0])


def test_text_unicode_white_space_splits(tmp_path):
    (tmp_path / "m.txt").write_text("1\u00a02\n2\u20031\n", encoding="utf-8")
    assert np.allclose(eigh_file(tmp_path / "m.txt")[0], [-1.0, 3.0])


@pytest.mark.parametrize("content, message", [
    ("1 2\n2 x\n", "invalid float at line 2: x"),
    ("1,2\n\n2,1,0\n", "text matrix row width mismatch at line 3: got 3, expected 2"),
    ("1 2 3\n4 5 6\n", "GRM/kinship matrix must be non-empty square, got (2, 3)"),
    ("1\n2\n", "GRM/kinship matrix must be non-empty square, got (2, 1)"),
    ("", "text matrix is empty"),
    ("\n  \n,,\n", "text matrix is empty"),
    ("1 inf\n2 1\n", "non-finite value at line 1: inf"),
    ("1 2\nNaN 1\n", "non-finite value at line 2: NaN"),
    ("1 0x10\n0 1\n", "invalid float at line 1: 0x10"),
])
def test_text_refusals(tmp_path, content, message):
    (tmp_path / "m.txt").write_text(content)
    assert error_of(tmp_path / "m.txt") == message


def test_text_invalid_utf8_line(tmp_path):
    (tmp_path / "m.txt").write_bytes(b"1 0\n0 \xff1\n")
    assert error_of(tmp_path / "m.txt").startswith("read line 2 failed: ")


def test_text_missing_file_and_empty_path(tmp_path):
    assert error_of(tmp_path / "none.txt") == "open text matrix failed: No such file or directory (os error 2)"
    with pytest.raises(RuntimeError, match=r"^path must not be empty$"):
        kelpra.vexo_eigh_from_matrix_file_f64(" \t ")


def test_matrix_file_require_lapack_and_thread_positions(tmp_path):
    np.save(tmp_path / "k.npy", A)
    r = kelpra.vexo_eigh_from_matrix_file_f64(str(tmp_path / "k.npy"), require_lapack=True)
    assert r[8] is True and r[5] == r[6] == r[7]
