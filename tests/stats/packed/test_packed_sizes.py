"""Every function that takes a packed matrix refuses an `n_samples` that the
packed rows cannot hold (near 2**64 the row width ceil(n / 4) would wrap to a
small number) and sample indices far past the rows, with ValueError before it
reads a byte: no signal, no internal fault, no file created. Each case runs
in a process of its own, so a crash fails only that case. The functions are
found in the module itself (every one with a `packed` parameter), so a new
one without a call here fails the table."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import kelpra

M, N = 3, 8  # packed rows, samples of the small arrays
HUGE = 2**64 - 1
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# n_samples by case name; the last case also passes sample indices far past any row.
SIZES = {"2**64-1": lambda cols: HUGE, "2**64-3": lambda cols: 2**64 - 3, "4*cols+1": lambda cols: 4 * cols + 1,
         "huge sample_indices": lambda cols: HUGE}


def _inputs(tmp, cols):
    rng = np.random.default_rng(7)
    packed = rng.integers(0, 256, size=(M, cols), dtype=np.uint8)
    flip, maf = np.zeros(M, bool), np.full(M, 0.3, np.float32)
    y = rng.normal(size=N)
    X = np.column_stack([np.ones(N), rng.normal(size=N)])
    ixx = np.linalg.inv(X.T @ X)
    U = np.linalg.qr(rng.normal(size=(N, N)))[0]
    sites = dict(chrom=["1"] * M, pos=[10 * (i + 1) for i in range(M)], allele0=["A"] * M, allele1=["G"] * M)
    return dict(packed=packed, flip=flip, maf=maf, y=y, X=X, ixx=ixx, U=U, s=np.linspace(0.5, 2.0, N), sites=sites,
                out=f"{tmp}/o.tsv")


def _calls(d):
    """name -> call(n_samples, sample_indices or None)."""
    p, f, m, y, X, ixx, U, s, sites, out = (
        d[k] for k in ("packed", "flip", "maf", "y", "X", "ixx", "U", "s", "sites", "out"))
    u32, ut32, s32 = U.astype(np.float32), np.ascontiguousarray(U.T, dtype=np.float32), s.astype(np.float32)
    lmm = dict(s=s, xcov=U.T @ X, y_rot=U.T @ y, u_t=ut32)
    every = np.arange(N, dtype=np.int64)
    k = kelpra

    def some(si):
        return every if si is None else si

    return {
        "bed_packed_row_flip_mask": lambda n, si: k.bed_packed_row_flip_mask(p, n),
        "bed_packed_decode_rows_f32": lambda n, si: k.bed_packed_decode_rows_f32(
            p, n, np.arange(M, dtype=np.int64), f, m, sample_indices=si),
        "bed_packed_decode_stats_f64": lambda n, si: k.bed_packed_decode_stats_f64(p, n, f, m, some(si)),
        "bed_packed_ld_prune_maf_priority": lambda n, si: k.bed_packed_ld_prune_maf_priority(
            p, n, np.ones(M, np.int32), np.arange(M, dtype=np.int64), window_variants=2),
        "bed_packed_signed_hash_f32": lambda n, si: k.bed_packed_signed_hash_f32(p, n, f, m, 4, sample_indices=si),
        "bed_packed_signed_hash_kernels_f64": lambda n, si: k.bed_packed_signed_hash_kernels_f64(
            p, n, f, m, 4, some(si)),
        "bed_packed_signed_hash_ztz_stats_f64": lambda n, si: k.bed_packed_signed_hash_ztz_stats_f64(
            p, n, f, m, 4, some(si), y),
        "cross_grm_times_alpha_packed_f64": lambda n, si: k.cross_grm_times_alpha_packed_f64(
            p, n, f, m, some(si), np.ones(M), np.ones(M), 1.0, 1.0, 1.0, 1.0),
        "packed_malpha_f64": lambda n, si: k.packed_malpha_f64(p, n, f, m, some(si), y),
        "packed_malpha_mode_f64": lambda n, si: k.packed_malpha_mode_f64(p, n, f, m, some(si), y),
        "packed_mtm_f64": lambda n, si: k.packed_mtm_f64(p, n, f, m, sample_indices=si),
        "grm_packed_f32": lambda n, si: k.grm_packed_f32(p, n, f, m, sample_indices=si),
        "grm_packed_f32_with_stats": lambda n, si: k.grm_packed_f32_with_stats(p, n, f, m, sample_indices=si),
        "grm_packed_f64_with_stats": lambda n, si: k.grm_packed_f64_with_stats(p, n, f, m, sample_indices=si),
        "farmcpu_q_packed_grm_pca_f32": lambda n, si: k.farmcpu_q_packed_grm_pca_f32(
            p, n, f, m, 2, sample_indices=si),
        "glmf32_packed": lambda n, si: k.glmf32_packed(y, X, ixx, p, n, f, m, sample_indices=si),
        "glmf32_packed_assoc": lambda n, si: k.glmf32_packed_assoc(y, X, ixx, p, n, f, m, sample_indices=si),
        "glmf32_packed_assoc_to_tsv": lambda n, si: k.glmf32_packed_assoc_to_tsv(
            y, X, None, p, n, f, m, **sites, out_tsv=out, sample_indices=si),
        "farmcpu_rem_packed": lambda n, si: k.farmcpu_rem_packed(
            1000, 2, np.full(M, 0.5), np.arange(M, dtype=np.int64), p, n, f, m, y, X, sample_indices=si),
        "farmcpu_super_packed": lambda n, si: k.farmcpu_super_packed(
            np.arange(M, dtype=np.int64), np.full(M, 0.5), p, n, f, m, sample_indices=si),
        "farmcpu_packed_to_tsv": lambda n, si: k.farmcpu_packed_to_tsv(
            y, X, sites["chrom"], sites["pos"], sites["allele0"], sites["allele1"], p, n, f, m, out,
            sample_indices=si),
        "fastlmm_assoc_packed_f32": lambda n, si: k.fastlmm_assoc_packed_f32(
            p, n, f, m, u32, s32, y, X[:, 1:], sample_indices=si),
        "fastlmm_assoc_packed_f32_to_tsv": lambda n, si: k.fastlmm_assoc_packed_f32_to_tsv(
            p, n, f, m, u32, s32, y, X[:, 1:], si, -5.0, 5.0, 50, 1e-2, 0.0, 0, "add", **sites, out_tsv=out,
            progress_callback=None, progress_every=0, fixed_lbd=None, fixed_ml0=None, row_indices=None),
        "lmm_reml_assoc_packed_f32": lambda n, si: k.lmm_reml_assoc_packed_f32(p, n, f, m, **lmm, sample_indices=si),
        "lmm_reml_assoc_packed_f32_to_tsv": lambda n, si: k.lmm_reml_assoc_packed_f32_to_tsv(
            p, n, f, m, **lmm, **sites, out_tsv=out, sample_indices=si),
        "rrblup_pcg_bed": lambda n, si: k.rrblup_pcg_bed(
            "", some(si), y, packed=p, packed_n_samples=n, maf=m, row_flip=f),
        "he_pcg_bed": lambda n, si: k.he_pcg_bed("", some(si), y, packed=p, packed_n_samples=n, maf=m, row_flip=f),
        **{name: (lambda n, si, fn=getattr(k, name): fn(y, p, n, f, m, m, m, some(si), n_iter=2, burnin=1))
           for name in ("bayesa_packed", "bayesb_packed", "bayescpi_packed")},
        "rsvd_packed_subset": lambda n, si: k.rsvd_packed_subset(p, n, 2, sample_indices=si),
        **{f"gwas_packed_unified_to_tsv[{model}]": (
            lambda n, si, job=job: k.gwas_packed_unified_to_tsv(
                [dict(job, out_tsv=out, **({} if si is None else {"sample_indices": si}))], p, n, f, m, **sites))
           for model, job in (("lm", dict(model="lm", y=y, x=X)),
                              ("lmm", dict(model="lmm", **lmm)),
                              ("fastlmm", dict(model="fastlmm", y=y, u=u32, s=s32, x=X[:, 1:])),
                              ("farmcpu", dict(model="farmcpu", y=y, x_cov=X)))},
    }


# Entries without a sample-index argument take only the n_samples cases.
NO_SAMPLE_INDICES = {"bed_packed_row_flip_mask", "bed_packed_ld_prune_maf_priority"}
# Width 0 is the one whose wrapped row width used to match.
CASES = [(name, cols, size) for name in _calls(_inputs("/tmp", 0)) for cols in (0, 2) for size in SIZES
         if not (size == "huge sample_indices" and name in NO_SAMPLE_INDICES)]


def _packed_functions():
    """Names of the module's functions and methods that take a `packed` parameter."""
    found = set()
    for name in dir(kelpra):
        obj = getattr(kelpra, name)
        owners = [(name, obj)] + ([(f"{name}.{a}", v) for a, v in vars(obj).items()] if isinstance(obj, type) else [])
        for qual, fn in owners:
            sig = getattr(fn, "__text_signature__", None) or ""
            if "packed" in re.findall(r"[(,]\s*\**(\w+)", sig):
                found.add(qual)
    return found


