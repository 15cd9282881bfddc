"""The services behind the prediction functions, through the test-only
module: block decoders, row statistics from frequencies, the conjugate-
gradient solver and its inner products, and the environment readers."""
import numpy as np
import pytest

from tests.io.plinkfix import pack_codes, random_codes
from tests.stats.gs.gsref import standardize_maf, standardized


def row(codes):
    return pack_codes(np.array([codes], np.uint8))


def test_flipped_row_missing_and_short_rows(tf):
    # Codes 00, 01, 10, 11, 00 over 5 samples: the second byte holds one sample.
    packed = row([0, 1, 2, 3, 0])
    mean, inv = standardize_maf(np.array([0.1], np.float32))
    flip = np.array([True])
    z = tf.gs_decode_standardized_block(packed, 5, flip, mean, inv, out_len=5)
    s = np.float32(np.sqrt(np.float32(0.18)))
    want = np.array([(2 - 0.2) / s, 0.0, (1 - 0.2) / s, -0.2 / s, (2 - 0.2) / s], np.float32)
    np.testing.assert_allclose(z, want, rtol=1e-6)
    assert z[1] == 0.0
    raw = tf.gs_decode_raw_block(packed, 5, flip, np.array([0.1], np.float32), None, 0, 1, 5, 5)
    np.testing.assert_array_equal(raw, [2.0, 2 * np.float64(np.float32(0.1)), 1.0, 0.0, 2.0])
    sub = tf.gs_decode_raw_block(packed, 5, np.array([False]), np.array([0.1], np.float32), [4, 1, 3], 0, 1, 3, 3)
    np.testing.assert_array_equal(sub, [0.0, 2 * np.float64(np.float32(0.1)), 2.0])


def test_length_errors(tf):
    packed = pack_codes(random_codes(np.random.default_rng(0), 4, 7))
    f, m = np.zeros(4, bool), np.full(4, 0.3, np.float32)
    mean, inv = standardize_maf(m)
    with pytest.raises(RuntimeError, match=r"^decode_standardized_packed_block_f32: output length mismatch$"):
        tf.gs_decode_standardized_block(packed, 7, f, mean, inv, samples=[0, 2, 4], out_len=10)
    assert tf.gs_decode_standardized_block(packed, 7, f, mean, inv, samples=[0, 2, 4], out_len=0).shape == (0,)
    assert tf.gs_decode_standardized_block(packed, 7, f, mean, inv, samples=[], out_len=4).tolist() == [0] * 4
    assert tf.gs_decode_raw_block(packed, 7, f, m, None, 0, 4, 7, 28).shape == (28,)
    with pytest.raises(RuntimeError, match=r"^decode_raw_block_f64: out_block too small$"):
        tf.gs_decode_raw_block(packed, 7, f, m, None, 0, 4, 7, 27)
    with pytest.raises(RuntimeError, match=r"^decode_raw_block_f64: out_block too small$"):
        tf.gs_decode_raw_block(packed, 7, f, m, None, 0, 3, 2**62, 27)
    assert tf.gs_decode_raw_block(packed, 7, f, m, None, 3, 3, 7, 0).shape == (0,)


@pytest.mark.parametrize("n", [5, 130, 301])
@pytest.mark.parametrize("threads", [0, 3])
def test_blocks_match_numpy(tf, n, threads):
    rng = np.random.default_rng(n)
    codes = random_codes(rng, 40, n, p_missing=0.2)
    packed = pack_codes(codes, pad=3)
    flip_all = rng.random(40) < 0.5
    maf_all = rng.uniform(0, 0.5, 40).astype(np.float32)
    maf_all[3] = 0
    kept = np.flatnonzero(rng.random(40) < 0.6)
    samples = [int(i) for i in rng.integers(0, n, 50)] + [n - 1, 0]
    flip, maf = flip_all[kept], maf_all[kept]
    mean, inv = standardize_maf(maf)
    ref = standardized(codes[kept], flip, mean, inv)
    for sel in (None, samples):
        cols = np.arange(n) if sel is None else np.array(sel)
        k = len(kept) - 2
        got = tf.gs_decode_standardized_block(packed, n, flip, mean, inv, samples=sel, kept_rows=kept.tolist(),
                                              row_start=2, out_len=k * len(cols), threads=threads)
        np.testing.assert_array_equal(got.reshape(k, len(cols)), ref[2:, cols])
        # Raw rows by packed row, with a wider output stride.
        dose = np.array([0.0, np.nan, 1.0, 2.0])[codes[5:9]]
        dose = np.where(flip_all[5:9, None], 2 - dose, dose)
        dose = np.where(np.isnan(dose), 2 * maf_all[5:9, None].astype(np.float64), dose)[:, cols]
        t = len(cols) + 3
        raw = tf.gs_decode_raw_block(packed, n, flip_all, maf_all, sel, 5, 9, t, 4 * t, threads=threads)
        np.testing.assert_array_equal(raw.reshape(4, t)[:, :len(cols)], dose)


