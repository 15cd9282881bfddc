"""Shared services: worker pools, index lists, environment switches."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest


def test_pool_cache_is_per_thread_and_count(tf):
    a = tf.fx_pool(4)
    b = tf.fx_pool(4)
    c = tf.fx_pool(8)
    assert a[0] == b[0] and a[1] == 4
    assert c[0] != a[0] and c[1] == 8
    other = []
    t = threading.Thread(target=lambda: other.append(tf.fx_pool(4)))
    t.start()
    t.join()
    assert other[0][0] not in (a[0], c[0]) and other[0][1] == 4


@pytest.mark.parametrize("threads", [1, 3, 2 * os.cpu_count() + 1])
def test_pool_runs_exactly_its_workers(tf, threads):
    # Blocking tasks spread over every worker of the pool, and no more.
    _, size, seen = tf.fx_pool(threads, 8 * threads)
    assert size == threads
    assert seen == threads


def test_available_processors(tf):
    assert tf.fx_processors() == len(os.sched_getaffinity(0))


@pytest.mark.parametrize("values, bound, result", [
    ([3, -1, 9], 5, "sample_indices[1] must be >= 0, got -1"),
    ([3, 5], 5, "sample_indices[1] out of range: 5 >= 5"),
    ([0, 7, -2], 5, "sample_indices[1] out of range: 7 >= 5"),
    ([], 5, []),
    ([2, 2, 0], 5, [2, 2, 0]),
])
def test_index_list(tf, values, bound, result):
    arr = np.array(values, dtype=np.int64)
    if isinstance(result, str):
        with pytest.raises(RuntimeError) as e:
            tf.fx_index_list(arr, bound, "sample_indices")
        assert str(e.value) == result
    else:
        assert tf.fx_index_list(arr, bound, "sample_indices") == result
    # A strided array is read in logical order.
    assert tf.fx_index_list(np.array([4, 9, 1, 9], np.int64)[::2], 5, "row_indices") == [4, 1]


ENV_CASES = [
    ("flag", " Yes ", True), ("flag", "TRUE", True), ("flag", "y", True), ("flag", "\u00a0on\u2003", True),
    ("flag", "2", False), ("flag", "enable", False), ("flag", "", False), ("flag", None, False),
    ("debug", "y", False), ("debug", "ON", True), ("debug", None, False),
    ("lower", " AVX2 ", "avx2"), ("lower", "   ", None), ("lower", None, None), ("lower", "Ünï", "Ünï"),
]


def test_environment_readers(tf):
    # The readers read the environment at each call; run them in a child so
    # that the values reach the process environment before it starts.
    code = "import sys, json; sys.path.insert(0, sys.argv[1]); import kelpra_testframe as t\n" \
           "cases = json.loads(sys.argv[2])\n" \
           "print(json.dumps([t.fx_env(r, 'KP_TEST_SWITCH_%d' % i) for i, (r, v, e) in enumerate(cases)]))"
    import json
    env = dict(os.environ)
    for i, (_, value, _) in enumerate(ENV_CASES):
        env.pop(f"KP_TEST_SWITCH_{i}", None)
        if value is not None:
            env[f"KP_TEST_SWITCH_{i}"] = value
    r = subprocess.run([sys.executable, "-c", code, os.path.dirname(tf.__file__), json.dumps(ENV_CASES)],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [expected for _, _, expected in ENV_CASES]


def test_non_utf8_value_counts_as_unset(tf):
    code = "import sys; sys.path.insert(0, sys.argv[1]); import kelpra_testframe as t\n" \
           "print(t.fx_env('flag', 'KP_TEST_RAW'), t.fx_env('lower', 'KP_TEST_RAW'))"
    env = {k.encode(): v.encode() for k, v in os.environ.items()}
    env[b"KP_TEST_RAW"] = b"\xffyes"
    r = subprocess.run([sys.executable, "-c", code, os.path.dirname(tf.__file__)], capture_output=True, text=True,
                       env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "None"]


@pytest.mark.parametrize("text, state", [
    ("OFF", "off"), (" 0 ", "off"), ("no", "off"), ("yes", "on"), ("1", "on"), ("maybe", "undecided"), ("", "undecided"),
])
def test_tristate(tf, text, state):
    assert tf.fx_env("tristate", text) == state
