"""The rule scans: group-exclusion search against brute force on an mbin
file, region groups, picks in file rows, the tolerant best window and the
order of failures."""

import itertools

import numpy as np
import pytest

import kelpra
from tests.stats.bramblet.inputs import write_npy_input
from tests.stats.rulescan.files import abs_corr, mcc, normalize, write_rule_file

GROUPS = kelpra.bramblet_scan_groups_bin
BWIN = kelpra.bramblet_scan_windows_bin
MCCW = kelpra.beam_scan_windows_binary_mcc_bin
CORRW = kelpra.beam_scan_windows_continuous_corr_bin


@pytest.fixture(scope="module")
def mbin(tmp_path_factory):
    """Six sites x 3 rows (dominant, recessive, heterozygous) of 48 samples;
    the sites labelled chr1_1 and chr1_2 share position 500, so their six rows
    make one feature; chr1 at 501 is another."""
    d = tmp_path_factory.mktemp("mbin")
    rng = np.random.default_rng(8)
    n = 48
    sites = [("chr1_1", 500, "A", "C"), ("chr1_2", 500, "A", "G"), ("chr1", 501, "C", "T"),
             ("chr2", 100, "G", "T"), ("chr2+", 300, "A", "T"), ("chr3", 7, "A", "C")]
    dos = rng.choice([0.0, 1.0, 2.0], size=(len(sites), n), p=[0.35, 0.4, 0.25])
    src = write_npy_input(d / "g", dos, sites, [f"s{i}" for i in range(n)])
    out = str(d / "m.bin")
    assert kelpra.bramblet_prepare_input_bin(src, out, mode="mbin")[2] == 18
    X = np.unpackbits(np.fromfile(out, np.uint8)[32:].reshape(18, -1), axis=1, bitorder="little")[:, :n]
    lines = [l.split("\t") for l in open(d / "m.bin.site").read().splitlines()]
    keys = [(normalize(c), int(p)) for c, p, *_ in lines]
    ids = [sorted(set(keys), key=keys.index).index(k) for k in keys]
    assert len(set(ids)) == 5
    yb = (rng.random(n) < 0.45).astype(np.uint8)
    return out, X, ids, yb, rng.normal(size=n) + 0.8 * X[4]


def brute_best(X, ids, y, score, max_pick):
    """(best score, shortest length reaching it) over rules of rows with
    pairwise distinct feature ids."""
    scored = []
    for k in range(1, max_pick + 1):
        for rows in itertools.combinations(range(len(X)), k):
            if len({ids[r] for r in rows}) == k:
                scored.append((score(y, np.logical_and.reduce(X[list(rows)].astype(bool))), k))
    best = max(s for s, _ in scored)
    return best, min(k for s, k in scored if s >= best - 1e-9)


@pytest.mark.parametrize("response", ["binary", "continuous"])
def test_group_exclusion_against_brute_force(mbin, response):
    path, X, ids, yb, yc = mbin
    y, score = (yb, mcc) if response == "binary" else (yc, abs_corr)
    everything = [[("chr1", 0, 10**6), ("chr2", 0, 10**6), ("chr3", 0, 10**6)]]
    for max_pick in (1, 2, 3):
        (g, m, got, rows), = GROUPS(path, y.astype(np.float64), everything, response=response, max_pick=max_pick,
                                    beam_width=10_000)
        assert (g, m) == (0, 18)
        want, length = brute_best(X, ids, y, score, max_pick)
        assert got == pytest.approx(want, abs=1e-12)
        assert rows == sorted(rows) and len(rows) == length
        assert len({ids[r] for r in rows}) == len(rows)
        assert score(y, np.logical_and.reduce(X[rows].astype(bool))) == pytest.approx(want, abs=1e-12)

    # One site's three rows alone: a single-row rule with exclusion, pairs or
    # triples may be formed without it.
    one_site = [[("chr3", 7, 7)]]
    (_, m, _, rows), = GROUPS(path, y.astype(np.float64), one_site, response=response, beam_width=50)
    assert m == 3 and len(rows) == 1 and rows[0] in (15, 16, 17)
    off = GROUPS(path, y.astype(np.float64), one_site, response=response, beam_width=50,
                 enforce_feature_exclusion=False)
    sub = X[15:18]
    want = max(score(y, np.logical_and.reduce(sub[list(c)].astype(bool)))
               for k in (1, 2, 3) for c in itertools.combinations(range(3), k))
    assert off[0][2] == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("response", ["binary", "continuous"])
