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
    PYTHONPATH=build/x python bench/bench_nj_fast.py --taxa 5000 --families rapidnj --repeats 3

--families keeps only the named kelpra families (exact is added for the RF
column); the ratios print where both sides were timed.

Prints best-of --repeats wall seconds with the process CPU seconds of that
run (all threads; FastTree's as a child), and ratios of both (above 1: the
first is slower). On a shared machine the CPU ratios are the steadier ones."""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_nj import jc_matrix, simulate  # noqa: E402

import kelpra  # noqa: E402


def timed(fn, repeats, child=False):
    """Best-of wall seconds and the CPU seconds of that run."""
    who = resource.RUSAGE_CHILDREN if child else resource.RUSAGE_SELF
    out = None
    for _ in range(repeats):
        r0 = resource.getrusage(who)
        t0 = time.perf_counter()
        fn()
        wall = time.perf_counter() - t0
        r1 = resource.getrusage(who)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        if out is None or wall < out[0]:
            out = (wall, cpu)
    return out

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
    ap.add_argument("--families", nargs="+", choices=FAMILIES, default=list(FAMILIES))
    ap.add_argument("--no-fasttree", action="store_true", help="skip the FastTree peer")
    args = ap.parse_args()
    families = [f for f in FAMILIES if f == "exact" or f in args.families]
    try:
        import skbio
    except ImportError:
        skbio = None
    fasttree = None if args.no_fasttree else (shutil.which("FastTree") or shutil.which("fasttree"))
    tmp = tempfile.mkdtemp(prefix="bench_nj_fast_")
    for idx, n in enumerate(args.taxa):
        aln = simulate(n, args.sites, args.seed)
        ids = [f"T{i:05d}" for i in range(n)]
        print(f"== {n} taxa x {args.sites} sites")
        times, texts = {}, {}
        for th in (2, 8):
            for fam in families:
                out = {}
                times[fam, th] = timed(lambda: out.setdefault(
                    "t", kelpra.nj_newick_from_alignment_u8(aln, ids, threads=th, max_taxa=n, nj_approx=fam)),
                    args.repeats)
                texts[fam, th] = out["t"]
            for fam in families:
                d = rf(texts[fam, th], texts["exact", th])
                w, c = times[fam, th]
                print(f"kelpra {fam:10s} threads={th}: {w:8.3f} s (cpu {c:8.3f} s)   RF to exact {d} of {2 * (n - 3)} "
                      f"({100 * d / (2 * (n - 3)):.2f}%)")
        if idx == 0:
            for fam in [f for f in ("rapidnj", "top-hits") if f in families]:
                one = kelpra.nj_newick_from_alignment_u8(aln, ids, threads=1, max_taxa=n, nj_approx=fam)
                same = one == texts[fam, 2] == texts[fam, 8]
                print(f"{fam}: threads 1, 2, 8 identical: {same}")
        peers = {}
        if skbio is not None:
            D = jc_matrix(aln)
            dm = skbio.DistanceMatrix(D, ids)
            peers["skbio nj (matrix only)"] = timed(lambda: skbio.tree.nj(dm), 1)
        if fasttree:
            fa = os.path.join(tmp, "a.fa")
            with open(fa, "w") as f:
                for name, row in zip(ids, aln):
                    f.write(f">{name}\n{row.tobytes().decode()}\n")
            peers["FastTree NJ"] = timed(lambda: subprocess.run(
                [fasttree, "-nt", "-noml", "-nome", "-nosupport", "-quiet", fa], check=True, capture_output=True), 1,
                child=True)
        for name, (w, c) in peers.items():
            print(f"{name}: {w:.3f} s (cpu {c:.3f} s)")

        def ratio(a, b):
            return f"{a[0] / b[0]:.2f} (cpu {a[1] / b[1]:.2f})"
        for th in (2, 8):
            if "rapidnj" in families:
                for name, t in peers.items():
                    print(f"ratio {name} / kelpra rapidnj t={th}: {ratio(t, times['rapidnj', th])}")
            if "top-hits" in families:
                print(f"ratio exact / top-hits t={th}: {ratio(times['exact', th], times['top-hits', th])} (goal >= 1.3)")
            for fam, goal in (("bionj-dist", "<= 1.3"), ("bionj-auto", "<= 2.6")):
                if fam in families:
                    print(f"ratio {fam} / exact t={th}: {ratio(times[fam, th], times['exact', th])} (goal {goal})")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
