"""Edge cases and messages of the packed mixed-model scans: the row decode
(flip, imputation, genetic models), degenerate rows, the null-model options
(max_iter=0, fixed_lbd, fixed_ml0, tau) and every argument check, in order."""
import math

import numpy as np
import pytest
from scipy import stats

import kelpra
from tests.stats.lmm import lmmref
from tests.stats.lmm_packed import scanref as R


@pytest.fixture(scope="module")
def c():
    c = R.cohort(n=120, m=40, seed=23, missing=0.1)
    c["fi"] = R.fastlmm_inputs(c)
    c["ri"] = R.reml_inputs(c)
    return c


def fast_args(c, **kw):
    fi = c["fi"]
    a = dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], u=fi["u"],
             s=fi["s"], y=fi["y"], x=fi["x"])
    a.update(kw)
    return a


def reml_args(c, **kw):
    ri = c["ri"]
    a = dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], s=ri["s"],
             xcov=ri["xcov"], y_rot=ri["y_rot"], u_t=ri["u_t"])
    a.update(kw)
    return a


def rotated_model(c):
    """The FaST-LMM scan's rotated model in float64: (s, U^T [1 x], U^T y, U)."""
    U = c["fi"]["u"].astype(np.float64)
    return c["fi"]["s"].astype(np.float64), U.T @ c["X"], U.T @ c["y"], U


# ------------------------------------------------------------ decoding

def crafted_rows(n, rng):
    """Rows that tell the imputation rules apart: flipped rows with missing
    calls, a row with maf 0.5 (het imputation 1), an unflipped row, a
    monomorphic row. Returns codes, flips, mafs."""
    codes = np.choose(rng.integers(0, 3, (4, n)), [0, 2, 3]).astype(np.uint8)
    codes[:, :: 7] = 1
    codes[3] = 0
    codes[3, ::5] = 1
    flips = np.array([True, True, False, False])
    mafs = np.array([0.3, 0.5, 0.2, 0.0], dtype=np.float32)
    return codes, flips, mafs


@pytest.mark.parametrize("model", ["add", "dom", "rec", "het", "HeT"])
def test_rows_decode_with_flip_imputation_and_model(c, model):
    rng = np.random.default_rng(4)
    n = c["n"]
    codes, flips, mafs = crafted_rows(n, rng)
    G = R.decode(codes, flips, mafs, model.lower())
    s, D, y, U = rotated_model(c)
    lbd, ml0, reml0, res = kelpra.fastlmm_assoc_packed_f32(
        **fast_args(c, packed=R.pack_codes(codes), row_flip=flips, row_maf=mafs), model=model, fixed_lbd=0.8)
    for r, g in enumerate(R.rotate(U, G)):
        if not np.any(G[r]):  # constant after recoding and centring
            assert np.isnan(res[r, :3]).all() and res[r, 3] == 1.0
            continue
        beta, se, ml1 = lmmref.fixed_refit(s, D, y, 0.8, g)
        np.testing.assert_allclose(res[r, :2], [beta, se], rtol=1e-4)
    assert np.isnan(res[3, :3]).all()  # the monomorphic row
    if model == "add":
        # The fixture tells the rule apart: the flipped row's missing calls
        # imputed as 2 - 2 maf would move its beta well beyond the tolerance.
        other = R.decode(codes[:1], flips[:1], 1 - mafs[:1])
        beta_other = lmmref.fixed_refit(s, D, y, 0.8, R.rotate(U, other)[0])[0]
        assert abs(beta_other - res[0, 0]) > 1e-2 * abs(res[0, 0])
    # REML: the monomorphic row keeps a defined fit (the ridge), with no signal.
    out = kelpra.lmm_reml_assoc_packed_f32(
        **reml_args(c, packed=R.pack_codes(codes), row_flip=flips, row_maf=mafs), model=model)
    assert out[3, 0] == 0.0 and out[3, 2] == 1.0


# ------------------------------------------------------------ null-model options

