"""BedChunkReader against a NumPy reading of the .bed bytes and the reference
row rule: selections, filters, windowed mapping and prepared chunks."""
import numpy as np
import pytest

import kelpra
from tests.io import plinkfix
from tests.io.formats.helpers import expected, read_all


@pytest.fixture(scope="module")
def fileset(tmp_path_factory):
    rng = np.random.default_rng(7)
    codes = plinkfix.random_codes(rng, 80, 23, p_missing=0.12)
    codes[5] = plinkfix.MISSING
    codes[6] = plinkfix.HOM_ALT
    sites = [("1" if i < 40 else "chr3", 100 + 5 * i, "A", "T") for i in range(80)]
    prefix = plinkfix.write_fileset(tmp_path_factory.mktemp("bed") / "f", codes, pad=3, sites=sites)
    return prefix, plinkfix.dosages(codes), sites


CASES = [
    dict(),
    dict(fill_missing=False),
    dict(maf_threshold=0.2, max_missing_rate=0.1),
    dict(model="rec", het_threshold=0.1),
    dict(sample_indices=list(range(22, -1, -1))),
    dict(sample_ids=["s4", "s1"]),
    dict(snp_range=(10, 30)),
    dict(snp_indices=[50, 3, 6, 5, 7]),
    dict(bim_range=("chr3", 300, 400)),
    dict(snp_sites=[("1", 105), ("chr3", 300)]),
    dict(chr_keys=["3"]),
    dict(bp_min=200, bp_max=350, fill_missing=False),
    dict(ranges=[("1", 100, 150), ("3", 480, 600)]),
    dict(mmap_window_mb=1),
    dict(mmap_window_mb=1, sample_indices=[3, 1, 2]),
]


def expected_rows(kw, sites):
    rows = list(range(len(sites)))
    if "snp_range" in kw:
        rows = list(range(*kw["snp_range"]))
    if "snp_indices" in kw:
        rows = kw["snp_indices"]
    if "bim_range" in kw:
        c, a, b = kw["bim_range"]
        rows = [r for r in rows if sites[r][0] == c and a <= sites[r][1] <= b]
    if "snp_sites" in kw:
        rows = [r for r in rows if (sites[r][0], sites[r][1]) in kw["snp_sites"]]
    if "chr_keys" in kw:
        rows = [r for r in rows if sites[r][0] == "chr3"]
    if "bp_min" in kw:
        rows = [r for r in rows if kw["bp_min"] <= sites[r][1] <= kw["bp_max"]]
    if "ranges" in kw:
        rows = [r for r in rows if (sites[r][0] == "1" and sites[r][1] <= 150) or
                (sites[r][0] == "chr3" and 480 <= sites[r][1] <= 600)]
    return rows


@pytest.mark.parametrize("kw", CASES, ids=[str(c) for c in CASES])
@pytest.mark.parametrize("chunk", [1, 9, 1000])
def test_chunks_follow_reference(fileset, kw, chunk):
    prefix, dos, sites = fileset
    ids = plinkfix.fam_ids(prefix)
    reader = kelpra.BedChunkReader(prefix, **kw)
    cols = list(range(23))
    if "sample_indices" in kw:
        cols = kw["sample_indices"]
    if "sample_ids" in kw:
        cols = [ids.index(s) for s in kw["sample_ids"]]
    rows = expected_rows(kw, sites)
    assert reader.sample_ids == [ids[c] for c in cols] and reader.n_samples == len(cols)
    assert reader.n_snps == (len(rows) if set(kw) - {"fill_missing", "maf_threshold", "max_missing_rate", "model",
                                                      "het_threshold", "sample_indices", "sample_ids",
                                                      "mmap_window_mb"} else 80)
    model = kw.get("model", "add")
    want, want_sites = expected(dos, sites, cols, rows, fill=kw.get("fill_missing", True), het=model != "add",
                                maf=kw.get("maf_threshold", 0.0), miss=kw.get("max_missing_rate", 1.0),
                                het_t=kw.get("het_threshold", 0.02))
    got, got_sites, sizes = read_all(reader, chunk)
    assert got_sites == want_sites
    np.testing.assert_array_equal(got, want)
    assert all(s == chunk for s in sizes[:-1])


