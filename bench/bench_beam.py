"""AND-rule beam search benchmark: kelpra's binary (MCC) and continuous
(|corr|) searches on a rule-input file against a NumPy beam of the same
levels, and the packed batch scores against np.unpackbits plus a matrix
product.

    PYTHONPATH=build/x python bench/bench_beam.py
    PYTHONPATH=build/x python bench/bench_beam.py --rows 2000 --samples 2000

Data: --rows sparse rows (density 0.03) x --samples samples with a planted
3-row rule (rows 11, 222, 3333 all set on a fifth of the samples, each pair
on further samples), a binary response mostly positive inside the rule and
a continuous one (the binary one plus noise). max_pick 3, beam 128.

kelpra runs in fresh processes under `taskset -c 0-1` and `taskset -c 0-7`
(the process-wide pool takes the allowed processors); its time includes
loading the file (after one warm-up call that starts the pool and fixes the
bit-count kernels); it is run again with KELPRA_BEAM_DISABLE_BNB=1, which
extends every child as the NumPy beam does (the sparse file otherwise turns
the automatic branch-and-bound on). The NumPy beam runs here on one thread: per level, every
beam entry is ANDed (uint64 `&`) with every higher row, counted with
np.bitwise_count (a byte table before NumPy 2), the continuous sum over set
bits taken by a per-byte table of response sums, and the next beam chosen
by np.argsort; the search itself (no branch-and-bound) matches kelpra's
rule and the script checks the two agree. Printed: each time, the ratio
NumPy / kelpra (above 1: kelpra is faster), and the children extended per
second by the NumPy loop."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)

from tests.stats.beam.binfile import to_words, write_bin  # noqa: E402

PLANT = (11, 222, 3333)


def make_data(n_rows, n, seed=1):
    rng = np.random.default_rng(seed)
    X = (rng.random((n_rows, n)) < 0.03).astype(np.uint8)
    rule = np.zeros(n, bool)
    rule[rng.choice(n, n // 5, replace=False)] = True
    plant = [p % n_rows for p in PLANT]
    X[plant] = 0
    left_out = rng.integers(0, 6, size=n)
    for k, r in enumerate(plant):
        X[r] = rule | ((left_out < 3) & (left_out != k))
    y = np.where(rule, rng.random(n) < 0.9, rng.random(n) < 0.1).astype(np.uint8)
    yc = y + rng.normal(scale=0.7, size=n)
    return X, y, yc


if hasattr(np, "bitwise_count"):
    def popcount_rows(w):
        return np.bitwise_count(w).sum(axis=-1, dtype=np.int64)
else:
    _TABLE = np.array([bin(i).count("1") for i in range(256)], np.int64)

    def popcount_rows(w):
        return _TABLE[w.view(np.uint8)].sum(axis=-1)


def mcc(pp, tp, p, n):
    fp, fn = pp - tp, p - tp
    tn = n - tp - fp - fn
    d = (tp + fp).astype(float) * (tp + fn) * (tn + fp) * (tn + fn)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(d > 0, (tp * tn - fp * fn) / np.sqrt(np.where(d > 0, d, 1.0)), 0.0)


class ByteSums:
    """Sum of y over the set bits of packed rows, by a per-byte table."""

    def __init__(self, y, n_words):
        n = len(y)
        nb = n_words * 8
        ypad = np.zeros(nb * 8)
        ypad[:n] = y
        bits = ((np.arange(256)[:, None] >> np.arange(8)) & 1).astype(float)  # (256, 8)
        self.table = ypad.reshape(nb, 8) @ bits.T  # (nb, 256)
        self.pos = np.arange(nb)

    def __call__(self, w):
        return self.table[self.pos, w.view(np.uint8)].sum(axis=-1)


def numpy_beam(W, n, score_rows, max_pick=3, width=128):
    """score_rows(words (k, W)) -> scores; returns (rows, score, children)."""
    n_rows = W.shape[0]
    s = score_rows(W)
    order = np.lexsort((np.arange(n_rows), -np.nan_to_num(s, nan=-np.inf)))[:width]
    beam = [((int(r),), W[r], s[r]) for r in order]
    best = beam[0]
    children = 0
    for _ in range(2, max_pick + 1):
        cand_rows, cand_bits, cand_scores = [], [], []
        for rows, bits, _ in beam:
            hi = rows[-1] + 1
            if hi >= n_rows:
                continue
            kids = W[hi:] & bits
            sc = score_rows(kids)
            children += len(kids)
            keep = np.argsort(-sc, kind="stable")[:width]
            cand_rows += [rows + (hi + int(k),) for k in keep]
            cand_bits.append(kids[keep])
            cand_scores.append(sc[keep])
        if not cand_rows:
            break
        bits = np.concatenate(cand_bits)
        sc = np.concatenate(cand_scores)
        keys = [(-sc[i], cand_rows[i]) for i in range(len(sc))]
        order = sorted(range(len(sc)), key=lambda i: keys[i])[:width]
        beam = [(cand_rows[i], bits[i], sc[i]) for i in order]
        if beam[0][2] > best[2]:
            best = beam[0]
    return list(best[0]), float(best[2]), children


KELPRA = """
import time, numpy as np, kelpra
y = np.load({y!r}); yc = np.load({yc!r})
kelpra.beam_search_and_binary_mcc_bin({path!r}, y, 1, 128)  # one-time costs: pool start, kernel choice
t = time.perf_counter(); rb = kelpra.beam_search_and_binary_mcc_bin({path!r}, y, 3, 128); tb = time.perf_counter() - t
t = time.perf_counter(); rc = kelpra.beam_search_and_continuous_corr_bin({path!r}, yc, 3, 128); tc = time.perf_counter() - t
W = np.load({w!r})
t = time.perf_counter(); kelpra.score_binary_ba_mcc_batch(y, W); t1 = time.perf_counter() - t
t = time.perf_counter(); kelpra.score_cont_mean_diff_corr_batch(yc, W); t2 = time.perf_counter() - t
print(repr((rb, rc, tb, tc, t1, t2)))
"""


def run_kelpra(cpus, files, extra=None):
    env = dict(os.environ)
    env.update(extra or {})
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", KELPRA.format(**files)], env=env,
                         capture_output=True, text=True, check=True)
    return eval(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=5000)
    args = ap.parse_args()
    n_rows, n = args.rows, args.samples
    X, y, yc = make_data(n_rows, n)
    W = to_words(X)
    d = tempfile.mkdtemp()
    files = dict(path=write_bin(os.path.join(d, "m.bin"), X), y=os.path.join(d, "y.npy"),
                 yc=os.path.join(d, "yc.npy"), w=os.path.join(d, "w.npy"))
    np.save(files["y"], y)
    np.save(files["yc"], yc)
    np.save(files["w"], W)
    print(f"{n_rows} rows x {n} samples ({W.shape[1]} words), max_pick 3, beam 128; cpu: {os.cpu_count()} logical")

    ybits = to_words(y[None, :])[0]
    p = int(y.sum())
    t = time.perf_counter()
    nb_rows, nb_score, kids = numpy_beam(W, n, lambda w: mcc(popcount_rows(w), popcount_rows(w & ybits), p, n))
    t_nb = time.perf_counter() - t
    sums = ByteSums(yc, W.shape[1])
    sy, syy = yc.sum(), (yc * yc).sum()

    def corr_rows(w):
        s1, c = sums(w), popcount_rows(w).astype(float)
        vx, vy = n * c - c * c, n * syy - sy * sy
        with np.errstate(invalid="ignore", divide="ignore"):
            r = np.abs((s1 * n - sy * c) / (np.sqrt(vx) * np.sqrt(vy)))
        return np.where((vx > 0) & (vy > 0), np.minimum(r, 1.0), 0.0)

    t = time.perf_counter()
    nc_rows, nc_score, _ = numpy_beam(W, n, corr_rows)
    t_nc = time.perf_counter() - t
    print(f"NumPy beam: binary {t_nb:.2f} s ({kids / t_nb / 1e6:.2f} M children/s), continuous {t_nc:.2f} s")

    t = time.perf_counter()
    U = np.unpackbits(W.view(np.uint8), axis=1, bitorder="little")[:, :n]
    _ = U @ y.astype(np.int64), U.sum(axis=1)
    t_ub = time.perf_counter() - t
    t = time.perf_counter()
    U = np.unpackbits(W.view(np.uint8), axis=1, bitorder="little")[:, :n]
    _ = U.astype(float) @ yc, U.sum(axis=1)
    t_uc = time.perf_counter() - t

    for cpus, extra in (("0-1", {}), ("0-7", {}), ("0-1", {"KELPRA_BEAM_DISABLE_BNB": "1"}),
                        ("0-7", {"KELPRA_BEAM_DISABLE_BNB": "1"})):
        rb, rc, tb, tc, t1, t2 = run_kelpra(cpus, files, extra)
        if extra:
            print("  branch-and-bound off (every child extended, as the NumPy beam):")
        agree = (rb[0] == nb_rows and abs(rb[1] - nb_score) < 1e-9, rc[0] == nc_rows and abs(rc[1] - nc_score) < 1e-9)
        print(f"taskset -c {cpus}: binary {tb:.3f} s (x{t_nb / tb:.1f} vs NumPy, goal {20 if cpus == '0-1' else 60}),"
              f" continuous {tc:.3f} s (x{t_nc / tc:.1f}, goal {10 if cpus == '0-1' else 30}); rules {rb[0]} {rc[0]}"
              f" agree with NumPy: {agree}")
        print(f"    batches: binary {t1 * 1e3:.1f} ms (x{t_ub / t1:.1f} vs unpackbits+matmul),"
              f" continuous {t2 * 1e3:.1f} ms (x{t_uc / t2:.1f}; goal 10)")


if __name__ == "__main__":
    main()
