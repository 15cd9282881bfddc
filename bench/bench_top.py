"""Trait-model stacking benchmark: kelpra's top_fit_model against a NumPy/SciPy
route on the same standardized data.

  * exact: top_fit_model(mode="exact-newton", normalize_weights=False, l2=1e-3)
    on n = 2,000, k = 8, against scipy.optimize.minimize(method="L-BFGS-B",
    bounds 1e-12..inf) on a NumPy transcription of the same objective (row
    blocks, BLAS for the k x k sums), run until it reaches kelpra's loss to
    1e-6 relative (its time is taken at the first evaluation that does);
  * one exact objective evaluation at n = 20,000, k = 10 (what `auto` runs by
    default below exact_threshold), kelpra (top_fit_model with tol=1e30: one
    evaluation) against the NumPy evaluation;
  * minibatch Adam on n = 200,000 (batch 1024, 20 epochs), kelpra alone.

The fit runs on one thread; NumPy is held to each listed thread count with
OPENBLAS_NUM_THREADS / OMP_NUM_THREADS (kelpra's processes get 1), and each
child reports the BLAS thread counts it really has (threadpoolctl), printed
beside the times. Every route runs in its own process, one after the other;
each time is the best of --repeat runs.

    PYTHONPATH=build/x python bench/bench_top.py                 # threads 2 and 8
    PYTHONPATH=build/x python bench/bench_top.py --threads 2 --skip-big
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import scipy.optimize
import kelpra

what, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(2026)
Y = rng.standard_normal((n, k)) * np.linspace(0.5, 2.0, k)
P = 0.7 * Y + 0.6 * rng.standard_normal((n, k))
ids = [f"s{i}" for i in range(n)]
names = [f"t{c}" for c in range(k)]


def prepared():
    mean = Y.mean(0)
    std = np.sqrt((Y * Y).mean(0) - mean * mean)
    slope = np.array([np.polyfit(P[:, c], Y[:, c], 1)[0] for c in range(k)])
    inter = Y.mean(0) - slope * P.mean(0)
    return (P * slope + inter - mean) / std, (Y - mean) / std


def objective(Ps, Ys, w, l2):
    block = max(1, 2_000_000 // (n * k))  # about 16 MB of differences per block
    loss, g, H = 0.0, np.zeros(k), np.zeros((k, k))
    for lo in range(0, n, block):
        hi = min(n, lo + block)
        D = np.abs(Ps[lo:hi, None, :] - Ys[None, :, :])
        lg = -(D @ w)
        mx = lg.max(1, keepdims=True)
        ex = np.exp(lg - mx)
        Z = ex.sum(1, keepdims=True)
        p = ex / Z
        idx = np.arange(lo, hi)
        loss += float(np.sum(np.log(Z[:, 0]) + mx[:, 0] - lg[idx - lo, idx]))
        E = np.einsum("ij,ijk->ik", p, D)
        g += (D[idx - lo, idx] - E).sum(0)
        Dp = (D * np.sqrt(p)[..., None]).reshape(-1, k)
        H += Dp.T @ Dp - E.T @ E
    return loss + 0.5 * l2 * w @ w, g + l2 * w, H + l2 * np.eye(k)


out = {}
if what == "kelpra_fit":
    t = time.perf_counter()
    m = kelpra.top_fit_model(ids, names, Y, P, mode="exact-newton", normalize_weights=False, l2=1e-3, max_iter=200)
    out = dict(seconds=time.perf_counter() - t, loss=m["train_loss"], iterations=m["report"]["iterations"])
elif what == "numpy_fit":
    target = float(sys.argv[4])
    Ps, Ys = prepared()
    t = time.perf_counter()
    state = dict(evals=0, reached=None)

    def f(w):
        state["evals"] += 1
        L, g, _ = objective(Ps, Ys, w, 1e-3)
        if state["reached"] is None and L <= target * (1 + 1e-6):
            state["reached"] = time.perf_counter() - t
        return L, g

    r = scipy.optimize.minimize(f, np.full(k, 1.0 / k), jac=True, method="L-BFGS-B", bounds=[(1e-12, None)] * k,
                                options=dict(ftol=1e-15, gtol=1e-9, maxiter=500))
    out = dict(seconds=state["reached"] if state["reached"] is not None else float("nan"),
               total=time.perf_counter() - t, loss=float(r.fun), evals=state["evals"])
elif what == "kelpra_eval":
    t = time.perf_counter()
    kelpra.top_fit_model(ids, names, Y, P, mode="exact-newton", tol=1e30)
    out = dict(seconds=time.perf_counter() - t)
elif what == "numpy_eval":
    Ps, Ys = prepared()
    t = time.perf_counter()
    objective(Ps, Ys, np.full(k, 1.0 / k), 1e-4)
    out = dict(seconds=time.perf_counter() - t)
elif what == "kelpra_adam":
    t = time.perf_counter()
    m = kelpra.top_fit_model(ids, names, Y, P, mode="minibatch-adam")
    out = dict(seconds=time.perf_counter() - t, iterations=m["report"]["iterations"])
try:
    import threadpoolctl
    out["blas_threads"] = sorted({i["num_threads"] for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"})
except ImportError:
    out["blas_threads"] = []
print(json.dumps(out))
"""


REPEAT = 1


def run(what, n, k, threads, *extra):
    # kelpra's fit runs on the calling thread: its processes get one BLAS
    # thread so that NumPy's idle BLAS workers do not take cores from it.
    if what.startswith("kelpra"):
        threads = 1
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    best = None
    for _ in range(REPEAT):
        proc = subprocess.run([sys.executable, "-c", CHILD, what, str(n), str(k), *map(str, extra)], env=env,
                              capture_output=True, text=True, check=True)
        out = json.loads(proc.stdout.strip().splitlines()[-1])
        if best is None or out["seconds"] < best["seconds"]:
            best = out
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, nargs="*", default=[2, 8])
    ap.add_argument("--skip-big", action="store_true", help="skip the n = 20,000 evaluation and the Adam run")
    ap.add_argument("--repeat", type=int, default=2, help="best of this many runs of each route")
    a = ap.parse_args()
    global REPEAT
    REPEAT = max(1, a.repeat)
    for t in a.threads:
        kf = run("kelpra_fit", 2000, 8, t)
        nf = run("numpy_fit", 2000, 8, t, kf["loss"])
        print(f"threads={t} exact fit n=2000 k=8: kelpra {kf['seconds']:.3f}s ({kf['iterations']} iterations, "
              f"loss {kf['loss']:.10g}); numpy/scipy {nf['seconds']:.3f}s to the same loss "
              f"({nf['evals']} evaluations, final {nf['loss']:.10g}); ratio {nf['seconds'] / kf['seconds']:.2f}x "
              f"[BLAS threads kelpra {kf['blas_threads']}, numpy {nf['blas_threads']}]")
        if not a.skip_big:
            ke = run("kelpra_eval", 20000, 10, t)
            ne = run("numpy_eval", 20000, 10, t)
            print(f"threads={t} one exact evaluation n=20000 k=10: kelpra {ke['seconds']:.3f}s, "
                  f"numpy {ne['seconds']:.3f}s, ratio {ne['seconds'] / ke['seconds']:.2f}x")
    if not a.skip_big:
        ka = run("kelpra_adam", 200000, 8, 1)
        print(f"minibatch adam n=200000 k=8 batch 1024 x 20 epochs: kelpra {ka['seconds']:.3f}s "
              f"({ka['iterations']} steps)")


if __name__ == "__main__":
    main()
