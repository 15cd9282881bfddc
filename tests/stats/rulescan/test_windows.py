"""Chromosome windows of the window scans: geometry, labels, the sidecar that
decides between chromosome windows and one "ALL" window, and the argument
checks that come before the file is read."""

import numpy as np
import pytest

import kelpra
from tests.stats.rulescan.files import windows, write_rule_file

MCC = kelpra.beam_scan_windows_binary_mcc_bin
CORR = kelpra.beam_scan_windows_continuous_corr_bin
BRAMBLET = kelpra.bramblet_scan_windows_bin


def summaries(path, n, **kw):
    """[(label, start, end, rows)] of the windows both scan families search
    (they must agree), with the window numbers checked to count from 1."""
    y = (np.arange(n) % 3 == 0).astype(np.uint8)
    res = MCC(path, y, return_window_results=True, **kw)
    got = [(w[1], w[2], w[3], w[4]) for w in res[7]]
    assert [w[0] for w in res[7]] == list(range(1, len(got) + 1))
    assert res[6] == len(got)
    br = BRAMBLET(path, y.astype(np.float64), response="binary", enforce_feature_exclusion=False, **kw)
    assert [(w[0], w[1], w[2], w[3], w[4]) for w in br] == [(w[0], w[1], w[2], w[3], w[4]) for w in res[7]]
    return got, res


TEN = [("chr1", 100 * (i + 1)) for i in range(10)]


