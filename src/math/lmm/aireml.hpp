// Average-information REML (AI-REML) estimates of variance components.
//
// On a spectral decomposition K = U diag(s) U^T (rotated trait and
// covariates): two components, V = sigma_g diag(s) + sigma_e I, every step
// O(n p^2) with exact traces and no n x n matrix. With several dense
// kernels: V = sum_j theta_j K_j + theta_e I formed and factorised at every
// state by LAPACK's blocked Cholesky at one BLAS thread, traces exact (V^-1
// formed) up to 768 samples and estimated with +1/-1 probes above.
//
// Both iterate Newton steps on the REML score with the average-information
// matrix, halving a step up to 24 times until the REML does not drop by more
// than 1e-12, each component floored at min_var. Numerical dead ends stop
// the iteration with converged = false and the last accepted values; only
// argument checks fail (kp::Error). Both run on the calling thread.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kp::aireml {

// ---------------------------------------------------------------- spectral

struct AiRemlNullFit {
  double lbd;          // max(min_var, ratio_scale / scale)
  double ml;
  double reml;
  double scale;        // max(min_var, y'Py / (n - p))
  double ratio_scale;  // max(min_var, sigma_e / sigma_g) * scale
  uint64_t n_iter;
  bool converged;
};

// The genetic and residual variances of y = X beta + g + e on rotated data:
// s (n eigenvalues), xcov (n x p row-major), y (n). Fails with
// "ai_reml_null_from_spectral: ..." messages (lengths, n <= p, max_iter 0,
// non-finite y or s) and "AIREML init failed" when the starting state does
// not exist.
AiRemlNullFit ai_reml_null_from_spectral(std::span<const double> s, std::span<const double> xcov,
                                         std::span<const double> y, size_t n, size_t p, uint64_t max_iter, double tol,
                                         double min_var);

// ---------------------------------------------------------------- several kernels

struct AiRemlMultiFit {
  std::vector<double> theta;  // q + 1, the residual last
  double ml;
  double reml;
  uint64_t n_iter;
  bool converged;
};

// Kernel j at kernels[j] (n x n row-major, symmetric: the caller passes
// (K + K^T) / 2), xcov n x p row-major (1 <= p < n), y n values. Exact traces
// when trace_probes = 0 or n <= 768, else trace_probes probes of +1/-1
// entries from ChaCha12 seeded with trace_seed (entry -1 when the 64-bit
// draw's uniform_f64 is below 0.5), drawn probe by probe, entry by entry.
// Memory: one n x n buffer for V and its factor, one more for V^-1 with
// exact traces, and n x (probes + p + 1) work columns per kernel.
AiRemlMultiFit ai_reml_multi(const std::vector<const double*>& kernels, std::span<const double> xcov,
                             std::span<const double> y, size_t n, size_t p, uint64_t max_iter, double tol,
                             double min_var, uint64_t trace_probes, uint64_t trace_seed);

// The probe entries (probe-major, probes x n) that ai_reml_multi draws.
std::vector<double> ai_reml_probes(size_t n, uint64_t probes, uint64_t seed);

// Samples above which probes estimate the traces (when probes are asked for).
inline constexpr size_t kExactTraceMaxSamples = 768;

}  // namespace kp::aireml
