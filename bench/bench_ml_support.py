"""Edge supports of ML trees on msprime haploid genotypes written as
nucleotides (fixed seeds), against FastTree (`-nt -nocat`).

--part shlike (1,000 taxa x 5,000 sites by default): the SH-like stage with
  bootstrap_niter=1000. kelpra: exact mode with and without
  support_mode="shlike" at 2 and 8 threads (the difference is the stage), and
  the stage alone on the final tree through the test-only module when it is
  built (set KELPRA_TESTMOD_DIR), with the resident-memory growth of the
  stage. FastTree: `-nome -mllen -intree kelpra.nwk` with and without
  `-nosupport` on the same tree (the difference is its SH-like stage).
  Prints the arithmetic bound of the resampling counts as well.
--part rank: FastTree's SH-like values on kelpra's own tree against kelpra's,
  Spearman rank correlation over the shared edges, by default and with
  KELPRA_ML_SHLIKE_FASTTREE_FORMULA=1.
--part rho (300 taxa by default): the same comparison for the default
  settings and with each default option of the SH-like stage off in turn
  (WEIGHTED, WINSOR, ADAPTIVE, RECHECK) and all four off, under both
  statistics; one tree and one FastTree run, every setting on that tree
  (through the test-only module when KELPRA_TESTMOD_DIR is set, else the
  driver). Prints rho and the mean support of each setting.
--part boot (200 taxa x 5,000 sites by default): seconds per bootstrap
  replicate (exact mode) against one `FastTree -nt -nocat -nosupport` run.

    PYTHONPATH=build/x KELPRA_TESTMOD_DIR=build/x/testmod python bench/bench_ml_support.py
    PYTHONPATH=build/x python bench/bench_ml_support.py --part rank --taxa 300
    PYTHONPATH=build/x KELPRA_TESTMOD_DIR=build/x/testmod python bench/bench_ml_support.py --part rho --taxa 1000

Ratios above 1 mean kelpra is faster. Timings are best of --repeats runs."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from bench_nj import simulate  # noqa: E402

import kelpra  # noqa: E402

FASTTREE = shutil.which("FastTree") or shutil.which("fasttree")


def best(fn, repeats):
    t, out = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        t.append(time.perf_counter() - t0)
    return min(t), out


def write_fasta(path, aln, ids):
    with open(path, "w") as f:
        for name, row in zip(ids, aln):
            f.write(">" + name + "\n" + bytes(row).decode() + "\n")


def fasttree(args, fasta, repeats):
    cmd = [FASTTREE, "-nt", "-nocat", "-quiet", *args, fasta]
    return best(lambda: subprocess.run(cmd, check=True, capture_output=True, text=True).stdout, repeats)


def vm_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def splits_with_labels(text, ids):
    """Canonical split (smaller side, ties by sorted names) -> label (float or
    None) for every internal node that is not the root."""
    tokens = re.findall(r"'[^']*'|[(),:;]|[^(),:;]+", text.strip())
    everyone = frozenset(ids)
    out, stack, pos = {}, [], 0
    while pos < len(tokens):
        tok = tokens[pos]
        if tok == "(":
            stack.append(set())
        elif tok == ")":
            below = frozenset(stack.pop())
            label = None
            if pos + 1 < len(tokens) and tokens[pos + 1] not in ":,);":
                label = float(tokens[pos + 1])
                pos += 1
            if stack:
                stack[-1] |= below
                other = everyone - below
                if len(below) > 1 and len(other) > 1:
                    key = min((len(below), sorted(below)), (len(other), sorted(other)))
                    out[tuple(key[1])] = label
        elif tok == ":":
            pos += 1
        elif tok not in ",;":
            stack[-1].add(tok)
        pos += 1
    return out


def testframe():
    d = os.environ.get("KELPRA_TESTMOD_DIR")
    if not d:
        return None
    sys.path.insert(0, d)
    try:
        import kelpra_testframe
        return kelpra_testframe
    except ImportError:
        return None


def part_shlike(a, tmp):
    aln = simulate(a.taxa, a.sites, a.seed)
    ids = [f"t{i}" for i in range(a.taxa)]
    n = a.taxa
    print(f"SH-like stage: {n} taxa x {a.sites} sites, bootstrap_niter={a.niter}")
    plain_text = None
    stage = {}
    for th in (2, 8):
        t_plain, plain_text = best(lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, threads=th), a.repeats)
        t_sh, sh_text = best(lambda: kelpra.ml_newick_from_alignment_u8(
            aln, ids, threads=th, bootstrap_niter=a.niter, support_mode="shlike"), a.repeats)
        stage[th] = t_sh - t_plain
        print(f"  kelpra threads={th}: exact {t_plain:.2f} s, exact+shlike {t_sh:.2f} s, difference {stage[th]:.2f} s")
    direct = {}
    if testframe() is not None:
        # The stage alone on the final tree, each thread count in a fresh
        # process so that the high-water mark belongs to the stage.
        np.save(os.path.join(tmp, "aln.npy"), aln)
        with open(os.path.join(tmp, "plain.nwk"), "w") as f:
            f.write(plain_text)
        for th in (1, 2, 8):
            out = subprocess.run([sys.executable, __file__, "--stage-child", tmp, "--niter", str(a.niter),
                                  "--threads", str(th), "--repeats", str(a.repeats)],
                                 check=True, capture_output=True, text=True).stdout.split()
            direct[th], grow = float(out[0]), float(out[1])
            print(f"  kelpra stage alone threads={th}: {direct[th]:.3f} s, resident growth {grow:.1f} MiB")
    V = 2 * n - 1
    C = min(max(64, (112 << 20) // (72 * V)), min(max(a.sites, 256), 2048), a.sites)
    rows = round(1.35 * a.niter)
    adds = (n - 2) * rows * C * 2
    print(f"  cache: {C} sites; partials+scales+outer {36 * V * C / 2**20:.1f} MiB of the 112 MiB budget;"
          f" bound {n - 2} edges x {rows} rows x {C} draws x 2 adds = {adds:.2e}")
    if FASTTREE:
        tree_path = os.path.join(tmp, "kelpra.nwk")
        with open(tree_path, "w") as f:
            f.write(plain_text + "\n")
        fasta = os.path.join(tmp, "aln.fa")
        write_fasta(fasta, aln, ids)
        fixed = ["-nome", "-mllen", "-intree", tree_path]
        t_ns, _ = fasttree(fixed + ["-nosupport"], fasta, a.repeats)
        t_s, _ = fasttree(fixed, fasta, a.repeats)
        ft = t_s - t_ns
        print(f"  FastTree (1 thread) on kelpra's tree: -nosupport {t_ns:.2f} s, with SH-like {t_s:.2f} s,"
              f" stage {ft:.2f} s")
        for th in (2, 8):
            line = f"  ratio FastTree stage / kelpra stage at {th} threads: difference {ft / stage[th]:.1f}x"
            if th in direct:
                line += f", stage alone {ft / direct[th]:.1f}x"
            print(line)


def part_rank(a, tmp):
    from scipy.stats import spearmanr
    aln = simulate(a.taxa, a.sites, a.seed)
    ids = [f"t{i}" for i in range(a.taxa)]
    print(f"rank correlation with FastTree's SH-like values on kelpra's tree: {a.taxa} taxa x {a.sites} sites")
    if not FASTTREE:
        print("  FastTree not installed")
        return
    texts = {}
    for formula in ("0", "1"):
        os.environ["KELPRA_ML_SHLIKE_FASTTREE_FORMULA"] = formula
        texts[formula] = kelpra.ml_newick_from_alignment_u8(aln, ids, threads=a.threads, bootstrap_niter=a.niter,
                                                            support_mode="shlike")
    os.environ.pop("KELPRA_ML_SHLIKE_FASTTREE_FORMULA", None)
    plain = re.sub(r"\)[0-9.]+:", "):", texts["0"])
    theirs = fasttree_on_tree(plain, aln, ids, tmp)
    for formula, name in (("0", "default (win count)"), ("1", "KELPRA_ML_SHLIKE_FASTTREE_FORMULA=1")):
        ours = splits_with_labels(texts[formula], ids)
        keys = [k for k in ours if ours[k] is not None and theirs.get(k) is not None]
        x = np.array([ours[k] for k in keys])
        y = np.array([theirs[k] for k in keys])
        rho = spearmanr(x, y).statistic
        print(f"  {name}: {len(keys)} shared edges, Spearman rho {rho:.3f}, mean kelpra {x.mean():.3f},"
              f" mean FastTree {y.mean():.3f}, mean |diff| {np.abs(x - y).mean():.3f}")

def fasttree_on_tree(plain, aln, ids, tmp):
    """FastTree's SH-like values on the given topology, by split."""
    tree_path = os.path.join(tmp, "kelpra.nwk")
    with open(tree_path, "w") as f:
        f.write(plain + "\n")
    fasta = os.path.join(tmp, "aln.fa")
    write_fasta(fasta, aln, ids)
    _, out = fasttree(["-nome", "-mllen", "-intree", tree_path], fasta, 1)
    return splits_with_labels(out, ids)


