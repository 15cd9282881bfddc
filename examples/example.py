"""Example analysis: a small genome-wide association study from start to end.

1. Stream a cohort's genotypes from kelpra's seeded simulator, chunk by chunk,
   into kelpra's PLINK writer, adding missing calls on the way; only the
   dosages of a few planted causal markers stay in memory, and the trait is
   made from them (memory stays flat however many markers there are).
2. Prepare the 2-bit packed genotype matrix with quality filters.
3. Compute the genomic relationship matrix and its eigendecomposition.
4. Run one job list over the packed matrix: the linear-model scan with
   covariates and leading eigenvectors, FaST-LMM and the per-marker REML
   scan, each into its association table.
5. Ask the likelihood-ratio test whether the trait needs the mixed model,
   and print the top associations of the table it points to.

Run it with `bash scripts/example` (installs what is missing, builds and
installs kelpra first), or `python examples/example.py --help`.
"""
import argparse
import os
import tempfile
import time

import numpy as np

import kelpra


def write_cohort(prefix, chrom, pos, ref, alt, sample_ids, seed, rng, causal, missing_rate=0.01, chunk_size=5000):
    """Streams the seeded simulator's chunks into a PLINK fileset, one chunk in memory at a time.

    Each chunk of markers x samples dosages (0, 1, 2 copies of `alt`) gets missing
    calls (-9) at `missing_rate` from `rng` before the writer packs it. Returns
    the dosages of the `causal` markers (sorted indices) as simulated, before any
    call went missing: the only markers the trait needs.
    """
    gen = kelpra.SimChunkGenerator(len(chrom), len(sample_ids), chunk_size=chunk_size, seed=seed)
    writer = kelpra.PlinkStreamWriter(prefix, sample_ids, None)
    causal_dosage = np.empty((causal.size, len(sample_ids)))
    start = 0
    while (chunk := gen.next_chunk()) is not None:
        geno = chunk[0]  # int8, owns its buffer
        stop = start + geno.shape[0]
        here = (causal >= start) & (causal < stop)
        causal_dosage[here] = geno[causal[here] - start]
        geno[rng.random(geno.shape) < missing_rate] = -9
        writer.write_chunk(geno, [kelpra.SiteInfo(str(c), int(p), r, a) for c, p, r, a in
                                  zip(chrom[start:stop], pos[start:stop], ref[start:stop], alt[start:stop])])
        start = stop
    writer.close()
    return causal_dosage


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--snps", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=0, help="0 = all cores")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default=None, help="output folder (default: a temporary folder)")
    args = ap.parse_args()
    out_dir = args.out or tempfile.mkdtemp(prefix="kelpra-example-")
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    t0 = time.perf_counter()

    # 1. A cohort of unrelated samples on 5 chromosomes, 1% missing calls, streamed
    #    chunk by chunk into the fileset; of the genotypes only the 8 causal markers'
    #    dosages stay in memory, and the trait is made from them.
    m, n = args.snps, args.samples
    chrom = np.repeat(np.arange(1, 6), -(-m // 5))[:m]
    pos = np.concatenate([np.arange(1, (chrom == c).sum() + 1) * 1000 for c in range(1, 6)])
    ref = rng.choice(list("ACGT"), size=m)
    alt = np.array([{"A": "G", "C": "T", "G": "A", "T": "C"}[r] for r in ref])
    causal = np.sort(rng.choice(m, size=8, replace=False))
    effects = rng.choice([-1, 1], size=causal.size) * rng.uniform(0.25, 0.45, size=causal.size)
    sex = rng.integers(0, 2, size=n).astype(np.float64)
    age = rng.normal(50, 10, size=n)
    noise = rng.normal(0, 1.0, size=n)
    prefix = os.path.join(out_dir, "cohort")
    causal_dosage = write_cohort(prefix, chrom, pos, ref, alt, [f"S{i:05d}" for i in range(n)], args.seed, rng, causal)
    genetic = effects @ (causal_dosage - causal_dosage.mean(axis=1, keepdims=True))
    y = genetic + 0.3 * sex + 0.01 * age + noise
    print(f"[1] simulated {n} samples x {m} markers (8 causal) -> {prefix}.bed/.bim/.fam "
          f"({time.perf_counter() - t0:.2f} s)")

    # 2. Packed matrix: drop rare and poorly called markers.
    t = time.perf_counter()
    packed, row_missing, row_maf, row_std, row_flip, site_keep, n_samples, total = kelpra.prepare_bed_2bit_packed(
        prefix, maf_threshold=0.01, max_missing_rate=0.05)
    kept = np.flatnonzero(site_keep)
    print(f"[2] packed matrix: {packed.shape[0]} of {total} markers kept, {packed.nbytes / 2**20:.1f} MiB "
          f"({time.perf_counter() - t:.2f} s)")

    # 3. Relationship matrix and the leading eigenvectors as covariates.
    t = time.perf_counter()
    grm = kelpra.grm_packed_f32(packed, n_samples, row_flip, row_maf, method=1, threads=args.threads)
    evals, evecs = kelpra.vexo_eigh_from_array_f64(grm.astype(np.float64), threads=args.threads)[:2]
    pcs = evecs[:, -3:]
    print(f"[3] relationship matrix {grm.shape}, mean diagonal {np.mean(np.diag(grm)):.3f}, "
          f"top eigenvalues {np.round(evals[-3:][::-1], 2).tolist()} ({time.perf_counter() - t:.2f} s)")

    # 4. One runner call: linear model (intercept, sex, age, three eigenvectors),
    #    FaST-LMM (one variance ratio) and REML refitted per marker (sex and age).
    t = time.perf_counter()
    flip = row_flip.astype(bool)
    a0 = np.where(flip, alt[kept], ref[kept]).tolist()   # allele1 is the one the dosage counts
    a1 = np.where(flip, ref[kept], alt[kept]).tolist()
    cov = np.column_stack([sex, age])
    u_t = np.ascontiguousarray(evecs.T, dtype=np.float32)
    xcov, y_rot = kelpra.lmm_rotate_x_y_with_ut_f64(u_t, np.column_stack([np.ones(n), cov]), y, threads=args.threads)
    y_rot = y_rot.ravel()
    _, nullml, _ = kelpra.lmm_reml_null_f32(evals, xcov, y_rot, -5, 5)
    tables = {model: os.path.join(out_dir, f"cohort.{model}.tsv") for model in ("lm", "fastlmm", "lmm")}
    jobs = [
        dict(model="lm", trait="y", out_tsv=tables["lm"], y=y, x=np.column_stack([np.ones(n), cov, pcs])),
        dict(model="fastlmm", trait="y", out_tsv=tables["fastlmm"], y=y, x=cov,
             u=np.ascontiguousarray(evecs, dtype=np.float32), s=evals.astype(np.float32)),
        dict(model="lmm", trait="y", out_tsv=tables["lmm"], s=evals, xcov=xcov, y_rot=y_rot, u_t=u_t, nullml=nullml),
    ]
    results = kelpra.gwas_packed_unified_to_tsv(
        jobs, packed, n_samples, row_flip, row_maf, [str(c) for c in chrom[kept]], pos[kept].tolist(), a0, a1,
        threads=args.threads, progress_callback=lambda event, i, total, model, *_: event == "done" and print(
            f"    job {i}/{total} ({model}) done after {time.perf_counter() - t:.2f} s"))
    fast = results[1]
    print(f"[4] lm, fastlmm and lmm tables in {out_dir} ({time.perf_counter() - t:.2f} s); FaST-LMM variance "
          f"ratio {fast['lbd']:.3f}")

    # 5. Does the trait need the mixed model? LRT of the mixed against the linear null model.
    use_lm, lrt, p, ll_lm = kelpra.gwas_lmm_lm_null_lrt_decision(y, cov, fast["ml0"])
    chosen = "lm" if use_lm else "lmm"
    print(f"[5] null models: LRT {lrt:.2f}, p {p:.3g}: the {'linear' if use_lm else 'mixed'} model is the one to read")

    res = np.genfromtxt(tables[chosen], delimiter="\t", names=True, dtype=None, encoding="utf-8")
    order = np.argsort(res["pwald"])[:10]
    causal_keys = {(str(chrom[i]), int(pos[i])) for i in causal}
    print(f"\ntop associations of the {chosen} table (* = planted causal marker)")
    print(f"{'chrom':>5} {'pos':>8} {'a0':>3} {'a1':>3} {'maf':>7} {'beta':>8} {'se':>7} {'pwald':>11}")
    for r in res[order]:
        mark = "*" if (str(r["chrom"]), int(r["pos"])) in causal_keys else " "
        print(f"{r['chrom']:>5} {r['pos']:>8} {r['allele0']:>3} {r['allele1']:>3} {r['maf']:7.4f} {r['beta']:8.4f} "
              f"{r['se']:7.4f} {r['pwald']:11.4e} {mark}")
    found = sum((str(r["chrom"]), int(r["pos"])) in causal_keys for r in res[order])
    print(f"\n{found} of the 8 planted markers are among the top 10; total {time.perf_counter() - t0:.2f} s")


if __name__ == "__main__":
    main()