def test_row_statistics_from_frequencies(tf):
    maf = np.array([0.0, 0.1, 0.7, -0.2, np.nan, np.inf, 0.5, 1e-9], np.float32)
    mean, inv, n_poly = tf.gs_standardize_rows_from_maf(maf, 1e-6)
    want_mean, want_inv = standardize_maf(np.nan_to_num(maf, nan=0, posinf=0), 1e-6)
    np.testing.assert_array_equal(mean, want_mean)
    np.testing.assert_array_equal(inv, want_inv)
    assert n_poly == 3  # 0.1, 0.7 (as 0.5) and 0.5; 1e-9 is below the floor
    assert mean[4] == 0 and inv[4] == 0 and mean[5] == 0 and inv[5] == 0


def spd(n, seed, cond=1e3):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(n, n)))
    a = (q * np.geomspace(1, cond, n)) @ q.T
    return ((a + a.T) / 2).astype(np.float32)


def test_pcg_solves_small_spd_system(tf):
    a = spd(30, 1)
    b = np.random.default_rng(2).normal(size=30).astype(np.float32)
    for threads in (0, 2):
        x, iters, rel, conv = tf.gs_pcg_dense(a, b, max_iter=500, tol=1e-6, threads=threads)
        assert conv and 0 < iters <= 500 and rel <= 1e-6
        np.testing.assert_allclose(x, np.linalg.solve(a.astype(np.float64), b), rtol=1e-3, atol=1e-4)


def test_pcg_zero_rhs_nan_rhs_and_report_schedule(tf):
    a = spd(50, 3, cond=1e6)
    calls = []
    x, iters, rel, conv = tf.gs_pcg_dense(a, np.zeros(50, np.float32), max_iter=7,
                                          progress_callback=lambda *c: calls.append(c))
    assert (iters, rel, conv) == (0, 0.0, True) and not x.any() and calls == [(0, 7, 0.0)]
    calls.clear()
    b = np.ones(50, np.float32)
    b[3] = np.nan
    with pytest.raises(RuntimeError, match=r"^PCG invalid RHS norm\.$"):
        tf.gs_pcg_dense(a, b, progress_callback=lambda *c: calls.append(c))
    assert calls == []
    seen = []
    _, iters, _, conv = tf.gs_pcg_dense(a, np.ones(50, np.float32), max_iter=12, tol=1e-30,
                                        progress_callback=lambda d, t: seen.append((d, t)), progress_every=5)
    assert iters == 12 and not conv and seen == [(0, 12), (5, 12), (10, 12), (12, 12)]


def dot4(z, u):
    """Four float32 lanes (position i in lane i % 4), (l0 + l1) + (l2 + l3), then the tail."""
    lanes = [np.float32(0)] * 4
    full = len(z) // 4 * 4
    for i in range(full):
        lanes[i % 4] = np.float32(lanes[i % 4] + np.float32(z[i] * u[i]))
    acc = np.float32((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]))
    for i in range(full, len(z)):
        acc = np.float32(acc + np.float32(z[i] * u[i]))
    return acc


@pytest.mark.parametrize("n", [1, 7, 130, 1030])
def test_row_dot_equals_decoded_four_lane_dot(tf, n):
    rng = np.random.default_rng(n)
    codes = random_codes(rng, 1, n, p_missing=0.2)[0]
    table = np.array([-0.7, 0.0, 0.45, 1.9], np.float32)
    for sel in (None, [int(i) for i in rng.integers(0, n, 11)]):
        cols = np.arange(n) if sel is None else np.array(sel)
        u = rng.normal(size=len(cols)).astype(np.float32)
        got = tf.gs_dot_selected_row(bytes(row(codes)[0]), n, sel, table.tolist(), u)
        assert got == dot4(table[codes[cols]], u)


@pytest.mark.parametrize("n", [10, 16384, 16385, 50001])
def test_inner_products_follow_fixed_chunks(tf, n):
    rng = np.random.default_rng(n)
    a = rng.normal(size=n).astype(np.float32)
    b = rng.normal(size=n).astype(np.float32)
    prod = a.astype(np.float64) * b.astype(np.float64)
    want = 0.0
    for lo in range(0, n, 16384):
        want += np.cumsum(prod[lo:lo + 16384])[-1]  # each chunk in index order, chunks in order
    assert tf.gs_pcg_dot(a, b) == want


@pytest.mark.parametrize("value,flag,count,truthy", [
    ("0", False, 0, False), (" 25 ", False, 25, False), ("+7", False, 7, False), ("abc", False, None, False),
    ("Y", True, None, False), (" yes ", True, None, True), ("TRUE", True, None, True), ("on", True, None, True),
    ("-3", False, None, False), ("18446744073709551616", False, None, False),
])
def test_environment_readers(tf, monkeypatch, value, flag, count, truthy):
    monkeypatch.setenv("KP_GS_TEST_SWITCH", value)
    assert tf.gs_env_readers("KP_GS_TEST_SWITCH") == (flag, count, truthy)
    monkeypatch.delenv("KP_GS_TEST_SWITCH")
    assert tf.gs_env_readers("KP_GS_TEST_SWITCH") == (False, None, False)
