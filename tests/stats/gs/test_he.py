"""Haseman-Elston heritability on packed genotypes (he_pcg_bed) against a
dense NumPy reading of the estimator, its probes, roads, errors, BLAS
thread discipline, the portable BLAS back end and stage timing."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes
from tests.stats.gs.gsref import make_fileset
from tests.stats.gs.heref import he_reference

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
N_ALL, N, M = 230, 200, 600


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    prefix, codes = make_fileset(tmp_path_factory.mktemp("he"), 3, M, N_ALL)
    packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
    flip = kelpra.bed_packed_row_flip_mask(packed, n)
    rng = np.random.default_rng(0)
    train = rng.permutation(n)[:N].astype(np.int64)
    dose = np.choose(codes, [0.0, 0.0, 1.0, 2.0])
    y = 0.3 * dose[:50, train].T @ rng.normal(size=50) + rng.normal(size=N) + 4.0
    cov_all = rng.normal(size=(n, 2))
    return dict(prefix=prefix, codes=codes, packed=packed, maf=maf, flip=flip, n=n, train=train, y=y,
                cov_all=cov_all)


def payload(d):
    return dict(packed=d["packed"], packed_n_samples=d["n"], maf=d["maf"], row_flip=d["flip"])


KEEP = np.arange(M) % 4 != 2
SLOTS = {0: "sigma_g2", 1: "sigma_e2", 2: "h2", 8: "ypkpy", 9: "ypy", 11: "trace_pkp2"}


@pytest.mark.parametrize("cov", ["none", "gathered", "in_order"])
@pytest.mark.parametrize("use_train_maf", [True, False])
@pytest.mark.parametrize("keep", [False, True])
def test_exact_traces_match_dense_reference(data, cov, use_train_maf, keep):
    x_cov = {"none": None, "gathered": data["cov_all"], "in_order": data["cov_all"][data["train"]]}[cov]
    rows = np.flatnonzero(KEEP) if keep else np.arange(M)
    ref = he_reference(data["codes"][rows], data["maf"][rows], data["flip"][rows], data["train"], data["y"],
                       None if x_cov is None else data["cov_all"][data["train"]], use_train_maf)
    r = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], site_keep=KEEP if keep else None,
                          exact_trace_debug=True, use_train_maf=use_train_maf, x_cov=x_cov, threads=2)
    assert len(r) == 12 and r[4] == 1 and r[6] == ref["m"]
    assert 0 < r[2] < 1
    for slot, key in SLOTS.items():
        assert r[slot] == pytest.approx(ref[key], rel=1e-4), key
    assert r[7] == pytest.approx(ref["trace_pkp2_raw"], rel=1e-4)
    assert r[10] == pytest.approx(ref["sigma_e2"] / ref["sigma_g2"], rel=2e-4)
    assert r[3] is True and r[5] < 1e-10


def test_probe_signs(tf):
    plus = [1.0 if c == "+" else -1.0 for c in "+--++--+-+-+"]
    assert tf.he_probe_signs(20260512, 0, 12).tolist() == plus
    assert tf.he_probe_signs(20260512, 1, 12).tolist() == [1.0 if c == "+" else -1.0 for c in "-+-+-++---++"]
    # A sign depends on the seed, the probe and the position only.
    assert tf.he_probe_signs(20260512, 0, 40)[:12].tolist() == plus


def test_probe_batches_and_hutchinson_accuracy(data):
    kw = dict(trace_samples=20, seed=99, use_train_maf=False)
    base = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], trace_probe_batch=64, **kw)
    for batch in (1, 7):
        r = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], trace_probe_batch=batch, threads=3, **kw)
        for a, b in zip(r, base):
            assert a == pytest.approx(b, rel=1e-5)
    exact = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], exact_trace_debug=True)
    est = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], trace_samples=400)
    assert est[7] == pytest.approx(exact[7], rel=0.10)
    assert est[8] == exact[8] and est[9] == exact[9]
    # One unit probe more than the limit falls back to Hutchinson probes.
    small = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], exact_trace_debug=True,
                              exact_trace_max_n=N - 1, trace_samples=32)
    default = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"])
    assert small == default


def test_null_trait_gives_no_genetic_variance(data):
    ref = he_reference(data["codes"], data["maf"], data["flip"], data["train"], data["y"])
    # A trait along the direction of least relationship: no genetic signal at all.
    w, v = np.linalg.eigh(ref["PKP"])
    inside = [k for k in range(N) if abs(v[:, k].sum()) < 1e-6]
    y = 5.0 + 3.0 * v[:, inside[0]]
    r = kelpra.he_pcg_bed(data["prefix"], data["train"], y, exact_trace_debug=True)
    assert r[0] == 0.0 and r[2] == 0.0 and r[10] == float("inf") and r[1] > 0
    t1, dof, b1, b2 = ref["trace_pkp"], N - 1.0, r[8], r[9]
    assert r[1] == pytest.approx((t1 * b1 + dof * b2) / (t1 ** 2 + dof ** 2), rel=1e-4)
    assert r[3] is False


def psd_case(tf):
    """Ten training samples, one row whose genotypes follow the first probe's
    signs, three covariates orthogonal to it: one probe sees all of PKP."""
    n = 10
    seed = next(s for s in range(1000) if tf.he_probe_signs(s, 0, n).sum() == 0)
    v = tf.he_probe_signs(seed, 0, n).astype(np.float64)
    codes = np.where(v > 0, 0, 3).astype(np.uint8)[None, :]
    rng = np.random.default_rng(4)
    basis = np.column_stack([np.ones(n), v])
    cov = rng.normal(size=(n, 3))
    cov -= basis @ np.linalg.lstsq(basis, cov, rcond=None)[0]
    return dict(packed=pack_codes(codes), packed_n_samples=n, maf=np.array([0.5], np.float32),
                row_flip=np.zeros(1, bool)), seed, cov


def test_projection_covariate_and_trace_errors(data, tf):
    tr, y, p = data["train"], data["y"], data["prefix"]
    pay = payload(data)
    cases = [
        (dict(train_sample_indices=tr[:3], y_train=y[:3], x_cov=data["cov_all"][tr[:3]]),
         "HE projection requires n > rank(X): n=3, p(with intercept)=3"),
        (dict(train_sample_indices=tr[:1], y_train=y[:1]), "HE projection requires n > rank(X): n=1, p(with intercept)=1"),
        (dict(x_cov=np.column_stack([data["cov_all"][:, 0], np.zeros(N_ALL)])),
         "HE covariate projection failed: X'X is singular or ill-conditioned (p=3)"),
        (dict(x_cov=np.zeros((N, 0))), "x_cov must have at least one column"),
        (dict(x_cov=np.zeros((17, 2))), f"x_cov rows mismatch: got 17, expected either n_samples={N_ALL} or n_train={N}"),
        (dict(x_cov=np.where(np.arange(N_ALL)[:, None] == 5, np.nan, data["cov_all"])),
         "x_cov contains non-finite values"),
    ]
    # Every training sample missing at every row: K = 0, so tr(PKP) = 0.
    missing = np.full_like(data["packed"], 0x55)
    cases.append((dict(pay, prefix="", packed=missing, use_train_maf=False),
                  "estimated Tr(PKP) is invalid: 0. Try increasing trace_samples."))
    for over, msg in cases:
        kw = dict(prefix=p, train_sample_indices=tr, y_train=y)
        kw.update(over)
        with pytest.raises(RuntimeError) as e:
            kelpra.he_pcg_bed(**kw)
        assert str(e.value) == msg
    pay1, seed, cov = psd_case(tf)
    with pytest.raises(RuntimeError) as e:
        kelpra.he_pcg_bed("", np.arange(10), np.arange(10.0), trace_samples=1, seed=seed, x_cov=cov, **pay1)
    m = re.fullmatch(r"Tr\(\(PKP\)\^2\) stochastic estimate violates PSD bound too much: raw=(\d+\.?\d*), "
                     r"adjusted=(\d+\.?\d*)\. Increase trace_samples\.", str(e.value))
    assert m, str(e.value)
    raw, adj = float(m.group(1)), float(m.group(2))
    assert adj > 1.05 * raw


def test_argument_errors_in_order(data):
    tr, y, p = data["train"], data["y"], data["prefix"]
    pay = payload(data)
    cases = [
        (dict(trace_samples=0, prefix="/nonexistent"), "trace_samples must be > 0"),
        (dict(trace_probe_batch=0), "trace_probe_batch must be > 0"),
        (dict(max_iter=0), "max_iter must be > 0"),
        (dict(tol=0.0, prefix="/nonexistent"), "tol must be finite and > 0"),
        (dict(std_eps=np.inf), "std_eps must be finite and > 0"),
        (dict(maf=data["maf"]), "he_pcg_bed: packed payload path requires `packed` argument."),
        (dict(packed=data["packed"], maf=data["maf"]), "he_pcg_bed: packed payload path requires `row_flip` argument."),
        (dict(pay, packed_n_samples=0), "he_pcg_bed: packed payload path requires packed_n_samples > 0."),
        (dict(pay, maf=data["maf"][:9]), f"maf length mismatch: got 9, expected {M}"),
        (dict(site_keep=np.zeros(M, bool)), "No SNPs remained after applying site_keep mask."),
        (dict(train_sample_indices=np.array([], np.int64), y_train=y[:0]), "train_sample_indices must not be empty."),
        (dict(y_train=y[:5]), f"y_train length mismatch: got 5, expected {N}"),
        (dict(pay, maf=np.where(np.arange(M) == 7, np.nan, data["maf"]).astype(np.float32)),
         "row_maf contains non-finite values"),
        (dict(pay, maf=np.zeros(M, np.float32), use_train_maf=False), "No effective SNPs after std_eps filtering"),
    ]
    for over, msg in cases:
        kw = dict(prefix=p, train_sample_indices=tr, y_train=y)
        kw.update(over)
        with pytest.raises(RuntimeError) as e:
            kelpra.he_pcg_bed(**kw)
        assert str(e.value) == msg, over


def test_kept_rows_take_maf_as_given(data):
    # maf 0.7 on an unflipped kept row stays 0.7; on a flipped row it reads as 0.3.
    maf = data["maf"].copy()
    maf[:40] = 0.7
    keep = KEEP
    rows = np.flatnonzero(keep)
    r = kelpra.he_pcg_bed("", data["train"], data["y"], site_keep=keep, use_train_maf=False, exact_trace_debug=True,
                          **dict(payload(data), maf=maf))
    ref = he_reference(data["codes"][rows], maf[rows], data["flip"][rows], data["train"], data["y"],
                       use_train_maf=False)
    for slot, key in SLOTS.items():
        assert r[slot] == pytest.approx(ref[key], rel=1e-4), key


def test_payload_road_and_blas_thread_count(data):
    kw = dict(trace_samples=40, trace_probe_batch=16)
    before = kelpra.vexo_blas_get_num_threads()
    a = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], blas_threads=3, **kw)
    assert kelpra.vexo_blas_get_num_threads() == before
    b = kelpra.he_pcg_bed("ignored", data["train"], data["y"], **payload(data), **kw)
    assert kelpra.vexo_blas_get_num_threads() == before
    assert a == pytest.approx(b, rel=1e-6)
    c = kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], threads=4, **kw)
    assert kelpra.vexo_blas_get_num_threads() == before
    assert c == pytest.approx(b, rel=1e-5)
    with pytest.raises(RuntimeError):
        kelpra.he_pcg_bed(data["prefix"], data["train"], data["y"], blas_threads=3, site_keep=np.zeros(M, bool))
    assert kelpra.vexo_blas_get_num_threads() == before


BACKEND_SCRIPT = r"""
import sys, json, numpy as np, kelpra
prefix = sys.argv[1]
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
rng = np.random.default_rng(2)
y = rng.normal(size=n)
cov = rng.normal(size=(n, 2))
out = [kelpra.he_pcg_bed(prefix, np.arange(n), y, x_cov=cov, threads=t, trace_samples=48, trace_probe_batch=24,
                         block_rows=100) for t in (0, 3)]
