"""Helpers of the numeric-base tests."""
import os
import subprocess
import sys


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter (environment switches are read once
    per process) with the given variables added, after removing every KP_* and
    KELPRA_* variable of this process; returns the finished process."""
    full = {k: v for k, v in os.environ.items() if not k.startswith(("KP_", "KELPRA_"))}
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.update(env or {})
    proc = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=600)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def numbers(values):
    """Exact hexadecimal text of the values, blank-separated (the probe's input)."""
    return " ".join(float(v).hex() for v in values)
