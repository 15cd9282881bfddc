"""Faster and variance-weighted NJ families on the msprime alignments of
bench_nj.py (fixed seeds): 2,000 taxa (default max_taxa) and 5,000 taxa
(max_taxa raised) x 5,000 sites.

kelpra `nj_newick_from_alignment_u8` with nj_approx rapidnj, top-hits,
bionj-dist, bionj-auto and exact at 2 and 8 threads (JC69 distances
included), against `skbio.tree.nj` on the precomputed JC matrix (matrix
only) and `FastTree -nt -noml -nome -nosupport` (its own top-hits NJ,
distances included) where installed. Each kelpra line carries the unrooted
Robinson-Foulds distance to kelpra's exact tree at the same thread count,
and the run checks that threads 1, 2 and 8 give the same text for the
approximate families at the first size.

    PYTHONPATH=build/x python bench/bench_nj_fast.py
    PYTHONPATH=build/x python bench/bench_nj_fast.py --taxa 2000 --repeats 1

Prints best-of --repeats seconds and ratios (above 1: the first is slower)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from bench_nj import best, jc_matrix, simulate  # noqa: E402

import kelpra  # noqa: E402

FAMILIES = ("exact", "rapidnj", "top-hits", "bionj-dist", "bionj-auto")


def rf(a, b):
    import dendropy
    from dendropy.calculate import treecompare
    tns = dendropy.TaxonNamespace()
    ta, tb = (dendropy.Tree.get(data=t, schema="newick", taxon_namespace=tns, rooting="force-unrooted")
              for t in (a, b))
    ta.encode_bipartitions()
    tb.encode_bipartitions()
    return treecompare.symmetric_difference(ta, tb)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taxa", type=int, nargs="+", default=[2000, 5000])
    ap.add_argument("--sites", type=int, default=5000)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()
    try:
        import skbio
    except ImportError:
        skbio = None
    fasttree = shutil.which("FastTree") or shutil.which("fasttree")
    tmp = tempfile.mkdtemp(prefix="bench_nj_fast_")
    for idx, n in enumerate(args.taxa):
        aln = simulate(n, args.sites, args.seed)
        ids = [f"T{i:05d}" for i in range(n)]
        print(f"== {n} taxa x {args.sites} sites")
        times, texts = {}, {}
        for th in (2, 8):
            for fam in FAMILIES:
                out = {}
                times[fam, th] = best(lambda: out.setdefault(
                    "t", kelpra.nj_newick_from_alignment_u8(aln, ids, threads=th, max_taxa=n, nj_approx=fam)),
                    args.repeats)
                texts[fam, th] = out["t"]
            for fam in FAMILIES:
                d = rf(texts[fam, th], texts["exact", th])
                print(f"kelpra {fam:10s} threads={th}: {times[fam, th]:8.3f} s   RF to exact {d} of {2 * (n - 3)} "
                      f"({100 * d / (2 * (n - 3)):.2f}%)")
        if idx == 0:
            for fam in ("rapidnj", "top-hits"):
                one = kelpra.nj_newick_from_alignment_u8(aln, ids, threads=1, max_taxa=n, nj_approx=fam)
                same = one == texts[fam, 2] == texts[fam, 8]
                print(f"{fam}: threads 1, 2, 8 identical: {same}")
        peers = {}
        if skbio is not None:
            D = jc_matrix(aln)
            dm = skbio.DistanceMatrix(D, ids)
            peers["skbio nj (matrix only)"] = best(lambda: skbio.tree.nj(dm), 1)
        if fasttree:
            fa = os.path.join(tmp, "a.fa")
            with open(fa, "w") as f:
                for name, row in zip(ids, aln):
                    f.write(f">{name}\n{row.tobytes().decode()}\n")
            peers["FastTree NJ"] = best(lambda: subprocess.run(
                [fasttree, "-nt", "-noml", "-nome", "-nosupport", "-quiet", fa], check=True, capture_output=True), 1)
        for name, t in peers.items():
            print(f"{name}: {t:.3f} s")
        for th in (2, 8):
            for name, t in peers.items():
                print(f"ratio {name} / kelpra rapidnj t={th}: {t / times['rapidnj', th]:.2f}")
            print(f"ratio exact / top-hits t={th}: {times['exact', th] / times['top-hits', th]:.2f} (goal >= 1.3)")
            print(f"ratio bionj-dist / exact t={th}: {times['bionj-dist', th] / times['exact', th]:.2f} (goal <= 1.3)")
            print(f"ratio bionj-auto / exact t={th}: {times['bionj-auto', th] / times['exact', th]:.2f} (goal <= 2.6)")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
