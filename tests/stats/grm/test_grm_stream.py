"""Relationship matrices of PLINK filesets: the prefix route, the streamed
route with its fills and settings, the .npy output, and agreement between
routes."""
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import random_codes, row_stats64, write_fileset
from tests.stats.grm.grmref import packed_inputs, reference_grm

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture(scope="module")
def fileset(tmp_path_factory):
    rng = np.random.default_rng(21)
    freqs = rng.uniform(0.0, 1.0, size=180)
    freqs[:6] = [0.001, 0.999, 0.5, 0.01, 0.97, 0.3]
    codes = random_codes(rng, n_snps=180, n_samples=53, p_missing=0.03, freqs=freqs)
    codes[10, :20] = 1   # many missing calls: dropped by the missing-rate filter
    codes[11] = 0        # monomorphic: dropped by a positive MAF threshold
    prefix = write_fileset(tmp_path_factory.mktemp("grm") / "fs", codes, pad=3)
    return prefix, codes


def kept_rows(codes, maf_threshold, max_missing_rate):
    miss, maf, _, _, _, called = row_stats64(codes)
    keep = (miss <= max_missing_rate) & (maf >= maf_threshold)
    keep &= (called > 0) | (maf_threshold <= 0)
    return keep


def expected(codes, method, maf_threshold, max_missing_rate):
    keep = kept_rows(codes, maf_threshold, max_missing_rate)
    sub = codes[keep]
    _, _, flip, maf = packed_inputs(sub)
    return reference_grm(sub, flip, maf, method)[0], int(keep.sum())


FILTERS = [(0.02, 0.05), (0.0, 1.0), (0.2, 0.02), (0.0, 2.0), (-1.0, -0.5)]


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("maf_t,miss_t", FILTERS)
def test_routes_agree_with_reference(fileset, method, maf_t, miss_t):
    prefix, codes = fileset
    ref, m = expected(codes, method, min(max(maf_t, 0), 0.5), min(max(miss_t, 0), 1))
    g1, k1, n1 = kelpra.grm_packed_bed_f32(prefix, method=method, maf_threshold=maf_t, max_missing_rate=miss_t)
    g2, k2, n2 = kelpra.grm_stream_bed_f32(prefix, method=method, maf_threshold=maf_t, max_missing_rate=miss_t,
                                           threads=3)
    assert (k1, n1) == (m, 53) and (k2, n2) == (m, 53)
    np.testing.assert_allclose(g1, ref, atol=1e-6, rtol=0)
    np.testing.assert_allclose(g2, ref, atol=1e-6, rtol=0)
    assert (g2 == g2.T).all() and g2.flags.c_contiguous and g2.dtype == np.float32


STREAM_SETTINGS = [
    {"KP_GRM_STREAM_BLOCK_ROWS": "7"},
    {"KP_GRM_STREAM_BLOCK_ROWS": "7", "KP_GRM_STREAM_PAR_DECODE": "on", "KP_GRM_STREAM_DECODE_BATCH_ROWS": "3"},
    {"KP_GRM_STREAM_BLOCK_ROWS": "7", "KP_GRM_STREAM_PAR_DECODE": "off"},
    {"KP_GRM_STREAM_BLOCK_ROWS": "9", "KP_GRM_STREAM_PRESTAT_CORE": ""},
    {"KP_GRM_STREAM_BLOCK_ROWS": "9", "KP_GRM_STREAM_PRESTAT_CORE": "yes", "KP_GRM_STREAM_PAR_DECODE": "1"},
    {"KP_GRM_STREAM_PRESTAT_CORE": "off", "KP_GRM_STREAM_BLOCK_TARGET_MB": "0.01"},
    {"KP_GRM_STREAM_BLOCK_EXACT": "true"},
    {"KP_GRM_STREAM_TWO_STAGE": "1"},
    {"KP_GRM_STREAM_ACCUM": "gemm", "KP_GRM_STREAM_BLOCK_ROWS": "5"},
    {"KP_GRM_STREAM_ACCUM": "auto", "KP_GRM_ACCUM_GEMM_MIN_N": "2", "KP_GRM_STREAM_BLOCK_ROWS": "5"},
    {"KP_GRM_PACKED_CBLAS_BETA0": "on", "KP_GRM_STREAM_BLOCK_ROWS": "5", "KP_GRM_STREAM_PAR_DECODE": "1"},
    {"KP_GRM_STREAM_BLOCK_MAX_ROWS": "4"},
]


