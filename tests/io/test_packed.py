"""The packed genotype matrix from a PLINK fileset: prepare, load, statistics
scan and byte matrix, against an independent NumPy reading of the .bed bytes."""
import hashlib
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import kelpra

from .plinkfix import (
    MISSING,
    code_counts,
    decode_bed,
    default_sites,
    dosages,
    dummy_fileset,
    plink2_binary,
    random_codes,
    row_stats64,
    write_fileset,
)
from .test_qc_filter import reference as qc_reference

F32 = np.float32


# ------------------------------------------------------------ filesets and references

def special_rows(rng, n):
    """Random rows plus the awkward ones: no calls, monomorphic either way,
    all heterozygous, p exactly 0.5 where n allows."""
    codes = random_codes(rng, 30, n, p_missing=0.15)
    codes[0] = MISSING
    codes[1] = 3
    codes[2] = 0
    codes[3] = 2
    codes[4, :] = MISSING
    codes[4, 0] = 3
    return codes


@pytest.fixture(scope="module")
def filesets(tmp_path_factory):
    """(prefix, codes) of test-made filesets with odd sample counts and set
    padding bits, and of plink2 --dummy filesets when plink2 is installed."""
    d = tmp_path_factory.mktemp("packed")
    rng = np.random.default_rng(99)
    out = []
    for n, pad in ((1, 3), (3, 1), (5, 2), (13, 1), (130, 3), (257, 1), (1003, 2)):
        codes = special_rows(rng, n)
        out.append((write_fileset(d / f"made{n}", codes, pad=pad), codes))
    if plink2_binary():
        for n, m in ((7, 10), (1001, 300)):
            prefix = dummy_fileset(d, f"dummy{n}", n, m, missing=0.05)
            out.append((prefix, decode_bed(prefix)[1]))
    return out


def load_stats32(codes):
    """The float32 statistics of the load and scan paths."""
    miss, het, hom, called, alt = code_counts(codes)
    n = F32(codes.shape[1])
    missing = miss.astype(F32) / n
    c = called.astype(F32)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = alt.astype(F32) / (c + c)
        maf = np.minimum(p, F32(1) - p)
        sd = np.sqrt((p + p) * (F32(1) - p))
        het_share = het.astype(F32) / c
    has = called > 0
    sd = np.where(has & np.isfinite(sd), sd, F32(0))
    return (missing, np.where(has, maf, F32(0)).astype(F32), sd.astype(F32), has & (p > F32(0.5)),
            np.where(has, het_share, F32(0)).astype(F32))


def keep_rule(codes, maf_t=0.0, miss_t=1.0, het_t=0.0, snps_only=False, alleles=None):
    """Keep and flip per row as the preparation decides them."""
    maf_t, miss_t, het_t = float(F32(maf_t)), float(F32(miss_t)), float(F32(het_t))
    miss, het, hom, called, alt = code_counts(codes)
    n = codes.shape[1]
    keep = np.zeros(len(codes), bool)
    flip = np.zeros(len(codes), bool)
    for r in range(len(codes)):
        c = int(called[r])
        if 1 - c / n > miss_t:
            continue
        if c == 0:
            keep[r] = maf_t <= 0
        else:
            h = het[r] / c
            if het_t > 0 and (het_t > h or h > 1 - het_t):
                continue
            p = alt[r] / (2 * c)
            if maf_t > min(p, 1 - p):
                continue
            keep[r], flip[r] = True, p > 0.5
        if snps_only:
            ok = {"A", "C", "G", "T"}
            a, b = alleles[r]
            if a.strip().upper() not in ok or b.strip().upper() not in ok:
                keep[r] = False
    return keep, flip


# ------------------------------------------------------------ load and scan

def test_load_equals_numpy(filesets):
    for prefix, codes in filesets:
        payload, np_codes = decode_bed(prefix)
        assert (np_codes == codes).all()
        packed, missing, maf, sd, n = kelpra.load_bed_2bit_packed(prefix)
        assert n == codes.shape[1] and packed.dtype == np.uint8 and packed.flags.c_contiguous
        np.testing.assert_array_equal(packed, payload)
        r_missing, r_maf, r_sd, _, _ = load_stats32(codes)
        np.testing.assert_array_equal(missing, r_missing)
        np.testing.assert_array_equal(maf, r_maf)
        np.testing.assert_array_equal(sd, r_sd)