def test_without_exclusion_equals_index_search(mbin, response):
    path, X, ids, yb, yc = mbin
    groups = [[("chr1", 400, 600)], [("chr2_1", 300, 0), ("chr3", 1, 10)], [("chr1", 0, 10**6), ("chr2", 0, 1000)]]
    got = GROUPS(path, (yb if response == "binary" else yc).astype(np.float64), groups, response=response,
                 max_pick=3, beam_width=4, enforce_feature_exclusion=False)
    search = (kelpra.beam_search_and_binary_mcc_bin_indices if response == "binary"
              else kelpra.beam_search_and_continuous_corr_bin_indices)
    y = yb if response == "binary" else yc
    for (g, m, score, rows), rows_in in zip(got, [range(0, 9), [9, 10, 11, 12, 13, 14, 15, 16, 17], range(0, 15)]):
        assert m == len(rows_in)
        assert (rows, score) == search(path, y, list(rows_in), max_pick=3, beam_width=4)


def test_regions(tmp_path):
    """File rows 40, 41, 90 on chr9; 41 AND 90 is y exactly, neither alone."""
    rng = np.random.default_rng(1)
    n = 64
    y = (rng.random(n) < 0.4).astype(np.uint8)
    X = (rng.random((100, n)) < 0.5).astype(np.uint8)
    X[41] = y | (np.arange(n) % 2 == 0)
    X[90] = y | (np.arange(n) % 2 == 1)
    sites = [("chr1", 1000 + 10 * r) for r in range(100)]
    sites[40], sites[41], sites[90] = ("chr9", 30), ("chr9", 10), ("chr9+", 20)
    sites[7] = ("chr2", 500)
    path = write_rule_file(tmp_path, X, sites)
    yf = y.astype(np.float64)
    groups = [
        [("chr9_1", 0, 100)],
        [("chr1", 1900, 1100)],
        [("chr1", 1100, 1900)],
        [("chrX", 0, 10**9), ("chr1", 1001, 1009), ("chr2", 400, 499)],  # nothing
        [("chr2", 500, 500), ("chr2", 0, 600), ("chr9", 10, 20)],  # overlap counted once
    ]
    res = GROUPS(path, yf, groups, response="bin", max_pick=2, beam_width=8)
    assert res[0] == (0, 3, 1.0, [41, 90])
    assert res[1][1:] == res[2][1:] and res[1][1] == 78  # rows 10..90 less 40, 41, 90
    assert res[3] == (3, 0, float("-inf"), [])
    assert res[4][:2] == (4, 3)
    # An empty group list reads nothing; max_pick=0 passes while no group has rows.
    assert GROUPS(str(tmp_path / "missing.bin"), np.array([np.nan]), [], response="nonsense") == []
    assert GROUPS(path, yf, [groups[3]], max_pick=0) == [(0, 0, float("-inf"), [])]
    with pytest.raises(RuntimeError, match=r"^bramblet::beam_search_and_with_group_exclusion: max_pick must be > 0$"):
        GROUPS(path, yf, groups, max_pick=0)
    with pytest.raises(RuntimeError, match=r"^beam_search_and_binary_mcc: beam_width must be > 0$"):
        GROUPS(path, yf, groups, response="b", beam_width=0, enforce_feature_exclusion=False)
    with pytest.raises(ValueError, match=r"^bramblet_scan_groups_bin: y length=63 smaller than n_samples=64$"):
        GROUPS(path, yf[:63], groups)
    with pytest.raises(OverflowError):
        GROUPS(path, yf, [[("chr1", 1, 2**31)]])
    with pytest.raises(TypeError, match="groups"):
        GROUPS(path, yf, ["chr1"])


