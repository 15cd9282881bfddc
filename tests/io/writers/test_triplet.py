"""load_gwas_triplet_fast: header search, column matching, row filters, and
a large table against pandas with the same filters."""
import gzip

import numpy as np
import pytest

import kelpra

HEADER9 = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n"


def load(path, c=("chrom",), p=("pos",), q=("pwald",)):
    return kelpra.load_gwas_triplet_fast(str(path), list(c), list(p), list(q))


def test_scan_table(tmp_path):
    path = tmp_path / "t.tsv"
    w = kelpra.GwasAssocTsvWriter(str(path))
    sites = [kelpra.SiteInfo(c, p, "A", "G") for c, p in (("1", 5), ("2", -7), ("X", 9))]
    res = np.array([[0.1, 0.2, 1e-8, 0.5], [0.1, 0.2, 0.0, 0.5], [0.1, 0.2, 1.0, 0.5]])
    w.write_chunk(sites, np.zeros(3, np.float32), res)
    w.close()
    assert load(path) == (["1", "X"], [5.0, 9.0], [1e-8, 1.0], "chrom", "pos", "pwald")


# Each case: file text, candidates (chrom, pos, p), expected result or error text.
CASES = {
    "case-insensitive candidates": (
        "CHROMOSOME\tBP\tP\n1\t10\t0.5\n", (["Chromosome"], ["bp"], ["p"]), (["1"], [10.0], [0.5], "CHROMOSOME", "BP", "P")),
    "blank candidate never matches": (
        "chrom\tpos\tp\n1\t10\t0.5\n", ([" chrom"], ["pos"], ["p"]), "Cannot detect required columns (chrom/pos/pvalue) from header."),
    "quoted header keeps its quotes": (
        'chr,pos,"P"\n1,10,0.5\n', (["chr"], ["pos"], ["p"]), (["1"], [10.0], [0.5], "chr", "pos", '"P"')),
    "candidate order decides": (
        "chr pos p p_lrt\n1 10 0.5 0.25\n", (["chr"], ["pos"], ["p_lrt", "p"]), (["1"], [10.0], [0.25], "chr", "pos", "p_lrt")),
    "## lines skipped, #CHROM accepted": (
        "##x\tchrom\tpos\tp\n#CHROM\tPOS\tP\n1\t10\t0.5\n", (["#chrom"], ["pos"], ["p"]),
        (["1"], [10.0], [0.5], "#CHROM", "POS", "P")),
    "short and incomplete lines skipped before the header": (
        "a\tb\nchrom\tpos\tx\n\nchrom\tpos\tp\n1\t10\t0.5\n", (["chrom"], ["pos"], ["p"]),
        (["1"], [10.0], [0.5], "chrom", "pos", "p")),
    "header delimiter splits data": (
        "chrom\tpos\tp\nchr1,x\t10\t0.5\n", (["chrom"], ["pos"], ["p"]), (["chr1,x"], [10.0], [0.5], "chrom", "pos", "p")),
    "p-value filter": (
        "chrom\tpos\tp\n1\t1\t0\n1\t2\t1.5\n1\t3\t-0.1\n1\t4\tNA\n1\t5\t\n1\t6\t1\n1\t7\t1e-300\n1\t8\t5e-324\n"
        "1\t9\tnan\n1\t10\t1e-400\n",
        (["chrom"], ["pos"], ["p"]), (["1", "1", "1"], [6.0, 7.0, 8.0], [1.0, 1e-300, 5e-324], "chrom", "pos", "p")),
    "positions as floats": (
        "chrom\tpos\tp\n1\t1.5e6\t0.5\n1\t-7\t0.5\n1\t12.5\t0.5\n1\tinf\t0.5\n1\tnan\t0.5\n1\tx\t0.5\n",
        (["chrom"], ["pos"], ["p"]), (["1"] * 3, [1.5e6, -7.0, 12.5], [0.5] * 3, "chrom", "pos", "p")),
    "blank chromosome, short row, # row dropped": (
        "chrom,pos,p\n ,1,0.5\n1,2\n#1,3,0.5\n2, 4 , 0.5 \n", (["chrom"], ["pos"], ["p"]),
        (["2"], [4.0], [0.5], "chrom", "pos", "p")),
    "one column in two roles": (
        "id pos p\n7 7 0.5\n", (["pos"], ["pos"], ["p"]), (["7"], [7.0], [0.5], "pos", "pos", "p")),
    "byte-order mark and CRLF": (
        "\ufeffchrom\tpos\tp\r\n1\t10\t0.5\r\n", (["chrom"], ["pos"], ["p"]), (["1"], [10.0], [0.5], "\ufeffchrom", "pos", "p")),
    "no usable row": (
        "chrom\tpos\tp\n1\t10\t0\n", (["chrom"], ["pos"], ["p"]), "No valid SNP rows after filtering (pos/pvalue)."),
    "empty file": ("", (["chrom"], ["pos"], ["p"]), "Cannot detect required columns (chrom/pos/pvalue) from header."),
    "empty candidate list": (
        "chrom\tpos\tp\n1\t1\t0.5\n", ([], ["pos"], ["p"]), "Cannot detect required columns (chrom/pos/pvalue) from header."),
}


