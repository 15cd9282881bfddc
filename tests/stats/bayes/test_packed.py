"""The samplers on the packed matrix: the predecoded route against the dense
samplers on the NumPy-decoded matrix, the streaming route (subprocesses with
predecoding switched off), the settings and the OpenBLAS thread count."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import pack_codes

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MODELS = {"A": (kelpra.bayesa_packed, kelpra.bayesa), "B": (kelpra.bayesb_packed, kelpra.bayesb),
          "Cpi": (kelpra.bayescpi_packed, kelpra.bayescpi)}
NAMES = {"A": "BayesA", "B": "BayesB", "Cpi": "BayesCpi"}


def make_data(ns=37, m=23, seed=1):
    rng = np.random.default_rng(seed)
    codes = rng.choice(np.array([0, 1, 2, 3], dtype=np.uint8), size=(m, ns), p=[0.4, 0.1, 0.3, 0.2])
    codes[3] = 1  # every call missing
    maf = rng.uniform(0.1, 0.5, m).astype(np.float32)
    return dict(packed=pack_codes(codes), n_samples=ns, row_flip=rng.random(m) < 0.4, row_maf=maf,
                row_mean=(2 * maf).astype(np.float32),
                row_inv_sd=(1.0 / np.sqrt(2 * maf * (1 - maf))).astype(np.float32)), codes


def decode(codes, flip, mean, inv_sd, idx):
    """(dosage - mean) * inv_sd in float32, missing 0, widened to float64."""
    c = codes[:, idx]
    dose = np.select([c == 0, c == 2, c == 3], [0.0, 1.0, 2.0], 0.0).astype(np.float32)
    dose = np.where(flip[:, None], np.float32(2) - dose, dose)
    z = (dose - mean[:, None]) * inv_sd[:, None]
    return np.where(c == 1, np.float32(0), z).astype(np.float32).astype(np.float64)


def selections(ns):
    rng = np.random.default_rng(5)
    return {"identity": np.arange(ns), "permuted": rng.permutation(ns)[:30],
            "repeated": np.array([0, 0, 3, 5, 5, 5, 9, 1, 2, 30, 36, 36])}


def packed_args(data, idx, seed=7, n_iter=40, burnin=10, x=None):
    rng = np.random.default_rng(seed)
    y = rng.normal(size=len(idx))
    return y, dict(data, sample_indices=np.asarray(idx, dtype=np.int64), x=x, n_iter=n_iter, burnin=burnin, seed=11)


def same(a, b):
    for u, v in zip(a, b):
        np.testing.assert_array_equal(np.asarray(u), np.asarray(v))


@pytest.mark.parametrize("model", list(MODELS))
@pytest.mark.parametrize("sel", ["identity", "permuted", "repeated"])
def test_predecoded_run_equals_dense_twin(model, sel):
    data, codes = make_data()
    idx = selections(37)[sel]
    y, kw = packed_args(data, idx)
    if sel == "permuted":
        kw["x"] = np.column_stack([np.ones(len(idx)), np.linspace(-1, 1, len(idx))])
    packed_fn, dense_fn = MODELS[model]
    got = packed_fn(y, **kw)
    m = decode(codes, data["row_flip"], data["row_mean"], data["row_inv_sd"], idx)
    want = dense_fn(y, m, x=kw["x"], n_iter=40, burnin=10, seed=11)
    same(got, want)


def test_entry_checks_in_order():
    data, _ = make_data(ns=5, m=4)
    y = np.zeros(3)
    idx = np.array([0, 1, 2], dtype=np.int64)
    f = kelpra.bayesb_packed

    def err(exc=ValueError, **over):
        kw = dict(data, sample_indices=idx)
        kw.update(over)
        yy = kw.pop("y", y)
        with pytest.raises(exc) as e:
            f(yy, **kw)
        return str(e.value)

    assert err(n_iter=5, burnin=5) == "n_iter must be > burnin"
    assert err(n_samples=0, packed=np.zeros((4, 7), np.uint8)) == "n_samples must be > 0"
    assert err(packed=np.zeros((4, 3), np.uint8)) == \
        "packed second dimension mismatch: got 3, expected 2 for n_samples=5"
    assert err(row_mean=data["row_mean"][:3], packed=np.zeros((4, 3), np.uint8)).startswith("packed second")
    assert err(row_mean=data["row_mean"][:3]) == "row_flip/row_maf/row_mean/row_inv_sd length must match packed rows"
    assert err(sample_indices=np.array([2, -1])) == "sample_indices[1] must be >= 0, got -1"
    assert err(sample_indices=np.array([5, -1])) == "sample_indices[0] out of range: 5 >= 5"
    assert err(sample_indices=np.array([0, 1, 2, 3])) == "sample_indices length mismatch: got 4, expected len(y)=3"
    assert err(x=np.ones((4, 1))) == "X rows must match len(y)"
    assert err(sample_indices=np.array([1]), y=np.zeros(1)) == "n must be > 1"
    strided = np.arange(6, dtype=np.int64)[::2]
    assert err(TypeError, sample_indices=strided) == "The given array is not contiguous"
    with pytest.raises(TypeError):
        f(y, **dict(data, sample_indices=None))


def test_fortran_packed_and_repeated_samples():
    data, _ = make_data(ns=4, m=6, seed=3)
    y, kw = packed_args(data, [0, 0, 3])
    a = kelpra.bayesa_packed(y, **kw)
    kw["packed"] = np.asfortranarray(kw["packed"])
    same(a, kelpra.bayesa_packed(y, **kw))


def test_failing_draw_gives_dense_text_when_predecoded():
    data, _ = make_data()
    y, kw = packed_args(data, np.arange(37))
    y[4] = np.nan
    for model, (f, _) in MODELS.items():
        with pytest.raises(ValueError) as e:
            f(y, **kw)
        assert NAMES[model] in str(e.value) and "packed" not in str(e.value)


STREAM_SCRIPT = r"""
import json, sys, numpy as np, kelpra
sys.path.insert(0, sys.argv[1])
from tests.stats.bayes.test_packed import MODELS, make_data, packed_args, selections
data, codes = make_data()
out = {}
for model, (f, _) in MODELS.items():
    for sel in ("identity", "permuted"):
        idx = selections(37)[sel]
        y, kw = packed_args(data, idx)
        if sel == "permuted":
            kw["x"] = np.column_stack([np.ones(len(idx)), np.linspace(-1, 1, len(idx))])
        runs = [f(y, **dict(kw, threads=t)) for t in (0, 4)]
        out[model + sel] = [[np.asarray(v).tolist() for v in r] for r in runs]
    y, kw = packed_args(data, np.arange(37))
    kw["x"] = np.zeros((37, 0))
    out[model + "q0"] = [[np.asarray(v).tolist() for v in f(y, **kw)]]
    y[4] = np.nan
    try:
        f(y, **kw)
        out[model + "fail"] = None
    except ValueError as e:
        out[model + "fail"] = str(e)
