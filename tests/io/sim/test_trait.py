"""SimTraitAccumulator and sim_trait_accumulate_i8_f32 against the Python
model of the effect draws and of the single-precision sums."""
import numpy as np
import pytest

import kelpra
from tests.io.sim.sim_model import accumulate, normal_effects
from tests.math.rng_reference import RefRng

RNG = np.random.default_rng(2024)


def random_chunk(m, n, low=0, high=3):
    return RNG.integers(low, high, size=(m, n)).astype(np.int8)


# ---------------------------------------------------------------- given effects

@pytest.mark.parametrize("m,n", [(1, 1), (7, 255), (40, 256), (33, 257), (300, 1000), (5, 3001)])
def test_given_effects_equal_the_single_precision_model(m, n):
    g = random_chunk(m, n, -9, 3)  # any int8 enters the sum, -9 included
    beta = RNG.normal(size=m).astype(np.float32)
    y = RNG.normal(size=n).astype(np.float32)
    want = accumulate(y, g, beta)
    assert kelpra.sim_trait_accumulate_i8_f32(y, g, beta) is None
    np.testing.assert_array_equal(y, want)  # bit for bit


def test_strided_inputs_equal_their_contiguous_copies():
    g = random_chunk(21, 300)
    beta = RNG.normal(size=21).astype(np.float32)
    y0 = RNG.normal(size=300).astype(np.float32)
    y_ref = y0.copy()
    kelpra.sim_trait_accumulate_i8_f32(y_ref, g, beta)
    gt = np.asfortranarray(g)  # column-major layout, same logical matrix
    y1 = y0.copy()
    kelpra.sim_trait_accumulate_i8_f32(y1, gt, beta[::-1].copy()[::-1])  # reversed view of a reversed copy
    np.testing.assert_array_equal(y1, y_ref)
    # a transposed view of a (n, m) array and a stepped beta
    y2 = y0.copy()
    big_beta = np.zeros(42, dtype=np.float32)
    big_beta[::2] = beta
    kelpra.sim_trait_accumulate_i8_f32(y2, np.ascontiguousarray(g.T).T, big_beta[::2])
    np.testing.assert_array_equal(y2, y_ref)


def test_matches_a_dense_product_in_double_precision():
    g = random_chunk(200, 1500)
    beta = (RNG.normal(size=200) * 0.1).astype(np.float32)
    y = np.zeros(1500, dtype=np.float32)
    kelpra.sim_trait_accumulate_i8_f32(y, g, beta)
    np.testing.assert_allclose(y, g.T.astype(np.float64) @ beta.astype(np.float64), atol=1e-4)


def test_negative_zero_becomes_zero_and_zero_snps_change_nothing():
    y = np.array([-0.0, 1.5], dtype=np.float32)
    kelpra.sim_trait_accumulate_i8_f32(y, np.zeros((0, 2), np.int8), np.zeros(7, np.float32))  # beta length unchecked
    assert np.signbit(y[0])
    kelpra.sim_trait_accumulate_i8_f32(y, np.zeros((1, 2), np.int8), np.ones(1, np.float32))
    assert not np.signbit(y[0]) and y[1] == 1.5


@pytest.mark.parametrize("y,g,beta,message", [
    (np.zeros(5, np.float32), np.zeros((10, 4), np.int8), np.zeros(10, np.float32), "y length mismatch: got 5, expected 4"),
    (np.zeros(8, np.float32)[::2], np.zeros((3, 4), np.int8), np.zeros(3, np.float32), "y must be contiguous float32 1D"),
    (np.zeros(8, np.float32)[::-2], np.zeros((3, 4), np.int8), np.zeros(3, np.float32), "y must be contiguous float32 1D"),
    (np.zeros(4, np.float32), np.zeros((3, 4), np.int8), np.zeros(2, np.float32), "beta length mismatch: got 2, expected 3"),
    (np.zeros(4, np.float32), np.zeros((3, 4), np.int8), np.zeros(8, np.float32)[::2], "beta length mismatch: got 4, expected 3"),
])
def test_given_effects_value_errors(y, g, beta, message):
    before = y.copy()
    with pytest.raises(ValueError) as e:
        kelpra.sim_trait_accumulate_i8_f32(y, g, beta)
    assert str(e.value) == message
    np.testing.assert_array_equal(y, before)


