"""Float32 NPY headers and NpyMmapReader, against files written by NumPy."""
import struct

import numpy as np
import pytest

import kelpra


def npy_bytes(arr, version=None):
    import io
    buf = io.BytesIO()
    if version is None:
        np.save(buf, arr)
    else:
        np.lib.format.write_array(buf, arr, version=version)
    return buf.getvalue()


def with_header(text, data=b"", major=1, minor=0):
    h = text.encode()
    pre = b"\x93NUMPY" + bytes([major, minor]) + (struct.pack("<H", len(h)) if major == 1 else struct.pack("<I", len(h)))
    return pre + h + data


def test_numpy_files(tf):
    b = npy_bytes(np.zeros((3, 5), np.float32))
    assert tf.fmt_npy_header(b) == (3, 5, len(b) - 60)
    assert tf.fmt_npy_header(npy_bytes(np.zeros(7, np.float32)))[:2] == (7, 1)
    b2 = npy_bytes(np.zeros((2, 2), np.float32), version=(2, 0))
    assert tf.fmt_npy_header(b2) == (2, 2, len(b2) - 16)
    assert tf.fmt_npy_header(b + b"x")[:2] == (3, 5)


@pytest.mark.parametrize("data, message", [
    (b"\x93NUMPY\x01", "NPY file too small"),
    (b"\x93NUMPX\x01\x00\x00\x00", "invalid NPY magic"),
    (b"\x93NUMPY\x02\x00\x00\x00", "NPY file too small for v2/v3 header"),
    (b"\x93NUMPY\x04\x07\x00\x00", "unsupported NPY version: 4.7"),
    (b"\x93NUMPY\x01\x00\xff\x00abc", "NPY header exceeds file size"),
    (with_header("{'descr': '<f4', 'x': '\xff'}".encode("latin1").decode("latin1")), None),
    (with_header("{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }"), "NPY dtype is not float32"),
    (with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), }"), "NPY dtype is not float32"),
    (with_header("{'descr': '<f4', 'fortran_order': True, 'shape': (1,), }"), "fortran_order=True NPY is not supported"),
    (with_header('{"descr": "<f4", "fortran_order": true, "shape": (1,), }'), "fortran_order=True NPY is not supported"),
    (with_header("{'descr': '<f4', 'shape': (), }"), "unsupported NPY shape rank: 0"),
    (with_header("{'descr': '<f4', 'shape': (2, 3, 4), }"), "unsupported NPY shape rank: 3"),
    (with_header("{'descr': '<f4', 'shape': (3, -1), }"), "invalid NPY shape dimension: -1"),
    (with_header("{'descr': '<f4', 'shape': (+, 1), }"), "invalid NPY shape dimension: +"),
    (with_header("{'descr': '<f4', }"), "NPY header missing shape field"),
    (with_header("{'descr': '<f4', 'shape': 3, 4 }"), "NPY header has malformed shape tuple"),
    (with_header("{'descr': '<f4', 'shape': (4611686018427387904, 1), }"), "NPY data size overflow"),
    (with_header("{'descr': '<f4', 'shape': (2, 3), }", bytes(23)), "NPY data truncated"),
])
def test_header_failures(tf, data, message):
    if message is None:   # header bytes not valid UTF-8
        data = b"\x93NUMPY\x01\x00\x05\x00ab\xffcd"
        message = "invalid utf-8 sequence of 1 bytes from index 2"
    with pytest.raises(RuntimeError) as e:
        tf.fmt_npy_header(data)
    assert str(e.value) == message


def test_header_variants_pass(tf):
    assert tf.fmt_npy_header(with_header("{'descr': '|f4', 'shape': ( 3 , 4 , ), }", bytes(48)))[:2] == (3, 4)
    assert tf.fmt_npy_header(with_header('{"descr": "<f4", "shape": (2,)}', bytes(8), major=3))[:2] == (2, 1)
    assert tf.fmt_npy_header(with_header("{'descr': '<f4', 'fortran_order': False, 'shape': (0, 7), }"))[:2] == (0, 7)


