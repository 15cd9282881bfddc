"""Random and mutated inputs to the format parsers: every failure must be a
clean Python exception (fixed seed, bounded count)."""
import gzip
import os

import numpy as np
import pytest

import kelpra
from tests.io.formats.helpers import hmp_text, vcf_text, write_txt_matrix

N_CASES = 120


def mutate(rng, data):
    b = bytearray(data)
    for _ in range(int(rng.integers(1, 6))):
        op = rng.integers(0, 4)
        pos = int(rng.integers(0, max(len(b), 1)))
        if op == 0 and b:
            b[pos % len(b)] = int(rng.integers(0, 256))
        elif op == 1:
            b[pos:pos] = bytes(rng.choice(list(b"\t\n :/|,;.-0129ACGTN#\xff\x93"), int(rng.integers(1, 8))))
        elif op == 2 and b:
            del b[pos:pos + int(rng.integers(1, 16))]
        else:
            b = b[:pos]
    return bytes(b)


def drain(reader):
    for _ in range(10000):
        if reader.next_chunk(int(7)) is None:
            return


@pytest.fixture(scope="module")
def seeds():
    rng = np.random.default_rng(2024)
    dos = rng.integers(-1, 3, (12, 5)).astype(np.float32)
    dos[dos < 0] = -9
    sites = [("1", 10 + i, "A", "G") for i in range(12)]
    ids = [f"s{i}" for i in range(5)]
    return rng, dos, sites, ids


def run_case(fn):
    try:
        fn()
    except (RuntimeError, ValueError, OSError, IndexError, OverflowError):
        pass


def test_text_parsers(tmp_path, seeds):
    rng, dos, sites, ids = seeds
    inputs = {
        "vcf": vcf_text(dos, sites, ids).encode(),
        "hmp": hmp_text(dos, sites, ids).encode(),
    }
    for k in range(N_CASES):
        for kind, base in inputs.items():
            data = mutate(rng, base) if k % 4 else bytes(rng.integers(0, 256, int(rng.integers(0, 300)), dtype=np.uint8))
            name = tmp_path / f"f{kind}"
            name.write_bytes(data)
            cls = kelpra.VcfChunkReader if kind == "vcf" else kelpra.HmpChunkReader
            run_case(lambda: drain(cls(str(name), fill_missing=bool(k % 2))))
            gz = tmp_path / f"g{kind}.gz"
            gz.write_bytes(mutate(rng, gzip.compress(base)) if k % 3 else gzip.compress(data))
            run_case(lambda: drain(cls(str(gz))))


def test_matrix_npy_and_sidecars(tmp_path, seeds, tf):
    rng, dos, sites, ids = seeds
    txt = tmp_path / "base.txt"
    write_txt_matrix(txt, dos)
    base_txt = txt.read_bytes()
    np.save(tmp_path / "base.npy", dos)
    base_npy = (tmp_path / "base.npy").read_bytes()
    base_site = "chrom\tpos\tref\talt\n" + "".join(f"{c}\t{p}\t{r}\t{a}\n" for c, p, r, a in sites)
    for k in range(N_CASES):
        d = tmp_path / f"c{k}"
        d.mkdir()
        (d / "m.txt").write_bytes(mutate(rng, base_txt))
        (d / "m.id").write_bytes(mutate(rng, "\n".join(ids).encode()) if k % 5 == 0 else "\n".join(ids).encode())
        if k % 2:
            (d / "m.site.tsv").write_bytes(mutate(rng, base_site.encode()))
        run_case(lambda: drain(kelpra.TxtChunkReader(str(d / "m"), maf_threshold=0.01 * (k % 3))))
        npy = d / "n.npy"
        npy.write_bytes(mutate(rng, base_npy))
        run_case(lambda: tf.fmt_npy_header(npy.read_bytes()))
        def pages():
            r = kelpra.NpyMmapReader(str(npy))
            r.next_rows(3), r.read_rows(0, 100), r.get_row(0)
        run_case(pages)
        side = d / "x.bsite"
        magic = [b"KPBSIT02", b"KPBSITE1", b""][k % 3]
        side.write_bytes(magic + bytes(rng.integers(0, 256, int(rng.integers(0, 120)), dtype=np.uint8)))
        run_case(lambda: tf.fmt_read_bsite(str(side)))
    assert not [f for f in os.listdir(tmp_path) if "tmp" in f]
