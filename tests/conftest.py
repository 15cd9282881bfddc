"""Shared test set-up: locates the test-only module built beside kelpra."""
import glob
import importlib
import os
import signal
import sys

import pytest

import kelpra

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A suite started in the background (`bash scripts/test &`, nohup) inherits
# SIGINT ignored, and the interpreter then installs no KeyboardInterrupt
# handler. The Ctrl+C tests need the default one, here and in every child
# process: a handled signal goes back to the default disposition across exec,
# so each child interpreter installs its own handler again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _testmod_dirs():
    env = os.environ.get("KELPRA_TESTMOD_DIR")
    if env:
        yield env
    yield os.path.join(os.path.dirname(kelpra.__file__), "testmod")
    yield from sorted(glob.glob(os.path.join(ROOT, "build", "*", "testmod")), key=os.path.getmtime, reverse=True)


def _import_testframe():
    for d in _testmod_dirs():
        if glob.glob(os.path.join(d, "kelpra_testframe*.so")):
            if d not in sys.path:
                sys.path.insert(0, d)
            return importlib.import_module("kelpra_testframe")
    if os.environ.get("KELPRA_TESTMOD_DIR"):
        raise RuntimeError("KELPRA_TESTMOD_DIR is set but holds no kelpra_testframe module")
    return None


@pytest.fixture(scope="session")
def tf():
    """The test-only module with fixture functions of the binding layer."""
    mod = _import_testframe()
    if mod is None:
        pytest.skip("the test-only module is not built (configure with KELPRA_TEST_MODULES=ON)")
    return mod
