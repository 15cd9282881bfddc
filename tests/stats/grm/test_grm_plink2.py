"""Relationship matrices against plink2's --make-grm-bin on filesets with
missing calls, flipped rows and varied allele frequencies."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import plink2_binary, random_codes, run_peer, write_fileset

pytestmark = pytest.mark.skipif(plink2_binary() is None, reason="plink2 is not installed")


def read_grm_bin(prefix, n):
    """The float32 lower triangle (row by row, diagonal included) as a full matrix."""
    tri = np.fromfile(prefix + ".grm.bin", dtype=np.float32)
    assert tri.size == n * (n + 1) // 2
    g = np.zeros((n, n), dtype=np.float64)
    g[np.tril_indices(n)] = tri
    return g + np.tril(g, -1).T


@pytest.fixture(scope="module", params=[(60, 400, 1), (51, 250, 2)], ids=["60x400", "51x250"])
def peer_fileset(request, tmp_path_factory):
    n, m, seed = request.param
    rng = np.random.default_rng(seed)
    freqs = rng.uniform(0.05, 0.95, size=m)  # about half the rows count the major allele: flipped
    codes = random_codes(rng, n_snps=m, n_samples=n, p_missing=0.04, freqs=freqs)
    d = tmp_path_factory.mktemp("peer")
    prefix = write_fileset(d / "fs", codes)
    run_peer(plink2_binary(), ["--bfile", "fs", "--make-grm-bin", "meanimpute", "--out", "std"], d)
    run_peer(plink2_binary(), ["--bfile", "fs", "--make-grm-bin", "cov", "meanimpute", "--out", "cov"], d)
    ok = (codes != 1)
    alt = np.where(ok, np.choose(codes, [0, 0, 1, 2]), 0).sum(1)
    p = alt / (2.0 * ok.sum(1))
    return prefix, n, m, read_grm_bin(str(d / "std"), n), read_grm_bin(str(d / "cov"), n), p


def routes(prefix, method):
    kw = dict(method=method, maf_threshold=0.0, max_missing_rate=1.0)
    yield kelpra.grm_packed_bed_f32(prefix, threads=3, **kw)
    yield kelpra.grm_stream_bed_f32(prefix, threads=2, **kw)
    yield kelpra.grm_stream_bed_f32(prefix, threads=1, mmap_window_mb=1, **kw)


def test_standardised_matches_plink2(peer_fileset):
    prefix, n, m, std, _, _ = peer_fileset
    for g, k, nn in routes(prefix, 2):
        assert (k, nn) == (m, n)
        np.testing.assert_allclose(g, std, atol=1e-6, rtol=0)


def test_centred_matches_plink2_covariance(peer_fileset):
    prefix, n, m, _, cov, p = peer_fileset
    scaled = cov * m / np.sum(2 * p * (1 - p))
    for g, k, nn in routes(prefix, 1):
        assert (k, nn) == (m, n)
        np.testing.assert_allclose(g, scaled, atol=1e-6, rtol=0)