def test_constructor_errors(fileset):
    prefix = fileset[0]
    for kw, kind, msg in [
        (dict(model="DOM "), ValueError, "model must be one of: add, dom, rec, het"),
        (dict(het_threshold=0.6), ValueError, "het_threshold must be within [0, 0.5]"),
        (dict(mmap_window_mb=2, snp_indices=[1]), ValueError,
         "mmap_window_mb does not support snp_range/snp_indices/bim_range"),
        (dict(mmap_window_mb=0), RuntimeError, "mmap_window_mb must be > 0"),
        (dict(sample_indices=[99]), RuntimeError, "sample index out of range: 99"),
        (dict(snp_indices=[1, 1]), RuntimeError, "duplicate snp index: 1"),
    ]:
        with pytest.raises(kind) as e:
            kelpra.BedChunkReader(prefix, **kw)
        assert str(e.value) == msg
    reader = kelpra.BedChunkReader(prefix, mmap_window_mb=1, chr_keys=["1"])
    with pytest.raises(RuntimeError, match="windowed mmap mode does not support explicit snp index selection"):
        reader.next_chunk(3)
    with pytest.raises(ValueError, match="chunk_size must be > 0"):
        kelpra.BedChunkReader(prefix).next_chunk(0)
    with pytest.raises(ValueError, match="coding must be one of: add, dom, rec, het"):
        kelpra.BedChunkReader(prefix).next_chunk_prepared(3, coding="x")


def prepared_reference(x, coding, fill):
    """Coded, centred row and its frequency; unfilled missing calls are left
    out of the mean and come back as 0."""
    x = np.asarray(x, np.float32)
    obs = x >= 0
    c = x.copy()
    if coding == "dom":
        c = ((np.abs(x - 1) <= 1e-6) | (np.abs(x - 2) <= 1e-6)).astype(np.float32)
    elif coding == "rec":
        c = (np.abs(x - 2) <= 1e-6).astype(np.float32)
    elif coding == "het":
        c = (np.abs(x - 1) <= 1e-6).astype(np.float32)
    mean = c[obs].astype(np.float64).sum() / max(obs.sum(), 1)
    out = np.where(obs, c - np.float32(mean), np.float32(0)).astype(np.float32)
    return out, np.float32(mean * 0.5 if coding == "add" else mean)


def test_prepared_spelled_out(tmp_path):
    codes = np.array([[0, 0, 2, 3]], np.uint8)
    prefix = plinkfix.write_fileset(tmp_path / "p", codes)
    for coding, row, maf in [("add", [-0.75, -0.75, 0.25, 1.25], 0.375), (" DOM ", [-0.5, -0.5, 0.5, 0.5], 0.5),
                             ("rec", [-0.25, -0.25, -0.25, 0.75], 0.25), ("het", [-0.25, -0.25, 0.75, -0.25], 0.25)]:
        g, s, m = kelpra.BedChunkReader(prefix).next_chunk_prepared(5, coding=coding)
        np.testing.assert_array_equal(g, np.array([row], np.float32))
        np.testing.assert_array_equal(m, np.array([maf], np.float32))


@pytest.mark.parametrize("coding", ["add", "dom", "rec", "het"])
@pytest.mark.parametrize("fill", [True, False])
def test_prepared_follows_reference(fileset, coding, fill):
    prefix, dos, sites = fileset
    reader = kelpra.BedChunkReader(prefix, fill_missing=fill)
    want, want_sites = expected(dos, [(c, p, r, a) for c, p, r, a in fileset[2]], fill=fill)
    rows, mafs, got_sites = [], [], []
    while (got := reader.next_chunk_prepared(13, coding=coding)) is not None:
        rows.append(got[0])
        mafs.append(got[2])
        got_sites += [(s.chrom, s.pos) for s in got[1]]
    g = np.concatenate(rows)
    m = np.concatenate(mafs)
    assert got_sites == [(c, p) for c, p, _, _ in want_sites]
    for i in range(len(want)):
        r, f = prepared_reference(want[i], coding, fill)
        np.testing.assert_array_equal(g[i], r)
        assert m[i] == f


def test_prepared_snps_only(tmp_path):
    codes = np.array([[0, 2, 3, 0]] * 4, np.uint8)
    sites = [("1", 1, "A", "G"), ("1", 2, "AT", "G"), ("1", 3, " c ", "t"), ("1", 4, "A", "-")]
    prefix = plinkfix.write_fileset(tmp_path / "s", codes, sites=sites)
    g, s, m = kelpra.BedChunkReader(prefix).next_chunk_prepared(10, snps_only=True)
    assert [x.pos for x in s] == [1, 3]
    g2, s2, m2 = kelpra.BedChunkReader(prefix).next_chunk_prepared(10)
    assert len(s2) == 4
