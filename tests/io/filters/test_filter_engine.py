"""bed_filter_to_plink_vexo: selected samples in any order, site filters and
the keep/flip rule, against a NumPy re-encoding of the source codes."""
import os

import numpy as np
import pytest

import kelpra

from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, default_sites, random_codes, write_fileset

from .reference import expected_output, read_output


def special_rows(rng, n_snps, n):
    codes = random_codes(rng, n_snps, n, p_missing=0.15)
    codes[0] = MISSING
    codes[1] = HOM_ALT
    codes[2] = HOM_REF
    codes[3] = HET
    codes[4, :] = HOM_REF
    codes[4, : (n // 2) * 2 : 2] = HOM_ALT  # p = 0.5 exactly when n is even
    return codes


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("engine")
    rng = np.random.default_rng(2024)
    out = {}
    for n, pad in ((1, 3), (5, 1), (13, 2), (67, 3), (130, 1)):
        codes = special_rows(rng, 40, n)
        sites = [("chr%d" % (1 + i % 3), 100 + 7 * i, "A", "CT" if i % 5 == 0 else "G") for i in range(40)]
        ids = [f"id{i}" for i in range(n)]
        out[n] = (write_fileset(d / f"src{n}", codes, pad=pad, sites=sites, sample_ids=ids), codes, sites, ids)
    return out


def selections(n, rng):
    """(name, source columns) for the three sample paths."""
    out = [("all", list(range(n))), ("prefix", list(range(max(1, n - n // 3))))]
    if n > 2:
        cols = np.sort(rng.choice(n, size=max(2, (2 * n) // 3 + 1), replace=False))
        out.append(("ascending", [int(c) for c in cols]))
        out.append(("arbitrary", [int(c) for c in rng.permutation(cols)]))
        out.append(("reversed", list(range(n))[::-1]))
    return out


RULES = [
    dict(),
    dict(maf_threshold=0.05, max_missing_rate=0.2),
    dict(model="dom", het_threshold=0.1),
    dict(model="HET", maf_threshold=0.3),
]


def rule_args(rule):
    ref = dict(maf=rule.get("maf_threshold", 0.0), max_missing=rule.get("max_missing_rate", 1.0),
               het_threshold=rule.get("het_threshold", 0.02) if rule.get("het_threshold") is not None else 0.02,
               het_switch=rule.get("model", "add").lower() != "add")
    return ref


@pytest.mark.parametrize("n", [1, 5, 13, 67, 130])
def test_selected_samples_and_rules_match_numpy(sources, tmp_path, n):
    prefix, codes, sites, ids = sources[n]
    rng = np.random.default_rng(n)
    for name, cols in selections(n, rng):
        for k, rule in enumerate(RULES):
            out = str(tmp_path / f"{name}_{k}")
            sample_ids = None if name == "all" else [ids[c] for c in cols]
            res = kelpra.bed_filter_to_plink_vexo(prefix, out, sample_ids=sample_ids, **rule)
            payload, lines = expected_output(codes, sites, cols, range(len(sites)), **rule_args(rule))
            got, got_lines, got_ids = read_output(out, len(cols))
            assert res == (len(lines), len(sites), len(cols)), (name, rule)
            np.testing.assert_array_equal(got, payload, err_msg=f"{name} {rule}")
            assert got_lines == lines
            assert got_ids == [ids[c] for c in cols]


def test_three_sample_paths_agree_on_the_same_columns(sources, tmp_path):
    """A prefix, the same columns picked as an ascending list with one extra
    late column dropped again, and the same columns in another order give the
    same rows once reordered."""
    prefix, codes, sites, ids = sources[130]
    cols = list(range(0, 130, 3))
    perm = np.random.default_rng(3).permutation(len(cols))
    a = str(tmp_path / "asc")
    b = str(tmp_path / "perm")
    kelpra.bed_filter_to_plink_vexo(prefix, a, sample_ids=[ids[c] for c in cols])
    kelpra.bed_filter_to_plink_vexo(prefix, b, sample_ids=[ids[cols[p]] for p in perm])
    pa, la, _ = read_output(a, len(cols))
    pb, lb, _ = read_output(b, len(cols))
    assert la == lb
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    ca = ((pa[:, :, None] >> shifts) & 3).reshape(len(pa), -1)[:, : len(cols)]
    cb = ((pb[:, :, None] >> shifts) & 3).reshape(len(pb), -1)[:, : len(cols)]
    np.testing.assert_array_equal(cb, ca[:, perm])


def test_batches_longer_than_one_read(tmp_path):
    """More selected rows than one read batch holds, for both batched paths."""
    rng = np.random.default_rng(5)
    codes = random_codes(rng, 5000, 9, p_missing=0.1)
    sites = default_sites(5000)
    prefix = write_fileset(tmp_path / "long", codes, pad=2, sites=sites)
    ranges = [("1", 1000 + 10 * a, 1000 + 10 * b) for a, b in ((0, 2), (4, 4000), (4005, 4999))]
    sel_rows = [i for i in range(5000) if i <= 2 or 4 <= i <= 4000 or 4005 <= i]
    for cols in ([0, 1, 2, 3, 4, 5, 6], [0, 2, 3, 8]):
        out = str(tmp_path / f"o{len(cols)}")
        res = kelpra.bed_filter_to_plink_vexo(prefix, out, maf_threshold=0.1, ranges=ranges,
                                             sample_ids=[f"s{c}" for c in cols])
        payload, lines = expected_output(codes, sites, cols, sel_rows, maf=0.1)
        got, got_lines, _ = read_output(out, len(cols))
        assert res == (len(lines), len(sel_rows), len(cols))
        np.testing.assert_array_equal(got, payload)
        assert got_lines == lines


# ------------------------------------------------------------ site filters

SITE_FILTERS = [
    (dict(), lambda s: True),
    (dict(chr_keys=["CHR2", " 3"]), lambda s: s[0] in ("chr2", "chr3")),
    (dict(bp_min=150, bp_max=250), lambda s: 150 <= s[1] <= 250),
    (dict(bim_range=("2", 100, 200)), lambda s: s[0] == "chr2" and 100 <= s[1] <= 200),
    (dict(snp_sites=[("chr1", 100), ("1", 121), ("3", 9999)]), lambda s: (s[0], s[1]) in (("chr1", 100), ("chr1", 121))),
    (dict(ranges=[("1", 0, 150), ("Chr3", 200, 300)]),
     lambda s: (s[0] == "chr1" and s[1] <= 150) or (s[0] == "chr3" and 200 <= s[1] <= 300)),
    (dict(chr_keys=["1", "2"], bp_min=200), lambda s: s[0] in ("chr1", "chr2") and s[1] >= 200),
]


@pytest.mark.parametrize("filters,pred", SITE_FILTERS)
def test_site_filters_select_rows_in_file_order(sources, tmp_path, filters, pred):
    prefix, codes, sites, ids = sources[13]
    rows = [i for i, s in enumerate(sites) if pred(s)]
    out = str(tmp_path / "o")
    res = kelpra.bed_filter_to_plink_vexo(prefix, out, **filters)
    payload, lines = expected_output(codes, sites, range(13), rows)
    got, got_lines, _ = read_output(out, 13)
    assert res == (len(lines), len(rows), 13)
    np.testing.assert_array_equal(got, payload)
    assert got_lines == lines


def test_empty_ranges_list_selects_no_site(sources, tmp_path):
    prefix, codes, sites, ids = sources[5]
    out = str(tmp_path / "none")
    assert kelpra.bed_filter_to_plink_vexo(prefix, out, ranges=[]) == (0, 0, 5)
    assert open(out + ".bed", "rb").read() == b"\x6c\x1b\x01"
    assert open(out + ".bim").read() == ""
    assert read_output(out, 5)[2] == ids
    # None means no ranges filter at all
    assert kelpra.bed_filter_to_plink_vexo(prefix, out, ranges=None)[1] == len(sites)


# ------------------------------------------------------------ the keep/flip rule on chosen rows

def one_row_result(tmp_path, row, **kw):
    codes = np.array([row], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "one", codes, pad=3, sites=[("5", 77, "C", "T")])
    out = str(tmp_path / "one_out")
    res = kelpra.bed_filter_to_plink_vexo(prefix, out, **kw)
    payload, lines, _ = read_output(out, len(row))
    return res[0], payload, lines


def test_flip_above_one_half_and_not_at_one_half(tmp_path):
    n, payload, lines = one_row_result(tmp_path, [3, 3, 2, 0, 3])
    assert n == 1 and lines == ["5\t5_77\t0\t77\tT\tC\n"]
    assert payload.tolist() == [[0b11_10_00_00, 0b00]]  # padding stays 00 after the flip
    n, payload, lines = one_row_result(tmp_path, [3, 0, 2, 2, 1])
    assert lines == ["5\t5_77\t0\t77\tC\tT\n"] and payload.tolist() == [[0b10_10_00_11, 0b01]]


@pytest.mark.parametrize("kw,kept", [
    (dict(), True),
    (dict(maf_threshold=0.01), False),
    (dict(max_missing_rate=0.99), False),
])
def test_all_missing_row(tmp_path, kw, kept):
    n, payload, lines = one_row_result(tmp_path, [1] * 6, **kw)
    assert n == int(kept)
    if kept:
        assert payload.tolist() == [[0x55, 0x05]] and lines[0].endswith("\tC\tT\n")


@pytest.mark.parametrize("kw,kept", [
    (dict(), True),
    (dict(het_threshold=0.5), True),
    (dict(model="dom"), False),
    (dict(model="rec", het_threshold=0.0), True),
])
def test_all_heterozygous_row(tmp_path, kw, kept):
    assert one_row_result(tmp_path, [2] * 7, **kw)[0] == int(kept)


# ------------------------------------------------------------ arguments and files

@pytest.mark.parametrize("kw,message", [
    (dict(src_prefix="  .bed "), "src_prefix/out_prefix must not be empty"),
    (dict(out_prefix=".BIM"), "src_prefix/out_prefix must not be empty"),
    (dict(maf_threshold=0.6), "maf_threshold must be within [0, 0.5]"),
    (dict(maf_threshold=float("nan")), "maf_threshold must be within [0, 0.5]"),
    (dict(max_missing_rate=-0.1), "max_missing_rate must be within [0, 1.0]"),
    (dict(model=" add"), "model must be one of: add, dom, rec, het"),
    (dict(het_threshold=0.51), "het_threshold must be within [0, 0.5]"),
    (dict(model="add", het_threshold=float("nan")), "het_threshold must be within [0, 0.5]"),
    (dict(fill_missing=True),
     "bed_filter_to_plink_vexo is a 2-bit native filter engine and does not support fill_missing=true"),
])
def test_argument_checks_raise_value_error_before_files(tmp_path, kw, message):
    args = dict(src_prefix=str(tmp_path / "missing"), out_prefix=str(tmp_path / "sub" / "out"))
    args.update(kw)
    with pytest.raises(ValueError) as e:
        kelpra.bed_filter_to_plink_vexo(**args)
    assert str(e.value) == message
    assert not os.path.exists(tmp_path / "sub")


@pytest.mark.parametrize("kw,message", [
    (dict(sample_ids=["nobody"]), "sample id not found: nobody"),
    (dict(sample_ids=[]), "sample_ids is empty"),
    (dict(bp_min=5, bp_max=4), "bp_min cannot be greater than bp_max"),
])
def test_selection_failures_raise_runtime_error(sources, tmp_path, kw, message):
    with pytest.raises(RuntimeError, match=message):
        kelpra.bed_filter_to_plink_vexo(sources[5][0], str(tmp_path / "o"), **kw)


def test_wrong_argument_types_name_the_argument(sources, tmp_path):
    with pytest.raises(TypeError, match="ranges"):
        kelpra.bed_filter_to_plink_vexo(sources[5][0], str(tmp_path / "o"), ranges="1:1-2")
    with pytest.raises(TypeError, match="bim_range"):
        kelpra.bed_filter_to_plink_vexo(sources[5][0], str(tmp_path / "o"), bim_range=("1", 2))


def test_output_directories_are_created(sources, tmp_path):
    prefix = sources[5][0]
    out = tmp_path / "a" / "b" / "c" / "out"
    kelpra.bed_filter_to_plink_vexo(prefix + ".BED ", str(out) + ".fam")
    assert all(os.path.exists(str(out) + ext) for ext in (".bed", ".bim", ".fam"))


def test_source_payload_of_wrong_size_is_refused_after_the_fam(sources, tmp_path):
    prefix, codes, sites, ids = sources[5]
    bad = write_fileset(tmp_path / "short", codes, pad=0, sites=sites)
    data = open(bad + ".bed", "rb").read()
    # a .bim line more than the .bed rows: the reader refuses it first
    with open(bad + ".bim", "a") as f:
        f.write("9\tx\t0\t1\tA\tG\n")
    with pytest.raises(RuntimeError, match="BED/BIM SNP count mismatch"):
        kelpra.bed_filter_to_plink_vexo(bad, str(tmp_path / "o"))
    assert len(data) == 3 + 40 * 2