@pytest.mark.parametrize("name", list(CASES))
def test_edge_cases(tmp_path, name):
    text, cands, expected = CASES[name]
    path = tmp_path / "t.txt"
    path.write_text(text, encoding="utf-8")
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match="^" + expected.replace("(", r"\(").replace(")", r"\)") + "$"):
            load(path, *cands)
    else:
        assert load(path, *cands) == expected


@pytest.mark.parametrize("name", ["t.tsv.gz", "t.tsv.GZ", "t.tsv.Gz", "t.tsv", "t.gzip"])
@pytest.mark.parametrize("compress", [True, False])
def test_gzip_by_content_whatever_the_name(tmp_path, name, compress):
    body = (HEADER9 + "1\t5\tA\tG\t0.1\t0.1\t0.1\t0.5\t0.5\n").encode()
    path = tmp_path / name
    path.write_bytes(gzip.compress(body) if compress else body)
    assert load(path)[:3] == (["1"], [5.0], [0.5])


def test_read_and_open_failures(tmp_path):
    missing = str(tmp_path / "none.tsv")
    with pytest.raises(RuntimeError, match=rf"^failed to open {missing}: No such file or directory \(os error 2\)$"):
        load(missing)
    body = gzip.compress((HEADER9 + "1\t5\tA\tG\t0.1\t0.1\t0.1\t0.5\t0.5\n" * 20000).encode())
    (tmp_path / "cut.tsv.gz").write_bytes(body[: len(body) // 2])
    with pytest.raises(RuntimeError, match=rf"^failed to read {tmp_path / 'cut.tsv.gz'}: "):
        load(tmp_path / "cut.tsv.gz")
    (tmp_path / "bad.tsv").write_bytes(HEADER9.encode() + b"1\t5\tA\tG\t0.1\t0.1\t0.1\t0.5\t0.5\n\xff\n")
    with pytest.raises(RuntimeError, match="^failed to read .*UTF-8"):
        load(tmp_path / "bad.tsv")
    with pytest.raises(TypeError, match="^argument 'chrom_candidates': "):
        kelpra.load_gwas_triplet_fast(missing, "chrom", ["pos"], ["p"])


def test_million_rows_equal_pandas_with_the_same_filters(tmp_path):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(8)
    m = 1_000_000
    chrom = rng.choice(["1", "2", "X", "chr10"], m)
    pos = rng.integers(1, 250_000_000, m)
    p = rng.random(m)
    p[rng.random(m) < 0.01] = 0.0
    p[rng.random(m) < 0.01] = 1.5
    ptext = np.char.mod("%.6e", p)
    ptext[rng.random(m) < 0.01] = "NA"
    path = tmp_path / "big.tsv"
    with open(path, "w") as f:
        f.write(HEADER9)
        f.writelines(f"{c}\t{q}\tA\tG\t0.1\t0.1\t0.1\t{t}\t0.5\n" for c, q, t in zip(chrom, pos, ptext))
    got = load(path)
    df = pd.read_csv(path, sep="\t", usecols=["chrom", "pos", "pwald"], dtype={"chrom": str})
    keep = df["pwald"].notna() & (df["pwald"] > 0) & (df["pwald"] <= 1) & np.isfinite(df["pos"])
    df = df[keep]
    assert len(got[0]) == len(df) > 900_000
    assert got[0] == df["chrom"].tolist()
    assert np.array_equal(np.array(got[1]), df["pos"].to_numpy(float))
    assert np.array_equal(np.array(got[2]), df["pwald"].to_numpy(float))


@pytest.mark.parametrize("gz", [False, True])
def test_lines_longer_than_the_parallel_pieces(tmp_path, gz):
    # Rows with a filler column of up to 600 KB cross and span the pieces the
    # data is cut into; a short header preamble and a last line without a
    # line end. Expected rows come from a plain Python split.
    rng = np.random.default_rng(3)
    lines, want = [], ([], [], [])
    for i in range(400):
        fill = "x" * int(rng.choice([0, 5, 200_000, 600_000], p=[0.5, 0.3, 0.15, 0.05]))
        chrom = ["1", "2", "chrX"][i % 3]
        p = [0.25, 0.0, 1.0, 3e-7][i % 4]
        lines.append(f"{chrom}\t{i}\t{fill}\t{p!r}")
        if p > 0:
            want[0].append(chrom), want[1].append(float(i)), want[2].append(p)
    text = "##meta\n" * 3 + "chrom\tpos\tfill\tp\n" + "\n".join(lines)
    path = tmp_path / ("t.tsv.gz" if gz else "t.tsv")
    path.write_bytes(gzip.compress(text.encode()) if gz else text.encode())
    assert load(path, q=("p",)) == (*want, "chrom", "pos", "p")
