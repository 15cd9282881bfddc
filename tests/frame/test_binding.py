"""The binding layer through the test-only module's fixtures."""
import gc
import inspect
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest


# ---------------------------------------------------------------- matching

@pytest.mark.parametrize("call, message", [
    (lambda t: t.fx_args(), "fx_args() missing 1 required positional argument: 'a'"),
    (lambda t: t.fx_two(), "fx_two() missing 2 required positional arguments: 'x' and 'y'"),
    (lambda t: t.fx_three(), "fx_three() missing 3 required positional arguments: 'p', 'q', and 'r'"),
    (lambda t: t.fx_three(1, r=3), "fx_three() missing 1 required positional argument: 'q'"),
    (lambda t: t.fx_two(1, 2, 3), "fx_two() takes 2 positional arguments but 3 were given"),
    (lambda t: t.fx_args(1, 2, 3, 4, 5, 6, 7), "fx_args() takes from 1 to 6 positional arguments but 7 were given"),
    (lambda t: t.fx_two(1, x=2), "fx_two() got multiple values for argument 'x'"),
    (lambda t: t.fx_two(1, z=2), "fx_two() got an unexpected keyword argument 'z'"),
    # Keyword errors come first.
    (lambda t: t.fx_two(1, 2, 3, z=2), "fx_two() got an unexpected keyword argument 'z'"),
    (lambda t: t.FxCounter(1, 2, 3), "FxCounter.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda t: t.FxCounter().add(), "FxCounter.add() missing 1 required positional argument: 'n'"),
    (lambda t: t.FxCounter().add(1, n=2), "FxCounter.add() got multiple values for argument 'n'"),
])
def test_matching_messages(tf, call, message):
    with pytest.raises(TypeError) as e:
        call(tf)
    assert str(e.value) == message


def test_one_positional_keeps_plural(tf):
    with pytest.raises(TypeError, match=r"^fx_sum_contiguous\(\) takes 1 positional arguments but 2 were given$"):
        tf.fx_sum_contiguous(np.zeros(1), 1)


def test_defaults_and_signature(tf):
    assert tf.fx_args(5) == (5, 0.02, None, -1, "add", True)
    assert tf.fx_args(5, c=None) == (5, 0.02, None, -1, "add", True)
    assert tf.fx_args(a=1, flag=False, c="x", b=3) == (1, 3.0, "x", -1, "add", False)
    sig = inspect.signature(tf.fx_args)
    assert str(sig) == "(a, b=0.02, c=None, d=Ellipsis, mode='add', flag=True)"
    assert tf.fx_args.__text_signature__ == "(a, b=0.02, c=None, d=..., mode='add', flag=True)"
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert tf.fx_args.__self__ is tf
    assert tf.fx_args.__module__ == "kelpra_testframe"
    assert str(inspect.signature(tf.FxCounter)) == "(start=0, step=1)"
    assert str(inspect.signature(tf.FxCounter().add)) == "(n, twice=False)"


def test_noargs_function(tf):
    assert tf.fx_noargs() == "ok"
    with pytest.raises(TypeError):
        tf.fx_noargs(1)
    assert tf.fx_noargs.__text_signature__ == "()"


# ---------------------------------------------------------------- conversions

@pytest.mark.parametrize("kwargs, exc, prefix", [
    (dict(u=-1), OverflowError, None),
    (dict(u=2 ** 64), OverflowError, None),
    (dict(i32=2 ** 31), OverflowError, None),
    (dict(byte=256), OverflowError, None),
    (dict(u=1.0), TypeError, "argument 'u': "),
    (dict(u="3"), TypeError, "argument 'u': "),
    (dict(f="x"), TypeError, "argument 'f': "),
    (dict(names="abc"), TypeError, "argument 'names': "),
    (dict(names=["a", 1]), TypeError, "argument 'names': "),
    (dict(counts=[1, -2]), OverflowError, None),
    (dict(raw=[1, 256]), OverflowError, None),
    (dict(pair=(1, "a", 2)), TypeError, "argument 'pair': "),
])
def test_conversion_failures(tf, kwargs, exc, prefix):
    with pytest.raises(exc) as e:
        tf.fx_types(**kwargs)
    assert type(e.value) is exc
    if prefix:
        assert str(e.value).startswith(prefix)


def test_conversions_succeed(tf):
    r = tf.fx_types(u=np.uint64(2 ** 64 - 1), i32=-5, f=np.float32(1.25), byte=np.int64(200), names=("a", "b"),
                    counts=np.array([1, 2], np.int64), raw=b"xyz", pair=[3, "s"])
    assert r == (2 ** 64 - 1, -5, 1.25, 200, ["a", "b"], [1, 2], 3, (3, "s"))
    assert tf.fx_types(raw=bytearray(b"ab"))[6] == 2
    assert tf.fx_types(raw=[0, 255])[6] == 2
    assert tf.fx_args(1, flag=np.bool_(False))[5] is False
    with pytest.raises(TypeError, match="^argument 'flag': "):
        tf.fx_args(1, flag=1)


def test_conversion_error_keeps_cause(tf):
    class Weird:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("bad index") from inner

    with pytest.raises(TypeError) as e:
        tf.fx_types(u=Weird())
    assert str(e.value) == "argument 'u': bad index"
    assert isinstance(e.value.__cause__, KeyError)


def test_array_checks(tf):
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    out = np.zeros(3)
    assert tf.fx_arrays(x, out) == (3, 4, True, False)
    np.testing.assert_allclose(out, x.sum(axis=1))
    # Strided and Fortran-ordered read-only views are accepted as views.
    assert tf.fx_arrays(np.asfortranarray(x), out) == (3, 4, False, True)
    out[:] = 0
    assert tf.fx_arrays(x[::-1, ::2], out)[:2] == (3, 2)
    np.testing.assert_allclose(out, x[::-1, ::2].sum(axis=1))
    for bad, text in [(x.astype(np.float64), "dtype"), (x[0], "dimension"), ([[1.0]], "ndarray"),
                      (x.astype(x.dtype.newbyteorder()), "byte order")]:
        with pytest.raises(TypeError, match="^argument 'x': .*" + text):
            tf.fx_arrays(bad, out)
    # A writable view of strided memory reaches the body; contiguity is its decision.
    assert tf.fx_arrays(x, np.zeros(6)[::2])[0] == 3


def test_contiguous_slice_of_strided_array(tf):
    x = np.arange(10.0)
    assert tf.fx_sum_contiguous(x) == 45.0
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        tf.fx_sum_contiguous(x[::2])
    assert tf.fx_sum_contiguous(np.zeros(0)) == 0.0


def test_writable_borrows_are_refused(tf):
    a = np.zeros(4)
    ro = np.zeros(4)
    ro.setflags(write=False)
    for call in (lambda: tf.fx_pair(ro, a),          # read-only array as writable
                 lambda: tf.fx_pair(a, a),           # read-only view of an array held writable
                 lambda: tf.fx_pair(a, a[1:3]),      # overlapping view
                 lambda: tf.fx_two_mut(*(2 * [np.zeros(3, np.uint8)]))):
        with pytest.raises(ValueError, match=r"^argument '\w+': (the array is read-only|cannot borrow the array)"):
            call()
    # Disjoint halves of one buffer, and plain separate arrays, are fine.
    b = np.zeros(8)
    assert tf.fx_pair(b[:4], b[4:]) == 8
    assert tf.fx_pair(a, np.zeros(2)) == 6
    # The registry released everything: the same array borrows again.
    assert tf.fx_pair(a, np.ones(1)) == 5


def test_borrow_held_by_a_running_call(tf):
    a = np.zeros(3)
    t = threading.Thread(target=tf.fx_hold, args=(a, 0.5))
    t.start()
    time.sleep(0.15)
    with pytest.raises(ValueError, match="it is borrowed for writing by this or another call"):
        tf.fx_pair(np.zeros(1), a)
    t.join()
    assert a[0] == 1
    assert tf.fx_pair(a, np.zeros(1)) == 4


def test_owned_results(tf):
    a, z = tf.fx_owned(3, 5)
    np.testing.assert_array_equal(a, np.arange(15, dtype=np.float32).reshape(3, 5))
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False
    assert a.dtype == np.float32 and z.dtype == np.int64 and list(z) == [0, 0, 0]
    f, _ = tf.fx_owned(3, 5, True)
    assert f.flags.f_contiguous
    np.testing.assert_array_equal(f.ravel(order="F"), np.arange(15, dtype=np.float32))
    e, _ = tf.fx_owned(0, 4)
    assert e.shape == (0, 4)
    # The buffer lives as long as any view of it.
    view = tf.fx_owned(2, 2)[0][1]
    gc.collect()
    assert list(view) == [2.0, 3.0]


def test_dict_results(tf):
    d = tf.fx_dict(3)
    assert set(d) == {"n", "name", "values", "pair", "missing"}
    assert d["n"] == 3 and d["name"] == "rows" and d["pair"] == (True, 1.5) and d["missing"] is None
    assert d["values"].dtype == np.float64 and list(d["values"]) == [0.0, 0.0, 0.0]


def test_calls_leak_neither_memory_nor_references(tf):
    x = np.ones((4, 3), np.float32)
    out = np.zeros(4)
    names = ["a", "b"]

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    for _ in range(2000):
        tf.fx_arrays(x, out)
    before = (sys.getrefcount(x), sys.getrefcount(out), sys.getrefcount(names), rss())
    for _ in range(100_000):
        tf.fx_arrays(x, out)
        tf.fx_types(names=names)
        tf.fx_owned(2, 2)
    after = (sys.getrefcount(x), sys.getrefcount(out), sys.getrefcount(names), rss())
    assert after[:3] == before[:3]
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer keeps freed memory in quarantine
        assert after[3] - before[3] < 4 * 1024 * 1024


# ---------------------------------------------------------------- errors

def test_panic_is_not_an_exception_and_module_stays_usable(tf):
    caught_by_exception = False
    try:
        try:
            tf.fx_panic()
        except Exception:
            caught_by_exception = True
    except BaseException as e:
        assert type(e) is tf.PanicException
        assert str(e) == "fixture invariant violated"
    assert not caught_by_exception
    assert tf.fx_panic(False) == 1
    assert issubclass(tf.PanicException, BaseException) and not issubclass(tf.PanicException, Exception)


@pytest.mark.parametrize("kind, exc", [
    ("default", RuntimeError), ("value", ValueError), ("index", IndexError), ("os", OSError), ("type", TypeError),
    ("bad_alloc", MemoryError),
])
def test_error_kinds(tf, kind, exc):
    with pytest.raises(exc) as e:
        tf.fx_fail(kind, "some message")
    assert type(e.value) is exc
    if kind != "bad_alloc":
        assert str(e.value) == "some message"


def test_error_mapping_rules(tf):
    with pytest.raises(KeyboardInterrupt, match=r"^grm: Interrupted by user \(Ctrl\+C\)\.$"):
        tf.fx_fail("value", "grm: Interrupted by user (Ctrl+C).")
    with pytest.raises(ValueError, match="^nope$"):
        tf.fx_fail_value("nope")
    with pytest.raises(BaseException) as e:
        tf.fx_fail("std", "")
    assert type(e.value).__name__ == "PanicException" and "out of range" in str(e.value)


def test_display_error_text(tf, tmp_path):
    missing = tmp_path / "nothing-here"
    with pytest.raises(OSError) as e:
        tf.fx_open(str(missing))
    assert str(e.value) == f"{os.strerror(2)} (os error 2)"
    assert tf.fx_open(__file__)


# ---------------------------------------------------------------- progress and interrupts

def test_progress_reports(tf):
    calls = []
    assert tf.fx_progress(10, progress_callback=lambda d, t: calls.append((d, t))) == 10
    assert calls == [(i, 10) for i in range(1, 11)]
    calls.clear()
    tf.fx_progress(10, progress_callback=lambda d, t: calls.append(d), progress_every=4)
    assert calls == [4, 8, 10]
    assert tf.fx_progress(3) == 3


def test_progress_callback_errors(tf):
    def boom(done, total):
        if done == 2:
            raise ZeroDivisionError("stop here")

    with pytest.raises(ZeroDivisionError, match="stop here"):
        tf.fx_progress(5, progress_callback=boom)
    with pytest.raises(RuntimeError, match="^ZeroDivisionError: stop here$"):
        tf.fx_progress_runtime(5, progress_callback=boom)

    class Odd(Exception):
        def __str__(self):
            raise ValueError("no text")

    def odd(done, total):
        raise Odd()

    with pytest.raises(RuntimeError, match=r"^test_progress_callback_errors.<locals>.Odd: <exception str\(\) failed>$"):
        tf.fx_progress_runtime(5, progress_callback=odd)


def test_callback_falls_back_on_type_error(tf):
    assert tf.fx_callback3(lambda a, b, c: None) == 3
    seen = []
    assert tf.fx_callback3(lambda a, b: seen.append((a, b))) == 2
    assert seen == [(1, 2)]


def test_ctrl_c_stops_a_long_call(tf):
    code = textwrap.dedent("""
        import os, signal, sys, threading, time
        sys.path.insert(0, sys.argv[1])
        import kelpra_testframe as tf
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.time()
        for fn in (tf.fx_progress, tf.fx_progress_runtime):
            try:
                fn(1000, 10.0)
            except KeyboardInterrupt as e:
                print("KeyboardInterrupt", e, round(time.time() - start, 1) < 5)
            else:
                print("finished")
            threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            start = time.time()
    """)
    d = os.path.dirname(tf.__file__)
    r = subprocess.run([sys.executable, "-c", code, d], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    assert lines == ["KeyboardInterrupt Interrupted by user (Ctrl+C). True"] * 2


# ---------------------------------------------------------------- classes

def test_class_methods_and_attributes(tf):
    c = tf.FxCounter(10, step=5)
    assert (c.value, c.step, c.doubled) == (10, 5, 20)
    assert [c.next(), c.next()] == [10, 15]
    assert c.add(3) == 23 and c.add(n=1, twice=True) == 25
    with pytest.raises(AttributeError):
        c.value = 0
    with pytest.raises(ValueError, match="^step must be nonzero$"):
        tf.FxCounter(step=0)
    assert type(c).__name__ == "FxCounter" and type(c).__module__ == "kelpra_testframe"


def test_busy_instance_refuses_other_threads(tf):
    c = tf.FxCounter(1)
    t = threading.Thread(target=c.slow, args=(0.5,))
    t.start()
    time.sleep(0.15)
    with pytest.raises(RuntimeError, match="in use"):
        c.next()
    with pytest.raises(RuntimeError, match="in use"):
        c.value
    t.join()
    assert c.next() == 1
