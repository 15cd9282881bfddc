"""Every processor-specific level of every kernel family against the family's
portable level: the tests cap the family (process-wide) at each level the
processor has and compare the results bit for bit with level 0. The forms a
processor lacks are run only by the test of that unit itself; their portable
forms (the code counts, the mask transform of the eight-marker pass, the
emulated tile products) run everywhere. The caps belong to the test module's
own copy of the kernels, so the workloads call that copy of kelpra's functions
(the test module carries them all under the same names)."""
import os
from contextlib import contextmanager

import numpy as np
import pytest

from tests.io.plinkfix import MISSING, pack_codes, random_codes, write_fileset
from tests.stats.grm.grmref import packed_inputs


def families(tf):
    return {name: (have, top) for name, have, top in tf.routes_families()}


@contextmanager
def capped(tf, family, level):
    old = tf.routes_set_cap(family, level)
    try:
        yield
    finally:
        tf.routes_set_cap(family, old)


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view({4: np.uint32, 8: np.uint64}[a.dtype.itemsize]) if a.dtype.kind == "f" else a


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    rng = np.random.default_rng(404)
    codes = random_codes(rng, n_snps=96, n_samples=517, p_missing=0.04)
    codes[7] = MISSING
    packed, n, flip, maf = packed_inputs(codes)
    X = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = X @ np.array([1.0, 0.5, -0.5]) + rng.normal(size=n)
    prefix = str(tmp_path_factory.mktemp("levels") / "c")
    write_fileset(prefix, codes)
    return dict(codes=codes, packed=packed, n=n, flip=flip, maf=maf, X=X, y=y, ixx=np.linalg.inv(X.T @ X),
                prefix=prefix, rng=rng)


def work_bitwise(tf, c):
    w = np.random.default_rng(1).integers(0, 2**63, size=70001, dtype=np.uint64)
    v = np.random.default_rng(2).integers(0, 2**63, size=70001, dtype=np.uint64)
    return [np.array([tf.popcount(w), tf.and_popcount(w, v), tf.popcount(w[:5])])]


def work_chacha(tf, c):
    gen = tf.SimChunkGenerator(40, 301, chunk_size=17, seed=9)
    return [np.asarray(gen.next_chunk()[0])]


def work_sim_trait(tf, c):
    rng = np.random.default_rng(5)
    g = rng.integers(0, 3, size=(23, 1000), dtype=np.int8)
    beta = rng.normal(size=23).astype(np.float32)
    y = np.zeros(1000, dtype=np.float32)
    tf.sim_trait_accumulate_i8_f32(y, g, beta)
    return [y]


def work_bed_decode(tf, c):
    rows = np.arange(c["packed"].shape[0], dtype=np.int64)
    sub = np.arange(0, c["n"], 2, dtype=np.int64)
    return [tf.bed_packed_decode_rows_f32(c["packed"], c["n"], rows, c["flip"], c["maf"]),
            tf.bed_packed_decode_rows_f32(c["packed"], c["n"], rows, c["flip"], c["maf"], sample_indices=sub)]


def work_code_count(tf, c):
    row = np.random.default_rng(3).integers(0, 256, size=5000, dtype=np.uint8).tobytes()
    return [np.array([tf.io_count_codes(row, n) for n in (256, 1001, 4 * 5000 - 3, 4 * 5000)])]


def work_filters(tf, c):
    rng = np.random.default_rng(8)
    row = rng.integers(0, 256, size=250, dtype=np.uint8).tobytes()
    idx = sorted(rng.choice(1000, size=377, replace=False).tolist())
    out = [np.frombuffer(tf.fx_collapse_subset(row, idx, 1000, tf.fx_has_bit_extract())[0], dtype=np.uint8)]
    ids = [f"s{i}" for i in range(c["n"])]
    for k, sel in enumerate([ids[::3], ids[::-2]]):
        dst = f"{c['prefix']}_f{k}"
        tf.bed_filter_to_plink_vexo(c["prefix"], dst, maf_threshold=0.02, max_missing_rate=0.1, sample_ids=sel)
        out.append(np.fromfile(dst + ".bed", dtype=np.uint8))
    return out


def work_glm(tf, c):
    args = (c["y"], c["X"], c["ixx"], c["packed"], c["n"], c["flip"], c["maf"])
    sub = np.arange(1, c["n"], 3, dtype=np.int64)
    Xs = c["X"][sub]
    # More covariates than one sample pass holds: column chunks, the sums in the first.
    Xw = np.column_stack([c["X"], np.random.default_rng(11).normal(size=(c["n"], 19))])
    return [tf.glmf32_packed(*args, step=40, threads=2),
            tf.glmf32_packed(c["y"][sub], Xs, np.linalg.inv(Xs.T @ Xs), *args[3:], sample_indices=sub),
            tf.glmf32_packed(c["y"], Xw, np.linalg.pinv(Xw.T @ Xw), *args[3:], threads=2)]


