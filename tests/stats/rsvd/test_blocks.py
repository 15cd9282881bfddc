"""The shared pieces through the test-only module: thin SVD, Gaussian test
matrix, tile setting, the orderings and the sample-space normalisations."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tests.math.rng_reference import RefRng

FLOOR = 9.999999974752427e-07


def test_thin_svd_matches_numpy(tf):
    rng = np.random.default_rng(8)
    x = rng.standard_normal((200, 20)).astype(np.float32)
    u, s, v = tf.rsvd_fx_thin_svd(x.ravel(), 200, 20)
    ue, se, vte = np.linalg.svd(x.astype(np.float64), full_matrices=False)
    np.testing.assert_allclose(s, se, rtol=1e-5)
    np.testing.assert_allclose(np.abs(u), np.abs(ue), atol=1e-4)
    np.testing.assert_allclose(np.abs(v), np.abs(vte.T), atol=1e-4)
    np.testing.assert_allclose((u * s) @ v.T, x, atol=1e-4)


def test_thin_svd_floor_shapes_and_messages(tf):
    u, s, v = tf.rsvd_fx_thin_svd(np.zeros(12, np.float32), 4, 3)
    assert (s == np.float32(FLOOR)).all() and float(s[0]) == FLOOR and not u.any()
    # rank deficient: rows < cols puts the floored values last
    u, s, v = tf.rsvd_fx_thin_svd(np.arange(1, 7, dtype=np.float32), 2, 3)
    assert s.shape == (3,) and u.shape == (2, 3) and float(s[2]) == FLOOR and s[1] > FLOOR
    u, s, v = tf.rsvd_fx_thin_svd(np.array([-3.0], np.float32), 1, 1)
    assert s[0] == 3 and u[0, 0] * v[0, 0] == -1
    with pytest.raises(RuntimeError, match="^invalid matrix shape for thin SVD$"):
        tf.rsvd_fx_thin_svd(np.zeros(5, np.float32), 0, 3)
    with pytest.raises(RuntimeError, match=r"^matrix buffer size mismatch in thin SVD: len=5, expected=6$"):
        tf.rsvd_fx_thin_svd(np.zeros(5, np.float32), 2, 3)


def test_descending_total_order(tf):
    nan, nnan = float("nan"), -float("nan")
    vals = np.array([1.0, nan, -0.0, 0.0, 1.0, nnan, np.inf, -np.inf, 1.0])
    assert np.signbit(vals[5]) and not np.signbit(vals[1])
    assert tf.rsvd_fx_descending_order(vals).tolist() == [1, 6, 0, 4, 8, 3, 2, 7, 5]


def test_gaussian_omega_is_float32_of_reference_normals(tf):
    ref = RefRng(42)
    expect = np.array([ref.normal() for _ in range(12)], dtype=np.float64).astype(np.float32)
    got = tf.rsvd_fx_gaussian_omega(3, 4, 42)
    assert got.shape == (3, 4) and np.array_equal(got.ravel(), expect)
    longer = tf.rsvd_fx_gaussian_omega(5, 7, 42).ravel()
    assert np.array_equal(longer[:12], expect)
    assert tf.rsvd_fx_gaussian_omega(0, 4, 42).size == 0


def test_tile_setting_table(tf):
    cases = {"256": 256, " 256\t": 256, "+64": 64, "0": 1, "-5": 1024, "1e3": 1024, "12a": 1024, "++8": 1024,
             "": 1024, "1" * 21: 1024, "18446744073709551615": 18446744073709551615}
    code = textwrap.dedent(
        """
        import os, sys, kelpra_testframe as tf
        out = []
        for v in sys.argv[1:]:
            os.environ["KELPRA_ADMX_RSVD_TILE"] = v
            out.append(tf.rsvd_fx_tile_rows())
        del os.environ["KELPRA_ADMX_RSVD_TILE"]
        out.append(tf.rsvd_fx_tile_rows())
        print(out)
        """)
    env = dict(os.environ)
    env.pop("KELPRA_ADMX_RSVD_TILE", None)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tf.__file__), env.get("PYTHONPATH", "")])
    res = subprocess.run([sys.executable, "-c", code, *cases], capture_output=True, text=True, env=env, check=True)
    assert eval(res.stdout) == [*cases.values(), 1024]


def test_gram_schmidt_and_lu_normalisations(tf):
    rng = np.random.default_rng(3)
    z = rng.standard_normal((50, 6)).astype(np.float32)
    q, norms = tf.rsvd_fx_qr_mgs(z)
    np.testing.assert_allclose(q.T.astype(np.float64) @ q, np.eye(6), atol=1e-6)
    r = np.linalg.qr(z.astype(np.float64))[1]
    np.testing.assert_allclose(norms, np.abs(np.diag(r)), rtol=1e-6)
    basis, lu = tf.rsvd_fx_lu_normalize(z)
    assert lu
    np.testing.assert_allclose(np.linalg.norm(basis.astype(np.float64), axis=0), 1, rtol=1e-6)
    # the same column space as Z
    from scipy.linalg import subspace_angles
    assert subspace_angles(basis.astype(np.float64), z.astype(np.float64)).max() < 1e-5
    # the permuted unit lower factor: row 0 of the pivot order holds (1, 0, ...)
    p0 = int(np.argmax(np.abs(z[:, 0])))
    assert np.count_nonzero(basis[p0]) == 1
    bad = z.copy()
    bad[:, 2] = 0
    with pytest.raises(RuntimeError, match=r"^QR normalization failed: near-dependent column at j=2$"):
        tf.rsvd_fx_qr_mgs(bad)
    bad0 = z.copy()
    bad0[:, 0] = 0
    with pytest.raises(RuntimeError, match=r"^QR normalization failed: near-dependent column at j=0$"):
        tf.rsvd_fx_lu_normalize(bad0)
    # a tie for the pivot: the upper row wins
    t = np.array([[2, 1], [-2, 3], [1, 1]], np.float32)
    basis, lu = tf.rsvd_fx_lu_normalize(t)
    assert lu and basis[0, 1] == 0 and basis[1, 1] != 0
