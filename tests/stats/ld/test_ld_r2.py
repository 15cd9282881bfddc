"""r² matrices of the markers in position ranges of a PLINK fileset: both
paths against NumPy and PLINK 1.9, the row picking, the messages, and the
BLAS thread count around the call."""
import os
import threading

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import HET, HOM_REF, MISSING, plink19_binary, random_codes, run_peer, write_fileset
from tests.stats.ld.ldref import ld_codes, r2_complete, r2_mean_imputed

PATHS = {"product": None, "bitwise": "bitwise"}


@pytest.fixture
def path(request, monkeypatch):
    value = PATHS[request.param]
    if value is None:
        monkeypatch.delenv("KP_LD_R2_KERNEL", raising=False)
    else:
        monkeypatch.setenv("KP_LD_R2_KERNEL", value)
    return request.param


def whole(prefix, **kw):
    return kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [0], [10**9], **kw)


def plink_square(prefix, n_snps, lo=0, hi=10**9):
    if not plink19_binary():
        pytest.skip("plink1.9 is not installed")
    run_peer(plink19_binary(), ["--bfile", prefix, "--keep-allele-order", "--chr", "1", "--from-bp", str(lo),
                                "--to-bp", str(hi), "--r2", "square", "bin4", "--out", prefix],
             os.path.dirname(prefix))
    return np.fromfile(prefix + ".ld.bin", dtype=np.float32).reshape(n_snps, n_snps)


@pytest.fixture(scope="module")
def cohorts(tmp_path_factory):
    """Two filesets in LD, 517 samples: complete (one monomorphic row) and
    with 3% missing calls; with PLINK 1.9's square r² where it is installed."""
    rng = np.random.default_rng(24)
    d = tmp_path_factory.mktemp("ldr2")
    out = {}
    for name, p_missing in (("complete", 0.0), ("missing", 0.03)):
        codes = ld_codes(rng, 70, 517, p_missing=p_missing)
        if name == "complete":
            codes[11] = HET
        out[name] = (write_fileset(d / name, codes, pad=3), codes)
    return out


# ------------------------------------------------------------ values

@pytest.mark.parametrize("path, tol", [("product", 1e-5), ("bitwise", 1e-6)], indirect=["path"])
def test_complete_data_matches_numpy_and_plink(cohorts, path, tol):
    prefix, codes = cohorts["complete"]
    r2, chrom, pos = whole(prefix)
    assert r2.dtype == np.float32 and r2.shape == (70, 70) and r2.flags.c_contiguous and r2.flags.writeable
    ref = r2_complete(codes)
    finite = np.isfinite(ref)
    assert np.abs(r2 - ref)[finite].max() <= tol
    # The monomorphic row: 0 against every other row, 1 on the diagonal.
    assert np.abs(np.delete(r2[11], 11)).max() <= 1e-6 and r2[11, 11] == 1.0
    np.testing.assert_array_equal(r2, r2.T)
    np.testing.assert_array_equal(np.diag(r2), 1.0)
    plink = plink_square(prefix, 70)
    finite = np.isfinite(plink)
    assert np.abs(r2 - plink)[finite].max() <= tol


def test_missing_calls_two_statistics(cohorts, monkeypatch):
    """The bit planes use the samples called in both rows, as PLINK 1.9 does;
    the product puts missing calls at the row mean. They differ markedly."""
    prefix, codes = cohorts["missing"]
    monkeypatch.setenv("KP_LD_R2_KERNEL", "bitwise")
    bitwise = whole(prefix)[0]
    monkeypatch.delenv("KP_LD_R2_KERNEL")
    product = whole(prefix)[0]
    assert np.abs(product - r2_mean_imputed(codes)).max() <= 1e-5
    assert np.abs(bitwise - plink_square(prefix, 70)).max() <= 5e-7
    gap = np.abs(product - bitwise).max()
    assert 1e-3 < gap < 0.1, gap  # 0.068 on this cohort


