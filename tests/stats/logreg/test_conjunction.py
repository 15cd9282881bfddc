"""fit_best_and_not against a brute-force model: every assignment of
{absent, plain, negated} per feature, feature 0 most significant."""
import itertools
import math

import numpy as np
import pytest

import kelpra


def model_score(y, mask, w, binary, mse):
    w = w if w is not None else [1.0] * len(y)
    w1 = s1 = w0 = s0 = 0.0
    for yi, mi, wi in zip(y, mask, w):
        if mi:
            w1 += wi
            s1 += wi * yi
        else:
            w0 += wi
            s0 += wi * yi
    W, S = w1 + w0, s1 + s0
    m = S / W if W > 0 else 0.5
    p1 = s1 / w1 if w1 > 0 else m
    p0 = s0 / w0 if w0 > 0 else m
    wc = max(W, 1e-12)
    if binary:
        p1, p0 = min(max(p1, 1e-9), 0.999999999), min(max(p0, 1e-9), 0.999999999)
    if mse or not binary:
        sse = 0.0
        for yi, mi, wi in zip(y, mask, w):
            d = yi - (p1 if mi else p0)
            sse += wi * (d * d)
        e = sse / wc
        if mse:
            return e
        return (math.log(6.283185307179586 * (e if e != e else max(e, 1e-12))) + 1.0) * wc / 2.0
    ll = 0.0
    for yi, mi, wi in zip(y, mask, w):
        f = p1 if mi else p0
        ll += wi * (yi * math.log(f) + (1.0 - yi) * math.log(1.0 - f))
    return -ll


def model_fit(x, y, binary=True, mse=False, max_literals=0, allow_empty=True, weights=None):
    n, k = len(x), len(x[0])
    cap = max_literals if 1 <= max_literals <= k else k
    best, best_lits, best_mask = math.inf, [], bytes(n)
    for assign in itertools.product((0, 1, 2), repeat=k):  # absent, plain, negated
        lits = [(j, a == 2) for j, a in enumerate(assign) if a]
        if len(lits) > cap:
            continue
        mask = [1] * n
        emptied_at = None
        for j, neg in lits:
            mask = [m & ((1 - r[j]) if neg else r[j]) for m, r in zip(mask, x)]
            if not any(mask):
                emptied_at = j
                break
        if emptied_at is not None and any(assign[emptied_at + 1:]):
            continue  # the search stops at an empty mask
        if not lits and not allow_empty:
            continue
        s = model_score(y, mask, weights, binary, mse)
        if s != s or s == math.inf:
            continue
        if s < best - 1e-12 or (abs(s - best) <= 1e-12 and len(lits) < len(best_lits)):
            best, best_lits, best_mask = s, lits, bytes(mask)
    if best == math.inf or (not allow_empty and not best_lits):
        return None
    idx = sorted({j for j, _ in best_lits})
    return {"literals": best_lits, "indices": idx, "indices_1based": [j + 1 for j in idx],
            "expression": " & ".join(("!" if neg else "") + f"X{j + 1}" for j, neg in best_lits) or "1",
            "xcombine": best_mask, "score": best}


@pytest.mark.parametrize("seed", range(24))
def test_matches_the_brute_force_model(seed):
    rng = np.random.default_rng(seed)
    n, k = int(rng.integers(3, 12)), int(rng.integers(1, 6))
    x = rng.integers(0, 2, size=(n, k)).tolist()
    yb = rng.integers(0, 2, size=n).astype(float).tolist()
    yc = np.round(rng.normal(size=n), 2).tolist()
    w = rng.choice([0.0, 0.5, 1.0, 2.5], size=n).tolist()
    w[0] = 1.0
    for binary, mse, weights, cap, allow in itertools.product((True, False), (False, True), (None, w),
                                                              (0, 1, 2, k + 1), (True, False)):
        y = yb if binary else yc
        want = model_fit(x, y, binary, mse, cap, allow, weights)
        args = dict(response="binary" if binary else "continuous", score="mse" if mse else "loglik",
                    max_literals=cap, allow_empty=allow, weights=weights)
        if want is None:
            with pytest.raises(RuntimeError, match="^no valid conjunction found$"):
                kelpra.fit_best_and_not(x, y, **args)
            continue
        got = kelpra.fit_best_and_not(x, y, **args)
        assert got == want and list(got) == list(want), args


