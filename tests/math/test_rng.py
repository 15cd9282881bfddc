import math

import numpy as np
import pytest

from tests.math.rng_reference import RefRng, chacha_block, pcg32_key_words

SEEDS = [0, 1, 42, 20260501, 2**64 - 1]


def draws(probe, seed, count, kind):
    out = probe(["rng", seed, count, kind])
    assert out[-1].startswith("used ")
    return out[:-1], int(out[-1].split()[1])


def test_reference_block_function_matches_the_published_chacha20_vector():
    # The ChaCha20 block test vector of the IETF ChaCha20-Poly1305 document
    # (key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00).
    key = [int.from_bytes(bytes(range(i, i + 4)), "little") for i in range(0, 32, 4)]
    out = chacha_block(key, 1, 0x09000000, 0x4A000000, 0, 20)
    assert out[:4] == [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3]
    assert out[-1] == 0x4E3C50A2


def test_reference_key_expansion_is_pcg32():
    # state advanced before each output: the first word for seed 0 comes from
    # the state 11634580027462260723.
    s = 11634580027462260723
    x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
    r = s >> 59
    assert pcg32_key_words(0)[0] == ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF


@pytest.mark.parametrize("seed", SEEDS)
def test_u32_stream_known_answers(probe, seed):
    got, used = draws(probe, seed, 70, "u32")  # several blocks
    ref = RefRng(seed)
    assert [int(v) for v in got] == [ref.u32() for _ in range(70)]
    assert used == 70


@pytest.mark.parametrize("seed", [3, 2**63 + 5])
def test_u64_takes_two_words_low_first_across_blocks(probe, seed):
    got, used = draws(probe, seed, 20, "mix")  # u32 then u64: every other u64 straddles a block
    ref = RefRng(seed)
    assert [tuple(map(int, line.split())) for line in got] == [(ref.u32(), ref.u64()) for _ in range(20)]
    assert used == 60


@pytest.mark.parametrize("kind", ["u64", "f32", "f64", "open01"])
def test_uniform_draws_known_answers(probe, kind):
    got, _ = draws(probe, 99, 500, kind)
    ref = RefRng(99)
    want = [getattr(ref, kind)() for _ in range(500)]
    if kind == "u64":
        assert [int(v) for v in got] == want
    else:
        vals = [float.fromhex(v) for v in got]
        assert vals == want
        lo_open = kind == "open01"
        assert all((0.0 < v if lo_open else 0.0 <= v) and v < 1.0 for v in vals)
    if kind == "f32":
        assert all(np.float32(v) == v for v in vals)


@pytest.mark.parametrize("seed", [5, 77])
def test_normal_draws_known_answers(probe, seed):
    n = 20000
    got, used = draws(probe, seed, n, "normal")
    ref = RefRng(seed)
    want = [ref.normal() for _ in range(n)]
    vals = [float.fromhex(v) for v in got]
    assert vals == want
    # the words consumed match too: attempts, wedge tests and tails alike
    assert used == ref.counter * 16 - len(ref.buf)
    # the run went through the tail beyond R at least once
    assert any(abs(v) > 3.654152885361009 for v in vals)
    assert abs(np.mean(vals)) < 0.05 and abs(np.std(vals) - 1.0) < 0.05


def test_same_seed_same_stream_different_seed_different_stream(probe):
    a, _ = draws(probe, 11, 16, "u32")
    b, _ = draws(probe, 11, 16, "u32")
    c, _ = draws(probe, 12, 16, "u32")
    assert a == b and a != c


def test_operating_system_keys_differ(probe):
    assert probe(["entropy"])[0].strip() == "1 1"


@pytest.mark.parametrize("seed,sd", [(7, 1.0), (2**64 - 1, 0.25), (123, 3.5)])
def test_box_muller_f32_pairs_known_answers(probe, seed, sd):
    n = 3000
    out = probe(["rng", seed, n, "pair_f32", sd])
    assert out[-1] == f"used {2 * n}"  # two words per pair
    ref = RefRng(seed)
    want = [ref.normal_pair_f32(sd) for _ in range(n)]
    got = [tuple(np.float32(float.fromhex(v)) for v in line.split()) for line in out[:-1]]
    assert got == want
    vals = np.array(got, dtype=np.float64).ravel() / sd
    assert abs(vals.mean()) < 0.05 and abs(vals.std() - 1.0) < 0.05
    # the two halves of a pair are uncorrelated
    a = np.array(got, dtype=np.float64)
    assert abs(np.corrcoef(a[:, 0], a[:, 1])[0, 1]) < 0.06



@pytest.mark.parametrize("seed", [0, 31, 2**64 - 1])
def test_bulk_fill_continues_the_word_stream(probe, seed):
    # fills straddling the buffered block, whole blocks, eight-block runs and tails
    out = probe(["rng", seed, 3, "fill"])
    assert "OVERRUN" not in out
    per_round = 1 + 130 + 15 + 16 + 300 + 128 + 7 + 1000
    assert out[-1] == f"used {3 * per_round}"
    ref = RefRng(seed)
    assert [int(v) for v in out[:-1]] == [ref.u32() for _ in range(3 * per_round)]


def ref_uniform_index(ref, low, high):
    r = high - low
    if high < 2**32:
        p = ref.u32() * r
        h, lo = p >> 32, p & 0xFFFFFFFF
        if lo <= 2**32 - r:
            return low + h
        return low + h + ((lo + ((ref.u32() * r) >> 32)) >> 32)
    p = ref.u64() * r
    h, lo = p >> 64, p & (2**64 - 1)
    if lo <= 2**64 - r:
        return low + h
    return low + h + ((lo + ((ref.u64() * r) >> 64)) >> 64)


@pytest.mark.parametrize("seed, low, high", [(5, 0, 10), (6, 3, 4), (7, 0, 2**32 - 1), (8, 10, 3 * 2**31),
                                             (9, 2**40, 2**40 + 2**63 + 12345), (10, 0, 2**64 - 1)])
def test_uniform_index_known_answers(probe, seed, low, high):
    # Large ranges take the carry branch often.
    got = probe(["rng", seed, 300, "index", low, high])[:-1]
    ref = RefRng(seed)
    want = [ref_uniform_index(ref, low, high) for _ in range(300)]
    assert [int(v) for v in got] == want
    assert all(low <= v < high for v in want)
