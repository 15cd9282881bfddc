"""Thread counts a machine cannot give: every way the module builds a worker
pool, asked for small and absurd counts. Each case runs in a process of its
own; all the processes start together so the table shares one wait."""
import json
import os
import subprocess
import sys

import pytest

COUNTS = [1, 3, 1000, 65537, 100000, 2**63]

P = len(os.sched_getaffinity(0))
# The largest pool the module builds (the pool layer's guaranteed workers).
MAX_POOL = max(256, (4 if P <= 128 else 2) * P)

# name -> (call, how the pool is kept). "call" uses the inputs made in CHILD.
# Kinds: "per_call" (a pool for the call, at most one worker per processor),
# "cached" (the per-thread pool of that count is kept, refused above
# MAX_POOL), "process" (sizes the process-wide pool; no effect above
# MAX_POOL), "blas" (the BLAS library's own thread pool).
CASES = {
    "nj_newick_from_alignment_u8": ("kelpra.nj_newick_from_alignment_u8(aln, ids, threads=t)", "per_call"),
    "ml_newick_from_alignment_u8": ("kelpra.ml_newick_from_alignment_u8(aln, ids, threads=t, bootstrap_niter=4)",
                                    "per_call"),
    "lmm_reml_chunk_f32": ("kelpra.lmm_reml_chunk_f32(s, x, y, -5.0, 5.0, g, threads=t)", "per_call"),
    "bed_packed_decode_stats_f64": ("kelpra.bed_packed_decode_stats_f64(pk, 8, flip, maf, np.arange(8), threads=t)",
                                    "cached"),
    "grm_packed_f32_with_stats": ("kelpra.grm_packed_f32_with_stats(pk, 8, flip, maf, threads=t)", "cached"),
    "admx_set_threads": ("kelpra.admx_set_threads(t); kelpra.admx_allele_frequency(ga)", "process"),
    "vexo_blas_set_num_threads": ("kelpra.vexo_blas_set_num_threads(t)", "blas"),
}

CHILD = r"""
import json, sys, time
import numpy as np
import kelpra

def threads_now():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])

t = int(sys.argv[1])
rng = np.random.default_rng(1)
aln = np.frombuffer(b"ACGT", np.uint8)[rng.integers(0, 4, (7, 48))].copy()
ids = ["s%d" % i for i in range(7)]
s = rng.uniform(0.5, 2.0, 8); x = np.ones((8, 1)); y = rng.normal(size=8)
g = rng.normal(size=(3, 8)).astype(np.float32)
ga = rng.integers(0, 3, (4000, 64), dtype=np.uint8)
pk = rng.integers(0, 256, (4, 2), dtype=np.uint8); flip = np.zeros(4, bool); maf = np.full(4, 0.3, np.float32)
blas_before = kelpra.vexo_blas_get_num_threads()
before = threads_now()
try:
    CALL
    outcome = "ok"
except Exception as e:
    outcome = "%s: %s" % (type(e).__name__, e)
time.sleep(5)
print(json.dumps({"outcome": outcome, "before": before, "after": threads_now(),
                  "blas_before": blas_before, "blas_after": kelpra.vexo_blas_get_num_threads()}))
"""


@pytest.fixture(scope="module")
def runs():
    procs = {}
    for name, (call, _) in CASES.items():
        for t in COUNTS:
            procs[name, t] = subprocess.Popen([sys.executable, "-c", CHILD.replace("CALL", call), str(t)],
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    yield procs
    for p in procs.values():
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.parametrize("threads", COUNTS)
@pytest.mark.parametrize("name", list(CASES))
def test_thread_count_is_given_or_refused(runs, name, threads):
    proc = runs[name, threads]
    try:
        out, err = proc.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail(f"{name}(threads={threads}) did not finish")
    assert proc.returncode == 0, (proc.returncode, err[-2000:])
    r = json.loads(out.strip().splitlines()[-1])
    kind = CASES[name][1]
    if kind == "cached" and threads > MAX_POOL:
        assert r["outcome"] == (f"ValueError: thread pool build failed: too many threads requested "
                                f"({threads}; at most {MAX_POOL})")
    else:
        assert r["outcome"] == "ok", r["outcome"]
    # Threads the module may keep after the call: the pool layer's workers of
    # the process-wide pool (one per processor, the caller counted), or those
    # of a kept pool of this count; the BLAS library's own pool as it reports.
    kept = P - 1
    if kind in ("cached", "process") and threads <= MAX_POOL:
        kept = max(kept, threads - 1)
    if kind == "blas":
        kept = max(0, r["blas_after"] - r["blas_before"])
    elif name == "grm_packed_f32_with_stats" and threads <= MAX_POOL:
        kept += max(0, threads - r["blas_before"])  # the BLAS count it sets for the call
    assert r["after"] - r["before"] <= kept, r
