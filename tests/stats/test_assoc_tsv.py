"""Packed scan to an association table: bytes, number forms, read-back,
row and sample selection, progress, failures."""
import os
import signal

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes, random_codes
from tests.stats.glm_ref import HEADER9, table_text


@pytest.fixture(scope="module")
def panel():
    rng = np.random.default_rng(31)
    n, m = 150, 23
    codes = random_codes(rng, m, n, p_missing=0.04)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = X @ rng.normal(size=3) + rng.normal(size=n)
    maf = rng.uniform(0.0, 0.5, size=m).astype(np.float32)
    maf[3] = -0.00001  # prints -0.0000
    maf[4] = np.inf    # prints inf; the missing fill is inf, the test NaN
    codes[4, :3] = 1
    meta = dict(chrom=[str(1 + i % 3) for i in range(m)], pos=[10_000 * i - 5 for i in range(m)],
                allele0=["A", "C", "G", "TT"] * 5 + ["A"] * 3, allele1=["G", "T", "CA", "A"] * 5 + ["T"] * 3)
    return dict(n=n, m=m, packed=pack_codes(codes), X=X, y=y, ixx=np.linalg.inv(X.T @ X),
                flip=rng.random(m) < 0.5, maf=maf, meta=meta)


def run(p, path, **kw):
    args = dict(y=p["y"], x=p["X"], ixx=p["ixx"], packed=p["packed"], n_samples=p["n"], row_flip=p["flip"],
                row_maf=p["maf"], out_tsv=str(path), **p["meta"])
    args.update(kw)
    return kelpra.glmf32_packed_assoc_to_tsv(**args)


def arrays(p, rows=None, **kw):
    rows = np.arange(p["m"]) if rows is None else np.asarray(rows)
    return kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], p["packed"][rows], p["n"], p["flip"], p["maf"], **kw)


def test_table_bytes_match_the_arrays(panel, tmp_path):
    p = panel
    path = tmp_path / "out.tsv"
    assert run(p, path, step=4, threads=2) == p["m"]
    res = arrays(p)
    text = path.read_bytes().decode()
    mt = p["meta"]
    assert text == table_text(mt["chrom"], mt["pos"], mt["allele0"], mt["allele1"], p["maf"], res)
    assert text.startswith(HEADER9) and "\r" not in text and text.endswith("\n")
    lines = text.splitlines()
    assert lines[1 + 4].split("\t")[4:] == ["inf", "NaN", "NaN", "NaN", "NaN"]
    assert lines[1 + 3].split("\t")[4] == "-0.0000"
    # Read back with NumPy: the numbers are the arrays at the printed precision.
    back = np.genfromtxt(str(path), delimiter="\t", names=True, dtype=None, encoding="utf-8")
    assert list(back.dtype.names) == ["chrom", "pos", "allele0", "allele1", "maf", "beta", "se", "pwald", "plrt"]
    assert np.array_equal(back["pos"], mt["pos"])
    np.testing.assert_allclose(back["beta"], res[:, 0], atol=5.001e-5, equal_nan=True)
    np.testing.assert_allclose(back["se"], res[:, 1], atol=5.001e-5, equal_nan=True)
    np.testing.assert_allclose(back["pwald"], res[:, 2], rtol=5.001e-5, equal_nan=True)
    np.testing.assert_allclose(back["plrt"], res[:, 3], rtol=5.001e-5, equal_nan=True)


def test_same_table_for_every_step_thread_and_sample_list(panel, tmp_path):
    p = panel
    run(p, tmp_path / "a.tsv")
    ref = (tmp_path / "a.tsv").read_bytes()
    for i, kw in enumerate([dict(step=0), dict(step=5, threads=3), dict(sample_indices=np.arange(p["n"])),
                            dict(step=1000, threads=1)]):
        run(p, tmp_path / f"b{i}.tsv", **kw)
        assert (tmp_path / f"b{i}.tsv").read_bytes() == ref, kw


def test_large_blocks_keep_row_order_and_bytes(tmp_path):
    # Blocks of hundreds to thousands of rows (formatted in pieces on the
    # workers) give the bytes of the arrays formatted row by row, whatever
    # the step and the thread count.
    rng = np.random.default_rng(5)
    n, m = 24, 2100
    codes = random_codes(rng, m, n, p_missing=0.05)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = X @ [0.5, -1.0] + rng.normal(size=n)
    ixx = np.linalg.inv(X.T @ X)
    packed = pack_codes(codes)
    flip = rng.random(m) < 0.3
    maf = rng.uniform(-0.1, 0.6, size=m).astype(np.float32)
    meta = dict(chrom=[f"c{i % 7}" for i in range(m)], pos=list(rng.integers(-10**12, 10**12, size=m)),
                allele0=["A" * (1 + i % 5) for i in range(m)], allele1=["G"] * m)
    res = kelpra.glmf32_packed_assoc(y, X, ixx, packed, n, flip, maf)
    expected = table_text(meta["chrom"], meta["pos"], meta["allele0"], meta["allele1"], maf, res)
    for i, kw in enumerate([dict(), dict(step=257, threads=4), dict(step=2099, threads=3), dict(step=1, threads=2),
                            dict(step=1000, threads=1)]):
        path = tmp_path / f"t{i}.tsv"
        assert kelpra.glmf32_packed_assoc_to_tsv(y, X, ixx, packed, n, flip, maf, out_tsv=str(path), **meta,
                                                 **kw) == m
        assert path.read_text() == expected, kw


