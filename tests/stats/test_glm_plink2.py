"""Agreement with plink2 --glm on data the tests make (skipped without
plink2). Complete calls: the p-values equal plink2's to its printed
precision on every route. Missing calls: plink2 drops a sample's missing
call from that marker's fit, while kelpra fills it (the packed routes with
2 x row_maf, the streamed route with the row mean), so the two differ; each
matches its own NumPy least-squares model."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import (DOSAGE_OF_CODE, MISSING, pack_codes, plink2_binary, random_codes, read_table,
                               run_peer, write_fileset)
from tests.stats.glm_ref import assert_rel, ols, prepare_ref

pytestmark = pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")


def make(tmp_path, p_missing, seed):
    rng = np.random.default_rng(seed)
    n, m = 240, 25
    codes = random_codes(rng, m, n, p_missing=p_missing, freqs=rng.uniform(0.08, 0.92, size=m))
    prefix = write_fileset(tmp_path / "panel", codes)
    cov = rng.normal(size=(n, 3))
    X = np.column_stack([np.ones(n), cov])
    dos = DOSAGE_OF_CODE[codes].astype(float)
    y = cov @ [0.5, -0.2, 0.1] + 0.3 * np.where(dos[0] < 0, 0, dos[0]) + rng.normal(size=n)
    ids = [f"s{i}" for i in range(n)]
    with open(tmp_path / "pheno.txt", "w") as f:
        f.write("#FID\tIID\ty\n")
        f.writelines(f"F{i}\t{s}\t{y[i]:.17g}\n" for i, s in enumerate(ids))
    with open(tmp_path / "covar.txt", "w") as f:
        f.write("#FID\tIID\tc1\tc2\tc3\n")
        f.writelines(f"F{i}\t{s}\t" + "\t".join(f"{v:.17g}" for v in cov[i]) + "\n" for i, s in enumerate(ids))
    run_peer(plink2_binary(), ["--bfile", "panel", "--pheno", "pheno.txt", "--covar", "covar.txt", "--glm",
                               "hide-covar", "--threads", "1", "--out", "peer"], tmp_path)
    peer = read_table(tmp_path / "peer.y.glm.linear")
    return dict(codes=codes, prefix=prefix, X=X, y=y, n=n, m=m, peer_p=np.array(peer["P"], dtype=float),
                peer_obs=np.array(peer["OBS_CT"], dtype=int))


def close_to_printed(got, printed):
    # plink2 prints 6 significant digits.
    np.testing.assert_allclose(got, printed, rtol=6e-6)


def test_complete_calls_match_plink2(tmp_path):
    d = make(tmp_path, 0.0, 5)
    X, y, codes, m, n = d["X"], d["y"], d["codes"], d["m"], d["n"]
    ixx = kelpra.glm_ixx_from_x_qr(y, X)
    dense = kelpra.glmf32(y, X, ixx, DOSAGE_OF_CODE[codes])
    close_to_printed(dense[:, -1], d["peer_p"])
    args = (y, X, ixx, pack_codes(codes), n, np.zeros(m, bool), np.zeros(m, np.float32))
    close_to_printed(kelpra.glmf32_packed(*args)[:, -1], d["peer_p"])
    close_to_printed(kelpra.glmf32_packed_assoc(*args)[:, 2], d["peer_p"])
    out = tmp_path / "packed.tsv"
    kelpra.glmf32_packed_assoc_to_tsv(y, X, None, pack_codes(codes), n, np.zeros(m, bool), np.zeros(m, np.float32),
                                      ["1"] * m, list(range(m)), ["A"] * m, ["G"] * m, str(out))
    table = np.genfromtxt(str(out), delimiter="\t", names=True, dtype=None, encoding="utf-8")
    np.testing.assert_allclose(table["pwald"], d["peer_p"], rtol=6e-5)  # the table prints 5 digits
    out = tmp_path / "stream.tsv"
    assert kelpra.lm_stream_bed_to_tsv(d["prefix"], y, X, None, str(out), threads=2) == (m, m)
    table = np.genfromtxt(str(out), delimiter="\t", names=True, dtype=None, encoding="utf-8")
    np.testing.assert_allclose(table["pwald"], d["peer_p"], rtol=6e-5)


def test_missing_calls_are_filled_where_plink2_drops_them(tmp_path):
    d = make(tmp_path, 0.08, 6)
    X, y, codes, m, n = d["X"], d["y"], d["codes"], d["m"], d["n"]
    assert (d["peer_obs"] < n).all()  # plink2 fits each marker on its called samples
    maf = np.random.default_rng(1).uniform(0.1, 0.4, size=m).astype(np.float32)
    got = kelpra.glmf32_packed_assoc(y, X, np.linalg.inv(X.T @ X), pack_codes(codes), n, np.zeros(m, bool), maf)
    dos = DOSAGE_OF_CODE[codes].astype(float)
    for r in range(m):
        called = codes[r] != MISSING
        peer = ols(y[called], X[called], dos[r, called])
        np.testing.assert_allclose(peer["p"][-1], d["peer_p"][r], rtol=6e-6)
        filled = np.where(called, dos[r], 2.0 * np.float64(maf[r]))
        mine = ols(y, X, filled)
        assert_rel(got[r], [mine["beta"][-1], mine["se"][-1], mine["p"][-1], mine["plrt"]])
    assert not np.allclose(got[:, 2], d["peer_p"], rtol=1e-3)
    # The streamed scan fills with the row mean of the called samples.
    out = tmp_path / "stream.tsv"
    kelpra.lm_stream_bed_to_tsv(d["prefix"], y, X, None, str(out))
    table = np.genfromtxt(str(out), delimiter="\t", names=True, dtype=None, encoding="utf-8")
    for r in range(m):
        g = prepare_ref(dos[r].astype(np.float32), "A", "G")[0].astype(float)
        np.testing.assert_allclose(table["pwald"][r], ols(y, X, g)["p"][-1], rtol=6e-5)
    assert not np.allclose(table["pwald"], d["peer_p"], rtol=1e-3)