def spearman_line(name, ours, theirs):
    from scipy.stats import spearmanr
    keys = [k for k in ours if ours[k] is not None and theirs.get(k) is not None]
    x = np.array([ours[k] for k in keys])
    y = np.array([theirs[k] for k in keys])
    rho = spearmanr(x, y).statistic
    print(f"  {name:<34} {len(keys):5d} {rho:7.3f} {x.mean():7.3f} {y.mean():7.3f} {np.abs(x - y).mean():7.3f}",
          flush=True)
    return rho


def with_env(values, fn):
    saved = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        return fn()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def part_rho(a, tmp):
    aln = simulate(a.taxa, a.sites, a.seed)
    ids = [f"t{i}" for i in range(a.taxa)]
    print(f"rank correlation with FastTree's SH-like values on kelpra's tree, by setting: {a.taxa} taxa x"
          f" {a.sites} sites, bootstrap_niter={a.niter}")
    if not FASTTREE:
        print("  FastTree not installed")
        return
    plain = kelpra.ml_newick_from_alignment_u8(aln, ids, threads=a.threads)
    theirs = fasttree_on_tree(plain, aln, ids, tmp)
    tf = testframe()
    if tf is not None:
        from tests.stats.mltree import mlref
        nodes, root = mlref.read_newick(plain, ids)

        def supports():
            vals = tf.mls_fx_shlike(aln, nodes, root, a.niter, threads=a.threads)
            return splits_of_nodes(nodes, root, vals, ids)
        print("  route: the SH-like stage on the printed tree (test-only module)")
    else:
        def supports():
            return splits_with_labels(kelpra.ml_newick_from_alignment_u8(
                aln, ids, threads=a.threads, bootstrap_niter=a.niter, support_mode="shlike"), ids)
        print("  route: the driver")
    print(f"  {'setting':<34} {'edges':>5} {'rho':>7} {'mean':>7} {'FT mean':>7} {'|diff|':>7}")
    options = ("WEIGHTED", "WINSOR", "ADAPTIVE", "RECHECK")
    for formula in ("0", "1"):
        stat = "win count" if formula == "0" else "centred"
        base = {"KELPRA_ML_SHLIKE_FASTTREE_FORMULA": formula}
        spearman_line(f"{stat}: defaults", with_env(base, supports), theirs)
        for k in options:
            spearman_line(f"{stat}: {k}=0", with_env(dict(base, **{"KELPRA_ML_SHLIKE_" + k: "0"}), supports),
                          theirs)
        off = dict(base, **{"KELPRA_ML_SHLIKE_" + k: "0" for k in options})
        spearman_line(f"{stat}: all four off", with_env(off, supports), theirs)


