"""bed_mmap_filter_to_plink_vexo and bed_filter_stream_to_plink_vexo: every
sample, every row through the keep/flip rule, against NumPy and against
bed_filter_to_plink_vexo on the same fileset."""
import os

import numpy as np
import pytest

import kelpra

from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, default_sites, random_codes, write_fileset

from .reference import expected_output, read_output


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("mmap")
    rng = np.random.default_rng(77)
    out = {}
    for n, m, pad in ((3, 300, 3), (8, 20, 0), (13, 700, 1), (130, 150, 2)):
        codes = random_codes(rng, m, n, p_missing=0.2)
        codes[0] = MISSING
        codes[1] = HET
        codes[2] = HOM_ALT
        codes[3, :] = HOM_ALT
        codes[3, 0] = HOM_REF
        sites = default_sites(m, alleles=("T", "A"))
        out[n] = (write_fileset(d / f"s{n}", codes, pad=pad, sites=sites), codes, sites)
    return out


@pytest.mark.parametrize("n", [3, 8, 13, 130])
@pytest.mark.parametrize("rule", [dict(), dict(maf_threshold=0.1, max_missing_rate=0.3), dict(het_threshold=0.2)])
def test_three_routes_match_numpy_and_each_other(sources, tmp_path, n, rule):
    prefix, codes, sites = sources[n]
    het = rule.get("het_threshold", 0.0)
    ref = dict(maf=rule.get("maf_threshold", 0.0), max_missing=rule.get("max_missing_rate", 1.0),
               het_threshold=het, het_switch=het > 0)
    payload, lines = expected_output(codes, sites, range(n), range(len(sites)), **ref)

    res = kelpra.bed_mmap_filter_to_plink_vexo(prefix, str(tmp_path / "m"), block_rows=100, **rule)
    assert res == (len(lines), len(sites), n, -(-len(sites) // 100))
    got, got_lines, _ = read_output(tmp_path / "m", n)
    np.testing.assert_array_equal(got, payload)
    assert got_lines == lines

    model = "dom" if het > 0 else None
    kw = dict(rule, model=model, het_threshold=het if het > 0 else None)
    assert kelpra.bed_filter_stream_to_plink_vexo(prefix, str(tmp_path / "s"), **kw) == (len(lines), len(sites), n)
    got_s, got_s_lines, _ = read_output(tmp_path / "s", n)
    np.testing.assert_array_equal(got_s, payload)  # unused bit pairs are 00 on every route
    assert got_s_lines == lines

    kelpra.bed_filter_to_plink_vexo(prefix, str(tmp_path / "f"), **kw)
    assert open(tmp_path / "f.bed", "rb").read() == open(tmp_path / "m.bed", "rb").read()
    assert open(tmp_path / "f.bim").read() == open(tmp_path / "m.bim").read()
    assert open(tmp_path / "f.fam").read() == open(tmp_path / "s.fam").read() == open(tmp_path / "m.fam").read()


@pytest.mark.parametrize("block_rows,parallel", [(0, True), (1, False), (127, True), (128, True), (512, True),
                                                 (513, False), (8192, True)])
def test_blocks_and_parallel_do_not_change_the_output(sources, tmp_path, block_rows, parallel):
    prefix, codes, sites = sources[13]
    out = str(tmp_path / "o")
    res = kelpra.bed_mmap_filter_to_plink_vexo(prefix, out, maf_threshold=0.05, block_rows=block_rows,
                                               parallel=parallel)
    assert res[1:] == (700, 13, -(-700 // max(1, block_rows)))
    payload, lines = expected_output(codes, sites, range(13), range(700), maf=0.05)
    got, got_lines, _ = read_output(out, 13)
    np.testing.assert_array_equal(got, payload)
    assert got_lines == lines


@pytest.mark.parametrize("value", ["y", " ON ", "1", "banana"])
def test_pretouch_switch_leaves_the_output_alone(sources, tmp_path, monkeypatch, value):
    prefix = sources[130][0]
    kelpra.bed_mmap_filter_to_plink_vexo(prefix, str(tmp_path / "plain"), block_rows=64)
    monkeypatch.setenv("KELPRA_BED_MMAP_PRETOUCH", value)
    for parallel in (True, False):
        out = str(tmp_path / f"t{parallel}")
        kelpra.bed_mmap_filter_to_plink_vexo(prefix, out, block_rows=64, parallel=parallel)
        assert open(out + ".bed", "rb").read() == open(tmp_path / "plain.bed", "rb").read()


def test_all_missing_site_is_kept_by_the_mmap_filter_as_missing_codes(sources, tmp_path):
    prefix, codes, sites = sources[13]
    kelpra.bed_mmap_filter_to_plink_vexo(prefix, str(tmp_path / "o"))
    got, lines, _ = read_output(tmp_path / "o", 13)
    assert got[0].tolist() == [0x55, 0x55, 0x55, 0x01]
    assert lines[0] == "1\t1_1000\t0\t1000\tT\tA\n"
    # site 3 (one 00, the rest 11) is written flipped
    assert lines[3] == "1\t1_1030\t0\t1030\tA\tT\n"


def test_stream_filter_het_switch_follows_the_model(sources, tmp_path):
    prefix, codes, sites = sources[8]
    base = kelpra.bed_filter_stream_to_plink_vexo(prefix, str(tmp_path / "a"))
    dom = kelpra.bed_filter_stream_to_plink_vexo(prefix, str(tmp_path / "d"), model="Dom")
    assert base[1] == dom[1] == 20
    assert "1\t1_1010\t0\t1010\tT\tA\n" in read_output(tmp_path / "a", 8)[1]
    assert "1\t1_1010\t0\t1010\tT\tA\n" not in read_output(tmp_path / "d", 8)[1]
    # the memory-mapped filter has no heterozygosity band by default
    kelpra.bed_mmap_filter_to_plink_vexo(prefix, str(tmp_path / "m"))
    assert "1\t1_1010\t0\t1010\tT\tA\n" in read_output(tmp_path / "m", 8)[1]


@pytest.mark.parametrize("fn,kw,message", [
    ("bed_mmap_filter_to_plink_vexo", dict(src_prefix=" "), "src_prefix/out_prefix must not be empty"),
    ("bed_mmap_filter_to_plink_vexo", dict(maf_threshold=-1.0), "maf_threshold must be within [0, 0.5]"),
    ("bed_mmap_filter_to_plink_vexo", dict(max_missing_rate=2.0), "max_missing_rate must be within [0, 1.0]"),
    ("bed_mmap_filter_to_plink_vexo", dict(het_threshold=0.75), "het_threshold must be within [0, 0.5]"),
    ("bed_filter_stream_to_plink_vexo", dict(model="additive"), "model must be one of: add, dom, rec, het"),
    ("bed_filter_stream_to_plink_vexo", dict(het_threshold=float("nan")), "het_threshold must be within [0, 0.5]"),
])
def test_argument_checks(tmp_path, fn, kw, message):
    args = dict(src_prefix=str(tmp_path / "nothing"), out_prefix=str(tmp_path / "new" / "o"))
    args.update(kw)
    with pytest.raises(ValueError) as e:
        getattr(kelpra, fn)(**args)
    assert str(e.value) == message
    assert not os.path.exists(tmp_path / "new")


def test_missing_source_is_a_runtime_error(tmp_path):
    for fn in (kelpra.bed_mmap_filter_to_plink_vexo, kelpra.bed_filter_stream_to_plink_vexo):
        with pytest.raises(RuntimeError):
            fn(str(tmp_path / "nothing"), str(tmp_path / "o"))


def test_source_without_sites(tmp_path):
    prefix = write_fileset(tmp_path / "empty", np.zeros((0, 6), np.uint8), sites=[])
    assert kelpra.bed_mmap_filter_to_plink_vexo(prefix, str(tmp_path / "m")) == (0, 0, 6, 0)
    assert kelpra.bed_filter_stream_to_plink_vexo(prefix, str(tmp_path / "s")) == (0, 0, 6)
    assert kelpra.bed_filter_to_plink_vexo(prefix, str(tmp_path / "f")) == (0, 0, 6)
    for p in ("m", "s", "f"):
        assert open(tmp_path / f"{p}.bed", "rb").read() == b"\x6c\x1b\x01"
