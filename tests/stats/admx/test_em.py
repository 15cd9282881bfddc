"""The EM step: float64 against a NumPy transcription, the in-place and
float32 forms, the tiled schedules and the exact call counts."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelpra
from tests.stats.admx.admxref import MISSING, em_step

F32 = np.float32


def codes(rng, m, n, k, missing=0.05, above=0.01):
    G = rng.integers(0, 3, (m, n)).astype(np.uint8)
    G[rng.random((m, n)) < missing] = MISSING
    G[rng.random((m, n)) < above] = rng.choice([4, 5, 200], size=int((rng.random((m, n)) < above).sum()) or 1)[0]
    P = rng.uniform(0.02, 0.98, (m, k))
    Q = rng.dirichlet(np.ones(k), n)
    return G, P, Q


# Sizes below, at and above the lane widths, with ragged edges.
SIZES = [(37, 29, 3), (200, 150, 4), (64, 64, 1), (9, 300, 2), (300, 9, 5)]


@pytest.mark.parametrize("m,n,k", SIZES)
def test_float64_step_matches_numpy_and_layouts(m, n, k):
    rng = np.random.default_rng(m * 1000 + n)
    G, P, Q = codes(rng, m, n, k)
    P_new, Q_new = kelpra.admx_em_step(G, P, Q)
    rP, rQ, _, _ = em_step(G, P, Q)
    np.testing.assert_allclose(P_new, rP, rtol=1e-12, atol=0)
    np.testing.assert_allclose(Q_new, rQ, rtol=1e-12, atol=0)
    # In place: the same bits. Any layout of G: the same values as a contiguous copy.
    pe, qe = np.full((m, k), 7.0), np.full((n, k), 7.0)
    assert kelpra.admx_em_step_inplace(G, P, Q, pe, qe) is None
    assert np.array_equal(pe, P_new) and np.array_equal(qe, Q_new)
    big = np.full((2 * m + 1, 3 * n), 9, np.uint8)
    big[1::2, ::3] = G
    for view in (np.asfortranarray(G), np.ascontiguousarray(G.T).T, big[1::2, ::3], G[::-1][::-1],
                 np.ascontiguousarray(G[::-1, ::-1])[::-1, ::-1]):
        p2, q2 = kelpra.admx_em_step(view, P, Q)
        assert np.array_equal(p2, P_new)
        np.testing.assert_allclose(q2, Q_new, rtol=1e-14)


def test_float64_step_edge_cases():
    rng = np.random.default_rng(5)
    G, P, Q = codes(rng, 20, 12, 3)
    G[4] = MISSING  # a row without calls: P kept, then clamped
    G[:, 6] = MISSING  # a sample without calls: its clamped row over its sum
    P[4] = [0.0, 0.5, 1.0]
    Q[6] = [0.0, 2.0, 1.0]
    P_new, Q_new = kelpra.admx_em_step(G, P, Q)
    np.testing.assert_array_equal(P_new[4], [1e-5, 0.5, 0.99999])
    x = np.clip(Q[6], 1e-5, 0.99999)
    np.testing.assert_array_equal(Q_new[6], x / x.sum())
    # N = 0: P clamped, Q empty.
    p0, q0 = kelpra.admx_em_step(np.zeros((3, 0), np.uint8), np.array([[-1.0, 0.3], [2.0, 0.5], [0.2, 0.1]]),
                                 np.zeros((0, 2)))
    np.testing.assert_array_equal(p0, [[1e-5, 0.3], [0.99999, 0.5], [0.2, 0.1]])
    assert q0.shape == (0, 2)
    # K = 1: every Q entry exactly 1.
    _, q1 = kelpra.admx_em_step(G, P[:, :1].copy(), Q[:, :1].copy())
    assert np.all(q1 == 1.0)
    # NaN in Q: that sample's row becomes 1/K; P takes NaN where the sample was called.
    Qn = Q.copy()
    Qn[2, 1] = np.nan
    Pn_new, Qn_new = kelpra.admx_em_step(G, P, Qn)
    np.testing.assert_array_equal(Qn_new[2], np.full(3, 1 / 3))
    called_rows = G[:, 2] != MISSING
    assert np.all(np.isnan(Pn_new[called_rows & (G != MISSING).any(axis=1)]).any(axis=1))
    assert not np.isnan(Pn_new[~called_rows]).any()
    others = np.arange(12) != 2
    # Samples other than 2 see NaN only through rows that sample 2 was called at.
    assert not np.isnan(Qn_new[others]).all()


def test_float64_step_m_zero_row_normalisation():
    q = np.array([[0.2, 0.6], [3.0, 0.0]])
    p0, q0 = kelpra.admx_em_step(np.zeros((0, 2), np.uint8), np.zeros((0, 2)), q)
    assert p0.shape == (0, 2)
    x = np.clip(q, 1e-5, 0.99999)
    np.testing.assert_array_equal(q0, x / x.sum(axis=1, keepdims=True))


@pytest.mark.parametrize("m,n,k", [(37, 29, 3), (200, 150, 4), (41, 70, 1)])
def test_float32_step_schedules(m, n, k):
    rng = np.random.default_rng(11 + m)
    G, P, Q = codes(rng, m, n, k)
    P32, Q32 = P.astype(F32), Q.astype(F32)
    P64, Q64 = kelpra.admx_em_step(G, P32.astype(np.float64), Q32.astype(np.float64))
    results = []
    for tile in (None, 0, 1, 7, n, 10 * n):
        pe, qe = np.zeros((m, k), F32), np.zeros((n, k), F32)
        kelpra.admx_em_step_inplace_f32(G, P32, Q32, pe, qe, tile_cols=tile)
        results.append((pe, qe))
        # Any layout of G gives the same P bits.
        pf, qf = np.zeros((m, k), F32), np.zeros((n, k), F32)
        kelpra.admx_em_step_inplace_f32(np.asfortranarray(G), P32, Q32, pf, qf, tile)
        assert np.array_equal(pf, pe)
    for pe, qe in results:
        assert np.array_equal(pe.view(np.uint32), results[0][0].view(np.uint32))
        np.testing.assert_allclose(qe, results[0][1], atol=1e-5, rtol=0)
        np.testing.assert_allclose(pe, P64, atol=1e-4, rtol=0)
        np.testing.assert_allclose(qe, Q64, atol=1e-4, rtol=0)


def test_float32_step_scratch_and_empty_cases(tf):
    rng = np.random.default_rng(2)
    G, P, Q = codes(rng, 50, 33, 3)
    P32, Q32 = P.astype(F32), Q.astype(F32)
    _, _, n, C = em_step(G, P32.astype(np.float64), Q32.astype(np.float64), 1e-6, 0.999999, 1e-8)
    for tile in (33, 5):
        _, _, counts, sums = tf.admx_fx_em_scratch(G, P32, Q32, tile, 0)
        np.testing.assert_array_equal(counts, n)
        np.testing.assert_allclose(sums, C, rtol=1e-4)
    # M = 0 or N = 0: the outputs keep their contents.
    for g, p, q in ((np.zeros((0, 4), np.uint8), np.zeros((0, 2), F32), np.ones((4, 2), F32)),
                    (np.zeros((4, 0), np.uint8), np.ones((4, 2), F32), np.zeros((0, 2), F32))):
        pe, qe = np.full(p.shape, 5, F32), np.full(q.shape, 5, F32)
        kelpra.admx_em_step_inplace_f32(g, p, q, pe, qe)
        assert np.all(pe == 5) and np.all(qe == 5)


def test_float32_counts_are_exact_past_float_range(tf):
    # 17,000,000 calls of each sample in one range of rows (one worker).
    m = 17_000_000
    G = np.zeros((m, 2), np.uint8)
    G[::3, 1] = 1
    P = np.full((m, 1), 0.3, F32)
    Q = np.ones((2, 1), F32)
    _, q_em, counts, _ = tf.admx_fx_em_scratch(G, P, Q, 2, 1)
    assert counts.tolist() == [2.0 * m, 2.0 * m]
    assert np.all(q_em == 1.0)


POOL_RUN = textwrap.dedent("""
    import sys, numpy as np, kelpra
    kelpra.admx_set_threads(int(sys.argv[1]))
    rng = np.random.default_rng(9)
    G = rng.integers(0, 4, (301, 257)).astype(np.uint8)
    P = rng.uniform(0.05, 0.95, (301, 4)).astype(np.float32)
    Q = rng.dirichlet(np.ones(4), 257).astype(np.float32)
    out = []
    for tile in (None, 1, 7):
        pe, qe = np.zeros_like(P), np.zeros_like(Q)
        kelpra.admx_em_step_inplace_f32(G, P, Q, pe, qe, tile_cols=tile)
        out += [pe, qe]
    np.save(sys.argv[2], np.stack([np.concatenate([a.ravel() for a in out])]))
""")


def test_float32_step_across_pool_sizes(tmp_path):
    got = []
    for threads in (1, 8):
        path = tmp_path / f"t{threads}.npy"
        subprocess.run([sys.executable, "-c", POOL_RUN, str(threads), str(path)], check=True)
        got.append(np.load(path)[0])
    m_k = 301 * 4
    n_k = 257 * 4
    for i in range(3):
        start = i * (m_k + n_k)
        assert np.array_equal(got[0][start:start + m_k].view(np.uint32), got[1][start:start + m_k].view(np.uint32))
        np.testing.assert_allclose(got[0][start + m_k:start + m_k + n_k], got[1][start + m_k:start + m_k + n_k],
                                   atol=1e-5, rtol=0)
