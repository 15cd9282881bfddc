"""Streamed PLINK fileset scan to a table: filtering, genetic models,
sample selection, progress, validation, and agreement with NumPy."""
import math
import os

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import DOSAGE_OF_CODE, HET, HOM_ALT, HOM_REF, MISSING, random_codes, write_fileset
from tests.stats.glm_ref import HEADER9, assert_rel, exp4, fixed4, ols, prepare_ref


# ------------------------------------------------------------ reference

def expected_table(codes, sites, y, X, **kw):
    """The table the scan should write, from the reference rows and OLS."""
    lines = [HEADER9]
    for r in range(codes.shape[0]):
        chrom, pos, a, b = sites[r]
        prep = prepare_ref(DOSAGE_OF_CODE[codes[r]], a, b, **kw)
        if prep is None:
            continue
        g, c0, c1, maf = prep
        g64 = g.astype(np.float64)
        A = np.column_stack([X, g64])
        if np.linalg.matrix_rank(A) < A.shape[1] or np.all(g64 == 0):
            res = [math.nan] * 4
        else:
            o = ols(y, X, g64)
            res = [o["beta"][-1], o["se"][-1], o["p"][-1], o["plrt"]]
        lines.append("\t".join([chrom, str(pos), c0, c1, fixed4(float(maf)), fixed4(res[0]), fixed4(res[1]),
                                exp4(res[2]), exp4(res[3])]) + "\n")
    return "".join(lines)


def read_rows(path):
    with open(path) as f:
        assert f.readline() == HEADER9
        return [line.rstrip("\n").split("\t") for line in f]


@pytest.fixture(scope="module")
def panel(tmp_path_factory):
    d = tmp_path_factory.mktemp("stream")
    rng = np.random.default_rng(41)
    n, m = 157, 60
    codes = random_codes(rng, m, n, p_missing=0.06, freqs=rng.uniform(0.02, 0.98, size=m))
    codes[5] = HOM_REF                      # monomorphic
    codes[6] = MISSING                      # no calls
    codes[7, :100] = MISSING                # mostly missing
    codes[8] = rng.choice([HOM_REF, HET], size=n)  # all calls 0 or 1: many hets
    bases = ["A", "C", "G", "T", "AT", "c", "g"]
    sites = [(str(1 + i % 4), 500 + 37 * i, bases[i % 7], bases[(i + 2) % 7] if i % 7 != 4 else "T")
             for i in range(m)]
    prefix = write_fileset(d / "panel", codes, sites=sites)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = X @ [0.2, 1.0, -0.5] + 0.4 * np.where(codes[0] == MISSING, 0, DOSAGE_OF_CODE[codes[0]]) + rng.normal(size=n)
    return dict(d=d, prefix=prefix, codes=codes, sites=sites, X=X, y=y, n=n, m=m)


def scan(p, path, **kw):
    return kelpra.lm_stream_bed_to_tsv(p["prefix"], p["y"], p["X"], kw.pop("ixx", None), str(path), **kw)


# ------------------------------------------------------------ values

SETTINGS = [
    dict(),
    dict(genetic_model="dom"),
    dict(genetic_model="rec", maf_threshold=0.05),
    dict(genetic_model="het", het_threshold=0.1, max_missing_rate=0.2),
    dict(maf_threshold=0.1, max_missing_rate=0.1, snps_only=True),
    dict(genetic_model="dom", snps_only=True, het_threshold=0.0),
]


@pytest.mark.parametrize("kw", SETTINGS)
def test_table_matches_reference(panel, tmp_path, kw):
    p = panel
    out = tmp_path / "s.tsv"
    written, scanned = scan(p, out, chunk_size=16, threads=2, **kw)
    model = kw.get("genetic_model", "add")
    ref_kw = dict(model=model, maf_thr=kw.get("maf_threshold", 0.0), miss_thr=kw.get("max_missing_rate", 1.0),
                  het_thr=kw.get("het_threshold", 0.02), snps_only=kw.get("snps_only", False))
    expected = expected_table(p["codes"], p["sites"], p["y"], p["X"], **ref_kw)
    assert out.read_text() == expected
    assert scanned == p["m"] and written == expected.count("\n") - 1