def test_single_feature_example():
    want = {"literals": [(0, False)], "indices": [0], "indices_1based": [1], "expression": "X1",
            "xcombine": b"\x01\x01\x00\x00"}
    x = [[1], [1], [0], [0]]
    for allow in (True, False):
        got = kelpra.fit_best_and_not(x, [1, 1, 0, 0], allow_empty=allow)
        assert {k: v for k, v in got.items() if k != "score"} == want
        assert got["score"] == pytest.approx(-4 * math.log(0.999999999))
    assert kelpra.fit_best_and_not(x, [1, 1, 1, 1])["expression"] == "1"
    assert kelpra.fit_best_and_not(x, [1, 1, 1, 1])["xcombine"] == b"\x01" * 4
    assert kelpra.fit_best_and_not(x, [1, 1, 1, 1], allow_empty=False)["expression"] == "X1"
    # rows as bytes and bytearray
    assert kelpra.fit_best_and_not([b"\x01", bytearray(b"\x01"), b"\x00", [0]], [1, 1, 0, 0]) == \
        kelpra.fit_best_and_not(x, [1, 1, 0, 0])


def test_expression_text():
    # X1 & !X3: rows where feature 0 is set and feature 2 is not
    x = [[1, 0, 0], [1, 1, 0], [1, 0, 1], [0, 0, 0], [0, 1, 1], [1, 1, 1]]
    got = kelpra.fit_best_and_not(x, [1, 1, 0, 0, 0, 0], max_literals=2)
    assert got["expression"] == "X1 & !X3"
    assert got["literals"] == [(0, False), (2, True)] and got["indices_1based"] == [1, 3]


@pytest.mark.parametrize("allow_empty", [True, False])
@pytest.mark.parametrize("y, kw", [
    ([1.0, math.nan, 0.0], dict(response="continuous")),   # every score NaN
    ([1.0, math.nan, 2.0], dict(response="continuous", score="mse")),
    ([1.0, 0.0, 1.0], dict(weights=[math.inf, 1.0, 1.0])),  # NaN through an infinite weight
    ([1.0, 0.0, 1.0], dict(response="continuous", weights=[math.inf, 1.0, 1.0])),
])
def test_no_finite_score(y, kw, allow_empty):
    x = [[1], [0], [1]]
    # no candidate in the brute force either
    assert model_fit(x, y, kw.get("response") != "continuous", kw.get("score") == "mse", 0, allow_empty,
                     kw.get("weights")) is None
    with pytest.raises(RuntimeError, match="^no valid conjunction found$"):
        kelpra.fit_best_and_not(x, y, allow_empty=allow_empty, **kw)


@pytest.mark.parametrize("response, score", [("BINARY", "NLL"), ("Cont", "Log_Likelihood"), ("b", "ll"),
                                             ("c", "negloglik"), ("bin", "LOG_LI\u212aELIHOOD"), ("continuous", "MSE")])
def test_name_aliases(response, score):
    kelpra.fit_best_and_not([[1], [0]], [1, 0], response=response, score=score)


@pytest.mark.parametrize("x, y, kw, msg", [
    ([[1]], [1], dict(response=" binary"), "invalid response: must be 'binary' or 'continuous'"),
    ([[1]], [1], dict(response="\u212a"), "invalid response: must be 'binary' or 'continuous'"),
    ([[1]], [1], dict(score="rmse"), "invalid score: must be 'loglik' or 'mse'"),
    ([], [], dict(), "x must have at least one row"),
    ([[], [1]], [1, 1], dict(), "x must have at least one column"),
    ([[1], [0]], [1], dict(), "y length must match number of rows in x"),
    ([[1, 0], [1]], [1, 0], dict(), "x must be a rectangular matrix"),
    ([[1, 2], [1]], [1, 0], dict(), "x must contain only 0/1 values"),
    ([[1, 0], [1, 2]], [1, 0], dict(), "x must contain only 0/1 values"),
    ([[1], [0]], [1, 0], dict(weights=[1.0]), "weights length must match number of rows in x"),
    ([[1], [0]], [1, 0], dict(weights=[-1.0, 5.0]), "weights must be non-negative"),
    ([[1], [0]], [1, 0], dict(weights=[0.0, 0.0]), "sum of weights must be > 0"),
    ([[1], [0]], [1, 0], dict(weights=[math.nan, 1.0]), "sum of weights must be > 0"),
    ([[1], [0]], [1, 0.5], dict(), "binary response must be 0/1"),
    ([[1], [0]], [1, math.nan], dict(), "binary response must be 0/1"),
])
def test_errors(x, y, kw, msg):
    with pytest.raises(RuntimeError) as e:
        kelpra.fit_best_and_not(x, y, **kw)
    assert str(e.value) == msg


@pytest.mark.parametrize("args, kind", [
    (("ab", [1]), TypeError), ((["ab"], [1]), TypeError), (([[1]], "a"), TypeError),
    (([[1]], [1], "binary", "loglik", 0, True, "w"), TypeError), (([[256]], [1]), OverflowError),
    (([[-1]], [1]), OverflowError), (([[1]], [1], "binary", "loglik", -1), OverflowError),
])
def test_conversion_errors(args, kind):
    with pytest.raises(kind) as e:
        kelpra.fit_best_and_not(*args)
    if kind is TypeError:
        assert "Can't extract `str` to `Vec`" in str(e.value)
