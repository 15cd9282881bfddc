"""Maximum-likelihood tree benchmark on the msprime set of bench_nj.py
(haploid genotypes written as nucleotides; 1,000 taxa x 5,000 sites by
default).

kelpra: `ml_newick_from_alignment_u8` in modes exact and approx at 2 and 8
threads. Peers: `FastTree -nt -nocat -nosupport` and `fasttreeMP` (the same
flags, 8 threads by OMP_NUM_THREADS); the ratio uses the faster of the two.
Both the exact tree and FastTree's are scored by `iqtree2 -m JC -te` (branch
lengths re-fitted by IQ-TREE) unless --no-iqtree. The engine's rate is the
number of nodes x sites per second of one full likelihood (from the test-only
module when it is built).

    PYTHONPATH=build/x python bench/bench_ml.py
    PYTHONPATH=build/x KELPRA_TESTMOD_DIR=build/x/testmod python bench/bench_ml.py --taxa 1000 --sites 5000

Prints seconds, peer time / kelpra time (above 1: kelpra is faster) and the
IQ-TREE log-likelihoods. Peers that are not installed are left out."""
import argparse
import glob
import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from bench_nj import simulate  # noqa: E402

import kelpra  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def testframe():
    dirs = [os.environ.get("KELPRA_TESTMOD_DIR", ""), os.path.join(os.path.dirname(kelpra.__file__), "testmod")]
    for d in dirs:
        if d and glob.glob(os.path.join(d, "kelpra_testframe*.so")):
            sys.path.insert(0, d)
            return importlib.import_module("kelpra_testframe")
    return None


def iqtree_lnl(tmp, phy, tree_text, name, threads):
    path = os.path.join(tmp, name + ".nwk")
    with open(path, "w") as f:
        f.write(tree_text.strip() + "\n")
    subprocess.run(["iqtree2", "-s", phy, "-m", "JC", "-te", path, "-nt", str(threads), "-pre",
                    os.path.join(tmp, name), "-quiet", "-redo"], check=True, capture_output=True)
    with open(os.path.join(tmp, name + ".iqtree")) as f:
        m = re.search(r"Log-likelihood of the tree:\s+(-?[0-9.]+)", f.read())
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taxa", type=int, default=1000)
    ap.add_argument("--sites", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--no-iqtree", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    args = ap.parse_args()
    n = args.taxa
    aln = simulate(n, args.sites, args.seed)
    ids = [f"T{i:05d}" for i in range(n)]
    print(f"== {n} taxa x {args.sites} sites ({len(set(map(bytes, aln)))} distinct rows)")
    tmp = tempfile.mkdtemp(prefix="bench_ml_")
    trees = {}
    secs = {}
    for mode in ("exact", "approx"):
        for th in (2, 8):
            t, text = timed(lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, threads=th, ml_mode=mode, max_taxa=n))
            secs[(mode, th)] = t
            trees[mode] = text
            print(f"kelpra {mode:6s} threads={th}: {t:.2f} s", flush=True)

    tf = testframe()
    if tf is not None:
        nodes, root = tf.ml_fx_start_tree(aln, ids)
        sites = list(range(args.sites))
        best = min(timed(lambda: tf.ml_fx_loglik(aln, nodes, root, sites, None, 1))[0] for _ in range(3))
        rate = len(nodes) * args.sites / best
        print(f"engine: ml_loglik over {len(nodes)} nodes x {args.sites} sites (serial below 16384 sites): "
              f"{best * 1e3:.1f} ms, {rate / 1e6:.1f} M node-sites/s")

    peers = {}
    fa = os.path.join(tmp, "aln.fa")
    with open(fa, "w") as f:
        for name, row in zip(ids, aln):
            f.write(f">{name}\n{row.tobytes().decode()}\n")
    if not args.no_peers:
        for exe, threads in (("FastTree", 1), ("fasttreeMP", 8)):
            if not shutil.which(exe):
                continue
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            t, proc = timed(lambda: subprocess.run([exe, "-nt", "-nocat", "-nosupport", "-quiet", fa], env=env,
                                                   capture_output=True, text=True, check=True))
            peers[exe] = t
            trees[exe] = proc.stdout
            print(f"{exe} -nt -nocat -nosupport (threads={threads}): {t:.2f} s", flush=True)
    if peers:
        fastest = min(peers.values())
        for (mode, th), t in secs.items():
            print(f"ratio fastest FastTree / kelpra {mode} threads={th}: {fastest / t:.2f}")

    if not args.no_iqtree and shutil.which("iqtree2"):
        phy = os.path.join(tmp, "aln.phy")
        with open(phy, "w") as f:
            f.write(f"{n} {args.sites}\n")
            for name, row in zip(ids, aln):
                f.write(f"{name} {row.tobytes().decode()}\n")
        for name in ("exact", "approx", "FastTree", "fasttreeMP"):
            if name in trees:
                print(f"IQ-TREE JC log-likelihood of the {name} tree: "
                      f"{iqtree_lnl(tmp, phy, trees[name], name, 8):.1f}", flush=True)
    # The bound of exact mode: up to 12 x 768 quick-site scores of ~4,097
    # sites along a path of ~15 nodes, 12 x 6 full likelihoods of 2n-1 nodes
    # x all sites, ~40 f64 operations and one logarithm per node and site.
    evals = 12 * 768 * 4097 * 15 + 12 * 6 * (2 * n - 1) * args.sites
    print(f"bound: about {evals / 1e9:.2f} G node-site steps in exact mode "
          f"(~{evals * 40 / 1e9:.0f} G flops plus one logarithm each)")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
