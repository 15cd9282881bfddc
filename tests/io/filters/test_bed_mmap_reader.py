"""BedMmapReader: raw packed rows, checksums, code totals and filter counts
against NumPy reads of the .bed bytes."""
import os

import numpy as np
import pytest

import kelpra

from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, code_counts, random_codes, write_fileset

from .reference import keep_flip

U64 = 2**64


def np_rows(prefix, n_samples):
    bps = (n_samples + 3) // 4
    data = np.fromfile(prefix + ".bed", dtype=np.uint8)
    return data[3:].reshape(-1, bps)


def checksum(b):
    b = bytes(b)
    b += b"\0" * (-len(b) % 8)
    return int(np.frombuffer(b, dtype="<u8").astype(object).sum()) % U64 if b else 0


@pytest.fixture(scope="module")
def filesets(tmp_path_factory):
    d = tmp_path_factory.mktemp("reader")
    rng = np.random.default_rng(11)
    out = {}
    for n, m, pad in ((1, 9, 3), (3, 10, 2), (5, 300, 1), (32, 40, 0), (37, 1100, 3)):
        codes = random_codes(rng, m, n, p_missing=0.2)
        out[n] = (write_fileset(d / f"r{n}", codes, pad=pad), codes)
    return out


def test_opening_and_attributes(filesets):
    prefix, codes = filesets[5]
    r = kelpra.BedMmapReader(f"  {prefix}.BED ")
    assert (r.prefix, r.n_samples, r.n_snps, r.bytes_per_snp, r.cursor) == (prefix, 5, 300, 2, 0)
    assert kelpra.BedMmapReader(filesets[1][0]).bytes_per_snp == 1


@pytest.mark.parametrize("n", [1, 3, 5, 32, 37])
def test_paging_equals_numpy(filesets, n):
    prefix, codes = filesets[n]
    rows = np_rows(prefix, n)
    r = kelpra.BedMmapReader(prefix)
    got = []
    while True:
        page = r.next_rows_packed(7)
        assert page.dtype == np.uint8 and page.flags.c_contiguous and page.shape[1] == r.bytes_per_snp
        if page.shape[0] == 0:
            break
        got.append(page)
    np.testing.assert_array_equal(np.concatenate(got), rows)
    assert r.cursor == r.n_snps
    np.testing.assert_array_equal(r.read_rows_packed(3, 4), rows[3:7])
    np.testing.assert_array_equal(r.get_row_packed(r.n_snps - 1), rows[-1])
    assert r.cursor == r.n_snps
    kept = r.read_rows_packed(0, 2)
    r.reset()
    assert r.cursor == 0 and r.next_rows_packed(0).shape == (0, r.bytes_per_snp) and r.cursor == 0
    np.testing.assert_array_equal(kept, rows[:2])  # copies, not views of the map


def test_range_errors(filesets):
    prefix, codes = filesets[5]
    r = kelpra.BedMmapReader(prefix)
    r.seek(300)
    assert r.next_rows_packed(5).shape == (0, 2)
    with pytest.raises(IndexError, match=r"^snp_index out of range: 301 > n_snps=300$"):
        r.seek(301)
    assert r.cursor == 300
    with pytest.raises(IndexError, match=r"^snp_index out of range: 300 >= n_snps=300$"):
        r.get_row_packed(300)
    assert r.read_rows_packed(300, 5).shape == (0, 2)
    with pytest.raises(RuntimeError, match=r"^start_snp out of range: 301 > n_snps=300$"):
        r.read_rows_packed(301, 5)
    with pytest.raises(OverflowError):
        r.seek(-1)
    with pytest.raises(TypeError):
        r.random_rows_checksum("12")


