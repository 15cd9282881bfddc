"""NJ on the lower-triangular store for large sample sets: msprime
alignments (the simulation of bench_nj.py, fixed seeds) of 5,000 and 10,000
taxa x 5,000 sites, `max_taxa` raised.

kelpra `nj_newick_from_alignment_u8` with nj_approx lazyq, rapid-core (fast)
and rapid-core (KELPRA_RAPID_CORE_MODE=accurate) at 2 and 8 threads, against
kelpra's rapidnj and exact (first size only) and `skbio.tree.nj` on the
precomputed JC matrix (matrix only, first size only: it grows about as n^3).
Each kelpra line carries the unrooted Robinson-Foulds distance to kelpra's
exact tree (first size) and the peak resident memory the call added, beside
the floor it should stay within 1.25x of: the packed store (n(n-1)/2 doubles
for lazy-Q, (2n-1)(2n-2)/2 for the rapid core) plus the alignment and the
taxon profiles. Each call runs in a fresh process (peak memory from VmHWM).

    PYTHONPATH=build/x python bench/bench_nj_large.py
    PYTHONPATH=build/x python bench/bench_nj_large.py --taxa 5000 --no-skbio
    PYTHONPATH=build/x python bench/bench_nj_large.py --check 1000 3000

--check runs every rapid-core mode and lazy-Q with defaults on trees
simulated along a random tree: RF to exact, and whether threads 1, 2 and 8
and the profile line leave the text unchanged.

Prints seconds and ratios (skbio time / kelpra time: above 1, kelpra is
faster)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

CHILD = r"""
import json, os, sys, time
import numpy as np
import kelpra
aln = np.load(sys.argv[1])
fam, threads, out = sys.argv[2], int(sys.argv[3]), sys.argv[4]
ids = [f"T{i:05d}" for i in range(aln.shape[0])]
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:  # reset the peak to the current level
    f.write("5")
base = status("VmRSS:")
t0 = time.perf_counter()
text = kelpra.nj_newick_from_alignment_u8(aln, ids, threads=threads, max_taxa=aln.shape[0], nj_approx=fam)
secs = time.perf_counter() - t0
peak = status("VmHWM:")
with open(out, "w") as f:
    f.write(text)
