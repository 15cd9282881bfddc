"""gzip input is told by the file's first bytes (1f 8b), not by its name:
upper- and mixed-case ".GZ", a gzip file without ".gz" and a plain file named
".gz" read exactly like the plain file on every route that takes text input."""
import gzip

import numpy as np
import pytest

import kelpra
from tests.io.formats.helpers import hmp_text, vcf_text

N_SAMPLES, N_SITES = 12, 40


@pytest.fixture(scope="module")
def genotypes():
    rng = np.random.default_rng(17)
    dos = rng.integers(0, 3, (N_SITES, N_SAMPLES)).astype(np.float32)
    dos[rng.random(dos.shape) < 0.02] = -9
    sites = [("1", 100 + 7 * i, "A", "G") for i in range(N_SITES)]
    ids = [f"s{i}" for i in range(N_SAMPLES)]
    return dos, sites, ids


def chunks(reader):
    mats, sites = [], []
    while (got := reader.next_chunk(16)) is not None:
        mats.append(got[0])
        sites += [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in got[1]]
    return np.concatenate(mats).tolist(), sites


def read_bytes(*paths):
    return [open(p, "rb").read() for p in paths]


def rule_input(path, d, **kw):
    out = str(d / "r.bin")
    counts = kelpra.bramblet_prepare_input_bin(path, out, **kw)
    return counts, read_bytes(out, out + ".id", out + ".site")


def converted(path, d, out, *exts):
    stats = kelpra.convert_genotypes(path, str(d / out))
    return stats.n_sites_seen, stats.n_sites_written, read_bytes(*[d / (out + e) for e in exts or ("",)])


def merged(path, d):
    """The input merged with the plain reference file (a site list of both)."""
    kelpra.merge_genotypes([path, str(d.parent / "ref" / "y.vcf")], str(d / "m.vcf"))
    return read_bytes(d / "m.vcf")


def rsvd(fn):
    return lambda p, d: [a.tolist() for a in fn(p, 2, seed=3)]


# route: (format, action on (input path, a fresh folder) giving a comparable result)
ROUTES = {
    "VcfChunkReader": ("vcf", lambda p, d: chunks(kelpra.VcfChunkReader(p))),
    "count_vcf_snps": ("vcf", lambda p, d: kelpra.count_vcf_snps(p)),
    "convert to vcf": ("vcf", lambda p, d: converted(p, d, "o.vcf")),
    "convert to plink": ("vcf", lambda p, d: converted(p, d, "o", ".bed", ".bim", ".fam")),
    "merge": ("vcf", lambda p, d: merged(p, d)),
    "admx_rsvd_stream": ("vcf", rsvd(kelpra.admx_rsvd_stream)),
    "admx_rsvd_stream_sample": ("vcf", rsvd(kelpra.admx_rsvd_stream_sample)),
    "rule input": ("vcf", lambda p, d: rule_input(p, d)),
    "rule input, input_kind vcf": ("vcf", lambda p, d: rule_input(p, d, input_kind="vcf")),
    "HmpChunkReader": ("hmp", lambda p, d: chunks(kelpra.HmpChunkReader(p))),
    "HapMap rule input": ("hmp", lambda p, d: rule_input(p, d)),
    "HapMap rsvd": ("hmp", rsvd(kelpra.admx_rsvd_stream)),
    "TxtChunkReader": ("txt", lambda p, d: chunks(kelpra.TxtChunkReader(p))),
    "load_gwas_triplet_fast": ("tsv", lambda p, d: kelpra.load_gwas_triplet_fast(p, ["chrom"], ["pos"], ["p"])),
}

# name template ({e} = the format's extension) and whether the bytes are gzip
SPELLINGS = {
    "upper case": ("Y.{E}.GZ", True),
    "mixed case": ("y.{C}.Gz", True),
    "lower case": ("y.{e}.gz", True),
    "gzip without .gz": ("y.{e}", True),
    "plain named .gz": ("y.{e}.gz", False),
}


def text_of(fmt, genotypes):
    dos, sites, ids = genotypes
    if fmt == "vcf":
        return vcf_text(dos, sites, ids)
    if fmt == "hmp":
        return hmp_text(dos, sites, ids)
    if fmt == "txt":
        return "".join("\t".join("NA" if v < 0 else str(int(v)) for v in row) + "\n" for row in dos)
    return "chrom\tpos\tp\n" + "".join(f"{c}\t{p}\t{(i + 1) / 64}\n" for i, (c, p, _, _) in enumerate(sites))


def place(folder, name, fmt, text, gz, ids):
    folder.mkdir()
    path = folder / name
    path.write_bytes(gzip.compress(text.encode()) if gz else text.encode())
    if fmt == "txt":
        (folder / (name[:-4] + ".id" if name.endswith(".txt") else name + ".id")).write_text(
            "".join(i + "\n" for i in ids))
    return str(path)


@pytest.mark.parametrize("spelling", list(SPELLINGS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_gzip_decided_by_content(tmp_path, genotypes, route, spelling):
    fmt, action = ROUTES[route]
    template, gz = SPELLINGS[spelling]
    name = template.format(E=fmt.upper(), C=fmt.capitalize(), e=fmt)
    text = text_of(fmt, genotypes)
    ids = genotypes[2]
    ref = place(tmp_path / "ref", "y." + fmt, fmt, text, False, ids)
    path = place(tmp_path / "in", name, fmt, text, gz, ids)
    want = action(ref, tmp_path / "ref")
    (tmp_path / "out").mkdir()
    assert action(path, tmp_path / "out") == want
