"""bramblet_subset_bin_samples: the header check's messages, the cut against
a NumPy statement, the ID and site sidecars, and refused outputs."""
import hashlib
import os

import numpy as np
import pytest

import kelpra
from tests.stats.bramblet.binref import header, subset_reference

P = "bramblet_subset_bin_samples: "


def raw_header(n_rows, n_samples, magic=b"KPBIN001", reserved=0):
    return magic + np.array([n_rows, n_samples, reserved], dtype="<u8").tobytes()


HEADERS = [
    (b"KPBIN001\x00\x00", "BIN file too small"),
    (raw_header(0, 4, magic=b"KPBIN002"), "invalid BIN magic (expected KPBIN001)"),
    (raw_header(0, 0), "n_samples is zero"),
    (raw_header(2**62, 64), "BIN payload size overflow"),
    (raw_header(2**61 - 4, 64), "BIN file size overflow"),
    (raw_header(2, 10), "BIN payload truncated (have 32, need at least 36)"),
]


@pytest.mark.parametrize("data,msg", HEADERS, ids=[m.split(" (")[0] for _, m in HEADERS])
def test_header_messages(tmp_path, data, msg):
    (tmp_path / "h.bin").write_bytes(data)
    with pytest.raises(RuntimeError) as e:
        kelpra.bramblet_subset_bin_samples(str(tmp_path / "h.bin"), str(tmp_path / "o.bin"), [0])
    assert str(e.value) == P + msg
    assert os.listdir(tmp_path) == ["h.bin"]


def random_bin(path, n_rows, n, extra=b"", reserved=0):
    """A file whose spare bits and reserved field hold junk."""
    rng = np.random.default_rng(n_rows * 31 + n)
    rows = rng.integers(0, 256, size=(n_rows, (n + 7) // 8), dtype=np.uint8)
    data = raw_header(n_rows, n, reserved=reserved) + rows.tobytes() + extra
    open(path, "wb").write(data)
    return data


@pytest.mark.parametrize("idx", [[2, 0], [3, 3], list(range(12, -1, -1)), [12, 0, 5, 7, 1, 2, 3, 4, 9], [8]])
def test_cut_follows_reference(tmp_path, idx):
    src = str(tmp_path / "in.bin")
    data = random_bin(src, 17, 13, extra=b"\xff" * 5, reserved=2**40 + 7)
    (tmp_path / "in.bin.id").write_text("".join(f"id{i}\n" for i in range(13)))
    out = str(tmp_path / "o" / "cut.bin")
    os.mkdir(tmp_path / "o")
    assert kelpra.bramblet_subset_bin_samples(src, out, idx) is None
    assert open(out, "rb").read() == subset_reference(data[:32 + 17 * 2], idx)
    assert open(tmp_path / "o" / "cut.bin.id").read() == "".join(f"id{i}\n" for i in idx)


def test_zero_rows_and_no_sidecars(tmp_path):
    src = str(tmp_path / "z.bin")
    open(src, "wb").write(header(0, 5))
    kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "y.bin"), [4, 1])
    assert open(tmp_path / "y.bin", "rb").read() == header(0, 2)
    assert sorted(os.listdir(tmp_path)) == ["y.bin", "z.bin"]


ID_FILES = [
    ("x.bin.id", "a\n\nb extra\n  c  \nd\n", ["a", "b", "c", "d"]),
    ("x.id", "a\nb\nc\nd\n", ["a", "b", "c", "d"]),
    ("x.fam", "F1 a 0 0 1 -9\n\nF2 b 0 0 1 -9\nF3\tc\nF4 d\n", ["a", "b", "c", "d"]),
    ("x.FAM", "F1 a\nF2 b\nF3 c\nF4 d\n", None),  # not a .fam on a case-sensitive search
]


@pytest.mark.parametrize("name,text,ids", ID_FILES, ids=[n for n, _, _ in ID_FILES])
def test_id_sidecar_cut(tmp_path, name, text, ids):
    src = str(tmp_path / "x.bin")
    random_bin(src, 3, 4)
    (tmp_path / name).write_text(text)
    kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "out.bin"), [3, 0, 3])
    got = tmp_path / "out.bin.id"
    if ids is None:
        assert not got.exists()
    else:
        assert got.read_text() == "".join(ids[i] + "\n" for i in [3, 0, 3])


