"""The four beam-search functions on rule-input files: loading, argument
handling, messages and docstrings."""

import numpy as np
import pytest

import kelpra
from tests.stats.beam.binfile import write_bin

BIN = kelpra.beam_search_and_binary_mcc_bin
CONT = kelpra.beam_search_and_continuous_corr_bin
BIN_IDX = kelpra.beam_search_and_binary_mcc_bin_indices
CONT_IDX = kelpra.beam_search_and_continuous_corr_bin_indices


@pytest.fixture
def small(tmp_path):
    """10 rows x 70 samples (rows of 9 bytes, padding bits set in the file);
    rows 4 and 9 together pick out y exactly, neither alone does."""
    rng = np.random.default_rng(3)
    n = 70
    y = (rng.random(n) < 0.4).astype(np.uint8)
    X = (rng.random((10, n)) < 0.3).astype(np.uint8)
    X[4] = y | (np.arange(n) % 2 == 0)
    X[9] = y | (np.arange(n) % 2 == 1)
    return write_bin(tmp_path / "m.bin", X, pad_junk=True, extra=b"\xff" * 5), X, y


def test_search_and_index_forms(small):
    path, X, y = small
    yl = np.concatenate([y, [7, 7, 7]]).astype(np.uint8)  # past n_samples: never read
    assert BIN(path, yl) == ([4, 9], 1.0)
    assert CONT(path, np.concatenate([y, [np.nan]]).astype(np.float64)) == ([4, 9], 1.0)
    # local rows map back through snp_indices, in its order
    assert BIN_IDX(path, y, [9, 4]) == ([9, 4], 1.0)
    assert CONT_IDX(path, y.astype(np.float64), snp_indices=[9, 1, 4], max_pick=2) == ([9, 4], 1.0)
    # a repeated row is two identical candidates; a rule of one row
    rows, score = BIN_IDX(path, y, [4, 4], max_pick=1)
    assert rows == [4]
    # the sign of the correlation does not matter
    flip = 1.0 - y.astype(np.float64)
    assert CONT(path, flip)[1] == pytest.approx(1.0)
    # a strided y is read in element order
    big = np.zeros(2 * len(y), np.uint8)
    big[::2] = y
    assert BIN(path, big[::2]) == ([4, 9], 1.0)
    bigc = np.zeros(2 * len(y))
    bigc[::2] = y
    assert CONT(path, bigc[::2]) == ([4, 9], 1.0)