def splits_of_nodes(nodes, root, values, ids):
    """Canonical split -> value for every non-root internal node of a
    (nodes, root) tree."""
    below = {}
    order, stack = [], [root]
    while stack:
        v = stack.pop()
        order.append(v)
        if nodes[v][1] is not None:
            stack += [nodes[v][1], nodes[v][2]]
    for v in reversed(order):
        below[v] = frozenset([ids[nodes[v][3]]]) if nodes[v][1] is None else below[nodes[v][1]] | below[nodes[v][2]]
    everyone = frozenset(ids)
    out = {}
    for v in order:
        if v == root or nodes[v][1] is None:
            continue
        side, other = below[v], everyone - below[v]
        if len(side) > 1 and len(other) > 1:
            key = min((len(side), sorted(side)), (len(other), sorted(other)))
            out[tuple(key[1])] = values[v]
    return out


def part_boot(a, tmp):
    aln = simulate(a.taxa, a.sites, a.seed)
    ids = [f"t{i}" for i in range(a.taxa)]
    print(f"bootstrap: {a.taxa} taxa x {a.sites} sites, {a.boot} replicates, threads={a.threads}")
    t_plain, _ = best(lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, threads=a.threads), a.repeats)
    t_boot, _ = best(lambda: kelpra.ml_newick_from_alignment_u8(aln, ids, threads=a.threads,
                                                                 bootstrap_niter=a.boot), a.repeats)
    per = (t_boot - t_plain) / a.boot
    print(f"  kelpra: exact {t_plain:.2f} s, with {a.boot} replicates {t_boot:.2f} s, {per:.2f} s per replicate")
    if FASTTREE:
        fasta = os.path.join(tmp, "aln.fa")
        write_fasta(fasta, aln, ids)
        t_ft, _ = fasttree(["-nosupport"], fasta, a.repeats)
        print(f"  FastTree -nt -nocat -nosupport (1 thread): {t_ft:.2f} s; ratio FastTree run / kelpra replicate"
              f" {t_ft / per:.2f}x")


