"""NumPy references for the PLINK-to-PLINK filter tests: the keep/flip rule
on code counts and the expected output fileset of a selection."""
import numpy as np

from tests.io.plinkfix import HET, HOM_ALT, HOM_REF, MISSING, fam_ids, pack_codes

F32 = np.float32


def keep_flip(codes, maf=0.0, max_missing=1.0, het_threshold=0.02, het_switch=False):
    """Per row (keep, flip) from the codes of the written samples, in float64
    with the float32 thresholds widened."""
    codes = np.asarray(codes)
    n = codes.shape[1]
    maf, max_missing, het_t = (float(F32(v)) for v in (maf, max_missing, het_threshold))
    keep = np.zeros(codes.shape[0], bool)
    flip = np.zeros(codes.shape[0], bool)
    for i, row in enumerate(codes):
        miss = int((row == MISSING).sum())
        het = int((row == HET).sum())
        hom = int((row == HOM_ALT).sum())
        called = n - miss
        if 1.0 - called / n > max_missing:
            continue
        if called == 0:
            keep[i] = maf <= 0
            continue
        if het_switch:
            h = het / called
            if h < het_t or h > 1.0 - het_t:
                continue
        p = (2 * hom + het) / (2.0 * called)
        if maf > min(p, 1.0 - p):
            continue
        keep[i] = True
        flip[i] = p > 0.5
    return keep, flip


def flip_codes(codes):
    """00 <-> 11 exchanged, 01 and 10 kept."""
    codes = np.array(codes, dtype=np.uint8)
    out = codes.copy()
    out[codes == HOM_REF] = HOM_ALT
    out[codes == HOM_ALT] = HOM_REF
    return out


def expected_output(codes, sites, sample_cols, site_rows, **rule):
    """(packed .bed payload with 00 padding, .bim lines) of a filtered copy."""
    sub = np.asarray(codes)[np.asarray(site_rows, dtype=int)][:, np.asarray(sample_cols, dtype=int)]
    keep, flip = keep_flip(sub, **rule)
    out = sub.copy()
    out[flip] = flip_codes(sub[flip])
    out = out[keep]
    lines = []
    for r, k, f in zip(site_rows, keep, flip):
        if not k:
            continue
        chrom, pos, a1, a2 = sites[r]
        if f:
            a1, a2 = a2, a1
        lines.append(f"{chrom}\t{chrom}_{pos}\t0\t{pos}\t{a1}\t{a2}\n")
    return pack_codes(out.reshape(-1, len(sample_cols)), pad=0), lines


def read_output(prefix, n_samples):
    """(payload bytes as (rows, bytes per row), .bim lines, .fam sample IDs)."""
    prefix = str(prefix)
    raw = open(prefix + ".bed", "rb").read()
    assert raw[:3] == b"\x6c\x1b\x01"
    bps = (n_samples + 3) // 4
    payload = np.frombuffer(raw[3:], dtype=np.uint8).reshape(-1, bps)
    with open(prefix + ".bim") as f:
        lines = f.readlines()
    return payload, lines, fam_ids(prefix)
