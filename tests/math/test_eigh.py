import re

import numpy as np
import pytest

import kelpra
from tests.math.helpers import numbers, run_python
from tests.math.rng_reference import RefRng


def sym(n, seed=0):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((n, n))
    return (m + m.T) / 2


def assert_eigenpairs(a, w, v):
    """Ascending eigenvalues equal to NumPy's; unit eigenvector columns equal to
    NumPy's up to sign (the test matrices have distinct eigenvalues)."""
    ref_w, ref_v = np.linalg.eigh(a)
    assert np.allclose(w, ref_w, rtol=1e-10, atol=1e-10)
    assert np.all(np.diff(w) >= 0)
    if v is not None:
        assert v.shape == a.shape and v.flags.c_contiguous
        signs = np.sign(np.sum(v * ref_v, axis=0))
        assert np.allclose(v * signs, ref_v, atol=1e-8)
        assert np.allclose(a @ v, v * w, atol=1e-8)


# --------------------------------------------------------------------------- from an array


@pytest.mark.parametrize("n", [1, 2, 7, 60])
@pytest.mark.parametrize("driver, label", [(None, "lapack_dsyevd_openblas"), ("dsyevr", "lapack_dsyevr_openblas"),
                                           (" EvR ", "lapack_dsyevr_openblas"), ("DSYEVR", "lapack_dsyevr_openblas"),
                                           ("syevr", "lapack_dsyevr_openblas"), ("fast", "lapack_dsyevd_openblas"),
                                           ("auto", "lapack_dsyevd_openblas")])
def test_from_array_matches_numpy(n, driver, label):
    a = sym(n, n)
    keep = a.copy()
    r = kelpra.vexo_eigh_from_array_f64(a, driver=driver)
    assert len(r) == 10
    w, v, backend, got_label, got_n, before, during, after, lapack, secs = r
    assert (backend, got_label, got_n, lapack) == ("openblas", label, n, True)
    assert before == during == after and before >= 1
    assert isinstance(secs, float) and secs >= 0.0
    assert_eigenpairs(a, w, v)
    assert np.array_equal(a, keep)


@pytest.mark.parametrize("jobz, vectors", [("V", True), ("", True), ("X", True), ("vectors", True), ("n", False),
                                           ("N", False), (" novectors ", False), ("EigVals", False),
                                           ("novec", False)])
def test_jobz(jobz, vectors):
    a = sym(6, 1)
    w, v = kelpra.vexo_eigh_from_array_f64(a, jobz=jobz)[:2]
    assert (v is not None) is vectors
    assert_eigenpairs(a, w, v)
    r = kelpra.vexo_eigh_from_array_f64(a, jobz=jobz, driver="evr")
    assert (r[1] is not None) is vectors
    assert_eigenpairs(a, r[0], r[1])


def test_strided_and_transposed_views():
    big = sym(10, 3)
    a = big[::2, ::2]
    w1, v1 = kelpra.vexo_eigh_from_array_f64(a)[:2]
    assert_eigenpairs(a, w1, v1)
    c = np.ascontiguousarray(sym(5, 4))
    w2, v2 = kelpra.vexo_eigh_from_array_f64(c)[:2]
    w3, v3 = kelpra.vexo_eigh_from_array_f64(c.T)[:2]
    assert np.array_equal(w2, w3) and np.array_equal(v2, v3)


def test_only_the_lower_triangle_is_read():
    a = sym(6, 5)
    junk = np.tril(a) + np.triu(np.full((6, 6), 1e3), 1)
    for driver in (None, "dsyevr"):
        w, v = kelpra.vexo_eigh_from_array_f64(junk, driver=driver)[:2]
        assert_eigenpairs(a, w, v)


def test_diagonal_eigenvectors():
    w, v = kelpra.vexo_eigh_from_array_f64(np.diag([3.0, 1.0, 2.0]))[:2]
    assert w.tolist() == [1.0, 2.0, 3.0]
    assert np.array_equal(np.abs(v), np.array([[0, 0, 1], [1, 0, 0], [0, 1, 0]], dtype=float))


