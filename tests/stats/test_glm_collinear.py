"""Covariate matrices with a repeated or linearly dependent column: every
scan fits each marker as on the independent columns alone, with the residual
degrees of freedom n - q0 - 1 counting every given column."""
import numpy as np
import pytest

import kelpra
from tests.io.plinkfix import DOSAGE_OF_CODE, pack_codes, random_codes, write_fileset
from tests.stats.glm_ref import HEADER9, assert_rel, exp4, fixed4, ols, prepare_ref

N, M = 151, 24


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = np.random.default_rng(77)
    codes = random_codes(rng, M, N, p_missing=0.0, freqs=rng.uniform(0.1, 0.9, size=M))
    a, b = rng.normal(size=N), 3.0 * rng.normal(size=N) + 1.0
    base = np.column_stack([np.ones(N), a, b])
    G = DOSAGE_OF_CODE[codes]
    y = base @ [0.5, 1.5, -0.7] + 0.8 * G[0] + rng.normal(size=N)
    sites = [("1", 1000 + 10 * i, "A", "G") for i in range(M)]
    prefix = write_fileset(tmp_path_factory.mktemp("collinear") / "c", codes, sites=sites)
    return dict(codes=codes, G=G, y=y, base=base, sites=sites, prefix=prefix,
                designs={"repeated": np.column_stack([base, a]), "sum": np.column_stack([base, a + b])})


DESIGNS = ["repeated", "sum"]


def reference(y, base, g, q0):
    """Marker beta, se, pwald, plrt of the fit on the independent columns,
    with the degrees of freedom of the full design of q0 columns."""
    o = ols(y, base, g, df=N - q0 - 1)
    return [o["beta"][-1], o["se"][-1], o["p"][-1], o["plrt"]]


@pytest.mark.parametrize("design", DESIGNS)
def test_qr_inverse_is_the_pseudo_inverse(data, design):
    X = data["designs"][design]
    ixx = kelpra.glm_ixx_from_x_qr(data["y"], X)
    assert np.isfinite(ixx).all()
    np.testing.assert_allclose(ixx, np.linalg.pinv(X.T @ X), rtol=1e-8, atol=1e-12)


ARRAY_ROUTES = {
    # route -> (call(y, X, ixx, d), columns of beta, se, p_snp)
    "glmf32": (lambda y, X, ixx, d: kelpra.glmf32(y, X, ixx, d["G"].astype(np.float32)), [0, 1, -1]),
    "glmf32_full": (lambda y, X, ixx, d: kelpra.glmf32_full(y, X, ixx, d["G"].astype(np.float32)), [-3, -2, -1]),
    "glmf32_packed": (lambda y, X, ixx, d: kelpra.glmf32_packed(
        y, X, ixx, pack_codes(d["codes"]), N, np.zeros(M, bool), np.zeros(M, np.float32)), [0, 1, -1]),
    "glmf32_packed_assoc": (lambda y, X, ixx, d: kelpra.glmf32_packed_assoc(
        y, X, ixx, pack_codes(d["codes"]), N, np.zeros(M, bool), np.zeros(M, np.float32)), [0, 1, 2, 3]),
}


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("route", list(ARRAY_ROUTES))
def test_array_scans_fit_the_independent_columns(data, design, route):
    call, cols = ARRAY_ROUTES[route]
    X, y = data["designs"][design], data["y"]
    got = call(y, X, kelpra.glm_ixx_from_x_qr(y, X), data)[:, cols]
    want = np.array([reference(y, data["base"], g, X.shape[1])[:len(cols)] for g in data["G"]])
    assert_rel(got[:, 0], want[:, 0], rtol=1e-9, what="beta")
    assert_rel(got[:, 1], want[:, 1], rtol=1e-9, what="se")
    assert_rel(got[:, 2:], want[:, 2:], rtol=1e-8, what="p")


def table(rows):
    return HEADER9 + "".join("\t".join(r) + "\n" for r in rows)


def row_text(site, a0, a1, maf, res):
    return [site[0], str(site[1]), a0, a1, fixed4(float(maf)), fixed4(res[0]), fixed4(res[1]), exp4(res[2]),
            exp4(res[3])]


@pytest.mark.parametrize("design", DESIGNS)
def test_packed_table_fits_the_independent_columns(data, design, tmp_path):
    # No ixx given: the scan takes the QR inverse itself.
    X, y, q0 = data["designs"][design], data["y"], data["designs"][design].shape[1]
    maf = np.full(M, 0.25, np.float32)
    out = tmp_path / "p.tsv"
    sites = data["sites"]
    assert kelpra.glmf32_packed_assoc_to_tsv(
        y, X, None, pack_codes(data["codes"]), N, np.zeros(M, bool), maf, [s[0] for s in sites],
        [s[1] for s in sites], [s[2] for s in sites], [s[3] for s in sites], str(out)) == M
    want = [row_text(s, s[2], s[3], maf[r], reference(y, data["base"], data["G"][r], q0)) for r, s in enumerate(sites)]
    assert out.read_text() == table(want)


@pytest.mark.parametrize("design", DESIGNS)
def test_stream_table_fits_the_independent_columns(data, design, tmp_path):
    X, y, q0 = data["designs"][design], data["y"], data["designs"][design].shape[1]
    out = tmp_path / "s.tsv"
    assert kelpra.lm_stream_bed_to_tsv(data["prefix"], y, X, None, str(out)) == (M, M)
    want = []
    for r, s in enumerate(data["sites"]):
        g, c0, c1, maf = prepare_ref(data["G"][r], s[2], s[3])
        want.append(row_text(s, c0, c1, maf, reference(y, data["base"], g.astype(np.float64), q0)))
    assert out.read_text() == table(want)