@pytest.mark.parametrize("order", [[5, 2, 9], [9, 2, 5]])
def test_picks_in_window_order(tmp_path, order):
    """The window's rows, by position, are `order`; its best rule uses the
    first and third: the picks are those file rows in window order."""
    rng = np.random.default_rng(6)
    n = 64
    y = (rng.random(n) < 0.4).astype(np.uint8)
    X = (rng.random((10, n)) < 0.5).astype(np.uint8)
    X[order[0]] = y | (np.arange(n) % 2 == 0)
    X[order[2]] = y | (np.arange(n) % 2 == 1)
    sites = [("B", 10**6 + r) for r in range(10)]
    for pos, r in zip((100, 200, 300), order):
        sites[r] = ("A", pos)
    path = write_rule_file(tmp_path, X, sites)
    want = [order[0], order[2]]
    res = MCCW(path, y, extension=1000, return_window_results=True)
    # window 1 is chromosome B (met first), window 2 is A
    assert res[:7] == (want, 1.0, "A", 100, 300, 3, 2)
    assert res[7][1] == (2, "A", 100, 300, 3, 1.0, want)
    assert CORRW(path, y.astype(np.float64), extension=1000)[:6] == (want, 1.0, "A", 100, 300, 3)
    assert BWIN(path, y.astype(np.float64), response="binary", extension=1000)[1] == (2, "A", 100, 300, 3, 1.0, want)


def tolerant_best(results):
    """The best window of the summaries by the scans' rule."""
    key = lambda s: -np.inf if np.isnan(s) else s
    best = None
    for w in results:
        s = key(w[5])
        if best is None:
            best = w
            continue
        b = key(best[5])
        if abs(s - b) <= 1e-12:
            if s > b or len(w[6]) < len(best[6]):
                best = w
        elif s > b:
            best = w
    return best


@pytest.mark.parametrize(
    "windows, best",
    [
        ([(0.5, 3), (0.5 + 1e-13, 2)], 1),
        ([(0.5, 3), (0.5 - 1e-12, 2)], 1),
        ([(0.5, 2), (0.5, 2)], 0),
        ([(0.5, 2), (0.5, 3)], 0),
        ([(0.5, 1), (0.5 + 5e-13, 3)], 1),
        ([(0.5, 2), (0.5 - 3e-12, 1)], 0),
        ([(float("nan"), 1), (float("-inf"), 1)], 0),
        ([(float("nan"), 2), (0.0, 3)], 1),
        ([(0.2, 1), (0.9, 3), (0.9, 2), (0.9 - 1e-13, 1), (0.9, 1)], 4),
        ([(0.2, 1), (0.9, 3), (0.9, 2), (0.9 - 1e-13, 1), (0.9 - 1e-13, 1)], 3),
    ],
)
def test_tolerant_best(tf, windows, best):
    assert tf.rulescan_best_of(windows) == best


@pytest.mark.parametrize("binary", [True, False])
def test_best_window_is_the_tolerant_best_of_the_summaries(tmp_path, binary):
    rng = np.random.default_rng(12)
    n, rows = 40, 80
    X = (rng.random((rows, n)) < 0.5).astype(np.uint8)
    sites = [(f"c{r % 3}", int(p)) for r, p in enumerate(rng.integers(0, 5000, rows))]
    path = write_rule_file(tmp_path, X, sites)
    y = (rng.random(n) < 0.5).astype(np.uint8)
    yc = rng.normal(size=n)
    res = (MCCW(path, y, max_pick=2, extension=300, return_window_results=True) if binary
           else CORRW(path, yc, max_pick=2, extension=300, return_window_results=True))
    b = tolerant_best(res[7])
    assert res[:6] == (b[6], b[5], b[1], b[2], b[3], b[4])
    assert res[6] == len(res[7]) > 10
    # without summaries: the same best
    again = (MCCW(path, y, max_pick=2, extension=300) if binary
             else CORRW(path, yc, max_pick=2, extension=300))
    assert again == res[:7] + ([],)