@pytest.mark.parametrize("path", ["product", "bitwise"], indirect=True)
def test_thread_counts_agree(cohorts, path):
    prefix, _ = cohorts["missing"]
    one = whole(prefix, threads=1)[0]
    for threads in (2, 8, 0):
        got = whole(prefix, threads=threads)[0]
        if path == "bitwise":
            np.testing.assert_array_equal(got, one)
        else:
            np.testing.assert_allclose(got, one, rtol=0, atol=1e-6)


def test_product_over_many_blocks(tmp_path, monkeypatch):
    """More rows than one block of the product: the blocks above the diagonal
    (one or several to a product, by the thread count), their mirror images,
    a short last block and monomorphic rows in several blocks; the same
    values at every thread count."""
    monkeypatch.delenv("KP_LD_R2_KERNEL", raising=False)
    rng = np.random.default_rng(2100)
    codes = ld_codes(rng, 2100, 45, p_missing=0.03)
    codes[[3, 1200, 2099]] = HOM_REF
    prefix = write_fileset(tmp_path / "wide", codes)
    r2 = whole(prefix, threads=3)[0]
    ref = r2_mean_imputed(codes)
    finite = np.isfinite(ref)
    assert np.abs(r2 - ref)[finite].max() <= 1e-5
    np.testing.assert_array_equal(r2, r2.T)
    np.testing.assert_array_equal(np.diag(r2), 1.0)
    assert not r2[[3, 1200, 2099]].any(axis=0)[np.r_[0:3, 4:1200, 1201:2099]].any()
    for threads in (1, 8):
        np.testing.assert_array_equal(whole(prefix, threads=threads)[0], r2)


@pytest.mark.parametrize("value, bitwise", [("Bitwise", True), ("PACKED", True), (" packed", False), ("blas", False)])
def test_kernel_switch(cohorts, monkeypatch, value, bitwise):
    prefix, _ = cohorts["missing"]
    monkeypatch.setenv("KP_LD_R2_KERNEL", "bitwise")
    want = whole(prefix)[0]
    monkeypatch.setenv("KP_LD_R2_KERNEL", value)
    assert np.array_equal(whole(prefix)[0], want) == bitwise


# ------------------------------------------------------------ row picking

BIM = [("1", 100), ("Chr1", 150), ("chr1", 200), ("2", 120), ("X", 300), ("x", 300), ("1", -5), ("CHR", 7),
       ("1", 260)]


@pytest.fixture(scope="module")
def picked(tmp_path_factory):
    rng = np.random.default_rng(5)
    codes = random_codes(rng, len(BIM), 41, p_missing=0.0)
    prefix = str(tmp_path_factory.mktemp("pick") / "p")
    sites = [(c, p, "A", "G") for c, p in BIM]
    write_fileset(prefix, codes, sites=sites)
    return prefix, codes


@pytest.mark.parametrize("args, kw, rows, keys", [
    ((["chr1"], [0], [1000]), {}, [0, 1, 2, 8], ["1", "1", "1", "1"]),
    ((["1"], [0], [1000]), {}, [0, 1, 2, 8], ["1", "1", "1", "1"]),
    ((["CHR1"], [150], [200]), {}, [1, 2], ["1", "1"]),
    ((["1"], [200], [150]), {}, [1, 2], ["1", "1"]),                      # swapped ends
    ((["1", "Chr1"], [0, 140], [160, 300]), {}, [0, 1, 2, 8], ["1"] * 4),  # overlapping ranges
    ((["2", "1"], [0, 0], [1000, 120]), {}, [0, 3], ["1", "2"]),           # .bim order
    ((["x"], [0], [1000]), {}, [5], ["x"]),
    ((["chr"], [0], [100]), {}, [7], [""]),
    ((["1"], [0], [1000]), dict(selected_chrom=["chr1", "1", "2"], selected_pos=[200, 260, 120]), [2, 8],
     ["1", "1"]),
])
def test_ranges_pick_rows(picked, args, kw, rows, keys):
    prefix, codes = picked
    r2, chrom, pos = kelpra.bed_ldblock_r2_vexo(prefix, *args, **kw)
    assert chrom == keys
    assert pos == [BIM[r][1] for r in rows]
    np.testing.assert_allclose(r2, r2_complete(codes[rows]), rtol=0, atol=1e-5)


