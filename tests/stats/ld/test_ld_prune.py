"""LD pruning: the in-memory prune of the packed matrix against a plain
transcription of its rules and against PLINK 1.9, the streaming prune's
output filesets, the edge cases and messages, and the streaming prune's
memory."""
import functools
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kelpra
from tests.conftest import ROOT
from tests.io.plinkfix import (HET, HOM_ALT, HOM_REF, MISSING, decode_bed, pack_codes, plink19_binary, plink2_binary,
                               random_codes, run_peer, write_fileset)
from tests.stats.ld.ldref import ld_codes
from tests.stats.ld.pruneref import prune_reference

try:
    import msprime
except ImportError:  # the copying model below stands in
    msprime = None

N_SAMPLES = 120


def simulated_chromosome(rng, n_samples, length, seed):
    """Codes and positions of the biallelic polymorphic sites of one
    chromosome: msprime's coalescent with recombination where it is
    installed, else haplotypes copying their previous marker."""
    if msprime is None:
        codes = ld_codes(rng, 300, n_samples, stay=0.8)
        return codes, np.sort(rng.choice(length, size=300, replace=False)).astype(np.int64) + 1
    ts = msprime.sim_ancestry(samples=n_samples, sequence_length=length, recombination_rate=1e-8,
                              population_size=10_000, random_seed=seed)
    ts = msprime.sim_mutations(ts, rate=1.5e-8, random_seed=seed)
    rows, pos = [], []
    for v in ts.variants():
        if len(v.alleles) != 2 or int(v.site.position) in pos[-1:]:
            continue
        rows.append(v.genotypes[0::2] + v.genotypes[1::2])
        pos.append(int(v.site.position) + 1)
    alt = np.array(rows)
    codes = np.choose(alt, [HOM_REF, HET, HOM_ALT]).astype(np.uint8)
    return codes, np.array(pos, dtype=np.int64)


def cohort(p_missing, seed=25):
    """Three chromosomes with LD, monomorphic rows left out (PLINK drops them)."""
    rng = np.random.default_rng(seed)
    parts = [simulated_chromosome(rng, N_SAMPLES, 100_000, seed + c) for c in range(3)]
    codes = np.concatenate([c for c, _ in parts])
    pos = np.concatenate([p for _, p in parts])
    chrom = np.concatenate([np.full(len(p), c + 1, dtype=np.int32) for c, (_, p) in enumerate(parts)])
    codes[rng.random(codes.shape) < p_missing] = MISSING
    g = np.choose(codes, [0.0, np.nan, 1.0, 2.0])
    poly = np.nanmax(g, axis=1) > np.nanmin(g, axis=1)
    return codes[poly], chrom[poly], pos[poly]


COHORTS = {"complete": cohort(0.0), "missing": cohort(0.03)}


def sites_of(chrom, pos):
    return [(str(c), int(p), "A", "G") for c, p in zip(chrom, pos)]


