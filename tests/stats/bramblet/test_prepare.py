"""bramblet_prepare_input_bin against the NumPy statement of the conversion,
for every input form of the same genotypes, both encodings, the filter's
settings and sample choices; the worked sites; thread-count invariance."""
import filecmp
import os

import numpy as np
import pytest

import kelpra
from tests.stats.bramblet.binref import classes, expected_files, header, pack, read_files
from tests.stats.bramblet.inputs import codes_of, write_forms, write_npy_input
from tests.io.formats.helpers import write_vcf
from tests.io.plinkfix import write_fileset

N, M = 11, 64
IDS = [f"ind{i}" for i in range(N)]
FORMS = ("plink", "vcf", "vcf.gz", "hmp", "npy")


def cohort_dosages():
    rng = np.random.default_rng(17)
    freqs = rng.uniform(0.0, 1.0, M)
    dos = rng.binomial(2, freqs[:, None], (M, N)).astype(np.float32)
    dos[rng.random(dos.shape) < 0.15] = -9
    dos[0] = -9                     # no call at all
    dos[1] = 0                      # monomorphic
    dos[2] = 1                      # all heterozygous
    dos[3] = [2] * 9 + [1, -9]      # flipped, one het call
    dos[4] = [0, 2, 2, 2, 1, 1, 0, 0, 0, 2, -9]  # a tie of homozygotes after the filter
    return dos