def work_grm_tiles(tf, c):
    old = tf.routes_tile_route("emulated")
    try:
        return [tf.grm_packed_f32(c["packed"], c["n"], c["flip"], c["maf"], method=m, block_cols=50, threads=3)
                for m in (1, 2)]
    finally:
        tf.routes_tile_route(old)


def work_lmm_lanes(tf, c):
    rng = np.random.default_rng(12)
    n = 150
    s = np.sort(rng.gamma(1.0, size=n))[::-1].copy()
    xcov = rng.normal(size=(n, 2))
    y = rng.normal(size=n)
    G = rng.normal(size=(37, n)).astype(np.float32)
    # The low-rank test projects its markers at the same level.
    k = 23
    u1t = np.linalg.qr(rng.normal(size=(n, k)))[0].T.astype(np.float32)
    u1tx, u1ty = u1t.astype(float) @ xcov, u1t.astype(float) @ y
    low_rank = tf.fastlmm_reml_chunk_f32(s[:k], u1tx, xcov - u1t.T.astype(float) @ u1tx, u1ty,
                                             y - u1t.T.astype(float) @ u1ty, G, u1t, -5.0, 5.0, threads=2)
    return [tf.lmm_reml_chunk_f32(s, xcov, y, -5.0, 5.0, G, threads=2), low_rank]


def work_ld_popcount(tf, c):
    complete = c["prefix"] + "_ld"
    if not os.path.exists(complete + ".bed"):
        write_fileset(complete, np.where(c["codes"] == MISSING, 2, c["codes"]))
    old = os.environ.get("KP_LD_R2_KERNEL")
    os.environ["KP_LD_R2_KERNEL"] = "bitwise"
    try:
        return [tf.bed_ldblock_r2_vexo(p, ["1"], [0], [10**9])[0] for p in (c["prefix"], complete)]
    finally:
        if old is None:
            del os.environ["KP_LD_R2_KERNEL"]
        else:
            os.environ["KP_LD_R2_KERNEL"] = old


def work_gs_row_dots(tf, c):
    # Blocks of at least 2**20 values on a pool of two take the per-row dots:
    # whole groups of rows and a short last group (2203 rows), 477 samples
    # (a tail of one sample in every row).
    rng = np.random.default_rng(26)
    codes = random_codes(rng, n_snps=2203, n_samples=477, p_missing=0.03)
    packed, n, flip, maf = packed_inputs(codes)
    y = rng.normal(size=n)
    train = np.arange(n, dtype=np.int64)
    r = tf.rrblup_pcg_bed("", train, y, packed=packed, packed_n_samples=n, maf=maf, row_flip=flip,
                              lambda_value=50.0, tol=1e-12, max_iter=4, threads=2, blas_threads=1)
    return [r[0], r[9]]


def work_exact_corrections(tf, c):
    sub = np.arange(c["n"] - 1, 0, -3, dtype=np.int64)
    return [tf.packed_mtm_f64(c["packed"], c["n"], c["flip"], c["maf"], block_rows=40, threads=2),
            tf.packed_mtm_f64(c["packed"], c["n"], c["flip"], c["maf"], sub)]


def work_exact_byte_products(tf, c):
    # Blocks of 37 and 59 rows (not whole groups of eight), whole samples and a
    # subset (tails of samples past the groups of eight and the 48-sample panels).
    sub = np.arange(c["n"] - 1, 0, -3, dtype=np.int64)
    return [tf.packed_mtm_f64(c["packed"], c["n"], c["flip"], c["maf"], block_rows=37, threads=2),
            tf.packed_mtm_f64(c["packed"], c["n"], c["flip"], c["maf"], sub, block_rows=59, threads=3),
            tf.gs_grm_exact_with_stats(c["packed"], c["n"], c["flip"], c["maf"], sub, block_cols=37, threads=2)[0]]


def work_gram(tf, c):
    # Tiles of four rows by sixteen columns: shapes with short last tiles.
    rng = np.random.default_rng(31)
    a = rng.normal(size=(45, 37)).astype(np.float32)
    b = rng.normal(size=(45, 21)).astype(np.float32)
    return [tf.pk_gram(a, b, np.zeros((37, 21), dtype=np.float32), False, True),
            tf.pk_gram(a, a, np.ones((37, 37), dtype=np.float32), True, True)]


