"""Agreement with fastlmm's single_snp (PyPI; skipped when it is absent)
given G0 = the markers of a rank-k kinship: each fits its own REML null,
then tests standardised markers at that ratio. kelpra is given the
leading singular vectors of the same standardised markers."""
import math

import numpy as np
import pytest

import kelpra
from tests.stats.lmm import lowrank as lr

pytest.importorskip("fastlmm")
from fastlmm.association import single_snp  # noqa: E402
from pysnptools.snpreader import SnpData  # noqa: E402


def test_fixed_ratio_test_matches_single_snp_with_g0():
    rng = np.random.default_rng(7)
    n, k, m = 900, 500, 40
    G0 = rng.binomial(2, rng.uniform(0.1, 0.5, (k, 1)), size=(k, n)).astype(float)
    T = rng.binomial(2, rng.uniform(0.1, 0.5, (m, 1)), size=(m, n)).astype(float)
    Z = lr.standardise(G0)
    y = Z.T @ rng.normal(size=k) * math.sqrt(0.5 / k) + rng.normal(size=n) * math.sqrt(0.5) + 1.0
    y[:5] += 1.5 * lr.standardise(T)[0, :5]

    iid = np.array([[f"f{i}", f"i{i}"] for i in range(n)])
    sids = [f"t{i}" for i in range(m)]
    peer = single_snp(SnpData(iid=iid, sid=sids, val=T.T), SnpData(iid=iid, sid=["y"], val=y[:, None]),
                      G0=SnpData(iid=iid, sid=[f"g{i}" for i in range(k)], val=G0.T), leave_out_one_chrom=False,
                      count_A1=True).set_index("SNP").loc[sids]

    U1, sv, _ = np.linalg.svd(Z.T, full_matrices=False)
    u1tx, u2tx, u1ty, u2ty = lr.split(U1, np.ones((n, 1)), y)
    lam, _, _ = kelpra.fastlmm_reml_null_f32(sv ** 2 / k, u1tx, u2tx, u1ty, u2ty, -5, 5, max_iter=200, tol=1e-10)
    Ts = lr.standardise(T)
    q = Ts @ U1
    got = kelpra.fastlmm_assoc_chunk_f32(sv ** 2 / k, u1tx, u2tx, u1ty, u2ty, math.log10(lam),
                                         q.astype(np.float32), (Ts - q @ U1.T).astype(np.float32))
    np.testing.assert_allclose(got[:, 0], peer["SnpWeight"].to_numpy(), rtol=1e-3)
    np.testing.assert_allclose(got[:, 1], peer["SnpWeightSE"].to_numpy(), rtol=1e-3)