print(json.dumps(out))
"""


def run_script(script, env_extra, *args):
    env = dict(os.environ, **env_extra)
    p = subprocess.run([sys.executable, "-c", script, ROOT, *args], env=env, cwd=ROOT, capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


@pytest.fixture(scope="module")
def streamed():
    return {rb: run_script(STREAM_SCRIPT, {"KP_BAYES_PACKED_PREDECODE": "OFF", "KP_BAYES_PACKED_ROW_BLOCK": rb})
            for rb in ("7", "")}


@pytest.mark.parametrize("model", list(MODELS))
def test_streaming_route(streamed, model):
    s7, sd = streamed["7"], streamed[""]
    data, codes = make_data()
    f = MODELS[model][0]
    for sel in ("identity", "permuted"):
        runs = s7[model + sel]
        assert runs[0] == runs[1] == sd[model + sel][0]  # threads 0 and 4, blocks of 7 (short last) and default
        idx = selections(37)[sel]
        y, kw = packed_args(data, idx)
        if sel == "permuted":
            kw["x"] = np.column_stack([np.ones(len(idx)), np.linspace(-1, 1, len(idx))])
        pre = f(y, **kw)
        assert len(pre) == len(runs[0])
        for a, b in zip(runs[0], pre):
            np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=1e-9, atol=1e-12)
    # q = 0 and the all-missing row: no fixed effects, row 3 never moves e.
    # Without fixed effects the two routes differ in nothing but where the
    # rows come from, so the streamed rows must be the predecoded values.
    y, kw = packed_args(data, np.arange(37))
    kw["x"] = np.zeros((37, 0))
    pre = f(y, **kw)
    got = s7[model + "q0"][0]
    assert np.asarray(got[1]).shape == (0,)
    for a, b in zip(got, pre):
        np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=1e-9, atol=1e-12)
        assert np.array_equal(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64))
    y[4] = np.nan
    with pytest.raises(ValueError) as e:
        f(y, **kw)
    assert s7[model + "fail"] == str(e.value).replace(NAMES[model], NAMES[model] + " packed", 1)


@pytest.mark.parametrize("n,m,env,want", [
    (2000, 10 ** 6, None, 2048), (16384, 10 ** 6, None, 256), (2000000, 10 ** 6, None, 8),
    (5000000, 10 ** 6, None, 8), (2000, 5, None, 5), (16384, 5, None, 5), (5000000, 5, None, 5),
    (2000, 10 ** 6, " +100 ", 100), (2000, 10000, "5000", 5000), (2000, 10 ** 6, "0", 2048),
    (2000, 10 ** 6, "-3", 2048), (2000, 10 ** 6, "12ab", 2048), (2000, 10 ** 6, "+", 2048),
    (2000, 10 ** 6, "", 2048), (2000, 0, "50", 1)])
def test_row_block(tf, monkeypatch, n, m, env, want):
    if env is None:
        monkeypatch.delenv("KP_BAYES_PACKED_ROW_BLOCK", raising=False)
    else:
        monkeypatch.setenv("KP_BAYES_PACKED_ROW_BLOCK", env)
    assert tf.bayes_packed_row_block(n, m) == want


@pytest.mark.parametrize("env,want", [(None, 1), ("", 1), (" 8 ", 8), ("0", 0), ("x", 1), ("-2", 1)])
def test_blas_thread_request(tf, monkeypatch, env, want):
    monkeypatch.delenv("KP_BAYES_PACKED_BLAS_THREADS", raising=False)
    if env is not None:
        monkeypatch.setenv("KP_BAYES_PACKED_BLAS_THREADS", env)
    assert tf.bayes_packed_blas_threads() == want


SETTINGS_SCRIPT = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
from tests.conftest import _import_testframe
tf = _import_testframe()
first = [tf.bayes_packed_predecode(*c) for c in json.loads(sys.argv[2])]
os.environ["KP_BAYES_PACKED_PREDECODE"] = "off" if first[0][1] else "on"
os.environ["KP_BAYES_PACKED_PREDECODE_MAX_MB"] = "1"
print(json.dumps([first, tf.bayes_packed_predecode(*json.loads(sys.argv[2])[0])]))
"""

