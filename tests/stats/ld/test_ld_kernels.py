"""The LD counting kernels against NumPy: row statistics, the plane
decoders, the dosage products in every form the processor has, and the two
r² rules, on rows with random padding codes."""
from contextlib import contextmanager

import numpy as np
import pytest

from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, pack_codes, random_codes
from tests.stats.ld.ldref import dosages, r2_pairwise, row_stats

FAMILY = "ld_popcount"


@contextmanager
def capped(tf, level):
    old = tf.routes_set_cap(FAMILY, level)
    try:
        yield
    finally:
        tf.routes_set_cap(FAMILY, old)


def levels(tf):
    have = {name: h for name, h, _ in tf.routes_families()}[FAMILY]
    return list(range(have + 1))


def row_bytes(codes, pad):
    return pack_codes(np.asarray(codes)[None, :], pad=pad)[0].tobytes()


def random_padded(rng, codes):
    """Packed row whose unused codes of the last byte are random."""
    return row_bytes(codes, pad=int(rng.integers(0, 4)))


def bit_words(bits):
    """Bits (0/1 per sample, length a multiple of 64) as little-endian words."""
    return [int(w) for w in np.packbits(np.asarray(bits, dtype=np.uint8), bitorder="little").view("<u8")]


def word_bits(words, n):
    return np.unpackbits(np.asarray(words, dtype="<u8").view(np.uint8), bitorder="little")[:n].astype(np.int64)


# ------------------------------------------------------------ dosage products