def cohort_sites():
    alleles = [("A", "G"), ("C", "T"), ("G", "A"), ("T", "C")]
    return [("1" if i < M // 2 else "2", (i - 8) * 37, *alleles[i % 4]) for i in range(M)]


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    d = tmp_path_factory.mktemp("cohort")
    dos, sites = cohort_dosages(), cohort_sites()
    return dict(dos=dos, sites=sites, paths=write_forms(d / "in", dos, sites, IDS), out=d)


SETTINGS = [
    dict(mode="bin"),
    dict(mode="bin", impute=True, het=0.3, maf=0.1),
    dict(mode="bin", geno=0.2, het=1.0),
    dict(mode="mbin"),
    dict(mode="mbin", impute=True, maf=0.05, geno=0.5),
]
SELECTIONS = [None, ("sample_indices", [2, 0]), ("sample_ids", ["ind7", "ind3", "ind10", "ind0"])]


@pytest.mark.parametrize("sel", SELECTIONS, ids=["all", "indices", "ids"])
@pytest.mark.parametrize("kw", SETTINGS, ids=[str(i) for i in range(len(SETTINGS))])
@pytest.mark.parametrize("form", FORMS)
def test_forms_follow_reference(cohort, form, kw, sel):
    cols = None
    call_kw = dict(kw)
    if sel is not None:
        name, value = sel
        call_kw[name] = value
        cols = value if name == "sample_indices" else [IDS.index(v) for v in value]
    want = expected_files(cohort["dos"], cohort["sites"], IDS, cols=cols, **kw)
    out = str(cohort["out"] / f"o_{form}_{len(os.listdir(cohort['out']))}.bin")
    got = kelpra.bramblet_prepare_input_bin(cohort["paths"][form], out, threads=2, **call_kw)
    assert got == want[3]
    assert read_files(out) == want[:3]


def test_fractional_values_and_resolved_rule_input(tmp_path):
    # Halves go away from zero; a rule-input file read back is dosages 0 and 1.
    dos = np.array([[0.49, 0.5, 1.49, 1.5, 0.0, 2.0, -0.0, np.nan, np.inf, -1.0],
                    [0.0, 0.5, 0.5, 2.0, 2.0, 2.0, 2.0, 0.0, 0.0, 0.0]], dtype=np.float32)
    sites = [("3", 5, "A", "C"), ("3", -5, "G", "T")]
    ids = [f"x{i}" for i in range(10)]
    src = write_npy_input(tmp_path / "f", dos, sites, ids)
    for mode in ("bin", "mbin"):
        out = str(tmp_path / f"f_{mode}.bin")
        assert kelpra.bramblet_prepare_input_bin(src, out, mode=mode, het=1.0) == \
            expected_files(dos, sites, ids, mode=mode, het=1.0)[3]
        assert read_files(out) == expected_files(dos, sites, ids, mode=mode, het=1.0)[:3]
    assert list(classes(dos[0])) == [0, 1, 1, 2, 0, 2, 0, 3, 3, 3]
    # The mbin file as input: its bits are class-1 calls.
    mb = str(tmp_path / "f_mbin.bin")
    payload = np.frombuffer(open(mb, "rb").read()[32:], np.uint8).reshape(-1, 2)
    bits = np.unpackbits(payload, axis=1, bitorder="little")[:, :10].astype(np.float32)
    again = str(tmp_path / "again.bin")
    got = kelpra.bramblet_prepare_input_bin(mb, again, input_kind="bin", het=0.5)
    lines = open(tmp_path / "f_mbin.bin.site").read().splitlines()
    want = expected_files(bits, [(c, int(p), r, a) for c, p, r, a in (l.split("\t") for l in lines)], ids, het=0.5)
    assert got == want[3] and read_files(again) == want[:3]


def worked(tmp_path, rows, form, **kw):
    """Converts sites of their own lengths one by one; (result, bytes, site lines) per site."""
    out = []
    for i, row in enumerate(rows):
        dos = np.array([row], dtype=np.float32)
        ids = [f"w{j}" for j in range(dos.shape[1])]
        sites = [("1", 752, "G", "A")]
        d = tmp_path / f"{form}{i}_{len(os.listdir(tmp_path))}"
        d.mkdir()
        src = (write_fileset(d / "p", codes_of(dos), sites=sites, sample_ids=ids) if form == "plink"
               else write_npy_input(d / "n", dos, sites, ids))
        dst = str(d / "o.bin")
        res = kelpra.bramblet_prepare_input_bin(src, dst, **kw)
        data, site_text, _ = read_files(dst)
        out.append((res, data[32:], site_text))
    return out


@pytest.mark.parametrize("form", ["plink", "npy"])
def test_worked_sites(tmp_path, form):
    (r1, b1, s1), = worked(tmp_path, [[0, 0, 2, -9]], form)
    assert r1 == (1, 1, 1, 4) and b1 == bytes([4]) and s1 == "1\t752\tG\tA|BIN\n"
    (r2, b2, s2), = worked(tmp_path, [[0, 0, 2, -9]], form, mode="mbin")
    assert b2 == bytes([4, 4, 0]) and s2.splitlines()[2] == "1\t752\tG\tA|HET"
    # Flipped (alt frequency 5/6), one het call of three: dropped at 0.05, kept at 0.5.
    (r3, b3, _), = worked(tmp_path, [[2, 2, 1, -9]], form)
    assert r3 == (1, 0, 0, 4) and b3 == b""
    (r4, b4, s4), = worked(tmp_path, [[2, 2, 1, -9]], form, het=0.5)
    assert b4 == bytes([0]) and s4 == "1\t752\tA\tG|BIN\n"
    # One het call among 20 passes het 0.05 (equal in single precision); two among 39 do not.
    (r5, _, _), (r6, _, _) = worked(tmp_path, [[1] + [0] * 19, [1, 1] + [0] * 37], form)
    assert r5[1] == 1 and r6[1] == 0
    # All calls missing: dropped without impute, one zero row with it, three in mbin.
    res = worked(tmp_path, [[-9] * 5] * 3, form)[0][0], worked(tmp_path, [[-9] * 5], form, impute=True)[0], \
        worked(tmp_path, [[-9] * 5], form, mode="mbin")[0]
    assert res[0] == (1, 0, 0, 5)
    assert res[1][0] == (1, 1, 1, 5) and res[1][1] == bytes([0])
    assert res[2][0] == (1, 1, 3, 5) and res[2][1] == bytes(3)


def test_zero_sites_and_names(tmp_path):
    prefix = write_fileset(tmp_path / "z", np.zeros((0, 3), np.uint8))
    for out, site, ids in [("a.bin", "a.bin.site", "a.bin.id"), ("b.BIN", "b.bin.site", "b.bin.id"),
                           ("c.bin.bin", "c.bin.bin.site", "c.bin.bin.id"), ("d.bins", "d.bins.bin.site", None),
                           ("sub/.bin", "sub/.bin.bin.site", None), ("e.dat", "e.dat.bin.site", None),
                           ("deep/er/f.bin", "deep/er/f.bin.site", None)]:
        assert kelpra.bramblet_prepare_input_bin(prefix + ".bed", str(tmp_path / out)) == (0, 0, 0, 3)
        assert open(tmp_path / out, "rb").read() == header(0, 3)
        assert open(tmp_path / site).read() == ""
        assert open(str(tmp_path / site)[:-5] + ".id").read() == "s0\ns1\ns2\n"


def big_plink(d, n, rows):
    """Random .bed rows (random padding codes too) of n samples."""
    rng = np.random.default_rng(99)
    prefix = str(d / "big")
    bps = (n + 3) // 4
    payload = rng.integers(0, 256, size=(rows, bps), dtype=np.uint8)
    payload[::7] &= 0x55 * 0  # some all-homozygous rows
    with open(prefix + ".bed", "wb") as f:
        f.write(b"\x6c\x1b\x01" + payload.tobytes())
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"1\tr{i}\t0\t{i + 1}\tA\tC\n" for i in range(rows))
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"f s{i} 0 0 0 -9\n" for i in range(n))
    return prefix