def work_admx_lanes(tf, c):
    rng = np.random.default_rng(13)
    G = np.where(c["codes"] == MISSING, 3, c["codes"]).astype(np.uint8)
    m, n = G.shape
    P = rng.uniform(0.05, 0.95, (m, 3))
    Q = rng.dirichlet(np.ones(3), n)
    P[5, 1] = np.nan  # the route that masks every product
    p32, q32 = P.astype(np.float32), Q.astype(np.float32)
    out = list(tf.admx_em_step(np.asfortranarray(G), P, Q))
    for tile in (None, 50):
        pe, qe = np.zeros_like(p32), np.zeros_like(q32)
        tf.admx_em_step_inplace_f32(G, p32, q32, pe, qe, tile_cols=tile)
        out += [pe, qe]
    return out


def work_tree_nj(tf, c):
    # Neighbour-joining texts on tied small-integer distances and on
    # distances from the cohort's codes (row lengths not a multiple of four).
    rng = np.random.default_rng(41)
    out = []
    for n in (6, 53):
        d = rng.integers(1, 4, size=(n, n)).astype(np.float64)
        d = d + d.T
        np.fill_diagonal(d, 0)
        out.append(np.frombuffer(tf.tree_fx_nj_matrix(d, [f"x{i}" for i in range(n)]).encode(), dtype=np.uint8))
    g = c["codes"][:, :61].T.astype(np.float64)
    d = np.abs(g[:, None, :] - g[None, :, :]).mean(axis=2)
    out.append(np.frombuffer(tf.tree_fx_nj_matrix(d, [f"s{i}" for i in range(61)]).encode(), dtype=np.uint8))
    return out


def work_tree_distance(tf, c):
    # JC69 trees of alignments whose rows span 1, 4, 5 and 9 words, with
    # unobserved and heterozygote sites.
    rng = np.random.default_rng(43)
    letters = np.frombuffer(b"ACGTNRacgt-", dtype=np.uint8)
    out = []
    for sites in (63, 256, 300, 577):
        aln = letters[rng.integers(0, len(letters), size=(9, sites))]
        out.append(np.frombuffer(tf.nj_newick_from_alignment_u8(aln, [str(i) for i in range(9)]).encode(),
                                 dtype=np.uint8))
    return out


def work_tree_lt_distance(tf, c):
    # The lower-triangular store of alignments whose rows span 1, 4, 5, 9
    # and 125 words (the last over the 31-block byte-count run), with
    # unobserved and heterozygote sites and an overlap floor; then rows
    # observed at every site (the mismatch-only count, four partners per
    # pass), all nine or six of nine, over more than 31 blocks of 4 words.
    rng = np.random.default_rng(47)
    letters = np.frombuffer(b"ACGTNRacgt-", dtype=np.uint8)
    bases = np.frombuffer(b"ACGTacgt", dtype=np.uint8)
    out = []
    for sites, mo, full in [(63, 1, 0), (256, 1, 0), (300, 60, 0), (577, 1, 0), (7999, 1, 0), (2100, 1, 9),
                            (7999, 1, 6)]:
        aln = letters[rng.integers(0, len(letters), size=(9, sites))]
        if full:
            aln[:full] = bases[rng.integers(0, len(bases), size=(full, sites))]
        out.append(np.array(tf.tree_fx_lt_build(aln, 17, mo, 1)))
    return out