def test_one_by_one():
    w, v, _, label = kelpra.vexo_eigh_from_array_f64(np.array([[-2.5]]))[:4]
    assert w.tolist() == [-2.5] and v.tolist() == [[1.0]] and label == "lapack_dsyevd_openblas"


@pytest.mark.parametrize("fn", ["vexo_eigh_from_array_f64", "vexo_eigh_from_array_f64_inplace"])
@pytest.mark.parametrize("shape", [(3, 4), (0, 0), (0, 3), (2, 1)])
def test_shape_messages(fn, shape):
    with pytest.raises(RuntimeError) as err:
        getattr(kelpra, fn)(np.zeros(shape))
    assert str(err.value) == f"{fn} expects a non-empty square matrix; got shape=({shape[0]}, {shape[1]})"


@pytest.mark.parametrize("fn", ["vexo_eigh_from_array_f64", "vexo_eigh_from_array_f64_inplace"])
def test_conversion_errors_name_the_argument(fn):
    with pytest.raises(TypeError, match="'a'"):
        getattr(kelpra, fn)(np.eye(3, dtype=np.float32))
    with pytest.raises(TypeError, match="'a'"):
        getattr(kelpra, fn)(np.ones(3))
    with pytest.raises(OverflowError):
        getattr(kelpra, fn)(np.eye(2), threads=-1)
    with pytest.raises(TypeError, match="driver"):
        getattr(kelpra, fn)(np.eye(2), driver=3)


def test_both_drivers_failing_reports_both_attempts():
    a = np.full((10, 10), np.nan)
    with pytest.raises(RuntimeError) as err:
        kelpra.vexo_eigh_from_array_f64(a)
    msg = str(err.value)
    assert msg.startswith("LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd: dsyevd run failed: info=")
    assert msg.endswith("; dsyevr: dsyevr returned m=0, expected n=10")
    with pytest.raises(RuntimeError) as err:
        kelpra.vexo_eigh_from_array_f64(a, driver="dsyevr", jobz="N")
    assert re.fullmatch(r"LAPACK eigh failed \(driver=dsyevr, jobz=N\): dsyevr: dsyevr (run failed: info=-?\d+|"
                        r"returned m=\d+, expected n=10); dsyevd: dsyevd run failed: info=-?\d+", str(err.value))


def test_portable_fallback_runs_when_allowed():
    code = """
import numpy as np, kelpra
try:
    kelpra.vexo_eigh_from_array_f64(np.full((4, 4), np.nan))
except RuntimeError as e:
    print(e)
w = kelpra.vexo_eigh_from_array_f64(np.diag([2.0, 1.0]))
print(w[3])
"""
    out = run_python(code, {"KP_EIGH_ALLOW_QUOREL_FALLBACK": "1"}).stdout.splitlines()
    assert out == ["quorel: matrix contains non-finite values", "lapack_dsyevd_openblas"]


# --------------------------------------------------------------------------- threads and back end


def test_thread_counts_before_during_after():
    code = """
import numpy as np, kelpra
kelpra.vexo_blas_set_num_threads(3)
r = kelpra.vexo_eigh_from_array_f64(np.eye(4), threads=2)
d = kelpra.vexo_eigh_debug_f64(n=8, threads=1)
z = kelpra.vexo_eigh_from_array_f64_inplace(np.eye(4), threads=0)
print(r[5:8], d[4:7], z[5:8], kelpra.vexo_blas_get_num_threads())
"""
    out = run_python(code).stdout.strip()
    assert out == "(3, 2, 3) (3, 1, 3) (3, 3, 3) 3"


