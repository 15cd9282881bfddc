"""Sample and site selection, site filters and name normalisation."""
import pytest

IDS = ["a", "b", "c", "b", "d"]
PAIRS = [("1", 100), ("1", 200), ("chr1", 150), ("2", 100), ("1", 200), ("X", 5)]


@pytest.fixture
def SITES(tf):
    # SiteInfo objects of the test module (each module has its own class)
    return [tf.SiteInfo(c, p, "A", "G") for c, p in PAIRS]


# ------------------------------------------------------------ samples

@pytest.mark.parametrize(
    "ids, indices, expect",
    [
        (None, None, ([0, 1, 2, 3, 4], IDS)),
        (None, [2, 0], ([2, 0], ["c", "a"])),
        (["b", "a"], None, ([3, 0], ["b", "a"])),  # an ID held twice names its last column
        (["d"], None, ([4], ["d"])),
    ],
)
def test_select_samples(tf, ids, indices, expect):
    assert tf.io_select_samples(IDS, ids, indices) == expect


@pytest.mark.parametrize(
    "ids, indices, message",
    [
        (["a"], [0], "Provide only one of sample_ids or sample_indices"),
        (None, [], "sample_indices is empty"),
        ([], None, "sample_ids is empty"),
        (None, [1, 5], "sample index out of range: 5"),
        (None, [1, 1], "duplicate sample index: 1"),
        (None, [9, 9], "sample index out of range: 9"),  # range test first
        (["a", "z"], None, "sample id not found: z"),
        (["a", "A"], None, "sample id not found: A"),
        (["b", "b"], None, "duplicate sample id: b"),
        ([" a"], None, "sample id not found:  a"),
    ],
)
def test_select_samples_failures(tf, ids, indices, message):
    with pytest.raises(RuntimeError) as e:
        tf.io_select_samples(IDS, ids, indices)
    assert str(e.value) == message


# ------------------------------------------------------------ sites

@pytest.mark.parametrize(
    "kwargs, expect",
    [
        ({}, None),
        ({"snp_range": (0, 6)}, [0, 1, 2, 3, 4, 5]),
        ({"snp_range": (2, 4)}, [2, 3]),
        ({"snp_indices": [5, 0, 3]}, [5, 0, 3]),
        ({"bim_range": ("1", 150, 200)}, [1, 4]),
        ({"bim_range": ("1", 200, 200)}, [1, 4]),
        ({"bim_range": ("chr1", 1, 1000)}, [2]),  # exact names
        ({"bim_range": ("3", 1, 10)}, []),
        ({"snp_sites": [("1", 200), ("X", 5), ("1", 200)]}, [1, 4, 5, 1, 4]),
        # the filter narrows a selection, or picks rows in file order
        ({"snp_indices": [5, 0, 2, 1], "chr_keys": ["1"]}, [0, 2, 1]),
        ({"chr_keys": ["chr1", " 1"]}, [0, 1, 2, 4]),
        ({"chr_keys": ["chr"]}, None),  # normalises to nothing: no filter
        ({"bp_min": 150}, [1, 2, 4]),
        ({"bp_min": 100, "bp_max": 100}, [0, 3]),
        ({"ranges": [("chr1", 1, 100), ("x", 5, 5)]}, [0, 5]),
        ({"ranges": []}, None),
        ({"bp_max": 120, "ranges": [("1", 1, 1000)]}, [0]),
    ],
)
def test_select_sites(tf, SITES, kwargs, expect):
    assert tf.io_select_sites(SITES, **kwargs) == expect


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"snp_range": (0, 1), "snp_indices": [0]}, "Provide only one of snp_range, snp_indices, bim_range, or snp_sites"),
        ({"snp_range": (5, 5)}, "invalid snp_range: (5, 5)"),
        ({"snp_range": (0, 7)}, "invalid snp_range: (0, 7)"),
        ({"snp_indices": []}, "snp_indices is empty"),
        ({"snp_indices": [3, 3]}, "duplicate snp index: 3"),
        ({"snp_indices": [6]}, "snp index out of range: 6"),
        ({"bim_range": ("1", 5, 4)}, "bim_range start > end"),
        ({"snp_sites": []}, "snp_sites is empty"),
        ({"snp_sites": [("1", 100), ("1", 101)]}, "snp site not found: (1, 101)"),
        ({"snp_sites": [("chr1", 100)]}, "snp site not found: (chr1, 100)"),
        ({"bp_min": 5, "bp_max": 4}, "bp_min cannot be greater than bp_max"),
        ({"ranges": [("1", 1, 2), ("1", 3, 2)]}, "One range has start > end"),
    ],
)
def test_select_sites_failures(tf, SITES, kwargs, message):
    with pytest.raises(RuntimeError) as e:
        tf.io_select_sites(SITES, **kwargs)
    assert str(e.value) == message


def test_site_filter_members(tf, SITES):
    match, empty, given = tf.io_site_filter(SITES, snp_sites=[("chr1", 200), ("x", 5)])
    assert match == [False, True, False, False, True, True] and not empty and not given
    match, *_ = tf.io_site_filter(SITES, bim_range=("CHR1", 120, 200))
    assert match == [False, True, True, False, True, False]
    with pytest.raises(RuntimeError, match="^bim_range start cannot be greater than end$"):
        tf.io_site_filter(SITES, bim_range=("1", 2, 1))


def test_empty_ranges_list_is_told_apart_from_none(tf, SITES):
    match, empty, given = tf.io_site_filter(SITES, ranges=[])
    assert all(match) and empty and given
    match, empty, given = tf.io_site_filter(SITES)
    assert all(match) and empty and not given
    _, _, given = tf.io_site_filter(SITES, ranges=[("1", 1, 2)])
    assert given


# ------------------------------------------------------------ names

@pytest.mark.parametrize(
    "kind, text, expect",
    [
        ("chrom", "chr1", "1"),
        ("chrom", "CHR1", "1"),
        ("chrom", " 1 ", "1"),
        ("chrom", "chrX", "X"),
        ("chrom", "chr x", "X"),
        ("chrom", "chromosome2", "OMOSOME2"),
        ("chrom", "\u00a0chrMT\u2003", "MT"),
        ("chrom", "ch", "CH"),
        ("prefix", "data/panel.BED ", "data/panel"),
        ("prefix", "panel.bedx", "panel.bedx"),
        ("prefix", " a.b.Fam", "a.b"),
        ("prefix", ".bim", ""),
        ("cut", "x.bed.bed", "x.bed"),
        ("cut", "x.Bim", "x"),
        ("cut", "x.FAM", "x"),
        ("cut", " x.bed ", " x.bed "),
        ("cut", ".bed", ""),
    ],
)
def test_names(tf, kind, text, expect):
    assert tf.io_names(kind, text) == expect