def work_tree_ml(tf, c):
    # ML likelihoods over 13 sites (three four-site blocks and a partial one)
    # with site rates and IUPAC codes, the cache's partials and scales, an
    # incremental evaluation after a move, a whole exact search, quartet
    # scores and a CAT reassignment.
    from tests.stats.mltree import mlref
    rng = np.random.default_rng(47)
    letters = np.frombuffer(b"ACGTNRYacgt-", dtype=np.uint8)
    aln = letters[rng.integers(0, len(letters), size=(11, 13))]
    nodes, root = mlref.random_tree(rng, 11)
    sites = list(range(13))
    rates = list(rng.uniform(0.1, 3.0, size=13))
    total, P, S, _ = tf.ml_fx_cache(aln, nodes, root, sites, rates)
    p, cn, s, a, b = tf.ml_fx_candidates(nodes, root)[0][3]
    moved, _ = tf.ml_fx_nni(nodes, root, p, cn, a)
    path = [cn, p] + tf.ml_fx_ancestors(moved, root, p)
    evald = tf.ml_fx_cache_eval(aln, nodes, root, sites, moved, path)[0]
    truth, troot = mlref.random_tree(rng, 24)
    sim = mlref.simulate_jc(rng, truth, troot, 400)
    text = tf.ml_fx_tree_text(sim, [f"S{i}" for i in range(24)])
    # Quartet scores with optimised central lengths over 37 sites in three
    # rate groups (groups of 4k + 1, 2, 3 sites: every tail length).
    qaln = mlref.simulate_jc(rng, truth, troot, 37)[rng.permutation(24)]
    qrates = list(rng.choice([0.4, 1.0, 2.2], size=37))
    gains = [g for c, nd in enumerate(truth) if nd[0] is not None and nd[1] is not None
             for g in [tf.mls_fx_quartet_nni(qaln, truth, troot, list(range(37)), qrates, c, optimise=True)]
             if g is not None]
    assert gains
    # CAT reassignment over seven rates (a block of four and a padded one),
    # soft rates so the posterior weights show in the result.
    grid = list(np.geomspace(0.05, 20.0, 7))
    _, mean_p, _, soft = tf.mlc_fx_cat_reassign(qaln, truth, troot, grid, [3] * 37, [grid[3]] * 37,
                                                list(range(37)), None, 1.0, 0.55, 0.5, True)
    return [np.array(soft + [mean_p]), np.array([tf.ml_fx_loglik(aln, nodes, root, sites), tf.ml_fx_loglik(aln, nodes, root, sites, rates),
                      total, evald]), P, S, np.frombuffer(text.encode(), dtype=np.uint8),
            np.array([g[1] for g in gains])]


def work_rule_bits(tf, c):
    # Rows of 517 samples (16 whole words and a tail), both encodings, and a
    # selection of 64 samples (whole words only).
    out = []
    for k, kw in enumerate([dict(), dict(mode="mbin", impute=True), dict(sample_indices=list(range(0, 512, 8)))]):
        dst = f"{c['prefix']}_rb{k}.bin"
        tf.bramblet_prepare_input_bin(c["prefix"], dst, het=0.5, **kw)
        out.append(np.fromfile(dst, dtype=np.uint8))
    return out


def work_top_exact(tf, c):
    # Three and five traits (rows of S padded to four and eight); a short fit
    # carries the curvature into the weights.
    rng = np.random.default_rng(33)
    out = []
    for n, k in [(37, 3), (29, 5)]:
        y = rng.normal(size=(n, k))
        p = 0.5 * y + rng.normal(size=(n, k))
        m = tf.top_fit_model([str(i) for i in range(n)], [str(j) for j in range(k)], y, p, mode="newton",
                                 normalize_weights=False, max_iter=4)
        out += [np.array(m["weights"]), np.array([m["train_loss"], m["report"]["grad_norm"]])]
    return out


def work_rsvd_lanes(tf, c):
    # Every sum has a fixed grouping: the row and sample rules, and the folds,
    # whose pieces follow from the row count alone; 95 rows run the four-row
    # blocks and single rows, a multiplier with an infinity the plain loops;
    # l = 20 takes a block of four columns after the 8-lane ones.
    rng = np.random.default_rng(17)
    G = np.where(c["codes"] == MISSING, 3, c["codes"]).astype(np.uint8)
    m, n = G.shape
    f = rng.uniform(0, 0.5, m).astype(np.float32)
    out = []
    for l in (3, 20, 21):
        om_n = rng.standard_normal((n, l)).astype(np.float32)
        om_m = rng.standard_normal((m, l)).astype(np.float32)
        out += [tf.admx_multiply_a_omega(G, om_n, f), tf.admx_multiply_at_omega(np.asfortranarray(G), om_m, f)]
        for rows in (1, 95):
            z = np.zeros((n, l), np.float32)
            tf.admx_multiply_at_omega_inplace(G[:rows], om_m[:rows], f[:rows], z, tile_cols=300)
            out.append(z)
        om_inf = om_n.copy()
        om_inf[5, 1] = np.inf
        out.append(tf.admx_multiply_a_omega(G, om_inf, f))
    out += list(tf.rsvd_packed_subset(c["packed"][:1], n, 3))
    out += list(tf.rsvd_packed_subset(c["packed"][:95], n, 3, power=2))
    return out


def work_feature_sums(tf, c):
    # 37 features (a short last block of every width) by 1003 samples (a short
    # last word of 64), every kind of sum; responses: normal values, values
    # whose scaled copies overflow or lose a bit (1e100, a subnormal: the
    # other route of the two- and four-sum scores), and 0s and 1s (counts).
    rng = np.random.default_rng(51)
    x = rng.choice(np.array([-9, -1, 0, 1, 2], dtype=np.int8), size=(37, 1003))
    odd = rng.normal(size=1003)
    odd[[5, 9]] = [1e100, 1e-310]
    ys = [rng.normal(size=1003), odd, (rng.random(1003) < 0.4).astype(float)]
    return [np.array(tf.bramblet_ml_feature_scores(x, y, method=m))
            for y in ys for m in ("corr", "mcc", "mean_diff", "fisher")]


