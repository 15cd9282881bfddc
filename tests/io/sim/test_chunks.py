"""SimChunkGenerator: the stream against the Python model, chunking, thread
independence, argument errors and the statistics of the draws."""
import hashlib
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelpra
from tests.io.sim.sim_model import GenotypeModel
from tests.math.rng_reference import RefRng


def collect(gen):
    chunks, positions, sizes = [], [], []
    while (r := gen.next_chunk()) is not None:
        geno, sites = r
        assert geno.dtype == np.int8 and geno.flags.c_contiguous and not isinstance(geno.base, np.ndarray)
        assert geno.shape == (len(sites), gen.n_samples)
        chunks.append(geno)
        sizes.append(len(sites))
        for s in sites:
            assert (s.chrom, s.ref_allele, s.alt_allele) == ("1", "A", "T")
            positions.append(s.pos)
    return np.concatenate(chunks), positions, sizes


PEDIGREE_CASES = {
    "unrelated": dict(nsnp=23, nidv=37),
    "pairs_and_children": dict(nsnp=17, nidv=13, seed=9, sire_idx=[0, 4], dam_idx=[1, 5], child_groups=[[2, 6], [3, 7]]),
    "homo_pedigree": dict(nsnp=15, nidv=10, seed=3, homo=True, sire_idx=[0], dam_idx=[1], child_groups=[[2], [3], [4]]),
    "explicit_unrelated_with_repeats": dict(nsnp=11, nidv=9, seed=2**64 - 1, sire_idx=[8], dam_idx=[7],
                                            child_groups=[[6]], unrelated_idx=[0, 6, 3, 0]),
    "gaps_below_h": dict(nsnp=9, nidv=12, seed=5, sire_idx=[9, 10], dam_idx=[11, 9], child_groups=[]),
    "pedigree_covers_all": dict(nsnp=8, nidv=4, seed=6, sire_idx=[0], dam_idx=[1], child_groups=[[2], [3]]),
    "narrow_maf": dict(nsnp=12, nidv=20, seed=11, maf_low=0.3, maf_high=0.5),
}


@pytest.mark.parametrize("case", PEDIGREE_CASES.values(), ids=PEDIGREE_CASES.keys())
def test_stream_equals_the_python_model(case):
    geno, positions, _ = collect(kelpra.SimChunkGenerator(chunk_size=4, **case))
    _, want = GenotypeModel(**case).stream()
    np.testing.assert_array_equal(geno, want)
    assert positions == list(range(case["nsnp"]))


def test_pedigree_layout_example():
    # h = 1 * (2 + 2) = 4: 0, 1 parents, 2, 3 children, 4, 5 unrelated
    args = dict(nsnp=400, nidv=6, seed=4, sire_idx=[0], dam_idx=[1], child_groups=[[2], [3]])
    geno, _, _ = collect(kelpra.SimChunkGenerator(**args))
    s, d = geno[:, 0].astype(int), geno[:, 1].astype(int)
    for c in (2, 3):
        child = geno[:, c].astype(int)
        # one allele from each parent: (s>0 or 0) + (d>0 or 0) bounds
        assert np.all(child >= (s == 2).astype(int) + (d == 2).astype(int))
        assert np.all(child <= (s > 0).astype(int) + (d > 0).astype(int))
    assert geno[:, 4:].any()


def test_unnamed_columns_stay_zero_and_h_beyond_nidv_draws_no_unrelated():
    # pairs (3, 4) and (5, 3) with one child group: h = 2 * 3 = 6 = nidv
    gen = kelpra.SimChunkGenerator(50, 6, seed=8, maf_low=0.4, maf_high=0.5, sire_idx=[3, 5], dam_idx=[4, 3],
                                   child_groups=[[2, 2]])
    geno, _, _ = collect(gen)
    assert not geno[:, [0, 1]].any()
    assert geno[:, [2, 3, 4, 5]].any()


@pytest.mark.parametrize("chunk_size", [1, 7, 50000])
def test_stream_does_not_depend_on_the_chunk_size(chunk_size):
    ref, ref_pos, _ = collect(kelpra.SimChunkGenerator(53, 31, chunk_size=13, seed=77))
    got, pos, sizes = collect(kelpra.SimChunkGenerator(53, 31, chunk_size=chunk_size, seed=77))
    np.testing.assert_array_equal(got, ref)
    assert pos == ref_pos == list(range(53))
    assert sizes == [min(chunk_size, 53 - k) for k in range(0, 53, chunk_size)]


def test_chunks_of_two_then_none():
    gen = kelpra.SimChunkGenerator(5, 3, chunk_size=2)
    assert (gen.n_snps, gen.n_samples, gen.generated_snps) == (5, 3, 0)
    seen = []
    for want_pos in ([0, 1], [2, 3], [4]):
        geno, sites = gen.next_chunk()
        assert [s.pos for s in sites] == want_pos and geno.shape == (len(want_pos), 3)
        seen.append(gen.generated_snps)
    assert seen == [2, 4, 5]
    assert gen.next_chunk() is None and gen.next_chunk() is None
    assert gen.generated_snps == 5


