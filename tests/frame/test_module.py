"""Module creation: identity, subinterpreters, exports, member order."""
import os
import subprocess
import sys
import textwrap

import kelpra

from tests.frame.registration import CLASSES, FUNCTIONS


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ))


def test_import_and_docstring():
    assert kelpra.__doc__ == ""
    assert kelpra.__name__ == "kelpra"


def test_reimport_returns_same_module():
    r = run_python("""
        import sys, kelpra
        first = kelpra
        del sys.modules["kelpra"]
        import kelpra as second
        assert second is first, "a new module object"
        assert second.__all__ is first.__all__
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_subinterpreter_import_is_refused():
    r = run_python("""
        import kelpra
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import kelpra")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("imported")
        interpreters.destroy(sub)
        assert kelpra.SiteInfo("1", 1, "A", "C").pos == 1
    """)
    assert r.returncode == 0, r.stderr
    assert "ImportError" in r.stdout and "subinterpreter" in r.stdout, r.stdout


def test_only_the_entry_point_is_exported():
    r = subprocess.run(["nm", "-D", "--defined-only", kelpra.__file__], capture_output=True, text=True, check=True)
    functions = [line.split()[-1] for line in r.stdout.splitlines() if line.split()[1] in ("T", "t", "W", "i")]
    assert functions == ["PyInit_kelpra"]


def test_members_are_registered_once_in_order():
    members = list(kelpra.__all__)
    assert len(members) == len(set(members))
    known = CLASSES + FUNCTIONS
    unknown = [m for m in members if m not in known]
    assert not unknown
    assert members == [m for m in known if m in members]
    # Classes come before functions.
    kinds = [m in CLASSES for m in members]
    assert kinds == sorted(kinds, reverse=True)
    for name in members:
        assert getattr(kelpra, name) is not None


def test_functions_are_bound_builtins():
    import types
    for name in kelpra.__all__:
        obj = getattr(kelpra, name)
        if isinstance(obj, type):
            assert obj.__name__ == name and obj.__qualname__ == name
            continue
        assert isinstance(obj, types.BuiltinFunctionType)
        assert obj.__self__ is kelpra
        assert obj.__module__ == "kelpra"
        assert obj.__name__ == name
        assert obj.__doc__ is not None or obj.__text_signature__ is not None


def test_panic_exception_is_not_an_exception():
    assert issubclass(kelpra.PanicException, BaseException)
    assert not issubclass(kelpra.PanicException, Exception)