def test_scan_equals_numpy(filesets):
    for prefix, codes in filesets:
        missing, maf, sd, flip, het, n = kelpra.scan_bed_2bit_packed_stats(prefix + ".bed")
        assert n == codes.shape[1] and flip.dtype == np.bool_ and het.dtype == np.float32
        for got, want in zip((missing, maf, sd, flip, het), load_stats32(codes)):
            np.testing.assert_array_equal(got, want)


def test_special_rows_statistics(filesets):
    prefix, codes = filesets[3]  # 13 samples
    missing, maf, sd, flip, het, _ = kelpra.scan_bed_2bit_packed_stats(prefix)
    assert (missing[0], maf[0], sd[0], flip[0], het[0]) == (1, 0, 0, False, 0)  # no calls
    assert (maf[1], sd[1], flip[1]) == (0, 0, True)  # all 11
    assert (maf[2], flip[2]) == (0, False) and het[3] == 1 and maf[3] == 0.5 and not flip[3]


def test_bed_of_three_bytes_loads_empty(tmp_path):
    prefix = write_fileset(tmp_path / "no_rows", np.zeros((0, 6), np.uint8))
    packed, missing, maf, sd, n = kelpra.load_bed_2bit_packed(prefix)
    assert packed.shape == (0, 2) and missing.shape == (0,) and n == 6
    out = kelpra.scan_bed_2bit_packed_stats(prefix)
    assert len(out) == 6 and all(a.shape == (0,) for a in out[:5])


def test_load_and_scan_do_not_read_the_bim(tmp_path):
    prefix = write_fileset(tmp_path / "bim_mismatch", np.zeros((4, 6), np.uint8))
    with open(prefix + ".bim", "w") as f:
        f.write("not a bim line\n")
    assert kelpra.load_bed_2bit_packed(prefix)[0].shape == (4, 2)
    assert kelpra.scan_bed_2bit_packed_stats(prefix)[0].shape == (4,)


# ------------------------------------------------------------ prepare

def check_prepared(prefix, codes, result, keep, flip):
    payload, _ = decode_bed(prefix)
    packed, missing, maf, sd, row_flip, site_keep, n, m = result
    assert (m, n) == codes.shape
    np.testing.assert_array_equal(site_keep, keep)
    np.testing.assert_array_equal(packed, payload[keep])
    r_missing, r_maf, r_sd, _, _, _ = row_stats64(codes[keep])
    np.testing.assert_array_equal(missing, (codes[keep] == MISSING).sum(1).astype(F32) / F32(n))
    np.testing.assert_array_equal(maf, r_maf.astype(F32))
    np.testing.assert_array_equal(sd, r_sd.astype(F32))
    np.testing.assert_array_equal(row_flip, flip[keep])
    assert [a.dtype for a in result[:6]] == [np.uint8, F32, F32, F32, np.bool_, np.bool_]


def test_prepare_defaults_keep_every_row(filesets):
    for prefix, codes in filesets:
        result = kelpra.prepare_bed_2bit_packed(prefix)
        keep, flip = keep_rule(codes)
        assert keep.all()
        check_prepared(prefix, codes, result, keep, flip)


@pytest.mark.parametrize(
    "maf_t, miss_t, het_t", [(0.05, 0.1, 0.0), (0.2, 1.0, 0.1), (0.0, 0.5, 0.3), (0.0, 1.0, 0.5), (0.5, 1.0, 0.0)]
)
def test_prepare_thresholds_follow_the_rule(filesets, maf_t, miss_t, het_t):
    for prefix, codes in filesets:
        keep, flip = keep_rule(codes, maf_t, miss_t, het_t)
        if not keep.any():
            with pytest.raises(RuntimeError) as e:
                kelpra.prepare_bed_2bit_packed(prefix, maf_t, miss_t, het_t)
            assert str(e.value) == "No SNPs left after packed BED filtering. Please relax thresholds."
            continue
        result = kelpra.prepare_bed_2bit_packed(prefix, maf_t, miss_t, het_t)
        check_prepared(prefix, codes, result, keep, flip)