@pytest.mark.parametrize("kw", [dict(), dict(mode="mbin", impute=True), dict(sample_indices=list(range(9999, 0, -3)))],
                         ids=["bin", "mbin", "subset"])
def test_threads_identical_bed(tmp_path, kw):
    # 20000 samples: chunks of 838 rows, so 1900 rows are three chunks.
    prefix = big_plink(tmp_path, 20000, 1900)
    outs = []
    for t in (1, 2, 0):
        out = str(tmp_path / f"t{t}.bin")
        outs.append((kelpra.bramblet_prepare_input_bin(prefix, out, threads=t, het=0.5, **kw), out))
    assert outs[0][0] == outs[1][0] == outs[2][0] and outs[0][0][1] > 0
    for ext in ("", ".site", ".id"):
        assert filecmp.cmp(outs[0][1] + ext, outs[1][1] + ext, shallow=False)
        assert filecmp.cmp(outs[0][1] + ext, outs[2][1] + ext, shallow=False)


def test_threads_identical_vcf(tmp_path):
    rng = np.random.default_rng(4)
    dos = rng.binomial(2, rng.uniform(0, 1, 1500)[:, None], (1500, 13)).astype(np.float32)
    dos[rng.random(dos.shape) < 0.1] = -9
    sites = [("7", i * 3 - 100, "A", "T") for i in range(1500)]
    src = write_vcf(tmp_path / "v.vcf.gz", dos, sites, [f"v{i}" for i in range(13)], compress=True)
    outs = [str(tmp_path / f"v{t}.bin") for t in (1, 2, 0)]
    res = [kelpra.bramblet_prepare_input_bin(src, o, threads=t, mode="mbin", impute=True)
           for o, t in zip(outs, (1, 2, 0))]
    assert res[0] == res[1] == res[2] == (1500, 1500, 4500, 13)
    for ext in ("", ".site", ".id"):
        assert filecmp.cmp(outs[0] + ext, outs[1] + ext, shallow=False)
        assert filecmp.cmp(outs[0] + ext, outs[2] + ext, shallow=False)
    assert read_files(outs[0]) == expected_files(dos, sites, [f"v{i}" for i in range(13)], mode="mbin",
                                                 impute=True)[:3]
