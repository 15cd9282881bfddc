"""The three low-rank FaST-LMM entries on a kinship of rank k: against the
full-rank entries given the whole decomposition (zero eigenvalues beyond k),
against a NumPy transcription of the low-rank model with the float32
projection emulated, and each entry's checks in order."""
import math

import numpy as np
import pytest

import kelpra
from tests.stats.lmm import lmmref as ref
from tests.stats.lmm import lowrank as lr


@pytest.fixture(scope="module")
def f():
    return lr.lowrank(11, n=150, k=30, p=2, m=10)


def null(f, **kw):
    return kelpra.fastlmm_reml_null_f32(f["s"], f["u1tx"], f["u2tx"], f["u1ty"], f["u2ty"], -5, 5, **kw)


def projected(f, G):
    u1 = (G.astype(float) @ f["U1"]).astype(np.float32)
    u2 = (G.astype(float) - (G.astype(float) @ f["U1"]) @ f["U1"].T).astype(np.float32)
    return u1, u2


def assoc(f, x, G, **kw):
    u1, u2 = projected(f, G)
    return kelpra.fastlmm_assoc_chunk_f32(f["s"], f["u1tx"], f["u2tx"], f["u1ty"], f["u2ty"], x, u1, u2, **kw)


def reml_chunk(f, G, **kw):
    return kelpra.fastlmm_reml_chunk_f32(f["s"], f["u1tx"], f["u2tx"], f["u1ty"], f["u2ty"], G, f["u1t"], -5, 5, **kw)


# ------------------------------------------------------------ against the full-rank entries

def test_null_fit_equals_the_full_rank_fit(f):
    lam, ml, reml = null(f, max_iter=200, tol=1e-10)
    lam0, ml0, reml0 = kelpra.lmm_reml_null_f32(f["s_full"], f["xcov"], f["y_rot"], -5, 5, max_iter=200, tol=1e-10)
    assert lam == pytest.approx(lam0, rel=1e-6)
    # The two routes sum in different orders, and the BLAS's grouping follows
    # the processor count: on four processors the likelihoods (about -191)
    # part by 1e-8, so they are compared to 5e-10 relative.
    assert ml == pytest.approx(ml0, abs=1e-7)
    assert reml == pytest.approx(reml0, abs=1e-7)


def test_fixed_ratio_equals_the_full_rank_test(f):
    lam, ml, _ = null(f, max_iter=200, tol=1e-10)
    x = math.log10(lam)
    got = assoc(f, x, f["G"], nullml=ml)
    g_rot = (f["G"].astype(float) @ f["U"]).astype(np.float32)
    want = kelpra.lmm_assoc_chunk_f32(f["s_full"], f["xcov"], f["y_rot"], x, g_rot, nullml=ml)
    np.testing.assert_allclose(got[:, :3], want[:, :3], rtol=1e-5)
    # The full-rank test rounds its weights to float32, which moves its ML by about 1e-7 relative.
    np.testing.assert_allclose(got[:, 3], want[:, 3], rtol=1e-3)
    assert got[0, 2] < 1e-3  # the planted marker


def test_reml_chunk_equals_the_full_rank_test(f):
    """Both project in float32 (U1 here, the whole U there): beta within 1e-4 of se, se and p within 1e-4."""
    nullml = null(f)[1]
    got = reml_chunk(f, f["G"], nullml=nullml)
    want = kelpra.lmm_reml_chunk_from_snp_f32(f["s_full"], f["xcov"], f["y_rot"], -5, 5, f["G"], f["u_t"],
                                               nullml=nullml)
    assert np.all(np.abs(got[:, 0] - want[:, 0]) <= 1e-4 * want[:, 1])
    np.testing.assert_allclose(got[:, 1:], want[:, 1:], rtol=1e-4)


# ------------------------------------------------------------ against the NumPy transcription

def test_reml_chunk_matches_the_transcription(f):
    nullml = null(f)[1]
    # The same projection bits and the same search path; a tight tolerance
    # lets the last steps follow rounding differences of the likelihood.
    for tol, max_iter, rtol in ((1e-2, 50, 1e-9), (1e-8, 100, 1e-6)):
        got = reml_chunk(f, f["G"][:4], nullml=nullml, tol=tol, max_iter=max_iter)
        want = [lr.reml_marker(f, g, -5, 5, tol, max_iter, nullml) for g in f["G"][:4]]
        np.testing.assert_allclose(got, want, rtol=rtol)


def test_null_fit_matches_the_transcription(f):
    model = lr.Split(f)
    x, fx = ref.brent(lambda x: -model.reml(x), -5, 5, 1e-2, 50)
    lam, ml, reml = null(f)
    assert lam == pytest.approx(10 ** x, rel=1e-9)
    assert reml == pytest.approx(-fx, rel=1e-11)
    assert ml == pytest.approx(model.ml(x), rel=1e-11)