def test_prepare_exact_half_and_three_quarters(tmp_path):
    codes = np.array([[0, 3, 2, 2], [3, 3, 2, 0], [2, 2, 0, 3]], dtype=np.uint8)  # p = 0.5, 0.625, 0.5
    prefix = write_fileset(tmp_path / "half", codes)
    _, _, maf, _, flip, keep, _, _ = kelpra.prepare_bed_2bit_packed(prefix)
    assert flip.tolist() == [False, True, False] and maf[1] == F32(0.375)
    # het_threshold 0.5 keeps only rows whose calls are exactly half heterozygous
    keep = kelpra.prepare_bed_2bit_packed(prefix, het_threshold=0.5)[5]
    assert keep.tolist() == [True, False, True]


def test_prepare_snps_only(tmp_path):
    codes = np.array([[0, 3, 2], [0, 3, 2], [0, 3, 2], [0, 3, 2]], dtype=np.uint8)
    sites = [("1", 1, "AT", "G"), ("1", 2, "-", "C"), ("1", 3, "a", "t"), ("1", 4, "C", "N")]
    prefix = write_fileset(tmp_path / "snps", codes, sites=sites)
    with open(prefix + ".bim", "w") as f:  # blanks around the lower-case alleles
        f.write("1 a 0 1 AT G\n1 b 0 2 - C\n1 c 0 3 \u00a0a\u00a0 t\n1 d 0 4 C N\n")
    keep = kelpra.prepare_bed_2bit_packed(prefix, snps_only=True)[5]
    assert keep.tolist() == [False, False, True, False]


@pytest.mark.parametrize(
    "args, message",
    [
        ({"maf_threshold": -0.01}, "maf_threshold must be within [0, 0.5]"),
        ({"maf_threshold": 0.51}, "maf_threshold must be within [0, 0.5]"),
        ({"maf_threshold": math.nan}, "maf_threshold must be within [0, 0.5]"),
        ({"max_missing_rate": 1.01}, "max_missing_rate must be within [0, 1.0]"),
        ({"max_missing_rate": math.nan}, "max_missing_rate must be within [0, 1.0]"),
        ({"het_threshold": -1.0}, "het_threshold must be within [0, 0.5]"),
        ({"het_threshold": math.nan}, "het_threshold must be within [0, 0.5]"),
        ({"maf_threshold": 0.6, "het_threshold": 0.6}, "maf_threshold must be within [0, 0.5]"),
    ],
)
def test_prepare_refuses_bad_thresholds_before_reading(tmp_path, args, message):
    with pytest.raises(ValueError) as e:
        kelpra.prepare_bed_2bit_packed(str(tmp_path / "nothing"), **args)
    assert str(e.value) == message


def test_threshold_bounds_are_inclusive(tmp_path):
    # p = 0.5, half heterozygous, no missing call: kept at every bound
    prefix = write_fileset(tmp_path / "b", np.array([[0, 3, 2, 2]], dtype=np.uint8))
    assert kelpra.prepare_bed_2bit_packed(prefix, 0.5, 0.0, 0.5)[5].tolist() == [True]


def broken(tmp_path, name, codes=None, bed=None, bim=None, fam=None):
    codes = np.zeros((3, 5), np.uint8) if codes is None else codes
    prefix = write_fileset(tmp_path / name, codes)
    for ext, content in ((".bed", bed), (".bim", bim), (".fam", fam)):
        if content is not None:
            mode = "wb" if isinstance(content, bytes) else "w"
            with open(prefix + ext, mode) as f:
                f.write(content)
    return prefix


