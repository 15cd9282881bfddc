"""Every refusal of the admixture functions: exception type and exact text."""
import numpy as np
import pytest

import kelpra

F32, F64, U8 = np.float32, np.float64, np.uint8


def z(shape, dtype=F64, order="C"):
    return np.zeros(shape, dtype, order=order)


G = z((4, 3), U8)
ADAM = (0.1, 0.9, 0.99, 1e-8, 1)
ADAM32 = ADAM


CASES = [
    # EM steps
    ("admx_em_step", (G, z((4, 2)), z((5, 2))), "shape mismatch: G=(4,3), P=(4,2), Q=(5,2)"),
    ("admx_em_step", (z((100, 20), U8), z((100, 3)), z((21, 3))), "shape mismatch: G=(100,20), P=(100,3), Q=(21,3)"),
    ("admx_em_step", (G, z((4, 2), order="F"), z((3, 2))), "P not contiguous"),
    ("admx_em_step", (G, z((4, 2)), z((3, 2), order="F")), "Q not contiguous"),
    ("admx_em_step", (G, z((4, 0)), z((3, 0))), "K must be at least 1: P and Q have no columns"),
    ("admx_em_step_inplace", (G, z((4, 2)), z((3, 2)), z((4, 3)), z((3, 2))),
     "output shape mismatch: p_em=[4, 3], q_em=[3, 2], expected (4,2) and (3,2)"),
    ("admx_em_step_inplace", (G, z((4, 2), order="F"), z((3, 2)), z((4, 2)), z((3, 2))), "P not contiguous"),
    ("admx_em_step_inplace", (G, z((4, 2)), z((3, 2)), z((4, 2), order="F"), z((3, 2))), "p_em is not contiguous"),
    ("admx_em_step_inplace", (G, z((4, 2)), z((3, 2)), z((4, 2)), z((3, 2), order="F")), "q_em is not contiguous"),
    ("admx_em_step_inplace", (G, z((4, 0)), z((3, 0)), z((4, 0)), z((3, 0))),
     "K must be at least 1: P and Q have no columns"),
    ("admx_em_step_inplace_f32", (G, z((4, 2), F32), z((2, 2), F32), z((4, 2), F32), z((3, 2), F32)),
     "shape mismatch: G=(4,3), P=(4,2), Q=(2,2)"),
    ("admx_em_step_inplace_f32", (G, z((4, 2), F32), z((3, 2), F32), z((4, 2), F32), z((2, 2), F32)),
     "output shape mismatch: p_em=[4, 2], q_em=[2, 2], expected (4,2) and (3,2)"),
    ("admx_em_step_inplace_f32", (G, z((4, 2), F32), z((3, 2), F32, "F"), z((4, 2), F32), z((3, 2), F32)),
     "Q not contiguous"),
    ("admx_em_step_inplace_f32", (G, z((4, 2), F32), z((3, 2), F32), z((4, 2), F32, "F"), z((3, 2), F32)),
     "p_em is not contiguous"),
    ("admx_em_step_inplace_f32", (G, z((4, 2), F32), z((3, 2), F32), z((4, 2), F32), z((3, 2), F32, "F")),
     "q_em is not contiguous"),
    ("admx_em_step_inplace_f32", (G, z((4, 0), F32), z((3, 0), F32), z((4, 0), F32), z((3, 0), F32)),
     "K must be at least 1: P and Q have no columns"),
    # Scores
    ("admx_loglikelihood", (G, z((4, 2)), z((3, 1))), "shape mismatch: G=(4,3), P=(4,2), Q=(3,1)"),
    ("admx_loglikelihood_f32", (G, z((5, 2), F32), z((3, 2), F32)), "shape mismatch: G=(4,3), P=(5,2), Q=(3,2)"),
    ("admx_kl_divergence", (z((2, 3)), z((3, 2))), "shape mismatch in admx_kl_divergence"),
    ("admx_rmse_f32", (z((2, 3), F32), z((3, 2), F32)), "shape mismatch in admx_rmse_f32"),
    ("admx_rmse_f64", (z((2, 3)), z((3, 2))), "shape mismatch in admx_rmse_f64"),
    ("admx_set_threads", (0,), "admx_set_threads expects a positive thread count"),
    # Adam, new arrays
    ("admx_adam_update_p", (z((2, 3)), z((2, 3)), z((2, 2)), z((2, 3))) + ADAM,
     "shape mismatch in admx_adam_update_p (p0/p1/m_p/v_p)"),
    ("admx_adam_update_q", (z((2, 3)), z((1, 3)), z((2, 3)), z((2, 3))) + ADAM,
     "shape mismatch in admx_adam_update_q (q0/q1/m_q/v_q)"),
    ("admx_adam_update_p", (z((2, 3), order="F"), z((2, 3)), z((2, 3)), z((2, 3))) + ADAM, "p0 not contiguous"),
    ("admx_adam_update_p", (z((2, 3)), z((2, 3), order="F"), z((2, 3)), z((2, 3))) + ADAM, "p1 not contiguous"),
    ("admx_adam_update_q", (z((2, 3)), z((2, 3)), z((2, 3), order="F"), z((2, 3))) + ADAM, "m_q not contiguous"),
    ("admx_adam_update_q", (z((2, 3)), z((2, 3)), z((2, 3)), z((2, 3), order="F")) + ADAM, "v_q not contiguous"),
    # Adam, in place
    ("admx_adam_update_p_inplace", (z((2, 3)), z((2, 3), order="F"), z((2, 3)), z((2, 3))) + ADAM,
     "p1 not contiguous"),
    ("admx_adam_update_q_inplace", (z((2, 3)), z((2, 3)), z((3, 3)), z((2, 3))) + ADAM,
     "shape mismatch in admx_adam_update_q_inplace: q0=[2, 3], m_q=[3, 3], v_q=[2, 3]"),
    ("admx_adam_update_p_inplace_f32", (z((2, 3), F32), z((2, 3), F32), z((2, 3), F32), z((2, 4), F32)) + ADAM32,
     "shape mismatch in admx_adam_update_p_inplace_f32: p0=[2, 3], m_p=[2, 3], v_p=[2, 4]"),
    ("admx_adam_update_q_inplace_f32", (z((2, 3), F32), z((2, 3), F32), z((1, 3), F32), z((2, 3), F32)) + ADAM32,
     "shape mismatch in admx_adam_update_q_inplace_f32: q0=[2, 3], m_q=[1, 3], v_q=[2, 3]"),
    ("admx_adam_update_p_inplace", (z((2, 3)), z((2, 4)), z((2, 3)), z((2, 3))) + ADAM,
     "shape mismatch: p1=[2, 4], expected [2,3]"),
    ("admx_adam_update_q_inplace_f32", (z((2, 3), F32), z((3, 3), F32), z((2, 3), F32), z((2, 3), F32)) + ADAM32,
     "shape mismatch: q1=[3, 3], expected [2,3]"),
    ("admx_adam_update_p_inplace", (z((2, 3), order="F"), z((2, 3)), z((2, 3)), z((2, 3))) + ADAM,
     "p0 is not contiguous"),
    ("admx_adam_update_q_inplace", (z((2, 3)), z((2, 3)), z((2, 3), order="F"), z((2, 3))) + ADAM,
     "m_q is not contiguous"),
    ("admx_adam_update_p_inplace_f32", (z((2, 3), F32), z((2, 3), F32), z((2, 3), F32), z((2, 3), F32, "F")) + ADAM32,
     "v_p is not contiguous"),
    # The fit
    ("admx_adam_optimize_f32", (G, z((4, 2), F32), z((3, 1), F32)), "shape mismatch: G=(4,3), P0=(4,2), Q0=(3,1)"),
    ("admx_adam_optimize_f32", (z((0, 5), U8), z((3, 2), F32), z((5, 2), F32)),
     "shape mismatch: G=(0,5), P0=(3,2), Q0=(5,2)"),
    ("admx_adam_optimize_f32", (z((0, 3), U8), z((0, 2), F32), z((3, 2), F32)),
     "invalid empty input matrix for ADAM optimization"),
    ("admx_adam_optimize_f32", (G, z((4, 0), F32), z((3, 0), F32)), "invalid empty input matrix for ADAM optimization"),
    ("admx_adam_optimize_f32", (G, z((4, 2), F32, "F"), z((3, 2), F32)), "P0 not contiguous"),
    ("admx_adam_optimize_f32", (G, z((4, 2), F32), z((3, 2), F32, "F")), "Q0 not contiguous"),
]


