"""A rule-input file without rows: its site sidecar has no lines, which is no
records, so the scans find nothing instead of failing on the sidecar."""
import os

import numpy as np
import pytest

import kelpra
from tests.stats.beam.binfile import write_bin

N = 6
IDS = "".join(f"s{k}\n" for k in range(N))
GROUPS = [[("1", 1, 1000)], [("2", 5, 5), ("1", 900, 100)], []]
Y = np.array([0.0, 1.0, 0.0, 1.0, 1.0, 0.0])


def prepared(tmp_path):
    """Written by preparation: every site of the input is monomorphic, so the
    MAF filter keeps none."""
    (tmp_path / "g.txt").write_text("".join(" ".join([str(v)] * N) + "\n" for v in (0, 2, 0)))
    (tmp_path / "g.id").write_text(IDS)
    out = str(tmp_path / "e.bin")
    assert kelpra.bramblet_prepare_input_bin(str(tmp_path / "g.txt"), out, maf=0.1) == (3, 0, 0, N)
    assert os.path.getsize(out) == 32 and open(out[:-4] + ".bin.site").read() == ""
    return out


def by_hand(tmp_path, sidecar, text):
    out = write_bin(tmp_path / "e.bin", np.zeros((0, N), np.uint8))
    (tmp_path / "e.bin.id").write_text(IDS)
    (tmp_path / sidecar).write_text(text)
    return out


@pytest.mark.parametrize("make", [
    prepared,
    lambda d: by_hand(d, "e.bin.site", ""),
    lambda d: by_hand(d, "e.bin.site", "\n\n"),
    lambda d: by_hand(d, "e.site.tsv", "chrom\tpos\tref\talt\n"),   # a header alone
], ids=["prepared", "empty", "blank lines", "header only"])
def test_scans_of_a_file_without_rows(tmp_path, make):
    path = make(tmp_path)
    assert kelpra.load_site_info(path) == []
    assert kelpra.bramblet_scan_windows_bin(path, Y) == []
    assert kelpra.bramblet_scan_windows_bin(path, Y, response="binary", enforce_feature_exclusion=False) == []
    want = [(g, 0, -np.inf, []) for g in range(len(GROUPS))]
    assert kelpra.bramblet_scan_groups_bin(path, Y, GROUPS) == want
    # No group holds a row, so no search runs and its arguments are not checked.
    assert kelpra.bramblet_scan_groups_bin(path, Y, GROUPS, response="b", max_pick=0, beam_width=0) == want
    # The file is also an input of preparation.
    assert kelpra.bramblet_prepare_input_bin(path, str(tmp_path / "again.bin")) == (0, 0, 0, N)


def test_a_sidecar_without_lines_beside_rows_is_a_count_mismatch(tmp_path):
    path = write_bin(tmp_path / "r.bin", np.eye(2, N, dtype=np.uint8))
    (tmp_path / "r.bin.id").write_text(IDS)
    (tmp_path / "r.bin.site").write_text("")
    with pytest.raises(RuntimeError) as e:
        kelpra.bramblet_scan_windows_bin(path, Y)
    assert str(e.value) == f"site row count mismatch: {tmp_path / 'r.bin.site'} has 0 rows, expected 2"
