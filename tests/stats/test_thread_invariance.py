"""The same data give the same bits at any thread count: relationship
matrices (float32 and float64, packed and streamed, with missing calls and
sample subsets, on the BLAS route and the emulated tile route), the marker
scans (dense, packed, streamed table), the filters' output filesets and the
packed kernels, each run at threads 1, 2, 3 and 8 and compared NaN-aware
bit for bit with the run at one thread."""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import MISSING, random_codes, write_fileset
from tests.stats.grm.grmref import packed_inputs

THREADS = (1, 2, 3, 8)


def same_bits(a, b):
    """Equal shapes and dtypes, the same NaN positions, and the same bits elsewhere."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    if a.dtype.kind != "f":
        return np.array_equal(a, b)
    na, nb = np.isnan(a), np.isnan(b)
    if not np.array_equal(na, nb):
        return False
    uint = {4: np.uint32, 8: np.uint64}[a.dtype.itemsize]
    return np.array_equal(a[~na].view(uint), b[~nb].view(uint))


def as_arrays(result):
    """A result as a list of arrays (tuples flattened, numbers wrapped)."""
    items = result if isinstance(result, tuple) else (result,)
    return [np.asarray(x) for x in items]


def digest(path_prefix, suffixes):
    return {s: hashlib.sha256(open(path_prefix + s, "rb").read()).hexdigest() for s in suffixes}


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = np.random.default_rng(2029)
    n_snps, n_samples = 700, 601
    codes = random_codes(rng, n_snps=n_snps, n_samples=n_samples, p_missing=0.03)
    codes[3] = MISSING                                   # no call at all
    codes[4, rng.random(n_samples) < 0.4] = MISSING      # many missing calls
    codes[5] = 0                                         # monomorphic
    packed, n, flip, maf = packed_inputs(codes)
    folder = tmp_path_factory.mktemp("inv")
    prefix = str(folder / "cohort")
    write_fileset(prefix, codes)
    subset = np.sort(rng.choice(n, size=400, replace=False)).astype(np.int64)
    dups = rng.integers(0, n, size=300).astype(np.int64)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = X @ np.array([0.5, -1.0, 0.25]) + rng.normal(size=n)
    ixx = np.linalg.inv(X.T @ X)
    G = np.where(codes == MISSING, np.nan, codes.astype(np.float32)).astype(np.float32)
    G[np.isnan(G)] = 0.5
    small = codes[:260, :300].copy()
    sp, sn, sflip, smaf = packed_inputs(small)
    return dict(codes=codes, packed=packed, n=n, flip=flip, maf=maf, prefix=prefix, folder=folder, subset=subset,
                dups=dups, X=X, y=y, ixx=ixx, G=G, small=(sp, sn, sflip, smaf))


def grm_cases(d):
    p, n, flip, maf = d["packed"], d["n"], d["flip"], d["maf"]
    return {
        "grm_f32": lambda t: kelpra.grm_packed_f32(p, n, flip, maf, threads=t),
        "grm_f32_blocks_method2": lambda t: kelpra.grm_packed_f32(p, n, flip, maf, method=2, block_cols=128,
                                                                  threads=t),
        "grm_f32_subset": lambda t: kelpra.grm_packed_f32(p, n, flip, maf, sample_indices=d["subset"], block_cols=300,
                                                          threads=t),
        "grm_f32_stats_dups": lambda t: kelpra.grm_packed_f32_with_stats(p, n, flip, maf, sample_indices=d["dups"],
                                                                         threads=t),
        "grm_f64_stats": lambda t: kelpra.grm_packed_f64_with_stats(p, n, flip, maf, block_cols=256, threads=t),
        "grm_f64_stats_subset": lambda t: kelpra.grm_packed_f64_with_stats(p, n, flip, maf,
                                                                           sample_indices=d["subset"], method=2,
                                                                           threads=t),
        "grm_stream": lambda t: kelpra.grm_stream_bed_f32(d["prefix"], maf_threshold=0.0, max_missing_rate=1.0,
                                                          block_cols=200, threads=t),
        "grm_stream_filtered": lambda t: kelpra.grm_stream_bed_f32(d["prefix"], method=2, threads=t),
        "grm_bed": lambda t: kelpra.grm_packed_bed_f32(d["prefix"], threads=t),
    }


def scan_cases(d):
    p, n, flip, maf, X, y, ixx = d["packed"], d["n"], d["flip"], d["maf"], d["X"], d["y"], d["ixx"]
    sub = d["subset"]
    Xs = X[sub]
    return {
        "glm_dense": lambda t: kelpra.glmf32(y, X, ixx, d["G"], step=97, threads=t),
        "glm_packed": lambda t: kelpra.glmf32_packed(y, X, ixx, p, n, flip, maf, step=64, threads=t),
        "glm_packed_subset": lambda t: kelpra.glmf32_packed(y[sub], Xs, np.linalg.inv(Xs.T @ Xs), p, n, flip, maf,
                                                            sample_indices=sub, step=50, threads=t),
        "glm_packed_assoc": lambda t: kelpra.glmf32_packed_assoc(y, X, ixx, p, n, flip, maf, step=33, threads=t),
    }


def kernel_cases(d):
    p, n, flip, maf, sub = d["packed"], d["n"], d["flip"], d["maf"], d["subset"]
    rows = np.arange(0, p.shape[0], 3, dtype=np.int64)
    train = sub[:300]
    y_train = np.linspace(-1, 1, len(train))
    alpha = np.linspace(-0.5, 0.5, len(sub))
    return {
        "decode_rows": lambda t: kelpra.bed_packed_decode_rows_f32(p, n, rows, flip, maf, sample_indices=sub),
        "decode_stats": lambda t: kelpra.bed_packed_decode_stats_f64(p, n, flip, maf, sub, threads=t),
        "hash_f32": lambda t: kelpra.bed_packed_signed_hash_f32(p, n, flip, maf, 64, sample_indices=sub, threads=t),
        "hash_ztz": lambda t: kelpra.bed_packed_signed_hash_ztz_stats_f64(p, n, flip, maf, 32, train, y_train,
                                                                          sample_block=100, threads=t),
        "hash_kernels": lambda t: kelpra.bed_packed_signed_hash_kernels_f64(p, n, flip, maf, 32, train,
                                                                            test_sample_indices=sub[300:],
                                                                            bucket_block=8, threads=t),
        "malpha": lambda t: kelpra.packed_malpha_f64(p, n, flip, maf, sub, alpha, block_rows=100, threads=t),
    }


@pytest.mark.parametrize("group", [grm_cases, scan_cases, kernel_cases], ids=["grm", "scans", "kernels"])
def test_results_do_not_depend_on_threads(data, group):
    for name, run in group(data).items():
        base = as_arrays(run(1))
        for t in THREADS[1:]:
            got = as_arrays(run(t))
            assert len(got) == len(base), name
            for i, (a, b) in enumerate(zip(base, got)):
                assert same_bits(a, b), (name, t, i)


@pytest.mark.parametrize("mode", ["gemm", "syrk"])
def test_accumulation_modes_do_not_depend_on_threads(data, monkeypatch, mode):
    # The general product (the whole square) and the rank-k update, each
    # with the result added through a zeroed temporary too.
    d = data
    for beta0 in ("0", "1"):
        monkeypatch.setenv("KP_GRM_PACKED_ACCUM", mode)
        monkeypatch.setenv("KP_GRM_PACKED_CBLAS_BETA0", beta0)
        run = lambda t: kelpra.grm_packed_f32(d["packed"], d["n"], d["flip"], d["maf"], block_cols=250,  # noqa: E731
                                              sample_indices=d["dups"], threads=t)
        base = run(1)
        for t in THREADS[1:]:
            assert same_bits(base, run(t)), (mode, beta0, t)


def test_emulated_tile_route_does_not_depend_on_threads(tf, data):
    p, n, flip, maf = data["small"]
    old = tf.routes_tile_route("emulated")
    try:
        for method in (1, 2):
            base = tf.grm_packed_f32(p, n, flip, maf, method=method, block_cols=100, threads=1)
            for t in THREADS[1:]:
                got = tf.grm_packed_f32(p, n, flip, maf, method=method, block_cols=100, threads=t)
                assert same_bits(base, got), (method, t)
    finally:
        tf.routes_tile_route(old)


def test_tables_do_not_depend_on_threads(data, tmp_path):
    d = data
    out = {}
    for t in THREADS:
        path = tmp_path / f"lm{t}.tsv"
        kelpra.lm_stream_bed_to_tsv(d["prefix"], d["y"], d["X"], d["ixx"], str(path), chunk_size=97, threads=t)
        out[t] = path.read_bytes()
    assert len(out[1]) > 0
    assert all(out[t] == out[1] for t in THREADS)


# The filters take no thread count: they run on the process-wide pool, whose
# size follows the processors the process may use. Each run is a fresh
# interpreter held to that many processors.
FILTER_RUN = """
import hashlib, json, os, sys
import kelpra
src, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
if kind == "mmap":
    kelpra.bed_mmap_filter_to_plink_vexo(src, out, maf_threshold=0.05, max_missing_rate=0.1, block_rows=64)
elif kind == "stream":
    kelpra.bed_filter_stream_to_plink_vexo(src, out, maf_threshold=0.05, max_missing_rate=0.1)
else:
    kelpra.bed_filter_to_plink_vexo(src, out, maf_threshold=0.01, max_missing_rate=0.2,
                                    sample_ids=["s%d" % i for i in range(0, 601, 3)])
print(json.dumps({s: hashlib.sha256(open(out + s, "rb").read()).hexdigest() for s in (".bed", ".bim", ".fam")}))
"""


@pytest.mark.parametrize("kind", ["mmap", "stream", "subset"])
def test_filter_filesets_do_not_depend_on_threads(data, tmp_path, kind):
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({min(t, len(cpus)) for t in THREADS})
    results = {}
    for count in counts:
        out = str(tmp_path / f"{kind}{count}")
        code = f"import os; os.sched_setaffinity(0, {cpus[:count]!r})\n" + FILTER_RUN
        run = subprocess.run([sys.executable, "-c", code, data["prefix"], out, kind], capture_output=True, text=True,
                             check=True)
        results[count] = json.loads(run.stdout)
    assert all(results[c] == results[counts[0]] for c in counts)