@pytest.mark.parametrize("spelling", ["{}", "{}.BED", "{}.bim", " {}.fam "])
def test_prefix_spellings(picked, spelling):
    prefix, _ = picked
    assert kelpra.bed_ldblock_r2_vexo(spelling.format(prefix), ["1"], [100], [100])[1:] == (["1"], [100])


def test_no_picked_row_reads_neither_fam_nor_bed(tmp_path):
    with open(tmp_path / "only.bim", "w") as f:
        f.write("1\ta\t0\t100\tA\tG\n")
    for kw in ({}, dict(selected_chrom=[], selected_pos=[])):
        r2, chrom, pos = kelpra.bed_ldblock_r2_vexo(str(tmp_path / "only"), ["2"] if not kw else ["1"], [0], [10],
                                                    **kw)
        assert r2.shape == (0, 0) and r2.dtype == np.float32 and chrom == [] and pos == []


@pytest.mark.parametrize("path", ["product", "bitwise"], indirect=True)
def test_one_picked_row(picked, path):
    r2, chrom, pos = kelpra.bed_ldblock_r2_vexo(picked[0], ["2"], [0], [1000])
    np.testing.assert_array_equal(r2, np.ones((1, 1), dtype=np.float32))
    assert (chrom, pos) == (["2"], [120])


def test_bim_line_forms(tmp_path):
    """CR LF endings, four-field lines and a "+" sign read like plain lines."""
    rng = np.random.default_rng(8)
    codes = random_codes(rng, 4, 30, p_missing=0.0)
    prefix = write_fileset(tmp_path / "f", codes)
    with open(prefix + ".bim", "wb") as f:
        f.write(b"1 a 0 10 A G\r\n1\tb\t0\t+20\r\n  1 c 0 30 A G  \r\n1 d 0 40\n")
    r2, _, pos = kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [0], [100])
    assert pos == [10, 20, 30, 40]
    np.testing.assert_allclose(r2, r2_complete(codes), rtol=0, atol=1e-5)


# ------------------------------------------------------------ messages

def bim_file(tmp_path, text, bed_rows=3):
    """A fileset of 9 samples whose .bim is `text` and whose .bed holds bed_rows rows."""
    prefix = str(tmp_path / "m")
    write_fileset(prefix, random_codes(np.random.default_rng(1), bed_rows, 9, p_missing=0.0))
    with open(prefix + ".bim", "wb") as f:
        f.write(text)
    return prefix


GOOD = b"1 a 0 10 A G\n1 b 0 20 A G\n1 c 0 30 A G\n"


@pytest.mark.parametrize("bim, args, kw, message", [
    (GOOD, (["1"], [-1], [10]), {}, "bimrange[0] start/end must be >= 0, got (-1, 10)"),
    (GOOD, (["1", "2"], [0, 5], [10, -3]), {}, "bimrange[1] start/end must be >= 0, got (5, -3)"),
    (GOOD, (["1"], [0, 1], [10]), {}, "bimrange length mismatch: chrom_ranges=1, start_bp=2, end_bp=1"),
    (GOOD, ([], [], []), {}, "bimrange list must not be empty"),
    (GOOD, (["1"], [0], [10]), dict(selected_chrom=["1"]), "selected_chrom and selected_pos must be provided together"),
    (GOOD, (["1"], [0], [10]), dict(selected_chrom=["1"], selected_pos=[1, 2]),
     "selected_chrom/selected_pos length mismatch: 1 vs 2"),
    (b"", (["1"], [0], [10]), {}, "no variant rows in {p}.bim"),
    (b"1 a 0 10\n\n", (["1"], [0], [10]), {}, "{p}.bim:2: empty BIM row"),
    (b"1 a 0\n", (["1"], [0], [10]), {}, "{p}.bim:1: malformed BIM row (need >=4 columns)"),
    (b"1 a 0 1e5 A G\n", (["1"], [0], [10]), {}, "{p}.bim:1: invalid POS column '1e5'"),
    (b"1 a 0 100.0 A G\n", (["1"], [0], [10]), {}, "{p}.bim:1: invalid POS column '100.0'"),
    (b"1 a 0 10 A G\n1 b 0 \xff A G\n", (["1"], [0], [10]), {}, "{p}.bim:2: stream did not contain valid UTF-8"),
])
def test_messages(tmp_path, bim, args, kw, message):
    prefix = bim_file(tmp_path, bim)
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_ldblock_r2_vexo(prefix, *args, **kw)
    assert str(e.value) == message.format(p=prefix)