def test_high_precision_against_least_squares(panel, tmp_path):
    # A trait scaled by 1e6 prints beta and se with about ten significant
    # digits: they equal NumPy's least squares to 1e-9.
    p = panel
    y = p["y"] * 1e6
    out = tmp_path / "hp.tsv"
    kelpra.lm_stream_bed_to_tsv(p["prefix"], y, p["X"], None, str(out), maf_threshold=0.05)
    rows = read_rows(out)
    got = np.array([[float(r[5]), float(r[6])] for r in rows])
    want = []
    for r in range(p["m"]):
        prep = prepare_ref(DOSAGE_OF_CODE[p["codes"][r]], *p["sites"][r][2:], maf_thr=0.05)
        if prep is not None:
            o = ols(y, p["X"], prep[0].astype(np.float64))
            want.append([o["beta"][-1], o["se"][-1]])
    want = np.array(want)
    assert got.shape == want.shape
    assert_rel(got[:, 1], want[:, 1])
    assert np.all(np.abs(got[:, 0] - want[:, 0]) <= 1e-9 * np.abs(want[:, 0]) + 5.001e-5)


def test_threads_chunks_and_window_give_the_same_table(panel, tmp_path):
    p = panel
    scan(p, tmp_path / "a.tsv")
    ref = (tmp_path / "a.tsv").read_bytes()
    for i, kw in enumerate([dict(threads=1), dict(threads=3, chunk_size=1), dict(chunk_size=7),
                            dict(mmap_window_mb=1, chunk_size=5), dict(mmap_window_mb=1, threads=2)]):
        scan(p, tmp_path / f"b{i}.tsv", **kw)
        assert (tmp_path / f"b{i}.tsv").read_bytes() == ref, kw


@pytest.mark.parametrize("model", ["add", "het"])
def test_large_chunks_keep_row_order_and_bytes(tmp_path, model):
    # Chunks of hundreds to thousands of kept rows (formatted in pieces on
    # the workers) give the reference table, whatever the chunk size, the
    # thread count and the reader.
    rng = np.random.default_rng(8)
    n, m = 30, 1700
    codes = random_codes(rng, m, n, p_missing=0.05, freqs=rng.uniform(0.0, 1.0, size=m))
    bases = ["A", "C", "G", "T", "AT"]
    sites = [(str(1 + i % 3), 7 * i, bases[i % 5], bases[(i + 1) % 5]) for i in range(m)]
    prefix = write_fileset(tmp_path / "big", codes, sites=sites)
    X = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = X @ [0.1, 0.7] + rng.normal(size=n)
    kw = dict(genetic_model=model, maf_threshold=0.01)
    expected = expected_table(codes, sites, y, X, model=model, maf_thr=0.01)
    assert 1000 < expected.count("\n") - 1 < m
    for i, extra in enumerate([dict(), dict(chunk_size=300, threads=4), dict(chunk_size=1699, threads=3),
                               dict(threads=1), dict(mmap_window_mb=1, chunk_size=999, threads=2)]):
        out = tmp_path / f"{model}{i}.tsv"
        written, scanned = kelpra.lm_stream_bed_to_tsv(prefix, y, X, None, str(out), **kw, **extra)
        assert out.read_text() == expected, extra
        assert (written, scanned) == (expected.count("\n") - 1, m)


def test_allele_columns_by_model(tmp_path):
    # After filtering allele A is C and B is T (the .bim's T/C exchanged by
    # the orientation to the minor allele).
    n = 40
    rng = np.random.default_rng(2)
    codes = np.full((1, n), HOM_ALT, dtype=np.uint8)
    codes[0, :12] = HET
    codes[0, 12:14] = HOM_REF
    prefix = write_fileset(tmp_path / "one", codes, sites=[("1", 10, "T", "C")])
    X = np.ones((n, 1))
    y = rng.normal(size=n)
    expect = {"add": ("C", "T"), "dom": ("CC", "CT/TT"), "rec": ("CT/CC", "TT"), "het": ("CC/TT", "CT")}
    for model, cols in expect.items():
        out = tmp_path / f"{model}.tsv"
        assert kelpra.lm_stream_bed_to_tsv(prefix, y, X, None, str(out), genetic_model=model) == (1, 1)
        assert tuple(read_rows(out)[0][2:4]) == cols