@pytest.mark.parametrize("n", [*range(1, 301), 512, 600, 1025, 2000, 4111])
def test_dosage_product_forms_agree_with_numpy(tf, n):
    """Every form gives the sum of (hi_a + lo_a)(hi_b + lo_b) over the first n
    samples, whatever the bits past n hold."""
    rng = np.random.default_rng(n)
    w = (n + 63) // 64
    planes = [rng.integers(0, 2**63, size=w, dtype=np.uint64) * 2 + rng.integers(0, 2, size=w, dtype=np.uint64)
              for _ in range(4)]
    ha, la, hb, lb = (word_bits(p.tolist(), 64 * w) for p in planes)
    ha, la, hb, lb = (x[:n] for x in (ha, la, hb, lb))
    expect = int(((ha + la) * (hb + lb)).sum())
    mask = (1 << (n % 64)) - 1 if n % 64 else 2**64 - 1
    args = [p.tolist() for p in planes]
    for level in levels(tf):
        with capped(tf, level):
            got, avx2, (block_sum, block_words) = tf.ld_fx_product(*args, mask)
        assert got == expect, (n, level)
        assert avx2 == (level >= 2)
    if levels(tf)[-1] >= 2:
        full = [word_bits(p.tolist(), 64 * w) for p in planes]
        k = 64 * 4 * (w // 4)
        a, b, c, d = (x[:k] for x in full)
        assert (block_sum, block_words) == (int((c * a + d * a + c * b + d * b).sum()), 4 * (w // 4))


@pytest.mark.parametrize("n", [1, 63, 64, 65, 255, 256, 257, 700, 2000, 4095, 4096, 4097, 4111, 8300])
@pytest.mark.parametrize("count", [0, 1, 2, 3, 9])
def test_gathered_products_agree_with_the_pairwise_kernel(tf, n, count):
    """One held row against rows picked anywhere (out of order, repeated):
    every form gives the pairwise kernel's sums and NumPy's, on random words
    (missing calls included: hi 0 with lo 1) whatever the bits past n hold."""
    rng = np.random.default_rng(7 * n + count)
    w = (n + 63) // 64
    n_rows = 5

    def words(k):
        return rng.integers(0, 2**63, size=k, dtype=np.uint64) * 2 + rng.integers(0, 2, size=k, dtype=np.uint64)

    ha, la = words(w), words(w)
    hr, lr = words(n_rows * w), words(n_rows * w)
    order = rng.integers(0, n_rows, size=count).tolist()
    bits = lambda x: word_bits(x.tolist(), 64 * len(x))
    da = (bits(ha) + bits(la))[:n]
    db = (bits(hr) + bits(lr)).reshape(n_rows, 64 * w)[:, :n]
    expect = [int((da * db[r]).sum()) for r in order]
    mask = (1 << (n % 64)) - 1 if n % 64 else 2**64 - 1
    for level in levels(tf):
        with capped(tf, level):
            got, pairwise = tf.ld_fx_gather(ha.tolist(), la.tolist(), hr.tolist(), lr.tolist(), order, mask)
        assert list(got) == list(pairwise) == expect, (n, count, level)


# ------------------------------------------------------------ row statistics and planes

N_CASES = [1, 2, 3, 4, 5, 63, 64, 65, 127, 128, 129, 300]


@pytest.mark.parametrize("n", N_CASES)
def test_row_stats_match_numpy(tf, n):
    rng = np.random.default_rng(100 + n)
    rows = list(random_codes(rng, 6, n, p_missing=0.2))
    rows += [np.full(n, MISSING), np.full(n, HET), np.full(n, HOM_ALT)]  # no calls, monomorphic
    for codes in rows:
        want = row_stats(codes)
        forms = tf.ld_fx_row_stats(random_padded(rng, codes), n)
        for got in forms:
            np.testing.assert_allclose(got[:3], want[:3], rtol=0, atol=1e-12)
            assert got[3:] == tuple(want[3:])
        assert forms[2] == forms[0]  # from the planes: the same numbers bit for bit


@pytest.mark.parametrize("n", N_CASES)
@pytest.mark.parametrize("pad", [0, 1, 2, 3])
def test_planes_match_numpy(tf, n, pad):
    rng = np.random.default_rng(200 + n)
    codes = random_codes(rng, 5, n, p_missing=0.2)
    block = pack_codes(codes, pad=pad).tobytes()
    w = (n + 63) // 64
    padded = np.zeros((5, 64 * w), dtype=np.uint8)

    def plane(bits):
        padded[:, :n] = bits
        return sum((bit_words(r) for r in padded), [])

    want = [plane(codes >> 1), plane(codes & 1), plane(codes == MISSING), plane(codes == HOM_ALT),
            plane(codes != MISSING)]
    for level in levels(tf):
        with capped(tf, level):
            (hi, lo, miss, both, called, tail), single = tf.ld_fx_planes(block, 5, n, threads=2)
        assert [hi, lo, miss, both, called] == want, level
        assert list(single) == want, level
        assert tail == [2**64 - 1] * (w - 1) + [(1 << (n % 64)) - 1 if n % 64 else 2**64 - 1]


# ------------------------------------------------------------ r² rules

def pair_cases():
    rng = np.random.default_rng(300)
    n = 203
    a, b = random_codes(rng, 2, n, p_missing=0.0)
    c, d = random_codes(rng, 2, n, p_missing=0.15)
    mirror = np.choose(a, [HOM_ALT, MISSING, HET, HOM_REF])
    sparse = np.full(n, MISSING)
    sparse[[3, 90]] = [HOM_REF, HET]
    constant_where_shared = c.copy()
    constant_where_shared[c != MISSING] = HET
    return {
        "complete": (a, b),
        "identical": (a, a.copy()),
        "mirror": (a, mirror),
        "monomorphic": (a, np.full(n, HOM_REF)),
        "with missing": (c, d),
        "one row with missing": (a, d),
        "all missing": (a, np.full(n, MISSING)),
        "one shared call": (sparse, np.where(np.arange(n) == 90, HOM_ALT, MISSING)),
        "constant over shared calls": (constant_where_shared, d),
    }


CASES = pair_cases()


@pytest.mark.parametrize("name", list(CASES))
def test_pair_rules_match_numpy(tf, name):
    a, b = CASES[name]
    n = a.size
    rng = np.random.default_rng(len(name))
    product, complete, five, three, stream = tf.ld_fx_pair(random_padded(rng, a), random_padded(rng, b), n)
    # The product counts a missing call as dosage 1 (its low bit is set).
    da, db = (np.where(np.isnan(dosages(x)), 1.0, dosages(x)) for x in (a, b))
    assert product == stream == (da * db).sum()
    want = r2_pairwise(a, b)
    if want is None:
        assert five is None and three is None
    else:
        assert five == pytest.approx(want, abs=1e-12) and three == pytest.approx(want, abs=1e-12)
    if MISSING not in a and MISSING not in b:
        if np.ptp(dosages(b)) == 0:
            assert complete == pytest.approx(0.0, abs=1e-12)
        else:
            assert complete == pytest.approx(np.corrcoef(dosages(a), dosages(b))[0, 1] ** 2, abs=1e-12)
    if name in ("identical", "mirror"):
        assert complete == pytest.approx(1.0, abs=1e-12) and five == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("n", [64, 65, 300])
def test_pair_rules_on_random_rows(tf, n):
    rng = np.random.default_rng(400 + n)
    codes = random_codes(rng, 40, n, p_missing=0.1)
    codes[:10] = random_codes(rng, 10, n, p_missing=0.0)
    for i in range(0, 40, 2):
        a, b = codes[i], codes[i + 1]
        _, complete, five, three, _ = tf.ld_fx_pair(random_padded(rng, a), random_padded(rng, b), n)
        want = r2_pairwise(a, b)
        assert (five is None) == (want is None) == (three is None)
        if want is not None:
            assert abs(five - want) <= 1e-12 and abs(three - want) <= 1e-12
            if MISSING not in a and MISSING not in b:
                assert abs(complete - want) <= 1e-12