print(json.dumps({"secs": secs, "peak": peak - base}))
"""


def run_child(path, fam, threads, env_extra, tmp):
    out = os.path.join(tmp, "tree.nwk")
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KELPRA_RAPID_") or k.startswith("KELPRA_LT_"):
            del env[k]
    # The call uses no BLAS; idle BLAS worker threads only add noise.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env.update(env_extra)
    r = subprocess.run([sys.executable, "-c", CHILD, path, fam, str(threads), out], env=env, check=True,
                       capture_output=True, text=True)
    res = json.loads(r.stdout.strip().splitlines()[-1])
    with open(out) as f:
        res["text"] = f.read()
    return res


def rf(a, b, collapse=False):
    """Unrooted Robinson-Foulds distance; with collapse, edges of zero
    length are contracted first (on alignments with identical rows many
    pairs tie in Q, and which of the tied pairs joins first only reshuffles
    zero-length edges)."""
    import dendropy
    from dendropy.calculate import treecompare
    tns = dendropy.TaxonNamespace()
    ta, tb = (dendropy.Tree.get(data=t, schema="newick", taxon_namespace=tns, rooting="force-unrooted",
                                preserve_underscores=True) for t in (a, b))
    if collapse:
        for t in (ta, tb):
            t.collapse_unweighted_edges(threshold=1e-12)
    ta.encode_bipartitions()
    tb.encode_bipartitions()
    return treecompare.symmetric_difference(ta, tb)


def floor_bytes(n, sites, rapid):
    cells = (2 * n - 1) * (2 * n - 2) // 2 if rapid else n * (n - 1) // 2
    words = (sites + 63) // 64
    return cells * 8 + n * sites + n * 4 * words * 8


KELPRA_RUNS = [
    ("lazyq", "lazyq", {}),
    ("rapid-core fast", "rapid-core", {}),
    ("rapid-core accurate", "rapid-core", {"KELPRA_RAPID_CORE_MODE": "accurate"}),
]


def bench(args):
    from bench_nj import jc_matrix, simulate
    tmp = tempfile.mkdtemp(prefix="bench_nj_large_")
    for idx, n in enumerate(args.taxa):
        aln = simulate(n, args.sites, args.seed)
        path = os.path.join(tmp, f"aln{n}.npy")
        np.save(path, aln)
        print(f"== {n} taxa x {args.sites} sites")
        first = idx == 0 and not args.no_peers
        ref = {}
        if first:
            for th in (2, 8):
                for fam in ("exact", "rapidnj"):
                    r = run_child(path, fam, th, {}, tmp)
                    ref[fam, th] = r
                    line = f"kelpra {fam:20s} threads={th}: {r['secs']:8.3f} s  peak +{r['peak'] / 2**20:7.0f} MB"
                    if fam == "rapidnj":
                        d = rf(r["text"], ref["exact", th]["text"])
                        dc = rf(r["text"], ref["exact", th]["text"], collapse=True)
                        line += f"  RF to exact {d}, {dc} without zero-length edges"
                    print(line, flush=True)
        skbio_secs = None
        if first and not args.no_skbio and not args.no_peers:
            try:
                import skbio
                D = jc_matrix(aln)
                dm = skbio.DistanceMatrix(D, [f"T{i:05d}" for i in range(n)])
                t0 = time.perf_counter()
                skbio.tree.nj(dm)
                skbio_secs = time.perf_counter() - t0
                del D, dm
                print(f"skbio.tree.nj (JC matrix only): {skbio_secs:.3f} s", flush=True)
            except ImportError:
                pass
        for th in (2, 8):
            for name, fam, env in KELPRA_RUNS:
                r = run_child(path, fam, th, env, tmp)
                floor = floor_bytes(n, args.sites, fam == "rapid-core")
                line = (f"kelpra {name:20s} threads={th}: {r['secs']:8.3f} s  peak +{r['peak'] / 2**20:7.0f} MB "
                        f"= {r['peak'] / floor:.2f} x floor {floor / 2**20:.0f} MB")
                if first:
                    d = rf(r["text"], ref["exact", th]["text"])
                    dc = rf(r["text"], ref["exact", th]["text"], collapse=True)
                    line += (f"  RF to exact {d} of {2 * (n - 3)} ({100 * d / (2 * (n - 3)):.2f}%),"
                             f" {dc} without zero-length edges")
                if skbio_secs is not None:
                    line += f"  skbio/kelpra {skbio_secs / r['secs']:.1f}"
                if first:
                    line += (f"  exact/kelpra {ref['exact', th]['secs'] / r['secs']:.1f}"
                             f"  rapidnj/kelpra {ref['rapidnj', th]['secs'] / r['secs']:.1f}")
                print(line, flush=True)
            if skbio_secs is not None:
                print(f"goal: skbio / rapid-core fast at threads={th} >= {20 if th == 8 else 10}")
        os.remove(path)


def check(args):
    sys.path.insert(0, os.path.join(HERE, ".."))
    from tests.stats.tree.test_nj_fast import simulate
    import kelpra
    for n in args.check:
        aln = simulate(n, 1000, n)
        ids = [f"x{i}" for i in range(n)]
        exact = kelpra.nj_newick_from_alignment_u8(aln, ids, max_taxa=n, threads=8)
        for mode in ("lazyq", "fast", "lowmem", "hybrid", "accurate"):
            fam = "lazyq" if mode == "lazyq" else "rapid-core"
            os.environ.pop("KELPRA_RAPID_CORE_PROFILE", None)
            if fam == "rapid-core":
                os.environ["KELPRA_RAPID_CORE_MODE"] = mode
            texts = {kelpra.nj_newick_from_alignment_u8(aln, ids, max_taxa=n, threads=t, nj_approx=fam)
                     for t in (1, 2, 8)}
            os.environ["KELPRA_RAPID_CORE_PROFILE"] = "1"
            texts.add(kelpra.nj_newick_from_alignment_u8(aln, ids, max_taxa=n, threads=8, nj_approx=fam))
            os.environ.pop("KELPRA_RAPID_CORE_PROFILE", None)
            t = sorted(texts)[0]
            d = rf(t, exact)
            print(f"{n} taxa {mode:9s}: one text for threads 1/2/8 and profile: {len(texts) == 1}  "
                  f"RF to exact {d} of {2 * (n - 3)} ({100 * d / (2 * (n - 3)):.2f}%)", flush=True)
        os.environ.pop("KELPRA_RAPID_CORE_MODE", None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taxa", type=int, nargs="+", default=[5000, 10000])
    ap.add_argument("--sites", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--no-skbio", action="store_true")
    ap.add_argument("--no-peers", action="store_true", help="skip exact, rapidnj and skbio")
    ap.add_argument("--check", type=int, nargs="*")
    args = ap.parse_args()
    if args.check:
        check(args)
    else:
        bench(args)


if __name__ == "__main__":
    main()