@pytest.mark.parametrize("bfile", ["", "  ", ".bed"])
def test_empty_prefix(bfile):
    with pytest.raises(RuntimeError, match="^bfile must not be empty$"):
        kelpra.bed_ldblock_r2_vexo(bfile, ["1"], [0], [1])


@pytest.mark.parametrize("path", ["product", "bitwise"], indirect=True)
def test_file_failures(tmp_path, path):
    # A .bed holding two of three rows: picking the third names row 3.
    prefix = bim_file(tmp_path, GOOD, bed_rows=2)
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [30], [30])
    assert str(e.value) == f"{prefix}.bed: row 3: failed to fill whole buffer"
    # Picked rows beyond the last .bim row of a file cannot exist; a .bed
    # shorter than the picked rows but within the .bim reads up to them only.
    assert kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [10], [20])[0].shape == (2, 2)
    with open(prefix + ".bed", "r+b") as f:
        f.write(b"\x6c\x1b\x00")
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [10], [20])
    assert str(e.value) == f"{prefix}.bed: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)"
    open(prefix + ".fam", "w").close()
    with pytest.raises(RuntimeError, match=r"^empty PLINK input \(no samples in \.fam\)$"):
        kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [10], [20])
    os.remove(prefix + ".fam")
    with pytest.raises(RuntimeError, match=r"No such file or directory \(os error 2\)"):
        kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [10], [20])


def test_reading_selected_rows(tf, tmp_path):
    prefix = bim_file(tmp_path, GOOD)
    rows = open(prefix + ".bed", "rb").read()[3:]
    assert tf.ld_fx_read_rows(prefix, 9, 3, [0, 2]) == rows[0:3] + rows[6:9]
    assert tf.ld_fx_read_rows(prefix, 9, 3, []) == b""
    with pytest.raises(RuntimeError) as e:
        tf.ld_fx_read_rows(prefix, 9, 2, [1, 2])
    assert str(e.value) == f"{prefix}.bed: selected rows truncated: got 1, expected 2"


def test_argument_types(picked):
    with pytest.raises(TypeError):
        kelpra.bed_ldblock_r2_vexo(picked[0], "1", [0], [10])
    with pytest.raises(TypeError):
        kelpra.bed_ldblock_r2_vexo(picked[0], ["1"], [0.5], [10])


# ------------------------------------------------------------ BLAS thread count

def test_blas_thread_count_restored(cohorts, monkeypatch):
    monkeypatch.delenv("KP_LD_R2_KERNEL", raising=False)
    before = kelpra.vexo_blas_get_num_threads()
    for threads in (1, 3, 0):
        whole(cohorts["missing"][0], threads=threads)
        assert kelpra.vexo_blas_get_num_threads() == before


def test_blas_thread_count_under_concurrent_calls(cohorts, monkeypatch):
    """LD and relationship-matrix calls with different thread counts on two
    Python threads leave the process-wide count where it was."""
    monkeypatch.delenv("KP_LD_R2_KERNEL", raising=False)
    from tests.stats.grm.grmref import packed_inputs
    prefix, codes = cohorts["missing"]
    packed, n, flip, maf = packed_inputs(codes)
    before = kelpra.vexo_blas_get_num_threads()
    want_ld = whole(prefix, threads=3)[0]
    errors = []

    def run(fn):
        try:
            for _ in range(15):
                fn()
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    def ld():
        np.testing.assert_allclose(whole(prefix, threads=3)[0], want_ld, rtol=0, atol=1e-6)

    workers = [threading.Thread(target=run, args=(ld,)),
               threading.Thread(target=run, args=(lambda: kelpra.grm_packed_f32(packed, n, flip, maf, threads=5),))]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert not errors
    assert kelpra.vexo_blas_get_num_threads() == before
