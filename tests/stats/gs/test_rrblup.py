"""rrBLUP by conjugate gradients on packed genotypes (rrblup_pcg_bed) against
a dense NumPy ridge solve, its two genotype roads, kernel forms and thread
counts, argument errors, progress, Ctrl+C and stage timing."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kelpra
from tests.stats.gs.gsref import make_fileset, standardize_maf, standardized

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
N_TRAIN, N_TEST, M = 300, 12, 800


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    prefix, codes = make_fileset(tmp_path_factory.mktemp("rr"), 26, M, N_TRAIN + N_TEST)
    packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
    flip = kelpra.bed_packed_row_flip_mask(packed, n)
    rng = np.random.default_rng(5)
    perm = rng.permutation(N_TRAIN + N_TEST)
    train, test = perm[:N_TRAIN].astype(np.int64), perm[N_TRAIN:].astype(np.int64)
    y = rng.normal(size=N_TRAIN) + 3.0
    return dict(prefix=prefix, codes=codes, packed=packed, maf=maf, flip=flip, n=n, train=train, test=test, y=y)


def reference(d, lam, keep=None):
    maf, flip, codes = d["maf"], d["flip"], d["codes"]
    if keep is not None:
        maf = np.clip(maf[keep], 0, 0.5)
        flip, codes = flip[keep], codes[keep]
    mean, inv = standardize_maf(maf)
    z = standardized(codes, flip, mean, inv)          # (m, n) float32
    xs = z[:, d["train"]].T.astype(np.float64)
    y = d["y"]
    beta = np.linalg.solve(xs.T @ xs + lam * np.eye(xs.shape[1]), xs.T @ (y - y.mean()))
    return z, beta


def payload(d):
    return dict(packed=d["packed"], packed_n_samples=d["n"], maf=d["maf"], row_flip=d["flip"])


KEEP = np.arange(M) % 3 != 1


@pytest.mark.parametrize("keep,local", [(None, None), (KEEP, [2, 0, 2]), (None, []), (KEEP, None)])
def test_matches_dense_ridge_solve(data, keep, local):
    lam = 250.0
    z, beta_ref = reference(data, lam, None if keep is None else np.flatnonzero(keep))
    loc = None if local is None else np.array(local, np.int64)
    r = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], test_sample_indices=data["test"],
                              train_pred_local_indices=loc, site_keep=keep, lambda_value=lam, tol=1e-8,
                              max_iter=2000)
    train_pred, test_pred, h2tv, conv, iters, rel, n_poly, h2l, mean_diag, beta = r
    assert conv and 0 < iters < 2000 and rel <= 1e-8
    assert beta.dtype == np.float32 and beta.shape == beta_ref.shape
    np.testing.assert_allclose(beta, beta_ref, rtol=1e-3, atol=1e-3 * np.abs(beta_ref).max())
    assert np.isnan(h2tv)
    assert n_poly == int((standardize_maf(data["maf"] if keep is None else data["maf"][keep])[1] > 0).sum())
    # Predictions from the returned effects: test in float64, training in float32.
    b64 = beta.astype(np.float64)
    ybar = data["y"].mean()
    assert test_pred.dtype == np.float64
    np.testing.assert_allclose(test_pred, ybar + z[:, data["test"]].T.astype(np.float64) @ b64, rtol=0, atol=1e-5)
    all_train = np.float32(ybar) + (z[:, data["train"]].T @ beta).astype(np.float32)
    want = all_train if local is None else all_train[np.array(local, np.int64)]
    assert train_pred.dtype == np.float64 and train_pred.shape == want.shape
    np.testing.assert_allclose(train_pred, want, rtol=0, atol=2e-5)
    # The diagonal summaries: mean squared standardised value per training sample and row.
    zt = z[:, data["train"]].astype(np.float64)
    md = (zt ** 2).sum() / (N_TRAIN * n_poly)
    assert mean_diag == pytest.approx(md, rel=1e-6)
    assert h2l == pytest.approx(md / (lam / n_poly + md), rel=1e-6)


def test_trainvar_and_local_picks(data):
    kw = dict(test_sample_indices=data["test"], lambda_value=50.0, tol=1e-7, max_iter=500)
    full = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], compute_trainvar=True, **kw)
    loc = np.array([7, 3], np.int64)
    picked = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], train_pred_local_indices=loc,
                                   compute_trainvar=True, **kw)
    alone = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], train_pred_local_indices=loc, **kw)
    np.testing.assert_array_equal(picked[0], full[0][loc])
    np.testing.assert_allclose(alone[0], full[0][loc], rtol=0, atol=1e-5)
    pred = full[0]
    g, e = pred - data["y"].mean(), data["y"] - pred
    vg, ve = g.var(ddof=1), e.var(ddof=1)
    assert full[2] == pytest.approx(vg / (vg + ve), rel=1e-9)
    assert np.isnan(alone[2])


def test_payload_road_and_thread_counts_agree(data):
    kw = dict(test_sample_indices=data["test"], lambda_value=100.0, tol=1e-6, max_iter=300, block_rows=97)
    ref = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], **kw)
    road = kelpra.rrblup_pcg_bed("unused", data["train"], data["y"], **payload(data), **kw)
    for a, b in zip(ref, road):
        np.testing.assert_array_equal(a, b)
    for threads in (1, 4):
        r = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], threads=threads, blas_threads=2, **kw)
        assert r[3] == ref[3] and r[6] == ref[6]
        for slot in (0, 1, 9):
            np.testing.assert_allclose(r[slot], ref[slot], rtol=1e-4, atol=1e-4 * np.abs(ref[slot]).max())


MODE_SCRIPT = r"""
import sys, numpy as np, kelpra
prefix, out = sys.argv[1], sys.argv[2]
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
rng = np.random.default_rng(3)
train = rng.permutation(n)[:n - 10].astype(np.int64)
test = np.setdiff1d(np.arange(n), train).astype(np.int64)
y = rng.normal(size=train.size)
res = {}
for threads in (0, 2, 4):
    r = kelpra.rrblup_pcg_bed(prefix, train, y, test_sample_indices=test, lambda_value=400.0, tol=1e-10,
                              max_iter=25, threads=threads, blas_threads=1)
    res[f"t{threads}_train"], res[f"t{threads}_test"], res[f"t{threads}_beta"] = r[0], r[1], r[9]