def test_max_iter_zero_fits_at_the_start_point(c):
    lbd, ml0, reml0, _ = kelpra.fastlmm_assoc_packed_f32(**fast_args(c), max_iter=0)
    assert lbd == 1.0
    s, D, y, U = rotated_model(c)
    assert reml0 == pytest.approx(lmmref.reml(s, D, y, 0.0), rel=1e-9)
    ri = c["ri"]
    G_rot = R.rotate(c["U"], R.decode(c["codes"], c["row_flip"], c["row_maf"]))
    for init, x in [(None, 0.0), (0.3, 0.3), (9.0, 5.0), (math.nan, 0.0), (-math.inf, 0.0)]:
        out = kelpra.lmm_reml_assoc_packed_f32(**reml_args(c), max_iter=0, init_log10_lbd=init)
        want = np.array([lmmref.gls(ri["s"], ri["xcov"], ri["y_rot"], x, g)[:2] for g in G_rot])
        np.testing.assert_allclose(out[:, :2], want, rtol=1e-4)


def test_fixed_lambda_and_fixed_ml0(c):
    s, D, y, U = rotated_model(c)
    lbd, ml0, reml0, res = kelpra.fastlmm_assoc_packed_f32(**fast_args(c), fixed_lbd=2.0, low=3.0, high=1.0)
    assert lbd == 2.0
    assert reml0 == pytest.approx(lmmref.reml(s, D, y, math.log10(2.0)), rel=1e-9)
    assert ml0 == pytest.approx(lmmref.ml(s, D, y, math.log10(2.0)), rel=1e-9)
    _, ml0b, _, resb = kelpra.fastlmm_assoc_packed_f32(**fast_args(c), fixed_lbd=2.0, fixed_ml0=ml0 - 3.0)
    assert ml0b == ml0 - 3.0
    np.testing.assert_array_equal(resb[:, :3], res[:, :3])
    G_rot = R.rotate(U, R.decode(c["codes"], c["row_flip"], c["row_maf"]))
    ml1 = np.array([lmmref.fixed_refit(s, D, y, 2.0, g)[2] for g in G_rot])
    np.testing.assert_allclose(resb[:, 3], stats.chi2.sf(2 * (ml1 - ml0b), 1), rtol=1e-5)
    # Without fixed_lbd the search runs and fixed_ml0 is still the null value.
    assert kelpra.fastlmm_assoc_packed_f32(**fast_args(c), fixed_ml0=-123.5)[1] == -123.5


def test_negative_zero_tau_is_zero(c):
    a = kelpra.fastlmm_assoc_packed_f32(**fast_args(c), tau=-0.0)
    b = kelpra.fastlmm_assoc_packed_f32(**fast_args(c), tau=0.0)
    assert a[:3] == b[:3]
    np.testing.assert_array_equal(a[3], b[3])


def test_tau_is_a_ridge_on_every_eigenvalue(c):
    s = c["fi"]["s"].astype(np.float64)
    lbd, ml0, reml0, res = kelpra.fastlmm_assoc_packed_f32(**fast_args(c), tau=0.25, fixed_lbd=0.5)
    _, D, y, U = rotated_model(c)
    assert reml0 == pytest.approx(lmmref.reml(s + 0.25, D, y, math.log10(0.5)), rel=1e-9)


def test_empty_selection(c):
    none = np.zeros(0, dtype=np.int64)
    empty = dict(row_indices=none, row_flip=np.zeros(0, bool), row_maf=np.zeros(0, np.float32))
    lbd, ml0, reml0, res = kelpra.fastlmm_assoc_packed_f32(**fast_args(c, **empty))
    assert res.shape == (0, 4) and math.isfinite(lbd)
    assert kelpra.lmm_reml_assoc_packed_f32(**reml_args(c, **empty)).shape == (0, 3)
    assert kelpra.lmm_reml_assoc_packed_f32(**reml_args(c, **empty), nullml=1.0).shape == (0, 4)


# ------------------------------------------------------------ messages