def test_fixed_ratio_matches_the_transcribed_model(f):
    x = 0.3
    G = f["G"][:5]
    got = assoc(f, x, G, nullml=-300.0)
    u1, u2 = projected(f, G)
    for row, a, b in zip(got, u1, u2):
        model = lr.Split(f, a, b)
        beta, se = model.wald(x)
        np.testing.assert_allclose(row, [beta, se, ref.wald_p(beta, se), ref.lrt_p(model.ml(x), -300.0)],
                                   rtol=1e-9)


# ------------------------------------------------------------ codings and edge cases

@pytest.mark.parametrize("model, recode", [
    ("DOM", lambda g: (g > 0).astype(np.float32)),
    ("rec", lambda g: (np.abs(g - 2) < 1e-6).astype(np.float32)),
    ("Het", lambda g: (np.abs(g - 1) < 1e-6).astype(np.float32)),
])
def test_codings_equal_recoded_markers(f, model, recode):
    G = f["G"][:6].copy()
    G[1, :5] = -9.0
    got = reml_chunk(f, G, model=model)
    np.testing.assert_array_equal(got, reml_chunk(f, recode(G), model="add"))


@pytest.mark.parametrize("model", [" add", "additive", "add ", ""])
def test_unknown_codings_are_refused(f, model):
    with pytest.raises(RuntimeError, match="^model must be one of: add, dom, rec, het$"):
        reml_chunk(f, f["G"], model=model)
    with pytest.raises(RuntimeError, match="^model must be one of: add, dom, rec, het$"):
        null(f, model=model)


def test_all_zero_marker(f):
    z = np.zeros((1, f["n"]), np.float32)
    for row in (reml_chunk(f, z)[0], assoc(f, 0.0, z)[0], reml_chunk(f, np.full_like(z, 2.0), model="het")[0]):
        assert row[0] == 0.0 and row[2] == 1.0
        assert math.isfinite(row[1]) and row[1] > 0


def test_results_ignore_threads_and_layout(f):
    G = np.vstack([f["G"]] * 4)  # several projection blocks
    base = reml_chunk(f, G, threads=1)
    np.testing.assert_array_equal(reml_chunk(f, np.asfortranarray(G), threads=3), base)
    fo = dict(f, u1tx=np.asfortranarray(f["u1tx"]), u2tx=np.asfortranarray(f["u2tx"]),
              u1t=np.asfortranarray(f["u1t"]), u2ty=f["u2ty"][::-1].copy()[::-1])
    np.testing.assert_array_equal(reml_chunk(fo, G, threads=2), base)
    assert null(fo) == null(f)
    a1 = assoc(f, 0.1, G, threads=1, nullml=-1.0)
    np.testing.assert_array_equal(assoc(f, 0.1, G, threads=4, nullml=-1.0), a1)


def test_empty_chunks_and_result_shapes(f):
    G0 = np.zeros((0, f["n"]), np.float32)
    assert reml_chunk(f, G0).shape == (0, 3)
    assert reml_chunk(f, G0, nullml=1.0).shape == (0, 4)
    assert assoc(f, 0.0, G0).shape == (0, 3)
    assert assoc(f, 0.0, G0, nullml=1.0).shape == (0, 4)


def test_null_without_iterations_returns_lambda_at_the_midpoint(f):
    lam, ml, reml = kelpra.fastlmm_reml_null_f32(f["s"], f["u1tx"], f["u2tx"], f["u1ty"], f["u2ty"], -1.0, 1.0,
                                                 max_iter=0)
    assert lam == 1.0
    lam, _, _ = kelpra.fastlmm_reml_null_f32(f["s"], f["u1tx"], f["u2tx"], f["u1ty"], f["u2ty"], -3.0, 1.0,
                                             max_iter=0)
    assert lam == 0.1


def test_null_fit_without_an_evaluable_point_is_refused(f):
    with pytest.raises(RuntimeError, match="no variance ratio in \\[low, high\\] could be evaluated"):
        kelpra.fastlmm_reml_null_f32(f["s"], f["u1tx"], f["u2tx"], np.zeros(f["k"]), np.zeros(f["n"]), -5, 5)
    with pytest.raises(RuntimeError, match="no variance ratio in \\[low, high\\] could be evaluated"):
        kelpra.fastlmm_reml_null_f32(f["s"] - 100.0, f["u1tx"], f["u2tx"], f["u1ty"], f["u2ty"], -5, 1)


# ------------------------------------------------------------ checks in order