@pytest.mark.parametrize(
    "case, message",
    [
        ("missing", "load_bin01_as_u64_words: failed to open {missing}: No such file or directory (os error 2)"),
        ("short", "load_bin01_as_u64_words: BIN file too small"),
        ("magic", "load_bin01_as_u64_words: invalid BIN magic (expected KPBIN001)"),
        ("y_short", "beam_search_and_binary_mcc_bin: y length=69 is smaller than bin n_samples=70"),
        ("y_two", "beam_search_and_binary_mcc: y must be binary 0/1; found y[3]=2"),
        ("max_pick", "beam_search_and_binary_mcc: max_pick must be > 0"),
        ("width", "beam_search_and_binary_mcc: beam_width must be > 0"),
        ("c_short", "beam_search_and_continuous_abs_corr: y length=69 smaller than n_samples=70"),
        ("c_nan", "beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[4]=NaN"),
        ("c_inf", "beam_search_and_continuous_abs_corr: y must be finite for continuous mode; found y[0]=-inf"),
        ("c_width", "beam_search_and_with_score: beam_width must be > 0"),
        ("c_rows", "beam_search_and_with_score: n_rows must be > 0"),
        ("idx_empty", "load_bin01_selected_rows_as_u64_words: row_indices is empty"),
        ("idx_range", "load_bin01_selected_rows_as_u64_words: row index out of range: 10 (n_rows=10)"),
        ("idx_y_short", "beam_search_and_binary_mcc_bin_indices: y length=69 is smaller than bin n_samples=70"),
    ],
)
def test_messages(small, tmp_path, case, message):
    path, X, y = small
    yc = y.astype(np.float64)
    missing = str(tmp_path / "none.bin")
    (tmp_path / "short.bin").write_bytes(b"KPBIN001")
    (tmp_path / "magic.bin").write_bytes(b"KPBIN002" + bytes(24))
    empty = write_bin(tmp_path / "empty.bin", np.zeros((0, 70), np.uint8))
    y2 = y.copy()
    y2[3] = 2
    bad = yc.copy()
    bad[4] = np.nan
    calls = {
        "missing": lambda: BIN(missing, np.full(3, 5, np.uint8)),
        "short": lambda: BIN(str(tmp_path / "short.bin"), y),
        "magic": lambda: CONT(str(tmp_path / "magic.bin"), yc),
        "y_short": lambda: BIN(path, np.full(69, 9, np.uint8)),
        "y_two": lambda: BIN(path, y2),
        "max_pick": lambda: BIN(path, y, 0),
        "width": lambda: BIN(path, y, 3, 0),
        "c_short": lambda: CONT(path, yc[:69]),
        "c_nan": lambda: CONT(path, bad),
        "c_inf": lambda: CONT(path, np.concatenate([[-np.inf], yc[1:]])),
        "c_width": lambda: CONT(path, yc, beam_width=0),
        "c_rows": lambda: CONT(empty, yc),
        "idx_empty": lambda: BIN_IDX(missing, y, []),
        "idx_range": lambda: CONT_IDX(path, yc, [0, 10]),
        "idx_y_short": lambda: BIN_IDX(path, np.full(69, 9, np.uint8), [1]),
    }
    with pytest.raises(RuntimeError) as e:
        calls[case]()
    assert str(e.value) == message.format(missing=missing)


def test_conversion_errors(small):
    path, X, y = small
    for bad in (y.astype(np.float64), y.astype(np.int64)):
        with pytest.raises(TypeError, match="y"):
            BIN(path, bad)
    with pytest.raises(TypeError, match="y"):
        CONT(path, y)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        BIN_IDX(path, y, "12")
    with pytest.raises(OverflowError):
        BIN(path, y, -1)
    with pytest.raises(OverflowError):
        CONT_IDX(path, y.astype(np.float64), [-1])


def test_loader_masks_padding_and_reads_words(tmp_path):
    # n = 1, 64, 65: only real samples count even when the file sets padding bits
    for n in (1, 64, 65):
        X = np.ones((2, n), np.uint8)
        X[1, -1] = 0
        path = write_bin(tmp_path / f"p{n}.bin", X, pad_junk=True)
        y = np.ones(n, np.float64)
        y[-1] = 0.0
        assert CONT(path, y, 1)[0] == ([1] if n > 1 else [0])


def test_docstrings():
    assert BIN.__text_signature__ == "(bin_path, y, max_pick=3, beam_width=128)"
    assert BIN_IDX.__text_signature__ == "(bin_path, y, snp_indices, max_pick=3, beam_width=128)"
    assert BIN.__doc__ == (
        "Run MCC-based AND beam search directly on KPBIN001 (`kp gformat` .bin) input.\n\n"
        "Returns `(selected_indices, best_score)`."
    )
    assert BIN_IDX.__doc__ == (
        "Run MCC-based AND beam search on selected row indices from KPBIN001 input.\n\n"
        "Returns `(selected_indices_global, best_score)`."
    )
    assert CONT.__doc__ == (
        "Run abs-correlation-based AND beam search directly on KPBIN001 (`kp gformat` .bin) input.\n\n"
        "Returns `(selected_indices, best_score)`, where `best_score = max(abs(corr(y, xcombine)))`."
    )
    assert CONT_IDX.__doc__ == (
        "Run abs-correlation-based AND beam search on selected row indices from KPBIN001 input.\n\n"
        "Returns `(selected_indices_global, best_score)`."
    )
    assert kelpra.score_cont_corr.__text_signature__ == "(y, bits, n_samples=None)"
