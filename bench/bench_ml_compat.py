"""Compatibility ML search benchmark on the msprime set of bench_nj.py
(1,000 taxa x 5,000 sites by default).

kelpra: `ml_newick_from_alignment_u8(ml_mode="compat")` without supports and
with `support_mode="shlike", bootstrap_niter=1000`, at 2 and 8 threads.
Peers: `FastTree -nt -nosupport` and `FastTree -nt` (SH-like supports), each
also as `fasttreeMP` at 8 threads; a ratio uses the faster of the two. The
compat tree and FastTree's default tree are scored by `iqtree2 -m JC -te`
and `-m JC+G4 -te` (lengths re-fitted by IQ-TREE) unless --no-iqtree.

    PYTHONPATH=build/x python bench/bench_ml_compat.py
    PYTHONPATH=build/x python bench/bench_ml_compat.py --taxa 300 --no-supports \\
        --set ME_ROUNDS=4 --set SPR_ROUNDS=2
    PYTHONPATH=build/x python bench/bench_ml_compat.py --no-peers --baseline ../main/build/x

--set KEY=VALUE puts KELPRA_ML_COMPAT_KEY=VALUE in the environment of the
kelpra runs (repeatable), to see what other settings cost and gain.
--baseline DIR runs the same kelpra calls with another build (a directory
holding kelpra*.so, e.g. main's build/x) in a child process, right after each
run of this one, and prints baseline / this build for wall and CPU seconds
and whether the two trees are the same text.
Prints seconds, peer time / kelpra time (above 1: kelpra is faster) and the
IQ-TREE log-likelihoods. Peers that are not installed are left out."""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from bench_nj import simulate  # noqa: E402

import kelpra  # noqa: E402


CPU = {}


def cpu_seconds(who):
    r = resource.getrusage(who)
    return r.ru_utime + r.ru_stime


