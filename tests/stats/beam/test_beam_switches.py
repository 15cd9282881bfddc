"""Branch-and-bound on narrow beams, the automatic branch-and-bound test, and
results that do not depend on the thread count or the AND-count kernel. The
KELPRA_BEAM_* switches are read once per process, so each setting runs in a
fresh interpreter."""

import os
import subprocess
import sys

import numpy as np
import pytest

from tests.math.helpers import run_python

EXAMPLE = "1101101 0000100 1110110 1000111 0110111"  # sample 0 first
EXAMPLE_Y = [0, 1, 0, 1, 1, 0, 0]


def example_rows():
    return np.array([[int(c) for c in s] for s in EXAMPLE.split()], np.uint8)


def auto_matrix(n_rows=128, plus_one=False):
    """The example repeated 25 times (175 samples: MCC does not change), plus
    filler rows on negatives only, 1792 set bits in all over 128 rows: a
    density of exactly 0.08 (plus_one: one bit more)."""
    y = np.tile(np.array(EXAMPLE_Y, np.uint8), 25)
    X = np.zeros((n_rows, 175), np.uint8)
    X[:5] = np.tile(example_rows(), 25)
    neg = np.flatnonzero(y == 0)
    for i in range(1792 - int(X[:5].sum())):
        r = 5 + i % 123
        if r < n_rows:
            X[r, neg[(i * 7) % len(neg)]] = 1
    if plus_one:
        X[5, np.flatnonzero((X[5] == 0) & (y == 0))[0]] = 1
    return X, y


PROBE = """
import numpy as np, kelpra
from tests.stats.beam.binfile import write_bin
from tests.stats.beam.test_beam_switches import auto_matrix, example_rows, EXAMPLE_Y
d = {folder!r}
out = [kelpra.beam_search_and_binary_mcc_bin(write_bin(d + "/ex.bin", example_rows()),
                                             np.array(EXAMPLE_Y, np.uint8), 3, 1)]
for i, (rows, plus) in enumerate([(128, False), (128, True), (127, False)]):
    X, y = auto_matrix(rows, plus)
    out.append(kelpra.beam_search_and_binary_mcc_bin(write_bin(d + f"/a{{i}}.bin", X), y, 3, 1))
print(repr(out))
"""


def probe(folder, env):
    return eval(run_python(PROBE.format(folder=str(folder)), env=env).stdout)


def test_branch_and_bound_on_narrow_beams(tmp_path):
    X, _ = auto_matrix()
    assert X.sum() == 1792 and X.sum() / (175 * 128) == 0.08
    off = ([0], pytest.approx(6 / 120**0.5, abs=1e-15))
    on = ([0, 2, 4], pytest.approx(8 / 120**0.5, abs=1e-15))
    # forced off / on: the example and every variant of the automatic matrix
    assert probe(tmp_path, {"KELPRA_BEAM_DISABLE_BNB": "1"}) == [off] * 4
    assert probe(tmp_path, {"KELPRA_BEAM_FORCE_BNB": " Yes "}) == [on] * 4
    # disabling wins over forcing
    assert probe(tmp_path, {"KELPRA_BEAM_FORCE_BNB": "1", "KELPRA_BEAM_DISABLE_BNB": "on"}) == [off] * 4
    # automatic: on only for 128 rows at density <= 0.08; "2" is not a switch word
    assert probe(tmp_path, {"KELPRA_BEAM_FORCE_BNB": "2"}) == [off, on, off, off]


def random_matrix(n_rows, n, density, seed):
    rng = np.random.default_rng(seed)
    X = (rng.random((n_rows, n)) < density).astype(np.uint8)
    # a planted rule: rows 0-2 all set on the first third, and each pair of
    # them on a sixth of the rest, so no pair alone gives the rule
    X[:3] = 0
    X[:3, : n // 3] = 1
    left_out = rng.integers(0, 6, size=n - n // 3)
    for r in range(3):
        X[r, n // 3 :] = (left_out < 3) & (left_out != r)
    y = np.zeros(n, np.uint8)
    y[: n // 3] = rng.random(n // 3) < 0.9
    y[n // 3 :] = rng.random(n - n // 3) < 0.1
    yc = y + rng.normal(scale=0.5, size=n)
    return X, y, yc


SEARCH = """
import numpy as np, kelpra
from tests.stats.beam.binfile import write_bin
from tests.stats.beam.test_beam_switches import random_matrix
X, y, yc = random_matrix({rows}, {n}, {density}, 7)
p = write_bin({path!r}, X)
print(repr([kelpra.beam_search_and_binary_mcc_bin(p, y, 3, 128),
            kelpra.beam_search_and_continuous_corr_bin(p, yc, 3, 128)]))
"""


def run_search(prefix, env, **kw):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("KP_", "KELPRA_"))}
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.update(env)
    proc = subprocess.run(prefix + [sys.executable, "-c", SEARCH.format(**kw)], env=full, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("density", [0.05, 0.3])
def test_same_result_on_one_and_many_threads(tmp_path, density):
    kw = dict(rows=2000, n=3000, density=density, path=str(tmp_path / "m.bin"))
    cpus = min(os.cpu_count() or 1, 8)
    one = run_search(["taskset", "-c", "0"], {}, **kw)
    many = run_search(["taskset", "-c", f"0-{cpus - 1}"], {}, **kw)
    assert one == many
    assert eval(one)[0][0] == [0, 1, 2]


def test_same_result_with_the_portable_kernel(tmp_path):
    kw = dict(rows=300, n=1090, density=0.2, path=str(tmp_path / "m.bin"))
    assert run_search([], {"KELPRA_BEAM_FORCE_SCALAR": "1"}, **kw) == run_search([], {}, **kw)
