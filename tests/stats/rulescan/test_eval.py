"""bramblet_eval_rule_bin: score, support and mask of one AND rule against
NumPy and scikit-learn, and the order and kinds of its failures."""

import numpy as np
import pytest
from sklearn.metrics import matthews_corrcoef

import kelpra
from tests.stats.beam.binfile import write_bin

EVAL = kelpra.bramblet_eval_rule_bin


@pytest.fixture
def rule_file(tmp_path):
    """12 rows x 70 samples, padding bits of every row set in the file; row 5
    is empty, row 6 marks exactly the negatives of yb."""
    rng = np.random.default_rng(11)
    X = (rng.random((12, 70)) < 0.6).astype(np.uint8)
    yb = (rng.random(70) < 0.4).astype(np.uint8)
    X[5] = 0
    X[6] = 1 - yb
    return write_bin(tmp_path / "e.bin", X, pad_junk=True), X, yb, rng.normal(size=70)


@pytest.mark.parametrize("rows", [[3], [3, 7], [7, 3], [3, 3], [0, 4, 9, 11], [5], [6], [2, 5, 2]])
def test_rule_against_numpy(rule_file, rows):
    path, X, yb, yc = rule_file
    mask = np.logical_and.reduce(X[rows].astype(bool), axis=0)
    for response, y, want in [
        (" Binary ", yb.astype(np.float64), matthews_corrcoef(yb, mask.astype(np.uint8))),
        ("cont", yc, abs(np.corrcoef(mask, yc)[0, 1]) if 0 < mask.sum() < 70 else 0.0),
    ]:
        # a longer y: its extra values are checked but not scored
        score, support, got = EVAL(path, np.concatenate([y, [1.0]]), rows, response=response)
        assert got == mask.astype(np.uint8).tobytes()
        assert support == mask.sum()
        assert score == pytest.approx(want, abs=1e-12)
        if response == "cont":
            assert score >= 0
    if rows == [6]:
        assert EVAL(path, yb.astype(np.float64), rows, response="b")[0] < 0


def test_strided_y(rule_file):
    path, X, yb, yc = rule_file
    wide = np.zeros(140)
    wide[::2] = yc
    assert EVAL(path, wide[::2], [1, 2]) == EVAL(path, yc, [1, 2])


def test_no_rows_reads_nothing(tmp_path):
    assert EVAL(str(tmp_path / "missing.bin"), np.array([np.nan]), [], response="B") == (float("-inf"), 0, b"")
    with pytest.raises(ValueError, match=r"^response must be 'binary' or 'continuous'$"):
        EVAL(str(tmp_path / "missing.bin"), np.array([np.nan]), [], response="bin01")


@pytest.mark.parametrize(
    "response, y, rows, kind, message",
    [
        ("", [0.0] * 70, [0], ValueError, r"response must be 'binary' or 'continuous'"),
        ("binary", [0, 1, 2] + [0] * 67, [0], ValueError, r"binary response requires y in \{0,1\}; got y\[2\]=2"),
        ("binary", [0, np.nan, 2] + [0] * 67, [0], ValueError, r"binary y contains non-finite value at index 1"),
        ("binary", [0] * 70 + [0.5], [0], ValueError, r"binary response requires y in \{0,1\}; got y\[70\]=0.5"),
        ("continuous", [0, 0, 0, 0, np.inf] + [0] * 65, [0], ValueError,
         r"continuous y contains non-finite value at index 4"),
        ("continuous", [0.0] * 69, [0], ValueError, r"bramblet_eval_rule_bin: y length=69 smaller than n_samples=70"),
        # an index past the file is reported before the length of y
        ("continuous", [0.0] * 69, [12], RuntimeError,
         r"bramblet::load_bin01_selected_rows_as_u64_words: row index out of range: 12 \(n_rows=12\)"),
    ],
)
def test_failures(rule_file, response, y, rows, kind, message):
    path = rule_file[0]
    with pytest.raises(kind, match="^" + message + "$"):
        EVAL(path, np.array(y, dtype=np.float64), rows, response=response)


def test_loader_failures(tmp_path):
    y = np.zeros(8)
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError, match=r"^bramblet::load_bin01_selected_rows_as_u64_words: failed to read "
                       + missing + r": No such file or directory \(os error 2\)$"):
        EVAL(missing, y, [0])
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"KPBIN002" + bytes(24))
    with pytest.raises(RuntimeError, match=r"^bramblet::load_bin01_selected_rows_as_u64_words: invalid BIN magic"):
        EVAL(str(bad), y, [0])
    with pytest.raises(TypeError, match="snp_indices"):
        EVAL(str(bad), y, "01")
    with pytest.raises(TypeError, match="y"):
        EVAL(str(bad), y.astype(np.float32), [0])
