"""NumPy statement of the rule-input file and of the conversion into it.

A site passes the shared quality filter (tests.io.test_qc_filter.reference,
without the heterozygosity band), then each value is classed by its nearest
whole dosage (halves away from zero): 0, 1, 2, or 3 for a missing value
(negative, NaN or infinite). Mode "bin" keeps a site with valid values whose
class-1 share (single precision) is at most het, and sets the bit of class 2,
and of class 1 and missing values when class 2 outnumbers class 0. Mode
"mbin" gives three rows: dominant, recessive, heterozygous."""
import numpy as np

from tests.io.test_qc_filter import reference

MAGIC = b"KPBIN001"


def classes(x):
    v = np.asarray(x, dtype=np.float64)
    valid = np.isfinite(v) & (v >= 0)
    r = np.floor(np.where(valid, v, 0.0) + 0.5)
    return np.where(valid, np.where(r <= 0, 0, np.where(r >= 2, 2, 1)), 3)


def pack(bits):
    return np.packbits(np.asarray(bits, dtype=np.uint8), bitorder="little").tobytes()


def encode_site(values, site, mode="bin", impute=False, maf=0.0, geno=1.0, het=0.05):
    """[(row bytes, site line)] of one site, or None when it is dropped."""
    keep, x, swapped = reference(values, impute, False, maf, geno, 0.0)
    if not keep:
        return None
    chrom, pos, ref, alt = site
    if swapped:
        ref, alt = alt, ref
    cls = classes(x)
    if mode == "bin":
        V = int((cls != 3).sum())
        if V == 0:
            return None
        if np.float32(int((cls == 1).sum())) / np.float32(V) > np.float32(het):
            return None
        majority = (cls == 2).sum() > (cls == 0).sum()
        rows = [((cls == 2) | (((cls == 1) | (cls == 3)) & majority), "|BIN")]
    else:
        rows = [((cls == 1) | (cls == 2), "|DOM"), (cls == 2, "|REC"), (cls == 1, "|HET")]
    return [(pack(b), f"{chrom}\t{pos}\t{ref}\t{alt}{sfx}\n") for b, sfx in rows]


def header(n_rows, n_samples):
    return MAGIC + np.array([n_rows, n_samples, 0], dtype="<u8").tobytes()


def expected_files(dos, sites, ids, cols=None, **kw):
    """(file bytes, site sidecar text, ID sidecar text, result tuple)."""
    dos = np.asarray(dos, dtype=np.float32)
    cols = list(range(dos.shape[1])) if cols is None else list(cols)
    rows, lines, kept = [], [], 0
    for r in range(dos.shape[0]):
        enc = encode_site(dos[r, cols], sites[r], **kw)
        if enc is None:
            continue
        kept += 1
        for b, line in enc:
            rows.append(b)
            lines.append(line)
    data = header(len(rows), len(cols)) + b"".join(rows)
    id_text = "".join(f"{ids[c]}\n" for c in cols)
    return data, "".join(lines), id_text, (dos.shape[0], kept, len(rows), len(cols))


def read_files(out):
    stem = out[:-4] if out.lower().endswith(".bin") else out
    return (open(out, "rb").read(), open(stem + ".bin.site").read(), open(stem + ".bin.id").read())


def subset_reference(data, idx):
    """The file bytes of a cut to columns idx."""
    n_rows, n = np.frombuffer(data[8:24], dtype="<u8")
    rb = (int(n) + 7) // 8
    rows = np.frombuffer(data[32:32 + int(n_rows) * rb], dtype=np.uint8).reshape(int(n_rows), rb)
    bits = np.unpackbits(rows, axis=1, bitorder="little")[:, :int(n)]
    out = bits[:, list(idx)]
    packed = np.packbits(out, axis=1, bitorder="little") if len(idx) else np.zeros((int(n_rows), 0), np.uint8)
    return header(int(n_rows), len(idx)) + packed.tobytes()