def test_every_function_that_takes_a_packed_matrix_has_a_case():
    covered = {name.split("[")[0] for name in _calls(_inputs("/tmp", 0))}
    found = _packed_functions()
    assert len(found) >= 30  # the search itself works
    assert found - covered == set(), "functions taking a packed matrix that the table does not call"
    assert covered - found == set()


def _case(name, cols, size, tmp):
    """(exception kind, message) of one case; "returned" when it raised nothing."""
    call = _calls(_inputs(tmp, cols))[name]
    si = np.arange(N, dtype=np.int64) * 10**15 if size == "huge sample_indices" else None
    try:
        call(SIZES[size](cols), si)
        return "returned", ""
    except BaseException as e:  # noqa: B036 - the panic exception derives from BaseException
        return type(e).__name__, str(e)


# Reads one JSON case per line and forks a child per case, so a signal or an
# abort ends only that case; the server imports the module but never calls it
# before it forks. Prints [exit status, kind, message] per case.
SERVER = r"""
import json, os, sys
from tests.stats.packed import test_packed_sizes as T
for line in sys.stdin:
    name, cols, size, tmp = json.loads(line)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, json.dumps(T._case(name, cols, size, tmp)).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        got = f.read()
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    print(json.dumps([code, *(json.loads(got) if got else ["no answer", ""])]), flush=True)
"""


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    root = tmp_path_factory.mktemp("sizes")
    dirs = [root / str(i) for i in range(len(CASES))]
    for d in dirs:
        d.mkdir()
    lines = "".join(json.dumps([*case, str(d)]) + "\n" for case, d in zip(CASES, dirs))
    r = subprocess.run([sys.executable, "-c", SERVER], input=lines, capture_output=True, text=True, timeout=600,
                       cwd=ROOT)
    answers = [json.loads(a) for a in r.stdout.splitlines()]
    assert len(answers) == len(CASES), r.stderr[-3000:]
    return {case: (*a, sorted(p.name for p in d.iterdir())) for case, a, d in zip(CASES, answers, dirs)}


@pytest.mark.parametrize("name,cols,size", CASES)
def test_sizes_the_rows_cannot_hold_are_value_errors(outcomes, name, cols, size):
    code, kind, message, files = outcomes[(name, cols, size)]
    assert code == 0, f"the process died (status {code}) after {kind}: {message}"
    assert kind == "ValueError", message
    assert "n_samples" in message and f"{cols} bytes" in message, message
    assert files == []  # no output was created
