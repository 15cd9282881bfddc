"""The table forms of the packed mixed-model scans: rows equal to the array
forms (9 columns, or 8 for REML without nullml), header-only files, scans
stopped by a callback or Ctrl+C (the writer joined before the call returns),
the stage-timing line and the refusal to write over an input."""
import _thread
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

import kelpra
from tests.stats.glm_ref import exp4, fixed4, table_text
from tests.stats.lmm_packed import scanref as R

HEADER8 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n"
HEADER9 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


@pytest.fixture(scope="module")
def c():
    c = R.cohort(n=90, m=50, seed=31, missing=0.05)
    c["fi"] = R.fastlmm_inputs(c)
    c["ri"] = R.reml_inputs(c)
    m = c["m"]
    c["sites"] = dict(chrom=[str(1 + i % 3) for i in range(m)], pos=[1000 * i + 7 for i in range(m)],
                      allele0=["A"] * m, allele1=["GT" if i % 2 else "C" for i in range(m)])
    return c


def fast_tsv(c, out, **kw):
    fi = c["fi"]
    a = dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], u=fi["u"],
             s=fi["s"], y=fi["y"], x=fi["x"], sample_indices=None, low=-5.0, high=5.0, max_iter=50, tol=1e-2,
             tau=0.0, threads=0, model="add", out_tsv=str(out), progress_callback=None, progress_every=0,
             fixed_lbd=None, fixed_ml0=None, row_indices=None, **c["sites"])
    a.update(kw)
    return kelpra.fastlmm_assoc_packed_f32_to_tsv(**a)


def reml_args(c, **kw):
    ri = c["ri"]
    a = dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], s=ri["s"],
             xcov=ri["xcov"], y_rot=ri["y_rot"], u_t=ri["u_t"])
    a.update(kw)
    return a


def table8(sites, maf, res):
    lines = [HEADER8]
    for c, p, a0, a1, f, r in zip(sites["chrom"], sites["pos"], sites["allele0"], sites["allele1"], maf, res):
        lines.append("\t".join([c, str(p), a0, a1, fixed4(f), fixed4(r[0]), fixed4(r[1]), exp4(r[2])]) + "\n")
    return "".join(lines)


def expected(sites, maf, res):
    s = sites
    if res.shape[1] == 4:
        return table_text(s["chrom"], s["pos"], s["allele0"], s["allele1"], maf, res)
    return table8(s, [float(np.float32(f)) for f in maf], res)


def test_fastlmm_table_rows_equal_the_array(c, tmp_path):
    out = tmp_path / "f.tsv"
    fi = c["fi"]
    arr = kelpra.fastlmm_assoc_packed_f32(c["packed"], c["n"], c["row_flip"], c["row_maf"], fi["u"], fi["s"],
                                          fi["y"], fi["x"], progress_every=7)
    assert fast_tsv(c, out, progress_every=7) == arr[:3]
    assert out.read_text() == expected(c["sites"], c["row_maf"], arr[3])


@pytest.mark.parametrize("nullml", [None, -150.0])
def test_reml_table_rows_equal_the_array(c, tmp_path, nullml):
    out = tmp_path / "r.tsv"
    arr = kelpra.lmm_reml_assoc_packed_f32(**reml_args(c), nullml=nullml, rotate_block_rows=16)
    n = kelpra.lmm_reml_assoc_packed_f32_to_tsv(**reml_args(c), **c["sites"], out_tsv=str(out), nullml=nullml,
                                                rotate_block_rows=16, threads=3)
    assert n == c["m"]
    assert out.read_text() == expected(c["sites"], c["row_maf"], arr)


def test_empty_scans_leave_the_header_and_a_failed_preparation_no_table(c, tmp_path):
    none = dict(row_indices=np.zeros(0, np.int64), row_flip=np.zeros(0, bool), row_maf=np.zeros(0, np.float32),
                chrom=[], pos=[], allele0=[], allele1=[])
    fast_tsv(c, tmp_path / "a.tsv", **none)
    assert (tmp_path / "a.tsv").read_text() == HEADER9
    assert kelpra.lmm_reml_assoc_packed_f32_to_tsv(**reml_args(c, **none), out_tsv=str(tmp_path / "b.tsv")) == 0
    assert (tmp_path / "b.tsv").read_text() == HEADER8
    s = c["fi"]["s"].copy()
    s[5] = -50.0
    with pytest.raises(RuntimeError, match=re.escape("non-positive s[i] + lbd in packed fastlmm")):
        fast_tsv(c, tmp_path / "c.tsv", s=s, fixed_lbd=1.0)
    assert sorted(os.listdir(tmp_path)) == ["a.tsv", "b.tsv"]


class Stop(Exception):
    pass


def stop_at_first_report(done, total):
    raise Stop(f"{done}/{total}")


def ctrl_c_at_first_report(done, total):
    _thread.interrupt_main()


