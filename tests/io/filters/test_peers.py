"""Filtered filesets read back in plink2 and PLINK 1.9 (--keep-allele-order):
both give the allele frequencies, missing rates and genotype counts of a NumPy
re-encoding of the selected samples and sites. After filtering, .bim column 6
holds the minor allele; plink2 and PLINK 1.9 report column 5 as ALT / A1."""
import numpy as np
import pytest

import kelpra

from tests.io.plinkfix import (HET, HOM_ALT, HOM_REF, MISSING, decode_bed, dummy_fileset, fam_ids, plink19_binary,
                               plink2_binary, random_codes, read_table, run_peer, write_fileset)

from .reference import expected_output, read_output

needs_peers = pytest.mark.skipif(plink2_binary() is None or plink19_binary() is None,
                                 reason="plink2 and PLINK 1.9 are needed")


def selections(ids, rng):
    n = len(ids)
    asc = np.sort(rng.choice(n, size=n // 2 + 1 if (n // 2) % 2 == 0 else n // 2, replace=False))
    assert len(asc) % 2 == 1
    prefix_n = n - 2 if n % 2 == 1 else n - 1
    return [
        ("prefix", list(range(prefix_n))),
        ("ascending", [int(c) for c in asc]),
        ("arbitrary", [int(c) for c in rng.permutation(asc)]),
    ]


def expected_counts(codes):
    """Per site: (col-5 allele freq, missing rate, hom col5, het, hom col6, missing)."""
    miss = (codes == MISSING).sum(1)
    het = (codes == HET).sum(1)
    hom6 = (codes == HOM_ALT).sum(1)
    hom5 = (codes == HOM_REF).sum(1)
    called = codes.shape[1] - miss
    with np.errstate(invalid="ignore", divide="ignore"):
        f5 = (2 * hom5 + het) / (2.0 * called)
    return f5, miss / codes.shape[1], hom5, het, hom6, miss


def check_plink2(prefix, codes, d):
    run_peer(plink2_binary(), ["--bfile", prefix, "--freq", "--missing", "variant-only", "--geno-counts",
                               "--out", prefix + "_p2"], d)
    f5, fmiss, hom5, het, hom6, miss = expected_counts(codes)
    freq = read_table(prefix + "_p2.afreq")
    vmiss = read_table(prefix + "_p2.vmiss")
    gc = read_table(prefix + "_p2.gcount")
    called = ~np.isnan(f5)
    alt = np.array([float(v) if v.lower() not in ("nan", "na") else np.nan for v in freq["ALT_FREQS"]])
    np.testing.assert_allclose(alt[called], f5[called], rtol=1e-5)
    np.testing.assert_allclose(np.array(vmiss["F_MISS"], float), fmiss, rtol=1e-5)  # 6 significant digits
    np.testing.assert_array_equal(np.array(gc["HOM_REF_CT"], int), hom6)
    np.testing.assert_array_equal(np.array(gc["HET_REF_ALT_CTS"], int), het)
    np.testing.assert_array_equal(np.array(gc["TWO_ALT_GENO_CTS"], int), hom5)
    np.testing.assert_array_equal(np.array(gc["MISSING_CT"], int), miss)


def check_plink19(prefix, codes, d):
    run_peer(plink19_binary(), ["--bfile", prefix, "--keep-allele-order", "--freq", "--missing", "--out",
                                prefix + "_p19"], d)
    run_peer(plink19_binary(), ["--bfile", prefix, "--keep-allele-order", "--freqx", "--out", prefix + "_p19"], d)
    f5, fmiss, hom5, het, hom6, miss = expected_counts(codes)
    frq = read_table(prefix + "_p19.frq")
    lmiss = read_table(prefix + "_p19.lmiss")
    called = ~np.isnan(f5)
    maf = np.array([float(v) if v.lower() not in ("nan", "na") else np.nan for v in frq["MAF"]])
    np.testing.assert_allclose(maf[called], f5[called], atol=1e-4)  # printed with 4 significant digits
    np.testing.assert_allclose(np.array(lmiss["F_MISS"], float), fmiss, atol=1e-4)
    with open(prefix + "_p19.frqx") as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    counts = np.array([[int(r[4]), int(r[5]), int(r[6]), int(r[9])] for r in rows]).reshape(-1, 4)
    np.testing.assert_array_equal(counts, np.stack([hom5, het, hom6, miss], axis=1))


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("peers")
    out = []
    if plink2_binary():
        p = dummy_fileset(d, "dummy", 501, 300, missing=0.06, seed=9)
        out.append((p, decode_bed(p)[1]))
    rng = np.random.default_rng(31)
    codes = random_codes(rng, 120, 67, p_missing=0.1)
    codes[0] = MISSING
    codes[1, :] = HOM_ALT
    codes[1, 0] = HET
    out.append((write_fileset(d / "made67", codes, pad=3), codes))
    return d, out


@needs_peers
def test_filtered_filesets_read_back_in_both_peers(sources):
    d, filesets = sources
    rng = np.random.default_rng(5)
    for prefix, codes in filesets:
        ids = fam_ids(prefix)
        with open(prefix + ".bim") as f:
            sites = [(r[0], int(r[3]), r[4], r[5]) for r in (line.split() for line in f)]
        for name, cols in selections(ids, rng):
            assert len(cols) % 2 == 1
            out = f"{prefix}_{name}"
            kw = dict(maf_threshold=0.02, max_missing_rate=0.5)
            res = kelpra.bed_filter_to_plink_vexo(prefix, out, sample_ids=[ids[c] for c in cols], **kw)
            payload, lines = expected_output(codes, sites, cols, range(len(sites)), maf=0.02, max_missing=0.5)
            got, got_lines, got_ids = read_output(out, len(cols))
            np.testing.assert_array_equal(got, payload)
            assert got_lines == lines and got_ids == [ids[c] for c in cols] and res[0] == len(lines) > 0
            out_codes = decode_bed(out)[1]
            check_plink2(out, out_codes, d)
            check_plink19(out, out_codes, d)
            # the second allele of every written site is the minor one
            f5 = expected_counts(out_codes)[0]
            assert (f5[~np.isnan(f5)] >= 0.5).all()


@needs_peers
@pytest.mark.parametrize("n_samples", [500, 501])
def test_mmap_and_stream_outputs_read_back_in_both_peers(tmp_path, n_samples):
    """Both routes leave the unused bit pairs of each row's last byte at 00:
    plink2 counts non-zero pairs there into its allele frequencies."""
    prefix = dummy_fileset(tmp_path, f"d{n_samples}", n_samples, 200, missing=0.05, seed=3)
    for fn in (kelpra.bed_mmap_filter_to_plink_vexo, kelpra.bed_filter_stream_to_plink_vexo):
        out = f"{prefix}_{fn.__name__}"
        fn(prefix, out, maf_threshold=0.05)
        out_codes = decode_bed(out)[1]
        check_plink19(out, out_codes, tmp_path)
        check_plink2(out, out_codes, tmp_path)
