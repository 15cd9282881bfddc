"""The two forms of the ascending-subset compaction (runs of samples, and
per-word bit extraction) against a NumPy re-packing, through the test-only
module."""
import numpy as np
import pytest

from tests.io.plinkfix import pack_codes


def cases():
    rng = np.random.default_rng(17)
    out = []
    for n in (1, 3, 31, 32, 33, 64, 65, 127, 130, 257, 1001):
        codes = rng.integers(0, 4, n).astype(np.uint8)
        for p in (0.05, 0.5, 0.97, 1.0):
            idx = np.flatnonzero(rng.random(n) < p)
            if len(idx) == 0:
                idx = np.array([n - 1])
            out.append((codes, idx))
        out.append((codes, np.arange(n // 2, n)))   # one long run across words
        out.append((codes, np.array([0, n - 1]) if n > 1 else np.array([0])))
    return out


@pytest.mark.parametrize("bmi2", [False, True])
def test_compaction_matches_numpy(tf, bmi2):
    if bmi2 and not tf.fx_has_bit_extract():
        pytest.skip("no bit-extract instruction on this processor")
    for codes, idx in cases():
        for pad in (0, 3):
            row = pack_codes(codes[None, :], pad=pad)[0].tobytes()
            got, words = tf.fx_collapse_subset(row, [int(i) for i in idx], len(codes), bmi2)
            want = pack_codes(codes[idx][None, :], pad=0)[0].tobytes()
            assert got == want, (len(codes), list(idx))
            assert words == -(-len(want) // 8)