def test_different_seeds_differ_and_same_seed_repeats():
    a, _, _ = collect(kelpra.SimChunkGenerator(20, 50, seed=1))
    b, _, _ = collect(kelpra.SimChunkGenerator(20, 50, seed=1))
    c, _, _ = collect(kelpra.SimChunkGenerator(20, 50, seed=2))
    np.testing.assert_array_equal(a, b)
    assert (a != c).any()


SUBPROCESS = textwrap.dedent("""
    import hashlib, os, sys
    cpus = sys.argv[1]
    if cpus != "all":
        os.sched_setaffinity(0, set(range(int(cpus))))
    import numpy as np, kelpra
    h = hashlib.sha256()
    gen = kelpra.SimChunkGenerator(300, 1201, chunk_size=97, seed=12345, sire_idx=[0, 1], dam_idx=[2, 3],
                                   child_groups=[[4, 5], [6, 7]])
    while (r := gen.next_chunk()) is not None:
        h.update(r[0].tobytes())
    eng = kelpra.SimEngine(300, 1201, chunk_size=98, seed=5, beta_seed=6, beta_sd=0.3)
    y = np.zeros(1201, dtype=np.float32)
    while (r := eng.next_chunk(y)) is not None:
        h.update(r[0].tobytes())
    h.update(y.tobytes())
    acc = kelpra.SimTraitAccumulator(seed=3, beta_sd=1.5)
    g = np.random.default_rng(0).integers(-9, 3, size=(333, 2049)).astype(np.int8)
    y2 = np.ones(2049, dtype=np.float32)
    acc.accumulate_chunk(y2, g)
    kelpra.sim_trait_accumulate_i8_f32(y2, g, np.linspace(-1, 1, 333, dtype=np.float32))
    h.update(y2.tobytes())
    print(h.hexdigest())
""")


def test_same_output_on_one_processor_and_on_all():
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs several processors and CPU affinity")
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in sys.path if p])
    out = [subprocess.run([sys.executable, "-c", SUBPROCESS, cpus], env=env, capture_output=True, text=True,
                          check=True).stdout.strip() for cpus in ("1", "2", "all")]
    assert out[0] == out[1] == out[2] and len(out[0]) == 64


# ---------------------------------------------------------------- statistics

def test_allele_frequencies_follow_the_drawn_frequencies_and_hardy_weinberg():
    nsnp, nidv, lo, hi, seed = 600, 3000, 0.05, 0.45, 21
    geno, _, _ = collect(kelpra.SimChunkGenerator(nsnp, nidv, chunk_size=250, maf_low=lo, maf_high=hi, seed=seed))
    assert set(np.unique(geno)) <= {0, 1, 2}  # no missing codes
    rng = RefRng(seed)
    p = np.array([np.float32(np.float32(np.float32(rng.f32()) * np.float32(np.float32(hi) - np.float32(lo)))
                             + np.float32(lo)) for _ in range(nsnp)], dtype=np.float64)
    assert lo <= p.min() and p.max() < hi
    # the frequencies themselves look uniform on [lo, hi)
    assert abs(p.mean() - (lo + hi) / 2) < 0.02 and abs(p.std() - (hi - lo) / math.sqrt(12)) < 0.01
    counts = geno.astype(np.int64).sum(1)
    z = (counts - 2 * nidv * p) / np.sqrt(2 * nidv * p * (1 - p))
    assert abs(z.mean()) < 0.2 and abs(z.std() - 1) < 0.1
    # genotype classes against Hardy-Weinberg proportions, pooled over SNPs
    obs = np.stack([(geno == k).sum(1) for k in (0, 1, 2)], axis=1).sum(0)
    exp = nidv * np.stack([(1 - p) ** 2, 2 * p * (1 - p), p**2], axis=1).sum(0)
    chi2 = ((obs - exp) ** 2 / exp).sum()
    assert chi2 < 13.8  # 2 degrees of freedom, p = 0.001


def test_children_inherit_one_allele_from_each_parent():
    n_fam, nsnp = 300, 400
    sires = list(range(0, n_fam))
    dams = list(range(n_fam, 2 * n_fam))
    kids = [list(range(2 * n_fam, 3 * n_fam))]
    geno, _, _ = collect(kelpra.SimChunkGenerator(nsnp, 3 * n_fam + 10, seed=31, maf_low=0.2, maf_high=0.5,
                                                  sire_idx=sires, dam_idx=dams, child_groups=kids))
    s, d, c = (geno[:, idx].astype(np.int64) for idx in (sires, dams, kids[0]))
    # mean child dosage = (s + d) / 2 for every parental combination
    for ss in range(3):
        for dd in range(3):
            sel = (s == ss) & (d == dd)
            if sel.sum() > 500:
                assert abs(c[sel].mean() - (ss + dd) / 2) < 0.06
    # heterozygous x heterozygous gives 1:2:1
    sel = (s == 1) & (d == 1)
    frac = np.bincount(c[sel], minlength=3) / sel.sum()
    np.testing.assert_allclose(frac, [0.25, 0.5, 0.25], atol=0.03)