@pytest.mark.parametrize(
    "name, kwargs, prepare_msg, load_msg",
    [
        ("empty_fam", {"fam": ""}, "no samples found in PLINK input", "no samples found in PLINK input"),
        ("empty_bim", {"bim": ""}, "no SNP sites found in PLINK BIM input", None),
        ("bad_magic", {"bed": b"\x6c\x1b\x00" + bytes(6)}, "Only SNP-major BED supported",
         "Only SNP-major BED supported"),
        ("two_byte_bed", {"bed": b"\x6c\x1b"}, "BED too small", "BED too small"),
        ("empty_bed", {"bed": b""}, "BED too small", "BED too small"),
        ("one_byte_too_many", {"bed": b"\x6c\x1b\x01" + bytes(7)},
         "invalid BED payload length: data_len=7, bytes_per_snp=2",
         "invalid BED payload length: data_len=7, bytes_per_snp=2"),
        ("header_only_bed", {"bed": b"\x6c\x1b\x01"}, "BED/BIM SNP count mismatch: bed=0, bim=3", None),
        ("bad_fam_line", {"fam": "a b\nlonely\n"}, "Malformed FAM line: lonely", "Malformed FAM line: lonely"),
    ],
)
def test_file_failures(tmp_path, name, kwargs, prepare_msg, load_msg):
    prefix = broken(tmp_path, name, **kwargs)
    with pytest.raises(RuntimeError) as e:
        kelpra.prepare_bed_2bit_packed(prefix)
    assert str(e.value) == prepare_msg
    for fn in (kelpra.load_bed_2bit_packed, kelpra.scan_bed_2bit_packed_stats):
        if load_msg is None:
            fn(prefix)
        else:
            with pytest.raises(RuntimeError) as e:
                fn(prefix)
            assert str(e.value) == load_msg


def test_bad_bim_position_is_an_error_of_prepare(tmp_path):
    prefix = broken(tmp_path, "bad_position", bim="1 a 0 1 A G\n1 b 0 1.5 A G\n1 c 0 3 A G\n")
    with pytest.raises(RuntimeError) as e:
        kelpra.prepare_bed_2bit_packed(prefix)
    assert str(e.value) == f"Invalid BIM position at {prefix}.bim:2: 1.5"


def test_missing_bed_names_the_file(tmp_path):
    prefix = broken(tmp_path, "no_bed")
    os.remove(prefix + ".bed")
    for fn in (kelpra.prepare_bed_2bit_packed, kelpra.load_bed_2bit_packed, kelpra.scan_bed_2bit_packed_stats):
        with pytest.raises(RuntimeError) as e:
            fn(prefix)
        assert str(e.value) == f"failed to open {prefix}.bed: No such file or directory (os error 2)"


def test_missing_fam_gives_os_text(tmp_path):
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        kelpra.prepare_bed_2bit_packed(str(tmp_path / "none"))


@pytest.mark.parametrize("suffix", [".BED", ".bim", ".Fam", ""])
def test_prefix_suffix_is_cut(tmp_path, suffix):
    codes = np.array([[0, 2, 3]], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "x", codes)
    for fn in (kelpra.prepare_bed_2bit_packed, kelpra.load_bed_2bit_packed, kelpra.scan_bed_2bit_packed_stats,
               kelpra.load_bed_u8_matrix):
        fn(prefix + suffix)
    prefix2 = write_fileset(tmp_path / "y.bed", codes)  # a prefix that itself ends in .bed
    assert kelpra.prepare_bed_2bit_packed(prefix2 + ".bed")[6] == 3
    with pytest.raises(RuntimeError, match=r"os error 2"):
        kelpra.prepare_bed_2bit_packed(prefix2)  # cut once: looks for y.fam


def test_wrong_argument_types():
    with pytest.raises(TypeError, match="^argument 'prefix'"):
        kelpra.prepare_bed_2bit_packed(1)
    with pytest.raises(TypeError, match="^argument 'snps_only'"):
        kelpra.prepare_bed_2bit_packed("x", snps_only="yes")
    with pytest.raises(TypeError, match="^argument 'maf_threshold'"):
        kelpra.load_bed_u8_matrix("x", maf_threshold="0.1")


def test_signatures():
    assert kelpra.prepare_bed_2bit_packed.__text_signature__ == (
        "(prefix, maf_threshold=0.0, max_missing_rate=1.0, het_threshold=0.0, snps_only=False)")
    assert kelpra.load_bed_u8_matrix.__text_signature__ == (
        "(prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None)")
    assert kelpra.load_bed_2bit_packed.__text_signature__ == "(prefix)"
    assert kelpra.scan_bed_2bit_packed_stats.__text_signature__ == "(prefix)"


# ------------------------------------------------------------ byte matrix

def u8_reference(codes, maf, miss, fill):
    rows = []
    for row in codes:
        keep, x, _ = qc_reference(dosages(row), fill, False, maf, miss, 0.02)
        if keep:
            x64 = x.astype(np.float64)
            good = np.isfinite(x64) & (x64 >= 0)
            v = np.where(good, np.minimum(np.floor(np.where(good, x64, 0) + 0.5), 2), 3)
            rows.append(v.astype(np.uint8))
    return np.array(rows, dtype=np.uint8).reshape(len(rows), codes.shape[1])


