// Haseman-Elston heritability on packed genotypes: sigma_g^2, sigma_e^2 and
// h2 of one trait from the moment equations
//   y'PKPy = sg * tr((PKP)^2) + se * tr(PKP),   y'Py = sg * tr(PKP) + se * dof,
// K = G'G / m the standardised relationship matrix of the training samples
// (never formed: each product decodes the packed rows again), P the
// projection off an intercept and the covariates, the traces by Hutchinson's
// estimator with seeded Rademacher probes (or exactly, for small n in the
// debug mode), and a closed-form 2x2 solve kept to nonnegative variances.
// Memory: two n x trace_probe_batch float32 probe blocks and the block
// buffers of the products besides the packed matrix.
//
// Failures are kp::Error whose text is the Python message (RuntimeError).
// The estimator calls no progress callback and does not check for Ctrl+C.
// Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "core/values.hpp"
#include "math/blas.hpp"
#include "stats/gs/gs_native.hpp"

namespace kp::he {

// he_pcg_bed's arguments.
struct HeArgs : gs::PredictionPayload {
  std::string prefix;
  ArrayRef<int64_t, 1> train_sample_indices;
  ArrayRef<double, 1> y_train;
  std::optional<ArrayRef<bool, 1>> site_keep;
  uint64_t trace_samples{32};
  uint64_t trace_probe_batch{64};
  double tol{1e-6};
  uint64_t max_iter{32};  // checked, not used: nothing iterates
  uint64_t block_rows{4096};
  double std_eps{1e-12};
  bool use_train_maf{true};
  bool exact_trace_debug{false};
  uint64_t exact_trace_max_n{256};
  uint64_t threads{0};
  uint64_t seed{20260512};
  std::optional<ArrayRef<double, 2>> x_cov;  // n_samples rows (gathered) or n_train rows
  uint64_t blas_threads{0};
};

struct HeFit {
  double sigma_g2 = 0.0, sigma_e2 = 0.0;
  double h2 = 0.0;     // NaN unless sigma_g2 + sigma_e2 is positive and finite
  double delta = 0.0;  // sigma_e2 / sigma_g2, +inf unless sigma_g2 is positive and finite
  uint64_t iterations = 1;
  double rel_residual = 0.0;
  uint64_t n_effective_snps = 0;
  double trace_pkp = 0.0, dof = 0.0, trace_pkp2_raw = 0.0, trace_pkp2 = 0.0;
  double ypkpy = 0.0, ypy = 0.0;
  uint8_t boundary_case = 0;  // 0 interior, 1 sigma_g2 = 0, 2 sigma_e2 = 0, 3 both
  bool converged = false, clamped = false, exact_trace = false;
};

// The whole call: argument checks, genotypes and samples through the
// prediction frame (maf of kept rows not clamped), covariates, then the
// estimator with the BLAS thread count set to blas_threads (threads when 0;
// untouched when both are 0) and restored on every way out.
HeFit he_pcg_run(const HeArgs& args);

// The sign of Rademacher probe j at training position i for `seed`: the
// SplitMix64 chain state_0 = mix((j * 0x517cc1b727220a95 ^ seed) + g),
// state_{i+1} = mix(state_i + g), g = 0x9e3779b97f4a7c15; -1 when the lowest
// bit of state_{i+1} is set. Depends on seed, j and i only.
void he_probe_signs(uint64_t seed, uint64_t j, std::span<float> out);

// [[a11, a12], [a12, a22]] x = [b1, b2] in closed form; fails on non-finite
// inputs or outputs and when |det| is within max(|a11| + |a22| + 2|a12|, 1)^2
// times the float64 epsilon.
std::pair<double, double> he_solve_2x2(double a11, double a12, double a22, double b1, double b2);

struct NonnegativeFit {
  double sigma_g2 = 0.0, sigma_e2 = 0.0;
  bool clamped = false;
  uint8_t boundary_case = 0;
};
// The candidate of smallest squared residual among the interior (x1, x2)
// (when both are finite and >= 0), (0, e), (g, 0) and (0, 0), tried in that
// order, a later one winning only when strictly smaller.
NonnegativeFit he_nonnegative_2x2(double a11, double a12, double a22, double b1, double b2, double x1, double x2);

// ---------------------------------------------------------------- covariate projection

// X = [1 | x_cov] (n x q, row-major) and the lower Cholesky factor of X'X.
struct CovariateProjection {
  std::vector<double> x;
  std::vector<double> chol;
  uint64_t n = 0, q = 0;
};
// Fails: "x_cov provided but p_cov == 0", "x_cov length mismatch: got {}, expected {}",
// "x_cov contains non-finite values", "p_cov > 0 but x_cov is None",
// "HE projection requires n > rank(X): n={n}, p(with intercept)={q}",
// "HE covariate projection failed: X'X is singular or ill-conditioned (p={q})".
CovariateProjection he_covariate_projection(uint64_t n, std::optional<std::span<const double>> x_cov, uint64_t p_cov);
// v <- P v (float64, length n). work: two vectors of length q, reused.
void project_vec_f64_in_place(const CovariateProjection& proj, std::span<double> v, std::vector<double>& work);
// Every column of the n x ncols row-major float32 matrix m <- P column.
void project_mat_f32_in_place(const CovariateProjection& proj, std::span<float> m, uint64_t ncols,
                              std::vector<double>& work);

// ---------------------------------------------------------------- relationship-matrix products

struct HeTimers {
  double decode = 0.0, xmul = 0.0, xtmul = 0.0;
};

// What every product K V reads: the standardised rows and the training samples.
struct GrmContext {
  gs::StandardizedRows rows;
  uint64_t n_rows = 0;            // used rows
  const SampleSelection* train = nullptr;
  uint64_t block_rows = 4096;
  float m_eff = 1.0f;             // effective rows, the scale of K
  const Parallel* pool = nullptr; // absent when threads = 0
  unsigned pool_threads = 0;
  // The call's BLAS thread scope: the row-chunk kernel runs its many small
  // products with one BLAS thread each (the pool is their parallelism), then
  // sets blas_count back.
  math::ScopedBlasThreads* blas = nullptr;
  uint64_t blas_count = 0;
};

// Grows only; reused by every product of a run.
struct GrmWorkspace {
  std::vector<float> block;  // block x n (plus one row of slack)
  std::vector<float> u;      // block x ncols
};

// True for the row-chunk kernel on the pool, false for one BLAS call: a pool
// of at least two threads, N <= 64, M * K * N > 1,048,575 and
// KP_ROWMAJOR_F32_KERNEL not "blas", "gemm" or "serial".
bool rowmajor_kernel_choice(uint64_t m, uint64_t k, uint64_t n, const Parallel* pool, unsigned pool_threads);

// out = K v for the n x ncols row-major v: per block of used rows
// U = G_b v, out += G_b' U, then out / max(m, 1) in float32. Fails:
// "apply_grm_to_mat_f32_with_workspace RHS length mismatch: got {}, expected {}",
// "... out length mismatch: ..." and the decoder's errors.
void apply_grm_to_mat_f32_with_workspace(const GrmContext& ctx, std::span<const float> v, uint64_t ncols,
                                         GrmWorkspace& ws, HeTimers* timers, std::span<float> out);
// K v for one vector of length n.
std::vector<float> apply_grm_to_vec_f32_with_workspace(const GrmContext& ctx, std::span<const float> v,
                                                       GrmWorkspace& ws, HeTimers* timers);

}  // namespace kp::he