def test_homozygous_founders_and_copying_children():
    geno, _, _ = collect(kelpra.SimChunkGenerator(500, 403, seed=13, homo=True, sire_idx=[0, 1, 2], dam_idx=[3, 4, 5],
                                                  child_groups=[[6, 7, 8]]))
    assert set(np.unique(geno)) == {0, 2}
    for k in range(3):
        child, s, d = geno[:, 6 + k], geno[:, k], geno[:, 3 + k]
        assert np.all((child == s) | (child == d))
        diff = s != d
        assert 0.35 < (child[diff] == s[diff]).mean() < 0.65
    rng = RefRng(13)
    p = np.array([np.float32(np.float32(np.float32(rng.f32()) * np.float32(np.float32(0.45) - np.float32(0.02)))
                             + np.float32(0.02)) for _ in range(500)])
    frac2 = (geno[:, 9:] == 2).mean(1)
    assert abs((frac2 - p).mean()) < 0.01


# ---------------------------------------------------------------- errors

BAD_ARGS = [
    (dict(nsnp=0, nidv=5), "nsnp and nidv must be > 0"),
    (dict(nsnp=5, nidv=0, chunk_size=0), "nsnp and nidv must be > 0"),
    (dict(nsnp=5, nidv=5, chunk_size=0, maf_low=0), "chunk_size must be > 0"),
    (dict(nsnp=5, nidv=5, maf_low=0.1, maf_high=0.1), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=5, nidv=5, maf_low=0.0), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=5, nidv=5, maf_high=0.51), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=5, nidv=5, maf_low=float("nan")), "maf bounds must satisfy 0 < maf_low < maf_high <= 0.5"),
    (dict(nsnp=5, nidv=5, maf_high=0.5, sire_idx=[0], dam_idx=[]), "sire_idx and dam_idx length mismatch"),
    (dict(nsnp=5, nidv=5, sire_idx=[1, 5], dam_idx=[9, 9]), "sire index out of range: 5 >= 5"),
    (dict(nsnp=5, nidv=5, sire_idx=[1, 2], dam_idx=[3, 7], child_groups=[[1]]), "dam index out of range: 7 >= 5"),
    (dict(nsnp=5, nidv=5, sire_idx=[1, 2], dam_idx=[3, 4], child_groups=[[0, 1], [2]]),
     "child_groups[1] length mismatch: got 1, expected 2"),
    (dict(nsnp=5, nidv=5, sire_idx=[1, 2], dam_idx=[3, 4], child_groups=[[0, 6], [2]]),
     "child index out of range: 6 >= 5"),
    (dict(nsnp=5, nidv=5, child_groups=[[5]]), "child_groups[0] length mismatch: got 1, expected 0"),
    (dict(nsnp=5, nidv=5, child_groups=[[], []], unrelated_idx=[0, 5]), "unrelated index out of range: 5 >= 5"),
]


@pytest.mark.parametrize("kwargs,message", BAD_ARGS)
@pytest.mark.parametrize("cls", [kelpra.SimChunkGenerator, kelpra.SimEngine])
def test_constructor_value_errors(cls, kwargs, message):
    with pytest.raises(ValueError) as e:
        cls(**kwargs)
    assert str(e.value) == message


def test_maf_high_of_one_half_passes_and_bounds_are_single_precision():
    kelpra.SimChunkGenerator(1, 1, maf_low=0.49, maf_high=0.5)
    # 0.5000000001 rounds to 0.5 in single precision before the check
    kelpra.SimChunkGenerator(1, 1, maf_high=0.5000000001)


@pytest.mark.parametrize("kwargs,name", [
    (dict(nsnp=5, nidv=5, sire_idx="01", dam_idx=[0, 1]), "sire_idx"),
    (dict(nsnp=5, nidv=5, child_groups=["ab"]), "child_groups"),
    (dict(nsnp=5, nidv=5, unrelated_idx="1"), "unrelated_idx"),
    (dict(nsnp=5.0, nidv=5), "nsnp"),
    (dict(nsnp=5, nidv=5, maf_low="x"), "maf_low"),
    (dict(nsnp=5, nidv=5, seed=None), "seed"),
])
def test_conversion_failures_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        kelpra.SimChunkGenerator(**kwargs)


def test_negative_index_is_an_overflow():
    with pytest.raises(OverflowError):
        kelpra.SimChunkGenerator(5, 5, unrelated_idx=[-1])


def test_next_chunk_takes_no_arguments():
    with pytest.raises(TypeError, match=r"SimChunkGenerator.next_chunk\(\) takes 0 positional arguments but 1 was given"):
        kelpra.SimChunkGenerator(2, 2).next_chunk(1)


def test_oversized_chunk_is_a_runtime_error_and_nothing_advances():
    gen = kelpra.SimChunkGenerator(3, 2**63, chunk_size=2)
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^sim chunk shape error: "):
            gen.next_chunk()
        assert gen.generated_snps == 0