@pytest.mark.parametrize("maf, miss, fill", [(None, None, None), (0.1, 0.2, True), (0.0, 1.0, False), (0.3, 0.05, True)])
def test_u8_matrix_equals_reference(filesets, maf, miss, fill):
    for prefix, codes in filesets:
        got = kelpra.load_bed_u8_matrix(prefix, maf, miss, fill)
        want = u8_reference(codes, 0.0 if maf is None else maf, 1.0 if miss is None else miss, bool(fill))
        assert got.dtype == np.uint8 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, want)


def test_u8_rounds_half_away_from_zero(tmp_path):
    # row means after orientation: 0.5 -> 1, 0.25 -> 0, 2/3 -> 1 (a mean above 1
    # cannot occur: rows are oriented to the minor allele first)
    codes = np.array([[2, 0, 1, 1], [2, 0, 0, 1], [3, 3, 0, 1], [0, 0, 3, 1]], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "halves", codes)
    filled = kelpra.load_bed_u8_matrix(prefix, fill_missing=True)
    assert filled.tolist() == [[1, 0, 1, 1], [1, 0, 0, 0], [0, 0, 2, 1], [0, 0, 2, 1]]
    assert kelpra.load_bed_u8_matrix(prefix).tolist() == [[1, 0, 3, 3], [1, 0, 0, 3], [0, 0, 2, 3], [0, 0, 2, 3]]
    empty = kelpra.load_bed_u8_matrix(prefix, maf_threshold=0.49)
    assert empty.shape == (0, 4)


def test_u8_reader_errors(tmp_path):
    prefix = broken(tmp_path, "bim_short", bim="1 a 0 1 A G\n")
    with pytest.raises(RuntimeError, match=r"^BED/BIM SNP count mismatch: bed=3, bim=1$"):
        kelpra.load_bed_u8_matrix(prefix)


# ------------------------------------------------------------ stage reports

def test_format_byte_size(tf):
    cases = {0: "0 B", 1023: "1023 B", 1024: "1.0 KiB", 1536: "1.5 KiB", 1048575: "1024.0 KiB",
             1048576: "1.0 MiB", 5 * 2**30: "5.00 GiB", 3 * 2**30 // 2: "1.50 GiB"}
    for b, text in cases.items():
        assert tf.io_format_bytes(b) == text


@pytest.mark.parametrize("var", ["KP_GFREADER_RSS_DEBUG", "KP_PACKED_IO_DEBUG", "KP_GS_DEBUG_STAGE"])
def test_stage_reports_on_standard_output(tmp_path, var):
    codes = np.array([[0, 2, 3, 1, 3], [1, 1, 1, 1, 1], [3, 3, 3, 3, 2]], dtype=np.uint8)
    prefix = write_fileset(tmp_path / "dbg", codes)
    code = ("import kelpra, sys\n"
            f"kelpra.prepare_bed_2bit_packed({prefix!r}, maf_threshold=0.05)\n"
            f"kelpra.load_bed_2bit_packed({prefix!r})\n"
            f"kelpra.scan_bed_2bit_packed_stats({prefix!r})\n")
    env = {k: v for k, v in os.environ.items() if k not in ("KP_GFREADER_RSS_DEBUG", "KP_PACKED_IO_DEBUG", "KP_GS_DEBUG_STAGE")}
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(kelpra.__file__), env.get("PYTHONPATH", "")])
    quiet = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert quiet.stdout == ""
    env[var] = " Yes "
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    stages = [line.split()[1] for line in lines]
    assert stages == [
        "prepare_bed_2bit_packed/read_fam", "prepare_bed_2bit_packed/read_bim", "prepare_bed_2bit_packed/mmap_ready",
        "prepare_bed_2bit_packed/row_scan_ready", "prepare_bed_2bit_packed/site_keep_ready",
        "prepare_bed_2bit_packed/subset_copy_done",
        "load_bed_2bit_packed/read_fam", "load_bed_2bit_packed/mmap_ready", "load_bed_2bit_packed/row_stats_ready",
        "load_bed_2bit_packed/packed_copy_done",
        "scan_bed_2bit_packed_stats/read_fam", "scan_bed_2bit_packed_stats/mmap_ready",
        "scan_bed_2bit_packed_stats/row_stats_ready",
    ]
    assert all(line.startswith("[GFREADER-DEBUG] ") and " rss_kind=current " in line for line in lines)
    assert lines[4].endswith("n_snps=3 kept_n=2 dropped=1 keep_ratio=0.666667")
    assert lines[2].endswith(f"prefix={prefix} n_samples=5 n_snps=3 bytes_per_snp=2 payload=6 B")
    assert lines[5].endswith("kept_n=2 packed_bytes=4 B stats_bytes=24 B row_flip_bytes=2 B")
    assert lines[3].endswith("n_snps=3 row_scan_bytes=36 B het_filter=false snps_only=false")
    assert lines[12].endswith("n_snps=3 stats_bytes=51 B arrays=4xf32+1xbool")
    env[var] = "y"  # not a debug switch value
    assert subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True).stdout == ""