def test_portable_backend_labels_and_counts():
    code = """
import numpy as np, kelpra
r = kelpra.vexo_eigh_from_array_f64(np.eye(3), threads=2, driver="evr")
d = kelpra.vexo_eigh_debug_f64(n=3)
print(r[2], r[3], r[5:8], r[8], d[0], d[1])
"""
    out = run_python(code, {"KP_VEXO_BLAS_BACKEND": "Vexo"}).stdout.strip()
    assert out == "vexo lapack_dsyevr_vexo (-1, -1, -1) True vexo lapack_dsyevd_vexo"


def test_eigh_ignores_the_environment_driver():
    code = "import numpy as np, kelpra; print(kelpra.vexo_eigh_from_array_f64(np.eye(2))[3])"
    out = run_python(code, {"KP_EIGH_DRIVER": "dsyevr", "KP_EIGH_ALLOW_DSYEVR": "1"}).stdout.strip()
    assert out == "lapack_dsyevd_openblas"


# --------------------------------------------------------------------------- debug matrix


def debug_matrix(n, seed):
    rng = RefRng(seed)
    m = np.zeros((n, n))
    for r in range(n):
        for c in range(r + 1):
            m[r, c] = m[c, r] = (rng.u64() >> 11) * 2.0**-53 - 0.5
    return m


@pytest.mark.parametrize("n, seed", [(1, 20260501), (2, 0), (9, 123), (33, 2**64 - 1)])
def test_debug_matrix_known_answers(n, seed):
    ref = np.linalg.eigvalsh(debug_matrix(n, seed))
    r = kelpra.vexo_eigh_debug_f64(n=n, seed=seed)
    assert len(r) == 11
    backend, label, jobz, got_n, before, during, after, lapack, secs, lo, hi = r
    assert (backend, label, jobz, got_n, lapack) == ("openblas", "lapack_dsyevd_openblas", "V", n, True)
    assert before == during == after
    assert lo == pytest.approx(ref[0], abs=1e-12) and hi == pytest.approx(ref[-1], abs=1e-12)
    if n == 1:
        assert lo == hi == debug_matrix(1, seed)[0, 0]


def test_debug_defaults_and_options():
    a = kelpra.vexo_eigh_debug_f64(n=16, jobz="n", driver="dsyevr")
    b = kelpra.vexo_eigh_debug_f64(16, 0, 20260501, "dsyevr", "NOVEC", True)
    c = kelpra.vexo_eigh_debug_f64(16)
    assert a[1] == "lapack_dsyevr_openblas" and a[2] == "N" and b[2] == "N" and c[2] == "V"
    assert a[9:] == b[9:]  # the same seed gives the same matrix
    with pytest.raises(RuntimeError, match=r"^n must be > 0$"):
        kelpra.vexo_eigh_debug_f64(n=0)


# --------------------------------------------------------------------------- in place


@pytest.mark.parametrize("order", ["C", "F"])
def test_inplace_leaves_eigenvectors_in_the_array(order):
    a = sym(8, 11)
    work = np.array(a, order=order)
    w, v, backend, label, n, _, _, _, lapack, _ = kelpra.vexo_eigh_from_array_f64_inplace(work)
    assert (backend, label, n, lapack) == ("openblas", "lapack_dsyevd_openblas", 8, True)
    assert_eigenpairs(a, w, v)
    runs = work.ravel(order="K").reshape(8, 8)  # eigenvector k is the k-th run of 8 elements
    assert np.array_equal(runs.T, v)


def test_inplace_options():
    a = sym(5, 12)
    w, v, _, label = kelpra.vexo_eigh_from_array_f64_inplace(a.copy(), driver="evr", jobz="N")[:4]
    assert v is None and label == "lapack_dsyevr_openblas"
    assert np.allclose(w, np.linalg.eigvalsh(a))
    r = kelpra.vexo_eigh_from_array_f64_inplace(a.copy(), require_lapack=True)
    assert_eigenpairs(a, r[0], r[1])