def test_prefix_and_model_normalisation(panel, tmp_path):
    p = panel
    scan(p, tmp_path / "a.tsv", genetic_model="dom")
    out = tmp_path / "b.tsv"
    kelpra.lm_stream_bed_to_tsv(p["prefix"] + ".BED ", p["y"], p["X"], None, str(out), genetic_model="  DOM ")
    assert out.read_bytes() == (tmp_path / "a.tsv").read_bytes()
    with pytest.raises(ValueError, match="^genetic_model must be one of: add, dom, rec, het$"):
        scan(p, out, genetic_model="dominant")


def test_all_filtered_and_monomorphic(panel, tmp_path):
    p = panel
    calls = []
    out = tmp_path / "none.tsv"
    assert scan(p, out, maf_threshold=0.5, max_missing_rate=0.0,
                progress_callback=lambda d, t: calls.append((d, t))) == (0, p["m"])
    assert out.read_text() == HEADER9 and calls[-1] == (p["m"], p["m"])
    rows = read_rows(tmp_path / "none.tsv")
    assert rows == []
    out = tmp_path / "all.tsv"
    scan(p, out)
    by_pos = {int(r[1]): r for r in read_rows(out)}
    mono = by_pos[p["sites"][5][1]]
    assert mono[4:] == ["0.0000", "NaN", "NaN", "NaN", "NaN"]
    nocall = by_pos[p["sites"][6][1]]
    assert nocall[4:] == ["0.0000", "NaN", "NaN", "NaN", "NaN"]


def test_het_threshold_is_ignored_for_additive(panel, tmp_path):
    p = panel
    scan(p, tmp_path / "a.tsv")
    scan(p, tmp_path / "b.tsv", het_threshold=0.5)
    assert (tmp_path / "a.tsv").read_bytes() == (tmp_path / "b.tsv").read_bytes()


def test_sample_ids_order(panel, tmp_path):
    p = panel
    n = p["n"]
    ids = [f"s{i}" for i in range(n)]
    perm = np.random.default_rng(9).permutation(n)
    scan(p, tmp_path / "a.tsv", sample_ids=ids)
    a = read_rows(tmp_path / "a.tsv")
    kelpra.lm_stream_bed_to_tsv(p["prefix"], p["y"][perm], p["X"][perm], None, str(tmp_path / "b.tsv"),
                                sample_ids=[ids[k] for k in perm])
    b = read_rows(tmp_path / "b.tsv")
    assert [r[:5] for r in a] == [r[:5] for r in b]
    va = np.array([[float(x) for x in r[5:]] for r in a])
    vb = np.array([[float(x) for x in r[5:]] for r in b])
    np.testing.assert_allclose(va, vb, rtol=2e-4, atol=1e-4, equal_nan=True)
    # A subset: the table of the reference on those samples.
    sub = [3, 0, 50, 51, 52] + list(range(60, 140))
    out = tmp_path / "sub.tsv"
    kelpra.lm_stream_bed_to_tsv(p["prefix"], p["y"][sub], p["X"][sub], None, str(out),
                                sample_ids=[ids[k] for k in sub], chunk_size=9)
    assert out.read_text() == expected_table(p["codes"][:, sub], p["sites"], p["y"][sub], p["X"][sub])


