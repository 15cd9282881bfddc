"""Simulated genotype chunks and traits: kelpra against NumPy generators
producing the same-shaped data, in one run, ratios printed with the sizes.

    PYTHONPATH=build/dev python bench/bench_sim.py [--samples 10000] [--snps 20000] [--chunk 5000] [--repeat 3]

kelpra's simulators run their rows on the process-wide pool (all processors;
they take no thread count). The NumPy baselines make the same int8 chunks
(frequencies uniform in [maf_low, maf_high), Hardy-Weinberg genotypes from one
float32 uniform per genotype) and the same trait update (float32 dosages times
effects), once on one thread and once split over the same number of threads
as kelpra (one PCG64 stream per block of rows; NumPy releases the interpreter
lock while it fills arrays). Each figure is the best of --repeat runs.
"""
import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kelpra

LO, HI = 0.02, 0.45


def best(fn, repeat):
    t = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def numpy_rows(rng, p, n, out):
    q0 = ((1 - p) ** 2).astype(np.float32)[:, None]
    q1 = (2 * p * (1 - p)).astype(np.float32)[:, None] + q0
    u = rng.random((len(p), n), dtype=np.float32)
    np.greater_equal(u, q0, out=out, casting="unsafe")
    out += u >= q1


def numpy_chunks(nsnp, n, chunk, threads, seed=1):
    ss = np.random.SeedSequence(seed)
    rng = np.random.default_rng(ss)
    pool = ThreadPoolExecutor(threads) if threads > 1 else None
    done = 0
    while done < nsnp:
        c = min(chunk, nsnp - done)
        p = rng.uniform(LO, HI, size=c).astype(np.float32)
        g = np.empty((c, n), dtype=np.int8)
        if pool is None:
            numpy_rows(rng, p, n, g)
        else:
            step = -(-c // threads)
            kids = ss.spawn(threads)
            list(pool.map(lambda k: numpy_rows(np.random.default_rng(kids[k]), p[k * step:(k + 1) * step], n,
                                               g[k * step:(k + 1) * step]), range(threads)))
        yield g
        done += c
    if pool is not None:
        pool.shutdown()


def kelpra_chunks(nsnp, n, chunk):
    gen = kelpra.SimChunkGenerator(nsnp, n, chunk, LO, HI, seed=1)
    while (r := gen.next_chunk()) is not None:
        yield r[0]


def consume(it):
    for _ in it:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=10000)
    ap.add_argument("--snps", type=int, default=20000)
    ap.add_argument("--chunk", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    n, m, c = a.samples, a.snps, a.chunk
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    # sanity: both produce dosages with the expected mean
    g_k = next(kelpra_chunks(m, n, c))
    g_n = next(numpy_chunks(m, n, c, 1))
    assert g_k.shape == g_n.shape and g_k.dtype == g_n.dtype
    for g in (g_k, g_n):
        assert abs(g.mean() / 2 - (LO + HI) / 2) < 0.02

    print(f"genotype chunks: {m} SNPs x {n} samples, chunk {c}, {threads} threads")
    gb = m * n / 1e9
    t_k = best(lambda: consume(kelpra_chunks(m, n, c)), a.repeat)
    t_1 = best(lambda: consume(numpy_chunks(m, n, c, 1)), a.repeat)
    t_t = best(lambda: consume(numpy_chunks(m, n, c, threads)), a.repeat)
    print(f"  kelpra SimChunkGenerator   {t_k:8.3f} s  ({gb / t_k:6.2f} G genotypes/s)")
    print(f"  NumPy, 1 thread            {t_1:8.3f} s  ratio {t_1 / t_k:6.2f}x")
    print(f"  NumPy, {threads} threads{' ' * (11 - len(str(threads)))}{t_t:8.3f} s  ratio {t_t / t_k:6.2f}x")

    # engine = chunks + trait update; baseline adds g.T @ beta in float32
    def kelpra_engine():
        eng = kelpra.SimEngine(m, n, c, LO, HI, seed=1, beta_seed=2, beta_sd=0.1)
        y = np.zeros(n, np.float32)
        while eng.next_chunk(y) is not None:
            pass

    def numpy_engine(threads_):
        rng = np.random.default_rng(2)
        y = np.zeros(n, np.float32)
        for g in numpy_chunks(m, n, c, threads_):
            beta = rng.normal(scale=0.1, size=len(g)).astype(np.float32)
            y += beta @ g.astype(np.float32)

    print(f"engine (chunks + trait): {m} SNPs x {n} samples, chunk {c}")
    t_k = best(kelpra_engine, a.repeat)
    t_1 = best(lambda: numpy_engine(1), a.repeat)
    t_t = best(lambda: numpy_engine(threads), a.repeat)
    print(f"  kelpra SimEngine           {t_k:8.3f} s")
    print(f"  NumPy, 1 thread            {t_1:8.3f} s  ratio {t_1 / t_k:6.2f}x")
    print(f"  NumPy, {threads} threads{' ' * (11 - len(str(threads)))}{t_t:8.3f} s  ratio {t_t / t_k:6.2f}x")

    # the trait update alone on one chunk
    g = g_k
    beta = np.random.default_rng(3).normal(size=len(g)).astype(np.float32)
    y = np.zeros(n, np.float32)
    t_k = best(lambda: kelpra.sim_trait_accumulate_i8_f32(y, g, beta), a.repeat)
    t_n = best(lambda: beta @ g.astype(np.float32), a.repeat)
    print(f"trait update: {len(g)} SNPs x {n} samples")
    print(f"  kelpra sim_trait_accumulate_i8_f32 {t_k:8.4f} s")
    print(f"  NumPy beta @ float32(g)            {t_n:8.4f} s  ratio {t_n / t_k:6.2f}x")


if __name__ == "__main__":
    main()
