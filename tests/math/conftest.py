import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import kelpra

REPO = Path(__file__).resolve().parents[2]


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter (environment switches read once per
    process) with the given variables added; returns the finished process."""
    full = dict(os.environ)
    for key in list(full):
        if key.startswith(("KP_", "KELPRA_")):
            del full[key]
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.update(env or {})
    proc = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=600)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture(scope="session")
def cpu_has_avx2():
    try:
        flags = Path("/proc/cpuinfo").read_text()
    except OSError:
        return False
    return " avx2" in flags


def _core_archive():
    candidates = []
    if os.environ.get("KELPRA_BUILD_DIR"):
        candidates.append(Path(os.environ["KELPRA_BUILD_DIR"]) / "libkelpra_core.a")
    candidates.append(Path(kelpra.__file__).resolve().parent / "libkelpra_core.a")
    for c in candidates:
        if c.exists():
            return c
    return None


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    """The numeric test driver, built against the module's static library
    (extra compiler flags, e.g. sanitizers, from KELPRA_PROBE_FLAGS).
    Returns run(args, stdin_text="", env=None) -> list of output lines."""
    archive = _core_archive()
    if archive is None:
        pytest.skip("the module's static library (libkelpra_core.a) is not beside the built module")
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("probe") / "numeric_probe"
    libdir = sysconfig.get_config_var("LIBDIR")
    pylib = "python" + sysconfig.get_config_var("LDVERSION")
    cmd = [cxx, "-std=c++20", "-O2", "-ffp-contract=off", f"-I{REPO / 'src'}",
           str(REPO / "tests/math/native/numeric_probe.cpp"), str(archive),
           "-ltbb", "-lopenblas", "-lz", "-lpthread", f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-l{pylib}", "-ldl", "-lm",
           "-o", str(exe), *os.environ.get("KELPRA_PROBE_FLAGS", "").split()]
    subprocess.run(cmd, check=True, capture_output=True, text=True)

    def run(args, stdin_text="", env=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith(("KP_", "KELPRA_"))}
        full.update(env or {})
        proc = subprocess.run([str(exe), *map(str, args)], input=stdin_text, env=full, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.splitlines()

    return run


def numbers(values):
    """Whitespace-joined decimal text of exactly representable values."""
    return " ".join(float(v).hex() for v in values)