@pytest.mark.parametrize("env", STREAM_SETTINGS, ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()))
@pytest.mark.parametrize("method", [1, 2])
def test_stream_settings_give_the_same_matrix(fileset, monkeypatch, env, method):
    prefix, codes = fileset
    ref, m = expected(codes, method, 0.02, 0.05)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    for kw in (dict(threads=1), dict(threads=4), dict(threads=2, block_cols=4), dict(mmap_window_mb=1)):
        g, k, n = kelpra.grm_stream_bed_f32(prefix, method=method, **kw)
        assert (k, n) == (m, 53)
        np.testing.assert_allclose(g, ref, atol=1e-6, rtol=0)
        assert (g == g.T).all()


def test_overlap_switch_off_in_subprocess(fileset):
    prefix, _ = fileset
    script = (
        "import sys, numpy as np, kelpra\n"
        f"p = {prefix!r}\n"
        "a = kelpra.grm_stream_bed_f32(p, threads=4)\n"
        "b = kelpra.grm_packed_bed_f32(p, threads=4)\n"
        "np.testing.assert_allclose(a[0], b[0], atol=1e-6, rtol=0)\n"
        "assert a[1:] == b[1:]\n"
    )
    env = dict(os.environ, KP_GRM_STREAM_OVERLAP=" OFF ", KP_GRM_STREAM_STAGE_TIMING="1",
               KP_GRM_STREAM_BLOCK_ROWS="6", PYTHONPATH=os.pathsep.join([ROOT] + sys.path))
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    line = proc.stderr
    assert line.startswith("GRM stream timing: decode=") and line.count("\n") == 1
    assert ", row_step=6, decode_batch_rows=6, n_samples=53, eff_m=" in line
    assert "threads_total=4, decode_threads=1, blas_threads=4, overlap=off, par_decode=off, accum=syrk, " \
           "prestat_core=off\n" in line


@pytest.mark.parametrize("prestat", ["off", "on"])
def test_stream_progress(fileset, monkeypatch, prestat):
    prefix, _ = fileset
    monkeypatch.setenv("KP_GRM_STREAM_BLOCK_ROWS", "40")
    monkeypatch.setenv("KP_GRM_STREAM_PRESTAT_CORE", prestat)
    calls = []
    kelpra.grm_stream_bed_f32(prefix, maf_threshold=0.0, max_missing_rate=1.0, progress_callback=lambda d, t:
                              calls.append((d, t)), progress_every=1)
    assert all(t == 180 for _, t in calls)
    done = [d for d, _ in calls]
    assert done[-1] == 180 and done == sorted(done)
    if prestat == "off":
        # after each block of 40 rows: floor(rows * 179 / 180), then the end
        assert done == [39, 79, 119, 159, 179, 180]
    else:
        assert done[-2:] == [179, 180] and 89 in done


def test_stream_callback_error_and_module_state(fileset):
    prefix, _ = fileset

    def cb(done, total):
        raise OSError("disk gone")

    with pytest.raises(RuntimeError) as e:
        kelpra.grm_stream_bed_f32(prefix, progress_callback=cb)
    assert str(e.value) == "OSError: disk gone"
    kelpra.grm_stream_bed_f32(prefix)


def test_monomorphic_only(tmp_path):
    codes = np.array([[0] * 9, [3] * 9, [0, 0, 1, 0, 0, 0, 0, 0, 0]], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "mono", codes)
    g, k, n = kelpra.grm_stream_bed_f32(prefix, method=2, maf_threshold=0.0, max_missing_rate=1.0)
    assert (k, n) == (3, 9) and (g == 0).all()
    with pytest.raises(RuntimeError, match=r"^invalid centered GRM denominator: sum\(2p\(1-p\)\) <= 0$"):
        kelpra.grm_stream_bed_f32(prefix, method=1, maf_threshold=0.0, max_missing_rate=1.0)


STREAM_ERRORS = [
    (dict(method=0), {}, RuntimeError, "unsupported method=0; expected 1 (centered) or 2 (standardized)"),
    (dict(maf_threshold=float("nan")), {}, ValueError, "maf_threshold must be within [0, 0.5]"),
    (dict(max_missing_rate=float("nan")), {}, ValueError, "max_missing_rate must be within [0, 1.0]"),
    (dict(max_missing_rate=float("nan")), {"KP_GRM_STREAM_TWO_STAGE": "1"}, ValueError,
     "max_missing_rate must be within [0, 1.0]"),
    (dict(maf_threshold=0.5), {}, RuntimeError, "No SNPs remained after filtering; GRM is empty."),
    (dict(maf_threshold=0.7), {}, RuntimeError, "No SNPs remained after filtering; GRM is empty."),
    (dict(maf_threshold=0.5), {"KP_GRM_STREAM_PRESTAT_CORE": "1"}, RuntimeError,
     "No SNPs remained after pre-stat filtering; GRM is empty."),
    (dict(maf_threshold=0.5), {"KP_GRM_STREAM_TWO_STAGE": "1"}, RuntimeError,
     "No SNPs left after packed BED filtering. Please relax thresholds."),
    (dict(mmap_window_mb=0), {}, RuntimeError, "mmap_window_mb must be > 0"),
    (dict(), {"KP_GRM_STREAM_ACCUM": "fast"}, RuntimeError,
     "unsupported accumulation mode='fast', expected one of: auto, syrk, gemm"),
]


