"""The unified job runner: lm, lmm and fastlmm jobs over one packed matrix
give the tables of the direct calls byte for byte, results with keys in
order, start and done events; job keys that fall back to defaults; the
failures of the job protocol and their place among the events."""
import pathlib

import numpy as np
import pytest

import kelpra
from tests.stats.lmm_packed import scanref as R


@pytest.fixture(scope="module")
def c():
    c = R.cohort(n=80, m=60, seed=41, missing=0.05)
    c["fi"], c["ri"] = R.fastlmm_inputs(c), R.reml_inputs(c)
    m = c["m"]
    c["sites"] = dict(chrom=["2"] * m, pos=[100 + 3 * i for i in range(m)], allele0=["A"] * m,
                      allele1=["T"] * m)
    return c


def shared(c):
    return dict(packed=c["packed"], n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"], **c["sites"])


def lm_job(c, out, **kw):
    return dict(model="lm", trait="t1", out_tsv=str(out), y=c["y"], x=c["X"], **kw)


def lmm_job(c, out, **kw):
    ri = c["ri"]
    return dict(model="lmm", trait="t1", out_tsv=str(out), s=ri["s"], xcov=ri["xcov"], y_rot=ri["y_rot"],
                u_t=ri["u_t"], nullml=-120.0, **kw)


def fast_job(c, out, **kw):
    fi = c["fi"]
    return dict(model=" FastLMM ", trait="t2", out_tsv=str(out), y=fi["y"], u=fi["u"], s=fi["s"], x=fi["x"], **kw)


def test_jobs_write_the_direct_calls_tables(c, tmp_path):
    events = []
    jobs = [lm_job(c, tmp_path / "lm.tsv"), lmm_job(c, tmp_path / "lmm.tsv", rotate_block_rows=7),
            fast_job(c, tmp_path / "f.tsv", tol=1e-4)]
    res = kelpra.gwas_packed_unified_to_tsv(jobs, **shared(c), threads=2,
                                            progress_callback=lambda *a: events.append(a))
    kelpra.glmf32_packed_assoc_to_tsv(c["y"], c["X"], None, **shared(c), out_tsv=str(tmp_path / "lm0.tsv"))
    ri, fi = c["ri"], c["fi"]
    kelpra.lmm_reml_assoc_packed_f32_to_tsv(c["packed"], c["n"], c["row_flip"], c["row_maf"], ri["s"], ri["xcov"],
                                            ri["y_rot"], ri["u_t"], **c["sites"], out_tsv=str(tmp_path / "lmm0.tsv"),
                                            nullml=-120.0, rotate_block_rows=7)
    direct = kelpra.fastlmm_assoc_packed_f32_to_tsv(
        c["packed"], c["n"], c["row_flip"], c["row_maf"], fi["u"], fi["s"], fi["y"], fi["x"], None, -5.0, 5.0, 50,
        1e-4, 0.0, 0, "add", out_tsv=str(tmp_path / "f0.tsv"), progress_callback=None, progress_every=0,
        fixed_lbd=None, fixed_ml0=None, row_indices=None, **c["sites"])
    for name in ("lm", "lmm", "f"):
        assert (tmp_path / f"{name}.tsv").read_bytes() == (tmp_path / f"{name}0.tsv").read_bytes()
    assert [list(r) for r in res] == [["model", "trait", "out_tsv", "written_rows"]] * 2 + [
        ["model", "trait", "out_tsv", "lbd", "ml0", "reml0"]]
    assert res[0] == dict(model="lm", trait="t1", out_tsv=str(tmp_path / "lm.tsv"), written_rows=60)
    assert res[1]["written_rows"] == 60
    assert (res[2]["model"], res[2]["lbd"], res[2]["ml0"], res[2]["reml0"]) == ("fastlmm", *direct)
    assert events == [("start", 0, 3, "lm", "t1", 0, 0), ("done", 1, 3, "lm", "t1", 0, 0),
                      ("start", 1, 3, "lmm", "t1", 0, 0), ("done", 2, 3, "lmm", "t1", 0, 0),
                      ("start", 2, 3, "fastlmm", "t2", 0, 0), ("done", 3, 3, "fastlmm", "t2", 0, 0)]


def test_empty_list_and_a_job_without_trait(c, tmp_path):
    events = []
    assert kelpra.gwas_packed_unified_to_tsv([], **shared(c), progress_callback=events.append) == []
    assert events == []
    job = lm_job(c, tmp_path / "a.tsv")
    del job["trait"]
    res = kelpra.gwas_packed_unified_to_tsv([job], **shared(c), progress_callback=lambda *a: events.append(a))
    assert res[0]["trait"] == "" and events[0] == ("start", 0, 1, "lm", "", 0, 0)


@pytest.mark.parametrize("step,calls", [(0, 60), (2.5, 3), (-1, 3), (None, 3), (10, 6)])
def test_step_key(c, tmp_path, step, calls):
    """A job's step, when usable, sizes the lm blocks (0 is raised to 1);
    progress then comes once per block."""
    seen = []
    job = lm_job(c, tmp_path / "s.tsv", scan_progress_callback=lambda d, t: seen.append(d))
    if step is not None:
        job["step"] = step
    kelpra.gwas_packed_unified_to_tsv([job], **shared(c), step=25)
    assert len(seen) == calls and seen[-1] == 60


def test_genetic_model_none_is_add(c, tmp_path):
    kelpra.gwas_packed_unified_to_tsv([lmm_job(c, tmp_path / "a.tsv", genetic_model=None),
                                       lmm_job(c, tmp_path / "b.tsv"),
                                       lmm_job(c, tmp_path / "c.tsv", genetic_model="DOM")], **shared(c))
    assert (tmp_path / "a.tsv").read_bytes() == (tmp_path / "b.tsv").read_bytes()
    assert (tmp_path / "c.tsv").read_bytes() != (tmp_path / "b.tsv").read_bytes()
    with pytest.raises(RuntimeError, match="model must be one of"):
        kelpra.gwas_packed_unified_to_tsv([lmm_job(c, tmp_path / "d.tsv", genetic_model="x")], **shared(c))


def test_ixx_none_or_float32(c, tmp_path):
    kelpra.gwas_packed_unified_to_tsv([lm_job(c, tmp_path / "a.tsv", ixx=None)], **shared(c))
    with pytest.raises(TypeError):
        kelpra.gwas_packed_unified_to_tsv([lm_job(c, tmp_path / "b.tsv", ixx=np.eye(2, dtype=np.float32))],
                                          **shared(c))


def test_an_unsupported_model_after_a_finished_job(c, tmp_path):
    events = []
    jobs = [lm_job(c, tmp_path / "a.tsv"), dict(model=" XYZ", out_tsv=str(tmp_path / "b.tsv"))]
    with pytest.raises(ValueError) as e:
        kelpra.gwas_packed_unified_to_tsv(jobs, **shared(c), progress_callback=lambda *a: events.append(a[:2]))
    assert str(e.value) == "jobs[1] has unsupported model 'xyz'; expected one of: lm, lmm, fastlmm, farmcpu"
    assert events == [("start", 0), ("done", 1), ("start", 1)]
    kelpra.glmf32_packed_assoc_to_tsv(c["y"], c["X"], None, **shared(c), out_tsv=str(tmp_path / "a0.tsv"))
    assert (tmp_path / "a.tsv").read_bytes() == (tmp_path / "a0.tsv").read_bytes()


@pytest.mark.parametrize("jobs,kind,message", [
    ("tuple", ValueError, "jobs must be a list of dict task objects"),
    ("no out", ValueError, "gwas_packed_unified_to_tsv job missing required key 'out_tsv'"),
    ("no model", ValueError, "gwas_packed_unified_to_tsv job missing required key 'model'"),
    ("not dict", ValueError, "jobs[0] must be a dict task object"),
    ("path", TypeError, None),
    ("model int", TypeError, None),
    ("no y", ValueError, "gwas_packed_unified_to_tsv job missing required key 'y'"),
])
def test_job_protocol_failures(c, tmp_path, jobs, kind, message):
    out = tmp_path / "x.tsv"
    job = lm_job(c, out)
    cases = {
        "tuple": (job,),
        "no out": [dict(model="lm", y=c["y"], x=c["X"])],
        "no model": [dict(out_tsv=str(out))],
        "not dict": [["lm"]],
        "path": [dict(job, out_tsv=pathlib.Path(out))],
        "model int": [dict(job, model=3)],
        "no y": [dict(model="lm", out_tsv=str(out), x=c["X"])],
    }
    events = []
    with pytest.raises(kind) as e:
        kelpra.gwas_packed_unified_to_tsv(cases[jobs], **shared(c), progress_callback=lambda *a: events.append(a))
    if message:
        assert str(e.value) == message
    # Only a failure after the job's model was read and its out_tsv taken comes after its start event.
    assert events == ([("start", 0, 1, "lm", "", 0, 0)] if jobs == "no y" else [])


def test_runner_checks_n_samples(c):
    with pytest.raises(RuntimeError, match="n_samples must be > 0"):
        kelpra.gwas_packed_unified_to_tsv([], **dict(shared(c), n_samples=0))


def farm_job(c, out, **kw):
    return dict(model="FarmCPU", trait="t3", out_tsv=str(out), y=c["y"], x_cov=np.ascontiguousarray(c["X"][:, 1:]),
                **kw)


@pytest.mark.parametrize("extra", [dict(), dict(szbin="500000"), dict(szbin=[1e5, "x"])])
def test_farmcpu_job_writes_the_direct_calls_tables(c, tmp_path, extra):
    """A farmcpu job runs the FarmCPU driver: its tables equal the direct
    call's byte for byte, and its counts come back under their keys (a str or
    an unconvertible "szbin" falls back to the default bins)."""
    kw = dict(threshold=0.5, max_iter=3, pseudo_tsv=str(tmp_path / "p.tsv"))
    events = []
    res = kelpra.gwas_packed_unified_to_tsv([farm_job(c, tmp_path / "f.tsv", **kw, **extra)], **shared(c),
                                            threads=2, progress_callback=lambda *a: events.append(a))
    direct = kelpra.farmcpu_packed_to_tsv(c["y"], np.ascontiguousarray(c["X"][:, 1:]), packed=c["packed"],
                                          n_samples=c["n"], row_flip=c["row_flip"], row_maf=c["row_maf"],
                                          out_tsv=str(tmp_path / "f0.tsv"), threshold=0.5, max_iter=3,
                                          pseudo_tsv=str(tmp_path / "p0.tsv"), **c["sites"])
    assert (tmp_path / "f.tsv").read_bytes() == (tmp_path / "f0.tsv").read_bytes()
    assert (tmp_path / "p.tsv").exists() == (tmp_path / "p0.tsv").exists()
    if direct[1]:
        assert (tmp_path / "p.tsv").read_bytes() == (tmp_path / "p0.tsv").read_bytes()
    assert list(res[0]) == ["model", "trait", "out_tsv", "qtn_count", "pseudo_rows", "written_rows"]
    assert (res[0]["model"], res[0]["written_rows"], res[0]["qtn_count"], res[0]["pseudo_rows"]) == (
        "farmcpu", direct[0], direct[1], direct[2])
    assert events == [("start", 0, 1, "farmcpu", "t3", 0, 0), ("done", 1, 1, "farmcpu", "t3", 0, 0)]


@pytest.mark.parametrize("rows", [None, np.arange(59, 0, -3, dtype=np.int64)])
def test_a_cpp_caller_runs_an_lm_job_without_dictionaries(c, tf, tmp_path, rows):
    """The runner's body called from C++ with the job built as a struct writes
    the table of the dictionary route byte for byte."""
    sh = shared(c)
    if rows is not None:
        sh.update(row_flip=c["row_flip"][rows], row_maf=c["row_maf"][rows],
                  **{k: [v[i] for i in rows] for k, v in c["sites"].items()})
    res = kelpra.gwas_packed_unified_to_tsv([lm_job(c, tmp_path / "py.tsv")], **sh, threads=2, row_indices=rows)
    native = tf.gwasfix_run_lm_job(sh["packed"], sh["n_samples"], sh["row_flip"], sh["row_maf"], sh["chrom"],
                                   sh["pos"], sh["allele0"], sh["allele1"], c["y"], c["X"], " LM ", "t1",
                                   str(tmp_path / "cpp.tsv"), 2, rows)
    assert (tmp_path / "cpp.tsv").read_bytes() == (tmp_path / "py.tsv").read_bytes()
    assert native == ("lm", "t1", str(tmp_path / "cpp.tsv"), res[0]["written_rows"])
    with pytest.raises(RuntimeError, match=r"jobs\[0\] holds the inputs of another model than 'lmm'"):
        tf.gwasfix_run_lm_job(sh["packed"], sh["n_samples"], sh["row_flip"], sh["row_maf"], sh["chrom"], sh["pos"],
                              sh["allele0"], sh["allele1"], c["y"], c["X"], "lmm", "", str(tmp_path / "x.tsv"), 2,
                              rows)


def test_numpy_scalars_under_number_keys_convert_as_arguments_do(c, tmp_path):
    """A NumPy integer step or float32 nullml is taken like a Python number."""
    seen = []
    kelpra.gwas_packed_unified_to_tsv([lm_job(c, tmp_path / "a.tsv", step=np.int64(25),
                                              scan_progress_callback=lambda d, t: seen.append(d)),
                                       dict(lmm_job(c, tmp_path / "b.tsv"), nullml=np.float32(-120.0))], **shared(c))
    assert seen == [25, 50, 60]
    assert (tmp_path / "b.tsv").read_text().split("\n")[0].split("\t")[-1] == "plrt"
