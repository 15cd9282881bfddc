"""Relationship matrices from the packed matrix: the plain core and the cores
with row sums and scale, against a NumPy float64 reference."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import random_codes
from tests.stats.grm.grmref import packed_inputs, reference_grm

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    codes = random_codes(rng, n_snps=230, n_samples=41, p_missing=0.08)
    codes[5] = 0          # monomorphic row
    codes[6, :] = 1       # row without calls
    codes[6, 3] = 2
    return codes


SELECTIONS = {
    "all": None,
    "dups_reordered": [40, 3, 3, 17, 0, 22, 9, 40],
    "reversed": list(range(40, -1, -1)),
    "pair": [12, 7],
}


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("sel", list(SELECTIONS))
def test_matches_numpy_reference(data, method, sel):
    packed, n, flip, maf = packed_inputs(data)
    idx = None if SELECTIONS[sel] is None else np.array(SELECTIONS[sel], dtype=np.int64)
    ref, ref_sums, ref_scale = reference_grm(data, flip, maf, method, idx)
    g = kelpra.grm_packed_f32(packed, n, flip, maf, idx, method=method, block_cols=37, threads=3)
    assert g.dtype == np.float32 and g.shape == ref.shape and g.flags.c_contiguous
    np.testing.assert_allclose(g, ref, atol=1e-6, rtol=0)
    assert (g == g.T).all()
    g32, sums32, s32 = kelpra.grm_packed_f32_with_stats(packed, n, flip, maf, idx, method=method, block_cols=37)
    g64, sums64, s64 = kelpra.grm_packed_f64_with_stats(packed, n, flip, maf, idx, method=method, block_cols=37,
                                                        threads=2)
    assert g32.dtype == np.float32 and g64.dtype == np.float64
    np.testing.assert_allclose(g32, ref, atol=1e-6, rtol=0)
    np.testing.assert_allclose(g64, ref, atol=1e-12, rtol=0)
    assert (g32 == g32.T).all() and (g64 == g64.T).all()
    np.testing.assert_allclose(sums64, ref_sums, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(sums32, ref_sums, rtol=1e-6, atol=1e-5)
    assert sums64.shape == (len(maf),) and sums64.dtype == np.float64
    assert s64 == pytest.approx(ref_scale, rel=1e-12)
    assert s32 == pytest.approx(ref_scale, rel=1e-6)


def test_explicit_identity_selection_is_the_full_set(data):
    packed, n, flip, maf = packed_inputs(data)
    ident = np.arange(n, dtype=np.int64)
    for method in (1, 2):
        a = kelpra.grm_packed_f32(packed, n, flip, maf, None, method=method)
        b = kelpra.grm_packed_f32(packed, n, flip, maf, ident, method=method)
        assert np.array_equal(a, b)
        a64 = kelpra.grm_packed_f64_with_stats(packed, n, flip, maf, None, method=method)
        b64 = kelpra.grm_packed_f64_with_stats(packed, n, flip, maf, ident, method=method)
        assert np.array_equal(a64[0], b64[0]) and np.array_equal(a64[1], b64[1]) and a64[2] == b64[2]


def test_strided_inputs_are_copied(data):
    packed, n, flip, maf = packed_inputs(data)
    want = kelpra.grm_packed_f32(packed, n, flip, maf)
    fpacked = np.asfortranarray(packed)
    sflip = np.repeat(flip, 2)[::2]
    smaf = np.repeat(maf, 2)[::2]
    assert not sflip.flags.c_contiguous
    assert np.array_equal(kelpra.grm_packed_f32(fpacked, n, sflip, smaf), want)
    assert np.array_equal(kelpra.grm_packed_f32_with_stats(fpacked, n, sflip, smaf)[0], want)


def test_large_matrix_through_triangle_tiles():
    # Several hundred samples on several threads cut the rank-k update into tiles.
    rng = np.random.default_rng(5)
    codes = random_codes(rng, n_snps=150, n_samples=700, p_missing=0.05)
    packed, n, flip, maf = packed_inputs(codes)
    ref = reference_grm(codes, flip, maf, 2)[0]
    for threads in (1, 4, 7):
        g = kelpra.grm_packed_f32(packed, n, flip, maf, method=2, block_cols=64, threads=threads)
        np.testing.assert_allclose(g, ref, atol=1e-6, rtol=0)
        g2 = kelpra.grm_packed_f32_with_stats(packed, n, flip, maf, method=2, block_cols=64, threads=threads)[0]
        np.testing.assert_allclose(g2, ref, atol=1e-6, rtol=0)


@pytest.fixture(scope="module")
def wide():
    # Enough samples for several triangle tiles.
    codes = random_codes(np.random.default_rng(23), n_snps=90, n_samples=600, p_missing=0.05)
    return codes, packed_inputs(codes)


# block_cols against the 90 rows: one block exactly, one block with a row to
# spare, a short second block, a last block shorter than the second buffer,
# and many small blocks.
@pytest.mark.parametrize("block_cols", [90, 200, 89, 50, 60, 7])
@pytest.mark.parametrize("method,sel", [(1, None), (2, None), (1, "rev_dups"), (2, "rev_dups")])
def test_block_shapes_give_one_matrix_at_every_thread_count(wide, block_cols, method, sel):
    codes, (packed, n, flip, maf) = wide
    idx = None if sel is None else np.r_[np.arange(599, 100, -1), [5, 5, 300]].astype(np.int64)
    ref = reference_grm(codes, flip, maf, method, idx)[0]
    one = kelpra.grm_packed_f32(packed, n, flip, maf, idx, method=method, block_cols=block_cols, threads=1)
    np.testing.assert_allclose(one, ref, atol=2e-6, rtol=0)
    assert np.array_equal(one, one.T)
    for threads in (2, 3, 8):
        got = kelpra.grm_packed_f32(packed, n, flip, maf, idx, method=method, block_cols=block_cols, threads=threads)
        assert got.tobytes() == one.tobytes(), threads


ACCUM_SETTINGS = [
    {},
    {"KP_GRM_PACKED_ACCUM": "gemm"},
    {"KP_GRM_PACKED_ACCUM": " GEMM "},
    {"KP_GRM_PACKED_ACCUM": "", "KP_GRM_ACCUM_GEMM_MIN_N": "8", "KP_GRM_ACCUM_PROBE_K": "3"},
    {"KP_GRM_ACCUM": "gemm"},
    {"KP_GRM_PACKED_CBLAS_BETA0": "yes"},
    {"KP_GRM_PACKED_CBLAS_BETA0": "1", "KP_GRM_PACKED_ACCUM": "gemm"},
    {"KP_GRM_BLOCK_EXACT": "on"},
    {"KP_GRM_PACKED_BLOCK_TARGET_MB": "0.001"},
    {"KP_GRM_PACKED_BLOCK_TARGET_MB": "-5"},
    {"KP_GRM_PACKED_BLOCK_TARGET_MB": "abc"},
]


@pytest.mark.parametrize("env", ACCUM_SETTINGS, ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()) or "default")
@pytest.mark.parametrize("sel", ["all", "dups_reordered"])
def test_accumulation_settings_give_the_same_matrix(data, monkeypatch, env, sel):
    packed, n, flip, maf = packed_inputs(data)
    idx = None if SELECTIONS[sel] is None else np.array(SELECTIONS[sel], dtype=np.int64)
    ref = reference_grm(data, flip, maf, 1, idx)[0]
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    for block_cols in (1, 16, 230, 65536):
        g = kelpra.grm_packed_f32(packed, n, flip, maf, idx, block_cols=block_cols, threads=2)
        np.testing.assert_allclose(g, ref, atol=1e-6, rtol=0)
        g32 = kelpra.grm_packed_f32_with_stats(packed, n, flip, maf, idx, block_cols=block_cols, threads=2)[0]
        g64 = kelpra.grm_packed_f64_with_stats(packed, n, flip, maf, idx, block_cols=block_cols, threads=2)[0]
        np.testing.assert_allclose(g32, ref, atol=1e-6, rtol=0)
        np.testing.assert_allclose(g64, ref, atol=1e-12, rtol=0)


def test_stage_timing_line_and_overlap_switch_in_subprocess(tmp_path):
    # The overlap switch is read once per process.
    script = (
        "import numpy as np, kelpra\n"
        "from tests.io.plinkfix import random_codes\n"
        "from tests.stats.grm.grmref import packed_inputs, reference_grm\n"
        "codes = random_codes(np.random.default_rng(3), 120, 30)\n"
        "packed, n, flip, maf = packed_inputs(codes)\n"
        "g = kelpra.grm_packed_f32(packed, n, flip, maf, method=2, block_cols=10, threads=4)\n"
        "np.testing.assert_allclose(g, reference_grm(codes, flip, maf, 2)[0], atol=1e-6, rtol=0)\n"
    )
    outs = {}
    for overlap in ("off", "1"):
        env = dict(os.environ, KP_GRM_STREAM_OVERLAP=overlap, KP_GRM_PACKED_STAGE_TIMING="y",
                   PYTHONPATH=os.pathsep.join([ROOT] + sys.path))
        proc = subprocess.run([sys.executable, "-c", script], env=env, cwd=ROOT, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        outs[overlap] = proc.stderr
    off = outs["off"]
    assert off.startswith("GRM stage timing: decode=") and off.count("\n") == 1
    assert "decode_threads=1, blas_threads=4, overlap=off, accum=syrk" in off
    assert "row_step=10, block_target_mb=64.0, n_samples=30, full_sample=yes, threads_total=4" in off
    assert "decode_threads=2, blas_threads=2, overlap=on, accum=syrk" in outs["1"]


ERRORS = [
    (dict(n_samples=0), RuntimeError, "n_samples must be > 0"),
    (dict(method=3), RuntimeError, "unsupported method=3; expected 1 (centered) or 2 (standardized)"),
    (dict(packed=np.zeros((0, 11), np.uint8)), RuntimeError, "packed must contain at least one SNP row"),
    (dict(n_samples=40), RuntimeError, "packed second dimension mismatch: got 11, expected 10 for n_samples=40"),
    (dict(row_flip=np.zeros(3, bool)), RuntimeError, "row_flip length mismatch: got 3, expected 230"),
    (dict(row_maf=np.zeros(3, np.float32)), RuntimeError, "row_maf length mismatch: got 3, expected 230"),
    (dict(sample_indices=np.arange(10, dtype=np.int64)[::2]), TypeError, "The given array is not contiguous"),
    (dict(sample_indices=np.array([1, -2], np.int64)), RuntimeError, "sample_indices[1] must be >= 0, got -2"),
    (dict(sample_indices=np.array([41], np.int64)), RuntimeError, "sample_indices[0] out of range: 41 >= 41"),
    (dict(sample_indices=np.array([], np.int64)), RuntimeError, "sample_indices must not be empty"),
    (dict(row_maf=np.zeros(230, np.float32)), RuntimeError, "invalid centered GRM denominator: sum(2p(1-p)) <= 0"),
    (dict(row_maf=np.full(230, 1.2, np.float32)), RuntimeError,
     "invalid centered GRM denominator: sum(2p(1-p)) <= 0"),
]


@pytest.mark.parametrize("fn", ["grm_packed_f32", "grm_packed_f32_with_stats", "grm_packed_f64_with_stats"])
@pytest.mark.parametrize("change,exc,msg", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_refusals(data, fn, change, exc, msg):
    packed, n, flip, maf = packed_inputs(data)
    kw = dict(packed=packed, n_samples=n, row_flip=flip, row_maf=maf)
    kw.update(change)
    with pytest.raises(exc) as e:
        getattr(kelpra, fn)(**kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("fn", ["grm_packed_f32", "grm_packed_f32_with_stats", "grm_packed_f64_with_stats"])
def test_subset_without_variation_fails_after_the_blocks(fn):
    codes = np.array([[0, 2, 0, 3], [3, 2, 3, 0]], dtype=np.uint8)
    packed, n, flip, maf = packed_inputs(codes)
    with pytest.raises(RuntimeError, match=r"^invalid centered GRM denominator in subset path$"):
        getattr(kelpra, fn)(packed, n, flip, maf, np.array([0, 2], np.int64))
    # method 2 still divides by every row
    g = getattr(kelpra, fn)(packed, n, flip, maf, np.array([0, 2], np.int64), method=2)
    g = g if isinstance(g, np.ndarray) else g[0]
    assert (g == 0).all()


def test_bad_accumulation_mode(data, monkeypatch):
    packed, n, flip, maf = packed_inputs(data)
    monkeypatch.setenv("KP_GRM_PACKED_ACCUM", " Blas")
    with pytest.raises(RuntimeError) as e:
        kelpra.grm_packed_f32(packed, n, flip, maf)
    assert str(e.value) == "unsupported accumulation mode=' Blas', expected one of: auto, syrk, gemm"
    # the cores with statistics have no mode
    kelpra.grm_packed_f32_with_stats(packed, n, flip, maf)


@pytest.mark.parametrize("fn", ["grm_packed_f32", "grm_packed_f32_with_stats", "grm_packed_f64_with_stats"])
@pytest.mark.parametrize("every,want", [(0, [50, 100, 150, 200, 230]), (120, [150, 230]), (1000, [230])])
def test_progress_calls(data, monkeypatch, fn, every, want):
    monkeypatch.setenv("KP_GRM_BLOCK_EXACT", "1")
    packed, n, flip, maf = packed_inputs(data)
    calls = []
    getattr(kelpra, fn)(packed, n, flip, maf, block_cols=50, progress_callback=lambda d, t: calls.append((d, t)),
                        progress_every=every)
    assert calls == [(d, 230) for d in want]


@pytest.mark.parametrize("fn", ["grm_packed_f32", "grm_packed_f32_with_stats", "grm_packed_f64_with_stats"])
def test_callback_exception_becomes_runtime_error(data, fn):
    packed, n, flip, maf = packed_inputs(data)

    def cb(done, total):
        raise ValueError("stop here")

    with pytest.raises(RuntimeError) as e:
        getattr(kelpra, fn)(packed, n, flip, maf, block_cols=10, progress_callback=cb)
    assert str(e.value) == "ValueError: stop here"
    # the module stays usable
    kelpra.grm_packed_f32(packed, n, flip, maf)


@pytest.mark.parametrize("fn", ["grm_packed_f32", "grm_packed_f32_with_stats", "grm_packed_f64_with_stats"])
def test_ctrl_c_raises_keyboard_interrupt(fn, monkeypatch):
    monkeypatch.setenv("KP_GRM_BLOCK_EXACT", "1")
    rng = np.random.default_rng(2)
    codes = random_codes(rng, n_snps=4000, n_samples=400)
    packed, n, flip, maf = packed_inputs(codes)
    calls = []

    def cb(done, total):
        if not calls:
            pid = os.getpid()
            threading.Thread(target=lambda: (time.sleep(0.02), os.kill(pid, signal.SIGINT))).start()
        calls.append(done)
        time.sleep(0.002)

    with pytest.raises(KeyboardInterrupt):
        getattr(kelpra, fn)(packed, n, flip, maf, block_cols=2, threads=2, progress_callback=cb)
    assert calls and calls[-1] < 4000


@pytest.mark.parametrize("fn,sig", [
    ("grm_packed_f32", "(packed, n_samples, row_flip, row_maf, sample_indices=None, method=1, block_cols=65536, "
                       "threads=0, progress_callback=None, progress_every=0)"),
    ("grm_packed_f64_with_stats", "(packed, n_samples, row_flip, row_maf, sample_indices=None, method=1, "
                                  "block_cols=65536, threads=0, progress_callback=None, progress_every=0)"),
    ("grm_packed_bed_f32", "(prefix, method=1, maf_threshold=0.02, max_missing_rate=0.05, block_cols=65536, "
                           "threads=0, progress_callback=None, progress_every=0)"),
    ("grm_stream_bed_f32_to_npy", "(prefix, out_npy_path, method=1, maf_threshold=0.02, max_missing_rate=0.05, "
                                  "block_cols=65536, threads=0, progress_callback=None, progress_every=0, "
                                  "mmap_window_mb=None)"),
])
def test_signatures(fn, sig):
    assert getattr(kelpra, fn).__text_signature__ == sig


def test_argument_conversion_errors(data):
    packed, n, flip, maf = packed_inputs(data)
    with pytest.raises(TypeError, match="row_maf"):
        kelpra.grm_packed_f32(packed, n, flip, maf.astype(np.float64))
    with pytest.raises(TypeError, match="packed"):
        kelpra.grm_packed_f32(packed.astype(np.int16), n, flip, maf)
