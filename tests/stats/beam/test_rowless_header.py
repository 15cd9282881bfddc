"""A rule-input header of no rows may claim any sample count (its file is 32
bytes whatever the count). Selecting rows of it fails on the index, before
rows of that width are allocated; every other reader fails on the response
length. Each case runs in its own interpreter with its address space capped,
so an allocation sized by the header cannot take the machine's memory."""
import os
import struct
import subprocess
import sys

import pytest

# The sanitizer build reserves its shadow memory up front: no cap there.
CASE = """
import os, resource
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
import numpy as np, kelpra
path, yb, yc = {path!r}, np.zeros(3, np.uint8), np.zeros(3)
try:
    {call}
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
"""

CALLS = [
    ("kelpra.bramblet_eval_rule_bin(path, yc, [0])",
     "RuntimeError: bramblet::load_bin01_selected_rows_as_u64_words: row index out of range: 0 (n_rows=0)"),
    ("kelpra.beam_search_and_binary_mcc_bin_indices(path, yb, np.array([0]))",
     "RuntimeError: load_bin01_selected_rows_as_u64_words: row index out of range: 0 (n_rows=0)"),
    ("kelpra.beam_search_and_continuous_corr_bin_indices(path, yc, np.array([0, 0]))",
     "RuntimeError: load_bin01_selected_rows_as_u64_words: row index out of range: 0 (n_rows=0)"),
    ("kelpra.beam_search_and_binary_mcc_bin(path, yb)",
     "RuntimeError: beam_search_and_binary_mcc_bin: y length=3 is smaller than bin n_samples={n}"),
    ("kelpra.bramblet_scan_windows_bin(path, yc)",
     "ValueError: bramblet_scan_windows_bin: y length=3 smaller than n_samples={n}"),
    ("kelpra.bramblet_scan_groups_bin(path, yc, [[('1', 0, 9)]])",
     "ValueError: bramblet_scan_groups_bin: y length=3 smaller than n_samples={n}"),
]


@pytest.mark.parametrize("n", [2**64 - 1, 2**40])
@pytest.mark.parametrize("call, want", CALLS, ids=[c.split("(")[0].split(".")[1] for c, _ in CALLS])
def test_rowless_header_with_a_huge_sample_count(tmp_path, n, call, want):
    path = str(tmp_path / "z.bin")
    with open(path, "wb") as f:
        f.write(b"KPBIN001" + struct.pack("<QQQ", 0, n, 0))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", CASE.format(path=path, call=call)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == want.format(n=n)