def test_scan_failures(tmp_path):
    rng = np.random.default_rng(3)
    X = (rng.random((6, 20)) < 0.5).astype(np.uint8)
    path = write_rule_file(tmp_path, X, [("1", 100 * r) for r in range(6)])
    y2 = np.zeros(20, np.uint8)
    y2[3] = 2
    P = "beam_scan_windows_binary_mcc_bin: "
    with pytest.raises(RuntimeError, match="^" + P + r"beam_search_and_binary_mcc: y must be binary 0/1; found y\[3\]=2$"):
        MCCW(path, y2)
    with pytest.raises(RuntimeError, match="^" + P + "beam_search_and_binary_mcc: max_pick must be > 0$"):
        MCCW(path, y2 * 0, max_pick=0)
    with pytest.raises(RuntimeError, match=r"^beam_scan_windows_binary_mcc_bin: y length=19 is smaller than bin "
                       r"n_samples=20$"):
        MCCW(path, y2[:19])
    Q = "beam_scan_windows_continuous_corr_bin: "
    with pytest.raises(RuntimeError, match="^" + Q + "beam_search_and_with_score: max_pick must be > 0$"):
        CORRW(path, np.zeros(20), max_pick=0)
    for bad, text in [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")]:
        yc = np.zeros(21)
        yc[20] = np.nan  # past n_samples: never read
        yc[7] = bad
        with pytest.raises(RuntimeError, match="^" + Q + rf"y must be finite for continuous mode; found y\[7\]={text}$"):
            CORRW(path, yc)
    with pytest.raises(RuntimeError, match="^" + Q + "y length=19 smaller than n_samples=20$"):
        CORRW(path, np.zeros(19))
    missing = str(tmp_path / "none.bin")
    with pytest.raises(RuntimeError, match="^load_bin01_as_u64_words: failed to open"):
        MCCW(missing, y2)

    # The rule scan checks y first, as ValueError; file and search failures are RuntimeError.
    yf = y2.astype(np.float64)
    with pytest.raises(ValueError, match=r"^binary response requires y in \{0,1\}; got y\[3\]=2$"):
        BWIN(missing, yf, response="binary")
    with pytest.raises(ValueError, match=r"^bramblet_scan_windows_bin: y length=19 smaller than n_samples=20$"):
        BWIN(path, yf[:19])
    with pytest.raises(RuntimeError, match=r"^bramblet::load_bin01_as_u64_words: failed to read"):
        BWIN(missing, yf)
    with pytest.raises(RuntimeError, match=r"^bramblet::beam_search_and_with_group_exclusion: max_pick must be > 0$"):
        BWIN(path, yf, max_pick=0)


def test_header_without_rows(tmp_path):
    bare = write_rule_file(tmp_path, np.zeros((0, 10)), name="bare")
    sited = write_rule_file(tmp_path, np.zeros((0, 10)), name="sited")
    (tmp_path / "sited.bsite").write_bytes(b"KPBSITE1" + bytes(16))  # a site list of no records
    y = np.zeros(10, np.uint8)
    y[3] = 2  # never checked: no window is searched
    for fn, yy, P in [(MCCW, y, "beam_scan_windows_binary_mcc_bin: "),
                      (CORRW, np.zeros(10), "beam_scan_windows_continuous_corr_bin: ")]:
        with pytest.raises(RuntimeError, match="^" + P + "no valid window/candidate found$"):
            fn(bare, yy)
        with pytest.raises(RuntimeError, match="^" + P + "no windows available$"):
            fn(sited, yy)
    assert BWIN(bare, np.zeros(10)) == [] and BWIN(sited, np.zeros(10)) == []
