"""The streamed fileset scan reads a whole-file mapping as packed bytes with
four prepared values per row, and a windowed mapping as prepared float rows:
both routes, every vector build and every chunking write the same bytes."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, random_codes, write_fileset


@pytest.fixture(scope="module")
def fileset(tmp_path_factory):
    d = tmp_path_factory.mktemp("routes")
    rng = np.random.default_rng(2027)
    n, m = 203, 96  # n % 4 == 3: the last byte of each row holds padding
    # Allele frequencies on both sides of 0.5, so that half of the rows flip.
    codes = random_codes(rng, m, n, p_missing=0.07, freqs=rng.uniform(0.03, 0.97, size=m))
    codes[1] = HOM_REF                                   # monomorphic
    codes[2] = MISSING                                   # no calls
    codes[3, :150] = MISSING                             # mostly missing
    codes[4] = rng.choice([HET, MISSING], size=n)        # fill value exactly 1
    codes[5] = rng.choice([HOM_ALT, MISSING], size=n)    # fill value 2, flipped to 0
    codes[6] = rng.choice([HOM_REF, HET], size=n)        # many hets, no missing call
    codes[7] = rng.choice([HOM_ALT, HET, MISSING], size=n, p=[0.6, 0.3, 0.1])
    codes[8] = np.where(rng.random(n) < 0.02, MISSING, HOM_ALT)
    codes[9] = np.where(np.arange(n) == 5, HET, HOM_REF)  # a single het
    sites = [(str(1 + i % 3), 100 + 11 * i, "ACGT"[i % 4], "GTAC"[i % 4] if i % 9 else "TT") for i in range(m)]
    ids = [f"s{i}" for i in range(n)]
    prefix = write_fileset(d / "routes", codes, sites=sites, sample_ids=ids)
    return dict(prefix=prefix, codes=codes, ids=ids, n=n, rng=rng)


def design(rng, n, q_cov):
    X = np.column_stack([np.ones(n), rng.normal(size=(n, q_cov))])
    return X, X[:, 1:].sum(axis=1) * 0.3 + rng.normal(size=n)


CASES = [
    dict(genetic_model="add"),
    dict(genetic_model="dom", het_threshold=0.0),
    dict(genetic_model="rec", het_threshold=0.0),
    dict(genetic_model="het", het_threshold=0.0),
    dict(genetic_model="het"),
    dict(genetic_model="add", maf_threshold=0.1, max_missing_rate=0.08, snps_only=True),
    dict(genetic_model="dom", maf_threshold=0.02, max_missing_rate=0.5),
]


@pytest.mark.parametrize("subset", [False, True])
@pytest.mark.parametrize("q_cov", [2, 14])  # 14 covariates: one marker at a time
@pytest.mark.parametrize("kw", CASES)
def test_packed_rows_match_float_rows(fileset, tmp_path, kw, q_cov, subset):
    f = fileset
    rng = np.random.default_rng(q_cov + 7 * subset)
    if subset:
        pick = rng.permutation(f["n"])[:150]
        ids = [f["ids"][i] for i in pick]
    else:
        ids = None
    X, y = design(rng, 150 if subset else f["n"], q_cov)
    ref = tmp_path / "window.tsv"
    written, total = kelpra.lm_stream_bed_to_tsv(f["prefix"], y, X, None, str(ref), sample_ids=ids,
                                                 mmap_window_mb=1, chunk_size=13, **kw)
    assert total == f["codes"].shape[0]
    assert written > 10
    want = ref.read_bytes()
    for i, extra in enumerate([dict(), dict(threads=1), dict(threads=3, chunk_size=5), dict(chunk_size=1)]):
        out = tmp_path / f"mapped{i}.tsv"
        assert kelpra.lm_stream_bed_to_tsv(f["prefix"], y, X, None, str(out), sample_ids=ids,
                                           **{**kw, **extra}) == (written, total)
        assert out.read_bytes() == want, extra


@pytest.mark.parametrize("model", ["add", "dom", "rec", "het"])
def test_vector_builds_agree(fileset, tmp_path, tf, model):
    if not hasattr(tf, "glmfix_lm_stream_portable"):
        pytest.skip("test module without the association fixtures")
    f = fileset
    rng = np.random.default_rng(5)
    pick = rng.permutation(f["n"])[:170]
    for ids in (None, [f["ids"][i] for i in pick]):
        X, y = design(rng, f["n"] if ids is None else len(ids), 4)
        ref = tmp_path / "ref.tsv"
        kelpra.lm_stream_bed_to_tsv(f["prefix"], y, X, None, str(ref), sample_ids=ids, genetic_model=model)
        for level in (0, 1, 2, 3):
            out = tmp_path / f"level{level}.tsv"
            tf.glmfix_lm_stream_portable(f["prefix"], y, X, str(out), model, ids, 7, level)
            assert out.read_bytes() == ref.read_bytes(), (level, ids is None)
