import os
import numpy as np
import pytest

import kelpra
from tests.math.helpers import numbers, run_python

THREAD_VARS = ["OMP_NUM_THREADS", "OMP_MAX_THREADS", "OPENBLAS_NUM_THREADS", "OPENBLAS_MAX_THREADS",
               "MKL_NUM_THREADS", "MKL_MAX_THREADS", "BLIS_NUM_THREADS", "NUMEXPR_NUM_THREADS",
               "VECLIB_MAXIMUM_THREADS", "KP_MLM_BLAS_THREADS"]

# Reads the process environment as the C library sees it (os.environ is a
# snapshot taken at start-up).
GETENV = """
import ctypes
_libc = ctypes.CDLL(None)
_libc.getenv.restype = ctypes.c_char_p
def cenv(name):
    v = _libc.getenv(name.encode())
    return None if v is None else v.decode()
"""

# --------------------------------------------------------------------------- back end


@pytest.mark.parametrize("value, expected", [
    (None, "openblas"), ("", "openblas"), ("auto", "openblas"), ("accelerate", "openblas"), ("blas", "openblas"),
    ("openblas", "openblas"), ("vexo2", "openblas"), (" VEXO ", "vexo"), ("vexo", "vexo"), ("\tVeXo\n", "vexo"),
])
def test_backend_choice(value, expected):
    env = {} if value is None else {"KP_VEXO_BLAS_BACKEND": value}
    code = "import kelpra; print(kelpra.vexo_sgemm_backend(), kelpra.vexo_eigh_lapack_backend())"
    assert run_python(code, env).stdout.split() == [expected, expected]


def test_backend_is_fixed_at_first_use():
    code = """
import os, kelpra
first = kelpra.vexo_blas_get_num_threads()
os.environ["KP_VEXO_BLAS_BACKEND"] = "vexo"
print(kelpra.vexo_sgemm_backend(), first > 0 or first == -1)
"""
    assert run_python(code).stdout.split() == ["openblas", "True"]


def test_portable_backend_thread_functions():
    code = GETENV + """
import kelpra
print(kelpra.vexo_blas_get_num_threads(), kelpra.vexo_blas_set_num_threads(4))
print(",".join(cenv(v) for v in %r))
""" % (THREAD_VARS,)
    out = run_python(code, {"KP_VEXO_BLAS_BACKEND": " VEXO "}).stdout.splitlines()
    assert out[0] == "-1 False"
    assert out[1] == ",".join(["4"] * 10)


@pytest.mark.parametrize("n, text, threads", [(0, "1", 1), (3, "3", 3), (5000000000, "5000000000", None)])
def test_openblas_set_num_threads(n, text, threads):
    code = GETENV + f"""
import kelpra
print(kelpra.vexo_blas_set_num_threads({n}), kelpra.vexo_blas_get_num_threads())
print(",".join(cenv(v) for v in {THREAD_VARS!r}))
"""
    out = run_python(code, {"OMP_NUM_THREADS": "7"}).stdout.splitlines()
    ok, got = out[0].split()
    assert ok == "True"
    if threads is not None:
        assert int(got) == threads
    else:  # capped by OpenBLAS at its own maximum
        assert int(got) >= 1
    assert out[1] == ",".join([text] * 10)


def test_thread_function_arguments():
    with pytest.raises(TypeError):
        kelpra.vexo_sgemm_backend(1)
    with pytest.raises(TypeError):
        kelpra.vexo_blas_get_num_threads(1)
    with pytest.raises(OverflowError):
        kelpra.vexo_blas_set_num_threads(-1)
    with pytest.raises(TypeError, match="threads"):
        kelpra.vexo_blas_set_num_threads("2")
    assert kelpra.vexo_sgemm_backend() == kelpra.vexo_eigh_lapack_backend()


# OpenBLAS caps its thread count at the processors the process may use.
_BASE = min(3, len(os.sched_getaffinity(0)))
_INNER = 2 if _BASE > 2 else 1


@pytest.mark.parametrize("threads, env, want", [
    (_INNER, {"OPENBLAS_NUM_THREADS": str(_BASE)}, f"{_BASE} {_INNER} {_BASE}"),
    (0, {"OPENBLAS_NUM_THREADS": str(_BASE)}, f"{_BASE} {_BASE} {_BASE}"),
    (5, {"KP_VEXO_BLAS_BACKEND": "vexo"}, "-1 -1 -1"),
])
def test_scoped_thread_count_is_restored(probe, threads, env, want):
    assert probe(["scoped_threads", threads], "", env) == [want]


# --------------------------------------------------------------------------- products

BACKENDS = [{}, {"KP_VEXO_BLAS_BACKEND": "vexo"}]
IDS = ["openblas", "vexo"]


def stored(rng, rows, cols, ld, dtype):
    """A column-major buffer with leading dimension ld (padding filled too)
    and the rows x cols matrix it holds."""
    buf = rng.standard_normal(ld * cols).astype(dtype)
    return buf, buf.reshape(cols, ld).T[:rows, :]