@pytest.mark.parametrize("kw,env,exc,msg", STREAM_ERRORS, ids=[e[3][:40] + str(e[1]) for e in STREAM_ERRORS])
def test_stream_refusals(fileset, monkeypatch, tmp_path, kw, env, exc, msg):
    prefix, _ = fileset
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(exc) as e:
        kelpra.grm_stream_bed_f32(prefix, **kw)
    assert str(e.value) == msg
    out = tmp_path / "g.npy"
    with pytest.raises(exc):
        kelpra.grm_stream_bed_f32_to_npy(prefix, str(out), **kw)
    assert os.listdir(tmp_path) == []


def test_prefix_route_refusals(fileset, tmp_path):
    prefix, _ = fileset
    with pytest.raises(ValueError, match=r"^maf_threshold must be within \[0, 0.5\]$"):
        kelpra.grm_packed_bed_f32(prefix, maf_threshold=float("nan"))
    with pytest.raises(RuntimeError, match="No SNPs left after packed BED filtering"):
        kelpra.grm_packed_bed_f32(prefix, maf_threshold=0.5)
    with pytest.raises(RuntimeError):
        kelpra.grm_packed_bed_f32(str(tmp_path / "missing"))
    with pytest.raises(RuntimeError):
        kelpra.grm_stream_bed_f32(str(tmp_path / "missing"))


# ------------------------------------------------------------ .npy output

def test_npy_output_equals_the_matrix(fileset, tmp_path):
    prefix, _ = fileset
    g, k, n = kelpra.grm_stream_bed_f32(prefix, method=2)
    out = tmp_path / "grm.npy"
    out.write_bytes(b"old contents")
    assert kelpra.grm_stream_bed_f32_to_npy(prefix, str(out), method=2) == (k, n)
    loaded = np.load(out)
    assert loaded.dtype == np.float32 and loaded.shape == (53, 53) and np.array_equal(loaded, g)
    raw = out.read_bytes()
    assert raw[:10] == b"\x93NUMPY\x01\x00" + (70).to_bytes(2, "little")
    assert raw[10:80].decode() == "{'descr': '<f4', 'fortran_order': False, 'shape': (53, 53), }" + " " * 8 + "\n"
    assert len(raw) == 80 + 4 * 53 * 53
    assert sorted(os.listdir(tmp_path)) == ["grm.npy"]


def test_npy_failures_leave_no_file(fileset, tmp_path):
    prefix, _ = fileset
    with pytest.raises(RuntimeError) as e:
        kelpra.grm_stream_bed_f32_to_npy(prefix, str(tmp_path / "nodir" / "g.npy"))
    assert str(e.value).startswith("create npy file failed: No such file or directory (os error 2)")
    keep = tmp_path / "keep.npy"
    keep.write_bytes(b"previous")
    with pytest.raises(RuntimeError):
        kelpra.grm_stream_bed_f32_to_npy(prefix, str(keep), maf_threshold=0.5)
    assert keep.read_bytes() == b"previous"
    assert sorted(os.listdir(tmp_path)) == ["keep.npy"]


def test_npy_output_refuses_an_input_file(fileset):
    prefix, _ = fileset
    before = open(prefix + ".bim", "rb").read()
    with pytest.raises(RuntimeError, match="names an input file"):
        kelpra.grm_stream_bed_f32_to_npy(prefix, prefix + ".bim")
    assert open(prefix + ".bim", "rb").read() == before


@pytest.mark.parametrize("n", [1, 3, 6])
def test_npy_header_of_small_matrices(tmp_path, n):
    rng = np.random.default_rng(n)
    codes = random_codes(rng, n_snps=30, n_samples=n, p_missing=0.0, freqs=np.full(30, 0.5))
    codes[:, 0] = 0
    prefix = write_fileset(tmp_path / "s", codes)
    out = tmp_path / "g.npy"
    k, nn = kelpra.grm_stream_bed_f32_to_npy(prefix, str(out), method=2, maf_threshold=0.0, max_missing_rate=1.0)
    raw = out.read_bytes()
    hl = int.from_bytes(raw[8:10], "little")
    assert hl == 70 and raw[10 + hl - 1:10 + hl] == b"\n" and len(raw) == 80 + 4 * n * n
    assert np.array_equal(np.load(out), kelpra.grm_stream_bed_f32(prefix, method=2, maf_threshold=0.0,
                                                                   max_missing_rate=1.0)[0])
