"""Every function that writes whole files in one call puts them in place only
when the call succeeds. A failure in the middle of the call (a raising
progress callback, Ctrl+C, a damaged input, one file of a fileset or a
companion table that cannot be written) leaves the earlier files at the
output paths byte for byte, or no file where there was none, and no
temporary file behind. A successful call replaces the earlier files whole."""
import _thread
import gzip
import os

import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import default_sites, write_fileset
from tests.stats.lmm_packed import scanref as R

N, M = 60, 80
GT = np.array(["0/0", "./.", "0/1", "1/1"])


class Stop(Exception):
    pass


def stop_at(k):
    """A progress callback that raises at its k-th call."""
    calls = []

    def cb(*args):
        calls.append(args)
        if len(calls) >= k:
            raise Stop(f"stopped at call {k}")
    return cb


def ctrl_c_at(k):
    calls = []

    def cb(*args):
        calls.append(args)
        if len(calls) == k:
            _thread.interrupt_main()
    return cb


CALLBACKS = {"raise": stop_at, "ctrl-c": ctrl_c_at}


def write_vcf(path, codes, short_row=None):
    """A VCF of the codes (rows = sites); row `short_row` lacks its last call."""
    ids = [f"s{i}" for i in range(codes.shape[1])]
    lines = ["##fileformat=VCFv4.2", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(ids)]
    for r, (chrom, pos, ref, alt) in enumerate(default_sites(codes.shape[0])):
        calls = list(GT[codes[r]])
        if r == short_row:
            calls = calls[:-1]
        lines.append(f"{chrom}\t{pos}\t.\t{ref}\t{alt}\t.\tPASS\t.\tGT\t" + "\t".join(calls))
    text = "\n".join(lines) + "\n"
    if str(path).endswith(".gz"):
        path.write_bytes(gzip.compress(text.encode()))
    else:
        path.write_text(text)
    return str(path)


