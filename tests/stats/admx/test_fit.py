"""The Adam-accelerated fit: a simulated cohort, and the loop's stopping rules."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelpra
from tests.stats.admx.admxref import MISSING, matched_correlations, random_start, simulate

F32 = np.float32


@pytest.fixture(scope="module")
def cohort():
    G, P, Q = simulate(1000, 20000, 5, seed=1)
    P0, Q0 = random_start(20000, 1000, 5)
    return G, P, Q, P0, Q0


def test_fit_reaches_the_maximum(cohort):
    G, P, Q, P0, Q0 = cohort
    P_fit, Q_fit, ll, iterations = kelpra.admx_adam_optimize_f32(G, P0, Q0)
    assert P_fit.dtype == F32 and Q_fit.dtype == F32 and P_fit.flags.c_contiguous
    assert 0 < iterations <= 1500
    assert ll == pytest.approx(kelpra.admx_loglikelihood_f32(G, P_fit, Q_fit), rel=1e-9)
    assert ll > kelpra.admx_loglikelihood_f32(G, P.astype(F32), Q.astype(F32))
    assert np.all(matched_correlations(Q, Q_fit) >= 0.99)
    # Further float64 EM steps gain almost nothing.
    p, q = P_fit.astype(np.float64), Q_fit.astype(np.float64)
    before = kelpra.admx_loglikelihood(G, p, q)
    for _ in range(50):
        p, q = kelpra.admx_em_step(G, p, q)
    assert (kelpra.admx_loglikelihood(G, p, q) - before) / abs(before) < 1e-6


def manual_fit(G, P0, Q0, iterations, lr=0.005, beta1=0.8, beta2=0.88, eps=1e-8):
    """The loop without checks, driven from Python with the single steps."""
    P, Q = P0.copy(), Q0.copy()
    mP, vP, mQ, vQ = (np.zeros_like(P), np.zeros_like(P), np.zeros_like(Q), np.zeros_like(Q))
    for t in range(1, iterations + 1):
        pe, qe = np.zeros_like(P), np.zeros_like(Q)
        kelpra.admx_em_step_inplace_f32(G, P, Q, pe, qe)
        kelpra.admx_adam_update_p_inplace_f32(P, pe, mP, vP, lr, beta1, beta2, eps, t)
        kelpra.admx_adam_update_q_inplace_f32(Q, qe, mQ, vQ, lr, beta1, beta2, eps, t)
    return P, Q


@pytest.fixture(scope="module")
def small():
    G, _, _ = simulate(40, 300, 3, seed=4)
    P0, Q0 = random_start(300, 40, 3, seed=5)
    return G, P0, Q0


def test_loop_equals_the_single_steps(small):
    G, P0, Q0 = small
    P, Q, ll, it = kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=3, check_every=10)
    Pm, Qm = manual_fit(G, P0, Q0, 3)
    assert it == 3
    np.testing.assert_array_equal(P, Pm)
    np.testing.assert_allclose(Q, Qm, atol=1e-6)
    assert ll == pytest.approx(kelpra.admx_loglikelihood_f32(G, P, Q), rel=1e-12)


def test_loop_stopping_rules(small):
    G, P0, Q0 = small
    # max_iter 0: the start, its score, no iterations.
    P, Q, ll, it = kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=0)
    assert it == 0 and np.array_equal(P, P0) and np.array_equal(Q, Q0)
    assert ll == kelpra.admx_loglikelihood_f32(G, P0, Q0)
    # An improving check at 5, then 6 and 7 discarded.
    P7, Q7, ll7, it7 = kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=7, check_every=5)
    P5, Q5, ll5, it5 = kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=5, check_every=5)
    assert (it7, it5) == (7, 5) and ll7 == ll5 and np.array_equal(P7, P5) and np.array_equal(Q7, Q5)
    # check_every 0 acts as 1; tile_cols 0 as 1 and None as N: the same fit.
    runs = [kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=12, check_every=c, tile_cols=t)
            for c, t in ((0, None), (1, 0), (1, 1), (1, 40))]
    for r in runs[1:]:
        assert r[3] == runs[0][3]
        np.testing.assert_array_equal(r[0], runs[0][0])
        np.testing.assert_allclose(r[1], runs[0][1], atol=1e-5)
    # A learning rate of zero never moves: the second check converges at once.
    P, Q, ll, it = kelpra.admx_adam_optimize_f32(G, P0, Q0, lr=0.0, check_every=3)
    assert it == 6 and np.array_equal(P, P0)


def test_loop_all_missing_and_one_population():
    G = np.full((30, 10), MISSING, np.uint8)
    P0, Q0 = random_start(30, 10, 2)
    P, Q, ll, it = kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=50, check_every=4)
    assert (ll, it) == (0.0, 8)
    P4, Q4, _, _ = kelpra.admx_adam_optimize_f32(G, P0, Q0, max_iter=4, check_every=10)
    np.testing.assert_array_equal(P, P4)
    G1, _, _ = simulate(10, 30, 1, seed=2)
    P1, Q1 = random_start(30, 10, 1)
    _, Q, _, _ = kelpra.admx_adam_optimize_f32(G1, P1, Q1, max_iter=6)
    assert np.all(Q == 1.0)


def test_two_stalled_checks_stop_the_run(small):
    G, P0, Q0 = small
    # Moving away from the start with a huge rate: checks stop improving.
    P, Q, ll, it = kelpra.admx_adam_optimize_f32(G, P0, Q0, lr=50.0, beta1=0.0, beta2=0.0, max_iter=1000,
                                                 check_every=1)
    assert it < 1000
    assert ll == pytest.approx(kelpra.admx_loglikelihood_f32(G, P, Q), rel=1e-12)


# The test module holds its own copy of the process-wide pool; its
# admx_fx_set_threads is admx_set_threads on that copy.
POOL = textwrap.dedent("""
    import kelpra_testframe as tf
    {setup}
    print(tf.admx_fx_pool_workers())
""")


@pytest.mark.parametrize("setup,expect", [
    ("tf.admx_fx_set_threads(3)", 3),
    ("tf.admx_fx_set_threads(3); tf.admx_fx_set_threads(5)", 3),
    ("tf.admx_fx_pool_workers(); tf.admx_fx_set_threads(2)", None),
    ("tf.admx_fx_set_threads(11)", 11),
])
def test_process_pool_size(tf, setup, expect):
    import os
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tf.__file__), env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", POOL.format(setup=setup)], capture_output=True, text=True, env=env,
                         check=True).stdout
    want = expect if expect is not None else len(os.sched_getaffinity(0))
    assert int(out) == want