@pytest.mark.parametrize("name,args,message", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_refusals(name, args, message):
    with pytest.raises(RuntimeError) as err:
        getattr(kelpra, name)(*args)
    assert type(err.value) is RuntimeError
    assert str(err.value) == message


@pytest.mark.parametrize("name,args,argname", [
    ("admx_em_step", (z((4, 3), F64), z((4, 2)), z((3, 2))), "g"),
    ("admx_em_step_inplace", (G, z((4, 2)), z((3, 2)), z(8), z((3, 2))), "p_em"),
    ("admx_em_step_inplace_f32", (G, z((4, 2), F32), z((3, 2), F32), z((4, 2)), z((3, 2), F32)), "p_em"),
    ("admx_loglikelihood_f32", (G, z((4, 2)), z((3, 2), F32)), "p"),
    ("admx_adam_update_q_inplace_f32", (z((2, 3)), z((2, 3), F32), z((2, 3), F32), z((2, 3), F32)) + ADAM, "q0"),
    ("admx_map_q_f32", (z((2, 3)),), "q"),
])
def test_conversion_errors_name_the_argument(name, args, argname):
    with pytest.raises(TypeError, match=argname):
        getattr(kelpra, name)(*args)


def test_conversion_of_numbers():
    with pytest.raises(TypeError):
        kelpra.admx_em_step_inplace_f32(G, z((4, 2), F32), z((3, 2), F32), z((4, 2), F32), z((3, 2), F32), "7")
    with pytest.raises(OverflowError):
        kelpra.admx_em_step_inplace_f32(G, z((4, 2), F32), z((3, 2), F32), z((4, 2), F32), z((3, 2), F32), -1)
    with pytest.raises(OverflowError):
        kelpra.admx_set_threads(-1)


@pytest.mark.parametrize("p_shape,q_shape,message", [
    ((3, 2), (3, 2), "invalid P shape in EM helper"),
    ((4, 2), (3, 3), "invalid Q shape in EM helper"),
    ((4, 0), (3, 0), "K must be at least 1: P and Q have no columns"),
])
def test_kernel_refusals(tf, p_shape, q_shape, message):
    with pytest.raises(RuntimeError) as err:
        tf.admx_fx_em_scratch(G, z(p_shape, F32), z(q_shape, F32), 3, 0)
    assert str(err.value) == message