def _args(f, m=3):
    u1, u2 = projected(f, f["G"][:m])
    return dict(s=f["s"], u1tx=f["u1tx"], u2tx=f["u2tx"], u1ty=f["u1ty"], u2ty=f["u2ty"], low=-5.0, high=5.0,
                snp_chunk=f["G"][:m], u1t=f["u1t"], log10_lbd=0.0, u1tsnp_chunk=u1, u2tsnp_chunk=u2)


ENTRY_ARGS = {
    "fastlmm_reml_null_f32": ("s", "u1tx", "u2tx", "u1ty", "u2ty", "low", "high"),
    "fastlmm_reml_chunk_f32": ("s", "u1tx", "u2tx", "u1ty", "u2ty", "snp_chunk", "u1t", "low", "high"),
    "fastlmm_assoc_chunk_f32": ("s", "u1tx", "u2tx", "u1ty", "u2ty", "log10_lbd", "u1tsnp_chunk", "u2tsnp_chunk"),
}
NULL, CHUNK, ASSOC = ENTRY_ARGS
REML = [NULL, CHUNK]


def call(name, a):
    return getattr(kelpra, name)(*[a[k] for k in ENTRY_ARGS[name]], **a.get("kw", {}))


def strided(v):
    return np.repeat(v, 2)[::2]


def small(f, n, p=None):
    """Everything cut to n samples (and k = min(k, n - 1) components)."""
    k = min(f["k"], n - 1)
    p = f["p"] if p is None else p
    return dict(s=f["s"][:k], u1tx=f["u1tx"][:k, :p], u2tx=f["u2tx"][:n, :p], u1ty=f["u1ty"][:k],
                u2ty=f["u2ty"][:n], snp_chunk=f["G"][:3, :n], u1t=f["u1t"][:k, :n],
                u1tsnp_chunk=np.zeros((3, k), np.float32), u2tsnp_chunk=np.zeros((3, n), np.float32))