@pytest.mark.parametrize("args,name", [
    ((np.zeros(4, np.float64), np.zeros((1, 4), np.int8), np.zeros(1, np.float32)), "y"),
    ((np.zeros(4, np.float32), np.zeros((1, 4), np.uint8), np.zeros(1, np.float32)), "g"),
    ((np.zeros(4, np.float32), np.zeros(4, np.int8), np.zeros(1, np.float32)), "g"),
    ((np.zeros(4, np.float32), np.zeros((1, 4), np.int8), np.zeros(1, np.float64)), "beta"),
])
def test_given_effects_type_errors_name_the_argument(args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        kelpra.sim_trait_accumulate_i8_f32(*args)


def test_read_only_y_is_refused():
    y = np.zeros(4, np.float32)
    y.flags.writeable = False
    with pytest.raises(ValueError, match="^argument 'y': the array is read-only"):
        kelpra.sim_trait_accumulate_i8_f32(y, np.ones((1, 4), np.int8), np.ones(1, np.float32))
    assert not y.any()


# ---------------------------------------------------------------- drawn effects

def identity_effects(acc, m):
    """The effects of the next m-SNP chunk: an identity chunk adds them to zeros."""
    y = np.zeros(m, dtype=np.float32)
    acc.accumulate_chunk(y, np.eye(m, dtype=np.int8))
    return y


@pytest.mark.parametrize("seed,sd,m", [(1, 1.0, 10), (77, 0.25, 7), (2**64 - 1, 3.0, 1)])
def test_drawn_effects_are_the_box_muller_model(seed, sd, m):
    acc = kelpra.SimTraitAccumulator(seed=seed, beta_sd=sd)
    ref = RefRng(seed)
    for _ in range(3):
        np.testing.assert_array_equal(identity_effects(acc, m), normal_effects(ref, m, sd))


def test_accumulate_chunk_equals_the_model_on_random_chunks():
    acc = kelpra.SimTraitAccumulator(seed=8, beta_sd=0.7)
    ref = RefRng(8)
    y = RNG.normal(size=700).astype(np.float32)
    want = y.copy()
    for m in (5, 64, 11):
        g = random_chunk(m, 700)
        want = accumulate(want, g, normal_effects(ref, m, 0.7))
        acc.accumulate_chunk(y, g if m != 64 else np.asfortranarray(g))
    np.testing.assert_array_equal(y, want)


def test_zero_sd_draws_nothing_then_a_fresh_stream_starts():
    acc = kelpra.SimTraitAccumulator(seed=5)
    assert acc.beta_sd == 0.0
    y = np.array([1.0, -0.0, 3.0], dtype=np.float32)
    acc.accumulate_chunk(y, np.ones((4, 3), np.int8))
    np.testing.assert_array_equal(y, [1.0, -0.0, 3.0])
    assert np.signbit(y[1])  # not even touched
    acc.set_beta_sd(0.5)
    assert acc.beta_sd == 0.5
    np.testing.assert_array_equal(identity_effects(acc, 6), normal_effects(RefRng(5), 6, 0.5))


def test_odd_chunks_consume_a_whole_pair():
    split = kelpra.SimTraitAccumulator(seed=3, beta_sd=1.0)
    whole = kelpra.SimTraitAccumulator(seed=3, beta_sd=1.0)
    a = np.concatenate([identity_effects(split, 3), identity_effects(split, 3)])
    b = identity_effects(whole, 6)
    np.testing.assert_array_equal(a[:3], b[:3])
    assert np.all(a[3:] != b[3:])
    ref = RefRng(3)
    normal_effects(ref, 6, 1.0)
    # 3 + 3 used 8 words, 6 used 6: the next effects come from those positions
    ref8 = RefRng(3)
    for _ in range(8):
        ref8.u32()
    np.testing.assert_array_equal(identity_effects(split, 2), normal_effects(ref8, 2, 1.0))
    np.testing.assert_array_equal(identity_effects(whole, 2), normal_effects(ref, 2, 1.0))


def test_same_seed_same_trait_and_reset_restarts():
    chunks = [random_chunk(m, 90) for m in (9, 4, 13)]
    ys = []
    for _ in range(2):
        acc = kelpra.SimTraitAccumulator(seed=42, beta_sd=2.0)
        y = np.zeros(90, np.float32)
        for g in chunks:
            acc.accumulate_chunk(y, g)
        ys.append(y)
        acc.reset_seed(42)
        y2 = np.zeros(90, np.float32)
        for g in chunks:
            acc.accumulate_chunk(y2, g)
        ys.append(y2)
    for y in ys[1:]:
        np.testing.assert_array_equal(y, ys[0])
    other = kelpra.SimTraitAccumulator(seed=43, beta_sd=2.0)
    y3 = np.zeros(90, np.float32)
    other.accumulate_chunk(y3, chunks[0])
    assert (y3 != 0).any() and not np.array_equal(y3, ys[0])


def test_effect_distribution():
    acc = kelpra.SimTraitAccumulator(seed=17, beta_sd=0.3)
    e = np.concatenate([identity_effects(acc, 200) for _ in range(100)]).astype(np.float64)
    assert abs(e.mean()) < 0.3 * 0.03 and abs(e.std() / 0.3 - 1) < 0.02
    # normal tails: about 4.55 % beyond two deviations
    assert 0.04 < (np.abs(e) > 0.6).mean() < 0.051


@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf"), -float("inf"), 1e39])
def test_beta_sd_refused(bad):
    with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
        kelpra.SimTraitAccumulator(beta_sd=bad)
    acc = kelpra.SimTraitAccumulator(seed=2, beta_sd=1.0)
    with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
        acc.set_beta_sd(bad)
    assert acc.beta_sd == 1.0


def test_beta_sd_is_single_precision_and_negative_zero_passes():
    assert kelpra.SimTraitAccumulator(beta_sd=-0.0).beta_sd == 0.0
    assert kelpra.SimTraitAccumulator(beta_sd=0.1).beta_sd == float(np.float32(0.1))


def test_accumulate_chunk_errors_come_before_any_draw():
    acc = kelpra.SimTraitAccumulator(seed=9, beta_sd=1.0)
    y = np.zeros(5, np.float32)
    with pytest.raises(ValueError, match=r"^y length mismatch: got 5, expected 4$"):
        acc.accumulate_chunk(y, np.ones((10, 4), np.int8))
    with pytest.raises(ValueError, match=r"^y must be contiguous float32 1D$"):
        acc.accumulate_chunk(np.zeros(8, np.float32)[::2], np.ones((10, 4), np.int8))
    with pytest.raises(TypeError, match=r"^argument 'g'"):
        acc.accumulate_chunk(np.zeros(4, np.float32), np.ones((10, 4), np.float32))
    # nothing was drawn: the first effects are still the stream's first
    np.testing.assert_array_equal(identity_effects(acc, 4), normal_effects(RefRng(9), 4, 1.0))
    # empty y or zero SNPs: no draw either
    acc2 = kelpra.SimTraitAccumulator(seed=9, beta_sd=1.0)
    acc2.accumulate_chunk(np.zeros(0, np.float32), np.ones((3, 0), np.int8))
    acc2.accumulate_chunk(np.zeros(4, np.float32), np.ones((0, 4), np.int8))
    np.testing.assert_array_equal(identity_effects(acc2, 4), normal_effects(RefRng(9), 4, 1.0))


@pytest.mark.parametrize("call,name", [
    (lambda: kelpra.SimTraitAccumulator(seed=-1), None),
    (lambda: kelpra.SimTraitAccumulator(seed="1"), "seed"),
    (lambda: kelpra.SimTraitAccumulator(beta_sd="x"), "beta_sd"),
    (lambda: kelpra.SimTraitAccumulator().reset_seed(1.5), "seed"),
])
def test_accumulator_conversion_failures(call, name):
    if name is None:
        with pytest.raises(OverflowError):
            call()
    else:
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            call()
