"""Allele frequencies and missing rates against plink2 and PLINK 1.9 on the
same filesets. plink2 reads .bim column 5 as ALT, so its ALT_FREQS is the
frequency of the allele of code 00, one minus the frequency we count."""
import numpy as np
import pytest

import kelpra

from .plinkfix import MISSING, dummy_fileset, plink19_binary, plink2_binary, random_codes, read_table, run_peer, write_fileset


def peer_filesets(d):
    rng = np.random.default_rng(12)
    out = []
    codes = random_codes(rng, 60, 37, p_missing=0.2)
    codes[0] = MISSING
    codes[1] = 3
    codes[2, :-1] = MISSING
    out.append(write_fileset(d / "made37", codes))  # plink2 expects zero padding bits
    out.append(write_fileset(d / "made1000", random_codes(rng, 40, 1003, p_missing=0.05)))
    if plink2_binary():
        out.append(dummy_fileset(d, "dummy", 501, 200, missing=0.08, seed=5))
    return out


def not_nan(values):
    return np.array([v.lower() not in ("nan", "na") for v in values])


def as_float(values):
    return np.array([float(v) if v.lower() not in ("nan", "na") else np.nan for v in values])


@pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")
def test_frequencies_and_missing_rates_match_plink2(tmp_path):
    for prefix in peer_filesets(tmp_path):
        run_peer(plink2_binary(), ["--bfile", prefix, "--freq", "--missing", "variant-only", "--out", prefix + "_p2"],
                 tmp_path)
        freq = read_table(prefix + "_p2.afreq")
        vmiss = read_table(prefix + "_p2.vmiss")
        col5 = as_float(freq["ALT_FREQS"])
        ok = not_nan(freq["ALT_FREQS"])
        f_miss = as_float(vmiss["F_MISS"])

        missing, maf, sd, flip, het, n = kelpra.scan_bed_2bit_packed_stats(prefix)
        np.testing.assert_allclose(missing, f_miss, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(maf[ok], np.minimum(col5, 1 - col5)[ok], rtol=1e-5, atol=1e-6)
        clear = ok & (np.abs(col5 - 0.5) > 1e-4)
        np.testing.assert_array_equal(flip[clear], col5[clear] < 0.5)
        assert (maf[~ok] == 0).all() and (missing[~ok] == 1).all()

        packed, p_missing, p_maf, p_sd, p_flip, keep, _, _ = kelpra.prepare_bed_2bit_packed(prefix)
        np.testing.assert_allclose(p_missing, f_miss, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(p_maf[ok], np.minimum(col5, 1 - col5)[ok], rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(p_sd[ok], np.sqrt(2 * col5 * (1 - col5))[ok], rtol=1e-4, atol=1e-5)


@pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")
def test_filtered_keep_mask_matches_plink2(tmp_path):
    for prefix in peer_filesets(tmp_path):
        run_peer(plink2_binary(), ["--bfile", prefix, "--maf", "0.05", "--geno", "0.1", "--write-snplist",
                                   "--out", prefix + "_kept"], tmp_path)
        kept_ids = set(open(prefix + "_kept.snplist").read().split())
        ids = [line.split()[1] for line in open(prefix + ".bim")]
        want = np.array([i in kept_ids for i in ids])
        keep = kelpra.prepare_bed_2bit_packed(prefix, maf_threshold=0.05, max_missing_rate=0.1)[5]
        # plink2's --geno drops rows with a missing rate above 0.1 and --maf rows below 0.05,
        # the same bounds as ours; rows exactly at a bound are absent from these filesets
        np.testing.assert_array_equal(keep, want)


@pytest.mark.skipif(plink19_binary() is None, reason="PLINK 1.9 is not installed")
def test_frequencies_and_missing_rates_match_plink19(tmp_path):
    for prefix in peer_filesets(tmp_path):
        run_peer(plink19_binary(), ["--bfile", prefix, "--freq", "--missing", "--out", prefix + "_p19"], tmp_path)
        frq = read_table(prefix + "_p19.frq")
        lmiss = read_table(prefix + "_p19.lmiss")
        ok = not_nan(frq["MAF"])
        a1 = as_float(frq["MAF"])
        missing, maf, *_ = kelpra.load_bed_2bit_packed(prefix)[1:4] + (None,)
        np.testing.assert_allclose(missing, as_float(lmiss["F_MISS"]), rtol=0, atol=6e-5)  # 4 digits
        np.testing.assert_allclose(maf[ok], np.minimum(a1, 1 - a1)[ok], rtol=0, atol=6e-5)
