"""Feature-score benchmark: kelpra's tree-ensemble importances against
scikit-learn's random forest, and its univariate scores against NumPy forms.

    PYTHONPATH=build/x python bench/bench_feature_scores.py
    PYTHONPATH=build/x python bench/bench_feature_scores.py --features 2000 --trees 50
    PYTHONPATH=build/x python bench/bench_feature_scores.py --only univariate --repeat 20

Data: --samples samples x --features 0/1 features (int8, feature-major as
kelpra takes them; each feature with its own frequency), ten planted
features driving a binary response through a logistic model.

Trees: --trees trees of depth 5, round(sqrt(m)) candidates per node,
bootstrap, in fresh processes under `taskset -c 0-1` and `taskset -c 0-7`
(kelpra's process-wide pool takes the allowed processors), against
RandomForestClassifier(n_estimators, max_depth=5, max_features="sqrt",
n_jobs=N).fit(X, y).feature_importances_ on the same processors (the same
kind of tree on 0/1 features; X is samples x features). Each side is timed
after one small warm-up call; best of --repeat runs.

Univariate: corr, mcc, mean_diff and fisher under `taskset -c 0` (kelpra
runs them on the calling thread) against NumPy forms on one BLAS thread:
the presence matrix cast to float64 and matrix-vector products for the
group sums, then the same formulas. Both sides are checked to agree.

Printed: each time and the ratio baseline / kelpra (above 1: kelpra is
faster)."""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def make_data(n, m, seed=3):
    rng = np.random.default_rng(seed)
    x = (rng.random((m, n), dtype=np.float32) < rng.uniform(0.1, 0.9, size=(m, 1)).astype(np.float32)).astype(np.int8)
    informative = rng.choice(m, 10, replace=False)
    lin = (np.linspace(0.6, 2.0, 10)[:, None] * (x[informative] - x[informative].mean(1, keepdims=True))).sum(0)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * lin))).astype(np.float64)
    return x, y


def best_time(fn, repeat):
    best = float("inf")
    out = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def numpy_scores(x, y, method):
    p = (x > 0).astype(np.float64)
    n = len(y)
    c1 = p.sum(1)
    c0 = n - c1
    with np.errstate(divide="ignore", invalid="ignore"):
        if method == "corr":
            mean = y.mean()
            var = (y * y).mean() - mean * mean
            q = c1 / n
            return np.where(q * (1 - q) > 0, np.abs((p @ y / n - q * mean) / np.sqrt((1 - q) * q * var)), 0.0)
        if method == "mcc":
            yb = (y > 0.5).astype(np.float64)
            tp = p @ yb
            pos = yb.sum()
            fp, fn = c1 - tp, pos - tp
            tn = n - pos - fp
            d = (tp + fn) * (tp + fp) * (fp + tn) * (fn + tn)
            return np.where(d > 0, np.abs(tp * tn - fp * fn) / np.sqrt(d), 0.0)
        s1 = p @ y
        m1, m0 = s1 / c1, (y.sum() - s1) / c0
        both = (c1 > 0) & (c0 > 0)
        if method == "mean_diff":
            return np.where(both, np.abs(m1 - m0), 0.0)
        q1 = p @ (y * y)
        v1 = np.maximum(q1 / c1 - m1 * m1, 0)
        v0 = np.maximum(((y * y).sum() - q1) / c0 - m0 * m0, 0)
        return np.where(both, (m1 - m0) ** 2 / ((v0 + v1) + 1e-12), 0.0)


def child_trees(a):
    import kelpra
    from sklearn.ensemble import RandomForestClassifier

    x, y = make_data(a.samples, a.features)
    threads = len(os.sched_getaffinity(0))
    kw = dict(response="binary", n_estimators=a.trees, max_depth=5, bootstrap=True, seed=0)
    kelpra.bramblet_ml_feature_scores(x[:50, :200], y[:200], **dict(kw, n_estimators=8))
    t_kp, ours = best_time(lambda: kelpra.bramblet_ml_feature_scores(x, y, **kw), a.repeat)
    xt = np.ascontiguousarray(x.T)

    def forest():
        rf = RandomForestClassifier(n_estimators=a.trees, max_depth=5, max_features="sqrt", bootstrap=True,
                                    n_jobs=threads, random_state=0)
        return rf.fit(xt, y).feature_importances_

    RandomForestClassifier(n_estimators=4, max_depth=2, n_jobs=threads).fit(xt[:200, :50], y[:200])
    t_sk, theirs = best_time(forest, a.repeat)
    top_ours, top_theirs = set(np.argsort(ours)[-10:]), set(np.argsort(theirs)[-10:])
    return dict(threads=threads, kelpra=t_kp, sklearn=t_sk, top10_shared=len(top_ours & top_theirs))


def child_univariate(a):
    import kelpra

    x, y = make_data(a.samples, a.features)
    out = {}
    for method in ["corr", "mcc", "mean_diff", "fisher"]:
        response = "binary" if method == "mcc" else "continuous"
        yy = y if method == "mcc" else y + np.random.default_rng(1).normal(size=len(y))
        kelpra.bramblet_ml_feature_scores(x[:8, :64], yy[:64], response=response, method=method)
        t_kp, ours = best_time(lambda: kelpra.bramblet_ml_feature_scores(x, yy, response=response, method=method),
                               a.repeat)
        t_np, theirs = best_time(lambda: numpy_scores(x, yy, method), a.repeat)
        np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-12)
        out[method] = dict(kelpra=t_kp, numpy=t_np)
    return out


def run_child(cpus, role, a):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1" if role == "univariate" else os.environ.get(
        "OPENBLAS_NUM_THREADS", "1"))
    cmd = ["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), "--child", role,
           "--samples", str(a.samples), "--features", str(a.features), "--trees", str(a.trees),
           "--repeat", str(a.repeat)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(res.stderr)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--features", type=int, default=10000)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", choices=["trees", "univariate"])
    ap.add_argument("--only", choices=["trees", "univariate"], help="run one half of the benchmark")
    a = ap.parse_args()
    if a.child:
        print(json.dumps(child_trees(a) if a.child == "trees" else child_univariate(a)))
        return
    print(f"{a.samples} samples x {a.features} features (int8 0/1), binary response with 10 planted features")
    if a.only != "univariate":
        print(f"trees: {a.trees} trees, depth 5, round(sqrt(m)) candidates, bootstrap; best of {a.repeat}")
    for cpus in ["0-1", "0-7"] if a.only != "univariate" else []:
        r = run_child(cpus, "trees", a)
        print(f"  taskset -c {cpus} ({r['threads']} threads): kelpra {r['kelpra']:.3f} s  "
              f"scikit-learn {r['sklearn']:.3f} s  ratio {r['sklearn'] / r['kelpra']:.1f}x  "
              f"(top 10 shared: {r['top10_shared']})")
    if a.only == "trees":
        return
    print(f"univariate (taskset -c 0, one BLAS thread; best of {a.repeat}):")
    for method, r in run_child("0", "univariate", a).items():
        print(f"  {method:10s} kelpra {1e3 * r['kelpra']:.2f} ms  numpy {1e3 * r['numpy']:.2f} ms  "
              f"ratio {r['numpy'] / r['kelpra']:.1f}x")


if __name__ == "__main__":
    main()