@pytest.mark.parametrize("shape", [(10, 3), (123456, 7890), (0, 1)])
def test_written_headers(tf, shape):
    import io
    h = tf.fmt_npy_header_bytes(*shape)
    assert len(h) % 16 == 0
    f = io.BytesIO(h)
    assert np.lib.format.read_magic(f) == (1, 0)
    assert np.lib.format.read_array_header_1_0(f) == (shape, False, np.dtype("<f4"))
    if shape[0] * shape[1] < 100:
        assert tf.fmt_npy_header(h + bytes(4 * shape[0] * shape[1])) == (*shape, len(h))


def test_mmap_reader(tmp_path):
    arr = np.random.default_rng(1).random((9, 4)).astype(np.float32)
    arr[2, 1] = np.frombuffer(struct.pack("<I", 0x7FC01234), np.float32)[0]
    arr[3, 0] = -0.0
    p = str(tmp_path / "a.npy")
    np.save(p, arr)
    r = kelpra.NpyMmapReader(p)
    assert (r.path, r.n_rows, r.n_cols, r.cursor) == (p, 9, 4, 0)
    a = r.next_rows(4)
    b = r.next_rows(100)
    assert a.shape == (4, 4) and b.shape == (5, 4) and r.cursor == 9
    assert np.concatenate([a, b]).tobytes() == arr.tobytes()
    assert r.next_rows(3).shape == (0, 4)
    assert r.read_rows(2, 3).tobytes() == arr[2:5].tobytes() and r.cursor == 9
    assert r.read_rows(9, 4).shape == (0, 4)
    with pytest.raises(RuntimeError, match=r"^start_row out of range: 10 > n_rows=9$"):
        r.read_rows(10, 4)
    assert r.get_row(8).tobytes() == arr[8].tobytes()
    with pytest.raises(IndexError, match=r"^row_index out of range: 9 >= n_rows=9$"):
        r.get_row(9)
    r.seek(9)
    assert r.next_rows(1).shape == (0, 4)
    with pytest.raises(IndexError, match=r"^row_index out of range: 10 > n_rows=9$"):
        r.seek(10)
    r.reset()
    assert r.next_rows(0).shape == (0, 4) and r.cursor == 0
    with pytest.raises(OverflowError):
        r.seek(-1)


def test_mmap_reader_shapes_and_failures(tmp_path):
    np.save(tmp_path / "v.npy", np.arange(5, dtype=np.float32))
    r = kelpra.NpyMmapReader(str(tmp_path / "v.npy"))
    assert (r.n_rows, r.n_cols) == (5, 1) and r.next_rows(2).shape == (2, 1) and r.get_row(4).shape == (1,)
    np.save(tmp_path / "e.npy", np.zeros((0, 7), np.float32))
    r = kelpra.NpyMmapReader(str(tmp_path / "e.npy"))
    assert r.next_rows(3).shape == (0, 7)
    with pytest.raises(IndexError, match="row_index out of range: 0 >= n_rows=0"):
        r.get_row(0)
    raw = (tmp_path / "v.npy").read_bytes()
    (tmp_path / "long.npy").write_bytes(raw + b"zz")
    assert kelpra.NpyMmapReader(str(tmp_path / "long.npy")).read_rows(0, 9).ravel().tolist() == [0, 1, 2, 3, 4]
    (tmp_path / "short.npy").write_bytes(raw[:-1])
    for name, arr, message in [("short.npy", None, "NPY data truncated"),
                               ("f.npy", np.asfortranarray(np.zeros((2, 3), np.float32)),
                                "fortran_order=True NPY is not supported"),
                               ("b.npy", np.zeros(3, ">f4"), "NPY dtype is not float32"),
                               ("d.npy", np.zeros(3), "NPY dtype is not float32")]:
        if arr is not None:
            np.save(tmp_path / name, arr)
        with pytest.raises(RuntimeError) as e:
            kelpra.NpyMmapReader(str(tmp_path / name))
        assert str(e.value) == message
    with pytest.raises(RuntimeError, match=r"^failed to open .*missing.npy: No such file or directory \(os error 2\)$"):
        kelpra.NpyMmapReader(str(tmp_path / "missing.npy"))
