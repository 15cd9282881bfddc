"""The product benchmark: result members, modes, and the synthetic matrix
checked through its checksums against a NumPy model of the generator."""
import subprocess
import sys

import numpy as np
import pytest

import kelpra

M64 = (1 << 64) - 1


def synthetic(n_rows, p, seed):
    """The seeded matrix: SplitMix64 finaliser of seed ^ r*K1 ^ j*K2, mapped to
    2u - 1 in float32, each row centred on its float32 mean."""
    r = np.arange(n_rows, dtype=np.uint64)[:, None]
    j = np.arange(p, dtype=np.uint64)[None, :]
    with np.errstate(over="ignore"):
        z = np.uint64(seed) ^ (r * np.uint64(0x9E3779B97F4A7C15)) ^ (j * np.uint64(0xBF58476D1CE4E5B9))
        z ^= z >> np.uint64(30)
        z *= np.uint64(0xBF58476D1CE4E5B9)
        z ^= z >> np.uint64(27)
        z *= np.uint64(0x94D049BB133111EB)
        z ^= z >> np.uint64(31)
    u = (z >> np.uint64(11)).astype(np.float64) * 2.0 ** -53
    x = (2 * u - 1).astype(np.float32)
    out = np.empty_like(x)
    for i in range(n_rows):
        s = np.float32(0)
        for v in x[i]:
            s = np.float32(s + v)
        out[i] = x[i] - np.float32(s / np.float32(p))
    return out


@pytest.mark.parametrize("mode,name", [("threadsat_reduce", "threadsat_reduce"), (" Serial ", "serial_sgemm"),
                                       ("REDUCE", "threadsat_reduce"), ("threadsat", "threadsat_reduce"),
                                       ("serial_sgemm", "serial_sgemm")])
@pytest.mark.parametrize("threads", [0, 3])
def test_checksums_match_numpy(mode, name, threads):
    n_rows, p, seed = 150, 70, 99
    x = synthetic(n_rows, p, seed).astype(np.float64)
    c = x.T @ x
    best, rate, trace, total, t, got_mode = kelpra.grm_sim_bench_f32(n_rows, p, mode=mode, batch_rows=7,
                                                                     threads=threads, repeats=2, seed=seed)
    assert got_mode == name
    assert best > 0 and rate == pytest.approx(2 * n_rows * p * p / best / 1e9)
    assert trace == pytest.approx(np.trace(c), rel=1e-5)
    assert total == pytest.approx(c.sum(), abs=1e-3 * np.abs(c).sum() / p)
    assert t == (threads if threads else t) and t >= 1


def test_default_seed_and_single_sample():
    r = kelpra.grm_sim_bench_f32(20, 1, repeats=0)
    assert r[2] == 0.0 and r[3] == 0.0 and r[5] == "threadsat_reduce"
    x = synthetic(30, 40, 0x123456789ABCDEF0).astype(np.float64)
    assert kelpra.grm_sim_bench_f32(30, 40)[2] == pytest.approx(np.trace(x.T @ x), rel=1e-5)
    assert kelpra.grm_sim_bench_f32.__text_signature__ == (
        "(n_rows, n_samples, mode=..., batch_rows=1024, threads=0, repeats=3, seed=1311768467463790320)")


@pytest.mark.parametrize("env", [{"KP_GRM_SIM_TILE_COLS": "0"}, {"KP_GRM_SIM_TILE_COLS": "5"},
                                 {"KP_GRM_SIM_TILE_COLS": "abc"}, {"KP_GRM_SIM_TILE_COLS": "99999999999999999999999"},
                                 {"KP_GRM_SIM_BATCH_TARGET_MB": "0.0001"}, {"KP_GRM_SIM_L3_HALF_MB": "16"}])
def test_tile_and_batch_settings_keep_the_result(monkeypatch, env):
    x = synthetic(90, 33, 5).astype(np.float64)
    c = x.T @ x
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    for mode in ("threadsat_reduce", "serial_sgemm"):
        r = kelpra.grm_sim_bench_f32(90, 33, mode=mode, batch_rows=1, threads=2, seed=5)
        assert r[2] == pytest.approx(np.trace(c), rel=1e-5)


@pytest.mark.parametrize("args,msg", [
    ((0, 5), "n_rows and n_samples must both be > 0"),
    ((5, 0), "n_rows and n_samples must both be > 0"),
    ((5, 5, "threads"), "unsupported mode='threads', expected one of: serial_sgemm, threadsat_reduce"),
    ((5, 5, " At_Reduce "), "unsupported mode=' At_Reduce ', expected one of: serial_sgemm, threadsat_reduce"),
])
def test_refusals(args, msg):
    with pytest.raises(RuntimeError) as e:
        kelpra.grm_sim_bench_f32(*args)
    assert str(e.value) == msg


# Sizes past the products' 32-bit dimensions, and n_rows * n_samples that wraps
# past 2**64 (it used to size the matrix from the wrapped product). Each runs in
# a process of its own: the old failures were signals.
@pytest.mark.parametrize("n_rows,n_samples,kind", [
    (2**31, 1, "ValueError"), (1, 2**31, "ValueError"), (2**62, 4, "ValueError"), (2**63 - 1, 1, "ValueError"),
    (2**64 - 1, 2**64 - 1, "ValueError"),
    # within the dimensions, but more values than a vector can ever hold: no allocation is tried
    (2**31 - 1, 2**31 - 1, "MemoryError"),
])
def test_sizes_that_cannot_be_held(n_rows, n_samples, kind):
    code = (f"import kelpra\ntry: kelpra.grm_sim_bench_f32({n_rows}, {n_samples}, threads=1)\n"
            "except Exception as e: print(type(e).__name__, e)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    got, _, message = r.stdout.strip().partition(" ")
    assert got == kind, r.stdout
    if kind == "ValueError":
        assert message == f"n_rows and n_samples must be at most 2147483647, got n_rows={n_rows}, n_samples={n_samples}"
