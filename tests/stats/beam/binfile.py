"""Rule-input files for the beam-search tests, written from 0/1 matrices."""

import struct

import numpy as np


def write_bin(path, rows, pad_junk=False, extra=b""):
    """rows: (n_rows, n_samples) 0/1. pad_junk sets the padding bits of each row's last byte."""
    rows = np.asarray(rows, dtype=np.uint8)
    n_rows, n = rows.shape
    packed = np.packbits(rows, axis=1, bitorder="little") if n_rows else np.zeros((0, (n + 7) // 8), np.uint8)
    if pad_junk and n % 8:
        packed[:, -1] |= np.uint8((0xFF << (n % 8)) & 0xFF)
    with open(path, "wb") as f:
        f.write(b"KPBIN001" + struct.pack("<QQQ", n_rows, n, 0))
        f.write(packed.tobytes())
        f.write(extra)
    return str(path)


def to_words(rows):
    """(n_rows, n_samples) 0/1 -> (n_rows, ceil(n/64)) uint64 words."""
    rows = np.asarray(rows, dtype=np.uint8)
    n = rows.shape[1]
    w = (n + 63) // 64
    padded = np.zeros((rows.shape[0], w * 64), np.uint8)
    padded[:, :n] = rows
    return np.packbits(padded, axis=1, bitorder="little").view("<u8").astype(np.uint64)