@pytest.mark.parametrize("n", [3, 5, 32, 37])
def test_checksums(filesets, n):
    prefix, codes = filesets[n]
    rows = np_rows(prefix, n)
    r = kelpra.BedMmapReader(prefix)
    for block in (0, 1, 3, 8192):
        r.reset()
        got = r.scan_rows_checksum(block_rows=block)
        b = max(block, 1)
        want = sum(checksum(rows[i:i + b].tobytes()) for i in range(0, len(rows), b)) % U64
        assert got == (want, len(rows), -(-len(rows) // b))
        assert r.cursor == len(rows)
        assert r.scan_rows_checksum() == (0, 0, 0)
    r.seek(2)
    assert r.scan_rows_checksum(max_rows=4, block_rows=3) == (
        (checksum(rows[2:5].tobytes()) + checksum(rows[5:6].tobytes())) % U64, 4, 2)
    assert r.cursor == 6
    idx = [4, 0, 4, len(rows) - 1]
    assert r.random_rows_checksum(idx) == sum(checksum(rows[i].tobytes()) for i in idx) % U64
    assert r.random_rows_checksum([]) == 0
    all_rows = r.random_rows_checksum(range(len(rows)))
    r.reset()
    whole = r.scan_rows_checksum()[0]
    if r.bytes_per_snp % 8 == 0:
        assert all_rows == whole
    with pytest.raises(IndexError, match="snp_index out of range"):
        r.random_rows_checksum([0, len(rows)])


@pytest.mark.parametrize("n", [5, 37])
def test_code_totals(filesets, n):
    prefix, codes = filesets[n]
    miss, het, hom, _, _ = code_counts(codes)
    r = kelpra.BedMmapReader(prefix)
    m = len(codes)
    for block, parallel in ((8192, True), (8192, False), (100, True), (129, True), (1, False)):
        r.reset()
        assert r.scan_rows_qc_counts(block_rows=block, parallel=parallel) == (
            miss.sum(), het.sum(), hom.sum(), m, -(-m // block))
    r.seek(10)
    assert r.scan_rows_qc_counts(max_rows=20)[:4] == (miss[10:30].sum(), het[10:30].sum(), hom[10:30].sum(), 20)
    assert r.cursor == 30
    idx = list(np.random.default_rng(0).integers(0, m, 600)) + [0, 0]
    for parallel in (True, False):
        assert r.random_rows_qc_counts(idx, parallel=parallel) == (
            miss[idx].sum(), het[idx].sum(), hom[idx].sum(), len(idx))
    with pytest.raises(IndexError, match=f"snp_index out of range: {m} >= n_snps={m}"):
        r.random_rows_qc_counts([0, m, 1])


def test_filter_counts_follow_the_row_rule(tmp_path):
    rng = np.random.default_rng(4)
    n = 40
    codes = random_codes(rng, 400, n, p_missing=0.1)
    codes[0] = MISSING
    codes[1] = HOM_REF
    codes[2] = HET
    codes[3, :10] = HET  # h = 1/4
    codes[3, 10:] = HOM_REF
    codes[4, :4] = HET  # h = 1/10
    codes[4, 4:] = HOM_ALT
    prefix = write_fileset(tmp_path / "f", codes, pad=2)
    r = kelpra.BedMmapReader(prefix)
    for maf, miss, het in ((0.0, 1.0, 0.0), (0.05, 0.2, 0.0), (0.0, 1.0, 0.25), (0.0, 1.0, 0.1), (0.3, 0.5, 0.05)):
        keep, _ = keep_flip(codes, maf=maf, max_missing=miss, het_threshold=het, het_switch=het > 0)
        for parallel in (True, False):
            r.reset()
            assert r.scan_rows_filter_counts(maf, miss, het, block_rows=150, parallel=parallel) == (
                keep.sum(), 400, 3)
    r.seek(2)
    assert r.scan_rows_filter_counts(het_threshold=0.25, max_rows=2) == (1, 2, 1)  # h = 1 dropped, h = 1/4 kept
    assert r.scan_rows_filter_counts(het_threshold=0.1, max_rows=1) == (0, 1, 1)  # 1/10 < float32 0.1 widened
    r.seek(4)
    assert r.scan_rows_filter_counts(het_threshold=0.09, max_rows=1) == (1, 1, 1)
    r.reset()
    assert r.scan_rows_filter_counts(maf_threshold=0.01, max_rows=2) == (0, 2, 1)
    r.seek(400)
    with pytest.raises(RuntimeError, match=r"^max_missing_rate must be within \[0, 1.0\]$"):
        r.scan_rows_filter_counts(max_missing_rate=1.5)
    with pytest.raises(RuntimeError, match="het_threshold"):
        r.scan_rows_filter_counts(het_threshold=float("nan"))
    assert r.cursor == 400


def test_fileset_without_snps(tmp_path):
    prefix = write_fileset(tmp_path / "e", np.zeros((0, 6), np.uint8), sites=[])
    r = kelpra.BedMmapReader(prefix)
    assert (r.n_snps, r.bytes_per_snp) == (0, 2)
    assert r.next_rows_packed(10).shape == (0, 2)
    assert r.scan_rows_checksum() == (0, 0, 0)
    assert r.scan_rows_qc_counts() == (0, 0, 0, 0, 0)
    assert r.scan_rows_filter_counts() == (0, 0, 0)


def malformed(tmp_path, name, n, bim_rows, payload, magic=b"\x6c\x1b\x01"):
    prefix = str(tmp_path / name)
    with open(prefix + ".bed", "wb") as f:
        f.write(magic[:3] + bytes(payload) if len(magic) >= 3 else magic)
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"1\tv{i}\t0\t{i + 1}\tA\tG\n" for i in range(bim_rows))
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f\ts{i}\t0\t0\t1\t-9\n" for i in range(n))
    return prefix


def test_malformed_filesets(tmp_path):
    cases = [
        (malformed(tmp_path, "no_samples", 0, 1, b"\0"), "no samples found in PLINK FAM input"),
        (malformed(tmp_path, "odd_payload", 5, 5, b"\0" * 11), "invalid BED payload length 11, bytes_per_snp=2"),
        (malformed(tmp_path, "short_payload", 5, 4, b"\0" * 6), "BED/BIM SNP count mismatch: bed=3, bim=4"),
        (malformed(tmp_path, "two_bytes", 5, 0, b"", magic=b"\x6c\x1b"), "file too small for BED header"),
        (malformed(tmp_path, "sample_major", 5, 1, b"\0\0", magic=b"\x6c\x1b\x00"),
         r"only SNP-major BED \(0x6C 0x1B 0x01\) is supported"),
    ]
    for prefix, message in cases:
        with pytest.raises(RuntimeError, match=message):
            kelpra.BedMmapReader(prefix)
    with pytest.raises(RuntimeError, match="prefix must not be empty"):
        kelpra.BedMmapReader(" .fam")
    prefix = malformed(tmp_path, "no_bed", 5, 0, b"")
    os.unlink(prefix + ".bed")
    with pytest.raises(RuntimeError, match="^failed to open .*no_bed.bed: No such file or directory"):
        kelpra.BedMmapReader(prefix)
