"""gzip input on both inflate routes (ISA-L and zlib, chosen by
KELPRA_GZIP_INFLATE), BGZF files of many blocks, and whole .bim files parsed
in chunks: bytes, records and messages against Python's own gzip and a
reference reading of the .bim rules."""
import gzip
import random
import re
import struct
import zlib

import numpy as np
import pytest

import kelpra


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def bgzf(data, block=65280, eof=True):
    """BGZF blocks: gzip members with a "BC" extra subfield holding the block size."""
    out = bytearray()
    for at in range(0, len(data), block):
        chunk = data[at:at + block]
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        body = c.compress(chunk) + c.flush()
        size = 18 + len(body) + 8
        out += b"\x1f\x8b\x08\x04\0\0\0\0\0\xff" + struct.pack("<HBBHH", 6, 66, 67, 2, size - 1)
        out += body + struct.pack("<II", zlib.crc32(chunk), len(chunk))
    if eof:
        out += bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
    return bytes(out)


def text_lines(n, seed=3):
    rng = random.Random(seed)
    return b"".join(b"%d\tline%d\t" % (i % 23, i) + b"x" * rng.randrange(0, 200) + b"\n" for i in range(n))


def read_both(tf, monkeypatch, path, reader=None):
    """Lines (or the failure's type and message) on the zlib route and the default route."""
    reader = reader or tf.io_read_lines
    got = []
    for route in ("zlib", None):
        if route:
            monkeypatch.setenv("KELPRA_GZIP_INFLATE", route)
        else:
            monkeypatch.delenv("KELPRA_GZIP_INFLATE", raising=False)
        try:
            got.append(("ok", reader(path)))
        except Exception as e:  # the same kind and text on both routes
            got.append((type(e).__name__, str(e)))
    return got


TEXT = text_lines(6000)  # about 700 KB: many inflate batches and BGZF blocks


def good_inputs():
    one = gzip.compress(TEXT)
    thirds = len(TEXT) // 3
    return {
        "one member": one,
        "three members": b"".join(gzip.compress(TEXT[i:i + thirds]) for i in range(0, len(TEXT), thirds)),
        "bgzf": bgzf(TEXT),
        "bgzf small blocks": bgzf(TEXT, block=1000),
        "bgzf without end block": bgzf(TEXT, eof=False),
        "bgzf then gzip": bgzf(TEXT[:300000]) + gzip.compress(TEXT[300000:]),
        "trailing bytes": one + b"not a member",
        "one trailing byte": one + b"\x1f",
        "header name and comment": b"\x1f\x8b\x08\x18\0\0\0\0\0\xffname\0comment\0" + one[10:],
    }


@pytest.mark.parametrize("kind", list(good_inputs()))
def test_gzip_routes_give_the_decompressed_lines(tf, tmp_path, monkeypatch, kind):
    path = write(tmp_path / "in.gz", good_inputs()[kind])
    zlib_route, default = read_both(tf, monkeypatch, path)
    assert zlib_route == default
    assert default == ("ok", TEXT.rstrip(b"\n").split(b"\n"))


# A BGZF file that goes on with other members is left to zlib from there.
@pytest.mark.parametrize("kind", [k for k in good_inputs() if k != "bgzf then gzip"])
def test_well_formed_gzip_stays_on_the_chosen_engine(tf, tmp_path, monkeypatch, kind):
    """ISA-L reads well-formed input to its end itself (zlib only takes over on trouble)."""
    monkeypatch.delenv("KELPRA_GZIP_INFLATE", raising=False)
    n, on_zlib, isal = tf.io_gzip_engine(write(tmp_path / "in.gz", good_inputs()[kind]))
    assert n == len(TEXT)
    assert on_zlib == (not isal)
    monkeypatch.setenv("KELPRA_GZIP_INFLATE", "zlib")
    assert tf.io_gzip_engine(str(tmp_path / "in.gz")) == (len(TEXT), True, False)