@pytest.mark.parametrize("callback,error", [(stop_at_first_report, Stop), (ctrl_c_at_first_report, KeyboardInterrupt)])
@pytest.mark.parametrize("form", ["fastlmm", "reml"])
def test_a_stopped_scan_keeps_the_earlier_table_and_no_writer_survives(c, tmp_path, callback, error, form):
    out = tmp_path / "t.tsv"
    every = 20
    if form == "fastlmm":
        full = kelpra.fastlmm_assoc_packed_f32(c["packed"], c["n"], c["row_flip"], c["row_maf"], c["fi"]["u"],
                                               c["fi"]["s"], c["fi"]["y"], c["fi"]["x"])[3]
        run = lambda cb: fast_tsv(c, out, progress_callback=cb, progress_every=every)  # noqa: E731
    else:
        full = kelpra.lmm_reml_assoc_packed_f32(**reml_args(c), nullml=-150.0, rotate_block_rows=8)
        run = lambda cb: kelpra.lmm_reml_assoc_packed_f32_to_tsv(  # noqa: E731
            **reml_args(c), **c["sites"], out_tsv=str(out), nullml=-150.0, rotate_block_rows=8,
            progress_callback=cb, progress_every=every)
    out.write_text("earlier\n")
    with pytest.raises(error):
        run(callback)
    time.sleep(0.2)
    assert out.read_text() == "earlier\n" and os.listdir(tmp_path) == ["t.tsv"]
    # The path is free again at once: a retry writes the whole table.
    run(None)
    assert out.read_text() == expected(c["sites"], c["row_maf"], full)


def test_progress_reports(c, tmp_path):
    calls = []
    fast_tsv(c, tmp_path / "p.tsv", progress_callback=lambda d, t: calls.append((d, t)))
    assert calls == [(50, 50)]
    calls.clear()
    kelpra.lmm_reml_assoc_packed_f32(**reml_args(c), rotate_block_rows=16, progress_callback=lambda d, t:
                                     calls.append((d, t)))
    assert calls == [(16, 50), (32, 50), (48, 50), (50, 50)]
    calls.clear()
    kelpra.lmm_reml_assoc_packed_f32(**reml_args(c), progress_every=100, progress_callback=lambda d, t:
                                     calls.append((d, t)))
    assert calls == [(50, 50)]


TIMING_SCRIPT = """
import sys
import numpy as np
import kelpra
from tests.stats.lmm_packed import scanref as R
c = R.cohort(n=60, m=30, seed=2)
fi, ri = R.fastlmm_inputs(c), R.reml_inputs(c)
m = c["m"]
sites = dict(chrom=["1"] * m, pos=list(range(m)), allele0=["A"] * m, allele1=["C"] * m)
packed = (c["packed"], c["n"], c["row_flip"], c["row_maf"])
out = sys.argv[1]
kelpra.fastlmm_assoc_packed_f32(*packed, fi["u"], fi["s"], fi["y"], fi["x"], threads=2)
kelpra.fastlmm_assoc_packed_f32_to_tsv(*packed, fi["u"], fi["s"], fi["y"], fi["x"], None, -5.0, 5.0, 50, 0.01, 0.0,
                                       2, "add", out_tsv=out, progress_callback=None, progress_every=0,
                                       fixed_lbd=None, fixed_ml0=None, row_indices=None, **sites)
kelpra.lmm_reml_assoc_packed_f32(*packed, ri["s"], ri["xcov"], ri["y_rot"], ri["u_t"], threads=3)
kelpra.lmm_reml_assoc_packed_f32_to_tsv(*packed, ri["s"], ri["xcov"], ri["y_rot"], ri["u_t"], out_tsv=out,
                                        threads=3, **sites)
"""


def test_stage_timing_lines(tmp_path):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    env = dict(os.environ, KP_FASTLMM_PACKED_STAGE_TIMING=" Yes ", KP_LMM_PACKED_STAGE_TIMING="on",
               PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", TIMING_SCRIPT, str(tmp_path / "t.tsv")], env=env,
                          capture_output=True, text=True, check=True)
    lines = proc.stderr.splitlines()
    sec = r"\d+\.\d{3}s \(\d+\.\d%\)"
    tail = r"total=\d+\.\d{3}s, rows=30, n=60, threads="
    fast = rf"FaST-LMM packed timing: decode={sec}, proj={sec}, assoc={sec}, tsv={sec}, other={sec}, {tail}2"
    assert re.fullmatch(fast.replace("tsv=" + sec, r"tsv=0\.000s \(0\.0%\)"), lines[0])
    assert re.fullmatch(fast, lines[1])
    assert re.fullmatch(rf"LMM packed timing: decode={sec}, proj={sec}, assoc={sec}, other={sec}, {tail}3", lines[2])
    assert re.fullmatch(rf"LMM packed timing: decode={sec}, proj={sec}, assoc={sec}, tsv={sec}, other={sec}, {tail}3",
                        lines[3])
    assert len(lines) == 4
    env.pop("KP_FASTLMM_PACKED_STAGE_TIMING")
    env["KP_LMM_PACKED_STAGE_TIMING"] = "2"
    proc = subprocess.run([sys.executable, "-c", TIMING_SCRIPT, str(tmp_path / "t.tsv")], env=env,
                          capture_output=True, text=True, check=True)
    assert proc.stderr == ""


def test_table_over_an_input_is_refused(c, tmp_path):
    path = tmp_path / "packed.npy"
    np.save(path, c["packed"])
    mapped = np.load(path, mmap_mode="r")
    with pytest.raises(ValueError, match="out_tsv names an input file"):
        fast_tsv(c, path, packed=mapped)
    with pytest.raises(ValueError, match="out_tsv names an input file"):
        kelpra.lmm_reml_assoc_packed_f32_to_tsv(**reml_args(c, packed=mapped), **c["sites"], out_tsv=str(path))
    np.testing.assert_array_equal(np.load(path), c["packed"])