def test_large_rows_use_the_vector_counters(tmp_path):
    rng = np.random.default_rng(4)
    codes = random_codes(rng, 20, 3001, p_missing=0.1)
    prefix = write_fileset(tmp_path / "wide", codes, pad=3)
    missing, maf, sd, flip, het, _ = kelpra.scan_bed_2bit_packed_stats(prefix)
    for got, want in zip((missing, maf, sd, flip, het), load_stats32(codes)):
        np.testing.assert_array_equal(got, want)


# ------------------------------------------------------------ independence from the processor count

THREADS_CHILD = r"""
import hashlib, json, os, sys
cpus = json.loads(sys.argv[2])
os.sched_setaffinity(0, cpus)
import numpy as np
import kelpra

def digest(value):
    if isinstance(value, np.ndarray):
        a = np.ascontiguousarray(value)
        return [a.dtype.str, list(a.shape), hashlib.sha256(a.tobytes()).hexdigest()]
    return repr(value)

prefix = sys.argv[1]
out = {"cpus": len(os.sched_getaffinity(0)),
       "load": [digest(v) for v in kelpra.load_bed_2bit_packed(prefix)],
       "scan": [digest(v) for v in kelpra.scan_bed_2bit_packed_stats(prefix)]}
for i, kwargs in enumerate(json.loads(sys.argv[3])):
    out[f"prepare{i}"] = [digest(v) for v in kelpra.prepare_bed_2bit_packed(prefix, **kwargs)]
print(json.dumps(out))
"""

PREPARE_CASES = [{}, {"maf_threshold": 0.05, "max_missing_rate": 0.12},
                 {"maf_threshold": 0.01, "max_missing_rate": 0.2, "het_threshold": 0.3, "snps_only": True}]


def test_results_do_not_depend_on_the_processor_count(tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs at least two processors")
    rng = np.random.default_rng(17)
    n = 1001  # odd: a partial last byte per row
    codes = random_codes(rng, 4099, n, p_missing=0.1)  # rows enough for every worker to take blocks
    codes[:5] = special_rows(rng, n)[:5]
    sites = [(chrom, pos, "AC" if i % 7 == 0 else "A", "G")  # some non-SNP rows for snps_only
             for i, (chrom, pos, _, _) in enumerate(default_sites(len(codes)))]
    prefix = write_fileset(tmp_path / "threads", codes, pad=2, sites=sites)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(kelpra.__file__), env.get("PYTHONPATH", "")])

    def run(allowed):
        proc = subprocess.run([sys.executable, "-c", THREADS_CHILD, prefix, json.dumps(allowed),
                               json.dumps(PREPARE_CASES)], env=env, capture_output=True, text=True, check=True)
        return json.loads(proc.stdout)

    one, every = run(cpus[:1]), run(cpus)
    assert (one.pop("cpus"), every.pop("cpus")) == (1, len(cpus))
    assert one == every
    # and the arrays hashed are the ones a run in this process returns
    keep = kelpra.prepare_bed_2bit_packed(prefix, **PREPARE_CASES[2])[5]
    assert 0 < keep.sum() < len(keep)
    assert every["prepare2"][5][2] == hashlib.sha256(np.ascontiguousarray(keep).tobytes()).hexdigest()
