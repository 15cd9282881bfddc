"""The per-row quality filter of decoded rows."""
import math

import numpy as np
import pytest

M = -9.0
NAN = math.nan


def run(tf, values, fill=False, het=False, maf=0.0, miss=1.0, het_t=0.02, ref="A", alt="G"):
    row = np.array(values, dtype=np.float32)
    keep, r, a = tf.io_qc_filter(row, ref, alt, fill, het, maf, miss, het_t)
    return keep, row, (r, a)


def reference(values, fill, het, maf_t, miss_t, het_t):
    """Independent statement of the rule: keep flag, row after, swapped."""
    x = np.array(values, dtype=np.float32)
    n = len(x)
    if n == 0:
        return False, x, False
    obs = x >= 0
    c = int(obs.sum())
    s = float(x[obs].astype(np.float64).sum())
    if 1.0 - c / n > float(np.float32(miss_t)):
        return False, x, False
    if c == 0:
        keep = float(np.float32(maf_t)) <= 0
        if keep and fill:
            x[:] = 0
        return keep, x, False
    if het:
        h = int((np.abs(x[obs] - np.float32(1)) < np.float32(1e-6)).sum()) / c
        t = float(np.float32(het_t))
        if h < t or h > 1 - t:
            return False, x, False
    p = s / (2 * c)
    swapped = False
    if p > 0.5:
        x[obs] = np.float32(2) - x[obs]
        s = 2 * c - s
        p = s / (2 * c)
        swapped = True
    if not min(p, 1 - p) >= float(np.float32(maf_t)):
        return False, x, swapped
    if fill:
        x[x < 0] = np.float32(s / c)
    return True, x, swapped


CASES = [
    # name, values, fill, het_filter, maf, miss, het_t, expected keep
    ("empty row", [], False, False, 0.0, 1.0, 0.02, False),
    ("all missing kept", [M, M, M], False, False, 0.0, 1.0, 0.02, True),
    ("all missing filled", [M, M, M], True, False, 0.0, 1.0, 0.02, True),
    ("all missing maf 0.01", [M, M, M], True, False, 0.01, 1.0, 0.02, False),
    ("all missing rate limit", [M, M, M], True, False, 0.0, 0.99, 0.02, False),
    ("flip", [0, 0, 2, 2, 2, M], False, False, 0.0, 1.0, 0.02, True),
    ("flip and fill", [0, 0, 2, 2, 2, M], True, False, 0.0, 1.0, 0.02, True),
    ("missing at threshold", [0, 1, 2, M], False, False, 0.0, 0.25, 0.02, True),
    ("missing above threshold", [0, 1, M, M], False, False, 0.0, 0.25, 0.02, False),
    ("p exactly 0.5", [0, 2, 1, 1], False, False, 0.0, 1.0, 0.02, True),
    ("no hets with het filter", [0, 0, 2, 2], False, True, 0.0, 1.0, 0.02, False),
    ("all hets with het filter", [1, 1, 1, M], False, True, 0.0, 1.0, 0.02, False),
    ("het band edge", [1, 0, 2, 2], False, True, 0.0, 1.0, 0.25, True),
    ("het band upper edge", [1, 1, 1, 0], False, True, 0.0, 1.0, 0.25, True),
    ("het filter off ignores band", [0, 0, 2, 2], False, False, 0.0, 1.0, 0.5, True),
    ("rejected after flip", [2, 2, 2, 2, 1], False, False, 0.2, 1.0, 0.02, False),
    ("maf equal threshold kept", [0, 0, 0, 2], False, False, 0.25, 1.0, 0.02, True),
    ("nan counts as missing", [0, NAN, 2, 2, 2], True, False, 0.0, 1.0, 0.02, True),
    ("other negatives are missing", [-1, 0, 1, 2], True, False, 0.0, 1.0, 0.02, True),
    ("fractional dosages", [0.25, 1.5, 1.75, M], True, True, 0.0, 1.0, 0.0, True),
]


@pytest.mark.parametrize("name, values, fill, het, maf, miss, het_t, keep", CASES, ids=[c[0] for c in CASES])
def test_filter_cases(tf, name, values, fill, het, maf, miss, het_t, keep):
    got_keep, row, alleles = run(tf, values, fill, het, maf, miss, het_t)
    ref_keep, ref_row, swapped = reference(values, fill, het, maf, miss, het_t)
    assert got_keep == keep == ref_keep
    np.testing.assert_array_equal(row, ref_row)  # NaN positions compare equal
    assert alleles == (("G", "A") if swapped else ("A", "G"))


def test_spelled_out_examples(tf):
    keep, row, alleles = run(tf, [0, 0, 2, 2, 2, M])
    assert keep and row.tolist() == [2, 2, 0, 0, 0, M] and alleles == ("G", "A")
    keep, row, _ = run(tf, [0, 0, 2, 2, 2, M], fill=True)
    assert row[-1] == np.float32(0.8)
    keep, row, _ = run(tf, [M, M], fill=False)
    assert keep and row.tolist() == [M, M]
    keep, row, alleles = run(tf, [0, NAN, 2, 2, 2], fill=True)
    assert math.isnan(row[1]) and alleles == ("G", "A")


def test_random_rows_agree_with_reference(tf):
    rng = np.random.default_rng(5)
    for _ in range(300):
        n = int(rng.integers(1, 40))
        x = rng.choice([0.0, 1.0, 2.0, M], size=n, p=rng.dirichlet(np.ones(4))).astype(np.float32)
        fill, het = bool(rng.integers(2)), bool(rng.integers(2))
        maf, miss, het_t = float(rng.uniform(0, 0.5)), float(rng.uniform(0, 1)), float(rng.uniform(0, 0.5))
        keep, row, alleles = run(tf, x, fill, het, maf, miss, het_t)
        ref_keep, ref_row, swapped = reference(x, fill, het, maf, miss, het_t)
        assert keep == ref_keep
        np.testing.assert_array_equal(row, ref_row)
        assert alleles == (("G", "A") if swapped else ("A", "G"))