N = 120


FAST_CASES = [
    (dict(low=1.0, high=1.0), "low must be < high"),
    (dict(tol=0.0, fixed_lbd=1.0), "tol must be positive and finite"),
    (dict(tol=math.nan), "tol must be positive and finite"),
    (dict(tau=-1e-300), "tau must be finite and >= 0"),
    (dict(tau=math.inf), "tau must be finite and >= 0"),
    (dict(n_samples=0), "n_samples must be > 0"),
    (dict(model="additive"), "model must be one of: add, dom, rec, het"),
    ("wide", "packed second dimension mismatch: got 31, expected 30"),
    (dict(row_indices=np.array([40], dtype=np.int64)), "row_indices[0] out of range: 40 >= 40"),
    (dict(row_maf=np.zeros(39, np.float32)), "row_maf length mismatch: got 39, expected 40"),
    (dict(y=np.zeros(0)), "y must not be empty"),
    (dict(sample_indices=np.arange(3, dtype=np.int64)), "sample_indices length mismatch: got 3, expected 120"),
    ("short y", "len(y)=119 must equal n_samples=120 when sample_indices is not provided"),
    ("u rows", "u row count mismatch: got 119, expected 120"),
    ("no components", "u must have at least 1 component"),
    ("s length", "s length mismatch: got 119, expected 120"),
    ("rank", "u must provide full-rank eigenvectors for packed fixed-lambda scan: got k=119, expected >= n=120"),
    ("inf s", "invalid s/tau produced non-finite values"),
    ("x rows", "x row count mismatch: got 119, expected 120"),
    ("x wide", "n must be > p for null model: n=120, p=120"),
    ("x wide2", "n must be > p+1 for SNP tests: n=120, p=119"),
    ("u fortran", "u must be contiguous (C-order)"),
    ("x fortran", "x must be contiguous (C-order)"),
    (dict(fixed_lbd=0.0), "fixed_lbd must be finite and > 0 when provided"),
    (dict(fixed_lbd=math.nan), "fixed_lbd must be finite and > 0 when provided"),
    (dict(fixed_ml0=math.inf), "fixed_ml0 must be finite when provided"),
    (dict(low=400.0, high=500.0), "invalid fixed lambda in packed fastlmm"),
    (dict(low=math.nan), "invalid fixed lambda in packed fastlmm"),
    ("negative s", "non-positive s[i] + lbd in packed fastlmm"),
]


def fast_case(c, case):
    fi = c["fi"]
    u, s, x = fi["u"], fi["s"], fi["x"]
    cases = {
        "wide": dict(packed=np.pad(c["packed"], ((0, 0), (0, 1)))),
        "short y": dict(y=c["y"][:-1]),
        "u rows": dict(u=u[:-1]),
        "no components": dict(u=np.zeros((N, 0), np.float32), s=np.zeros(0, np.float32)),
        "s length": dict(s=s[:-1]),
        "rank": dict(u=np.ascontiguousarray(u[:, :-1]), s=s[:-1]),
        "inf s": dict(s=np.where(np.arange(N) == 7, np.inf, s).astype(np.float32)),
        "x rows": dict(x=x[:-1]),
        "x wide": dict(x=np.ones((N, N - 1))),
        "x wide2": dict(x=np.ones((N, N - 2))),
        "u fortran": dict(u=np.asfortranarray(u)),
        "x fortran": dict(x=np.asfortranarray(np.column_stack([x, x]))),
        "negative s": dict(s=np.where(np.arange(N) == 3, -1e9, s).astype(np.float32), fixed_lbd=1.0),
    }
    return cases[case] if isinstance(case, str) else case


@pytest.mark.parametrize("case,message", FAST_CASES, ids=[m for _, m in FAST_CASES])
def test_fastlmm_messages(c, case, message):
    with pytest.raises(RuntimeError) as e:
        kelpra.fastlmm_assoc_packed_f32(**fast_args(c, **fast_case(c, case)))
    assert str(e.value) == message


