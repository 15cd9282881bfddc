import os

import numpy as np
import pytest

KEY = "KELPRA_TREE_TEST_SETTING"


@pytest.fixture
def env():
    def put(value):
        if value is None:
            os.environ.pop(KEY, None)
        else:
            os.environ[KEY] = value
    yield put
    os.environ.pop(KEY, None)


# (value, u64 default 99, optional u64, f64 default -1.5, bool default true, bool default false)
@pytest.mark.parametrize("value,want", [
    (None, (99, None, -1.5, True, False)),
    (" 12 ", (12, 12, 12.0, False, False)),
    ("+5", (5, 5, 5.0, False, False)),
    ("0", (0, 0, 0.0, False, False)),
    ("-0", (99, None, -0.0, False, False)),
    ("1_000", (99, None, -1.5, False, False)),
    ("0x10", (99, None, -1.5, False, False)),
    ("", (99, None, -1.5, False, False)),
    ("+", (99, None, -1.5, False, False)),
    ("18446744073709551616", (99, None, 18446744073709551616.0, False, False)),
    ("1e-3", (99, None, 0.001, False, False)),
    ("abc", (99, None, -1.5, False, False)),
    ("1", (1, 1, 1.0, True, True)),
    ("TRUE", (99, None, -1.5, True, True)),
    (" Yes ", (99, None, -1.5, True, True)),
    ("On", (99, None, -1.5, True, True)),
    ("y", (99, None, -1.5, True, True)),
    ("no", (99, None, -1.5, False, False)),
    ("2", (2, 2, 2.0, False, False)),
])
def test_env_readers(tf, env, value, want):
    env(value)
    assert tf.tree_fx_env(KEY) == want


def test_env_read_at_each_call(tf, env):
    env("7")
    assert tf.tree_fx_env(KEY)[0] == 7
    env("8")
    assert tf.tree_fx_env(KEY)[0] == 8


def test_thread_rule(tf):
    assert tf.tree_fx_resolve_threads(3) == 3
    assert tf.tree_fx_resolve_threads(0) == len(os.sched_getaffinity(0))


@pytest.mark.parametrize("label,want", [
    ("S_1.a-b", "S_1.a-b"),
    ("", ""),
    ("a b", "'a b'"),
    ("O'Neil", "'O''Neil'"),
    ("a:b", "'a:b'"),
    ("x,(y)", "'x,(y)'"),
    ("ä", "'ä'"),
])
def test_label_quoting(tf, label, want):
    assert tf.tree_fx_quote(label) == want


def rows(*r):
    return np.array([list(x.encode()) for x in r], dtype=np.uint8)


@pytest.mark.parametrize("a,b,min_overlap,want", [
    ("ACGT", "ACGT", 1, (0.0, 4)),
    ("ACGT", "acgt", 1, (0.0, 4)),
    ("AC-N", "ACGT", 1, (0.0, 2)),
    ("AC-N", "ACGT", 3, None),
    ("AAAA", "CCCC", 1, (1.0, 4)),
    ("NNNN", "ACGT", 0, None),
    ("UUAA", "TTAC", 1, (0.5, 2)),
    ("MRWSYK", "ACGTTT", 1, None),
    ("A" * 64 + "C", "A" * 65, 1, (1 / 65, 65)),
])
def test_pdistance(tf, a, b, min_overlap, want):
    assert tf.tree_fx_pdistance(rows(a, b), 0, 1, min_overlap) == want


@pytest.mark.parametrize("n", [5, 37, 120])
def test_nj_kernel_levels_agree(tf, n):
    """Wide and narrow search and row-sum kernels give the same text, ties
    included (small integer distances tie often)."""
    from tests.stats.tree import njref
    rng = np.random.default_rng(n)
    d = rng.integers(1, 4, size=(n, n)).astype(np.float64)
    d = d + d.T
    np.fill_diagonal(d, 0)
    ids = [f"x{i}" for i in range(n)]
    want = njref.nj_text(d, ids, matrix_route=True)
    old = tf.routes_set_cap("tree_nj", 0)
    try:
        narrow = tf.tree_fx_nj_matrix(d, ids)
    finally:
        tf.routes_set_cap("tree_nj", old)
    assert narrow == want and tf.tree_fx_nj_matrix(d, ids) == want
