"""The streaming randomized SVD of genotype files: values and vectors against
NumPy and plink2, the packed back end against row reading, every input
format, the row filters, the messages, the switches and the stage lines."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelpra
from tests.io.formats.helpers import hmp_text
from tests.io.plinkfix import write_fileset
from tests.stats.rsvd.rsvdref import balding_nichols, one_blas_thread, separated

BED_OF_COUNT = np.array([0, 2, 3, 1], np.uint8)  # 0, 1, 2 copies and missing as .bed codes
ALL_ROWS = dict(maf=0, missing_rate=1, snps_only=False)


def reference(counts, fill_mean):
    """Float64 A (rows oriented to the minor allele, centred by 2f with f in
    float32), the float32 frequencies and the variance sum, from allele counts
    (3 = missing). A missing call is 0, or with fill_mean the row mean minus
    2f (the stream mode's fill)."""
    called = counts != 3
    c = called.sum(1)
    s = np.where(called, counts, 0).sum(1, dtype=np.float64)
    p = np.where(c > 0, s / np.maximum(2 * c, 1), 0.0)
    flip = p > 0.5
    v = np.where(flip[:, None], 2.0 - counts, counts.astype(np.float64))
    s = np.where(flip, 2 * c - s, s)
    f = np.where(c > 0, s / np.maximum(2 * c, 1), 0.0).astype(np.float32)
    two_f = (f + f).astype(np.float64)[:, None]
    fill = (np.where(c > 0, s / np.maximum(c, 1), 0.0).astype(np.float32).astype(np.float64)[:, None] - two_f
            if fill_mean else 0.0)
    a = np.where(called, v - two_f, fill)
    varsum = float(np.sum((f.astype(np.float64) * 2) * (1 - f.astype(np.float64))))
    return a, f, varsum


def exact(a, top):
    with one_blas_thread():
        lam, vec = np.linalg.eigh(a.T @ a)
    return lam[::-1][:top], vec[:, ::-1][:, :top]


def abs_corr(x, y):
    return np.array([abs(np.corrcoef(x[:, i], y[:, i])[0, 1]) for i in range(x.shape[1])])


def sign_aligned(x, ref):
    return x * np.sign(np.sum(x * ref, axis=0))


@pytest.fixture
def backend(monkeypatch):
    """Sets KELPRA_RSVD_BED_PACKED for the calls of a test (read at every call)."""
    def use(on):
        monkeypatch.setenv("KELPRA_RSVD_BED_PACKED", "1" if on else "0")
    return use


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """600 samples of 4 populations of unequal sizes (so that the leading
    components stand apart) x 8,000 SNPs, 1% missing, as a fileset."""
    rng = np.random.default_rng(11)
    g = balding_nichols(rng, 8000, [250, 175, 110, 65], fst=0.1, missing=0.01)
    prefix = write_fileset(tmp_path_factory.mktemp("cohort") / "sim", BED_OF_COUNT[g])
    return g, prefix


@pytest.fixture(scope="module")
def complete(tmp_path_factory):
    """120 samples of 3 populations x 1,500 SNPs without missing calls, as a
    fileset, a HapMap file and a float32 NPY matrix."""
    rng = np.random.default_rng(12)
    g = balding_nichols(rng, 1500, [40] * 3, fst=0.15, missing=0.0)
    d = tmp_path_factory.mktemp("complete")
    prefix = write_fileset(d / "c", BED_OF_COUNT[g])
    sites = [("1", 1000 + 10 * i, "A", "G") for i in range(g.shape[0])]
    (d / "c.hmp").write_text(hmp_text(g.astype(np.float32), sites, [f"s{i}" for i in range(g.shape[1])]))
    np.save(d / "c.npy", g.astype(np.float32))
    return g, prefix, d


# ------------------------------------------------------------ values and vectors

@pytest.mark.parametrize("packed", [True, False], ids=["packed", "stream"])
def test_sample_form_matches_eigh(cohort, backend, packed):
    g, prefix = cohort
    backend(packed)
    a, f, varsum = reference(g, fill_mean=not packed)
    lam, vec = exact(a, 6)
    sep = separated(lam)
    assert sep >= 3
    ev, vecs = kelpra.admx_rsvd_stream_sample(prefix, 3, **ALL_ROWS)
    assert ev.dtype == np.float32 and vecs.shape == (600, 3) and vecs.flags.c_contiguous
    np.testing.assert_allclose(ev[:sep], lam[:sep] / varsum, rtol=1e-4)
    assert (abs_corr(vecs[:, :sep], vec[:, :sep]) >= 0.999).all()


def test_snp_form_gives_squared_values_and_u(cohort):
    g, prefix = cohort
    a, _, _ = reference(g, fill_mean=False)
    lam, vec = exact(a, 5)
    sep = separated(lam)
    u = a @ vec[:, :sep] / np.sqrt(lam[:sep])
    ev, vecs = kelpra.admx_rsvd_stream(prefix, 5, **ALL_ROWS)
    assert vecs.shape == (8000, 5)
    np.testing.assert_allclose(ev[:sep], lam[:sep], rtol=1e-4)
    np.testing.assert_allclose(sign_aligned(vecs[:, :sep], u), u, atol=2e-4)


def test_against_plink2_pca(cohort, tmp_path):
    g, prefix = cohort
    if not shutil.which("plink2"):
        pytest.skip("plink2 not installed")
    subprocess.run(["plink2", "--bfile", prefix, "--pca", "10", "--threads", "2", "--out", str(tmp_path / "pc")],
                   check=True, capture_output=True)
    theirs = np.loadtxt(tmp_path / "pc.eigenvec", comments="#", usecols=range(2, 12))
    _, vecs = kelpra.admx_rsvd_stream_sample(prefix, 10, **ALL_ROWS)
    assert (abs_corr(vecs[:, :3], theirs[:, :3]) >= 0.99).all()


# ------------------------------------------------------------ modes and formats

def test_modes_agree_on_complete_data(complete, backend):
    g, prefix, _ = complete
    backend(True)
    ev_p, vec_p = kelpra.admx_rsvd_stream_sample(prefix, 4, **ALL_ROWS)
    backend(False)
    for window in (0, 1):
        ev_s, vec_s = kelpra.admx_rsvd_stream_sample(prefix, 4, mmap_window_mb=window, **ALL_ROWS)
        np.testing.assert_allclose(ev_s, ev_p, rtol=1e-4)
        np.testing.assert_allclose(sign_aligned(vec_s, vec_p), vec_p, atol=1e-4)


def test_windowed_rows_cross_windows(tmp_path, backend):
    # 1,200 samples: 300 bytes a row, 3,600 rows, so a 1 MiB window moves twice.
    rng = np.random.default_rng(13)
    g = balding_nichols(rng, 3600, [600, 600], fst=0.2, missing=0.0)
    prefix = write_fileset(tmp_path / "w", BED_OF_COUNT[g])
    backend(False)
    args = dict(power=1, **ALL_ROWS)
    whole = kelpra.admx_rsvd_stream(prefix, 2, **args)
    windowed = kelpra.admx_rsvd_stream(prefix, 2, mmap_window_mb=1, **args)
    for x, y in zip(whole, windowed):
        assert x.tobytes() == y.tobytes()


def test_formats_give_the_same_components(complete, tmp_path, backend):
    g, prefix, d = complete
    backend(False)
    ev, vec = kelpra.admx_rsvd_stream_sample(prefix, 3, **ALL_ROWS)
    ev, vec = ev[:2], vec[:, :2]  # three populations: two components above the bulk
    inputs = [str(d / "c.hmp"), str(d / "c.npy")]
    if shutil.which("plink2"):
        subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "--out", str(tmp_path / "c")],
                       check=True, capture_output=True)
        inputs.append(str(tmp_path / "c.vcf.gz"))
    for path in inputs:
        ev2, vec2 = kelpra.admx_rsvd_stream_sample(path, 3, **ALL_ROWS)
        ev2, vec2 = ev2[:2], vec2[:, :2]
        np.testing.assert_allclose(ev2, ev, rtol=1e-4, err_msg=path)
        np.testing.assert_allclose(sign_aligned(vec2, vec), vec, atol=1e-3, err_msg=path)