CHECKS = [
    # (entries, changes, message); RuntimeError unless the message says otherwise
    (REML, lambda f: dict(low=1.0, high=1.0, kw=dict(model="x"), s=f["s"][:0]), "low must be < high"),
    (REML, lambda f: dict(low=2.0, high=1.0), "low must be < high"),
    (REML, lambda f: dict(low=math.nan), "low must be < high"),
    (REML, lambda f: dict(high=math.nan), "low must be < high"),
    (REML, lambda f: dict(kw=dict(model="additive"), s=f["s"][:0]), "model must be one of: add, dom, rec, het"),
    ([ASSOC], lambda f: dict(s=strided(f["s"]), u1ty=strided(f["u1ty"])), "TypeError: The given array is not contiguous"),
    ([ASSOC], lambda f: dict(u1ty=strided(f["u1ty"]), s=f["s"][:0]), "TypeError: The given array is not contiguous"),
    ([ASSOC], lambda f: dict(u2ty=strided(f["u2ty"]), s=f["s"][:0]), "TypeError: The given array is not contiguous"),
    (list(ENTRY_ARGS), lambda f: dict(s=f["s"][:0], u1tx=f["u1tx"][:2]), "empty s"),
    (list(ENTRY_ARGS), lambda f: dict(u1tx=f["u1tx"][:-1], u1ty=f["u1ty"][:2]), "u1tx rows must equal len(s)"),
    (list(ENTRY_ARGS), lambda f: dict(u1ty=f["u1ty"][:-1], u1tx=f["u1tx"]), "u1ty len must equal len(s)"),
    (REML, lambda f: dict(u1tx=f["u1tx"][:, :0], u2tx=f["u2tx"][:, :1]), "u1tx must have at least 1 column"),
    (REML, lambda f: dict(u2tx=f["u2tx"][:, :1], u2ty=f["u2ty"][:3]), "u1tx and u2tx must have same column count"),
    ([ASSOC], lambda f: dict(u2tx=f["u2tx"][:, :1], u2ty=f["u2ty"][:3]), "u1tx/u2tx must have same column count"),
    (REML, lambda f: dict(u2ty=f["u2ty"][:-1], u1t=f["u1t"][:2]), "u2tx rows must equal len(u2ty)"),
    ([ASSOC], lambda f: dict(u2ty=f["u2ty"][:-1], u1tsnp_chunk=f["G"][:3, :2]), "u2ty len must equal u2tx rows"),
    ([CHUNK], lambda f: dict(u1t=f["u1t"][:, 1:], snp_chunk=f["G"][:3, 1:]),
     "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    ([CHUNK], lambda f: dict(u1t=f["u1t"][1:]), "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
    ([CHUNK], lambda f: dict(small(f, 3), snp_chunk=f["G"][:3, 1:], low=-1.0),
     "snp_chunk must have shape (m, n) where n=len(u2ty)"),
    ([ASSOC], lambda f: dict(u1tsnp_chunk=np.zeros((3, 2), np.float32), u2tsnp_chunk=np.zeros((3, 2), np.float32)),
     "u1tsnp_chunk must be (m, k)"),
    ([ASSOC], lambda f: dict(u2tsnp_chunk=np.zeros((4, 2), np.float32)), "u2tsnp_chunk must be (m, n)"),
    ([ASSOC], lambda f: dict(u2tsnp_chunk=np.zeros((4, f["n"]), np.float32), log10_lbd=400.0),
     "u1tsnp_chunk and u2tsnp_chunk must have same row count"),
    (list(ENTRY_ARGS), lambda f: dict(small(f, 20), s=f["s"], u1tx=f["u1tx"], u1ty=f["u1ty"], u1t=f["u1t"][:, :20],
                                      u1tsnp_chunk=np.zeros((3, f["k"]), np.float32), log10_lbd=400.0),
     "more eigenpairs than samples: k=30 eigenvalues in s, n=20 samples in u2ty"),
    ([NULL], lambda f: small(f, 2), "n must be > p"),
    ([CHUNK, ASSOC], lambda f: dict(small(f, 3), log10_lbd=400.0), "n must be > p+1"),
    ([ASSOC], lambda f: dict(u1tx=np.asfortranarray(f["u1tx"]), u2tx=np.asfortranarray(f["u2tx"])),
     "u1tx must be contiguous (C-order)"),
    ([ASSOC], lambda f: dict(u2tx=np.asfortranarray(f["u2tx"]), log10_lbd=400.0), "u2tx must be contiguous (C-order)"),
    ([ASSOC], lambda f: dict(u1tsnp_chunk=np.asfortranarray(_args(f)["u1tsnp_chunk"]), log10_lbd=400.0),
     "u1tsnp_chunk must be contiguous (C-order)"),
    ([ASSOC], lambda f: dict(u2tsnp_chunk=np.asfortranarray(_args(f)["u2tsnp_chunk"]), log10_lbd=400.0),
     "u2tsnp_chunk must be contiguous (C-order)"),
    ([ASSOC], lambda f: dict(log10_lbd=400.0, s=f["s"] - 1e9), "invalid log10_lbd"),
    ([ASSOC], lambda f: dict(log10_lbd=-400.0), "invalid log10_lbd"),
    ([ASSOC], lambda f: dict(log10_lbd=math.nan), "invalid log10_lbd"),
    ([ASSOC], lambda f: dict(s=np.where(np.arange(f["k"]) == 4, -1.0, f["s"])), "non-positive s[i]+lbd"),
]


@pytest.mark.parametrize("entries, change, message", CHECKS)
def test_checks_in_order(f, entries, change, message):
    exc = TypeError if message.startswith("TypeError: ") else RuntimeError
    message = message.removeprefix("TypeError: ")
    for name in entries:
        a = _args(f)
        a.update(change(f))
        with pytest.raises(exc) as e:
            call(name, a)
        assert str(e.value) == message, name


def test_fortran_inputs_of_the_reml_entries_are_read_in_order(f):
    a = _args(f)
    fo = dict(a, u1tx=np.asfortranarray(a["u1tx"]), u2tx=np.asfortranarray(a["u2tx"]),
              snp_chunk=np.asfortranarray(a["snp_chunk"]), u1t=np.asfortranarray(a["u1t"]),
              s=strided(a["s"]), u1ty=strided(a["u1ty"]), u2ty=strided(a["u2ty"]))
    for name in REML:
        np.testing.assert_array_equal(call(name, fo), call(name, a))


def test_conversion_errors_name_the_argument(f):
    for name in ENTRY_ARGS:
        a = _args(f)
        a["u1tx"] = a["u1tx"].astype(np.float32)
        with pytest.raises(TypeError, match="u1tx"):
            call(name, a)
    with pytest.raises(OverflowError):
        call(CHUNK, dict(_args(f), kw=dict(threads=-1)))


def test_signatures():
    assert kelpra.fastlmm_reml_null_f32.__text_signature__ == (
        "(s, u1tx, u2tx, u1ty, u2ty, low, high, max_iter=50, tol=0.01, model='add')")
    assert kelpra.fastlmm_reml_chunk_f32.__text_signature__ == (
        "(s, u1tx, u2tx, u1ty, u2ty, snp_chunk, u1t, low, high, max_iter=50, tol=0.01, threads=0, nullml=None, "
        "model='add')")
    assert kelpra.fastlmm_assoc_chunk_f32.__text_signature__ == (
        "(s, u1tx, u2tx, u1ty, u2ty, log10_lbd, u1tsnp_chunk, u2tsnp_chunk, threads=0, nullml=None)")
