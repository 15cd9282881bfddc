"""Shared pieces of the genotype-format tests: writers of VCF, HapMap and
text-matrix files from a dosage matrix, and the NumPy statement of what a
chunk reader must return."""
import gzip

import numpy as np

from tests.io.test_qc_filter import reference

HMP_CALL = {0: "{r}{r}", 1: "{r}{a}", 2: "{a}{a}"}


def site_tuple(s):
    return (s.chrom, s.pos, s.ref_allele, s.alt_allele)


def read_all(reader, chunk_size=7, **kw):
    """Every chunk of a reader concatenated: (matrix, site tuples, chunk row counts)."""
    mats, sites, sizes = [], [], []
    while True:
        got = reader.next_chunk(chunk_size, **kw)
        if got is None:
            break
        assert got[0].dtype == np.float32 and got[0].flags.c_contiguous
        assert len(got[1]) == got[0].shape[0]
        mats.append(got[0])
        sites += [site_tuple(s) for s in got[1]]
        sizes.append(got[0].shape[0])
    assert reader.next_chunk(chunk_size, **kw) is None
    n = len(reader.sample_ids)
    return (np.concatenate(mats) if mats else np.zeros((0, n), np.float32)), sites, sizes


def expected(dos, sites, cols=None, rows=None, fill=True, het=False, maf=0.0, miss=1.0, het_t=0.02):
    """The filtered rows the readers must give, by the reference rule."""
    dos = np.asarray(dos, dtype=np.float32)
    cols = list(range(dos.shape[1])) if cols is None else list(cols)
    rows = range(dos.shape[0]) if rows is None else rows
    out, out_sites = [], []
    for r in rows:
        keep, x, swapped = reference(dos[r, cols], fill, het, maf, miss, het_t)
        if keep:
            c, p, ref, alt = sites[r]
            out.append(x)
            out_sites.append((c, p, alt, ref) if swapped else (c, p, ref, alt))
    mat = np.array(out, dtype=np.float32).reshape(len(out), len(cols))
    return mat, out_sites


def vcf_text(dos, sites, ids, phased=False):
    sep = "|" if phased else "/"
    calls = {0: f"0{sep}0", 1: f"0{sep}1", 2: f"1{sep}1", -9: f".{sep}."}
    lines = ["##fileformat=VCFv4.2", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(ids)]
    for (c, p, ref, alt), row in zip(sites, dos):
        g = "\t".join(calls[int(v)] for v in row)
        lines.append(f"{c}\t{p}\t{c}:{p}\t{ref}\t{alt}\t.\t.\t.\tGT\t{g}")
    return "\n".join(lines) + "\n"


def write_vcf(path, dos, sites, ids, compress=False):
    data = vcf_text(dos, sites, ids).encode()
    if compress:
        with gzip.open(path, "wb") as f:
            f.write(data)
    else:
        open(path, "wb").write(data)
    return str(path)


def hmp_text(dos, sites, ids, sep="\t"):
    head = ["rs#", "alleles", "chrom", "pos", "strand", "assembly#", "center", "protLSID", "assayLSID",
            "panelLSID", "QCcode"] + list(ids)
    lines = [sep.join(head)]
    for i, ((c, p, ref, alt), row) in enumerate(zip(sites, dos)):
        calls = [("NN" if v < 0 else HMP_CALL[int(v)].format(r=ref, a=alt)) for v in row]
        lines.append(sep.join([f"rs{i}", f"{ref}/{alt}", c, str(p)] + ["NA"] * 7 + calls))
    return "\n".join(lines) + "\n"


def write_txt_matrix(path, dos, sep="\t", missing="NA"):
    with open(path, "w") as f:
        for row in dos:
            f.write(sep.join(missing if v < 0 else repr(float(v)) for v in row) + "\n")
    return str(path)


def random_dosages(rng, n_sites, n_samples, p_missing=0.1):
    freqs = rng.uniform(0.05, 0.95, n_sites)
    dos = rng.binomial(2, freqs[:, None], (n_sites, n_samples)).astype(np.float32)
    dos[rng.random(dos.shape) < p_missing] = -9
    return dos
