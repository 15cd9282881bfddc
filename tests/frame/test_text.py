"""Shared text helpers, checked against Python's own formatting and parsing."""
import decimal
import math
import os
import random
import struct

import numpy as np
import pytest


def py_fixed4(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return "%.4f" % x  # exact binary value, ties to even


def py_exp4(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    mant, exp = ("%.4e" % x).split("e")
    return f"{mant}e{int(exp)}"


def py_decimal(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = format(decimal.Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if x == 0 and math.copysign(1, x) < 0:
        text = "-0"
    return text


def sample_values():
    rng = random.Random(7)
    vals = [0.0, -0.0, 1.0, -1.0, 0.5, 0.03125, 0.00005, 0.00015, -0.00001, 1e20, 1e-300, 5e-324,
            2.2250738585072014e-308, 1.23456e-5, 9.99996e-3, 9.99995, 123456789.123456789, 1e-7, 0.1, 2.5,
            float("nan"), float("inf"), float("-inf"), 1.7976931348623157e308]
    for _ in range(3000):
        vals.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
        vals.append(rng.uniform(-10, 10))
        vals.append(round(rng.uniform(0, 1), 5))
        vals.append(10.0 ** rng.uniform(-12, 12))
    return vals


def test_fixed_and_exponent_forms(tf):
    for x in sample_values():
        assert tf.fx_format("fixed4", x) == py_fixed4(x), x
        assert tf.fx_format("exp4", x) == py_exp4(x), x


@pytest.mark.parametrize("x, fixed, exp", [
    (0.03125, "0.0312", "3.1250e-2"), (-0.00001, "-0.0000", "-1.0000e-5"), (-0.0, "-0.0000", "-0.0000e0"),
    (1e20, "100000000000000000000.0000", "1.0000e20"), (1.0, "1.0000", "1.0000e0"), (0.0, "0.0000", "0.0000e0"),
    (9.99996e-3, "0.0100", "1.0000e-2"), (2.2250738585072014e-308, "0.0000", "2.2251e-308"),
    (float("nan"), "NaN", "NaN"), (float("-inf"), "-inf", "-inf"),
])
def test_table_number_examples(tf, x, fixed, exp):
    assert tf.fx_format("fixed4", x) == fixed
    assert tf.fx_format("exp4", x) == exp


def test_shortest_plain_decimal(tf):
    for x in sample_values():
        if abs(x) > 1e300 or (x != 0 and abs(x) < 1e-300):
            continue  # fine but long; covered by the round trip below
        assert tf.fx_format("decimal", x) == py_decimal(x), x
    for x, text in [(-9.0, "-9"), (1.5, "1.5"), (1e20, "1" + "0" * 20), (float("nan"), "NaN"), (float("inf"), "inf"),
                    (float("-inf"), "-inf"), (0.1, "0.1"), (1e-7, "0.0000001")]:
        assert tf.fx_format("decimal", x) == text
    for x in (5e-324, 1.7976931348623157e308):
        text = tf.fx_format("decimal", x)
        assert "e" not in text and float(text) == x


def test_os_error_text(tf):
    for errno_ in (1, 2, 13, 28):
        assert tf.fx_format("os", errno_) == f"{os.strerror(errno_)} (os error {errno_})"


UTF8_CASES = [b"", b"plain", "Ünïcödé €𝄞".encode(), b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
              b"\xe2\x82", b"ok\x80", b"\xf0\x9f\x98\x80"]


@pytest.mark.parametrize("raw", UTF8_CASES)
def test_utf8_check_matches_python(tf, raw):
    try:
        raw.decode("utf-8")
        valid = True
    except UnicodeDecodeError:
        valid = False
    assert tf.fx_parse("utf8", raw) is valid


def test_trim(tf):
    assert tf.fx_parse("trim", " \t\u00a0x y\u3000\n".encode()) == "x y"
    assert tf.fx_parse("trim", "\u2003".encode()) == ""


@pytest.mark.parametrize("kind, text, value", [
    ("i32", "12345", 12345), ("i32", "+7", 7), ("i32", "-5", -5), ("i32", "0", 0),
    ("i32", "2147483647", 2147483647), ("i32", "-2147483648", -2147483648),
    ("i32", "2147483648", None), ("i32", "99999999999", None), ("i32", "3e5", None), ("i32", "12.0", None),
    ("i32", "", None), ("i32", " 1", None), ("i32", "1 ", None), ("i32", "+", None), ("i32", "--1", None),
    ("i64", "-9223372036854775808", -9223372036854775808), ("i64", "9223372036854775808", None),
    ("u64", "18446744073709551615", 18446744073709551615), ("u64", "-1", None), ("u64", "+3", 3),
    ("f64", "1.5", 1.5), ("f64", "-1e-5", -1e-5), ("f64", ".5", 0.5), ("f64", "5.", 5.0), ("f64", "+2E3", 2000.0),
    ("f64", "inf", math.inf), ("f64", "-Infinity", -math.inf), ("f64", "1e999", math.inf), ("f64", "1e-999", 0.0),
    ("f64", ".", None), ("f64", "1e", None), ("f64", "0x10", None), ("f64", "nan(1)", None), ("f64", "1.5 ", None),
    ("f64", "", None), ("f64", "e5", None), ("f64", "--1", None),
    ("f32", "0.1", float(np.float32(0.1))), ("f32", "3.4028236e38", math.inf), ("f32", "-0", -0.0),
])
def test_strict_parsing(tf, kind, text, value):
    got = tf.fx_parse(kind, text.encode())
    assert got == value and type(got) is type(value)
    if kind == "f32" and value == 0:
        assert math.copysign(1, got) == math.copysign(1, value)


def test_f64_parsing_rounds_like_python(tf):
    # Short decimals take an exact shortcut, long or far ones the full
    # conversion; both must give the correctly rounded double.
    rng = np.random.default_rng(7)
    texts = ["9007199254740993", "9007199254740992e-22", "1234567890123456789", "12345678901234567890e3",
             "0.000000000000000000000000001", "123456789e22", "1e23", "4.9e-324", "2.2250738585072011e-308",
             "00000000000000000000001.5", "0.1000000000000000055511151231257827", "-0", "7e-22", "7e22"]
    for _ in range(3000):
        digits = "".join(rng.choice(list("0123456789"), size=int(rng.integers(1, 22))))
        cut = int(rng.integers(0, len(digits) + 1))
        text = digits[:cut] + "." + digits[cut:] if rng.random() < 0.7 else digits
        if rng.random() < 0.5:
            text += f"e{int(rng.integers(-30, 31))}"
        texts.append(text)
    for text in texts:
        got = tf.fx_parse("f64", text.encode())
        assert got == float(text) and math.copysign(1, got) == math.copysign(1, float(text)), text


def test_nan_parses(tf):
    assert math.isnan(tf.fx_parse("f64", b"NaN")) and math.isnan(tf.fx_parse("f32", b"-nan"))