@pytest.fixture(scope="module")
def ctx(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    c = R.cohort(n=N, m=M, seed=17, missing=0.05)
    c["fi"], c["ri"] = R.fastlmm_inputs(c), R.reml_inputs(c)
    c["sites"] = dict(chrom=["1"] * M, pos=[100 + 7 * i for i in range(M)], allele0=["A"] * M, allele1=["C"] * M)
    dos = np.choose(c["codes"], [0, 0, 1, 2])
    c["y_qtn"] = 2.0 * dos[5] + np.random.default_rng(2).normal(size=N)  # FarmCPU finds pseudo-QTNs
    c["bfile"] = write_fileset(d / "bf", c["codes"])
    # The same fileset with its .bed cut in the middle of the rows (the streaming prune meets the end mid-way).
    c["bfile_cut"] = write_fileset(d / "cut", c["codes"])
    raw = open(c["bfile_cut"] + ".bed", "rb").read()
    open(c["bfile_cut"] + ".bed", "wb").write(raw[: len(raw) // 2])
    # Positions that decrease within the chromosome: pruning by base pairs goes through the in-memory engine.
    c["bfile_unsorted"] = write_fileset(d / "uns", c["codes"], sites=[("1", 5000 - 10 * i, "A", "G") for i in range(M)])
    c["vcf"] = write_vcf(d / "v.vcf", c["codes"])
    c["vcf_short"] = write_vcf(d / "short.vcf", c["codes"], short_row=M - 3)
    c["vcf_short_gz"] = write_vcf(d / "short.vcf.gz", c["codes"], short_row=M - 3)
    return c


def packed_args(c):
    return dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"])


def glm_packed(c, o, cb=None):
    kelpra.glmf32_packed_assoc_to_tsv(c["y"], c["X"], None, **packed_args(c), **c["sites"], out_tsv=o + ".tsv",
                                      step=10, progress_callback=cb, progress_every=10)


def lm_stream(c, o, cb=None, prefix="bfile"):
    kelpra.lm_stream_bed_to_tsv(c[prefix], c["y"], c["X"], None, o + ".tsv", chunk_size=8, progress_callback=cb,
                                progress_every=8)


def reml(c, o, cb=None):
    ri = c["ri"]
    kelpra.lmm_reml_assoc_packed_f32_to_tsv(**packed_args(c), s=ri["s"], xcov=ri["xcov"], y_rot=ri["y_rot"],
                                            u_t=ri["u_t"], **c["sites"], out_tsv=o + ".tsv", nullml=-150.0,
                                            rotate_block_rows=8, progress_callback=cb, progress_every=8)


def fastlmm(c, o, cb=None):
    fi = c["fi"]
    kelpra.fastlmm_assoc_packed_f32_to_tsv(**packed_args(c), u=fi["u"], s=fi["s"], y=fi["y"], x=fi["x"],
                                           sample_indices=None, low=-5.0, high=5.0, max_iter=50, tol=1e-2, tau=0.0,
                                           threads=0, model="add", **c["sites"], out_tsv=o + ".tsv",
                                           progress_callback=cb, progress_every=8, fixed_lbd=None, fixed_ml0=None,
                                           row_indices=None)


def runner(c, o, cb=None, bad_s=False):
    fi = c["fi"]
    s = fi["s"].copy()
    if bad_s:
        s[5] = -50.0  # refused once the scan and its table are under way
    jobs = [dict(model="fastlmm", trait="t", out_tsv=o + ".tsv", y=fi["y"], u=fi["u"], s=s, x=fi["x"],
                 fixed_lbd=1.0)]
    kelpra.gwas_packed_unified_to_tsv(jobs, **packed_args(c), **c["sites"], step=10, progress_callback=cb)


def farmcpu(c, o, cb=None, pseudo=".pseudo.tsv"):
    kelpra.farmcpu_packed_to_tsv(c["y_qtn"], c["X"][:, 1:].copy(), **c["sites"], **packed_args(c), out_tsv=o + ".tsv",
                                 pseudo_tsv=o + pseudo, progress_callback=cb)


def farmcpu_write(c, o, cb=None, pseudo=".pseudo.tsv"):
    rng = np.random.default_rng(4)
    kelpra.farmcpu_write_assoc_tsv(**c["sites"], maf=c["row_maf"], beta=rng.normal(size=M), se=rng.uniform(0.1, 1, M),
                                   pwald=rng.random(M), n_obs=N, df=N - 3, out_tsv=o + ".tsv",
                                   qtn_idx=np.array([3, 9]), pseudo_tsv=o + pseudo)


def grm(c, o, cb=None):
    kelpra.grm_stream_bed_f32_to_npy(c["bfile"], o + ".npy", maf_threshold=0.0, max_missing_rate=1.0, block_cols=16,
                                     progress_callback=cb, progress_every=16)


def prune(c, o, cb=None, prefix="bfile"):
    kelpra.bed_prune_to_plink_vexo(c[prefix], o, window_variants=5, r2_threshold=0.5, progress_callback=cb,
                                   progress_every=4)


def prune_in_memory(c, o, cb=None):
    kelpra.bed_prune_to_plink_vexo(c["bfile_unsorted"], o, window_bp=100, r2_threshold=0.5, progress_callback=cb)


def convert(c, o, cb=None, src="vcf", ext=""):
    kelpra.convert_genotypes(c[src], o + ext, progress_callback=cb, progress_every=4)


def merge(c, o, cb=None, second="vcf", ext=""):
    kelpra.merge_genotypes([c["bfile"], c[second]], o + ext, sample_prefix=True)


def filters(name):
    f = getattr(kelpra, name)

    def run(c, o, cb=None):
        f(c["bfile"], o)
    return run


TSV, NPY, FILESET, VCF, VCF_GZ = [".tsv"], [".npy"], [".bed", ".bim", ".fam"], [".vcf"], [".vcf.gz"]
TABLES = [".tsv", ".pseudo.tsv"]

# name -> (call(ctx, out_prefix, cb=None, **failure), output suffixes, {failure: (kwargs, suffix made a folder)})
# A callback failure passes the callback (raising at call "at", default 2); "cut" reads a damaged input (or,
# for the job runner, a job whose scan fails after its table was opened); "blocked" makes the output with the
# given suffix a folder, so that it cannot be written once the others are under way. (Damaged inputs that are
# refused before any output is opened are left to the writers' own tests.)
WRITERS = {
    "glmf32_packed_assoc_to_tsv": (glm_packed, TSV, {"callback": ({}, None)}),
    "lm_stream_bed_to_tsv": (lm_stream, TSV, {"callback": ({}, None)}),
    "lmm_reml_assoc_packed_f32_to_tsv": (reml, TSV, {"callback": ({}, None)}),
    "fastlmm_assoc_packed_f32_to_tsv": (fastlmm, TSV, {"callback": ({}, None)}),
    "gwas_packed_unified_to_tsv": (runner, TSV, {"cut": ({"bad_s": True}, None)}),
    "farmcpu_packed_to_tsv": (farmcpu, TABLES, {"blocked": ({}, ".pseudo.tsv")}),
    "farmcpu_write_assoc_tsv": (farmcpu_write, TABLES, {"blocked": ({}, ".pseudo.tsv")}),
    "grm_stream_bed_f32_to_npy": (grm, NPY, {"callback": ({}, None)}),
    "bed_prune_to_plink_vexo": (prune, FILESET, {"callback": ({}, None), "cut": ({"prefix": "bfile_cut"}, None),
                                                 "blocked": ({}, ".fam")}),
    "bed_prune_to_plink_vexo/in_memory": (prune_in_memory, FILESET, {"callback": ({"at": 1}, None), "blocked": ({}, ".fam")}),
    "convert_genotypes/plink": (convert, FILESET, {"callback": ({}, None), "cut": ({"src": "vcf_short"}, None),
                                                   "blocked": ({}, ".bed")}),
    "convert_genotypes/vcf": (lambda c, o, cb=None, **kw: convert(c, o, cb, ext=".vcf", **kw), VCF,
                              {"callback": ({}, None), "cut": ({"src": "vcf_short"}, None)}),
    "convert_genotypes/vcf.gz": (lambda c, o, cb=None, **kw: convert(c, o, cb, ext=".vcf.gz", **kw), VCF_GZ,
                                 {"callback": ({}, None), "cut": ({"src": "vcf_short_gz"}, None)}),
    "merge_genotypes/plink": (merge, FILESET, {"cut": ({"second": "vcf_short"}, None), "blocked": ({}, ".bed")}),
    "merge_genotypes/vcf": (lambda c, o, cb=None, **kw: merge(c, o, ext=".vcf", **kw), VCF,
                            {"cut": ({"second": "vcf_short"}, None)}),
    **{name: (filters(name), FILESET, {"blocked": ({}, ".bim")})
       for name in ("bed_filter_to_plink_vexo", "bed_mmap_filter_to_plink_vexo", "bed_filter_stream_to_plink_vexo")},
}


def failures():
    for name, (_, _, kinds) in WRITERS.items():
        for kind in kinds:
            for cb in (CALLBACKS if kind == "callback" else [None]):
                for earlier in (True, False):
                    yield pytest.param(name, kind, cb, earlier, id=f"{name}-{kind}{'-' + cb if cb else ''}"
                                                                   f"{'-over-earlier' if earlier else '-new'}")


def folder_state(d):
    """Every entry of the folder: file bytes, or None for a folder."""
    return {p.name: (None if p.is_dir() else p.read_bytes()) for p in d.iterdir()}


def earlier_files(out_dir, o, suffixes):
    for i, sfx in enumerate(suffixes):
        with open(o + sfx, "wb") as f:
            f.write(f"earlier output {i}\n".encode() * (i + 1))


@pytest.mark.parametrize("name, kind, cb, earlier", failures())
def test_a_failed_call_keeps_the_earlier_files_and_leaves_no_temporary(ctx, tmp_path, name, kind, cb, earlier):
    call, suffixes, kinds = WRITERS[name]
    kwargs, blocked = kinds[kind]
    kwargs = dict(kwargs)
    at = kwargs.pop("at", 2)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    o = str(out_dir / "o")
    if earlier:
        earlier_files(out_dir, o, [s for s in suffixes if s != blocked])
    if blocked:
        os.mkdir(o + blocked)
    before = folder_state(out_dir)
    # (The relationship scan reports a callback's exception as RuntimeError.)
    expected = (Stop, KeyboardInterrupt, RuntimeError) if cb else (RuntimeError, ValueError, OSError)
    with pytest.raises(expected):
        # A callback fails at its second call, when the writing is under way,
        # or at its only call before the files are complete.
        call(ctx, o, CALLBACKS[cb](at) if cb else None, **kwargs)
    assert folder_state(out_dir) == before


@pytest.mark.parametrize("name", WRITERS)
def test_a_successful_call_replaces_the_earlier_files_whole(ctx, tmp_path, name):
    call, suffixes, _ = WRITERS[name]
    fresh, over = tmp_path / "fresh", tmp_path / "over"
    fresh.mkdir()
    over.mkdir()
    call(ctx, str(fresh / "o"))
    earlier_files(over, str(over / "o"), suffixes)
    call(ctx, str(over / "o"))
    want = folder_state(fresh)
    assert sorted(want) == sorted("o" + s for s in suffixes)  # every output written, nothing else
    assert folder_state(over) == want


def test_outputs_through_links_devices_and_long_names(ctx, tmp_path, monkeypatch):
    """A symbolic link at the output path is written through (the file it
    names is replaced, the link stays); /dev/null takes a table in place; a
    bare name in the working folder and a name of 254 bytes work as before."""
    real = tmp_path / "real"
    real.mkdir()
    (real / "t.tsv").write_text("earlier\n")
    os.symlink(real / "t.tsv", tmp_path / "link.tsv")
    glm_packed(ctx, str(tmp_path / "link"))
    glm_packed(ctx, str(tmp_path / "fresh"))
    assert os.path.islink(tmp_path / "link.tsv")
    assert (real / "t.tsv").read_bytes() == (tmp_path / "fresh.tsv").read_bytes()
    assert sorted(os.listdir(real)) == ["t.tsv"]
    kelpra.glmf32_packed_assoc_to_tsv(ctx["y"], ctx["X"], None, **packed_args(ctx), **ctx["sites"],
                                      out_tsv=os.devnull)
    assert os.path.exists(os.devnull) and not os.path.isfile(os.devnull)
    monkeypatch.chdir(real)
    long = "x" * 250
    glm_packed(ctx, long)
    glm_packed(ctx, "bare")
    assert sorted(os.listdir(real)) == sorted(["t.tsv", long + ".tsv", "bare.tsv"])
    assert (real / "bare.tsv").read_bytes() == (real / (long + ".tsv")).read_bytes() == (real / "t.tsv").read_bytes()


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes read-only files")
def test_a_read_only_earlier_file_is_refused_as_before(ctx, tmp_path):
    t = tmp_path / "o.tsv"
    t.write_text("kept\n")
    t.chmod(0o444)
    with pytest.raises(RuntimeError, match=r"Permission denied \(os error 13\)"):
        glm_packed(ctx, str(tmp_path / "o"))
    assert t.read_text() == "kept\n" and sorted(os.listdir(tmp_path)) == ["o.tsv"]


def bramblet_bin(c, o, cb=None):
    kelpra.bramblet_prepare_input_bin(c["bfile"], o + ".bin")


# name -> (call(ctx, out_prefix), output suffixes)
MODE_WRITERS = {
    "glmf32_packed_assoc_to_tsv": (glm_packed, TSV),
    "farmcpu_packed_to_tsv": (farmcpu, TABLES),
    "grm_stream_bed_f32_to_npy": (grm, NPY),
    "bed_prune_to_plink_vexo": (prune, FILESET),
    "convert_genotypes/vcf.gz": (lambda c, o: convert(c, o, ext=".vcf.gz"), VCF_GZ),
    "bramblet_prepare_input_bin": (bramblet_bin, [".bin", ".bin.id", ".bin.site"]),
}
MODES = (0o640, 0o604, 0o600, 0o660, 0o755)


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.mark.parametrize("name", MODE_WRITERS)
def test_a_replaced_file_keeps_its_permission_bits(ctx, tmp_path, umask_022, name):
    """Each earlier file (a mode of its own) keeps its bits when a call
    replaces it; a file made new gets 0666 less the umask, as open() gives."""
    call, suffixes = MODE_WRITERS[name]
    o = str(tmp_path / "o")
    earlier_files(tmp_path, o, suffixes)
    want = {o + s: MODES[i % len(MODES)] for i, s in enumerate(suffixes)}
    for path, mode in want.items():
        os.chmod(path, mode)
    call(ctx, o)
    assert {p: os.stat(p).st_mode & 0o7777 for p in want} == want
    assert all(not open(p, "rb").read().startswith(b"earlier output") for p in want)  # replaced, not kept
    fresh = str(tmp_path / "fresh")
    call(ctx, fresh)
    assert {s: os.stat(fresh + s).st_mode & 0o7777 for s in suffixes} == {s: 0o644 for s in suffixes}
