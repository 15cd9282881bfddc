"""Fixtures of the numeric-base tests: the processor's AVX2 support and the
probe, a small C++ driver of the kernels that have no Python function of their
own, a build target linked against the Python-free library."""
import os
import subprocess
from pathlib import Path

import pytest




@pytest.fixture(scope="session")
def cpu_has_avx2():
    try:
        return " avx2" in Path("/proc/cpuinfo").read_text()
    except OSError:
        return False


def _probe_exe():
    d = os.environ.get("KELPRA_TESTMOD_DIR")
    if d and (Path(d) / "kelpra_numeric_probe").exists():
        return Path(d) / "kelpra_numeric_probe"
    return None


@pytest.fixture(scope="session")
def probe():
    """Returns run(args, stdin_text="", env=None) -> output lines of the probe
    (tests/math/native/numeric_probe.cpp, a build target linked against the
    Python-free library), run with the KP_* and KELPRA_* variables of this
    process removed and `env` added."""
    exe = _probe_exe()
    if exe is None:
        pytest.skip("the numeric probe is built with the test modules (KELPRA_TESTMOD_DIR)")

    def run(args, stdin_text="", env=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith(("KP_", "KELPRA_"))}
        full.update(env or {})
        proc = subprocess.run([str(exe), *map(str, args)], input=stdin_text, env=full, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.splitlines()

    return run