def work_tree_counts(tf, c):
    # Binary trees over 130 samples (a short last word), with multiplicity
    # planes (bootstrap) and without.
    rng = np.random.default_rng(52)
    x = (rng.random((60, 130)) < 0.4).astype(np.int8)
    y = (rng.random(130) < 0.5).astype(float)
    return [np.array(tf.bramblet_ml_feature_scores(x, y, response="binary", n_estimators=9, bootstrap=b))
            for b in (True, False)]


WORK = {
    "admx_lanes": work_admx_lanes,
    "rsvd_lanes": work_rsvd_lanes,
    "bitwise": work_bitwise,
    "chacha": work_chacha,
    "sim_trait": work_sim_trait,
    "bed_decode": work_bed_decode,
    "code_count": work_code_count,
    "filter_popcount": work_filters,
    "subset_collapse": work_filters,
    "glm_lanes": work_glm,
    "grm_tiles": work_grm_tiles,
    "lmm_lanes": work_lmm_lanes,
    "ld_popcount": work_ld_popcount,
    "gs_row_dots": work_gs_row_dots,
    "exact_corrections": work_exact_corrections,
    "exact_byte_products": work_exact_byte_products,
    "gram_f32": work_gram,
    "tree_nj": work_tree_nj,
    "tree_distance": work_tree_distance,
    "tree_lt_distance": work_tree_lt_distance,
    "tree_ml": work_tree_ml,
    "rule_bits": work_rule_bits,
    "top_exact": work_top_exact,
    "feature_sums": work_feature_sums,
    "tree_counts": work_tree_counts,
}


def test_every_family_has_a_workload(tf):
    assert set(families(tf)) <= set(WORK)


@pytest.mark.parametrize("family", sorted(WORK))
def test_each_level_matches_the_portable_level(tf, cohort, family):
    have, top = families(tf)[family]
    assert 0 <= have <= top
    with capped(tf, family, 0):
        base = WORK[family](tf, cohort)
    for level in range(1, have + 1):
        with capped(tf, family, level):
            got = WORK[family](tf, cohort)
        for a, b in zip(base, got):
            np.testing.assert_array_equal(bits(a), bits(b), err_msg=f"{family} level {level}")


def numpy_word_masks(rows):
    """Byte 2s: bit k = low code bit of sample s in row k; byte 2s + 1: the high bit."""
    q = np.frombuffer(rows, dtype=np.uint8).reshape(8, 8)          # row k, byte b
    codes = (q[:, :, None] >> np.array([0, 2, 4, 6], dtype=np.uint8)) & 3  # row, byte, sample in byte
    codes = codes.reshape(8, 32)                                   # row, sample
    weights = (1 << np.arange(8)).astype(np.uint16)[:, None]
    lo = ((codes & 1) * weights).sum(0).astype(np.uint8)
    hi = ((codes >> 1) * weights).sum(0).astype(np.uint8)
    return np.column_stack([lo, hi]).reshape(-1).tobytes()


def test_word_masks_portable_form(tf):
    rng = np.random.default_rng(17)
    for rows in [bytes(64), b"\xff" * 64] + [rng.integers(0, 256, size=64, dtype=np.uint8).tobytes() for _ in range(50)]:
        assert tf.routes_word_masks(rows, "portable") == numpy_word_masks(rows)


def test_word_masks_byte_permute_unit(tf):
    if families(tf)["glm_lanes"][0] < 3:
        pytest.skip("processor without the byte permute and the affine bit transform")
    rng = np.random.default_rng(18)
    for _ in range(200):
        rows = rng.integers(0, 256, size=64, dtype=np.uint8).tobytes()
        assert tf.routes_word_masks(rows, "gfni") == tf.routes_word_masks(rows, "portable")


def test_code_count_vector_popcount_unit(tf):
    if not tf.io_has_avx512_popcount():
        pytest.skip("processor without the AVX-512 vector population count")
    rng = np.random.default_rng(19)
    for length in list(range(0, 200)) + [1023, 1024, 1025, 4097, 20000]:
        row = rng.integers(0, 256, size=length, dtype=np.uint8).tobytes()
        assert tf.io_count_codes(row, 0, "avx512") == tf.io_count_codes(row, 0, "portable"), length