def ref_gemm(dtype, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc):
    """The portable loops' order of operations, one rounding per step."""
    dtype = np.dtype(dtype).type
    c = c.copy()
    beta = dtype(beta)
    for j in range(n):
        for i in range(m):
            s = dtype(0)
            for p in range(k):
                av = a[i * lda + p] if ta else a[p * lda + i]
                bv = b[p * ldb + j] if tb else b[j * ldb + p]
                s = dtype(s + dtype(av * bv))
            c[j * ldc + i] = s if beta == 0 else dtype(s + dtype(beta * c[j * ldc + i]))
    return c


def run_gemm(probe, env, prec, order, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc):
    args = ["gemm", prec, order, ta, tb, m, n, k, lda, ldb, ldc, repr(float(beta)), a.size, b.size, c.size]
    out = probe(args, " ".join([numbers(a), numbers(b), numbers(c)]), env)
    if out[0].startswith(("PANIC", "ERROR")):
        return out[0]
    return np.array([float.fromhex(v) for v in out[0].split()[1:]])


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
@pytest.mark.parametrize("ta, tb", [(111, 111), (112, 111), (111, 112), (112, 112)])
@pytest.mark.parametrize("prec, beta", [("s", 0.0), ("s", 1.0), ("s", -0.5), ("d", 0.0)])  # dgemm: beta 0
def test_gemm_matches_numpy(probe, env, prec, ta, tb, beta):
    dtype = np.float32 if prec == "s" else np.float64
    rng = np.random.default_rng(ta * 7 + tb)
    m, n, k = 5, 4, 6
    a, A = stored(rng, k if ta == 112 else m, m if ta == 112 else k, (k if ta == 112 else m) + 2, dtype)
    b, B = stored(rng, n if tb == 112 else k, k if tb == 112 else n, (n if tb == 112 else k) + 1, dtype)
    ldc = m + 3
    c, C = stored(rng, m, n, ldc, dtype)
    if beta == 0.0:
        c[::2] = np.nan  # reference BLAS ignores the old C when beta is 0
    lda, ldb = (k if ta == 112 else m) + 2, (n if tb == 112 else k) + 1
    got = run_gemm(probe, env, prec, 102, ta, tb, m, n, k, a, lda, b, ldb, beta, c, ldc)
    opA = A.T if ta == 112 else A
    opB = B.T if tb == 112 else B
    want = c.astype(np.float64).reshape(n, ldc).T.copy()
    old = want[:m, :].copy()
    want[:m, :] = opA.astype(np.float64) @ opB.astype(np.float64) + (beta * old if beta != 0.0 else 0.0)
    got_m = got.reshape(n, ldc).T
    assert np.allclose(got_m[:m, :], want[:m, :], rtol=1e-5, atol=1e-5)
    assert np.array_equal(got_m[m:, :], want[m:, :], equal_nan=True)  # padding rows untouched
    if env:  # the portable loops follow their order of operations exactly
        want_exact = ref_gemm(dtype, ta == 112, tb == 112, m, n, k, a, lda, b, ldb, beta, c, ldc)
        assert np.array_equal(got, want_exact, equal_nan=True)


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
@pytest.mark.parametrize("ta", [111, 112])
def test_matrix_vector_product(probe, env, ta):
    rng = np.random.default_rng(9)
    m, k = 7, 5
    lda = k if ta == 112 else m
    a = rng.standard_normal(m * k).astype(np.float32)
    x = rng.standard_normal(k).astype(np.float32)
    y = np.full(m, np.inf, np.float32)
    got = run_gemm(probe, env, "s", 102, ta, 111, m, 1, k, a, lda, x, k, 0.0, y, m)
    A = a.reshape(m, k) if ta == 112 else a.reshape(k, m).T
    assert np.allclose(got, A.astype(np.float64) @ x, rtol=1e-5)


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
def test_identity_product_is_exact(probe, env):
    a = np.array([1, 3, 2, 4], np.float32)  # [[1, 2], [3, 4]] column-major
    eye = np.array([1, 0, 0, 1], np.float32)
    got = run_gemm(probe, env, "s", 102, 111, 111, 2, 2, 2, a, 2, eye, 2, 0.0, np.zeros(4, np.float32), 2)
    assert got.tolist() == a.tolist()


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
@pytest.mark.parametrize("m, n, k, beta, want", [
    (3, 2, 0, 0.0, [0, 0, 0, 0, 0, 0]),                       # beta 0 clears, NaN included
    (3, 2, 0, 1.0, [np.nan, 2, 3, 4, 5, 6]),                  # beta 1 keeps C
    (3, 2, 0, 2.0, [np.nan, 4, 6, 8, 10, 12]),
    (0, 2, 4, 0.0, [np.nan, 2, 3, 4, 5, 6]),                  # empty product: C untouched
    (3, 0, 4, 0.0, [np.nan, 2, 3, 4, 5, 6]),
])
def test_gemm_degenerate_shapes(probe, env, m, n, k, beta, want):
    c = np.array([np.nan, 2, 3, 4, 5, 6], np.float32)
    a = np.ones(max(3 * max(k, 1), 1), np.float32)
    b = np.ones(max(k, 1) * 2, np.float32)
    got = run_gemm(probe, env, "s", 102, 111, 111, m, n, k, a, 3, b, max(k, 1), beta, c, 3)
    assert np.array_equal(got, np.array(want, dtype=np.float64), equal_nan=True)