MIB100 = 100 * 1048576 // 8


@pytest.mark.parametrize("env,cases,want", [
    ({}, [(8000, 10000), (80000001, 1), (1, 0), (2 ** 32, 2 ** 32)], [True, False, False, False]),
    ({"KP_BAYES_PACKED_PREDECODE_MAX_MB": "100"}, [(MIB100, 1), (MIB100 + 1, 1)], [True, False]),
    ({"KP_BAYES_PACKED_PREDECODE_MAX_MB": "0"}, [(8000, 10000)], [True]),
    ({"KP_BAYES_PACKED_PREDECODE": "OFF"}, [(10, 10)], [False]),
    ({"KP_BAYES_PACKED_PREDECODE": "maybe"}, [(10, 10)], [True]),
])
def test_predecode_decision_read_once(tf, env, cases, want):
    base = {k: v for k, v in os.environ.items() if not k.startswith("KP_BAYES_PACKED")}
    env = dict(base, **env)
    p = subprocess.run([sys.executable, "-c", SETTINGS_SCRIPT, ROOT, json.dumps(cases)], env=env, cwd=ROOT,
                       capture_output=True, text=True, timeout=60, check=True)
    first, again = json.loads(p.stdout)
    assert [r[0] for r in first] == want
    assert again == first[0]  # switch and cap changed after the first decision: no effect


