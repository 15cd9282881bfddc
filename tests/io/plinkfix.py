"""Small PLINK filesets for tests, and an independent NumPy reading of them.

Genotype codes follow the .bed coding: sample k of a row sits in bits
2(k % 4) (low) and 2(k % 4) + 1 (high) of byte k // 4, code = low + 2 * high:
0 = homozygous for the .bim column-5 allele, 1 = missing, 2 = heterozygous,
3 = homozygous for the column-6 allele (the allele dosages count).

Shared by the genotype-file tests and by later readers' tests:

    codes = random_codes(rng, n_snps=20, n_samples=13)
    prefix = write_fileset(tmp_path / "x", codes, pad=1)
    assert (decode_bed(prefix)[1] == codes).all()
"""
import os
import shutil
import subprocess

import numpy as np

BED_MAGIC = b"\x6c\x1b\x01"
MISSING, HOM_REF, HET, HOM_ALT = 1, 0, 2, 3
DOSAGE_OF_CODE = np.array([0.0, -9.0, 1.0, 2.0], dtype=np.float32)


# ------------------------------------------------------------ making filesets

def random_codes(rng, n_snps, n_samples, p_missing=0.1, freqs=None):
    """Codes of random rows: per-row allele frequency, Hardy-Weinberg calls,
    a share of missing calls."""
    if freqs is None:
        freqs = rng.uniform(0.02, 0.98, size=n_snps)
    freqs = np.asarray(freqs, dtype=float)
    alt = rng.binomial(2, freqs[:, None], size=(n_snps, n_samples))
    codes = np.choose(alt, [HOM_REF, HET, HOM_ALT]).astype(np.uint8)
    codes[rng.random((n_snps, n_samples)) < p_missing] = MISSING
    return codes


def pack_codes(codes, pad=0):
    """Rows of 2-bit codes packed as .bed rows; `pad` fills the unused codes of
    each row's last byte (0 to 3)."""
    codes = np.asarray(codes, dtype=np.uint8)
    n_snps, n = codes.shape
    bps = (n + 3) // 4
    full = np.full((n_snps, bps * 4), pad, dtype=np.uint8)
    full[:, :n] = codes
    quads = full.reshape(n_snps, bps, 4)
    packed = quads[:, :, 0] | (quads[:, :, 1] << 2) | (quads[:, :, 2] << 4) | (quads[:, :, 3] << 6)
    return packed.astype(np.uint8)


def write_bed(path, codes, pad=0, magic=BED_MAGIC, extra=b""):
    with open(path, "wb") as f:
        f.write(magic)
        f.write(pack_codes(codes, pad).tobytes())
        f.write(extra)


def write_bim(path, sites):
    """sites: (chrom, pos, ref, alt) per row; the ID is chrom:pos."""
    with open(path, "w") as f:
        for chrom, pos, ref, alt in sites:
            f.write(f"{chrom}\t{chrom}:{pos}\t0\t{pos}\t{ref}\t{alt}\n")


def write_fam(path, ids):
    with open(path, "w") as f:
        for i, sid in enumerate(ids):
            f.write(f"F{i}\t{sid}\t0\t0\t{1 + i % 2}\t-9\n")


def default_sites(n_snps, chrom="1", alleles=("A", "G")):
    return [(chrom, 1000 + 10 * i, alleles[0], alleles[1]) for i in range(n_snps)]


def write_fileset(prefix, codes, pad=0, sites=None, sample_ids=None):
    """Writes prefix.bed/.bim/.fam for a code matrix (rows = sites); returns
    the prefix as a string."""
    prefix = str(prefix)
    codes = np.asarray(codes, dtype=np.uint8)
    n_snps, n = codes.shape
    write_bed(prefix + ".bed", codes, pad)
    write_bim(prefix + ".bim", sites if sites is not None else default_sites(n_snps))
    write_fam(prefix + ".fam", sample_ids if sample_ids is not None else [f"s{i}" for i in range(n)])
    return prefix


# ------------------------------------------------------------ reading them back

def fam_ids(prefix):
    with open(str(prefix) + ".fam") as f:
        return [line.split()[1] for line in f if line.strip()]


def decode_bed(prefix, n_samples=None):
    """(payload rows as uint8 (n_snps, bytes per row), codes (n_snps, n_samples))
    straight from the .bed bytes."""
    prefix = str(prefix)
    if n_samples is None:
        n_samples = len(fam_ids(prefix))
    raw = open(prefix + ".bed", "rb").read()
    assert raw[:3] == BED_MAGIC
    bps = (n_samples + 3) // 4
    payload = np.frombuffer(raw[3:], dtype=np.uint8).reshape(-1, bps)
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    codes = ((payload[:, :, None] >> shifts) & 3).reshape(payload.shape[0], bps * 4)[:, :n_samples]
    return payload, codes.astype(np.uint8)


def dosages(codes):
    """float32 dosages of the column-6 allele, -9 for missing."""
    return DOSAGE_OF_CODE[np.asarray(codes)]


def code_counts(codes):
    """Per row: (missing, het, hom_alt, called, alt allele count)."""
    codes = np.asarray(codes)
    miss = (codes == MISSING).sum(1)
    het = (codes == HET).sum(1)
    hom = (codes == HOM_ALT).sum(1)
    called = codes.shape[1] - miss
    return miss, het, hom, called, het + 2 * hom


def row_stats64(codes):
    """Missing rate, minor-allele frequency, sqrt(2p(1-p)) and flip (p > 0.5)
    per row, p being the frequency of the column-6 allele among called
    samples; computed in float64 (rows without calls: 0, 0, 0, False)."""
    miss, het, hom, called, alt = code_counts(codes)
    n = np.asarray(codes).shape[1]
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(called > 0, alt / (2.0 * np.maximum(called, 1)), 0.0)
    maf = np.where(called > 0, np.minimum(p, 1 - p), 0.0)
    sd = np.where(called > 0, np.sqrt(2 * p * (1 - p)), 0.0)
    flip = (called > 0) & (p > 0.5)
    return miss / n, maf, sd, flip, p, called


# ------------------------------------------------------------ peers

def plink2_binary():
    return shutil.which("plink2")


def plink19_binary():
    return shutil.which("plink1.9") or shutil.which("plink")


def run_peer(binary, args, cwd):
    """Runs a peer tool quietly; raises with its log on failure."""
    proc = subprocess.run([binary, *args], cwd=str(cwd), capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{os.path.basename(binary)} failed:\n{proc.stdout}\n{proc.stderr}")
    return proc


def dummy_fileset(directory, name, n_samples, n_snps, missing=0.05, acgt=False, seed=1):
    """A fileset made by `plink2 --dummy`; returns its prefix."""
    args = ["--dummy", str(n_samples), str(n_snps), str(missing)]
    if acgt:
        args.append("acgt")
    args += ["--seed", str(seed), "--make-bed", "--out", name]
    run_peer(plink2_binary(), args, directory)
    return os.path.join(str(directory), name)


def read_table(path):
    """A whitespace table with a '#'-led header as a dict of column lists."""
    with open(path) as f:
        header = f.readline().lstrip("#").split()
        rows = [line.split() for line in f if line.strip()]
    return {h: [r[i] for r in rows] for i, h in enumerate(header)}
