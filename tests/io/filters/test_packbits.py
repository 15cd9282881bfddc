"""gfd_packbits_from_dosage_block against a NumPy packing of the same rule."""
import numpy as np
import pytest

import kelpra


def reference(block):
    block = np.asarray(block, dtype=np.float32)
    n_sites, n = block.shape
    if n == 0:
        return np.zeros((0, 0), np.uint8)
    with np.errstate(invalid="ignore"):
        called = np.isfinite(block) & ~(block < 0)
        r = np.where(called, np.floor(np.abs(block.astype(np.float64)) + 0.5), 0.0)  # half away from zero (x >= 0)
    cls = np.where(r <= 0, 0, np.where(r >= 2, 2, 1))
    out = np.zeros((2 * n_sites, (n + 7) // 8), np.uint8)
    for i in range(n_sites):
        c = [int(((cls[i] == k) & called[i]).sum()) for k in range(3)]
        mode = 0 if c[0] >= c[1] and c[0] >= c[2] else (1 if c[1] >= c[2] else 2)
        g = np.where(called[i], cls[i], mode)
        out[2 * i] = np.packbits(g >= 1, bitorder="little")
        out[2 * i + 1] = np.packbits(g <= 1, bitorder="little")
    return out


def test_random_blocks():
    rng = np.random.default_rng(8)
    for shape in ((1, 1), (3, 9), (17, 64), (40, 1001)):
        block = rng.choice(np.array([0, 1, 2, -9, 0.49, 0.5, 1.49, 1.5, 7.0, -0.3, np.nan, np.inf, -0.0],
                                    dtype=np.float32), size=shape)
        np.testing.assert_array_equal(kelpra.gfd_packbits_from_dosage_block(block), reference(block))


def test_classes_and_bit_order():
    block = np.array([[0.49, 0.5, 1.49, 1.5, 7.0, -0.0, 0, 0]], np.float32)
    out = kelpra.gfd_packbits_from_dosage_block(block)
    # classes 0 1 1 2 2 0 0 0
    assert out.tolist() == [[0b00011110], [0b11100111]]
    assert kelpra.gfd_packbits_from_dosage_block(np.array([[2.0]], np.float32)).tolist() == [[1], [0]]
    eight = np.zeros((1, 8), np.float32)
    eight[0, 7] = 1.0
    assert kelpra.gfd_packbits_from_dosage_block(eight).tolist() == [[0x80], [0xFF]]


@pytest.mark.parametrize("called,planes", [
    ([0, 0, 1, 1, 2], (0, 1)),
    ([0, 1, 1, 2, 2], (1, 1)),
    ([0, 1, 2, 2], (1, 0)),
    ([], (0, 1)),
])
def test_missing_values_take_the_site_mode(called, planes):
    row = np.array(called + [-9.0, np.nan, -0.3], np.float32)[None, :]
    out = kelpra.gfd_packbits_from_dosage_block(row)
    bits1 = np.unpackbits(out[0], bitorder="little")[: row.shape[1]]
    bits2 = np.unpackbits(out[1], bitorder="little")[: row.shape[1]]
    assert bits1[-3:].tolist() == [planes[0]] * 3 and bits2[-3:].tolist() == [planes[1]] * 3


def test_shapes_and_padding():
    assert kelpra.gfd_packbits_from_dosage_block(np.zeros((0, 12), np.float32)).shape == (0, 2)
    assert kelpra.gfd_packbits_from_dosage_block(np.zeros((5, 0), np.float32)).shape == (0, 0)
    out = kelpra.gfd_packbits_from_dosage_block(np.full((2, 9), 1.0, np.float32))
    assert out.shape == (4, 2) and (out[:, 1] == 1).all() and out.dtype == np.uint8


def test_strided_inputs_equal_their_copies():
    rng = np.random.default_rng(2)
    base = rng.integers(-1, 3, size=(30, 50)).astype(np.float32)
    for view in (np.asfortranarray(base), base[::2, 1::3], base.T):
        np.testing.assert_array_equal(kelpra.gfd_packbits_from_dosage_block(view),
                                      kelpra.gfd_packbits_from_dosage_block(np.ascontiguousarray(view)))


def test_wrong_block_type():
    with pytest.raises(TypeError, match="block"):
        kelpra.gfd_packbits_from_dosage_block(np.zeros((2, 2), np.float64))
    with pytest.raises(TypeError, match="block"):
        kelpra.gfd_packbits_from_dosage_block(np.zeros(4, np.float32))