def test_row_major_request(probe):
    a = np.array([1, 2, 3, 4], np.float32)  # row-major [[1, 2], [3, 4]]
    b = np.array([5, 6, 7, 8], np.float32)
    c = np.zeros(4, np.float32)
    got = run_gemm(probe, {}, "s", 101, 111, 111, 2, 2, 2, a, 2, b, 2, 0.0, c, 2)
    assert got.tolist() == (a.reshape(2, 2) @ b.reshape(2, 2)).ravel().tolist()
    got = run_gemm(probe, {"KP_VEXO_BLAS_BACKEND": "vexo"}, "s", 101, 111, 111, 2, 2, 2, a, 2, b, 2, 0.0, c, 2)
    assert got == "PANIC Vexo SGEMM fallback expects column-major order"


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
def test_short_buffer_is_an_internal_error(probe, env):
    a = np.ones(5, np.float32)  # needs 3 x 2
    got = run_gemm(probe, env, "s", 102, 111, 111, 3, 1, 2, a, 3, np.ones(2, np.float32), 2, 0.0,
                   np.zeros(3, np.float32), 3)
    assert isinstance(got, str) and got.startswith("PANIC") and "buffer A" in got


def run_syrk(probe, env, prec, n, k, a, lda, c, ldc, beta):
    out = probe(["syrk", prec, n, k, lda, ldc, repr(float(beta)), a.size, c.size],
                numbers(a) + " " + numbers(c), env)
    return np.array([float.fromhex(v) for v in out[0].split()[1:]])


def ref_syrk(dtype, n, k, a, lda, c, ldc, beta):
    dtype = np.dtype(dtype).type
    c = c.copy()
    for j in range(n):
        for i in range(j + 1):
            s = dtype(0)
            for p in range(k):
                s = dtype(s + dtype(a[p * lda + i] * a[p * lda + j]))
            c[j * ldc + i] = s if beta == 0 else dtype(s + dtype(dtype(beta) * c[j * ldc + i]))
    return c


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
@pytest.mark.parametrize("prec", ["s", "d"])
def test_syrk_accumulates_upper_triangle(probe, env, prec):
    dtype = np.float32 if prec == "s" else np.float64
    rng = np.random.default_rng(4)
    n, k, lda, ldc = 5, 3, 6, 5
    a1, A1 = stored(rng, n, k, lda, dtype)
    a2, A2 = stored(rng, n, k, lda, dtype)
    c0 = rng.standard_normal(ldc * n).astype(dtype)
    first = run_syrk(probe, env, prec, n, k, a1, lda, c0, ldc, 1.0)
    second = run_syrk(probe, env, prec, n, k, a2, lda, first.astype(dtype), ldc, 1.0)
    C0 = c0.astype(np.float64).reshape(n, ldc).T
    want = A1.astype(np.float64) @ A1.T + A2.astype(np.float64) @ A2.T + C0
    got = second.reshape(n, ldc).T
    upper = np.triu_indices(n)
    lower = np.tril_indices(n, -1)
    assert np.allclose(got[upper], want[upper], rtol=1e-5, atol=1e-5)
    assert np.array_equal(got[lower], C0[lower])  # never written
    if env:
        assert np.array_equal(first, ref_syrk(dtype, n, k, a1, lda, c0, ldc, 1.0))


@pytest.mark.parametrize("env", BACKENDS, ids=IDS)
def test_syrk_beta_zero_and_empty_k(probe, env):
    n, ldc = 3, 3
    a = np.arange(1, 7, dtype=np.float32)  # 3 x 2 column-major
    c = np.full(9, np.nan, np.float32)
    got = run_syrk(probe, env, "s", n, 2, a, 3, c, ldc, 0.0).reshape(n, ldc).T
    A = a.reshape(2, 3).T.astype(np.float64)
    assert np.array_equal(got[np.triu_indices(n)], (A @ A.T)[np.triu_indices(n)])
    assert np.isnan(got[np.tril_indices(n, -1)]).all()
    got = run_syrk(probe, env, "s", n, 0, a, 3, np.arange(9, dtype=np.float32), ldc, 0.0).reshape(n, ldc).T
    assert np.array_equal(got[np.triu_indices(n)], np.zeros(6))
    assert np.array_equal(got[np.tril_indices(n, -1)], np.arange(9.0).reshape(3, 3).T[np.tril_indices(n, -1)])
