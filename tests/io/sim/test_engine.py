"""SimEngine: the genotype stream of SimChunkGenerator with the trait of
SimTraitAccumulator, checked against both and against the Python model."""
import numpy as np
import pytest

import kelpra
from tests.io.sim.sim_model import GenotypeModel, accumulate, normal_effects
from tests.math.rng_reference import RefRng

PED = dict(sire_idx=[0, 1], dam_idx=[2, 3], child_groups=[[4, 5]])


def run_engine(eng, y):
    chunks = []
    while (r := eng.next_chunk(y)) is not None:
        chunks.append(r)
    return chunks


@pytest.mark.parametrize("chunk_size", [1, 4, 50000])
def test_same_chunks_as_the_generator(chunk_size):
    args = (40, 29, chunk_size, 0.1, 0.4, 99, False)
    gen = kelpra.SimChunkGenerator(*args, **PED)
    eng = kelpra.SimEngine(*args, **PED, beta_seed=3, beta_sd=0.5)
    y = np.zeros(29, np.float32)
    while True:
        a, b = gen.next_chunk(), eng.next_chunk(y)
        if a is None:
            assert b is None
            break
        np.testing.assert_array_equal(a[0], b[0])
        assert [s.pos for s in a[1]] == [s.pos for s in b[1]]
        assert gen.generated_snps == eng.generated_snps
    assert (eng.n_snps, eng.n_samples, eng.generated_snps) == (40, 29, 40)


@pytest.mark.parametrize("chunk_size", [3, 8])
def test_trait_equals_generator_plus_accumulator_and_the_model(chunk_size):
    nsnp, nidv = 23, 300
    eng = kelpra.SimEngine(nsnp, nidv, chunk_size, seed=4, beta_seed=12, beta_sd=0.8)
    gen = kelpra.SimChunkGenerator(nsnp, nidv, chunk_size, seed=4)
    acc = kelpra.SimTraitAccumulator(seed=12, beta_sd=0.8)
    start = np.linspace(-2, 2, nidv, dtype=np.float32)
    y_eng, y_pair, y_model = start.copy(), start.copy(), start.copy()
    ref = RefRng(12)
    _, model_geno = GenotypeModel(nsnp, nidv, seed=4).stream()
    for geno, _ in run_engine(eng, y_eng):
        g2, _ = gen.next_chunk()
        acc.accumulate_chunk(y_pair, g2)
        first = gen.generated_snps - len(g2)
        y_model = accumulate(y_model, model_geno[first:first + len(g2)], normal_effects(ref, len(g2), 0.8))
    np.testing.assert_array_equal(y_eng, y_pair)
    np.testing.assert_array_equal(y_eng, y_model)


def test_odd_chunks_change_the_effects_but_not_the_genotypes():
    y3, y4 = np.zeros(50, np.float32), np.zeros(50, np.float32)
    c3 = run_engine(kelpra.SimEngine(12, 50, 3, beta_sd=1.0), y3)
    c4 = run_engine(kelpra.SimEngine(12, 50, 4, beta_sd=1.0), y4)
    np.testing.assert_array_equal(np.concatenate([c[0] for c in c3]), np.concatenate([c[0] for c in c4]))
    assert not np.allclose(y3, y4)


def test_zero_sd_keeps_y_then_effects_start_at_the_first_outputs():
    eng = kelpra.SimEngine(6, 4, 2, seed=7, beta_seed=21)
    y = np.array([1.0, -0.0, -2.5, 0.0], dtype=np.float32)
    geno, _ = eng.next_chunk(y)
    np.testing.assert_array_equal(y, [1.0, 0.0, -2.5, 0.0])
    assert not np.signbit(y[1])  # the update ran: -0.0 became 0.0
    eng.set_beta_sd(1.0)
    before = y.copy()
    geno, _ = eng.next_chunk(y)
    np.testing.assert_array_equal(y, accumulate(before, geno, normal_effects(RefRng(21), 2, 1.0)))


def test_reset_beta_seed_with_the_same_seed_changes_nothing():
    ys = []
    for reset in (False, True):
        eng = kelpra.SimEngine(10, 20, 4, beta_seed=33, beta_sd=1.0)
        if reset:
            eng.reset_beta_seed(33)
        y = np.zeros(20, np.float32)
        run_engine(eng, y)
        ys.append(y)
    np.testing.assert_array_equal(ys[0], ys[1])


