"""FarmCPU association end to end: the iterative driver and its tables, the
table writer, against NumPy least squares and the table's number forms."""
import math
import os
import signal
import threading

import numpy as np
import pytest
from scipy import stats

import kelpra
from tests.io.plinkfix import pack_codes, random_codes
from tests.stats import farmcpu_ref as ref
from tests.stats.glm_ref import HEADER9, assert_rel, exp4, fixed4, ols


def marker_dosages(codes, flip, maf):
    """The scanned markers' dosages: missing calls take max(2 maf, 0)."""
    out = ref.decode_rows(codes, flip, maf)
    miss = np.maximum(2.0 * maf.astype(np.float64), 0.0)
    return np.where(codes == 1, miss[:, None], out)


def make_cohort(seed, n=240, m=320, effects=(), p_missing=0.03):
    rng = np.random.default_rng(seed)
    codes = random_codes(rng, m, n, p_missing=p_missing, freqs=rng.uniform(0.1, 0.9, size=m))
    flip = rng.random(m) < 0.3
    maf = rng.uniform(0.1, 0.5, size=m).astype(np.float32)
    G = marker_dosages(codes, flip, maf)
    x_cov = rng.normal(size=(n, 2))
    y = x_cov @ [0.4, -0.3] + rng.normal(size=n)
    for r, b in effects:
        y = y + b * (G[r] - G[r].mean())
    chrom = [str(1 + (3 * i) // m) for i in range(m)]
    pos = [int(1000 + 40_000 * (i % (m // 3 + 1))) for i in range(m)]
    return dict(codes=codes, packed=pack_codes(codes, pad=2), n=n, m=m, flip=flip, maf=maf, G=G, x_cov=x_cov, y=y,
                chrom=chrom, pos=pos, a0=[f"A{i}" for i in range(m)], a1=["T"] * m)


def run(c, out, **kw):
    return kelpra.farmcpu_packed_to_tsv(c["y"], c["x_cov"], c["chrom"], c["pos"], c["a0"], c["a1"], c["packed"],
                                        c["n"], c["flip"], c["maf"], str(out), **kw)


def expected_line(c, r, beta, se, pwald, n, df):
    plrt = float("nan")
    if df > 0 and math.isfinite(beta) and math.isfinite(se) and se > 0 and math.isfinite((beta / se) ** 2):
        plrt = float(np.clip(stats.chi2.sf(n * math.log(1 + (beta / se) ** 2 / df), 1), ref_tiny(), 1.0))
    return "\t".join([c["chrom"][r], str(c["pos"][r]), c["a0"][r], c["a1"][r], fixed4(float(c["maf"][r])),
                      fixed4(beta), fixed4(se), exp4(pwald), exp4(plrt)]) + "\n"


def ref_tiny():
    return 2.2250738585072014e-308


# ------------------------------------------------------------------ null trait

def test_null_trait_is_a_plain_scan(tmp_path):
    c = make_cohort(7)
    c["codes"][7] = 0  # monomorphic: collinear, no test
    c["packed"] = pack_codes(c["codes"], pad=2)
    c["G"] = marker_dosages(c["codes"], c["flip"], c["maf"])
    X = np.column_stack([np.ones(c["n"]), c["x_cov"]])
    fits = [ols(c["y"], X, c["G"][r]) if r != 7 else None for r in range(c["m"])]
    assert min(f["p"][-1] for f in fits if f) > 0.05 / c["m"]
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    assert run(c, out, pseudo_tsv=str(pseudo)) == (c["m"], 0, 0)
    assert not pseudo.exists()
    lines = [HEADER9]
    for r, f in enumerate(fits):
        if r == 7:
            lines.append(expected_line(c, r, math.nan, math.nan, 1.0, c["n"], 0))
        else:
            lines.append(expected_line(c, r, f["beta"][-1], f["se"][-1], f["p"][-1], c["n"], c["n"] - 4))
    assert out.read_text() == "".join(lines)


# ------------------------------------------------------------------ with pseudo-QTNs

@pytest.fixture(scope="module")
def qtn_run(tmp_path_factory):
    c = make_cohort(11, effects=[(40, 0.9), (150, -0.8), (260, 0.7)])
    d = tmp_path_factory.mktemp("fc")
    res = run(c, d / "t.tsv", pseudo_tsv=str(d / "q.tsv"))
    return c, res, (d / "t.tsv").read_text(), (d / "q.tsv").read_text()


def pseudo_set(c, qtext):
    key = {(ch, p): r for r, (ch, p) in enumerate(zip(c["chrom"], c["pos"]))}
    return [key[(l.split("\t")[0], int(l.split("\t")[1]))] for l in qtext.splitlines()[1:]]


def test_scan_with_pseudo_qtns_matches_least_squares(tf, qtn_run):
    c, res, text, qtext = qtn_run
    S = pseudo_set(c, qtext)
    assert res == (c["m"], len(S), len(S)) and len(S) > 0
    assert {40, 150, 260} <= set(S)
    rows = tf.farmfix_scan(c["y"], c["x_cov"], c["packed"], c["n"], c["flip"], c["maf"], S)
    Dq = ref.decode_rows(c["codes"][S], c["flip"][S], c["maf"][S]).T  # missing: 2 maf
    A = np.column_stack([np.ones(c["n"]), c["x_cov"], Dq])
    for r in range(c["m"]):
        if r in S:  # its own dosages are a covariate: collinear up to rounding
            continue
        f = ols(c["y"], A, c["G"][r])
        assert_rel(rows[r, :2], [f["beta"][-1], f["se"][-1]], what=f"marker {r}")
        assert_rel(rows[r, 2:], f["p"], what=f"marker {r}")
    # The table: each row from the scan, a pseudo-QTN's pwald its smallest
    # covariate p-value, non-finite p-values as 1.
    c_cols = 3 + len(S)
    p = np.where(np.isfinite(rows[:, 2:]), rows[:, 2:], 1.0)
    lines = [HEADER9]
    for r in range(c["m"]):
        pw = p[r, -1]
        if r in S:
            pw = min(1.0, float(np.min(p[:, 3 + S.index(r)])))
        lines.append(expected_line(c, r, rows[r, 0], rows[r, 1], pw, c["n"], c["n"] - c_cols - 1))
    assert text == "".join(lines)
    main = text.splitlines(keepends=True)
    assert qtext == HEADER9 + "".join(main[1 + r] for r in sorted(S))


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_tables_do_not_depend_on_threads_or_memory_order(tmp_path, qtn_run, threads):
    c, res, text, qtext = qtn_run
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    cf = dict(c, x_cov=np.asfortranarray(c["x_cov"]), packed=np.asfortranarray(c["packed"]))
    assert not cf["packed"].flags.c_contiguous
    assert run(cf if threads != 1 else c, out, pseudo_tsv=str(pseudo), threads=threads) == res
    assert out.read_text() == text and pseudo.read_text() == qtext


def test_sample_and_row_lists(tmp_path, tf):
    c = make_cohort(12, effects=[(30, 1.0), (200, 0.9)])
    rng = np.random.default_rng(2)
    si = rng.integers(0, c["n"], size=c["n"] + 10).astype(np.int64)
    ri = rng.permutation(c["m"])[:250].astype(np.int64)
    y = np.concatenate([c["y"], c["y"][:10]])
    sub = dict(c, y=y, x_cov=np.vstack([c["x_cov"], c["x_cov"][:10]]), flip=c["flip"][ri], maf=c["maf"][ri],
               chrom=[c["chrom"][r] for r in ri], pos=[c["pos"][r] for r in ri], a0=[c["a0"][r] for r in ri],
               a1=[c["a1"][r] for r in ri])
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    res = run(sub, out, sample_indices=si, row_indices=ri, pseudo_tsv=str(pseudo))
    S = pseudo_set(sub, pseudo.read_text()) if res[1] else []
    rows = tf.farmfix_scan(y, sub["x_cov"], c["packed"], c["n"], sub["flip"], sub["maf"], S, sample_indices=si,
                           row_indices=ri)
    codes = c["codes"][ri][:, si]
    G = marker_dosages(codes, sub["flip"], sub["maf"])
    Dq = ref.decode_rows(codes[S], sub["flip"][S], sub["maf"][S]).T
    A = np.column_stack([np.ones(len(y)), sub["x_cov"], Dq])
    for r in range(0, len(ri), 7):
        if r not in S:
            f = ols(y, A, G[r])
            assert_rel(rows[r, 2:], f["p"], what=f"marker {r}")
    assert len(out.read_text().splitlines()) == len(ri) + 1


# ------------------------------------------------------------------ structured cohort

def structured_cohort(seed=3, per_pop=300, chroms=5, length=3_000_000):
    msprime = pytest.importorskip("msprime")
    dem = msprime.Demography()
    dem.add_population(name="A", initial_size=10_000)
    dem.add_population(name="B", initial_size=10_000)
    dem.add_population(name="C", initial_size=10_000)
    dem.add_population_split(time=2_000, derived=["A", "B"], ancestral="C")
    rows, chrom, pos = [], [], []
    for ch in range(chroms):
        ts = msprime.sim_ancestry(samples={"A": per_pop, "B": per_pop}, demography=dem, sequence_length=length,
                                  recombination_rate=1e-8, random_seed=seed + ch)
        ts = msprime.sim_mutations(ts, rate=1e-8, random_seed=seed + 100 + ch)
        single = np.bincount(ts.tables.mutations.site, minlength=ts.num_sites) == 1  # biallelic sites
        H = ts.genotype_matrix()[single]
        d = (H[:, 0::2] + H[:, 1::2]).astype(np.uint8)
        f = d.mean(axis=1) / 2
        keep = (f >= 0.05) & (f <= 0.95)
        rows.extend(d[keep])
        chrom.extend([str(ch + 1)] * int(keep.sum()))
        pos.extend(int(x) for x in ts.tables.sites.position[single][keep])
    D = np.array(rows)
    return D, chrom, pos


def test_structured_cohort_finds_planted_qtns(tmp_path):
    D, chrom, pos = structured_cohort()
    m, n = D.shape
    rng = np.random.default_rng(8)
    pop = np.repeat([0.0, 1.0], n // 2)
    # One QTN per chromosome, common in both populations, each explaining
    # about 6% of the trait variance.
    f = D.mean(axis=1) / 2
    planted = []
    for ch in sorted(set(chrom)):
        idx = [i for i in range(m)
               if chrom[i] == ch and 0.3 < f[i] < 0.7 and 100_000 < pos[i] % 500_000 < 400_000]
        planted.append(int(rng.choice(idx)))
    g = np.zeros(n)
    for q in planted:
        z = (D[q] - D[q].mean()) / D[q].std()
        g += 0.55 * z
    y = g + 1.0 * pop + rng.normal(size=n)
    assert 0.55 ** 2 / y.var() >= 0.05  # each standardised QTN's share of the variance
    x_cov = pop[:, None]  # the population as covariate
    codes = np.choose(D, [0, 2, 3]).astype(np.uint8)
    packed = pack_codes(codes)
    maf = np.minimum(f, 1 - f).astype(np.float32)
    flip = np.zeros(m, bool)
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    res = kelpra.farmcpu_packed_to_tsv(y, x_cov, chrom, pos, ["A"] * m, ["B"] * m, packed, n, flip, maf, str(out),
                                       pseudo_tsv=str(pseudo))
    assert res[1] > 0
    qtns = {(l.split("\t")[0], int(l.split("\t")[1])) for l in pseudo.read_text().splitlines()[1:]}
    table = [l.split("\t") for l in out.read_text().splitlines()[1:]]
    top = sorted(range(m), key=lambda r: float(table[r][7]))[:10]
    top_keys = {(chrom[r], pos[r]) for r in top}
    for q in planted:
        hits = {k for k in qtns if k[0] == chrom[q] and k[1] // 500_000 == pos[q] // 500_000}
        assert hits, f"no pseudo-QTN near {chrom[q]}:{pos[q]}"
        assert hits & top_keys, f"pseudo-QTN near {chrom[q]}:{pos[q]} not among the 10 smallest p-values"


# ------------------------------------------------------------------ the loop's rules

def test_settings(tf):
    bound, counts, sizes, keys = tf.farmfix_settings(None, 100, 5, [0.3, -5.0, float("nan")], ["1", "10", "2", "2"],
                                                     [7, 8, 5, -3])
    assert bound == 7 and counts == [1, 2, 3, 4, 5, 6, 7] and sizes == [1]
    assert keys == [7, 10 ** 12 + 8, 2 * 10 ** 12 + 5, 2 * 10 ** 12 - 3]
    assert tf.farmfix_settings(None, 100, 5, [2.5], [], [])[2] == [3]
    assert tf.farmfix_settings(None, 100, 5, [], [], [])[2] == [500000, 5000000, 50000000]
    assert tf.farmfix_settings(12, 100, 5, [], [], [])[1] == [2, 4, 6, 8, 10, 12]
    assert tf.farmfix_settings(3, 100, 5, [], [], [])[1] == [1, 2, 3]
    assert tf.farmfix_settings(0, 100, 0, [], [], [])[:2] == (1, [1])
    assert tf.farmfix_settings(None, 2, 5, [], [], [])[0] == 1
    big = tf.farmfix_settings(None, 10, 5, [], ["x"], [2 ** 63 - 10])
    assert big[3] == [2 ** 63 - 10]
    assert tf.farmfix_settings(None, 10, 5, [], ["a", "b"], [0, 2 ** 63 - 10])[3] == [0, 2 ** 63 - 1]


def test_candidate_filter_and_cutoff_rules(tf, tmp_path):
    cutoff = 0.25
    pv = np.array([0.25, 0.1, 0.5, np.nan, 0.2499])
    assert tf.farmfix_keep_candidates([0, 1, 2, 3, 4], [2], pv, cutoff) == [1, 2, 4]
    # Step 7 counts a p-value equal to the cutoff: m = 256 makes threshold / m exact.
    c = make_cohort(21, n=200, m=256, effects=[(100, 0.45)])
    rows = tf.farmfix_scan(c["y"], c["x_cov"], c["packed"], c["n"], c["flip"], c["maf"], [])
    pmin = float(np.nanmin(rows[:, -1]))
    assert (pmin * 256) / 256 == pmin
    assert run(c, tmp_path / "a.tsv", threshold=pmin * 256)[1] > 0
    assert run(c, tmp_path / "b.tsv", threshold=np.nextafter(pmin, 0) * 256)[1] == 0


def test_iteration_limit_and_progress(tmp_path, qtn_run):
    c = qtn_run[0]
    seen = []
    run(c, tmp_path / "t.tsv", progress_callback=lambda i, t: seen.append((i, t)))
    assert seen and seen == [(i + 1, 30) for i in range(len(seen))]
    seen.clear()
    run(c, tmp_path / "t.tsv", max_iter=0, progress_callback=lambda i, t: seen.append((i, t)))
    assert seen == [(1, 1)]


@pytest.mark.parametrize("how", ["callback", "ctrl_c"])
def test_interrupts_leave_no_table(tmp_path, qtn_run, how):
    c = qtn_run[0]
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    if how == "callback":
        def cb(i, t):
            raise ValueError("stop here")
        with pytest.raises(ValueError, match="stop here"):
            run(c, out, pseudo_tsv=str(pseudo), progress_callback=cb)
    else:
        def cb(i, t):
            os.kill(os.getpid(), signal.SIGINT)
        with pytest.raises(KeyboardInterrupt):
            run(c, out, pseudo_tsv=str(pseudo), progress_callback=cb)
    assert not out.exists() and not pseudo.exists()


def test_too_many_pseudo_qtns_for_n(tmp_path):
    c = make_cohort(13, n=24, m=90, effects=[(r, 1.5) for r in range(0, 90, 9)], p_missing=0.0)
    out = tmp_path / "t.tsv"
    with pytest.raises(RuntimeError, match=r"^n too small for LM core: n=24, q=\d+$"):
        run(c, out, qtn_bound=30, nbin=1, threshold=0.9, szbin=[1.0])
    assert not out.exists()


# ------------------------------------------------------------------ checks

def _args(c, **kw):
    a = dict(y=c["y"], x_cov=c["x_cov"], chrom=c["chrom"], pos=c["pos"], allele0=c["a0"], allele1=c["a1"],
             packed=c["packed"], n_samples=c["n"], row_flip=c["flip"], row_maf=c["maf"], out_tsv="unused.tsv")
    a.update(kw)
    return a


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(n_samples=0, threshold=-1.0), RuntimeError, "n_samples must be > 0"),
    (dict(threshold=float("nan"), y=np.zeros(4)[::2]), RuntimeError, "threshold must be finite and > 0"),
    (dict(threshold=0.0), RuntimeError, "threshold must be finite and > 0"),
    (dict(y=np.zeros(480)[::2]), TypeError, "The given array is not contiguous"),
    (dict(y=np.zeros(0)), RuntimeError, "empty phenotype vector"),
    (dict(x_cov=np.zeros((5, 2))), RuntimeError, "x_cov rows mismatch: got 5, expected n=240"),
    (dict(sample_indices=np.array([0, 300])), RuntimeError, "sample_indices[1] out of range: 300 >= 240"),
    (dict(y=np.zeros(239), x_cov=np.zeros((239, 2))), RuntimeError,
     "sample_indices length mismatch: got 240, expected len(y)=239"),
    (dict(packed=np.zeros((320, 61), np.uint8)), RuntimeError, "packed second dimension mismatch: got 61, expected 60"),
    (dict(row_indices=np.array([0, 320])), RuntimeError, "row_indices[1] out of range: 320 >= 320"),
    (dict(row_indices=np.zeros(0, np.int64)), RuntimeError, "empty packed marker matrix"),
    (dict(pos=[1] * 319), RuntimeError, "metadata length mismatch: m=320, chrom=320, pos=319, allele0=320, allele1=320"),
    (dict(row_flip=np.zeros(640, bool)[::2], row_maf=np.zeros(3, np.float32)), TypeError,
     "The given array is not contiguous"),
    (dict(row_maf=np.zeros(3, np.float32)), RuntimeError, "row metadata length mismatch: row_flip=320, row_maf=3, m=320"),
])
def test_driver_checks(kw, exc, msg):
    c = make_cohort(5)
    with pytest.raises(exc) as e:
        kelpra.farmcpu_packed_to_tsv(**_args(c, **kw))
    assert str(e.value) == msg


def test_output_paths(tmp_path):
    c = make_cohort(5)
    out = tmp_path / "t.tsv"
    with pytest.raises(ValueError, match="out_tsv and pseudo_tsv name the same file"):
        kelpra.farmcpu_packed_to_tsv(**_args(c, out_tsv=str(out), pseudo_tsv=str(tmp_path / "." / "t.tsv")))
    assert not out.exists()
    missing = tmp_path / "no" / "t.tsv"
    with pytest.raises(RuntimeError, match=f"^create {missing}: .*os error 2"):
        kelpra.farmcpu_packed_to_tsv(**_args(c, out_tsv=str(missing)))


# ------------------------------------------------------------------ the table writer

def write_args(m, rng, **kw):
    a = dict(chrom=[f"c{i}" for i in range(m)], pos=list(range(100, 100 + m)), allele0=["A"] * m, allele1=["C"] * m,
             maf=rng.uniform(0, 0.5, m).astype(np.float32), beta=rng.normal(size=m), se=rng.uniform(0.1, 1, m),
             pwald=rng.random(m), n_obs=500, df=497)
    a.update(kw)
    return a


def test_writer_rows_and_plrt(tmp_path):
    rng = np.random.default_rng(4)
    m = 6
    a = write_args(m, rng)
    a["beta"][2], a["se"][2] = 0.0, 0.5       # plrt 1
    a["se"][3] = 0.0                          # NaN
    a["beta"][4] = np.inf                     # NaN
    a["beta"][5], a["se"][5] = 1e300, 1e-300  # infinite t^2: NaN (the driver's rule)
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    got = kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(out), qtn_idx=np.array([3, -1, 3, m, 0]),
                                         pseudo_tsv=str(pseudo))
    assert got == (m, 2)
    lines = [HEADER9]
    for r in range(m):
        b, s = float(a["beta"][r]), float(a["se"][r])
        plrt = math.nan
        if math.isfinite(b) and math.isfinite(s) and s > 0 and math.isfinite((b / s) ** 2):
            plrt = float(np.clip(stats.chi2.sf(500 * math.log((b / s) ** 2 / 497 + 1), 1), ref_tiny(), 1.0))
        lines.append("\t".join([a["chrom"][r], str(a["pos"][r]), "A", "C", fixed4(float(a["maf"][r])), fixed4(b),
                                fixed4(s), exp4(a["pwald"][r]), exp4(plrt)]) + "\n")
    assert out.read_text() == "".join(lines)
    assert lines[3].endswith("\t1.0000e0\n")
    assert pseudo.read_text() == HEADER9 + lines[4] + lines[1]


@pytest.mark.parametrize("kw", [dict(n_obs=0), dict(df=0)])
def test_writer_without_counts_gives_nan(tmp_path, kw):
    a = write_args(3, np.random.default_rng(1), **kw)
    out = tmp_path / "t.tsv"
    kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(out))
    assert all(l.endswith("\tNaN") for l in out.read_text().splitlines()[1:])


def test_writer_edge_cases(tmp_path):
    rng = np.random.default_rng(2)
    out, pseudo = tmp_path / "t.tsv", tmp_path / "q.tsv"
    out.write_text("old contents that are longer than a header" * 10)
    assert kelpra.farmcpu_write_assoc_tsv(**write_args(0, rng), out_tsv=str(out), qtn_idx=np.array([0, 1]),
                                          pseudo_tsv=str(pseudo)) == (0, 0)
    assert out.read_bytes() == HEADER9.encode() and len(HEADER9) == 49
    assert not pseudo.exists()
    # only one of qtn_idx and pseudo_tsv: no second table, qtn_idx not examined
    a = write_args(4, rng)
    assert kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(out), qtn_idx=np.arange(8)[::2]) == (4, 0)
    assert kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(out), pseudo_tsv=str(pseudo)) == (4, 0)
    assert not pseudo.exists()
    with pytest.raises(ValueError, match="out_tsv and pseudo_tsv name the same file"):
        kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(out), qtn_idx=np.array([1]), pseudo_tsv=str(out))


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(pos=[1, 2], maf=np.zeros(6, np.float32)[::2]), RuntimeError,
     "FarmCPU metadata length mismatch: chrom=3, pos=2, allele0=3, allele1=3"),
    (dict(maf=np.zeros(6, np.float32)[::2]), TypeError, "The given array is not contiguous"),
    (dict(pwald=np.zeros(6)[::2]), TypeError, "The given array is not contiguous"),
    (dict(se=np.zeros(2)), RuntimeError, "FarmCPU vector length mismatch: m=3, maf=3, beta=3, se=2, pwald=3"),
])
def test_writer_checks(tmp_path, kw, exc, msg):
    a = write_args(3, np.random.default_rng(0), **kw)
    with pytest.raises(exc) as e:
        kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(tmp_path / "t.tsv"))
    assert str(e.value) == msg
    assert not (tmp_path / "t.tsv").exists()


def test_writer_missing_folder(tmp_path):
    a = write_args(2, np.random.default_rng(0))
    missing = tmp_path / "no" / "t.tsv"
    with pytest.raises(RuntimeError, match=f"^create {missing}: .*os error 2"):
        kelpra.farmcpu_write_assoc_tsv(**a, out_tsv=str(missing))
