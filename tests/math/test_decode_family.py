"""Every form of the 2-bit decode family gives the bits of a NumPy table
lookup: whole rows (dispatched, portable, AVX2, byte quads, float64) and
whole-row accumulation at every length from 1 to 300 with junk in the
padding bits, and the selection forms (subset portable and AVX2, the
dispatched decode, the accumulation from any position) for selections with
repeats, in reverse order, in order, and empty (through the test-only
module)."""
import math

import numpy as np
import pytest

DECODE_TABLES = [
    np.array([0, -9, 1, 2], dtype=np.float32),
    np.array([-0.0, math.nan, math.inf, -math.inf], dtype=np.float32),
    np.array([0.125, 1e-40, -3.5, 3.4e38], dtype=np.float32),
]
ADD_TABLE = np.array([0.3, -1.75, 2.5e-3, 7.0], dtype=np.float32)  # finite: sums have one rounding


def codes_of(row, n):
    b = np.frombuffer(row, dtype=np.uint8)
    return ((b[:, None] >> (2 * np.arange(4))) & 3).reshape(-1)[:n]


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32 if a.dtype == np.float32 else np.uint64)


@pytest.mark.parametrize("table", DECODE_TABLES, ids=range(len(DECODE_TABLES)))
def test_whole_row_forms_at_every_length(tf, table):
    rng = np.random.default_rng(17)
    for n in range(1, 301):
        # Random bytes throughout, so the padding codes of the last byte are
        # junk; sometimes one byte more than the row needs.
        row = rng.integers(0, 256, size=(n + 3) // 4 + (n % 3 == 0), dtype=np.uint8).tobytes()
        codes = codes_of(row, n)
        want = table[codes]
        acc = rng.standard_normal(n).astype(np.float32)
        auto, portable, vector, quads, wide, code, add_p, add_v = tf.dec_whole_forms(row, n, table, acc)
        assert (code == codes).all(), n
        for got in (auto, portable, quads) + ((vector,) if vector.size else ()):
            assert (bits(got) == bits(want)).all(), n
        assert (bits(wide) == bits(table.astype(np.float64)[codes])).all(), n
        _, _, _, _, _, _, add_p, add_v = tf.dec_whole_forms(row, n, ADD_TABLE, acc)
        add_want = acc + ADD_TABLE[codes]
        assert (bits(add_p) == bits(add_want)).all() and (bits(add_v) == bits(add_want)).all(), n


def selections(rng, n):
    yield rng.integers(0, n, size=int(rng.integers(0, 2 * n + 6)))  # repeats, any order
    yield np.arange(n)[::-1]
    yield np.arange(n)
    yield np.arange(n)[: max(n - 1, 0)]
    yield np.zeros(0, dtype=np.int64)


@pytest.mark.parametrize("table", DECODE_TABLES[1:], ids=range(1, len(DECODE_TABLES)))
def test_selection_forms(tf, table):
    rng = np.random.default_rng(29)
    for n in list(range(1, 70)) + [127, 128, 129, 255, 256, 300]:
        row = rng.integers(0, 256, size=(n + 3) // 4, dtype=np.uint8).tobytes()
        codes = codes_of(row, n)
        for sel in selections(rng, n):
            sel = [int(s) for s in sel]
            want = table[codes[sel]]
            k = len(sel)
            for first in sorted({0, min(1, k), min(4, k), min(5, k), k // 2, k}):
                acc = rng.standard_normal(len(sel) - first).astype(np.float32)
                whole, portable, vector, dispatched, add_p, add_v = tf.dec_selection_forms(
                    row, n, sel, table, first, acc)
                assert whole == (sel == list(range(n)))
                for got in (portable, dispatched) + ((vector,) if vector.size or not sel else ()):
                    assert (bits(got) == bits(want)).all(), (n, sel)
                _, _, _, _, add_p, add_v = tf.dec_selection_forms(row, n, sel, ADD_TABLE, first, acc)
                add_want = acc + ADD_TABLE[codes[sel[first:]]]
                assert (bits(add_p) == bits(add_want)).all() and (bits(add_v) == bits(add_want)).all(), (n, first)


def test_selection_outside_the_row_is_an_internal_error(tf):
    with pytest.raises(BaseException) as e:
        tf.dec_selection_forms(b"\x00", 4, [4], DECODE_TABLES[0], 0, np.zeros(1, np.float32))
    assert type(e.value).__name__ == "PanicException"