def stage_child(a):
    """Seconds of the SH-like stage on a saved alignment and tree, and the
    growth of the resident high-water mark over the level before it."""
    from tests.stats.mltree import mlref
    tf = testframe()
    aln = np.load(os.path.join(a.stage_child, "aln.npy"))
    ids = [f"t{i}" for i in range(aln.shape[0])]
    with open(os.path.join(a.stage_child, "plain.nwk")) as f:
        nodes, root = mlref.read_newick(f.read(), ids)
    base = vm_kib("VmRSS")
    if not reset_peak():
        base = vm_kib("VmHWM")
    t, _ = best(lambda: tf.mls_fx_shlike(aln, nodes, root, a.niter, threads=a.threads), a.repeats)
    print(t, (vm_kib("VmHWM") - base) / 1024)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage-child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--part", choices=["shlike", "rank", "rho", "boot", "all"], default="all")
    ap.add_argument("--taxa", type=int, default=None)
    ap.add_argument("--sites", type=int, default=5000)
    ap.add_argument("--niter", type=int, default=1000)
    ap.add_argument("--boot", type=int, default=5)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    if a.stage_child:
        return stage_child(a)
    taxa = a.taxa
    with tempfile.TemporaryDirectory() as tmp:
        for part, default_taxa, fn in (("shlike", 1000, part_shlike), ("rank", 300, part_rank),
                                       ("rho", 300, part_rho), ("boot", 200, part_boot)):
            if a.part == part or (a.part == "all" and part != "rho"):  # rho: a diagnostic sweep
                a.taxa = taxa or default_taxa
                fn(a, tmp)


if __name__ == "__main__":
    main()
