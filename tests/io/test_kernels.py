"""Genotype code counters and packed-row decode kernels: every form against
a NumPy reading of the same bytes, and against each other bit for bit."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from .plinkfix import pack_codes

SHIFTS = np.array([0, 2, 4, 6], dtype=np.uint8)


def np_codes(row_bytes, n):
    b = np.frombuffer(bytes(row_bytes), dtype=np.uint8)
    return ((b[:, None] >> SHIFTS) & 3).reshape(-1)[:n]


def np_counts(row_bytes, n):
    c = np_codes(row_bytes, n)
    return (int((c == 1).sum()), int((c == 2).sum()), int((c == 3).sum()))


def bits(a):
    return np.asarray(a).view(np.uint32 if np.asarray(a).dtype == np.float32 else np.uint64)


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def run_isolated(tf, code, env):
    """Runs `code` in a fresh interpreter (switches are read once per process)."""
    import kelpra

    paths = [os.path.dirname(tf.__file__), os.path.dirname(kelpra.__file__)]
    full_env = dict(os.environ)
    for k in ("KELPRA_BED_AVX2_MODE", "KP_BED_DECODE_SIMD", "KP_BED_SUBSET_SIMD"):
        full_env.pop(k, None)
    full_env.update(env)
    full_env["PYTHONPATH"] = os.pathsep.join(paths + [full_env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


# ------------------------------------------------------------ code counts

@pytest.mark.parametrize(
    "row, n, expect",
    [(b"", 0, (0, 0, 0)), (b"\xff", 1, (0, 0, 1)), (b"\x55", 2, (2, 0, 0)), (b"\x7e", 3, (0, 1, 2)),
     (b"\xff\xff", 0, (0, 0, 0))],
)
def test_count_small_rows(tf, row, n, expect):
    assert tf.io_count_codes(row, n) == expect


def test_count_short_row_is_an_internal_error(tf):
    with pytest.raises(BaseException) as e:
        tf.io_count_codes(b"\x00", 5)
    assert type(e.value).__name__ == "PanicException"


def test_counts_equal_numpy_for_every_length_and_padding(tf, rng):
    sizes = sorted(set(range(0, 300)) | {4 * b + d for b in (31, 32, 33, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025)
                                         for d in (-1, 0, 1, 2, 3)})
    for n in sizes:
        if n < 0:
            continue
        nbytes = (n + 3) // 4
        row = rng.integers(0, 256, size=nbytes + int(rng.integers(0, 3)), dtype=np.uint8).tobytes()
        assert tf.io_count_codes(row, n) == np_counts(row, n), n


@pytest.mark.parametrize("pad", [0, 1, 2, 3])
def test_padding_never_counts(tf, rng, pad):
    for n in (1, 2, 3, 5, 255, 257, 1001):
        codes = rng.integers(0, 4, size=(1, n), dtype=np.uint8)
        row = pack_codes(codes, pad=pad).tobytes()
        assert tf.io_count_codes(row, n) == (int((codes == 1).sum()), int((codes == 2).sum()), int((codes == 3).sum()))


def test_whole_byte_forms_agree(tf, rng):
    # Each form this processor has (the portable one everywhere).
    vector = (("avx2", "unrolled") if tf.io_has_avx2() else ()) + (("avx512",) if tf.io_has_avx512_popcount() else ())
    for length in list(range(0, 300)) + [511, 512, 1023, 1024, 1025, 1279, 1280, 1281, 4097, 20000]:
        row = rng.integers(0, 256, size=length, dtype=np.uint8).tobytes()
        expect = np_counts(row, 4 * length)
        forms = ("portable",) + vector
        for form in forms:
            assert tf.io_count_codes(row, 0, form) == expect, (form, length)


@pytest.mark.parametrize("mode", ["BaseLine", " 0 ", "base", "unrolled", ""])
def test_avx2_mode_switch_keeps_counts(tf, mode):
    code = (
        "import numpy as np, kelpra_testframe as t\n"
        "r = np.random.default_rng(3).integers(0, 256, size=3000, dtype=np.uint8).tobytes()\n"
        "print([t.io_count_codes(r, n) for n in (256, 1001, 4 * 3000 - 3)])\n"
    )
    base = run_isolated(tf, code, {})
    assert run_isolated(tf, code, {"KELPRA_BED_AVX2_MODE": mode}) == base
    r = np.random.default_rng(3).integers(0, 256, size=3000, dtype=np.uint8).tobytes()
    assert base == str([np_counts(r, n) for n in (256, 1001, 4 * 3000 - 3)])


# ------------------------------------------------------------ whole-row decode

TABLES = [
    np.array([0, -9, 1, 2], dtype=np.float32),
    np.array([2, -9, 1, 0], dtype=np.float32),
    np.array([-0.0, math.inf, math.nan, -math.inf], dtype=np.float32),
    np.array([0.125, -0.0, 1e-40, 3.4e38], dtype=np.float32),
]


@pytest.mark.parametrize("table", TABLES, ids=range(len(TABLES)))
def test_decode_forms_are_bit_identical(tf, rng, table):
    for n in list(range(0, 140)) + [255, 256, 257, 511, 1000, 4099]:
        row = rng.integers(0, 256, size=(n + 3) // 4, dtype=np.uint8).tobytes()
        expect = table[np_codes(row, n)]
        forms = ["portable", "auto"] + (["avx2"] if tf.io_has_avx2() else [])
        for form in forms:
            got = tf.io_decode_row(row, n, table, form)
            np.testing.assert_array_equal(bits(got), bits(expect), err_msg=f"{form} n={n}")


def test_decode_f64_and_short_destination(tf, rng):
    table = np.array([0.5, -9.0, -0.0, math.nan])
    for n in (0, 1, 2, 3, 4, 5, 77):
        row = rng.integers(0, 256, size=(n + 3) // 4 + 1, dtype=np.uint8).tobytes()
        np.testing.assert_array_equal(bits(tf.io_decode_row_f64(row, n, table)), bits(table[np_codes(row, n)]))
    with pytest.raises(BaseException) as e:
        tf.io_decode_row(b"\x00", 5, TABLES[0])
    assert type(e.value).__name__ == "PanicException"


@pytest.mark.parametrize(
    "decode, subset, expect",
    [
        ({}, {}, "(False, True)"),
        ({"KP_BED_DECODE_SIMD": " ON "}, {"KP_BED_SUBSET_SIMD": " OFF "}, "(True, False)"),
        ({"KP_BED_DECODE_SIMD": "Yes"}, {"KP_BED_SUBSET_SIMD": "nope"}, "(True, True)"),
        ({"KP_BED_DECODE_SIMD": "2"}, {"KP_BED_SUBSET_SIMD": "False"}, "(False, False)"),
        ({"KP_BED_DECODE_SIMD": ""}, {"KP_BED_SUBSET_SIMD": ""}, "(False, True)"),
    ],
)
def test_decode_switches_read_once(tf, decode, subset, expect):
    code = (
        "import os, kelpra_testframe as t\n"
        "first = t.io_decode_switches()\n"
        "os.environ['KP_BED_DECODE_SIMD'] = 'off' if first[0] else 'on'\n"
        "os.environ['KP_BED_SUBSET_SIMD'] = 'off' if first[1] else 'on'\n"
        "assert t.io_decode_switches() == first\n"
        "print(first)\n"
    )
    assert run_isolated(tf, code, {**decode, **subset}) == expect


def test_decode_with_simd_switch_on_gives_same_bits(tf, rng):
    code = (
        "import numpy as np, kelpra_testframe as t\n"
        "rng = np.random.default_rng(11)\n"
        "tab = np.array([-0.0, np.nan, 1.0, -np.inf], dtype=np.float32)\n"
        "out = []\n"
        "for n in (127, 128, 129, 1000, 4097):\n"
        "    row = rng.integers(0, 256, size=(n + 3) // 4, dtype=np.uint8).tobytes()\n"
        "    out.append(t.io_decode_row(row, n, tab, 'auto').view(np.uint32).sum(dtype=np.uint64))\n"
        "print([int(x) for x in out])\n"
    )
    assert run_isolated(tf, code, {"KP_BED_DECODE_SIMD": "1"}) == run_isolated(tf, code, {})


# ------------------------------------------------------------ subsets

def test_subset_decode_forms(tf, rng):
    table = np.array([-0.0, -9.0, math.nan, 2.5], dtype=np.float32)
    n = 203
    row = rng.integers(0, 256, size=(n + 3) // 4, dtype=np.uint8).tobytes()
    codes = np_codes(row, n)
    for m in list(range(0, 41)) + [64, 203, 500]:
        samples = [int(s) for s in rng.integers(0, n, size=m)]  # repeats allowed
        expect = table[codes[samples]]
        forms = ["portable"] + (["avx2"] if tf.io_has_avx2() else [])
        for form in forms:
            np.testing.assert_array_equal(bits(tf.io_decode_subset(row, samples, table, form)), bits(expect))
    with pytest.raises(BaseException) as e:
        tf.io_decode_subset(row, [4 * len(row)], table)
    assert type(e.value).__name__ == "PanicException"


# ------------------------------------------------------------ purpose-built rows

def grm_reference(row, n, flip, fallback, eps, method, selected):
    table = np.array([2 if flip else 0, -9, 1, 0 if flip else 2], dtype=np.float32)
    x = table[np_codes(row, n)][selected]
    obs = x >= 0
    if obs.sum() > 0:
        v = x[obs].astype(np.float64)
        s, ss, k = v.sum(), (v * v).sum(), obs.sum()
        mean = s / k
        p = min(max(mean / 2, 0.0), 1.0)
        var2pq = np.float32(max(2 * p * (1 - p), 0.0))
        vterm = float(np.float32(max(max(ss - s * s / k, 0.0) / len(selected), 0.0)))
        mean32 = np.float32(mean)
    else:
        mean32, var2pq, vterm = np.float32(fallback), np.float32(0), 0.0
    scale = np.float32(1)
    if method == 2:
        scale = np.float32(1) / np.sqrt(var2pq) if var2pq > np.float32(eps) else np.float32(0)
    out = (np.where(x < 0, mean32, x) - mean32) * scale
    return out.astype(np.float32), vterm, float(len(selected)) * float(mean32)


@pytest.mark.parametrize("method", [1, 2])
@pytest.mark.parametrize("flip", [False, True])
def test_grm_row_equals_reference(tf, rng, method, flip):
    for n in (1, 5, 37, 130):
        for _ in range(5):
            row = rng.integers(0, 256, size=(n + 3) // 4, dtype=np.uint8).tobytes()
            selected = [int(s) for s in rng.integers(0, n, size=int(rng.integers(0, n + 3)))]
            out, vterm, sterm = tf.io_decode_grm_row(row, n, flip, 0.3, 1e-6, method, selected)
            r_out, r_vterm, r_sterm = grm_reference(row, n, flip, 0.3, 1e-6, method, selected)
            np.testing.assert_array_equal(out, r_out)
            assert vterm == r_vterm and sterm == r_sterm


def test_grm_row_all_missing_and_monomorphic(tf):
    out, vterm, sterm = tf.io_decode_grm_row(b"\x55\x55", 7, False, np.float32(0.4), 1e-6, 2, [0, 3, 6])
    assert out.tolist() == [0, 0, 0] and vterm == 0 and sterm == 3 * float(np.float32(0.4))
    out, vterm, _ = tf.io_decode_grm_row(b"\xff\x0f", 6, False, 0.0, 1e-6, 2, [0, 1, 2, 3, 4, 5])
    assert out.tolist() == [0.0] * 6 and vterm == 0


def test_standardized_rows_by_row_list_and_subset(tf, rng):
    n = 50
    codes = rng.integers(0, 4, size=(8, n), dtype=np.uint8)
    packed = pack_codes(codes, pad=1)
    mean = np.array([0.5, 1.25, 0.75, 0.1], dtype=np.float32)
    inv = np.array([2.0, 0.5, 1.5, 3.0], dtype=np.float32)
    flip = np.array([True, False, True, False])
    row_list = [5, 2, 7, 0]

    def expect(pos, samples=None):
        m, s, f = mean[pos], inv[pos], flip[pos]
        table = np.array([(np.float32(2 if f else 0) - m) * s, 0, (np.float32(1) - m) * s,
                          (np.float32(0 if f else 2) - m) * s], dtype=np.float32)
        c = codes[row_list[pos]]
        return table[c if samples is None else c[samples]]

    for first, pos in ((0, 0), (0, 1), (1, 2), (3, 0)):
        got = tf.io_decode_standardized(packed, n, mean, inv, flip, first, pos, row_list)
        np.testing.assert_array_equal(got, expect(first + pos))
    for m in (3, 31, 32, 45):
        samples = [int(s) for s in rng.integers(0, n, size=m)]
        got = tf.io_decode_standardized(packed, n, mean, inv, flip, 0, 1, row_list, samples)
        np.testing.assert_array_equal(got, expect(1, samples))
    with pytest.raises(BaseException) as e:
        tf.io_decode_standardized(packed, n, mean, inv, flip, 0, 4, row_list)
    assert type(e.value).__name__ == "PanicException"
    with pytest.raises(BaseException) as e:
        tf.io_decode_standardized(packed, n, mean, inv, flip, 0, 0, [8])
    assert type(e.value).__name__ == "PanicException"


def test_raw_f64_rows_fill_missing_with_twice_the_maf(tf):
    codes = np.array([[0, 1, 2, 3, 0], [3, 3, 1, 2, 0]], dtype=np.uint8)
    packed = pack_codes(codes, pad=3)
    flip = np.array([True, False])
    maf = np.array([0.3, 0.55], dtype=np.float32)
    got = tf.io_decode_raw_f64(packed, 5, flip, maf, 0, 0)
    assert got.tolist() == [2.0, 2 * float(np.float32(0.3)), 1.0, 0.0, 2.0]
    got = tf.io_decode_raw_f64(packed, 5, flip, maf, 1, 0)
    assert got.tolist() == [2.0, 2.0, 2 * float(np.float32(0.55)), 1.0, 0.0]
    with pytest.raises(BaseException) as e:
        tf.io_decode_raw_f64(packed, 5, flip, maf, 2, 0)
    assert type(e.value).__name__ == "PanicException"
