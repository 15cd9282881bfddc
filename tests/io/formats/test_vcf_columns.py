"""A data line whose number of sample columns differs from the header's is
an error naming the file and the line, on every route that reads VCF, HapMap
or a text matrix: chunk readers, conversion, merge, the streamed randomized
SVD and the rule-input preparation. Plain and gzip files."""
import gzip

import pytest

import kelpra

N = 5  # samples in every header
CALLS = ["0/1", "1/1", "0/0", "0/1", "0/0", "1/1", "0/1", "0/0"]
HMP_CALLS = ["AG", "GG", "AA", "AG", "AA", "GG", "AG", "AA"]


def write(path, text, gz):
    data = text.encode()
    with open(path, "wb") as f:
        f.write(gzip.compress(data) if gz else data)
    return str(path)


def vcf_text(counts):
    """Meta line, header (line 2), a good line (3), then lines of `counts` columns (4, 5, ...)."""
    lines = ["##fileformat=VCFv4.2",
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(f"s{i}" for i in range(N))]
    for i, m in enumerate([N] + list(counts)):
        lines.append("\t".join(["1", str(10 + i), ".", "A", "G", ".", ".", ".", "GT"] + CALLS[:m]))
    return "\n".join(lines) + "\n"


def hmp_text(counts):
    """Header (line 1), a good line (2), then lines of `counts` calls (3, 4, ...)."""
    head = ["rs#", "alleles", "chrom", "pos", "strand", "assembly#", "center", "protLSID", "assayLSID", "panelLSID",
            "QCcode"]
    lines = ["\t".join(head + [f"s{i}" for i in range(N)])]
    for i, m in enumerate([N] + list(counts)):
        lines.append("\t".join([f"r{i}", "A/G", "1", str(10 + i)] + ["NA"] * 7 + HMP_CALLS[:m]))
    return "\n".join(lines) + "\n"


def drain(reader):
    while reader.next_chunk(1) is not None:
        pass


def good_vcf(d):
    return write(d / "good.vcf", vcf_text([]).replace("\ts", "\tg"), False)


def good_hmp(d):
    return write(d / "good.hmp", hmp_text([]).replace("\ts", "\tg"), False)


# route: (file name of the input, action on (path, folder)). Each name ends
# the way the route recognises the format; "g.genotypes" is read as VCF or
# HapMap only because input_kind says so.
VCF_ROUTES = {
    "VcfChunkReader": ("g.vcf", lambda p, d: drain(kelpra.VcfChunkReader(p))),
    "VcfChunkReader selected": ("g.vcf", lambda p, d: drain(kelpra.VcfChunkReader(p, sample_indices=[3, 1]))),
    "VcfChunkReader site filter": ("g.vcf", lambda p, d: drain(kelpra.VcfChunkReader(p, bp_min=1000))),
    "convert to plink": ("g.vcf", lambda p, d: kelpra.convert_genotypes(p, str(d / "out"))),
    "convert to vcf": ("g.vcf", lambda p, d: kelpra.convert_genotypes(p, str(d / "out.vcf"), threads=2)),
    "merge": ("g.vcf", lambda p, d: kelpra.merge_genotypes([good_vcf(d), p], str(d / "m.vcf"))),
    "admx_rsvd_stream": ("g.vcf", lambda p, d: kelpra.admx_rsvd_stream(p, 1)),
    "admx_rsvd_stream_sample": ("g.vcf", lambda p, d: kelpra.admx_rsvd_stream_sample(p, 1)),
    "rule input": ("g.vcf", lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "r.bin"))),
    "rule input selected": ("g.vcf", lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "r.bin"),
                                                                                   sample_indices=[0, 2])),
    "rule input, input_kind vcf": (
        "g.genotypes", lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "r.bin"), input_kind="vcf", threads=2)),
}

HMP_ROUTES = {
    "HmpChunkReader": ("g.hmp", lambda p, d: drain(kelpra.HmpChunkReader(p))),
    "convert to plink": ("g.hmp", lambda p, d: kelpra.convert_genotypes(p, str(d / "out"))),
    "merge": ("g.hmp", lambda p, d: kelpra.merge_genotypes([good_hmp(d), p], str(d / "m.vcf"))),
    "admx_rsvd_stream": ("g.hmp", lambda p, d: kelpra.admx_rsvd_stream(p, 1)),
    "admx_rsvd_stream_sample": ("g.hmp", lambda p, d: kelpra.admx_rsvd_stream_sample(p, 1)),
    "rule input": ("g.hmp", lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "r.bin"))),
    "rule input, input_kind hmp": (
        "g.genotypes", lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "r.bin"), input_kind="hmp")),
}

# (columns of the first bad line, of the second): short then long, long then short.
ORDERS = [(N - 1, N + 3), (N + 3, N - 1)]


# format -> (its routes, its text, its extension, the line of the first bad record)
FORMATS = {"vcf": (VCF_ROUTES, vcf_text, ".vcf", 4), "hapmap": (HMP_ROUTES, hmp_text, ".hmp", 3)}


@pytest.mark.parametrize("gz", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("counts", ORDERS, ids=["short first", "long first"])
@pytest.mark.parametrize("fmt, route", [(f, r) for f, (routes, *_) in FORMATS.items() for r in routes])
def test_line_with_wrong_column_count(tmp_path, fmt, route, counts, gz):
    routes, text, ext, line = FORMATS[fmt]
    name, action = routes[route]
    path = write(tmp_path / (name + ".gz" if gz and name.endswith(ext) else name), text(counts), gz)
    want = rf"^{path}:{line}: line has {counts[0]} sample columns, the header has {N}$"
    with pytest.raises(RuntimeError, match=want):
        action(path, tmp_path)


@pytest.mark.parametrize("route", ["VcfChunkReader", "rule input", "admx_rsvd_stream"])
def test_well_formed_lines_still_read(tmp_path, route):
    """The same files without the bad lines pass on the same routes."""
    name, action = VCF_ROUTES[route]
    action(write(tmp_path / name, vcf_text([N, N]), False), tmp_path)


TXT_ROUTES = {
    "TxtChunkReader": lambda p, d: drain(kelpra.TxtChunkReader(p)),
    "admx_rsvd_stream": lambda p, d: kelpra.admx_rsvd_stream(p, 1),
    "rule input": lambda p, d: kelpra.bramblet_prepare_input_bin(p, str(d / "r.bin"), input_kind="file"),
    "load_site_info": lambda p, d: kelpra.load_site_info(p),
}


@pytest.mark.parametrize("counts", ORDERS, ids=["short first", "long first"])
@pytest.mark.parametrize("route", list(TXT_ROUTES))
def test_text_matrix_row_with_wrong_column_count(tmp_path, route, counts):
    rows = [[0, 1, 2, 1, 0], [1, 1, 0, 2, 0][:counts[0]] + [1] * max(0, counts[0] - N), [2] * counts[1]]
    path = tmp_path / "m.txt"
    path.write_text("".join("\t".join(map(str, r)) + "\n" for r in rows))
    (tmp_path / "m.id").write_text("".join(f"s{i}\n" for i in range(N)))
    want = rf"^column count mismatch at {path}:2: expected {N}, got {counts[0]}$"
    with pytest.raises(RuntimeError, match=want):
        TXT_ROUTES[route](str(path), tmp_path)