np.savez(out, **res)
"""


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    # 4,000 rows x 300 training samples: blocks of 1.2 million values take the parallel row kernels.
    prefix, _ = make_fileset(tmp_path_factory.mktemp("wide"), 27, 4000, 310)
    return prefix


def test_kernel_modes_agree_and_rows_mode_is_thread_invariant(wide, tmp_path):
    outs = {}
    for mode in ("rows", "Columns", "blas", "auto"):
        env = dict(os.environ, KP_GS_PCG_XTMUL_KERNEL=mode)
        out = tmp_path / f"{mode}.npz"
        subprocess.run([sys.executable, "-c", MODE_SCRIPT, wide, str(out)], check=True, env=env, cwd=ROOT)
        outs[mode] = np.load(out)
    ref = outs["blas"]
    for mode, o in outs.items():
        for key in ref.files:
            scale = np.abs(ref[key]).max()
            np.testing.assert_allclose(o[key], ref[key], rtol=1e-4, atol=1e-4 * scale, err_msg=f"{mode} {key}")
    rows = outs["rows"]
    for part in ("train", "test", "beta"):
        np.testing.assert_array_equal(rows[f"t2_{part}"], rows[f"t4_{part}"])


def test_constant_trait_and_monomorphic_rows(data):
    y = np.full(N_TRAIN, 2.5)
    calls = []
    r = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], y, test_sample_indices=data["test"],
                              compute_trainvar=True, max_iter=9, progress_callback=lambda *a: calls.append(a))
    assert r[3] is True and r[4] == 0 and r[5] == 0.0
    assert not r[9].any() and np.isnan(r[2])
    np.testing.assert_array_equal(r[0], np.float64(np.float32(2.5)))
    np.testing.assert_array_equal(r[1], 2.5)
    assert calls == [(0, 9, 0.0)]
    # Every row without variance: nothing to fit, summaries undefined.
    zero = dict(payload(data), maf=np.zeros(M, np.float32))
    r = kelpra.rrblup_pcg_bed("", data["train"], data["y"], **zero)
    assert r[6] == 0 and r[4] == 0 and np.isnan(r[7]) and np.isnan(r[8]) and not r[9].any()
    np.testing.assert_allclose(r[0], np.float32(data["y"].mean()))


def test_nan_maf_rows_decode_to_zero(data):
    maf = data["maf"].copy()
    maf[[4, 9]] = [np.nan, np.inf]
    kw = dict(lambda_value=80.0, tol=1e-8, max_iter=1000)
    r = kelpra.rrblup_pcg_bed("", data["train"], data["y"], **dict(payload(data), maf=maf), **kw)
    keep = np.ones(M, bool)
    keep[[4, 9]] = False
    s = kelpra.rrblup_pcg_bed("", data["train"], data["y"], site_keep=keep, **payload(data), **kw)
    assert r[6] == s[6] == int((standardize_maf(data["maf"][keep])[1] > 0).sum())
    assert r[9][4] == 0 and r[9][9] == 0
    np.testing.assert_allclose(np.delete(r[9], [4, 9]), s[9], rtol=1e-4, atol=1e-6)


def bad_cases(d):
    tr, y, p = d["train"], d["y"], d["prefix"]
    pay = payload(d)
    f32, b = np.float32, bool
    return [
        (dict(max_iter=0, prefix="/nonexistent"), RuntimeError, "max_iter must be > 0"),
        (dict(tol=np.nan), RuntimeError, "tol must be finite and > 0"),
        (dict(tol=0.0), RuntimeError, "tol must be finite and > 0"),
        (dict(std_eps=-1.0), RuntimeError, "std_eps must be finite and > 0"),
        (dict(lambda_value=-1e-300), RuntimeError, "lambda_value must be finite and >= 0"),
        (dict(lambda_value=np.inf), RuntimeError, "lambda_value must be finite and >= 0"),
        (dict(maf=d["maf"]), RuntimeError, "rrblup_pcg_bed: packed payload path requires `packed` argument."),
        (dict(packed=d["packed"]), RuntimeError, "rrblup_pcg_bed: packed payload path requires `maf` argument."),
        (dict(packed=d["packed"], maf=d["maf"]), RuntimeError,
         "rrblup_pcg_bed: packed payload path requires `row_flip` argument."),
        (dict(pay, packed_n_samples=0), RuntimeError,
         "rrblup_pcg_bed: packed payload path requires packed_n_samples > 0."),
        (dict(pay, packed=np.zeros((0, 78), np.uint8)), RuntimeError, "No SNP rows found in BED input."),
        (dict(pay, packed_n_samples=13), RuntimeError, "packed second dimension mismatch: got 78, expected 4"),
        (dict(pay, maf=d["maf"][:5]), RuntimeError, f"maf length mismatch: got 5, expected {M}"),
        (dict(pay, row_flip=d["flip"][1:]), RuntimeError, f"row_flip length mismatch: got {M - 1}, expected {M}"),
        (dict(site_keep=np.ones(3, b)), RuntimeError, f"site_keep length mismatch: got 3, expected {M}"),
        (dict(site_keep=np.zeros(M, b)), RuntimeError, "No SNPs remained after applying site_keep mask."),
        (dict(train_sample_indices=np.array([], np.int64)), RuntimeError, "train_sample_indices must not be empty."),
        (dict(train_sample_indices=np.array([0, -2], np.int64)), RuntimeError,
         "train_sample_indices[1] must be >= 0, got -2"),
        (dict(train_sample_indices=tr[:4], y_train=y[:3]), RuntimeError, "y_train length mismatch: got 3, expected 4"),
        (dict(y_train=np.where(np.arange(N_TRAIN) == 7, np.inf, y)), RuntimeError,
         "y_train contains non-finite values."),
        (dict(test_sample_indices=np.array([312], np.int64)), RuntimeError,
         "test_sample_indices[0] out of range: 312 >= 312"),
        (dict(train_pred_local_indices=np.array([N_TRAIN], np.int64)), RuntimeError,
         f"train_pred_local_indices[0] out of range: {N_TRAIN} >= {N_TRAIN}"),
        (dict(train_sample_indices=np.arange(2 * N_TRAIN, dtype=np.int64)[::2], ), TypeError,
         "The given array is not contiguous"),
        (dict(test_sample_indices=d["test"].astype(np.int32)), TypeError, "test_sample_indices"),
        (dict(maf=d["maf"].astype(np.float64), packed=d["packed"]), TypeError, "maf"),
    ]


def test_argument_errors_in_order(data):
    base = dict(prefix=data["prefix"], train_sample_indices=data["train"], y_train=data["y"], max_iter=3)
    for over, kind, msg in bad_cases(data):
        with pytest.raises(kind) as e:
            kelpra.rrblup_pcg_bed(**dict(base, **over))
        assert (str(e.value) == msg) if kind is RuntimeError else (msg in str(e.value)), (over, str(e.value))


def test_missing_fileset_passes_the_loader_error(tmp_path):
    with pytest.raises(RuntimeError):
        kelpra.rrblup_pcg_bed(str(tmp_path / "none"), np.array([0]), np.array([1.0]))


def test_edge_values_that_run(data):
    kw = dict(train_sample_indices=data["train"], y_train=data["y"], max_iter=4)
    a = kelpra.rrblup_pcg_bed(data["prefix"], lambda_value=-0.0, tol=1e-300, **kw)
    b = kelpra.rrblup_pcg_bed(data["prefix"], lambda_value=1e-8, tol=1e-12, **kw)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    assert a[1].dtype == np.float64 and a[1].shape == (0,)
    # A strided y_train is copied, not refused.
    y2 = np.repeat(data["y"], 2)[::2]
    c = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], y2, max_iter=4, lambda_value=1e-8)
    np.testing.assert_array_equal(c[9], a[9])


@pytest.mark.parametrize("arity", [3, 2])
def test_progress_reports(data, arity):
    seen = []
    cb = (lambda d, t, r: seen.append((d, t, r))) if arity == 3 else (lambda d, t: seen.append((d, t)))
    r = kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], tol=1e-30, max_iter=12, lambda_value=1.0,
                              progress_callback=cb, progress_every=5)
    assert r[4] == 12 and not r[3]
    assert [s[:2] for s in seen] == [(0, 12), (5, 12), (10, 12), (12, 12)]
    if arity == 3:
        assert all(isinstance(s[2], float) and s[2] > 0 for s in seen)


def test_callback_exception_becomes_runtime_error(data):
    def cb(done, total, rel):
        if done == 2:
            raise ValueError("x")

    before = kelpra.vexo_blas_get_num_threads()
    with pytest.raises(RuntimeError) as e:
        kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], tol=1e-30, max_iter=10,
                              progress_callback=cb, blas_threads=3)
    assert str(e.value) == "ValueError: x"
    assert kelpra.vexo_blas_get_num_threads() == before


@pytest.fixture(scope="module")
def long_payload():
    rng = np.random.default_rng(9)
    n, m = 400, 150_000
    packed = rng.integers(0, 256, size=(m, n // 4), dtype=np.uint8)
    return dict(packed=packed, packed_n_samples=n, maf=np.full(m, 0.3, np.float32), row_flip=np.zeros(m, bool)), \
        np.arange(n, dtype=np.int64), rng.normal(size=n)


@pytest.mark.parametrize("threads", [0, 4])
@pytest.mark.parametrize("with_callback", [False, True])
def test_ctrl_c_stops_the_solve(long_payload, threads, with_callback):
    pay, train, y = long_payload
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    before = kelpra.vexo_blas_get_num_threads()
    sent = []

    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.4, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as e:
            kelpra.rrblup_pcg_bed("", train, y, tol=1e-30, max_iter=1_000_000, threads=threads, blas_threads=2,
                                  lambda_value=1.0, block_rows=512,
                                  progress_callback=(lambda d, t, r: None) if with_callback else None, **pay)
        stopped = time.perf_counter()
    finally:
        timer.cancel()
        timer.join()
    assert sent, "the call ended before the interrupt was sent"
    assert str(e.value) == "Interrupted by user (Ctrl+C)."
    assert stopped - sent[0] < 2.0
    assert kelpra.vexo_blas_get_num_threads() == before


def test_blas_thread_count_restored(data):
    before = kelpra.vexo_blas_get_num_threads()
    for bt in (0, 3):
        kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], max_iter=3, blas_threads=bt)
        assert kelpra.vexo_blas_get_num_threads() == before
    with pytest.raises(RuntimeError):
        kelpra.rrblup_pcg_bed(data["prefix"], data["train"], data["y"], max_iter=3, blas_threads=3,
                              site_keep=np.zeros(M, bool))
    assert kelpra.vexo_blas_get_num_threads() == before


TIMING_SCRIPT = r"""
import sys, numpy as np, kelpra
prefix = sys.argv[1]
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
y = np.random.default_rng(1).normal(size=n)
kelpra.rrblup_pcg_bed(prefix, np.arange(n, dtype=np.int64), y, tol=1e-30, max_iter=5)
"""

SEC = r"\d+\.\d{3}s \(\d+\.\d%\)"


def test_stage_timing_lines(data):
    env = dict(os.environ, KP_GS_PCG_STAGE_TIMING="Y", KP_GS_PCG_STAGE_LOG_EVERY=" 2 ")
    p = subprocess.run([sys.executable, "-c", TIMING_SCRIPT, data["prefix"]], env=env, cwd=ROOT, check=True,
                       capture_output=True, text=True)
    lines = p.stderr.splitlines()
    pre = re.compile(rf"rrBLUP-PCG pre-pass timing decode={SEC} rhs={SEC} diag={SEC} other={SEC} total=\d+\.\d{{3}}s$")
    it = re.compile(rf"rrBLUP-PCG stage timing (final )?iter=(\d+)/5 decode={SEC} xmul={SEC} xtmul={SEC} "
                    rf"update={SEC} callback={SEC} total=\d+\.\d{{3}}s$")
    assert pre.match(lines[0]), lines[0]
    iters = [it.match(line) for line in lines[1:]]
    assert all(iters), lines
    assert [(m.group(1) is not None, int(m.group(2))) for m in iters] == \
        [(False, 0), (False, 2), (False, 4), (False, 5), (True, 5)]
