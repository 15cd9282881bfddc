import numpy as np
import pytest

import kelpra
from tests.math.helpers import run_python

ALL_ONES = np.uint64(0xFFFFFFFFFFFFFFFF)


def np_popcount(a):
    a = np.ascontiguousarray(a, dtype=np.uint64)
    return int(np.unpackbits(a.view(np.uint8)).sum())


def np_bitnot_masked(words, n_valid_bits):
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")
    out = np.zeros_like(bits)
    out[:n_valid_bits] = 1 - bits[:n_valid_bits]
    return np.packbits(out, bitorder="little").view(np.uint64)


# Every length 0..69 (all tail sizes of the 4-word blocks, including none),
# and the lengths around the serial limit and chunk boundaries.
LENGTHS = list(range(70)) + [16383, 16384, 16385, 32768 + 5, 50001]

# Runs every Python function over every length against NumPy in the chosen
# process configuration; prints OK.
CHECK_ALL = f"""
import numpy as np, kelpra
rng = np.random.default_rng(5)
def pc(a): return int(np.unpackbits(np.ascontiguousarray(a).view(np.uint8)).sum())
for n in {LENGTHS!r}:
    a = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    b = rng.integers(0, 2**64, size=n, dtype=np.uint64)
    assert kelpra.popcount(a) == pc(a), n
    assert kelpra.and_popcount(a, b) == pc(a & b), n
    d = a.copy(); kelpra.bitand_assign(d, b); assert np.array_equal(d, a & b), n
    d = a.copy(); kelpra.bitor_into(d, b); assert np.array_equal(d, a | b), n
    for bits in {{0, 1, 63, 64, 65, 64 * n - 1, 64 * n}}:
        if 0 <= bits <= 64 * n:
            d = a.copy(); kelpra.bitnot_masked(d, bits)
            bitv = np.unpackbits(a.view(np.uint8), bitorder="little")
            want = np.zeros_like(bitv); want[:bits] = 1 - bitv[:bits]
            assert np.array_equal(d, np.packbits(want, bitorder="little").view(np.uint64)), (n, bits)
print("OK")
"""


@pytest.mark.parametrize(
    "env, reduce, mutate",
    [
        ({"KELPRA_BITWISE_FORCE_SCALAR": "1", "KELPRA_BITWISE_REDUCE_BACKEND": "avx2"}, "scalar", "scalar"),
        ({"KELPRA_BITWISE_REDUCE_BACKEND": "avx2", "KELPRA_BITWISE_MUTATE_BACKEND": "avx2"}, "avx2", "avx2"),
        ({"KELPRA_BITWISE_REDUCE_BACKEND": "scalar", "KELPRA_BITWISE_MUTATE_BACKEND": "simd"}, "scalar", "avx2"),
        ({"KELPRA_BITWISE_REDUCE_BACKEND": " AVX2 ", "KELPRA_BITWISE_MUTATE_BACKEND": "Scalar"}, "avx2", "scalar"),
        ({"KELPRA_BITWISE_AUTOTUNE": " OFF "}, "avx2", "avx2"),
        ({"KELPRA_BITWISE_REDUCE_BACKEND": "scalar", "KELPRA_BITWISE_FORCE_SIMD_MUTATE": "yes"}, "scalar", "avx2"),
        ({"KELPRA_BITWISE_REDUCE_BACKEND": "simd"}, "avx2", "avx2"),
        ({}, None, None),
    ],
)
def test_every_backend_agrees_with_numpy_at_every_length(env, reduce, mutate, cpu_has_avx2):
    env = dict(env, KELPRA_BITWISE_BACKEND_DEBUG="1")
    proc = run_python(CHECK_ALL, env)
    assert proc.stdout.strip() == "OK"
    lines = [l for l in proc.stderr.splitlines() if l.startswith("[bitwise]")]
    assert len(lines) == 2
    assert lines[0].startswith("[bitwise] reduce_backend=")
    assert lines[1].startswith("[bitwise] mutate_backend=")
    got_reduce = lines[0].split("=")[1]
    got_mutate = lines[1].split("=")[1]
    if not cpu_has_avx2:
        assert (got_reduce, got_mutate) == ("scalar", "scalar")
        return
    if reduce is not None:
        assert (got_reduce, got_mutate) == (reduce, mutate)
    else:  # automatic: the contest decides reduce, mutate follows it
        assert got_reduce in ("scalar", "avx2") and got_mutate == got_reduce


def test_one_processor_runs_every_length_serially():
    # A process limited to one processor has a one-thread pool: no chunking.
    proc = run_python("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n" + CHECK_ALL)
    assert proc.stdout.strip() == "OK"


def test_backend_fixed_by_first_use_and_never_rechosen():
    code = """
import os, numpy as np, kelpra
kelpra.and_popcount(np.zeros(0, np.uint64), np.zeros(0, np.uint64))  # empty: chooses nothing
os.environ["KELPRA_BITWISE_FORCE_SCALAR"] = "1"   # read at the first real use
kelpra.popcount(np.zeros(0, np.uint64))
os.environ["KELPRA_BITWISE_FORCE_SCALAR"] = "0"   # too late
d = np.zeros(2, np.uint64); kelpra.bitnot_masked(d, 0)  # no mutate choice yet
kelpra.bitor_into(d, np.ones(2, np.uint64))
print("done")
"""
    proc = run_python(code, {"KELPRA_BITWISE_BACKEND_DEBUG": "on"})
    lines = [l for l in proc.stderr.splitlines() if l.startswith("[bitwise]")]
    assert lines == ["[bitwise] reduce_backend=scalar", "[bitwise] mutate_backend=scalar"]


