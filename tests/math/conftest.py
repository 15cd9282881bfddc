"""Fixtures of the numeric-base tests: the processor's AVX2 support and the
probe, a small C++ driver of the kernels that have no Python function of their
own, built against the module's static library."""
import glob
import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

import kelpra

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cpu_has_avx2():
    try:
        return " avx2" in Path("/proc/cpuinfo").read_text()
    except OSError:
        return False


def _build_dirs():
    if os.environ.get("KELPRA_BUILD_DIR"):
        yield Path(os.environ["KELPRA_BUILD_DIR"])
    if os.environ.get("KELPRA_TESTMOD_DIR"):
        yield Path(os.environ["KELPRA_TESTMOD_DIR"]).parent
    yield Path(kelpra.__file__).resolve().parent
    yield from sorted((Path(p) for p in glob.glob(str(REPO / "build" / "*"))), key=os.path.getmtime, reverse=True)


def _core_archive():
    for d in _build_dirs():
        if (d / "libkelpra_core.a").exists():
            return d / "libkelpra_core.a"
    return None


def _sanitized(build_dir):
    cache = build_dir / "CMakeCache.txt"
    return cache.exists() and "KELPRA_SANITIZE:BOOL=ON" in cache.read_text()


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    """Returns run(args, stdin_text="", env=None) -> output lines of the probe
    (tests/math/native/numeric_probe.cpp), run with the KP_* and KELPRA_*
    variables of this process removed and `env` added."""
    archive = _core_archive()
    if archive is None:
        pytest.skip("the module's static library (libkelpra_core.a) is not in a build directory")
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = tmp_path_factory.mktemp("probe") / "numeric_probe"
    libdir = sysconfig.get_config_var("LIBDIR")
    pylib = "python" + sysconfig.get_config_var("LDVERSION")
    extra = os.environ.get("KELPRA_PROBE_FLAGS", "").split()
    if _sanitized(archive.parent):
        extra.append("-fsanitize=address,undefined")
    cmd = [cxx, "-std=c++20", "-O2", "-ffp-contract=off", f"-I{REPO / 'src'}",
           str(REPO / "tests/math/native/numeric_probe.cpp"), str(archive),
           "-ltbb", "-lopenblas", "-lz", "-lpthread", f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-l{pylib}", "-ldl",
           "-lm", "-o", str(exe), *extra]
    subprocess.run(cmd, check=True, capture_output=True, text=True)

    def run(args, stdin_text="", env=None):
        full = {k: v for k, v in os.environ.items() if not k.startswith(("KP_", "KELPRA_"))}
        full.update(env or {})
        proc = subprocess.run([str(exe), *map(str, args)], input=stdin_text, env=full, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.splitlines()

    return run