def decreasing(chrom, pos):
    """Positions where chromosome 2 runs backwards over part of its length."""
    pos = pos.copy()
    rows = np.nonzero(chrom == 2)[0]
    mid = rows[len(rows) // 3: len(rows) // 2]
    pos[mid] = pos[mid][::-1]
    return pos


PRUNES = {
    "50 variants, step 5": dict(window_variants=50, step_variants=5),
    "50 kb, step 1": dict(window_bp=50_000, step_variants=1),
    "20 kb, decreasing positions": dict(window_bp=20_000, step_variants=2),
}


@functools.lru_cache(maxsize=None)
def cached_reference(data, prune):
    codes, chrom, pos = COHORTS[data]
    if "decreasing" in prune:
        pos = decreasing(chrom, pos)
    return reference(codes, chrom, pos, PRUNES[prune])


def reference(codes, chrom, pos, kw):
    return prune_reference(codes, chrom, pos, kw.get("window_bp"), kw.get("window_variants"), kw["step_variants"],
                           kw.get("r2_threshold", 0.2))


@pytest.mark.parametrize("prune", list(PRUNES))
@pytest.mark.parametrize("data", list(COHORTS))
def test_packed_prune_matches_the_rules(data, prune):
    codes, chrom, pos = COHORTS[data]
    kw = PRUNES[prune]
    if "decreasing" in prune:
        pos = decreasing(chrom, pos)
    packed = pack_codes(codes, pad=3)
    want = cached_reference(data, prune)
    one = kelpra.bed_packed_ld_prune_maf_priority(packed, N_SAMPLES, chrom, pos, threads=1, **kw)
    assert one.dtype == np.bool_ and one.shape == (len(codes),)
    np.testing.assert_array_equal(one, want)
    assert 0 < want.sum() < len(want)
    for threads in (8, 0):
        np.testing.assert_array_equal(kelpra.bed_packed_ld_prune_maf_priority(packed, N_SAMPLES, chrom, pos,
                                                                              threads=threads, **kw), want)
    # Strided inputs are read by logical index.
    wide = np.zeros((packed.shape[0], 2 * packed.shape[1]), np.uint8)
    wide[:, ::2] = packed
    np.testing.assert_array_equal(kelpra.bed_packed_ld_prune_maf_priority(
        wide[:, ::2], N_SAMPLES, chrom[::-1].copy()[::-1], pos, **kw), want)


# ------------------------------------------------------------ streaming output

def chrom_codes_of(lines):
    """Codes by first appearance of the .bim's first field."""
    seen = {}
    return np.array([seen.setdefault(line.split()[0], len(seen)) for line in lines], dtype=np.int32)


def check_stream(src, out, kw, n_samples):
    """The streaming prune's fileset against the packed prune of the source."""
    lines = open(src + ".bim").read().splitlines()
    payload, _ = decode_bed(src, n_samples)
    positions = np.array([int(line.split()[3]) for line in lines], dtype=np.int64)
    mask = kelpra.bed_packed_ld_prune_maf_priority(payload, n_samples, chrom_codes_of(lines), positions, **kw)
    kept, total = kelpra.bed_prune_to_plink_vexo(src, out, **kw)
    assert (kept, total) == (mask.sum(), len(lines))
    assert open(out + ".bim").read() == "".join(line.strip() + "\n" for line, k in zip(lines, mask) if k)
    assert open(out + ".bed", "rb").read() == b"\x6c\x1b\x01" + payload[mask].tobytes()
    assert open(out + ".fam", "rb").read() == open(src + ".fam", "rb").read()
    return mask


@pytest.mark.parametrize("layout", ["sorted", "interleaved", "decreasing (in-memory engine)"])
@pytest.mark.parametrize("prune", ["50 variants, step 5", "50 kb, step 1"])
def test_streaming_output(tmp_path, layout, prune):
    codes, chrom, pos = COHORTS["missing"]
    order = np.arange(len(codes))
    if layout == "interleaved":
        order = np.argsort(np.concatenate([np.arange(k) for k in np.bincount(chrom)[1:]]), kind="stable")
        assert (np.diff(chrom[order]) != 0).sum() > 100
    if layout.startswith("decreasing"):
        pos = decreasing(chrom, pos)
    src = write_fileset(tmp_path / "src", codes[order], pad=2, sites=sites_of(chrom[order], pos[order]))
    mask = check_stream(src, str(tmp_path / "out"), PRUNES[prune], N_SAMPLES)
    if not layout.startswith("decreasing"):
        # Chromosomes are pruned apart: interleaving them changes no decision.
        np.testing.assert_array_equal(mask, cached_reference("missing", prune)[order])


def test_streaming_keeps_line_text(tmp_path):
    """The streamed .bim lines are the source lines without their ends: CR LF
    becomes LF, inner and leading blanks stay."""
    codes = random_codes(np.random.default_rng(4), 6, 30, p_missing=0.0)
    src = write_fileset(tmp_path / "s", codes)
    raw = [b"  1 a 0 10 A G\r\n", b"1\tb  0 20 A G\r\n", b"2 c 0 5 A G\n", b"2 d 0 6\n", b"1 e 0 30 A G\n",
           b"1 f 0 40 A G"]
    with open(src + ".bim", "wb") as f:
        f.write(b"".join(raw))
    assert kelpra.bed_prune_to_plink_vexo(src, str(tmp_path / "o"), window_variants=1) == (6, 6)
    assert open(tmp_path / "o.bim", "rb").read() == b"".join(r.rstrip(b"\r\n") + b"\n" for r in raw)


# ------------------------------------------------------------ PLINK 1.9

PLINK_ARGS = {"50 variants, step 5": ["50", "5", "0.2"], "50 kb, step 1": ["50kb", "1", "0.2"]}


def plink_prune_in(binary, prefix, args):
    run_peer(binary, ["--bfile", prefix, "--indep-pairwise", *args, "--out", prefix + "_pl"], os.path.dirname(prefix))
    return set(open(prefix + "_pl.prune.in").read().split())


@pytest.mark.parametrize("prune", list(PLINK_ARGS))
@pytest.mark.parametrize("data", list(COHORTS))
def test_plink_keeps_the_same_markers(tmp_path, data, prune):
    if not plink19_binary():
        pytest.skip("plink1.9 is not installed")
    codes, chrom, pos = COHORTS[data]
    src = write_fileset(tmp_path / "src", codes, pad=1, sites=sites_of(chrom, pos))
    kept_ids = plink_prune_in(plink19_binary(), src, PLINK_ARGS[prune])
    mask = check_stream(src, str(tmp_path / "out"), PRUNES[prune], N_SAMPLES)
    assert {f"{c}:{p}" for c, p, k in zip(chrom, pos, mask) if k} == kept_ids
    run_peer(plink19_binary(), ["--bfile", src, "--keep-allele-order", "--extract", src + "_pl.prune.in",
                                "--make-bed", "--out", str(tmp_path / "pl")], tmp_path)
    ours, _ = decode_bed(str(tmp_path / "out"), N_SAMPLES)
    theirs, _ = decode_bed(str(tmp_path / "pl"), N_SAMPLES)
    pad = pack_codes(np.full((1, N_SAMPLES), 3))[0]  # the bits of real samples
    np.testing.assert_array_equal(ours & pad, theirs & pad)


def test_plink_dummy_fileset(tmp_path):
    """On a `plink2 --dummy` fileset PLINK 1.9 and PLINK 2 keep the same
    markers, and so does the streaming prune."""
    if not plink19_binary() or not plink2_binary():
        pytest.skip("plink1.9 and plink2 are needed")
    run_peer(plink2_binary(), ["--dummy", "300", "3000", "0.02", "acgt", "--seed", "3", "--make-bed", "--out", "d"],
             tmp_path)
    src = str(tmp_path / "d")
    # PLINK drops monomorphic markers; the prune keeps them.
    g = np.choose(decode_bed(src, 300)[1], [0.0, np.nan, 1.0, 2.0])
    polymorphic = np.nanmax(g, axis=1) > np.nanmin(g, axis=1)
    lines = open(src + ".bim").read().splitlines()
    # Three chromosomes of 1,000 markers, 40 bp apart.
    with open(src + ".bim", "w") as f:
        for i, line in enumerate(lines):
            fields = line.split()
            f.write(f"{1 + i // 1000}\t{fields[1]}\t0\t{1 + 40 * (i % 1000)}\t{fields[4]}\t{fields[5]}\n")
    for args, kw in (([ "50", "5", "0.02"], dict(window_variants=50, step_variants=5, r2_threshold=0.02)),
                     (["2kb", "1", "0.02"], dict(window_bp=2000, step_variants=1, r2_threshold=0.02))):
        one, two = plink_prune_in(plink19_binary(), src, args), plink_prune_in(plink2_binary(), src, args)
        assert one == two
        mask = check_stream(src, str(tmp_path / "o"), kw, 300)
        kept = {line.split()[1] for line, k, p in zip(open(src + ".bim"), mask, polymorphic) if k and p}
        assert kept == one
        assert 0 < mask.sum() < len(mask)


# ------------------------------------------------------------ window shapes

def tangled_rows(seed):
    """Two chromosomes of markers in strong LD with repeated and mirrored
    rows (ties of r² 1, and of maf), monomorphic rows, and rows with missing
    calls among complete ones; positions in clusters of equal values."""
    rng = np.random.default_rng(seed)
    n, m = 150, 260
    codes = ld_codes(rng, m, n, stay=0.93)
    for i in rng.choice(m - 1, size=25, replace=False):
        codes[i + 1] = codes[i] if i % 2 else np.choose(codes[i], [HOM_ALT, MISSING, HET, HOM_REF])
    codes[rng.choice(m, size=6, replace=False)] = HOM_REF
    gappy = rng.choice(m, size=40, replace=False)
    codes[gappy] = np.where(rng.random((40, n)) < 0.05, MISSING, codes[gappy])
    chrom = np.repeat(np.array([1, 2], dtype=np.int32), [m // 2, m - m // 2])
    pos = np.concatenate([np.sort(rng.integers(0, 40, size=k)) * 1000 + 1 for k in (m // 2, m - m // 2)])
    return codes, chrom, pos.astype(np.int64)


WINDOW_SHAPES = {
    "100 variants, step 1 (long columns)": dict(window_variants=100, step_variants=1, r2_threshold=0.5),
    "60 variants, step 20 (wide steps)": dict(window_variants=60, step_variants=20, r2_threshold=0.3),
    "200 variants, step 70": dict(window_variants=200, step_variants=70, r2_threshold=0.8),
    "7 variants, step 3": dict(window_variants=7, step_variants=3, r2_threshold=0.05),
    "clustered bp, step 1": dict(window_bp=3000, step_variants=1, r2_threshold=0.2),
    "clustered bp, step 4, low threshold": dict(window_bp=9000, step_variants=4, r2_threshold=0.02),
}


@pytest.mark.parametrize("shape", list(WINDOW_SHAPES))
def test_window_shapes_match_the_rules(tmp_path, shape):
    """Windows with many markers before and after each step, bursts of
    markers at one position, many linked pairs and rows with missing calls
    among complete ones: both engines keep what the plain transcription
    keeps."""
    kw = WINDOW_SHAPES[shape]
    codes, chrom, pos = tangled_rows(len(shape))
    want = reference(codes, chrom, pos, kw)
    assert 0 < want.sum() < len(want)
    got = kelpra.bed_packed_ld_prune_maf_priority(pack_codes(codes, pad=1), codes.shape[1], chrom, pos, threads=2,
                                                  **kw)
    np.testing.assert_array_equal(got, want)
    src = write_fileset(tmp_path / "src", codes, pad=1, sites=sites_of(chrom, pos))
    np.testing.assert_array_equal(check_stream(src, str(tmp_path / "out"), kw, codes.shape[1]), want)


# ------------------------------------------------------------ edge cases and messages

def packed_prune(codes, chrom=None, pos=None, **kw):
    codes = np.asarray(codes, dtype=np.uint8)
    m = len(codes)
    chrom = np.zeros(m, np.int32) if chrom is None else np.asarray(chrom, np.int32)
    pos = np.arange(m, dtype=np.int64) if pos is None else np.asarray(pos, np.int64)
    kw.setdefault("window_variants", 10)
    return kelpra.bed_packed_ld_prune_maf_priority(pack_codes(codes), codes.shape[1], chrom, pos, **kw)


def edge_rows():
    rng = np.random.default_rng(9)
    a = random_codes(rng, 1, 60, p_missing=0.0)[0]
    b = np.where(a == HOM_REF, HET, a)   # correlated, with another minor-allele frequency
    return rng, a, b


def exact_r2(x, y):
    from tests.stats.ld.pruneref import pair_r2
    return pair_r2(x, y)


def test_edge_cases():
    rng, a, b = edge_rows()
    codes = random_codes(rng, 12, 60, p_missing=0.0)
    assert packed_prune(codes, window_variants=1).all()
    assert packed_prune(np.vstack([codes, codes]), window_variants=1).all()
    # Of two identical rows the earlier is kept; r² = 1 does not exceed a threshold of 1.
    assert packed_prune([a, a]).tolist() == [True, False]
    assert packed_prune([a, a], r2_threshold=1.0).all()
    # Rows of other chromosome codes are never compared, adjacent or not;
    # rows of one code separated by others are neighbours.
    assert packed_prune([a, a, a], chrom=[5, -1, 5]).tolist() == [True, True, False]
    assert packed_prune([a, a], chrom=[1, 2]).all()
    # An all-missing row and a monomorphic row are kept.
    assert packed_prune([a, np.full(60, MISSING), np.full(60, HET), a]).tolist() == [True, True, True, False]
    # The row of lower minor-allele frequency goes, whichever comes first.
    from tests.stats.ld.pruneref import row_stats
    r2 = exact_r2(a, b)
    maf_a, maf_b = row_stats(a)[2], row_stats(b)[2]
    assert abs(maf_a - maf_b) > 1e-6
    a_goes = maf_a < maf_b
    assert packed_prune([a, b], r2_threshold=r2 * 0.99).tolist() == [not a_goes, a_goes]
    assert packed_prune([b, a], r2_threshold=r2 * 0.99).tolist() == [a_goes, not a_goes]
    # r² equal to the threshold, or above it by less than the tie factor, does not prune.
    assert packed_prune([a, b], r2_threshold=r2).all()
    assert packed_prune([a, b], r2_threshold=r2 / (1 + 5e-13)).all()
    assert not packed_prune([a, b], r2_threshold=r2 / (1 + 5e-12)).all()
    # Both windows: window_bp rules.
    far = packed_prune([a, a], pos=[0, 1000], window_bp=999, window_variants=5)
    assert far.all()
    assert packed_prune(np.zeros((0, 60), np.uint8)).shape == (0,)


def test_unsorted_bp_window_holds_rows_until_a_far_one():
    _, a, _ = edge_rows()
    # Group positions 100, 5, 120, 400: the window from 100 holds 5 and 120
    # (none is more than 50 beyond 100) and ends at 400.
    assert packed_prune([a, a, a, a], pos=[100, 5, 120, 400], window_bp=50).tolist() == [True, False, False, True]


PACKED_ERRORS = [
    (dict(n_samples=0), "n_samples must be > 0"),
    (dict(r2_threshold=0.0), "r2_threshold must be finite and in (0, 1]"),
    (dict(r2_threshold=float("nan")), "r2_threshold must be finite and in (0, 1]"),
    (dict(r2_threshold=1.5), "r2_threshold must be finite and in (0, 1]"),
    (dict(step_variants=0), "step_variants must be > 0"),
    (dict(window_variants=None), "provide one of window_bp or window_variants"),
    (dict(window_bp=0), "window_bp must be > 0"),
    (dict(window_bp=-3, window_variants=None), "window_bp must be > 0"),
    (dict(window_bp=10, window_variants=0), "window_variants must be > 0"),
    (dict(n_samples=8), "packed second dimension mismatch: got 3, expected 2 for n_samples=8"),
    (dict(chrom_codes=np.zeros(3, np.int32)), "chrom_codes length mismatch: got 3, expected 4"),
    (dict(positions=np.zeros(5, np.int64)), "positions length mismatch: got 5, expected 4"),
]


@pytest.mark.parametrize("change, message", PACKED_ERRORS)
def test_packed_messages(change, message):
    args = dict(packed=pack_codes(random_codes(np.random.default_rng(1), 4, 10)), n_samples=10,
                chrom_codes=np.zeros(4, np.int32), positions=np.arange(4, dtype=np.int64), window_variants=3)
    args.update(change)
    with pytest.raises(RuntimeError) as e:
        kelpra.bed_packed_ld_prune_maf_priority(**args)
    assert str(e.value) == message


def test_packed_argument_types():
    packed = pack_codes(random_codes(np.random.default_rng(1), 4, 10))
    with pytest.raises(TypeError, match="chrom_codes"):
        kelpra.bed_packed_ld_prune_maf_priority(packed, 10, np.zeros(4, np.int64), np.arange(4), window_variants=3)
    with pytest.raises(TypeError, match="packed"):
        kelpra.bed_packed_ld_prune_maf_priority(packed[0], 10, np.zeros(4, np.int32), np.arange(4),
                                                window_variants=3)


@pytest.fixture
def small(tmp_path):
    codes = random_codes(np.random.default_rng(2), 1000, 12, p_missing=0.05)
    (tmp_path / "src").mkdir()
    return write_fileset(tmp_path / "src" / "s", codes)


def contents(prefix):
    return {ext: open(prefix + ext, "rb").read() for ext in (".bed", ".bim", ".fam")}


def stream_error(src, out, **kw):
    with pytest.raises(Exception) as e:
        kelpra.bed_prune_to_plink_vexo(src, out, **kw)
    return e


STREAM_ERRORS = [
    (dict(src=" "), "src_prefix/out_prefix must not be empty"),
    (dict(out=".bim"), "src_prefix/out_prefix must not be empty"),
    (dict(r2_threshold=-0.1), "r2_threshold must be finite and in (0, 1]"),
    (dict(step_variants=0), "step_variants must be > 0"),
    (dict(window_variants=None), "provide one of window_bp or window_variants"),
    (dict(window_bp=-1), "window_bp must be > 0"),
    (dict(window_variants=0), "window_variants must be > 0"),
]


@pytest.mark.parametrize("change, message", STREAM_ERRORS)
def test_stream_argument_messages(small, tmp_path, change, message):
    kw = dict(src=small, out=str(tmp_path / "o"), window_variants=5)
    kw.update(change)
    e = stream_error(kw.pop("src"), kw.pop("out"), **kw)
    assert e.type is RuntimeError and str(e.value) == message
    assert not os.path.exists(tmp_path / "o.bed")


@pytest.mark.parametrize("damage, kw, message", [
    ("extra bed byte", dict(window_variants=5), "{s}.bed: payload size mismatch, found extra bytes after 1000 SNP rows"),
    ("extra bed byte", dict(window_bp=5), "{s}.bed: payload size mismatch, found extra bytes after 1000 SNP rows"),
    ("short bed", dict(window_variants=5), "{s}.bed: row 1000: failed to fill whole buffer"),
    ("empty fam", dict(window_variants=5), "empty PLINK input (no samples or no SNPs)"),
    ("bad magic", dict(window_variants=5), "{s}.bed: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)"),
    ("no bed", dict(window_variants=5), "{s}.bed: No such file or directory (os error 2)"),
    # A .bim the pre-scan refuses goes to the in-memory engine, which words it so.
    ("short bim line", dict(window_variants=5), "{s}.bim:3: malformed BIM row (need >=4 columns)"),
    ("bad position", dict(window_variants=5), "{s}.bim:3: invalid POS column 'x'"),
    ("empty bim", dict(window_variants=5), "no variant rows in {s}.bim"),
    # The in-memory engine reads the whole .bed.
    ("extra bed byte, decreasing", dict(window_bp=5),
     "{s}.bed: payload size mismatch, got 3001, expected 3000 (n_snps=1000, n_samples=12)"),
    ("tiny bed, decreasing", dict(window_bp=5), "{s}.bed: invalid BED header"),
])
def test_stream_file_messages(small, tmp_path, damage, kw, message):
    lines = open(small + ".bim").read().splitlines(True)
    if "decreasing" in damage:
        lines[5], lines[6] = lines[6], lines[5]
        open(small + ".bim", "w").write("".join(lines))
    bed = open(small + ".bed", "rb").read()
    if damage.startswith("extra bed byte"):
        open(small + ".bed", "wb").write(bed + b"\0")
    elif damage == "short bed":
        open(small + ".bed", "wb").write(bed[:-1])
    elif damage == "bad magic":
        open(small + ".bed", "wb").write(b"\x6c\x1b\x00" + bed[3:])
    elif damage == "tiny bed, decreasing":
        open(small + ".bed", "wb").write(b"\x6c")
    elif damage == "no bed":
        os.remove(small + ".bed")
    elif damage == "empty fam":
        open(small + ".fam", "w").close()
    elif damage == "short bim line":
        lines[2] = "1 x 0\n"
        open(small + ".bim", "w").write("".join(lines))
    elif damage == "bad position":
        lines[2] = "1 x 0 x A G\n"
        open(small + ".bim", "w").write("".join(lines))
    elif damage == "empty bim":
        open(small + ".bim", "w").close()
    e = stream_error(small, str(tmp_path / "o"), **kw)
    assert e.type is RuntimeError and str(e.value) == message.format(s=small)


def test_stream_new_directory_and_blank_lines(small, tmp_path):
    out = str(tmp_path / "new" / "deeper" / "o")
    assert kelpra.bed_prune_to_plink_vexo(small, out, window_variants=1) == (1000, 1000)
    assert contents(out) == contents(small)
    # Blank .bim lines send the run to the in-memory engine, which skips them.
    text = open(small + ".bim").read()
    open(small + ".bim", "w").write("\n" + text.replace("\n", "\n  \n", 3))
    assert kelpra.bed_prune_to_plink_vexo(small, out, window_variants=1) == (1000, 1000)
    assert open(out + ".bim").read() == text


@pytest.mark.parametrize("window", [dict(window_variants=3), dict(window_bp=30)])
def test_stream_progress(small, tmp_path, window):
    calls = []
    kelpra.bed_prune_to_plink_vexo(small, str(tmp_path / "o"), progress_callback=lambda d, t: calls.append((d, t)),
                                   **window)
    assert calls == [(d, 1000) for d in range(0, 1001, 5)]
    calls.clear()
    kelpra.bed_prune_to_plink_vexo(small, str(tmp_path / "o"), progress_callback=lambda d, t: calls.append((d, t)),
                                   progress_every=300, step_variants=7, **window)
    assert calls == [(0, 1000), (300, 1000), (600, 1000), (900, 1000), (1000, 1000)]


def test_progress_of_the_in_memory_engine(small, tmp_path):
    lines = open(small + ".bim").read().splitlines(True)
    lines[0], lines[1] = lines[1], lines[0]
    open(small + ".bim", "w").write("".join(lines))
    calls = []
    kelpra.bed_prune_to_plink_vexo(small, str(tmp_path / "o"), window_bp=30,
                                   progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(1000, 1000)]

    def boom(done, total):
        raise ValueError("no")

    # Raised unchanged, once the output is complete, which then does not
    # replace the earlier fileset.
    earlier = contents(str(tmp_path / "o"))
    with pytest.raises(ValueError, match="^no$"):
        kelpra.bed_prune_to_plink_vexo(small, str(tmp_path / "o"), window_bp=30, progress_callback=boom)
    assert contents(str(tmp_path / "o")) == earlier
    assert sorted(os.listdir(tmp_path)) == ["o.bed", "o.bim", "o.fam", "src"]


def test_callback_exception_becomes_runtime_error(small, tmp_path):
    def boom(done, total):
        if done >= 10:
            raise ValueError("stop here")

    e = stream_error(small, str(tmp_path / "o"), window_variants=5, progress_callback=boom)
    assert e.type is RuntimeError and str(e.value) == "ValueError: stop here"


def test_ctrl_c_stops_the_streaming_prune(tmp_path):
    """SIGINT from a timer thread: KeyboardInterrupt with the project's text."""
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    codes = random_codes(np.random.default_rng(6), 1_200_000, 8, p_missing=0.0)
    src = write_fileset(tmp_path / "big", codes)
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as e:
            kelpra.bed_prune_to_plink_vexo(src, str(tmp_path / "o"), window_variants=100, progress_every=1)
    finally:
        timer.cancel()
        timer.join()
    assert str(e.value) == "Interrupted by user (Ctrl+C)."


@pytest.mark.parametrize("ext", [".bed", ".bim", ".fam"])
@pytest.mark.parametrize("spelling", ["same", "link"])
def test_output_over_the_source_is_refused(small, tmp_path, ext, spelling):
    before = contents(small)
    out = small + ext
    if spelling == "link":
        out = str(tmp_path / ("alias" + ext))
        os.symlink(small + ext, out)
    e = stream_error(small, out, window_variants=5)
    assert e.type is ValueError and "is the same file as source file" in str(e.value)
    assert contents(small) == before


# ------------------------------------------------------------ memory

MEMORY_RUN = """
import sys, kelpra
kept, total = kelpra.bed_prune_to_plink_vexo(sys.argv[1], sys.argv[2], window_variants=50, step_variants=5)
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(total, peak)
"""


def test_streaming_memory_is_bounded(tmp_path):
    """2,000 samples x 1,000,000 markers streamed in under 200 MB (the peak
    resident set of the process, interpreter included)."""
    n, m, chunk = 2000, 1_000_000, 10_000
    bps = n // 4
    prefix = str(tmp_path / "wide")
    rng = np.random.default_rng(7)
    with open(prefix + ".bed", "wb") as f, open(prefix + ".bim", "w") as bim:
        f.write(b"\x6c\x1b\x01")
        for start in range(0, m, chunk):
            b = rng.integers(0, 256, size=chunk * bps, dtype=np.uint8)
            b ^= b & 0x55 & ~(b >> 1)  # no missing calls
            f.write(b.tobytes())
            bim.write("".join(f"1\ts{i}\t0\t{i + 1}\tA\tG\n" for i in range(start, start + chunk)))
    with open(prefix + ".fam", "w") as f:
        f.write("".join(f"f{i} s{i} 0 0 1 -9\n" for i in range(n)))
    proc = subprocess.run([sys.executable, "-c", MEMORY_RUN, prefix, str(tmp_path / "out")], cwd=ROOT,
                          capture_output=True, text=True, check=True)
    total, peak_kib = map(int, proc.stdout.split())
    assert total == m
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's shadow and quarantine add their own
        assert peak_kib < 200 * 1024, peak_kib