REML_CASES = [
    (dict(n_samples=0), "n_samples must be > 0"),
    (dict(low=2.0, high=1.0), "low must be < high"),
    (dict(high=math.nan), "low must be < high"),
    (dict(tol=-1.0), "tol must be positive and finite"),
    (dict(model="x"), "model must be one of: add, dom, rec, het"),
    ("wide", "packed second dimension mismatch: got 31, expected 30"),
    (dict(row_indices=np.array([0, -1], dtype=np.int64)), "row_indices[1] must be >= 0, got -1"),
    (dict(row_flip=np.zeros(3, bool)), "row_flip/row_maf length mismatch with packed rows"),
    (dict(y_rot=np.zeros(0)), "y_rot must not be empty"),
    ("s length", "len(S) must equal len(y_rot)"),
    (dict(sample_indices=np.arange(N, dtype=np.int64)[::-1].copy() + 1), "sample_indices[0] out of range: 120 >= 120"),
    ("short y", "len(y_rot)=119 must equal n_samples=120 when sample_indices is not provided"),
    ("xcov rows", "xcov.n_rows must equal len(y_rot)"),
    ("xcov wide", "n must be > p_cov+1"),
    ("u_t shape", "u_t must be (n, n) and row-major U^T"),
]


def reml_case(c, case):
    ri = c["ri"]
    cases = {
        "wide": dict(packed=np.pad(c["packed"], ((0, 0), (0, 1)))),
        "s length": dict(s=ri["s"][:-1]),
        "short y": dict(y_rot=ri["y_rot"][:-1], s=ri["s"][:-1], xcov=ri["xcov"][:-1]),
        "xcov rows": dict(xcov=ri["xcov"][:-1]),
        "xcov wide": dict(xcov=np.ones((N, N - 1))),
        "u_t shape": dict(u_t=ri["u_t"][:, :-1]),
    }
    return cases[case] if isinstance(case, str) else case


@pytest.mark.parametrize("case,message", REML_CASES, ids=[m for _, m in REML_CASES])
def test_reml_messages(c, case, message):
    with pytest.raises(RuntimeError) as e:
        kelpra.lmm_reml_assoc_packed_f32(**reml_args(c, **reml_case(c, case)))
    assert str(e.value) == message


@pytest.mark.parametrize("arg", ["s", "xcov", "y_rot"])
def test_reml_scan_refuses_a_rotated_model_that_is_not_finite(c, arg, tmp_path):
    v = np.array(c["ri"][arg], dtype=np.float64)
    v[(4, 1) if arg == "xcov" else 4] = np.nan
    with pytest.raises(RuntimeError) as e:
        kelpra.lmm_reml_assoc_packed_f32(**reml_args(c, **{arg: v}))
    assert str(e.value) == f"{arg} contains non-finite values"
    out = tmp_path / "t.tsv"
    with pytest.raises(RuntimeError, match=f"^{arg} contains non-finite values$"):
        kelpra.lmm_reml_assoc_packed_f32_to_tsv(**reml_args(c, **{arg: v}), chrom=["1"] * 40, pos=list(range(40)),
                                                allele0=["A"] * 40, allele1=["C"] * 40, out_tsv=str(out))
    assert not out.exists()


def test_xcov_with_n_minus_two_columns_passes(c):
    assert kelpra.lmm_reml_assoc_packed_f32(**reml_args(c, xcov=np.ones((N, N - 2))), max_iter=0).shape == (40, 3)


@pytest.mark.parametrize("name", ["row_flip", "row_maf", "y", "s", "sample_indices", "row_indices"])
def test_strided_vectors_are_type_errors(c, name):
    base = fast_args(c, sample_indices=np.arange(N, dtype=np.int64), row_indices=np.arange(40, dtype=np.int64))
    v = np.repeat(base[name], 2)[::2]
    assert not v.flags.c_contiguous
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        kelpra.fastlmm_assoc_packed_f32(**dict(base, **{name: v}))