def test_inplace_refuses_read_only_and_strided_arrays():
    msg = r"^vexo_eigh_from_array_f64_inplace expects writable contiguous float64 matrix$"
    ro = sym(3)
    ro.setflags(write=False)
    with pytest.raises(RuntimeError, match=msg):
        kelpra.vexo_eigh_from_array_f64_inplace(ro)
    with pytest.raises(RuntimeError, match=msg):
        kelpra.vexo_eigh_from_array_f64_inplace(sym(6)[::2, ::2])


def test_inplace_driver_failure():
    with pytest.raises(RuntimeError) as err:
        kelpra.vexo_eigh_from_array_f64_inplace(np.full((10, 10), np.nan))
    assert str(err.value).startswith("inplace LAPACK eigh failed (driver=dsyevd, jobz=V): dsyevd run failed: info=")
    with pytest.raises(RuntimeError) as err:
        kelpra.vexo_eigh_from_array_f64_inplace(np.full((10, 10), np.nan), driver="evr", jobz="novec")
    assert re.fullmatch(r"inplace LAPACK eigh failed \(driver=dsyevr, jobz=N\): dsyevr (run failed: info=-?\d+|"
                        r"returned m=\d+, expected n=10)", str(err.value))


# --------------------------------------------------------------------------- internal entries


def run_eigh(probe, cmd, a, env=None):
    out = probe([cmd, a.shape[0]], numbers(a.ravel()), env)
    if out[0].startswith(("ERROR", "PANIC")):
        return out[0]
    label = out[0].split()[1]
    w = np.array([float.fromhex(x) for x in out[1].split()[1:]])
    v = np.array([float.fromhex(x) for x in out[2].split()[1:]]).reshape(a.shape)
    assert out[3] == "UNCHANGED 1"
    return label, w, v


@pytest.mark.parametrize("env, label", [
    ({}, "lapack_dsyevd_openblas"),
    ({"KP_EIGH_DRIVER": " DSYEVR ", "KP_EIGH_ALLOW_DSYEVR": "yes"}, "lapack_dsyevr_openblas"),
    ({"KP_EIGH_DRIVER": "evr", "KP_EIGH_ALLOW_DSYEVR": "1"}, "lapack_dsyevr_openblas"),
    ({"KP_EIGH_DRIVER": "dsyevr"}, "lapack_dsyevd_openblas"),
    ({"KP_EIGH_DRIVER": "auto", "KP_EIGH_ALLOW_DSYEVR": "1"}, "lapack_dsyevd_openblas"),
    ({"KP_EIGH_DRIVER": "dsyevr", "KP_EIGH_ALLOW_DSYEVR": "1", "KP_VEXO_BLAS_BACKEND": "vexo"},
     "lapack_dsyevr_vexo"),
])
def test_environment_driver(probe, env, label):
    a = sym(7, 21)
    got_label, w, v = run_eigh(probe, "eigh_env", a, env)
    assert got_label == label
    assert_eigenpairs(a, w, v)


def test_environment_driver_empty_matrix(probe):
    out = probe(["eigh_env", 0], "")
    assert out[0] == "LABEL empty"


def test_portable_solver(probe):
    a = sym(12, 8)
    label, w, v = run_eigh(probe, "quorel", a)
    assert label == "quorel"
    assert_eigenpairs(a, w, v)
    junk = np.tril(a) + np.triu(np.ones((12, 12)), 1)
    assert_eigenpairs(a, *run_eigh(probe, "quorel", junk)[1:])


def test_portable_solver_keeps_order_of_ties(probe):
    label, w, v = run_eigh(probe, "quorel", np.diag([1.0, 1.0, 0.0]))
    assert w.tolist() == [0.0, 1.0, 1.0]
    assert v.tolist() == [[0, 1, 0], [0, 0, 1], [1, 0, 0]]


def test_portable_solver_refuses_non_finite(probe):
    assert run_eigh(probe, "quorel", np.array([[1.0, 0.0], [np.inf, 1.0]])) == \
        "ERROR quorel: matrix contains non-finite values"