def test_row_indices_describe_scanned_rows(panel, tmp_path):
    p = panel
    rows = [5, 5, 2]
    meta = dict(chrom=["x", "y", "z"], pos=[1, 2, 3], allele0=["A"] * 3, allele1=["C"] * 3)
    flip = np.array([False, True, False])
    maf = np.array([0.1, 0.2, 0.3], np.float32)
    path = tmp_path / "rows.tsv"
    n_written = kelpra.glmf32_packed_assoc_to_tsv(p["y"], p["X"], p["ixx"], p["packed"], p["n"], flip, maf,
                                                  out_tsv=str(path), row_indices=np.array(rows), **meta)
    assert n_written == 3
    res = kelpra.glmf32_packed_assoc(p["y"], p["X"], p["ixx"], p["packed"][rows], p["n"], flip, maf)
    assert path.read_text() == table_text(meta["chrom"], meta["pos"], meta["allele0"], meta["allele1"], maf, res)


def test_ixx_none_uses_the_qr_inverse(panel, tmp_path):
    p = panel
    run(p, tmp_path / "a.tsv", ixx=None)
    run(p, tmp_path / "b.tsv", ixx=kelpra.glm_ixx_from_x_qr(p["y"], p["X"]))
    assert (tmp_path / "a.tsv").read_bytes() == (tmp_path / "b.tsv").read_bytes()


def test_empty_scan_writes_header_only(panel, tmp_path):
    p = panel
    path = tmp_path / "e.tsv"
    path.write_text("old contents that must go\n" * 10)
    calls = []
    n = run(p, path, row_indices=np.zeros(0, np.int64), row_flip=np.zeros(0, bool), row_maf=np.zeros(0, np.float32),
            chrom=[], pos=[], allele0=[], allele1=[], progress_callback=lambda d, t: calls.append(d))
    assert n == 0 and calls == []
    assert path.read_bytes() == HEADER9.encode() and len(HEADER9) == 49


def test_existing_file_is_truncated(panel, tmp_path):
    p = panel
    path = tmp_path / "t.tsv"
    path.write_text("x" * 100_000)
    run(p, path)
    assert path.read_text().startswith(HEADER9) and "x" not in path.read_text().split("\n")[0]
    assert path.stat().st_size < 100_000


def test_missing_folder_reports_the_os_error_and_path(panel, tmp_path):
    p = panel
    path = tmp_path / "no" / "such" / "dir.tsv"
    for kw in (dict(), dict(row_indices=np.zeros(0, np.int64), row_flip=np.zeros(0, bool),
                             row_maf=np.zeros(0, np.float32), chrom=[], pos=[], allele0=[], allele1=[])):
        with pytest.raises(RuntimeError) as ei:
            run(p, path, step=1, **kw)
        assert str(ei.value) == f"create {path}: No such file or directory (os error 2)"
    assert not path.parent.exists()


def test_validation_failure_leaves_the_path_alone(panel, tmp_path):
    p = panel
    path = tmp_path / "keep.tsv"
    path.write_text("keep")
    m = p["m"]
    cases = [
        (dict(n_samples=0), "n_samples must be > 0"),
        (dict(row_indices=np.array([0, m])), f"row_indices[1] out of range: {m} >= {m}"),
        (dict(row_flip=p["flip"][:-1]), f"row_flip length mismatch: got {m - 1}, expected {m}"),
        (dict(row_maf=p["maf"][:-1]), f"row_maf length mismatch: got {m - 1}, expected {m}"),
        (dict(pos=[1]), f"TSV metadata length mismatch: rows={m}, chrom={m}, pos=1, allele0={m}, allele1={m}"),
        (dict(sample_indices=np.arange(3)), f"sample_indices length mismatch: got 3, expected len(y)={p['n']}"),
        (dict(x=p["X"][:-1]), "X.n_rows must equal len(y)"),
        (dict(ixx=np.eye(2)), "ixx must be (q0,q0)"),
        (dict(ixx=None, x=np.zeros((p["n"], 0))), "X has zero columns"),
        (dict(y=p["y"][:4], x=p["X"][:4], sample_indices=np.arange(4)), "n too small: require n > q0+1, got n=4, q0=3"),
    ]
    for change, msg in cases:
        with pytest.raises(RuntimeError) as ei:
            run(p, path, **change)
        assert str(ei.value) == msg
    with pytest.raises(TypeError, match="not contiguous"):
        run(p, path, row_indices=np.arange(6)[::2])
    with pytest.raises(TypeError):
        run(p, path, chrom="1" * p["m"])
    assert path.read_text() == "keep"


def test_progress_points_and_failures_leave_no_partial_table(panel, tmp_path):
    p = panel
    calls = []
    run(p, tmp_path / "a.tsv", step=2, progress_every=3, progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(6, 23), (12, 23), (18, 23), (23, 23)]

    class Stop(Exception):
        pass

    def stop_at_second(done, total):
        if done >= 4:
            raise Stop("enough")

    # A failed scan keeps the earlier table as it was, or writes none.
    path = tmp_path / "b.tsv"
    path.write_text("earlier\n")
    with pytest.raises(Stop, match="enough"):
        run(p, path, step=2, progress_callback=stop_at_second)
    assert path.read_text() == "earlier\n"

    def interrupt(done, total):
        if done >= 6:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        run(p, tmp_path / "c.tsv", step=3, progress_callback=interrupt)
    assert sorted(os.listdir(tmp_path)) == ["a.tsv", "b.tsv"]


def test_signature():
    assert kelpra.glmf32_packed_assoc_to_tsv.__text_signature__ == (
        "(y, x, ixx, packed, n_samples, row_flip, row_maf, chrom, pos, allele0, allele1, out_tsv, "
        "sample_indices=None, row_indices=None, step=10000, threads=0, progress_callback=None, progress_every=0)")
    assert kelpra.glmf32_packed_assoc.__text_signature__ == (
        "(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices=None, step=10000, threads=0, "
        "progress_callback=None, progress_every=0)")