@pytest.mark.parametrize("m,expected", [
    (25000, [(10000, 25000), (20000, 25000), (25000, 25000)]),
    (20000, [(10000, 20000), (20000, 20000), (20000, 20000)]),
])
def test_progress_points(tmp_path, m, expected):
    n = 6
    codes = random_codes(np.random.default_rng(m), m, n, p_missing=0.0)
    prefix = write_fileset(tmp_path / "big", codes)
    calls = []
    kelpra.lm_stream_bed_to_tsv(prefix, np.arange(n, dtype=float), np.ones((n, 1)), None, str(tmp_path / "o.tsv"),
                                progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == expected


def test_callback_exception_keeps_the_earlier_table(panel, tmp_path):
    p = panel

    class Stop(Exception):
        pass

    def cb(done, total):
        if done == 30:
            raise Stop()

    out = tmp_path / "part.tsv"
    out.write_text("earlier\n")
    with pytest.raises(Stop):
        scan(p, out, chunk_size=10, progress_callback=cb)
    assert out.read_text() == "earlier\n" and os.listdir(tmp_path) == ["part.tsv"]


def test_validation(panel, tmp_path):
    p = panel
    out = tmp_path / "v.tsv"
    nan = float("nan")
    value_cases = [
        (dict(chunk_size=0, maf_threshold=0.9), "chunk_size must be > 0"),
        (dict(maf_threshold=0.6), "maf_threshold must be within [0, 0.5]"),
        (dict(maf_threshold=-0.1), "maf_threshold must be within [0, 0.5]"),
        (dict(maf_threshold=nan), "maf_threshold must be within [0, 0.5]"),
        (dict(max_missing_rate=1.5), "max_missing_rate must be within [0, 1.0]"),
        (dict(max_missing_rate=nan), "max_missing_rate must be within [0, 1.0]"),
        (dict(het_threshold=0.51), "het_threshold must be within [0, 0.5]"),
        (dict(het_threshold=nan), "het_threshold must be within [0, 0.5]"),
        (dict(genetic_model="additive"), "genetic_model must be one of: add, dom, rec, het"),
        (dict(mmap_window_mb=0), "mmap_window_mb must be > 0"),
    ]
    for kw, msg in value_cases:
        with pytest.raises(ValueError) as ei:
            kelpra.lm_stream_bed_to_tsv("/no/such/prefix", p["y"][::2], p["X"][:3], np.eye(9), str(out), **kw)
        assert str(ei.value) == msg, kw
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        kelpra.lm_stream_bed_to_tsv(p["prefix"], np.repeat(p["y"], 2)[::2], p["X"], None, str(out))
    runtime_cases = [
        (dict(x=p["X"][:-1]), "X.n_rows must equal len(y)"),
        (dict(y=p["y"][:4], x=p["X"][:4]), "n too small: require n > q0+1, got n=4, q0=3"),
        (dict(ixx=np.eye(2)), "ixx must be (q0,q0)"),
        (dict(x=np.zeros((p["n"], 0))), "X has zero columns"),
        (dict(sample_ids=["s1", "s2", "s3", "s4", "s5"]), f"sample_ids length mismatch: selected n=5 but len(y)={p['n']}"),
        (dict(sample_ids=["nobody"]), "sample id not found: nobody"),
    ]
    for kw, msg in runtime_cases:
        args = dict(prefix=p["prefix"], y=p["y"], x=p["X"], ixx=None, out_tsv=str(out))
        args.update(kw)
        with pytest.raises(RuntimeError) as ei:
            kelpra.lm_stream_bed_to_tsv(**args)
        assert str(ei.value) == msg, kw
    with pytest.raises(RuntimeError):
        kelpra.lm_stream_bed_to_tsv(str(tmp_path / "absent"), p["y"], p["X"], None, str(out))
    with pytest.raises(TypeError):
        kelpra.lm_stream_bed_to_tsv(p["prefix"], p["y"], p["X"], None, str(out), sample_ids="s1")
    assert not out.exists()


def test_missing_output_folder(panel, tmp_path):
    p = panel
    out = tmp_path / "nope" / "t.tsv"
    with pytest.raises(RuntimeError) as ei:
        scan(p, out)
    assert str(ei.value) == f"create {out}: No such file or directory (os error 2)"


def test_docstring():
    assert kelpra.lm_stream_bed_to_tsv.__doc__ == (
        "End-to-end LM streaming scan on PLINK BED:\n"
        "read BED chunk -> per-row filter/model/center -> parallel LM assoc -> write TSV")
    assert kelpra.lm_stream_bed_to_tsv.__text_signature__ == (
        "(prefix, y, x, ixx, out_tsv, sample_ids=None, maf_threshold=0.0, max_missing_rate=1.0, "
        "genetic_model='add', het_threshold=0.02, snps_only=False, chunk_size=10000, threads=0, "
        "progress_callback=None, progress_every=0, mmap_window_mb=None)")