def test_reset_beta_seed_restarts_effects_only():
    eng = kelpra.SimEngine(4, 5, 2, beta_seed=1, beta_sd=1.0)
    gen = kelpra.SimChunkGenerator(4, 5, 2)
    y = np.zeros(5, np.float32)
    eng.next_chunk(y)
    gen.next_chunk()
    eng.reset_beta_seed(1)
    before = y.copy()
    geno, _ = eng.next_chunk(y)
    np.testing.assert_array_equal(geno, gen.next_chunk()[0])  # the genotype stream went on
    np.testing.assert_array_equal(y, accumulate(before, geno, normal_effects(RefRng(1), 2, 1.0)))


def test_bad_y_is_refused_before_anything_is_drawn():
    eng = kelpra.SimEngine(5, 6, 5, beta_sd=1.0)
    bad = np.ones(7, np.float32)
    with pytest.raises(ValueError, match=r"^y length mismatch: got 7, expected 6$"):
        eng.next_chunk(bad)
    with pytest.raises(ValueError, match=r"^y must be contiguous float32 1D$"):
        eng.next_chunk(np.zeros(12, np.float32)[::2])
    with pytest.raises(TypeError, match=r"^argument 'y'"):
        eng.next_chunk(np.zeros(6, np.float64))
    np.testing.assert_array_equal(bad, 1.0)
    assert eng.generated_snps == 0
    y = np.zeros(6, np.float32)
    geno, sites = eng.next_chunk(y)
    ref_y = np.zeros(6, np.float32)
    ref_geno, _ = kelpra.SimEngine(5, 6, 5, beta_sd=1.0).next_chunk(ref_y)
    np.testing.assert_array_equal(geno, ref_geno)
    np.testing.assert_array_equal(y, ref_y)
    assert [s.pos for s in sites] == [0, 1, 2, 3, 4]
    # after the last chunk: None, whatever y is
    assert eng.next_chunk(np.zeros(99, np.float32)) is None
    assert eng.next_chunk(np.zeros(12, np.float32)[::2]) is None


def test_engine_constructor_checks_state_first_then_beta_sd():
    with pytest.raises(ValueError, match=r"^chunk_size must be > 0$"):
        kelpra.SimEngine(1, 1, 0, beta_sd=-1.0)
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
            kelpra.SimEngine(1, 1, beta_sd=bad)
        eng = kelpra.SimEngine(1, 1)
        with pytest.raises(ValueError, match=r"^beta_sd must be finite and >= 0$"):
            eng.set_beta_sd(bad)
    kelpra.SimEngine(1, 1, beta_sd=-0.0)
    with pytest.raises(TypeError, match=r"^argument 'beta_seed'"):
        kelpra.SimEngine(1, 1, beta_seed="x")
    with pytest.raises(OverflowError):
        kelpra.SimEngine(1, 1).reset_beta_seed(-3)


def test_trait_variance_in_expectation():
    # Var(y) = sum_j beta_j^2 * 2 p_j (1 - p_j); in expectation over the
    # draws, m * sd^2 * E[2p(1-p)] with p uniform on [lo, hi].
    nsnp, nidv, lo, hi, sd = 3000, 4000, 0.05, 0.45, 0.02
    eng = kelpra.SimEngine(nsnp, nidv, 1000, lo, hi, seed=1234, beta_seed=5678, beta_sd=sd)
    y = np.zeros(nidv, np.float32)
    geno = np.concatenate([g for g, _ in run_engine(eng, y)])
    e2pq = 2 * ((hi**2 - lo**2) / 2 - (hi**3 - lo**3) / 3) / (hi - lo)
    expected = nsnp * sd**2 * e2pq
    assert abs(y.var() / expected - 1) < 0.1
    # realised: the model's effects and frequencies of this run
    beta = normal_effects(RefRng(5678), nsnp, sd).astype(np.float64)  # chunks of 1000: even, one call's pairs
    assert abs(beta.std() / sd - 1) < 0.05
    np.testing.assert_allclose(y, geno.T.astype(np.float64) @ beta, atol=1e-4)
    model = GenotypeModel(nsnp, nidv, lo, hi, seed=1234)
    p = np.array([model.frequency() for _ in range(nsnp)], dtype=np.float64)
    assert abs(y.var() / (beta**2 * 2 * p * (1 - p)).sum() - 1) < 0.06
