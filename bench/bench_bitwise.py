"""Bit-vector kernels against NumPy on the same data, in one run.

    PYTHONPATH=build/dev python bench/bench_bitwise.py [--sizes 1024,65536]

Prints, per size, the seconds per call of kelpra and NumPy and their ratio
(NumPy time / kelpra time: above 1 means kelpra is faster). NumPy runs on one
thread; kelpra runs serially below 16384 words and on its process-wide pool
(all cores) from there on. The chosen back ends are printed on standard error.
"""
import argparse
import os
import sys
import timeit

parser = argparse.ArgumentParser()
parser.add_argument("--sizes", default="1024,65536,1048576,8388608", help="words per vector")
args = parser.parse_args()
os.environ.setdefault("KELPRA_BITWISE_BACKEND_DEBUG", "1")

import numpy as np  # noqa: E402

import kelpra  # noqa: E402


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def np_popcount(a):
    if hasattr(np, "bitwise_count"):
        return int(np.bitwise_count(a).sum())
    return int(np.unpackbits(a.view(np.uint8)).sum())


def main():
    rng = np.random.default_rng(0)
    print(f"kelpra bit kernels vs NumPy {np.__version__}; cores={os.cpu_count()}")
    print(f"{'op':<14}{'words':>10}{'kelpra s':>12}{'numpy s':>12}{'ratio':>8}")
    for n in [int(s) for s in args.sizes.split(",")]:
        a = rng.integers(0, 2**64, size=n, dtype=np.uint64)
        b = rng.integers(0, 2**64, size=n, dtype=np.uint64)
        d = a.copy()
        number = max(1, 2_000_000 // n)
        assert kelpra.popcount(a) == np_popcount(a)
        assert kelpra.and_popcount(a, b) == np_popcount(a & b)
        cases = [
            ("popcount", lambda: kelpra.popcount(a), lambda: np_popcount(a)),
            ("and_popcount", lambda: kelpra.and_popcount(a, b), lambda: np_popcount(a & b)),
            ("bitor_into", lambda: kelpra.bitor_into(d, b), lambda: np.bitwise_or(d, b, out=d)),
            ("bitand_assign", lambda: kelpra.bitand_assign(d, b), lambda: np.bitwise_and(d, b, out=d)),
            ("bitnot_masked", lambda: kelpra.bitnot_masked(d, 64 * n - 3),
             lambda: (np.invert(d, out=d), d.__setitem__(-1, d[-1] & np.uint64(2**61 - 1)))),
        ]
        for name, ours, theirs in cases:
            t_k = best(ours, number)
            t_n = best(theirs, number)
            print(f"{name:<14}{n:>10}{t_k:>12.3e}{t_n:>12.3e}{t_n / t_k:>8.2f}")
    sys.stdout.flush()


main()