def test_stream_runs_repeat_bit_for_bit(cohort, backend):
    _, prefix = cohort
    backend(False)
    first = kelpra.admx_rsvd_stream_sample(prefix, 4, seed=7, power=2, **ALL_ROWS)
    second = kelpra.admx_rsvd_stream_sample(prefix, 4, seed=7, power=2, **ALL_ROWS)
    for x, y in zip(first, second):
        assert x.tobytes() == y.tobytes()


@pytest.mark.parametrize("packed", [True, False], ids=["packed", "stream"])
def test_filters_keep_the_rows_numpy_keeps(tmp_path, backend, packed):
    rng = np.random.default_rng(14)
    m, n = 900, 160
    g = balding_nichols(rng, m, [80, 80], fst=0.2, missing=0.0)
    g[:100] = np.where(rng.random((100, n)) < 0.02, 1, 0)       # rare: minor-allele frequency near 0.01
    g[100:200][rng.random((100, n)) < 0.3] = 3                 # 30% missing
    g[200:260, :n // 2] = 0                                    # half the calls monomorphic
    alleles = [("A", "G")] * m
    for j in range(300, 360):
        alleles[j] = [("AT", "A"), ("-", "C"), ("N", "A"), ("a", "c")][j % 4]
    sites = [("1", 1000 + 10 * j, *alleles[j]) for j in range(m)]
    prefix = write_fileset(tmp_path / "f", BED_OF_COUNT[g], sites=sites)
    backend(packed)
    maf, missing_rate = 0.05, 0.1
    a_all, _, _ = reference(g, fill_mean=not packed)
    called = g != 3
    c = called.sum(1)
    p = np.where(called, g, 0).sum(1) / np.maximum(2 * c, 1)
    q = np.minimum(p, 1 - p)
    snp = np.array([a0.upper() in "ACGT" and a1.upper() in "ACGT" and len(a0) == 1 and len(a1) == 1
                    for a0, a1 in alleles])
    # The thresholds are float32 values compared in float64: 0.05 as float32
    # lies above 16/320, the frequency of several half-monomorphic rows.
    keep = (1 - c / n <= float(np.float32(missing_rate))) & (q >= float(np.float32(maf))) & snp
    assert (q == 0.05).sum() > 0
    assert 400 < keep.sum() < m - 100 and not keep[[300, 301, 302]].any() and keep[303]
    a = a_all[keep]
    lam, vec = exact(a, 3)
    u = a @ vec[:, :1] / np.sqrt(lam[:1])
    ev, vecs = kelpra.admx_rsvd_stream(prefix, 3, maf=maf, missing_rate=missing_rate)
    assert vecs.shape == (keep.sum(), 3)
    np.testing.assert_allclose(ev[0], lam[0], rtol=1e-4)
    np.testing.assert_allclose(sign_aligned(vecs[:, :1], u), u, atol=1e-4)


def test_small_inputs_limit_k_and_the_sketch(tmp_path):
    rng = np.random.default_rng(15)
    g = balding_nichols(rng, 12, [10, 10], fst=0.3, missing=0.0)
    prefix = write_fileset(tmp_path / "s", BED_OF_COUNT[g])
    a, _, varsum = reference(g, fill_mean=False)
    with one_blas_thread():
        s = np.linalg.svd(a, compute_uv=False)
    for power in (0, 1, 5):
        ev, vecs = kelpra.admx_rsvd_stream(prefix, 30, power=power, **ALL_ROWS)
        assert ev.shape == (12,) and vecs.shape == (12, 12)  # k and l limited by m = 12
        np.testing.assert_allclose(ev, s[:12] ** 2, rtol=1e-3, atol=1e-3)
    ev, vecs = kelpra.admx_rsvd_stream_sample(prefix, 30, **ALL_ROWS)
    assert vecs.shape == (20, 12)
    np.testing.assert_allclose(ev, s[:12] ** 2 / varsum, rtol=1e-3, atol=1e-6)


# ------------------------------------------------------------ messages and switches

@pytest.mark.parametrize("kwargs, message", [
    (dict(k=0, maf=float("nan"), tol=0), "k must be > 0"),
    (dict(maf=float("nan"), missing_rate=2), r"maf must be within \[0, 0.5\]"),
    (dict(maf=-0.01), r"maf must be within \[0, 0.5\]"),
    (dict(maf=0.51, tol=0), r"maf must be within \[0, 0.5\]"),
    (dict(missing_rate=float("nan"), tol=0), r"missing_rate must be within \[0, 1\]"),
    (dict(missing_rate=1.01), r"missing_rate must be within \[0, 1\]"),
    (dict(tol=0), "tol must be positive and finite"),
    (dict(tol=-1), "tol must be positive and finite"),
    (dict(tol=float("inf")), "tol must be positive and finite"),
    (dict(tol=float("nan")), "tol must be positive and finite"),
    (dict(tol=1e-50), "tol must be positive and finite"),  # 0 as float32
])
def test_validation_messages_in_order(tmp_path, kwargs, message):
    args = dict(k=2)
    args.update(kwargs)
    for fn in (kelpra.admx_rsvd_stream, kelpra.admx_rsvd_stream_sample):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            fn(str(tmp_path / "nothing"), **args)


def test_edge_settings_accepted(complete):
    _, prefix, _ = complete
    ev, _ = kelpra.admx_rsvd_stream(prefix, 2, maf=0.5, missing_rate=1, tol=1e-40, snps_only=False)
    assert ev.shape[0] <= 2


@pytest.mark.parametrize("packed", [True, False], ids=["packed", "stream"])
def test_count_messages(tmp_path, backend, packed):
    backend(packed)
    mono = write_fileset(tmp_path / "mono", np.zeros((5, 9), np.uint8))
    with pytest.raises(RuntimeError, match="^no SNPs passed filtering in streaming RSVD$"):
        kelpra.admx_rsvd_stream(mono, 2, maf=0.01)
    with pytest.raises(RuntimeError, match=r"^invalid scaling denominator in streaming RSVD \(varsum <= 0\)$"):
        kelpra.admx_rsvd_stream_sample(mono, 2, maf=0)
    ev, vecs = kelpra.admx_rsvd_stream(mono, 2, maf=0)
    assert vecs.shape == (5, 2) and (ev >= 0).all()


def test_back_end_messages(tmp_path, backend):
    backend(True)
    codes = BED_OF_COUNT[np.random.default_rng(3).integers(0, 3, (6, 10))]
    prefix = write_fileset(tmp_path / "b", codes)
    good = open(prefix + ".bed", "rb").read()
    assert len(good) == 3 + 6 * 3
    cases = [(good + b"\0", "^BED payload size mismatch: file=22, expected=21$"),
             (good[:-1], "^BED payload size mismatch: file=20, expected=21$"),
             (b"\x6c\x1b\x00" + good[3:], "^Only SNP-major BED supported$"),
             (good[:2], "^failed to fill whole buffer$")]
    for data, message in cases:
        open(prefix + ".bed", "wb").write(data)
        with pytest.raises(RuntimeError, match=message):
            kelpra.admx_rsvd_stream(prefix, 2, **ALL_ROWS)
    open(prefix + ".fam", "w").write("")
    with pytest.raises(RuntimeError, match="^no samples found in PLINK input$"):
        kelpra.admx_rsvd_stream(prefix, 2, **ALL_ROWS)


@pytest.mark.parametrize("value, packed", [
    (" False ", False), ("NO", False), ("off", False), ("0", False),
    ("1", True), ("yes", True), ("", True), ("n", True), (None, True),
])
def test_back_end_switch(tmp_path, monkeypatch, value, packed):
    # The back end checks the .bed size against the .bim; row reading has a
    # message of its own for the same file.
    codes = BED_OF_COUNT[np.random.default_rng(4).integers(0, 3, (4, 8))]
    prefix = write_fileset(tmp_path / "s", codes)
    open(prefix + ".bed", "ab").write(b"\0\0")
    if value is None:
        monkeypatch.delenv("KELPRA_RSVD_BED_PACKED", raising=False)
    else:
        monkeypatch.setenv("KELPRA_RSVD_BED_PACKED", value)
    with pytest.raises(RuntimeError) as err:
        kelpra.admx_rsvd_stream(prefix, 2, **ALL_ROWS)
    assert (str(err.value) == "BED payload size mismatch: file=13, expected=11") == packed


@pytest.mark.parametrize("packed", [True, False], ids=["packed", "stream"])
def test_paths_reaching_one_fileset(complete, tmp_path, backend, packed):
    g, prefix, _ = complete
    backend(packed)
    for ext in ("bed", "bim", "fam"):
        shutil.copy(f"{prefix}.{ext}", tmp_path / f"data.{ext}")
    ev, vecs = kelpra.admx_rsvd_stream(str(tmp_path / "data"), 2, **ALL_ROWS)
    for name in ("data.BED", "data.bim", "data.Fam"):
        ev2, vecs2 = kelpra.admx_rsvd_stream(str(tmp_path / name), 2, **ALL_ROWS)
        np.testing.assert_allclose(ev2, ev, rtol=1e-5)
        np.testing.assert_allclose(vecs2, vecs, atol=1e-5)
    # Without the .fam the name is no fileset: the resolver reads it as a
    # matrix input and refuses it with its own message.
    os.remove(tmp_path / "data.fam")
    with pytest.raises(RuntimeError) as err:
        kelpra.admx_rsvd_stream(str(tmp_path / "data.bed"), 2, **ALL_ROWS)
    assert "PLINK" not in str(err.value) and "BED" not in str(err.value)


def test_snp_allele_test(tf):
    for a0, a1, ok in [("A", "a", True), (" c ", "G", True), ("T", "T", True), ("AT", "A", False),
                       ("-", "A", False), ("N", "A", False), ("", "A", False), ("A", "", False)]:
        assert tf.rsvd_fx_snp_alleles(a0, a1) == ok, (a0, a1)


def test_size_texts(tf):
    for b, text in [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (1048576, "1.0 MiB"),
                    (1073741824, "1.00 GiB"), (1610612736, "1.50 GiB")]:
        assert tf.io_format_bytes(b) == text
    for count, text in [(255, "1020 B"), (256, "1.0 KiB"), (2**18, "1.0 MiB"), (2**28, "1.00 GiB")]:
        assert tf.rsvd_fx_f32_size(count) == text


# ------------------------------------------------------------ stage lines

LINE = re.compile(r"^\[RSVD-DEBUG\] (\S+) rss=(\d+(\.\d)? (B|KiB|MiB)|\d+\.\d\d GiB) rss_kind=current (.*)$")
STAGES = ["backend_ready", "omega_ready", "y_ready", "q_ready"]


def run_child(prefix, env_vars, packed=True):
    code = textwrap.dedent(f"""
        import kelpra
        kelpra.admx_rsvd_stream({prefix!r}, 2, power=1, maf=0, missing_rate=1, snps_only=False)
        kelpra.admx_rsvd_stream_sample({prefix!r}, 2, power=1, maf=0, missing_rate=1, snps_only=False)
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("KP_RSVD_RSS_DEBUG", "KP_PCA_RSS_DEBUG")}
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(kelpra.__file__), env.get("PYTHONPATH", "")])
    env["KELPRA_RSVD_BED_PACKED"] = "1" if packed else "0"
    env.update(env_vars)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)


@pytest.mark.parametrize("env_vars, on", [
    ({}, False),
    ({"KP_PCA_RSS_DEBUG": "1"}, True),
    ({"KP_RSVD_RSS_DEBUG": "0", "KP_PCA_RSS_DEBUG": "yes"}, True),
    ({"KP_RSVD_RSS_DEBUG": " OFF "}, False),
    ({"KP_RSVD_RSS_DEBUG": ""}, False),
    ({"KP_RSVD_RSS_DEBUG": "n"}, True),
    ({"KP_RSVD_RSS_DEBUG": "debug"}, True),
])
def test_stage_line_switches(complete, env_vars, on):
    _, prefix, _ = complete
    out = run_child(prefix, env_vars)
    assert out.stderr == ""
    if not on:
        assert out.stdout == ""
        return
    lines = out.stdout.splitlines()
    assert all(LINE.match(x) for x in lines), lines
    assert [LINE.match(x).group(1) for x in lines][:2] == ["packed_backend/mmap_ready", "packed_backend/filter_done"]


@pytest.mark.parametrize("packed", [True, False], ids=["packed", "stream"])
def test_stage_lines(complete, packed):
    g, prefix, _ = complete
    m, n = g.shape
    out = run_child(prefix, {"KP_RSVD_RSS_DEBUG": "1"}, packed)
    matches = [LINE.match(x) for x in out.stdout.splitlines()]
    assert all(matches), out.stdout
    stages = [x.group(1) for x in matches]
    details = dict(zip(stages, (x.group(5) for x in matches)))
    head = ["packed_backend/mmap_ready", "packed_backend/filter_done"] if packed else []
    assert stages == (head + [f"stream/{s}" for s in STAGES + ["final_ready"]] + head +
                      [f"stream_sample/{s}" for s in STAGES + ["g_small_ready", "final_ready"]])
    mode = "packed_mmap" if packed else "stream"
    tail = f" total_sites={m} active_row_idx={m * 8 / 1024:.1f} KiB" if packed else ""
    assert details["stream/backend_ready"] == f"mode={mode} n_samples={n} n_snps={m} kp=20 row_freq=5.9 KiB" + tail
    assert re.fullmatch(rf"mode={mode} n_samples={n} n_snps={m} kp=20 row_freq=5\.9 KiB varsum=\d+\.\d{{6}}" +
                        re.escape(tail), details["stream_sample/backend_ready"])
    assert details["stream/omega_ready"] == f"omega_shape=({m}, 20) omega=117.2 KiB"
    assert details["stream/y_ready"] == f"y_shape=({n}, 20) y=9.4 KiB"
    assert details["stream/q_ready"] == f"q_shape=({n}, 20) q=9.4 KiB"
    assert details["stream_sample/g_small_ready"] == f"g_small_shape=({m}, 20) g_small=117.2 KiB"
    assert details["stream/final_ready"] == f"eigvals=8 B eigvecs_shape=({m}, 2) eigvecs=11.7 KiB"
    assert details["stream_sample/final_ready"] == f"eigvals=8 B eigvecs_shape=({n}, 2) eigvecs=960 B"
    if packed:
        assert details["packed_backend/mmap_ready"] == (f"prefix={prefix} n_samples={n} n_total_sites={m} "
                                                        f"bytes_per_snp=30 mapped_payload=43.9 KiB")
        assert details["packed_backend/filter_done"] == (f"prefix={prefix} active_rows={m} dropped=0 "
                                                         f"row_freq=5.9 KiB row_flip=1.5 KiB")
