// GBLUP REML in marker space on packed genotypes, for fewer markers (m) than
// training samples (n): with Zc the training dosages centred per marker and D
// the sum of the markers' dosage variances, K = Zc Zc^T / D shares its
// non-zero spectrum with C = Zc^T Zc / D (m x m). The training samples are
// streamed in chunks into a float32 cross-product of raw dosages, C is
// eigen-decomposed in float64, and the restricted likelihood over
// x = log10(delta), delta = se2 / sg2, is evaluated on the kept spectrum plus
// delta alone for the rest of the space orthogonal to the intercept.
// Predictions come from marker effects. No n x n matrix is ever formed.
// Python-free; failures are kp::Error messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common.hpp"

namespace kp::fast {

struct FastRemlInput {
  uint64_t blas_threads = 0;           // BLAS threads for the run (0 means 1)
  uint64_t m = 0;                      // used rows
  std::span<const uint64_t> train;     // training samples, in the order of y
  std::span<const double> y;           // one finite value per training sample
  std::span<const uint64_t> test;      // samples predicted as test samples
  std::span<const uint64_t> train_pred;  // samples predicted as training samples
  std::span<const uint8_t> packed;     // m rows of bytes_per_row bytes
  uint64_t bytes_per_row = 0;
  std::span<const bool> row_flip;      // per used row: mirror called dosages
  std::span<const float> row_maf;      // per used row: a missing call is 2 * maf
  uint64_t chunk = 1024;               // samples per chunk, >= 1
  double g_eps = 0.0;                  // added to the diagonal of C
  double low = -6.0, high = 6.0, tol = 1e-4;
  uint64_t max_iter = 50;
  const Parallel* pool = nullptr;      // none: the process-wide pool
  bool estimate_only = false;
  bool return_effect = false;
};

struct FastRemlFit {
  std::vector<double> train_predictions;  // per train_pred entry; empty with estimate_only
  std::vector<double> test_predictions;   // per test entry; empty with estimate_only
  std::string label;                      // "marker_fast:" + the eigen back end
  double h2 = 0.0;                        // NaN when undefined
  double delta = 0.0;
  double ml_loglik = 0.0, reml_loglik = 0.0;
  double eig_seconds = 0.0;
  double sigma_g2 = 0.0, sigma_e2 = 0.0;
  std::vector<double> effects;  // per used row, per unit of dosage; empty when not computed
};

// The fit. Dosages: 00 -> 0, 10 -> 1, 11 -> 2 (mirrored on flipped rows), a
// missing call 2 * maf. Ctrl+C is checked every 16 chunk lengths of samples
// ("Interrupted by user (Ctrl+C)."). Other failures: "GBLUP marker-space FaST
// requires n>1 and m>0.", "Numerically singular marker matrix in packed
// marker-space FaST." (no eigenvalue of C above m * max(s_max, 1) * eps),
// "GBLUP marker-space REML optimization failed.", or the eigen service's
// message. A constant y fits (every variance at the floor).
FastRemlFit fast_reml_packed(const FastRemlInput& in);

}  // namespace kp::fast
