"""Every function that writes into an array of the caller refuses a read-only
array, and one that shares memory with another array argument of the call,
with ValueError naming the argument: a user's mistake that `except Exception`
catches, never the panic exception. Nothing is written when it refuses."""
import numpy as np
import pytest

import kelpra

F32, F64, U8, U64 = np.float32, np.float64, np.uint8, np.uint64
M, N, L = 4, 4, 2  # rows, samples and columns of the small arrays (M == N lets arrays of both sides alias)
ADAM = (0.1, 0.9, 0.99, 1e-8, 1)


def _g():
    return np.random.default_rng(3).integers(0, 3, (M, N)).astype(U8)


def _full(shape, dtype, value=0.5):
    return np.full(shape, value, dtype)


# name -> (argument names in call order, builder of the positional arguments,
# names of the arguments the function writes)
def _em(dtype):
    return (("g", "p", "q", "p_em", "q_em"),
            lambda: [_g(), _full((M, L), dtype), _full((N, L), dtype), _full((M, L), dtype), _full((N, L), dtype)],
            {"p_em", "q_em"})


def _adam(dtype, x):
    names = (f"{x}0", f"{x}1", f"m_{x}", f"v_{x}")
    return names, (lambda: [_full((2, 3), dtype) for _ in names] + list(ADAM)), {names[0], names[2], names[3]}


def _omega(out_rows):
    return (("g", "omega", "f", "out"),
            lambda: [_g(), _full((N, L), F32), _full(M, F32), _full((out_rows, L), F32)], {"out"})


FUNCTIONS = {
    "admx_em_step_inplace": _em(F64),
    "admx_em_step_inplace_f32": _em(F32),
    "admx_adam_update_p_inplace": _adam(F64, "p"),
    "admx_adam_update_q_inplace": _adam(F64, "q"),
    "admx_adam_update_p_inplace_f32": _adam(F32, "p"),
    "admx_adam_update_q_inplace_f32": _adam(F32, "q"),
    "admx_multiply_a_omega_inplace": _omega(M),
    "admx_multiply_at_omega_inplace": _omega(N),
    "admx_rsvd_power_step_inplace": (("g", "omega", "f", "y_out", "g_small_out"),
                                     lambda: [_g(), _full((N, L), F32), _full(M, F32), _full((N, L), F32),
                                              _full((M, L), F32)], {"y_out", "g_small_out"}),
    "bitand_assign": (("dst", "rhs"), lambda: [np.arange(3, dtype=U64), np.arange(3, dtype=U64)], {"dst"}),
    "bitor_into": (("dst", "src"), lambda: [np.arange(3, dtype=U64), np.arange(3, dtype=U64)], {"dst"}),
    "bitnot_masked": (("words", "n_valid_bits"), lambda: [np.arange(3, dtype=U64), 100], {"words"}),
    "sim_trait_accumulate_i8_f32": (("y", "g", "beta"),
                                    lambda: [_full(N, F32), np.ones((M, N), np.int8), _full(M, F32)], {"y"}),
}
# Writes into its array only when the array can be written; a read-only one is
# refused by the body with its own message.
WRITES_WHEN_WRITABLE = {"vexo_eigh_from_array_f64_inplace"}


def _arrays(args):
    return [a for a in args if isinstance(a, np.ndarray)]


def _aliases(name):
    """(writable argument, other argument) pairs of one dtype and shape: the
    call gets one array for both."""
    names, build, writes = FUNCTIONS[name]
    args = build()
    pairs = []
    for i, a in enumerate(names):
        for j, b in enumerate(names[i + 1:], i + 1):
            x, y = args[i], args[j]
            if (a in writes or b in writes) and isinstance(x, np.ndarray) and isinstance(y, np.ndarray) \
                    and x.dtype == y.dtype and x.shape == y.shape:
                pairs.append((a, b))
    return pairs


READ_ONLY = [(name, arg) for name, (_, _, writes) in FUNCTIONS.items() for arg in sorted(writes)]
ALIASED = [(name, *pair) for name in FUNCTIONS for pair in _aliases(name)]


def _refusal(call, args):
    before = [a.copy() for a in _arrays(args)]
    try:
        call(*args)
    except Exception as e:  # the point: an ordinary handler catches it
        for a, b in zip(_arrays(args), before):
            assert np.array_equal(a, b, equal_nan=True), "an array was written before the refusal"
        return e
    pytest.fail("the call was not refused")


def test_every_inplace_function_is_in_the_table():
    inplace = {n for n in dir(kelpra) if "inplace" in n and callable(getattr(kelpra, n))}
    assert inplace - set(FUNCTIONS) - WRITES_WHEN_WRITABLE == set()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_fixture_call_runs(name):
    names, build, _ = FUNCTIONS[name]
    assert getattr(kelpra, name).__text_signature__.startswith("(" + ", ".join(names))
    getattr(kelpra, name)(*build())


@pytest.mark.parametrize("name,arg", READ_ONLY)
def test_read_only_output_is_a_value_error(name, arg):
    names, build, _ = FUNCTIONS[name]
    args = build()
    args[names.index(arg)].setflags(write=False)
    e = _refusal(getattr(kelpra, name), args)
    assert type(e) is ValueError
    assert str(e) == f"argument '{arg}': the array is read-only and cannot be borrowed for writing"


@pytest.mark.parametrize("name,first,second", ALIASED)
def test_aliased_output_is_a_value_error(name, first, second):
    names, build, writes = FUNCTIONS[name]
    args = build()
    args[names.index(second)] = args[names.index(first)]
    e = _refusal(getattr(kelpra, name), args)
    assert type(e) is ValueError
    # The later argument is refused: the earlier one holds the memory.
    assert str(e).startswith(f"argument '{second}': cannot borrow the array"), str(e)
    held = "borrowed for writing" if first in writes and second not in writes else "already borrowed"
    assert held in str(e)


@pytest.mark.parametrize("name", ["admx_em_step_inplace", "admx_rsvd_power_step_inplace", "bitor_into"])
def test_overlapping_views_of_one_buffer_are_refused(name):
    """Views that share part of a buffer alias as much as one array given twice."""
    names, build, writes = FUNCTIONS[name]
    args = build()
    out = sorted(writes, key=names.index)[-1]
    k = names.index(out)
    base = np.concatenate([args[k].ravel(), args[k].ravel()])
    view = base[1:1 + args[k].size].reshape(args[k].shape)
    args[k] = view
    other = next(i for i, a in enumerate(args) if i != k and isinstance(a, np.ndarray) and a.dtype == view.dtype)
    args[other] = base[:args[other].size].reshape(args[other].shape)
    e = _refusal(getattr(kelpra, name), args)
    assert type(e) is ValueError and "cannot borrow the array" in str(e)


def test_sim_methods_refuse_a_read_only_trait():
    y = np.zeros(5, F32)
    y.setflags(write=False)
    for call in (lambda: kelpra.SimEngine(5, 7, chunk_size=3, seed=1).next_chunk(y),
                 lambda: kelpra.SimTraitAccumulator(seed=1).accumulate_chunk(y, np.ones((2, 5), np.int8))):
        with pytest.raises(ValueError, match=r"^argument 'y': the array is read-only"):
            call()
    assert not y.any()