print(json.dumps([kelpra.vexo_sgemm_backend(), out]))
"""


def test_portable_blas_back_end_matches_openblas(data, tmp_path):
    import json
    res = {}
    for backend in ("openblas", "vexo"):
        env = dict(os.environ, KP_VEXO_BLAS_BACKEND=backend)
        p = subprocess.run([sys.executable, "-c", BACKEND_SCRIPT, data["prefix"]], env=env, cwd=ROOT, check=True,
                           capture_output=True, text=True)
        res[backend] = json.loads(p.stdout)
    assert res["vexo"][0] != res["openblas"][0]
    for a, b in zip(res["vexo"][1], res["openblas"][1]):
        assert a == pytest.approx(b, rel=1e-4)


TIMING_SCRIPT = r"""
import sys, numpy as np, kelpra
prefix = sys.argv[1]
packed, _, maf, _, n = kelpra.load_bed_2bit_packed(prefix)
kelpra.he_pcg_bed(prefix, np.arange(n), np.random.default_rng(1).normal(size=n), trace_samples=100,
                  trace_probe_batch=10)
"""


def test_stage_timing_lines(data):
    env = dict(os.environ, KP_GS_HE_STAGE_TIMING="yes", KP_GS_HE_STAGE_LOG_EVERY="4")
    p = subprocess.run([sys.executable, "-c", TIMING_SCRIPT, data["prefix"]], env=env, cwd=ROOT, check=True,
                       capture_output=True, text=True)
    sec = r"\d+\.\d{3}s \(\d+\.\d%\)"
    line = re.compile(rf"HE stage timing (stage=train_maf|stage=trace|final) batch=(\d+)/(\d+) train_maf={sec} "
                      rf"decode={sec} xmul={sec} xtmul={sec} trace={sec} other={sec} total=\d+\.\d{{3}}s$")
    got = [line.match(x) for x in p.stderr.splitlines()]
    assert all(got), p.stderr
    assert [(m.group(1), int(m.group(2)), int(m.group(3))) for m in got] == [
        ("stage=train_maf", 0, 0), ("stage=trace", 4, 10), ("stage=trace", 8, 10), ("stage=trace", 10, 10),
        ("final", 10, 10)]