def test_id_sidecar_failures(tmp_path):
    src = str(tmp_path / "x.bin")
    random_bin(src, 3, 6)
    (tmp_path / "x.fam").write_text("F1 a\n\nlonely\nF3 c\n")
    with pytest.raises(RuntimeError, match=f"{tmp_path}/x.fam:3 malformed FAM row \\(need >=2 columns\\)"):
        kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "o.bin"), [0])
    (tmp_path / "x.fam").unlink()
    (tmp_path / "x.id").write_text("a\nb\n")
    with pytest.raises(RuntimeError, match="sample index out of range while subsetting IDs: 4 >= 2"):
        kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "o.bin"), [0, 4])
    # Index failures come before anything is written.
    with pytest.raises(ValueError, match=P + "sample index out of range 6 >= 6"):
        kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "o.bin"), [0, 6])
    with pytest.raises(ValueError, match=P + "sample_indices is empty"):
        kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "o.bin"), [])
    with pytest.raises(RuntimeError, match=P + "No such file"):
        kelpra.bramblet_subset_bin_samples(str(tmp_path / "missing.bin"), str(tmp_path / "o.bin"), [0])
    assert sorted(os.listdir(tmp_path)) == ["x.bin", "x.id"]


@pytest.mark.parametrize("sidecars,copied", [
    (["x.bsite", "x.bin.site"], ("x.bsite", "o.bsite")),
    (["x.bin.site", "x.bim"], ("x.bin.site", "o.bin.site")),
    (["x.bim"], ("x.bim", "o.bim")),
    (["x.sites.tsv", "x.bin.site"], ("x.sites.tsv", "o.sites.tsv")),
])
def test_site_sidecar_copied(tmp_path, sidecars, copied):
    src = str(tmp_path / "x.bin")
    random_bin(src, 2, 3)
    for i, s in enumerate(sidecars):
        (tmp_path / s).write_bytes(f"content {i}\r\n\x00".encode())
    os.chmod(tmp_path / sidecars[0], 0o640)
    (tmp_path / "out").mkdir()
    kelpra.bramblet_subset_bin_samples(src, str(tmp_path / "out" / "o.bin"), [1])
    assert sorted(os.listdir(tmp_path / "out")) == sorted(["o.bin", copied[1]])
    assert (tmp_path / "out" / copied[1]).read_bytes() == (tmp_path / copied[0]).read_bytes()
    assert os.stat(tmp_path / "out" / copied[1]).st_mode & 0o777 == 0o640


def digests(d):
    return {p: hashlib.sha256(open(os.path.join(d, p), "rb").read()).hexdigest() for p in sorted(os.listdir(d))}


@pytest.mark.parametrize("out", ["same", "upper", "dotdot", "symlink", "id-link"])
def test_output_over_input_refused(tmp_path, out):
    d = tmp_path / "in"
    d.mkdir()
    src = str(d / "x.bin")
    random_bin(src, 4, 9)
    (d / "x.bin.id").write_text("".join(f"s{i}\n" for i in range(9)))
    (d / "x.bin.site").write_text("1\t1\tA\tG|BIN\n" * 4)
    if out == "same":
        dst = src
    elif out == "upper":
        dst = str(d / "x.BIN")  # same stem: its sidecars are the input's
    elif out == "dotdot":
        dst = f"{d}/../in/x.bin"
    elif out == "symlink":
        dst = str(tmp_path / "l.bin")
        os.symlink(src, dst)
    else:
        dst = str(tmp_path / "k.bin")
        os.symlink(str(d / "x.bin.site"), str(tmp_path / "k.bin.site"))
    before = digests(d)
    with pytest.raises(ValueError, match="out_bin_path names an input file of this call"):
        kelpra.bramblet_subset_bin_samples(src, dst, [0, 2])
    assert digests(d) == before
