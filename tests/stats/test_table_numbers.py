"""The table's number forms (4 decimals; 5 significant digits with an
exponent) on many values at once, against Python's correctly rounded
formatting and exact decimal arithmetic: random doubles of every magnitude,
exact ties, their neighbours, and values next to rounding and decade
boundaries."""
import decimal
import math

import numpy as np
import pytest

from tests.stats.glm_ref import exp4, fixed4


@pytest.fixture(scope="module")
def fix(tf):
    if not hasattr(tf, "glmfix_format_numbers"):
        pytest.skip("test module without the association-table fixtures")
    return tf


def with_neighbours(v):
    v = np.asarray(v, dtype=np.float64)
    return np.concatenate([v, np.nextafter(v, np.inf), np.nextafter(v, -np.inf)])


def signed(rng, v):
    v = np.asarray(v, dtype=np.float64)
    return np.where(rng.random(v.shape) < 0.5, -v, v)


def values(seed):
    rng = np.random.default_rng(seed)
    parts = [
        # Every bit pattern (NaN, infinities and subnormals included).
        rng.integers(0, 2**64, size=40_000, dtype=np.uint64).view(np.float64),
        # Every decade the tables meet, and beyond.
        signed(rng, 10.0 ** rng.uniform(-330, 308, size=20_000)),
        signed(rng, 10.0 ** rng.uniform(-25, 17, size=60_000)),
        rng.uniform(0, 1, size=20_000),
        # Exact ties at 4 decimals: odd multiples of 1/32, up to 2^48.
        with_neighbours(signed(rng, (2 * rng.integers(0, 2**20, size=5_000) + 1) / 32.0)),
        with_neighbours(signed(rng, (2 * rng.integers(0, 2**52, size=5_000) + 1) / 32.0)),
        # Exact ties at 5 significant digits: odd / 2^(p+1) scaled to 10^4..10^5 by 10^p.
        with_neighbours(signed(rng, np.concatenate([
            (2 * rng.integers(10_000 * 2**p // 5**p // 2, 100_000 * 2**p // 5**p // 2, size=2_000) + 1)
            / 2.0 ** (p + 1) for p in range(0, 8)]))),
        # Decimal texts on a rounding edge (not exact ties in binary).
        with_neighbours(signed(rng, [float(f"{k}5e{e}") for k, e in
                                     zip(rng.integers(1, 10**6, size=5_000), rng.integers(-25, 10, size=5_000))])),
        # Powers of ten and of two, and their neighbours (decade and carry edges).
        with_neighbours([10.0 ** k for k in range(-30, 30)] + [2.0 ** k for k in range(-80, 60)]
                        + [9.99995 * 10.0 ** k for k in range(-25, 10)] + [0.99995, 99999.5, 0.00005, 0.00015]),
        np.array([0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 2.0**49,
                  2.0**49 - 0.5, 1e15, 1e20]),
    ]
    return np.concatenate(parts)


@pytest.mark.parametrize("seed", [1, 2])
def test_forms_match_exact_rounding(fix, seed):
    v = values(seed)
    got_f = fix.glmfix_format_numbers("fixed4", v).split("\n")[:-1]
    got_e = fix.glmfix_format_numbers("exp4", v).split("\n")[:-1]
    assert len(got_f) == len(got_e) == len(v)
    for x, f, e in zip(v.tolist(), got_f, got_e):
        assert f == fixed4(x), x.hex()
        assert e == exp4(x), x.hex()


def test_ties_go_to_the_even_digit(fix):
    # Exact decimal arithmetic on the binary values as a second reference.
    q = decimal.Decimal("0.0001")
    ties = np.array([0.03125, -0.03125, 0.09375, 0.15625, 12345.5, 12344.5,
                     1000.25, 1000.75, 0.00390625, 2.0**40 + 0.03125])
    got_f = fix.glmfix_format_numbers("fixed4", ties).split("\n")[:-1]
    got_e = fix.glmfix_format_numbers("exp4", ties).split("\n")[:-1]
    for x, f, e in zip(ties.tolist(), got_f, got_e):
        d = decimal.Decimal(x)
        assert f == str(d.quantize(q, rounding=decimal.ROUND_HALF_EVEN)), x
        k = math.floor(math.log10(abs(x)))
        with decimal.localcontext() as ctx:
            ctx.prec = 5
            ctx.rounding = decimal.ROUND_HALF_EVEN
            r = +d
        sign, digits, exponent = r.as_tuple()
        digits = "".join(map(str, digits)).ljust(5, "0")[:5]
        exp10 = exponent + len(r.as_tuple().digits) - 1
        assert k <= exp10 <= k + 1
        assert e == ("-" if sign else "") + f"{digits[0]}.{digits[1:]}e{exp10}", x
    assert got_f[:2] == ["0.0312", "-0.0312"]
    assert got_e[4:8] == ["1.2346e4", "1.2344e4", "1.0002e3", "1.0008e3"]
