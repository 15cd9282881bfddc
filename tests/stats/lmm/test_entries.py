"""The seven mixed-model entries on small rotated fixtures: results against
the NumPy transcription (REML searches) or a NumPy GLS refit (fixed ratio),
the raw-chunk entries against their rotated twins, independence of threads,
block size, memory order and vector level, and each entry's checks in order."""
import math

import numpy as np
import pytest
from scipy import stats

import kelpra
from tests.stats.lmm import lmmref as ref


@pytest.fixture(scope="module")
def fx():
    return ref.rotated(5, n=160, p=2, m=14)


def nullml_of(f):
    return kelpra.lmm_reml_null_f32(f["s"], f["xcov"], f["y_rot"], -5, 5)[1]


def assert_rows(got, want, rtol):
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=rtol, atol=0, equal_nan=True)


def assert_rows_beta_by_se(got, want, rtol):
    """Columns beta, se, ...: beta within rtol relative or rtol of its se, the rest within rtol."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape
    beta_err = np.abs(got[:, 0] - want[:, 0])
    bound = rtol * np.maximum(np.abs(want[:, 0]), want[:, 1])
    assert (beta_err <= bound).all(), (got[:, 0], want[:, 0], want[:, 1])
    np.testing.assert_allclose(got[:, 1:], want[:, 1:], rtol=rtol, atol=0, equal_nan=True)


# ------------------------------------------------------------ null fits

def test_null_fit_matches_the_transcribed_search(tf, fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    n = fx["n"]
    for tol, max_iter in ((1e-2, 50), (1e-10, 200)):
        lam, ml, reml = kelpra.lmm_reml_null_f32(s, xcov, y, -5, 5, max_iter=max_iter, tol=tol)
        # The search on the module's own likelihood takes the same path to the same point.
        x, fx_ = ref.brent(lambda x: -tf.lmmfix_model_at(s, xcov, y, x, None, n)[0], -5, 5, tol, max_iter)
        assert (lam, reml) == (10.0 ** x, -fx_)
        assert ml == tf.lmmfix_model_at(s, xcov, y, x, None, n)[1]
        assert ml == kelpra.ml_loglike_null_f32(s, xcov, y, x)
        # The all-NumPy search: the likelihoods differ in the last bits, so the
        # paths part near the flat optimum, within the search's tolerance.
        x2, fx2 = ref.brent(lambda x: -ref.reml(s, xcov, y, x), -5, 5, tol, max_iter)
        assert abs(math.log10(lam) - x2) <= max(4 * tol * abs(x2), 1e-6)
        assert reml == pytest.approx(-fx2, rel=1e-9)


def test_null_fit_without_iterations_stays_at_the_midpoint(fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    lam, ml, reml = kelpra.lmm_reml_null_f32(s, xcov, y, -3.0, 1.0, max_iter=0)
    assert lam == 10.0 ** -1.0  # the ratio itself, not its log
    assert reml == pytest.approx(ref.reml(s, xcov, y, -1.0), rel=1e-12)
    assert ml == pytest.approx(ref.ml(s, xcov, y, -1.0), rel=1e-12)


def test_null_fit_reads_any_layout(fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    assert kelpra.lmm_reml_null_f32(s, np.asfortranarray(xcov), y, -5, 5) == kelpra.lmm_reml_null_f32(
        s, xcov, y, -5, 5)
    assert kelpra.ml_loglike_null_f32(s, np.asfortranarray(xcov), y, 0.3) == kelpra.ml_loglike_null_f32(
        s, xcov, y, 0.3)


@pytest.mark.parametrize("case", ["as many covariates as samples", "zero trait"])
def test_null_fit_refuses_an_interval_without_a_value(fx, case):
    s, xcov, y = fx["s"][:4], fx["xcov"][:4], fx["y_rot"][:4]
    if case == "zero trait":
        s, xcov, y = fx["s"], fx["xcov"], np.zeros(fx["n"])
    else:
        xcov = np.column_stack([xcov, [1.0, 2.0, 4.0, 8.0], [1.0, 0.0, 0.0, 1.0]])
    with pytest.raises(RuntimeError, match="could be evaluated"):
        kelpra.lmm_reml_null_f32(s, xcov, y, -5, 5)
    assert kelpra.ml_loglike_null_f32(s, xcov, y, 0.0) == ref.FAIL


def test_ml_of_an_overflowing_ratio_is_the_failure_value(fx):
    assert kelpra.ml_loglike_null_f32(fx["s"], fx["xcov"], fx["y_rot"], 400.0) == ref.FAIL


# ------------------------------------------------------------ rotated chunks

def test_reml_chunk_matches_the_transcribed_test(tf, fx):
    s, xcov, y, n = fx["s"], fx["xcov"], fx["y_rot"], fx["n"]
    nullml = nullml_of(fx)
    got = kelpra.lmm_reml_chunk_f32(s, xcov, y, -5, 5, fx["G_rot"], nullml=nullml)

    def module_model(x, g):
        reml, ml, beta, se, _ = tf.lmmfix_model_at(s, xcov, y, x, g, n)
        return reml, ml, beta, se

    exact = [ref.reml_marker(s, xcov, y, g, -5, 5, nullml=nullml, model=module_model)[0] for g in fx["G_rot"]]
    assert_rows(got, exact, 1e-12)  # plrt: SciPy's tail against the module's erfc
    numpy_only = [ref.reml_marker(s, xcov, y, g, -5, 5, nullml=nullml)[0] for g in fx["G_rot"]]
    assert_rows(got, numpy_only, 1e-5)  # the searches part near flat optima (see the null fit)
    assert got[0, 2] < 1e-3  # the planted marker
    three = kelpra.lmm_reml_chunk_f32(s, xcov, y, -5, 5, fx["G_rot"])
    np.testing.assert_array_equal(three, got[:, :3])


def test_fixed_ratio_matches_a_gls_refit(fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    lam, nullml, _ = kelpra.lmm_reml_null_f32(s, xcov, y, -5, 5)
    got = kelpra.lmm_assoc_chunk_f32(s, xcov, y, math.log10(lam), fx["G_rot"], nullml=nullml)
    for row, g in zip(got, fx["G_rot"]):
        beta, se, ml1 = ref.fixed_refit(s, xcov, y, lam, g.astype(np.float64))
        assert row[0] == pytest.approx(beta, rel=1e-6)
        assert row[1] == pytest.approx(se, rel=1e-6)
        assert row[2] == pytest.approx(ref.norm_p(row[0] / row[1]), rel=1e-14)
        assert row[2] == pytest.approx(ref.norm_p(beta / se), rel=1e-4)
        assert row[3] == pytest.approx(max(stats.chi2.sf(2 * (ml1 - nullml), 1), ref.TINY) if ml1 > nullml else 1.0,
                                       rel=1e-4)


def test_untestable_marker(fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    G = np.vstack([np.zeros(fx["n"]), fx["G_rot"][0]]).astype(np.float32)
    got = kelpra.lmm_assoc_chunk_f32(s, xcov, y, 0.1, G, nullml=-1e3)
    np.testing.assert_array_equal(got[0], [np.nan, np.nan, np.nan, 1.0])
    assert np.isfinite(got[1]).all()


def test_reml_chunk_with_too_few_samples_gives_untested_rows(fx):
    n, p = 3, 2
    got = kelpra.lmm_reml_chunk_f32(fx["s"][:n], fx["xcov"][:n, :p], fx["y_rot"][:n], -5, 5,
                                    fx["G_rot"][:4, :n], nullml=-10.0)
    np.testing.assert_array_equal(got, [[np.nan, np.nan, 1.0, 1.0]] * 4)


@pytest.mark.parametrize("entry", ["reml", "assoc"])
def test_chunk_results_ignore_threads_and_layout(fx, entry):
    s, xcov, y, G = fx["s"], fx["xcov"], fx["y_rot"], fx["G_rot"]

    def run(G, threads, xcov=xcov):
        if entry == "reml":
            return kelpra.lmm_reml_chunk_f32(s, xcov, y, -5, 5, G, threads=threads, nullml=-300.0)
        return kelpra.lmm_assoc_chunk_f32(s, xcov, y, 0.2, G, threads=threads, nullml=-300.0)

    base = run(G, 1)
    for threads in (0, 2, 8):
        np.testing.assert_array_equal(run(G, threads), base)
    np.testing.assert_array_equal(run(np.asfortranarray(G), 2), base)
    np.testing.assert_array_equal(run(G[:, ::-1][:, ::-1], 2), base)
    if entry == "reml":
        np.testing.assert_array_equal(run(G, 2, np.asfortranarray(xcov)), base)
    for m in (0, 1):
        assert run(G[:m], 2).shape == (m, 4)


def test_chunk_levels_give_the_same_bits(tf, fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    G = np.vstack([fx["G_rot"]] * 3)  # lanes refill several times
    outs = [tf.lmmfix_reml_chunk_at(level, s, xcov, y, -5, 5, G, -300.0, 2) for level in (0, 1, 2)]
    np.testing.assert_array_equal(outs[1], outs[0])
    np.testing.assert_array_equal(outs[2], outs[0])
    outs = [tf.lmmfix_assoc_from_snp_at(level, s, xcov, y, 0.2, fx["G"], fx["u_t"], -300.0, 2, 5)
            for level in (0, 1, 2)]
    np.testing.assert_array_equal(outs[1], outs[0])
    np.testing.assert_array_equal(outs[2], outs[0])


# ------------------------------------------------------------ raw chunks

def test_identity_rotation_gives_the_twins_results(fx):
    s, xcov, y, G = fx["s"], fx["xcov"], fx["y_rot"], fx["G_rot"]
    eye = np.eye(fx["n"], dtype=np.float32)
    np.testing.assert_array_equal(
        kelpra.lmm_reml_chunk_from_snp_f32(s, xcov, y, -5, 5, G, eye, nullml=-300.0),
        kelpra.lmm_reml_chunk_f32(s, xcov, y, -5, 5, G, nullml=-300.0))
    np.testing.assert_array_equal(
        kelpra.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.2, G, eye, nullml=-300.0),
        kelpra.lmm_assoc_chunk_f32(s, xcov, y, 0.2, G, nullml=-300.0))


def test_real_rotation_gives_the_twins_results_on_numpys_product(fx):
    s, xcov, y = fx["s"], fx["xcov"], fx["y_rot"]
    nullml = nullml_of(fx)
    rotated = fx["G"] @ fx["u_t"].T  # float32
    # NumPy's float32 product and ours round apart in the last bits, so a beta
    # near zero is compared within 1e-5 of its se, the rest within 1e-5 relative.
    got = kelpra.lmm_reml_chunk_from_snp_f32(s, xcov, y, -5, 5, fx["G"], fx["u_t"], nullml=nullml)
    want = kelpra.lmm_reml_chunk_f32(s, xcov, y, -5, 5, rotated, nullml=nullml)
    assert_rows_beta_by_se(got, want, 1e-5)
    got = kelpra.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.2, fx["G"], fx["u_t"], nullml=nullml)
    want = kelpra.lmm_assoc_chunk_f32(s, xcov, y, 0.2, rotated, nullml=nullml)
    assert_rows_beta_by_se(got, want, 1e-5)


@pytest.mark.parametrize("entry", ["reml", "assoc"])
def test_raw_chunk_results_ignore_threads_blocks_and_layout(entry):
    f = ref.rotated(9, n=90, p=1, m=70)
    s, xcov, y, G, u_t = f["s"], f["xcov"], f["y_rot"], f["G"], f["u_t"]

    def run(G, u_t, threads, block, xcov=xcov):
        if entry == "reml":
            return kelpra.lmm_reml_chunk_from_snp_f32(s, xcov, y, -5, 5, G, u_t, threads=threads, nullml=-200.0,
                                                      rotate_block_rows=block)
        return kelpra.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.1, G, u_t, threads=threads, nullml=-200.0,
                                                   rotate_block_rows=block)

    base = run(G, u_t, 1, 256)
    for threads in (1, 2, 8):
        for block in (0, 1, 33, 1000):
            np.testing.assert_array_equal(run(G, u_t, threads, block), base)
    np.testing.assert_array_equal(run(np.asfortranarray(G), np.asfortranarray(u_t), 2, 33), base)
    if entry == "reml":
        np.testing.assert_array_equal(run(G, u_t, 2, 33, np.asfortranarray(xcov)), base)
    for m in (0, 1):
        assert run(G[:m], u_t, 2, 7).shape == (m, 4)
    three = kelpra.lmm_assoc_chunk_from_snp_f32(s, xcov, y, 0.1, G, u_t) if entry == "assoc" else \
        kelpra.lmm_reml_chunk_from_snp_f32(s, xcov, y, -5, 5, G, u_t)
    np.testing.assert_array_equal(three, base[:, :3])


def test_rotation_forms_agree_for_every_split(tf):
    rng = np.random.default_rng(4)
    for n, t in ((1, 3), (7, 5), (97, 70), (300, 130), (530, 270)):
        u_t = rng.normal(size=(n, n)).astype(np.float32)
        g = rng.integers(0, 3, size=(t, n)).astype(np.float32)
        if n > 300:  # a missing value spoils its own row only
            g[t - 2, n // 2] = np.nan
        base = tf.lmmfix_rotate(g, u_t, 1, 0, 1)
        np.testing.assert_allclose(base, g.astype(np.float64) @ u_t.astype(np.float64).T, rtol=1e-5, atol=1e-4)
        for level in (0, 1, 2):
            for workers, threads in ((1, 1), (2, 2), (8, 8), (3, 0)):
                np.testing.assert_array_equal(tf.lmmfix_rotate(g, u_t, workers, level, threads), base)


# ------------------------------------------------------------ covariates and trait

def test_rotation_of_covariates_and_trait(fx):
    u_t, X, y = fx["u_t"], fx["X"], fx["y"]
    xr, yr = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, X, y)
    want = u_t.astype(np.float64) @ np.column_stack([X, y])
    assert xr.shape == X.shape and yr.shape == (len(y), 1)
    assert xr.flags.c_contiguous and yr.flags.c_contiguous
    np.testing.assert_allclose(np.column_stack([xr, yr]), want, rtol=1e-12, atol=1e-12 * np.abs(want).max())
    for threads in (1, 2, 8):
        r = kelpra.lmm_rotate_x_y_with_ut_f64(np.asfortranarray(u_t), np.asfortranarray(X), y, threads=threads)
        np.testing.assert_array_equal(r[0], xr)
        np.testing.assert_array_equal(r[1], yr)
    with pytest.raises(TypeError):
        kelpra.lmm_reml_null_f32(fx["s"], xr, yr, -5, 5)  # the (n, 1) trait must be flattened first


@pytest.mark.parametrize("n, p", [(1, 0), (1, 2), (5, 0), (6, 3)])
def test_rotation_small_and_identity(n, p):
    rng = np.random.default_rng(n + p)
    X, y = rng.normal(size=(n, p)), rng.normal(size=n)
    xr, yr = kelpra.lmm_rotate_x_y_with_ut_f64(np.eye(n, dtype=np.float32), X, y)
    np.testing.assert_array_equal(xr, X)
    np.testing.assert_array_equal(yr, y.reshape(n, 1))


# ------------------------------------------------------------ checks, in order

def _args(f, **over):
    n = f["n"]
    a = dict(s=f["s"], xcov=f["xcov"], y_rot=f["y_rot"], low=-5.0, high=5.0, log10_lbd=0.2,
             g_rot_chunk=f["G_rot"], snp_chunk=f["G"], u_t=f["u_t"])
    a.update(over)
    return a, n


ENTRY_ARGS = {
    "lmm_reml_null_f32": ("s", "xcov", "y_rot", "low", "high"),
    "ml_loglike_null_f32": ("s", "xcov", "y_rot", "log10_lbd"),
    "lmm_reml_chunk_f32": ("s", "xcov", "y_rot", "low", "high", "g_rot_chunk"),
    "lmm_assoc_chunk_f32": ("s", "xcov", "y_rot", "log10_lbd", "g_rot_chunk"),
    "lmm_reml_chunk_from_snp_f32": ("s", "xcov", "y_rot", "low", "high", "snp_chunk", "u_t"),
    "lmm_assoc_chunk_from_snp_f32": ("s", "xcov", "y_rot", "log10_lbd", "snp_chunk", "u_t"),
}
REML = ["lmm_reml_null_f32", "lmm_reml_chunk_f32", "lmm_reml_chunk_from_snp_f32"]
FIXED = ["lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32"]
CHUNK = REML[1:] + FIXED


def call(name, a):
    return getattr(kelpra, name)(*[a[k] for k in ENTRY_ARGS[name]])


def strided(v):
    return np.repeat(v, 2)[::2]


CHECKS = [
    # (entries, changes, exception, message)
    (list(ENTRY_ARGS), lambda f, n: dict(s=strided(f["s"]), y_rot=strided(f["y_rot"][:1])), TypeError,
     "The given array is not contiguous"),
    (list(ENTRY_ARGS), lambda f, n: dict(y_rot=strided(f["y_rot"]), xcov=f["xcov"][:3]), TypeError,
     "The given array is not contiguous"),
    (list(ENTRY_ARGS), lambda f, n: dict(xcov=f["xcov"][:-1], s=f["s"][:-2]), RuntimeError,
     "Xcov.n_rows must equal len(y_rot)"),
    (list(ENTRY_ARGS), lambda f, n: dict(s=f["s"][:-1], g_rot_chunk=f["G_rot"][:, :3], snp_chunk=f["G"][:, :3]),
     RuntimeError, "len(S) must equal len(y_rot)"),
    (["lmm_reml_chunk_f32"], lambda f, n: dict(g_rot_chunk=f["G_rot"][:, 1:], low=1.0, high=1.0), RuntimeError,
     "g_rot_chunk must be (m_chunk, n)"),
    (["lmm_assoc_chunk_f32"], lambda f, n: dict(g_rot_chunk=f["G_rot"][:, 1:], log10_lbd=400.0), RuntimeError,
     "g_rot_chunk must be (m, n)"),
    (["lmm_reml_chunk_from_snp_f32"], lambda f, n: dict(snp_chunk=f["G"][:, 1:], u_t=f["u_t"][:, 1:]), RuntimeError,
     "snp_chunk must be (m_chunk, n)"),
    (["lmm_assoc_chunk_from_snp_f32"], lambda f, n: dict(snp_chunk=f["G"][:, 1:], u_t=f["u_t"][:, 1:]),
     RuntimeError, "snp_chunk must be (m, n)"),
    (["lmm_reml_chunk_from_snp_f32", "lmm_assoc_chunk_from_snp_f32"],
     lambda f, n: dict(u_t=np.zeros((n, n + 1), np.float32), low=2.0, high=1.0, log10_lbd=400.0), RuntimeError,
     "u_t must be (n, n) and row-major U^T"),
    (["lmm_reml_chunk_from_snp_f32", "lmm_assoc_chunk_from_snp_f32"],
     lambda f, n: dict(u_t=np.zeros((n + 1, n), np.float32)), RuntimeError, "u_t must be (n, n) and row-major U^T"),
    (REML, lambda f, n: dict(low=1.0, high=1.0), RuntimeError, "low must be < high"),
    (REML, lambda f, n: dict(low=2.0, high=1.0), RuntimeError, "low must be < high"),
    (REML, lambda f, n: dict(low=math.nan), RuntimeError, "low must be < high"),
    (REML, lambda f, n: dict(high=math.nan), RuntimeError, "low must be < high"),
    (FIXED, lambda f, n: dict(s=f["s"][:3], y_rot=f["y_rot"][:3], xcov=f["xcov"][:3], g_rot_chunk=f["G_rot"][:, :3],
                              snp_chunk=f["G"][:, :3], u_t=f["u_t"][:3, :3], log10_lbd=400.0), RuntimeError,
     "n must be > p_cov+1"),
    (FIXED, lambda f, n: dict(log10_lbd=400.0), RuntimeError, "invalid log10_lbd"),
    (FIXED, lambda f, n: dict(log10_lbd=-400.0), RuntimeError, "invalid log10_lbd"),
    (FIXED, lambda f, n: dict(log10_lbd=math.nan), RuntimeError, "invalid log10_lbd"),
    (FIXED, lambda f, n: dict(xcov=np.asfortranarray(f["xcov"]), s=f["s"] - 10.0), RuntimeError,
     "xcov must be contiguous (C-order)"),
    (FIXED, lambda f, n: dict(s=np.where(np.arange(n) == 5, -10 ** 0.2, f["s"])), RuntimeError,
     "non-positive s[i]+lbd"),
]


@pytest.mark.parametrize("entries, change, exc, message", CHECKS)
def test_checks_in_order(fx, entries, change, exc, message):
    for name in entries:
        a, n = _args(fx)
        a.update(change(fx, n))
        with pytest.raises(exc) as e:
            call(name, a)
        assert str(e.value) == message, name


def _spoil(v, where, value):
    v = np.array(v, dtype=np.float64)
    v[where] = value
    return v


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("arg", ["s", "xcov", "y_rot"])
def test_chunks_refuse_a_rotated_model_that_is_not_finite(fx, arg, value):
    # Like the null fit, which cannot evaluate such a model: without the
    # refusal every marker came out beta NaN, p 1, as if none were associated.
    where = {"s": 7, "xcov": (7, 1), "y_rot": 7}[arg]
    a, _ = _args(fx, **{arg: _spoil(fx[arg], where, value)})
    with pytest.raises(RuntimeError, match="^REML null fit: "):
        kelpra.lmm_reml_null_f32(a["s"], a["xcov"], a["y_rot"], -5, 5)
    for name in CHUNK:
        with pytest.raises(RuntimeError) as e:
            call(name, a)
        assert str(e.value) == f"{arg} contains non-finite values", name


def test_a_strided_rotated_model_is_read_through_its_strides(fx):
    a, _ = _args(fx, xcov=np.asfortranarray(_spoil(fx["xcov"], (3, 0), math.nan)))
    with pytest.raises(RuntimeError, match=r"^xcov contains non-finite values$"):
        call("lmm_reml_chunk_f32", a)


@pytest.mark.parametrize("name", CHUNK)
def test_a_nan_marker_value_leaves_the_other_rows_alone(fx, name):
    a, _ = _args(fx)
    key = "g_rot_chunk" if "g_rot_chunk" in ENTRY_ARGS[name] else "snp_chunk"
    want = call(name, a)
    spoiled = a[key].copy()
    spoiled[2, 5] = np.nan
    got = call(name, dict(a, **{key: spoiled}))
    rows = [r for r in range(len(want)) if r != 2]
    np.testing.assert_array_equal(got[rows], want[rows])


def test_rotation_checks_in_order(fx):
    u_t, X, y = fx["u_t"], fx["X"], fx["y"]
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        kelpra.lmm_rotate_x_y_with_ut_f64(u_t[:1, :1], X[:1], y[::2])
    with pytest.raises(RuntimeError, match="^y must not be empty$"):
        kelpra.lmm_rotate_x_y_with_ut_f64(u_t[:1], X[:2], y[:0])
    with pytest.raises(RuntimeError, match=r"^x rows must equal len\(y\): rows=3, len\(y\)=4$"):
        kelpra.lmm_rotate_x_y_with_ut_f64(u_t[:1], X[:3], y[:4])
    with pytest.raises(RuntimeError, match=r"^u_t must be shape \(n, n\) and row-major U\^T$"):
        kelpra.lmm_rotate_x_y_with_ut_f64(u_t[:4, :5], X[:4], y[:4])


@pytest.mark.parametrize("name", list(ENTRY_ARGS))
def test_conversion_errors_name_the_argument(fx, name):
    a, _ = _args(fx, xcov=fx["xcov"].astype(np.float32))
    with pytest.raises(TypeError, match="xcov"):
        call(name, a)
    if name in CHUNK:
        good, _ = _args(fx)
        with pytest.raises(OverflowError):
            getattr(kelpra, name)(**{k: good[k] for k in ENTRY_ARGS[name]}, threads=-1)


def test_signatures():
    assert kelpra.lmm_reml_chunk_from_snp_f32.__text_signature__ == (
        "(s, xcov, y_rot, low, high, snp_chunk, u_t, max_iter=50, tol=0.01, threads=0, nullml=None, "
        "rotate_block_rows=256)")
    assert kelpra.lmm_assoc_chunk_from_snp_f32.__text_signature__ == (
        "(s, xcov, y_rot, log10_lbd, snp_chunk, u_t, threads=0, nullml=None, rotate_block_rows=512)")
    assert kelpra.lmm_rotate_x_y_with_ut_f64.__text_signature__ == "(u_t, x, y, threads=0)"