@pytest.mark.parametrize(
    "sites, ext, step, expected",
    [
        # Centres 100, 225, ..., 975, 1100: nine windows, bounds not row positions.
        (TEN, 250, 125, [(100, 350, 3), (100, 475, 4), (100, 600, 6), (225, 725, 5), (350, 850, 5),
                         (475, 975, 5), (600, 1000, 5), (725, 1000, 3), (850, 1000, 2)]),
        ([("c", 100), ("c", 5000)], 50, 25, [(100, 150, 1), (4900, 5000, 1)]),
        # The next centre (1100) covers nothing: row 1 lies in no window.
        ([("c", 100), ("c", 1000)], 10, 1000, [(100, 110, 1)]),
        ([("c", 100), ("c", 200), ("c", 300)], 50, 100, [(100, 150, 1), (150, 250, 1), (250, 300, 1)]),
        ([("c", 100), ("c", 110)], 1000, 10, [(100, 110, 2)]),
        ([("c", 7), ("c", 7), ("c", 7)], 5, None, [(7, 7, 3)]),
    ],
    ids=["ten", "far", "lost-row", "three", "repeat", "one-position"],
)
def test_worked_windows(tmp_path, sites, ext, step, expected):
    X = np.eye(len(sites), 12, dtype=np.uint8)
    path = write_rule_file(tmp_path, X, sites)
    got, _ = summaries(path, 12, extension=ext, step=step)
    assert [(s, e, k) for _, s, e, k in got] == expected
    assert got == [(l, s, e, len(r)) for l, s, e, r in windows(sites, ext, step or max(ext // 2, 1))]


def test_windows_match_reference_on_random_sites(tmp_path):
    """Labels with strand and haplotype suffixes, unsorted rows, repeated
    positions: windows and their rows as the NumPy statement builds them."""
    rng = np.random.default_rng(5)
    labels = ["2", "chr1_1", "chr1_2", "X+", "X-", " 2 ", "chr1"]
    n = 60
    sites = [(labels[rng.integers(len(labels))], int(rng.integers(1, 40)) * 50) for _ in range(n)]
    sites[:3] = [(" 2 ", 900), ("chr1_2", 50), ("X-", 300)]
    X = np.zeros((n, 64), np.uint8)
    X[np.arange(n), np.arange(n)] = 1  # row r marks sample r alone
    path = write_rule_file(tmp_path, X, sites)
    y = np.zeros(64)
    for ext, step in [(120, 60), (400, 35), (1, None), (10**6, None)]:
        ref = windows(sites, ext, step or max(ext // 2, 1))
        got, res = summaries(path, 64, extension=ext, step=step)
        assert got == [(l, s, e, len(r)) for l, s, e, r in ref]
        # First-met label order: 2, then chr1, then X.
        assert list(dict.fromkeys(l for l, *_ in ref)) == ["2", "chr1", "X"]
        # Every window's rows, in window order: with a constant y every rule
        # scores 0 and the best single row is the window's first.
        one = BRAMBLET(path, y, max_pick=1, extension=ext, step=step, enforce_feature_exclusion=False)
        assert [w[6] for w in one] == [[r[0]] for *_, r in ref]


def test_sidecar_choice(tmp_path):
    """Only the file's own .bin.site: one ALL window in the beam scans,
    chromosome windows in the rule scan; a .site.tsv beside it gives
    chromosome windows to both."""
    rng = np.random.default_rng(2)
    X = (rng.random((6, 20)) < 0.5).astype(np.uint8)
    sites = [("1", 100), ("1", 200), ("2", 100), ("2", 5000), ("1", 300), ("2", 150)]
    path = write_rule_file(tmp_path, X, sites, sidecar=".bin.site")
    y = (rng.random(20) < 0.5).astype(np.uint8)
    for fn, yy in [(MCC, y), (CORR, y.astype(np.float64))]:
        res = fn(path, yy, extension=100, return_window_results=True)
        assert res[2:7] == ("ALL", 0, 0, 6, 1)
        assert [w[:5] for w in res[7]] == [(1, "ALL", 0, 0, 6)]
    br = BRAMBLET(path, y.astype(np.float64), extension=100)
    assert [(w[1], w[2], w[3]) for w in br] == [(l, s, e) for l, s, e, _ in windows(sites, 100, 50)]

    write_rule_file(tmp_path, X, sites, sidecar=".site.tsv")
    got, _ = summaries(path, 20, extension=100)
    assert got == [(l, s, e, len(r)) for l, s, e, r in windows(sites, 100, 50)]


def test_no_sidecar_is_one_all_window(tmp_path):
    rng = np.random.default_rng(4)
    X = (rng.random((5, 30)) < 0.5).astype(np.uint8)
    path = write_rule_file(tmp_path, X)
    y = (rng.random(30) < 0.5).astype(np.uint8)
    res = MCC(path, y, return_window_results=True)
    assert res[2:7] == ("ALL", 0, 0, 5, 1)
    assert (res[0], res[1]) == kelpra.beam_search_and_binary_mcc_bin(path, y, beam_width=5)
    assert res[7] == [(1, "ALL", 0, 0, 5, res[1], res[0])]


@pytest.mark.parametrize("fn", ["mcc", "corr", "bramblet"])
def test_checks_before_the_file(tmp_path, fn):
    missing = str(tmp_path / "none.bin")
    y = np.zeros(4)
    call = {"mcc": lambda **k: MCC(missing, y.astype(np.uint8), **k),
            "corr": lambda **k: CORR(missing, y, **k),
            "bramblet": lambda **k: BRAMBLET(missing, y, **k)}[fn]
    name = {"mcc": "beam_scan_windows_binary_mcc_bin", "corr": "beam_scan_windows_continuous_corr_bin",
            "bramblet": "bramblet_scan_windows_bin"}[fn]
    kind = ValueError if fn == "bramblet" else RuntimeError
    with pytest.raises(kind, match=f"^{name}: extension must be > 0$"):
        call(extension=0)
    with pytest.raises(kind, match=f"^{name}: step must be > 0$"):
        call(step=0)
    with pytest.raises(OverflowError):
        call(step=-1)
    # the file is read only after both checks
    with pytest.raises(RuntimeError, match="failed to (open|read)"):
        call(extension=1)


def test_step_and_extension_beyond_the_signed_range(tmp_path):
    """A step read as negative searches the first centre only (the centre
    never moves back); an extension read as negative leaves each chromosome
    one window over all its rows, ending one past its last position."""
    sites = [("c", 100), ("c", 200), ("c", 300), ("d", 5)]
    path = write_rule_file(tmp_path, np.eye(4, 12, dtype=np.uint8), sites)
    got, _ = summaries(path, 12, extension=50, step=2**64 - 1)
    assert got == [("c", 100, 150, 1), ("d", 5, 5, 1)]
    got, _ = summaries(path, 12, extension=2**63, step=10)
    assert got == [("c", 100, 301, 3), ("d", 5, 6, 1)]


def test_docstrings():
    assert MCC.__text_signature__ == CORR.__text_signature__ == (
        "(bin_path, y, max_pick=3, beam_width=5, extension=50000, step=None, return_window_results=False)")
    assert MCC.__doc__.startswith("Run MCC-based AND beam search over chromosome windows derived from site metadata.")
    assert CORR.__doc__.startswith("Run abs-correlation-based AND beam search over chromosome windows.\n\nReturns:\n")
    assert "\n- best score (abs corr)\n" in CORR.__doc__ and "\n- best score\n" in MCC.__doc__
    assert BRAMBLET.__text_signature__ == ("(bin_path, y_train, response='continuous', max_pick=3, beam_width=5, "
                                           "extension=50000, step=None, enforce_feature_exclusion=True)")