BLAS_SCRIPT = r"""
import json, os, sys, threading, time, numpy as np, kelpra
sys.path.insert(0, sys.argv[1])
from tests.io.plinkfix import pack_codes
rng = np.random.default_rng(2)
ns, m = 200, 1500
codes = rng.integers(0, 4, size=(m, ns)).astype(np.uint8)
maf = rng.uniform(0.1, 0.5, m).astype(np.float32)
kw = dict(packed=pack_codes(codes), n_samples=ns, row_flip=np.zeros(m, bool), row_maf=maf,
          row_mean=(2 * maf).astype(np.float32), row_inv_sd=np.ones(m, np.float32),
          sample_indices=np.arange(ns, dtype=np.int64), seed=1)
y = rng.normal(size=ns)

def watched(runs):
    seen, stop = set(), threading.Event()
    def poll():
        while not stop.is_set():
            seen.add(kelpra.vexo_blas_get_num_threads())
    t = threading.Thread(target=poll)
    t.start()
    threads = [threading.Thread(target=r) for r in runs]
    for i, r in enumerate(threads):
        r.start()
        time.sleep(0.05 * (i > 0) if len(threads) > 1 else 0)
    for r in threads:
        r.join()
    stop.set()
    t.join()
    return sorted(seen)

out = {}
kelpra.vexo_blas_set_num_threads(3)
out["default"] = watched([lambda: kelpra.bayesb_packed(y, **kw, n_iter=200, burnin=1)])
out["default_after"] = kelpra.vexo_blas_get_num_threads()
bad = y.copy(); bad[0] = np.nan
try:
    kelpra.bayesb_packed(bad, **kw, n_iter=20, burnin=1)
except ValueError as e:
    out["fail"] = str(e)
out["fail_after"] = kelpra.vexo_blas_get_num_threads()
os.environ["KP_BAYES_PACKED_BLAS_THREADS"] = "0"
out["zero"] = watched([lambda: kelpra.bayesb_packed(y, **kw, n_iter=100, burnin=1)])
os.environ["KP_BAYES_PACKED_BLAS_THREADS"] = sys.argv[2]
out["many"] = watched([lambda: kelpra.bayesb_packed(y, **kw, n_iter=200, burnin=1)])
out["many_after"] = kelpra.vexo_blas_get_num_threads()
os.environ["KP_BAYES_PACKED_BLAS_THREADS"] = "1"
# the first run ends while the second still runs
out["overlap"] = watched([lambda: kelpra.bayesb_packed(y, **kw, n_iter=100, burnin=1),
                          lambda: kelpra.bayesb_packed(y, **kw, n_iter=400, burnin=1)])
out["overlap_after"] = kelpra.vexo_blas_get_num_threads()
print(json.dumps(out))
"""


def test_openblas_thread_count_held_and_restored():
    if kelpra.vexo_sgemm_backend() != "openblas":
        pytest.skip("the portable back end has no thread count")
    many = min(8, os.cpu_count() or 1)
    if many < 3:
        pytest.skip("needs at least three processors")
    env = {"KP_BAYES_PACKED_PREDECODE": "off", "KP_BAYES_PACKED_BLAS_THREADS": ""}
    out = run_script(BLAS_SCRIPT, env, str(many))
    assert 1 in out["default"] and out["default_after"] == 3
    assert "BayesB packed" in out["fail"] and out["fail_after"] == 3
    assert out["zero"] == [3]
    assert many in out["many"] and out["many_after"] == 3
    assert out["overlap"] == [1, 3] and out["overlap_after"] == 3
