"""The dosage-product counters and the forced scalar form: fresh processes
(the switch is read once per process) and in-process resets."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.conftest import ROOT
from tests.stats.ld.ldref import ld_codes
from tests.io.plinkfix import write_fileset

N_SNPS = 40


@pytest.fixture(scope="module")
def fileset(tmp_path_factory):
    codes = ld_codes(np.random.default_rng(3), N_SNPS, 333)
    return write_fileset(tmp_path_factory.mktemp("stats") / "s", codes, pad=1)


@pytest.fixture(scope="module")
def avx2(tf):
    return {name: have for name, have, _ in tf.routes_families()}["ld_popcount"] >= 2


def bitwise_r2(prefix):
    old = os.environ.get("KP_LD_R2_KERNEL")
    os.environ["KP_LD_R2_KERNEL"] = "bitwise"
    try:
        return kelpra.bed_ldblock_r2_vexo(prefix, ["1"], [0], [10**9])[0]
    finally:
        if old is None:
            del os.environ["KP_LD_R2_KERNEL"]
        else:
            os.environ["KP_LD_R2_KERNEL"] = old


SCRIPT = """
import json, os, sys, numpy as np, kelpra
fresh = kelpra.packed_prune_kernel_stats()
os.environ["KP_LD_R2_KERNEL"] = "bitwise"
r2 = kelpra.bed_ldblock_r2_vexo(sys.argv[1], ["1"], [0], [10**9])[0]
np.save(sys.argv[2], r2)
print(json.dumps([fresh, kelpra.packed_prune_kernel_stats()]))
"""


def run_fresh(prefix, out, value):
    env = dict(os.environ)
    env.pop("KELPRA_PRUNE_FORCE_SCALAR", None)
    if value is not None:
        env["KELPRA_PRUNE_FORCE_SCALAR"] = value
    proc = subprocess.run([sys.executable, "-c", SCRIPT, prefix, out], env=env, cwd=ROOT, capture_output=True,
                          text=True, check=True)
    return json.loads(proc.stdout)


@pytest.mark.parametrize("value, forced", [(None, False), ("yes", True), ("YES", True), ("1", True), ("y", True),
                                           ("true", True), (" 1", False), ("2", False), ("", False), ("no", False)])
def test_fresh_process_and_forced_scalar(fileset, tmp_path, avx2, value, forced):
    out = str(tmp_path / "r2.npy")
    fresh, after = run_fresh(fileset, out, value)
    name = "x86_64+scalar(forced)" if forced else "x86_64+avx2" if avx2 else "x86_64+scalar"
    assert fresh == [name, avx2, False, forced, 0, 0, 0, 0, 0.0]
    pairs = N_SNPS * (N_SNPS - 1) // 2
    by_avx2 = pairs if avx2 and not forced else 0
    assert after == [name, avx2, False, forced, pairs, by_avx2, 0, pairs - by_avx2, by_avx2 / pairs]
    np.testing.assert_array_equal(np.load(out), bitwise_r2(fileset))


def test_reset_then_count(fileset, avx2):
    assert kelpra.packed_prune_kernel_stats(reset=True)[4:] == (0, 0, 0, 0, 0.0)
    assert kelpra.packed_prune_kernel_stats()[4:] == (0, 0, 0, 0, 0.0)
    bitwise_r2(fileset)
    stats = kelpra.packed_prune_kernel_stats()
    pairs = N_SNPS * (N_SNPS - 1) // 2
    assert stats[4] == pairs
    if avx2:
        assert stats[5:] == (pairs, 0, 0, 1.0)
    with pytest.raises(TypeError, match="reset"):
        kelpra.packed_prune_kernel_stats(reset="yes")