def timed(fn, tag=None):
    """Wall seconds and result; the process CPU seconds (this process and
    its children) of the call go to CPU[tag]: on a busy machine they say
    more than the wall time."""
    c0 = cpu_seconds(resource.RUSAGE_SELF) + cpu_seconds(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    out = fn()
    t = time.perf_counter() - t0
    if tag is not None:
        CPU[tag] = cpu_seconds(resource.RUSAGE_SELF) + cpu_seconds(resource.RUSAGE_CHILDREN) - c0
    return t, out


def iqtree_lnl(tmp, phy, tree_text, name, model, threads):
    tag = f"{name}_{model.replace('+', '_')}"
    path = os.path.join(tmp, tag + ".nwk")
    with open(path, "w") as f:
        f.write(tree_text.strip() + "\n")
    subprocess.run(["iqtree2", "-s", phy, "-m", model, "-te", path, "-nt", str(threads), "-pre",
                    os.path.join(tmp, tag), "-quiet", "-redo"], check=True, capture_output=True)
    with open(os.path.join(tmp, tag + ".iqtree")) as f:
        m = re.search(r"Log-likelihood of the tree:\s+(-?[0-9.]+)", f.read())
    return float(m.group(1))


BASELINE_CALL = """
import sys, numpy as np, kelpra
aln = np.load(sys.argv[1]); n = int(sys.argv[2])
kw = eval(sys.argv[4])
text = kelpra.ml_newick_from_alignment_u8(aln, [f"T{i:05d}" for i in range(n)], threads=int(sys.argv[3]),
                                          ml_mode="compat", max_taxa=n, **kw)
sys.stdout.write(text)
"""


def baseline_run(build, tmp, n, threads, kw):
    """Wall and CPU seconds (child process, interpreter start included) and
    the tree of the same call with the build in `build`."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    t, proc = timed(lambda: subprocess.run([sys.executable, "-c", BASELINE_CALL, os.path.join(tmp, "aln.npy"),
                                            str(n), str(threads), repr(kw)], env=env, capture_output=True,
                                           text=True, check=True), "baseline")
    return t, CPU["baseline"], proc.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--taxa", type=int, default=1000)
    ap.add_argument("--sites", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--threads", default="2,8")
    ap.add_argument("--no-supports", action="store_true")
    ap.add_argument("--no-iqtree", action="store_true")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    ap.add_argument("--baseline", metavar="DIR")
    args = ap.parse_args()
    for kv in args.set:
        k, v = kv.split("=", 1)
        os.environ["KELPRA_ML_COMPAT_" + k] = v
    n = args.taxa
    aln = simulate(n, args.sites, args.seed)
    ids = [f"T{i:05d}" for i in range(n)]
    print(f"== {n} taxa x {args.sites} sites ({len(set(map(bytes, aln)))} distinct rows); settings {args.set}")
    tmp = tempfile.mkdtemp(prefix="bench_mlc_")
    if args.baseline:
        import numpy as np
        np.save(os.path.join(tmp, "aln.npy"), np.asarray(aln))
    trees, secs = {}, {}
    runs = [("compat", {})]
    if not args.no_supports:
        runs.append(("compat+shlike", {"support_mode": "shlike", "bootstrap_niter": 1000}))
    for name, kw in runs:
        for th in (int(x) for x in args.threads.split(",")):
            t, text = timed(lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, threads=th, ml_mode="compat",
                                                                       max_taxa=n, **kw), (name, th))
            secs[(name, th)] = t
            trees[name] = text
            print(f"kelpra {name:14s} threads={th}: {t:.2f} s (CPU {CPU[name, th]:.1f} s)", flush=True)
            if args.baseline:
                tb, tb_cpu, text_b = baseline_run(args.baseline, tmp, n, th, kw)
                print(f"  baseline {name:12s} threads={th}: {tb:.2f} s (CPU {tb_cpu:.1f} s); baseline / this: "
                      f"wall {tb / t:.2f}, CPU {tb_cpu / CPU[name, th]:.2f}; same tree: {text_b == text}",
                      flush=True)

    fa = os.path.join(tmp, "aln.fa")
    with open(fa, "w") as f:
        for name, row in zip(ids, aln):
            f.write(f">{name}\n{row.tobytes().decode()}\n")
    peers = {}
    if not args.no_peers:
        flavours = [("nosupport", ["-nosupport"])]
        if not args.no_supports:
            flavours.append(("shlike", []))
        for flavour, extra in flavours:
            for exe, threads in (("FastTree", 1), ("fasttreeMP", 8)):
                if not shutil.which(exe):
                    continue
                env = dict(os.environ, OMP_NUM_THREADS=str(threads))
                t, proc = timed(lambda: subprocess.run([exe, "-nt", "-quiet", *extra, fa], env=env,
                                                       capture_output=True, text=True, check=True), exe)
                peers.setdefault(flavour, []).append(t)
                trees.setdefault(f"FastTree {flavour}", proc.stdout)
                print(f"{exe} -nt {' '.join(extra)} (threads={threads}): {t:.2f} s (CPU {CPU[exe]:.1f} s)",
                      flush=True)
    for (name, th), t in secs.items():
        flavour = "shlike" if "shlike" in name else "nosupport"
        if flavour in peers:
            print(f"ratio fastest FastTree ({flavour}) / kelpra {name} threads={th}: {min(peers[flavour]) / t:.2f}")

    if not args.no_iqtree and shutil.which("iqtree2"):
        phy = os.path.join(tmp, "aln.phy")
        with open(phy, "w") as f:
            f.write(f"{n} {args.sites}\n")
            for name, row in zip(ids, aln):
                f.write(f"{name} {row.tobytes().decode()}\n")
        for model in ("JC", "JC+G4"):
            for name in ("compat", "FastTree nosupport"):
                if name in trees:
                    lnl = iqtree_lnl(tmp, phy, trees[name], name.replace(" ", "_"), model, 8)
                    print(f"IQ-TREE {model} log-likelihood of the {name} tree: {lnl:.1f}", flush=True)
    # The bound: 21 CAT reassignments over 2,048 sites x 20 categories x 2n
    # nodes (~60 flops each) plus per ML round one cache and up pass over
    # 2,048 sites, 512 quartet scores of 75 evaluations over 2,048 sites and
    # one whole-tree likelihood.
    rounds = 20 if n > 512 else 2 * max(1, (n - 1).bit_length())
    cat = 21 * 2048 * 20 * 2 * n * 60
    quartets = rounds * min(512, n - 3) * 75 * 2048 * 25
    whole = rounds * 2 * n * args.sites * 40
    print(f"bound: CAT {cat / 1e9:.0f} G flops, quartet scores {quartets / 1e9:.0f} G flops "
          f"(one logarithm per 25), whole-tree likelihoods {whole / 1e9:.0f} G flops")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