def broken_inputs():
    one = gzip.compress(TEXT)
    bg = bgzf(TEXT)
    blocks = [m.start() for m in re.finditer(rb"\x1f\x8b\x08\x04", bg)]
    mid = blocks[len(blocks) // 2]

    def flip(data, at):
        b = bytearray(data)
        b[at] ^= 0x55
        return bytes(b)

    cases = {
        "empty": b"",
        "not gzip": b"plain text\n",
        "bgzf cut inside a block": bg[:mid + 200],
        "bgzf cut inside a trailer": bg[:blocks[-1] - 3],
        "bgzf cut after a header": bg[:mid + 18],
        "bgzf corrupt block": flip(bg, mid + 40),
        "bgzf bad crc": flip(bg, blocks[5] - 6),
        "bgzf bad length": flip(bg, blocks[5] - 2),
        "bgzf block size too large": bg[:mid + 16] + b"\xff\xff" + bg[mid + 18:],
        "one member cut": one[:len(one) // 2],
        "one member corrupt": flip(one, len(one) // 3),
        "one member bad crc": flip(one, len(one) - 6),
        "header check flag": b"\x1f\x8b\x08\x02" + one[4:10] + b"\0\0" + one[10:],
        "unknown method": b"\x1f\x8b\x07" + one[3:],
        "second member cut": one + one[:100],
    }
    for cut in (1, 5, 11, 19, 1000, len(bg) // 3, len(bg) - 40):
        cases[f"bgzf cut at {cut}"] = bg[:cut]
    return cases


@pytest.mark.parametrize("kind", list(broken_inputs()))
def test_broken_gzip_fails_alike_on_both_routes(tf, tmp_path, monkeypatch, kind):
    path = write(tmp_path / "in.gz", broken_inputs()[kind])
    zlib_route, default = read_both(tf, monkeypatch, path)
    assert zlib_route == default
    monkeypatch.delenv("KELPRA_GZIP_INFLATE", raising=False)
    try:
        _, on_zlib, _ = tf.io_gzip_engine(path)
        assert on_zlib  # zlib's reader took over before the end
    except RuntimeError:
        pass
    if "cut" in kind and kind != "bgzf cut at 1":
        assert default == ("RuntimeError", "unexpected end of file")


@pytest.mark.parametrize("kind", ["bgzf corrupt block", "bgzf cut inside a block", "one member cut",
                                  "bgzf bad crc"])
def test_broken_gzip_names_the_same_line_on_both_routes(tf, tmp_path, monkeypatch, kind):
    """A .bim read line by line: the line the failure is reported on is the same."""
    rows = b"".join(b"1 rs%d 0 %d A G\n" % (i, i) for i in range(40000))
    bg, one = bgzf(rows), gzip.compress(rows)
    blocks = [m.start() for m in re.finditer(rb"\x1f\x8b\x08\x04", bg)]
    mid = blocks[len(blocks) // 2]
    b = bytearray(bg)
    b[mid + 40] ^= 0x55
    c = bytearray(bg)
    c[blocks[3] - 6] ^= 0x55
    data = {"bgzf corrupt block": bytes(b), "bgzf cut inside a block": bg[:mid + 200],
            "one member cut": one[:len(one) // 2], "bgzf bad crc": bytes(c)}[kind]
    path = write(tmp_path / "x.bim.gz", data)
    zlib_route, default = read_both(tf, monkeypatch, path, tf.io_read_bim)
    assert zlib_route == default
    assert default[0] == "RuntimeError" and re.match(r".*x\.bim\.gz:\d+: ", default[1])


def test_vcf_reader_same_records_on_both_routes(tmp_path, monkeypatch):
    rng = np.random.default_rng(4)
    n, m = 30, 3000
    calls = ["0/0", "0|1", "1/0", "1|1", "./.", "0/2"]
    body = []
    for i in range(m):
        row = [calls[k] for k in rng.integers(0, len(calls), n)]
        body.append("\t".join(["2", str(i + 1), f"v{i}", "A", "C", ".", "PASS", ".", "GT"] + row) + "\r\n")
    head = "##fileformat=VCFv4.2\r\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + \
        "\t".join(f"s{k}" for k in range(n)) + "\r\n"
    text = (head + "".join(body)).encode()
    plain = write(tmp_path / "p.vcf", text.replace(b"\r\n", b"\n"))
    packed = write(tmp_path / "b.vcf.gz", bgzf(text, block=5000))

    def read(path):
        r = kelpra.VcfChunkReader(path, fill_missing=False)
        parts = []
        while (c := r.next_chunk(700)) is not None:
            parts.append(c[0])
        return np.concatenate(parts)

    want = read(plain)
    assert want.shape == (m, n)
    for route in ("zlib", "isal"):
        monkeypatch.setenv("KELPRA_GZIP_INFLATE", route)
        np.testing.assert_array_equal(read(packed), want)


# ------------------------------------------------------------ whole .bim files

SPACE = re.compile("[\t\n\v\f\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def reference_bim(path):
    """The .bim rules read line by line: records, or the first failure's text."""
    data = open(path, "rb").read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = []
    for no, raw in enumerate(lines, 1):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            return f"{path}:{no}: stream did not contain valid UTF-8"
        f = [x for x in SPACE.split(line) if x]
        if len(f) < 6:
            return f"Malformed BIM line at {path}:{no}: {line}"
        if not re.fullmatch(r"[+-]?[0-9]+", f[3]) or not -2**31 <= int(f[3]) < 2**31:
            return f"Invalid BIM position at {path}:{no}: {f[3]}"
        out.append((f[0], int(f[3]), f[4], f[5]))
    return out


def bim_lines(n, seed):
    """Mostly plain lines, with the rarer shapes sprinkled in."""
    rng = random.Random(seed)
    odd = ["{c}\trs{i}\t0\t+{p}\tA\tG\r\n", "  {c} rs{i} 0.25 {p} {long} C extra  \n",
           "{c}\u3000rs{i}\u00a00 {p}\tAT\u2003G\n", "{c} rs{i} 0 -{p} A G\n", "{c} rs{i} 0 0{p} A G\n",
           "{c}\trs{i}\t0\t{p}\t{long}\t{long}\n"]
    rows = []
    for i in range(n):
        c, p = rng.choice(["1", "22", "X", "chrUn_gl000220"]), rng.randrange(0, 2**31 - 1)
        t = rng.choice(odd) if rng.random() < 0.02 else "{c}\trs{i}\t0\t{p}\tA\tG\n"
        rows.append(t.format(c=c, i=i, p=p, long="ACGT" * rng.randrange(10, 30)))
    return rows


def test_large_bim_matches_the_reference(tf, tmp_path):
    rows = bim_lines(200000, 1)  # about 6 MB: parsed in several chunks
    path = write(tmp_path / "big.bim", "".join(rows).encode() + b"1 last 0 5 A G")  # no final line end
    got = tf.io_read_bim(path)
    assert got == reference_bim(path)
    assert len(got) == 200001


@pytest.mark.parametrize("fault, line", [
    (b"1 rs 0 12 A\n", 150001),
    (b"1 rs 0 1.5 A G\n", 99999),
    (b"1 rs 0 99999999999 A G\n", 7),
    (b"1 rs\xc3\x28 0 1 A G\n", 180000),
    (b"\n", 200000),
])
def test_large_bim_reports_the_first_bad_line(tf, tmp_path, fault, line):
    rows = [r.encode() for r in bim_lines(200000, 2)]
    rows.insert(line - 1, fault)
    rows.insert(line + 20000, b"too few\n")  # a later fault, in another chunk
    path = write(tmp_path / "bad.bim", b"".join(rows))
    with pytest.raises(RuntimeError) as e:
        tf.io_read_bim(path)
    assert str(e.value) == reference_bim(path)
    assert f":{line}: " in str(e.value)


def test_bim_same_records_on_every_route(tf, tmp_path, monkeypatch):
    rows = "".join(bim_lines(30000, 5)).encode()
    plain = write(tmp_path / "a.bim", rows)
    want = reference_bim(plain)
    assert tf.io_read_bim(plain) == want
    zlib_route, default = read_both(tf, monkeypatch, write(tmp_path / "a.bim.gz", bgzf(rows)), tf.io_read_bim)
    assert zlib_route == default == ("ok", want)


# ------------------------------------------------------------ VCF sample columns

def call_oracle(field):
    call = field.split(":", 1)[0]
    return {"0/0": 0.0, "0|0": 0.0, "0/1": 1.0, "1/0": 1.0, "0|1": 1.0, "1|0": 1.0, "1/1": 2.0,
            "1|1": 2.0}.get(call, -9.0)


def test_vcf_sample_columns_match_the_call_rules(tf, tmp_path):
    """Runs of plain calls broken at every offset by other calls and sub-fields."""
    rng = random.Random(11)
    plain = ["0/0", "0/1", "1/0", "1/1", "0|0", "0|1", "1|0", "1|1"]
    other = ["./.", ".", "0", "0/2", "2/2", "1/2", "0/0/1", " 0/1", "0/1:35:99", "1|1:7", "10/1", "0/", "0//",
             "0\\1", "a/b", ""]
    lines, want = [], []
    for i in range(400):
        n = rng.randrange(1, 45)
        cols = [rng.choice(plain) if rng.random() < 0.85 else rng.choice(other) for _ in range(n)]
        lines.append("\t".join(["1", str(i + 1), ".", "A", "G", ".", ".", ".", "GT"] + cols))
        # trailing white space (an empty last column's tab) is cut from a line
        want.append([call_oracle(c) for c in lines[-1].rstrip().split("\t")[9:]])
    header = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n"
    path = write(tmp_path / "c.vcf", (header + "\n".join(lines) + "\n").encode())
    _, records = tf.fmt_vcf_records(path)
    assert [list(r[0]) for r in records] == want