@pytest.mark.parametrize(
    "words, iters",
    [("1000", "0"), ("1024", "-3"), (" 2048", "+2"), ("+4096", "x")],
)
def test_autotune_settings_with_odd_values_still_choose(words, iters):
    env = {"KELPRA_BITWISE_AUTOTUNE_WORDS": words, "KELPRA_BITWISE_AUTOTUNE_ITERS": iters,
           "KELPRA_BITWISE_BACKEND_DEBUG": "1"}
    proc = run_python("import numpy as np, kelpra; print(kelpra.popcount(np.ones(9, np.uint64)))", env)
    assert proc.stdout.strip() == "9"
    assert proc.stderr.count("[bitwise] reduce_backend=") == 1


def test_popcount_cases():
    ones = np.full(3, ALL_ONES, dtype=np.uint64)
    assert kelpra.popcount(np.zeros(0, np.uint64)) == 0
    assert kelpra.popcount(ones) == 192
    a = np.arange(1, 41, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    assert kelpra.popcount(a[::2]) == np_popcount(a[::2])
    assert kelpra.popcount(a[::-3]) == np_popcount(a[::-3])
    assert kelpra.and_popcount(a, a) == kelpra.popcount(a)
    assert kelpra.and_popcount(a[::2], a[1::2]) == np_popcount(a[::2] & a[1::2])


def test_large_strided_and_popcount_matches_numpy():
    rng = np.random.default_rng(1)
    a = rng.integers(0, 2**64, size=2 * 40000, dtype=np.uint64)
    b = rng.integers(0, 2**64, size=40000, dtype=np.uint64)
    assert kelpra.and_popcount(a[::2], b) == np_popcount(a[::2] & b)


def test_length_mismatch_messages():
    with pytest.raises(RuntimeError, match=r"^and_popcount: length mismatch \(lhs=3, rhs=4\)$"):
        kelpra.and_popcount(np.zeros(3, np.uint64), np.zeros(4, np.uint64))
    d = np.zeros(3, np.uint64)
    with pytest.raises(RuntimeError, match=r"^bitand_assign: length mismatch \(dst=3, rhs=4\)$"):
        kelpra.bitand_assign(d, np.ones(4, np.uint64))
    with pytest.raises(RuntimeError, match=r"^bitor_into: length mismatch \(dst=3, src=2\)$"):
        kelpra.bitor_into(d, np.ones(2, np.uint64))
    assert not d.any()


def test_destinations_must_be_contiguous():
    d = np.zeros(8, np.uint64)
    with pytest.raises(RuntimeError, match=r"^bitor_into: dst must be contiguous$"):
        kelpra.bitor_into(d[::2], np.ones(7, np.uint64))  # lengths differ too
    with pytest.raises(RuntimeError, match=r"^bitand_assign: dst must be contiguous$"):
        kelpra.bitand_assign(d[::2], np.ones(4, np.uint64))
    with pytest.raises(RuntimeError, match=r"^bitnot_masked: words must be contiguous$"):
        kelpra.bitnot_masked(d[::2], 3)
    assert not d.any()


def test_strided_second_operand_is_copied():
    d = np.array([1, 2, 4, 8], np.uint64)
    src = np.array([16, 0, 32, 0, 64, 0, 128, 0], np.uint64)
    kelpra.bitor_into(d, src[::2])
    assert d.tolist() == [17, 34, 68, 136]
    kelpra.bitand_assign(d, src[-2::-2] | np.uint64(0xF1))  # every element 0xF1
    assert d.tolist() == [17, 32, 64, 128]


def test_frame_refusals():
    d = np.arange(4, dtype=np.uint64)
    before = d.copy()
    with pytest.raises(ValueError, match="^argument 'src': cannot borrow the array"):
        kelpra.bitor_into(d, d)
    assert np.array_equal(d, before)
    ro = np.zeros(2, np.uint64)
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="^argument 'words': the array is read-only"):
        kelpra.bitnot_masked(ro, 1)
    with pytest.raises(TypeError, match="words"):
        kelpra.popcount(np.zeros(3, np.int64))
    with pytest.raises(TypeError, match="rhs"):
        kelpra.and_popcount(np.zeros(3, np.uint64), [1, 2, 3])
    with pytest.raises(OverflowError):
        kelpra.bitnot_masked(np.zeros(1, np.uint64), -1)


@pytest.mark.parametrize(
    "n_words, bits, want",
    [
        (2, 70, [0xFFFFFFFFFFFFFFFF, 63]),
        (3, 64, [0xFFFFFFFFFFFFFFFF, 0, 0]),
        (2, 0, [0, 0]),
        (1, 1, [1]),
        (0, 0, []),
    ],
)
def test_bitnot_masked_cases(n_words, bits, want):
    d = np.zeros(n_words, np.uint64)
    kelpra.bitnot_masked(d, bits)
    assert d.tolist() == want


def test_bitnot_masked_inverts_and_clears_from_set_words():
    rng = np.random.default_rng(3)
    d = rng.integers(0, 2**64, size=20000, dtype=np.uint64)  # clears more than one chunk
    for bits in (1, 100, 64 * 3 + 5):
        got = d.copy()
        kelpra.bitnot_masked(got, bits)
        assert np.array_equal(got, np_bitnot_masked(d, bits))


@pytest.mark.parametrize("n_words, bits, cap", [(1, 65, 64), (0, 1, 0), (3, 2**64 - 1, 192)])
def test_bitnot_masked_capacity(n_words, bits, cap):
    d = np.full(n_words, 5, np.uint64)
    with pytest.raises(RuntimeError, match=rf"^bitnot_masked: n_valid_bits={bits} exceeds capacity {cap} bits$"):
        kelpra.bitnot_masked(d, bits)
    assert (d == 5).all()
