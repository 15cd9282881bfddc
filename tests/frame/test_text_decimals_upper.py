"""Fixed-point text at any number of decimals against Python's correctly
rounded formatting, and the generated upper-case table against str.upper()
over every code point."""
import os
import re
import unicodedata

import numpy as np
import pytest

from tests.conftest import ROOT


@pytest.fixture(scope="module")
def fix(tf):
    if not hasattr(tf, "textfix_fixed"):
        pytest.skip("test module without the text fixtures")
    return tf


def py_fixed(x, decimals):
    if np.isnan(x):
        return "NaN"
    if np.isinf(x):
        return "inf" if x > 0 else "-inf"
    return "%.*f" % (decimals, x)  # exact binary value, ties to even


def values(seed):
    rng = np.random.default_rng(seed)
    signed = lambda v: np.where(rng.random(len(v)) < 0.5, -v, v)
    parts = [
        rng.integers(0, 2**64, size=5_000, dtype=np.uint64).view(np.float64),
        signed(10.0 ** rng.uniform(-25, 25, size=20_000)),
        rng.uniform(0, 1, size=5_000),
        # Exact ties at 6 and at 1 decimals: odd multiples of 2^-7 and of 2^-1.
        signed((2 * rng.integers(0, 2**40, size=3_000) + 1) / 128.0),
        signed((2 * rng.integers(0, 2**40, size=1_000) + 1) / 2.0),
        np.array([0.0, -0.0, 5e-324, -5e-324, 2.0**49, 2.0**49 - 0.5, 2.0**64, 1e300, 0.0000005, 0.0000015,
                  0.9999995, 9.5, 10.5, np.nan, np.inf, -np.inf]),
    ]
    v = np.concatenate(parts)
    with np.errstate(invalid="ignore"):
        return np.concatenate([v, np.nextafter(v, np.inf), np.nextafter(v, -np.inf)])


@pytest.mark.parametrize("decimals", [0, 1, 4, 6, 9, 18, 19, 30])
def test_fixed_matches_correct_rounding(fix, decimals):
    v = values(decimals)
    got = fix.textfix_fixed(v, decimals).split("\n")[:-1]
    assert len(got) == len(v)
    for x, text in zip(v.tolist(), got):
        assert text == py_fixed(x, decimals), (x.hex(), decimals)


@pytest.mark.parametrize("x, decimals, text", [
    (0.0000005, 6, "0.000000"), (0.0000015, 6, "0.000002"), (-0.0, 6, "-0.000000"), (-1e-9, 6, "-0.000000"),
    (2.5, 0, "2"), (3.5, 0, "4"), (0.03125, 4, "0.0312"), (1e20, 6, "100000000000000000000.000000"),
])
def test_fixed_examples(fix, x, decimals, text):
    assert fix.textfix_fixed(np.array([x]), decimals) == text + "\n"


def table_unicode_version():
    with open(os.path.join(ROOT, "src", "core", "text", "upper_table.inc"), encoding="ascii") as f:
        return re.search(r"Unicode ([0-9.]+)", f.readline()).group(1)


def test_upper_matches_python_on_every_code_point(fix):
    if table_unicode_version() != unicodedata.unidata_version:
        pytest.skip("this Python's Unicode version differs from the generated table's")
    cps = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    text = "".join(map(chr, cps))
    got = fix.textfix_upper(text)
    if got != text.upper():
        bad = [c for c in cps if fix.textfix_upper(chr(c)) != chr(c).upper()]
        pytest.fail("upper case differs from str.upper() at " + ", ".join(f"U+{c:04X}" for c in bad[:20]))


@pytest.mark.parametrize("s", ["chrß", "scaffold_7", "ﬁx", "ŉ", "ΐ", "straße 1", "ǅ", "ᾳ", "abc\u00e9\U0001e922"])
def test_upper_examples(fix, s):
    assert fix.textfix_upper(s) == s.upper()
