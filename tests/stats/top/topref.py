"""Independent NumPy transcription of trait-model stacking: the standardizer,
the calibrations, the exact softmax objective with its gradient and curvature,
and the ranking distance."""
import numpy as np


def standardizer(Y):
    obs = np.isfinite(Y)
    Yz = np.where(obs, Y, 0.0)
    m = obs.sum(0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(m > 0, Yz.sum(0) / np.maximum(m, 1), 0.0)
        var = (Yz**2).sum(0) / np.maximum(m, 1) - mean**2
    std = np.where((m > 0) & np.isfinite(var) & (var > 1e-12), np.sqrt(np.maximum(var, 0)), 1.0)
    return mean, std


def calibrations(Y, P, mode, mean):
    k = Y.shape[1]
    out = []
    for c in range(k):
        if mode == "none":
            out.append((0.0, 1.0))
            continue
        if mode == "addmean":
            out.append((mean[c], 1.0))
            continue
        ok = np.isfinite(Y[:, c]) & np.isfinite(P[:, c])
        if ok.sum() < 3:
            out.append((mean[c], 1.0))
            continue
        x, y = P[ok, c], Y[ok, c]
        if np.var(x) <= 1e-12:
            out.append((y.mean(), 0.0))
            continue
        slope, intercept = np.polyfit(x, y, 1)
        out.append((intercept, slope))
    return out


def prepared(Y, P, mode="linear"):
    mean, std = standardizer(Y)
    cal = calibrations(Y, P, mode, mean)
    inter = np.array([c[0] for c in cal])
    slope = np.array([c[1] for c in cal])
    Pc = P * slope + inter
    s = np.maximum(std, 1e-12)
    return (Pc - mean) / s, (Y - mean) / s, mean, std, cal


def objective(Ps, Ys, w, l2):
    """(loss, grad, hess) of the summed softmax objective at w."""
    D = np.abs(Ps[:, None, :] - Ys[None, :, :])  # n x n x k
    logits = -(D * w).sum(-1)
    mx = logits.max(1, keepdims=True)
    ex = np.exp(logits - mx)
    Z = ex.sum(1, keepdims=True)
    p = ex / Z
    n = Ps.shape[0]
    idx = np.arange(n)
    loss = float(np.sum(np.log(Z[:, 0]) + mx[:, 0] - logits[idx, idx]))
    E = np.einsum("ij,ijk->ik", p, D)
    grad = (D[idx, idx] - E).sum(0)
    S = np.einsum("ij,ijk,ijl->kl", p, D, D)
    hess = S - E.T @ E
    if l2 > 0:
        grad = grad + l2 * w
        loss += 0.5 * l2 * float(w @ w)
        hess = hess + l2 * np.eye(len(w))
    return loss, grad, hess


def rank_distances(model, C, target):
    """Distances of candidate rows C to the raw target under a model dict."""
    mean = np.array(model["standardizer"]["mean"])
    std = np.array(model["standardizer"]["std"])
    s = np.where(std > 1e-12, std, 1e-12)
    w = np.array(model["weights"])
    inter = np.array([c["intercept"] for c in model["calibrations"]])
    slope = np.array([c["slope"] for c in model["calibrations"]])
    t = np.asarray(target, dtype=float)
    with np.errstate(invalid="ignore"):
        tz = np.where(np.isfinite(t), (t - mean) / s, t)
    obs = np.isfinite(tz)
    z = (C * slope + inter - mean) / s
    W = max(1e-12 + w[obs].sum(), 1e-12)
    return (w[obs] * np.abs(z[:, obs] - tz[obs])).sum(1) / W
