"""packed_malpha_f64, packed_malpha_mode_f64 and cross_grm_times_alpha_packed_f64
against NumPy products of the decoded matrix."""
import numpy as np
import pytest

import kelpra
from tests.stats.packed.refs import Matrix, decode, dosage_table, raw_values

SELECTIONS = {
    "identity": lambda n, rng: np.arange(n),
    "reordered_with_repeats": lambda n, rng: rng.integers(0, n, size=n + 5),
    "reversed_subset": lambda n, rng: np.arange(n)[::-1][: max(1, n // 2)].copy(),
    "single": lambda n, rng: np.array([n - 1]),
}


def single_tolerance(values, weights):
    """Bound for a float32 dot product: a few ulps of the sum of |terms|."""
    return 1e-5 * (np.abs(values) @ np.abs(weights)) + 1e-6


@pytest.mark.parametrize("n", [1, 7, 13, 130])
@pytest.mark.parametrize("sel", list(SELECTIONS))
def test_malpha_matches_numpy(n, sel):
    mat = Matrix(seed=n, m=37, n=n)
    idx = SELECTIONS[sel](n, mat.rng).astype(np.int64)
    alpha = mat.rng.standard_normal(idx.size)
    a32 = alpha.astype(np.float32).astype(np.float64)
    vals = raw_values(mat, idx)
    want = vals @ a32
    got = kelpra.packed_malpha_f64(*mat.args(), idx, alpha)
    assert got.dtype == np.float64 and got.shape == (mat.m,)
    np.testing.assert_array_less(np.abs(got - want), single_tolerance(vals, a32))


@pytest.mark.parametrize("mode,coding", [("a", "add"), ("ADD", "add"), ("Additive", "add"), ("d", "dom"),
                                         ("DoM", "dom"), ("DOMINANCE", "dom")])
def test_malpha_mode_codings(mode, coding):
    mat = Matrix(seed=3, m=25, n=23)
    mat.row_maf[:4] = [0.7, 1.5, -0.2, np.float32(np.nan)]
    mat.codes[:4, :3] = 1  # missing calls on the rows with unusual frequencies
    from tests.io.plinkfix import pack_codes
    mat.packed = pack_codes(mat.codes, pad=3)
    idx = np.array([5, 0, 22, 5, 9, 17], dtype=np.int64)
    alpha = mat.rng.standard_normal(idx.size)
    c = np.clip(mat.row_maf, np.float32(0), np.float32(1))  # NaN stays NaN
    if coding == "add":
        table = dosage_table(mat.row_flip, (np.float32(2) * c).astype(np.float64))
    else:
        table = np.zeros((mat.m, 4))
        table[:, 1] = ((np.float32(2) * c) * (np.float32(1) - c)).astype(np.float64)
        table[:, 2] = 1.0
    vals = decode(mat.codes, table, idx)
    a32 = alpha.astype(np.float32).astype(np.float64)
    got = kelpra.packed_malpha_mode_f64(*mat.args(), idx, alpha, mode=mode)
    want = vals @ a32
    ok = ~np.isnan(want)
    assert np.isnan(got[~ok]).all()
    np.testing.assert_array_less(np.abs(got[ok] - want[ok]), single_tolerance(vals[ok], a32))


def test_additive_clamps_where_raw_does_not():
    # one row, one missing sample: additive fills 2 * clamp(maf, 0, 1), raw 2 * maf
    packed = np.array([[0b01]], dtype=np.uint8)
    for maf, add_fill, raw_fill in [(0.7, 1.4, 1.4), (1.5, 2.0, 3.0)]:
        args = (packed, 1, np.array([False]), np.array([maf], dtype=np.float32), np.array([0]), np.array([1.0]))
        assert kelpra.packed_malpha_mode_f64(*args, mode="a")[0] == pytest.approx(add_fill)
        assert kelpra.packed_malpha_f64(*args)[0] == pytest.approx(raw_fill)


def test_dominance_ignores_flip_and_tiny_alpha_vanishes():
    mat = Matrix(seed=5, m=6, n=9)
    idx = np.arange(9)
    alpha = np.ones(9)
    flipped = kelpra.packed_malpha_mode_f64(mat.packed, 9, np.ones(6, bool), mat.row_maf, idx, alpha, mode="d")
    plain = kelpra.packed_malpha_mode_f64(mat.packed, 9, np.zeros(6, bool), mat.row_maf, idx, alpha, mode="d")
    assert np.array_equal(flipped, plain)
    tiny = kelpra.packed_malpha_f64(*mat.args(), idx, np.full(9, 1e-50))
    assert np.array_equal(tiny, np.zeros(6))


def test_repeated_sample_counts_twice():
    mat = Matrix(seed=8, m=11, n=10)
    got = kelpra.packed_malpha_f64(*mat.args(), np.array([5, 5]), np.array([1.0, 1.0]))
    np.testing.assert_allclose(got, 2 * raw_values(mat, [5])[:, 0], rtol=1e-6)


@pytest.mark.parametrize("fn", ["packed_malpha_f64", "packed_malpha_mode_f64", "cross_grm"])
def test_threads_blocks_and_layouts_agree(fn):
    mat = Matrix(seed=11, m=301, n=67)
    idx = np.concatenate([np.arange(67), [3, 3, 60]]).astype(np.int64)
    alpha = mat.rng.standard_normal(idx.size)

    def run(packed, row_maf, block_rows, threads):
        if fn == "cross_grm":
            m_alpha = np.linspace(-1, 1, mat.m)
            m_mean = np.linspace(0.1, 1.9, mat.m)
            return kelpra.cross_grm_times_alpha_packed_f64(packed, mat.n, mat.row_flip, row_maf, idx, m_alpha, m_mean,
                                                          0.3, 1.2, -0.4, 7.5, block_rows=block_rows, threads=threads)
        return getattr(kelpra, fn)(packed, mat.n, mat.row_flip, row_maf, idx, alpha, block_rows=block_rows,
                                   threads=threads)

    base = run(mat.packed, mat.row_maf, 4096, 0)
    strided_maf = np.repeat(mat.row_maf, 2)[::2]
    assert not strided_maf.flags.c_contiguous
    for packed in (mat.packed, np.asfortranarray(mat.packed), np.repeat(mat.packed, 2, axis=1)[:, ::2]):
        for block_rows in (0, 1, 7, 64, 10**9):
            for threads in (0, 1, 2, 5):
                got = run(packed, strided_maf, block_rows, threads)
                np.testing.assert_allclose(got, base, rtol=2e-5, atol=2e-5)


def cross_reference(mat, test_idx, train_idx, alpha, mu, var_sum):
    g = raw_values(mat)
    cross = (g[:, test_idx] - mu[:, None]).T @ (g[:, train_idx] - mu[:, None]) / var_sum
    return cross @ alpha


@pytest.mark.parametrize("n", [9, 64])
def test_cross_grm_equals_centred_cross_relationship(n):
    mat = Matrix(seed=20 + n, m=80, n=n)
    rng = mat.rng
    train = rng.choice(n, size=n // 2 + 1, replace=False).astype(np.int64)
    test = np.array([n - 1, 0, 2, 0], dtype=np.int64)
    alpha = rng.standard_normal(train.size)
    m_alpha = kelpra.packed_malpha_f64(*mat.args(), train, alpha)
    mu = raw_values(mat, train).mean(axis=1)
    mean_sq = float(mu @ mu)
    mean_malpha = float(mu @ m_alpha)
    var_sum = float(np.sum(2 * mu / 2 * (1 - mu / 2))) + 1.0
    got = kelpra.cross_grm_times_alpha_packed_f64(*mat.args(), test, m_alpha, mu, float(alpha.sum()), mean_sq,
                                                 mean_malpha, var_sum, block_rows=16)
    assert got.shape == (test.size, 1) and got.dtype == np.float64
    want = cross_reference(mat, test, train, alpha, mu, var_sum)
    scale = np.abs(raw_values(mat)).sum(axis=0).max() * np.abs(alpha).sum() / var_sum
    np.testing.assert_allclose(got[:, 0], want, atol=2e-5 * scale)
    assert got[1, 0] == got[3, 0]


def test_cross_grm_formula_pieces():
    mat = Matrix(seed=31, m=40, n=12)
    idx = np.array([4], dtype=np.int64)
    m_alpha = mat.rng.standard_normal(mat.m)
    g = raw_values(mat, idx)[:, 0]
    ma32 = m_alpha.astype(np.float32).astype(np.float64)
    zeros = np.zeros(mat.m)
    got = kelpra.cross_grm_times_alpha_packed_f64(*mat.args(), idx, m_alpha, zeros, 0.9, 0.0, 0.0, 1.0)
    assert got.shape == (1, 1)
    assert got[0, 0] == pytest.approx(g @ ma32, rel=1e-5, abs=1e-5)
    # alpha_sum = 0 leaves (u - mean_malpha) / m_var_sum
    mm = np.full(mat.m, 0.5)
    got = kelpra.cross_grm_times_alpha_packed_f64(*mat.args(), idx, m_alpha, mm, 0.0, 3.0, 2.5, 4.0)
    assert got[0, 0] == pytest.approx((g @ ma32 - 2.5) / 4.0, rel=1e-5, abs=1e-5)


# ------------------------------------------------------------ argument errors

def product_call(fn, **over):
    mat = Matrix(seed=1, m=10, n=5)
    a = dict(packed=mat.packed, n_samples=5, row_flip=mat.row_flip, row_maf=mat.row_maf,
             sample_indices=np.arange(4), alpha=np.ones(4))
    if fn == "cross":
        del a["alpha"]
        a.update(m_alpha=np.zeros(10), m_mean=np.zeros(10), alpha_sum=1.0, mean_sq=0.0, mean_malpha=0.0,
                 m_var_sum=1.0)
        a.update(over)
        return kelpra.cross_grm_times_alpha_packed_f64(**a)
    a.update(over)
    return getattr(kelpra, fn)(**a)


ERRORS = [
    (dict(n_samples=0), "n_samples must be > 0"),
    (dict(packed=np.zeros((0, 2), np.uint8)), "packed must contain at least one SNP row"),
    (dict(packed=np.zeros((10, 3), np.uint8)), "packed second dimension mismatch: got 3, expected 2 for n_samples=5"),
    (dict(row_flip=np.zeros(9, bool), row_maf=np.zeros(9, np.float32)), "row_flip length mismatch: got 9, expected 10"),
    (dict(row_maf=np.zeros(9, np.float32)), "row_maf length mismatch: got 9, expected 10"),
    (dict(sample_indices=np.array([3, -1])), "sample_indices[1] must be >= 0, got -1"),
    (dict(sample_indices=np.array([0, 5])), "sample_indices[1] out of range: 5 >= 5"),
    (dict(sample_indices=np.array([], np.int64)), "sample_indices must not be empty"),
]


@pytest.mark.parametrize("fn", ["packed_malpha_f64", "packed_malpha_mode_f64", "cross"])
@pytest.mark.parametrize("over,msg", ERRORS)
def test_group_errors(fn, over, msg):
    if fn != "cross" and "sample_indices" in over:
        over = dict(over, alpha=np.ones(max(len(over["sample_indices"]), 1)))
    with pytest.raises(RuntimeError) as e:
        product_call(fn, **over)
    assert str(e.value) == msg


@pytest.mark.parametrize("fn", ["packed_malpha_f64", "packed_malpha_mode_f64", "cross"])
def test_index_array_layout_and_none(fn):
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        product_call(fn, sample_indices=np.arange(8)[::2])
    with pytest.raises(TypeError):
        product_call(fn, sample_indices=None)


def test_malpha_specific_errors():
    with pytest.raises(RuntimeError) as e:
        product_call("packed_malpha_f64", alpha=np.ones(3))
    assert str(e.value) == "alpha length mismatch: got 3, expected 4 (len(sample_indices))"
    for mode in [" d", "", "x", "additive "]:
        with pytest.raises(RuntimeError) as e:
            product_call("packed_malpha_mode_f64", mode=mode, n_samples=0)
        assert str(e.value) == "mode must be one of {'a','additive','d','dominance'}"


CROSS_ERRORS = [
    (dict(m_var_sum=0.0, packed=np.zeros((0, 2), np.uint8)),
     "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
    (dict(m_var_sum=-1.0), "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
    (dict(m_var_sum=float("nan")), "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
    (dict(m_var_sum=float("inf")), "m_var_sum must be finite and > 0 for compact cross-GRM prediction"),
    (dict(mean_malpha=float("nan"), m_var_sum=5e-324), "alpha_sum/mean_sq/mean_malpha must be finite"),
    (dict(alpha_sum=float("-inf")), "alpha_sum/mean_sq/mean_malpha must be finite"),
    (dict(m_alpha=np.zeros(11), m_mean=np.zeros(11)), "m_alpha length mismatch: got 11, expected 10"),
    (dict(m_mean=np.zeros(11)), "m_mean length mismatch: got 11, expected 10"),
    (dict(n_samples=0, m_var_sum=0.0), "n_samples must be > 0"),
]


@pytest.mark.parametrize("over,msg", CROSS_ERRORS)
def test_cross_errors(over, msg):
    with pytest.raises(RuntimeError) as e:
        product_call("cross", **over)
    assert str(e.value) == msg
