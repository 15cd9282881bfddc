// Folder stats/bayes: Bayesian marker-effect samplers (BayesA, BayesB,
// BayesCpi) by single-site Gibbs sampling on a dense marker matrix.
//   bayes.hpp          this header: the shared services, the three dense
//                      samplers, their results and the entry bodies
//   bayes_core.cpp     generator set-up, prior scales, vector routines, the
//                      frame every sampler shares
//   bayes_samplers.cpp the three samplers
//   bayes_dense.cpp    the bodies of the Python functions
// Python (entries in py/stats/bayes/bayes_py.cpp): bayesa, bayesb, bayescpi.
//
// Model: y = X b + M^T beta + e, y of n samples, X n x q row-major by sample,
// M m x n row-major (one contiguous row of n values per marker, used as
// given: never centred or scaled), e ~ N(0, var_e). A sampler runs on the
// calling thread; its only shared state is the BLAS back end choice (the
// OpenBLAS thread count is left alone). One generator per call, consumed in
// the fixed order of each model's draws, so one seed gives one result at one
// OpenBLAS thread count. Every refusal and every run failure is a kp::Error
// carrying the message (the entries raise it as ValueError).
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/values.hpp"
#include "math/rng.hpp"

namespace kp {
class Parallel;
struct SampleSelection;
}  // namespace kp

namespace kp::bayes {

// ------------------------------------------------------------ shared services

enum class Variant { A, B, Cpi };

// The generator of one run: seeded from `seed`, else keyed from the operating
// system's entropy; when that fails, one line "False to generate random seed:
// <error>, try to use fixed seed" on standard error and a key of 32 bytes 0x2A.
math::ChaCha12Rng bayes_sampler_rng(std::optional<uint64_t> seed);

// Hyper-parameters as the samplers take them (absent optionals are derived).
struct Priors {
  double r2{0.5};
  double df0_b{5.0};
  double shape0{1.1};             // BayesA, BayesB
  std::optional<double> rate0;    // BayesA, BayesB
  std::optional<double> s0_b;
  double prob_in{0.5};            // BayesB, BayesCpi
  double counts{10.0};            // BayesB, BayesCpi
  double df0_e{5.0};
  std::optional<double> s0_e;
};

struct PriorScales {
  double s0_b = 0, rate0 = 0, var_e = 0, s0_e = 0;
};

// The derived prior scales from y, the per-marker sums of squares xtx and
// means mean_j (m each); throws the first failing test's message.
PriorScales bayes_prior_scales(std::span<const double> y, std::span<const double> xtx,
                               std::span<const double> mean_j, uint64_t n, uint64_t m, const Priors& p, Variant v);

// x[0 .. n_x) . z: 0 for n_x = 0; the BLAS back end's ddot below 2^31,
// else a sequential sum over min(n_x, n_z) elements.
double bayes_ddot(const double* x, uint64_t n_x, const double* z, uint64_t n_z);
// z <- z + alpha x over n_x elements; nothing for alpha exactly 0; the BLAS
// back end's daxpy below 2^31, else fma over min(n_x, n_z) elements.
void bayes_residual_axpy(const double* x, uint64_t n_x, double* z, uint64_t n_z, double alpha);
// Sample variance (divisor n - 1, running-mean form) of g_i = (y_i - e_i) -
// sum_k X[i q + k] b_k.
double genetic_value_variance(const double* y, const double* e, const double* x, const double* b, uint64_t n,
                              uint64_t q);

// ------------------------------------------------------------ the samplers

// Marker rows produced during a run instead of read from M: row(j) is valid
// until the next call. A run asks for rows in ascending order, 0 .. m - 1,
// once in its first pass and once per iteration.
class RowSource {
 public:
  virtual const double* row(uint64_t j) = 0;

 protected:
  ~RowSource() = default;
};

// Borrowed inputs of one run: y (n), M (m x n), X (n x q), the chain
// settings (thin >= 1 and len(y) = n are the caller's preconditions).
// With `source` set the rows come from it (M is not read) and the run is a
// streaming one: fixed effects by bayes_fixed_block_update, X'X by one
// product, the word "packed" after the model's name in its failure texts.
struct DenseData {
  std::span<const double> y;
  std::span<const double> m_rows;
  std::span<const double> x;
  uint64_t n = 0, m = 0, q = 0;
  uint64_t n_iter = 0, burnin = 0, thin = 1;
  std::optional<uint64_t> seed;
  RowSource* source = nullptr;
};

// The q fixed effects b in one block (X n x q row-major, gram = X'X q x q,
// xtx_fixed its diagonal): Xte = X'e by one product, then per effect one
// normal draw, rhs and C by fused multiply-add and Xte corrected through
// X'X, then e += X delta by one product. Draws q normals; q = 0 does nothing.
// Scratch: xte, delta (q), xdelta (n).
void bayes_fixed_block_update(const double* x, uint64_t n, uint64_t q, std::span<const double> xtx_fixed,
                              std::span<const double> gram, double inv_ve, std::span<double> b, std::span<double> e,
                              std::span<double> xte, std::span<double> delta, std::span<double> xdelta,
                              math::ChaCha12Rng& rng);

struct BayesAResult {
  OwnedArray<double> beta, b, var_b;
  double var_e = 0, h2 = 0, h2_var = 0;
};
struct BayesBResult {
  OwnedArray<double> beta, b, var_b;  // beta: mean of beta_j * delta_j
  double var_e = 0, h2 = 0, h2_var = 0, pi = 0, n_in = 0;
};
struct BayesCpiResult {
  OwnedArray<double> beta, b;
  double vc = 0, var_e = 0, h2 = 0, h2_var = 0, pi = 0, n_in = 0;
};

// Each costs n_iter sweeps over M (one ddot per marker, plus an axpy when the
// effect moves) and allocates only before its loop (BayesCpi also keeps one
// chi-square per distinct inclusion count).
BayesAResult bayesa_gibbs_dense(const DenseData& d, const Priors& p);
BayesBResult bayesb_gibbs_dense(const DenseData& d, const Priors& p);
BayesCpiResult bayescpi_gibbs_dense(const DenseData& d, const Priors& p);

// ------------------------------------------------------------ entry bodies

// The chain settings and hyper-parameters every entry shares.
struct ChainArgs {
  uint64_t n_iter{200};
  uint64_t burnin{100};
  uint64_t thin{1};
  double r2{0.5};
  double df0_b{5.0};
  std::optional<double> s0_b;
  double df0_e{5.0};
  std::optional<double> s0_e;
  std::optional<uint64_t> seed;
};

// The entries' hyper-parameter checks of model v, in their order (shape0 for
// A and B, min_abs_beta for A, prob_in and counts for B and Cpi).
void check_hyper(Variant v, const ChainArgs& a, double shape0, double min_abs_beta, double prob_in, double counts);

// The arguments of bayesa / bayesb / bayescpi (defaults as the functions'
// signatures). m is p x n (one row per marker), x n x q or absent (one
// column of ones). Contig reads any memory order in logical order.
struct DenseArgs : ChainArgs {
  Contig<double, 1> y;
  Contig<double, 2> m;
  std::optional<Contig<double, 2>> x;
};
struct BayesAArgs : DenseArgs {
  double shape0{1.1};
  std::optional<double> rate0;
  double min_abs_beta{1e-9};
};
struct BayesBArgs : DenseArgs {
  double shape0{1.1};
  std::optional<double> rate0;
  double prob_in{0.5};
  double counts{10.0};
};
struct BayesCpiArgs : DenseArgs {
  double prob_in{0.5};
  double counts{10.0};
};

// Hyper-parameter checks, then the layout checks, then the sampler.
BayesAResult bayesa_dense_run(const BayesAArgs& a);
BayesBResult bayesb_dense_run(const BayesBArgs& a);
BayesCpiResult bayescpi_dense_run(const BayesCpiArgs& a);

// ------------------------------------------------------------ packed matrix
//
// The same models on the 2-bit packed matrix, each row standardised on the
// fly: value (dosage - row_mean[r]) * row_inv_sd[r] in float32, missing 0,
// widened to float64, for the selected samples in phenotype order. Up to the
// predecode limits the whole selection is decoded once (in blocks of
// bayes_packed_row_block rows, over the pool when given) and the dense
// sampler runs on it unchanged; beyond them every pass decodes each row
// again on the calling thread just before the sampler reads it (one row of
// float64 in memory), and the dense sampler runs on those rows
// (DenseData::source) with the OpenBLAS thread count held at
// bayes_packed_blas_threads() for the run.

// Rows per block for n samples and m rows: KP_BAYES_PACKED_ROW_BLOCK (read
// at every call) when it parses as a count above 0, else
// min(max(floor(2^25 / (8 n)), 8), 2048); then at most m; 1 for m = 0.
uint64_t bayes_packed_row_block(uint64_t n, uint64_t m);
// KP_BAYES_PACKED_BLAS_THREADS (read at every call), 1 when unset or
// malformed; 0 leaves the count alone.
uint64_t bayes_packed_blas_threads();
// KP_BAYES_PACKED_PREDECODE (off words turn predecoding off) and
// KP_BAYES_PACKED_PREDECODE_MAX_MB (default 768 MiB): each read once per
// process, on first need.
bool bayes_packed_predecode_enabled();
uint64_t bayes_packed_predecode_max_mb();
// Whether n x m cells are decoded up front: predecoding enabled, 0 < cells
// <= 80,000,000 and 8 bytes a cell within the MiB cap (no overflow).
bool bayes_packed_predecode_fits(uint64_t n, uint64_t m);

// Borrowed inputs of one packed run. samples selects n columns of the
// n_samples in every row; pool decodes the predecoded matrix in parallel
// when given.
struct PackedData {
  std::span<const double> y;
  std::span<const uint8_t> packed;  // m rows of bytes_per_row
  uint64_t bytes_per_row = 0, n_samples = 0;
  std::span<const bool> row_flip;
  std::span<const float> row_maf, row_mean, row_inv_sd;
  const SampleSelection* samples = nullptr;
  std::span<const double> x;  // n x q row-major
  uint64_t n = 0, m = 0, q = 0;
  uint64_t n_iter = 0, burnin = 0, thin = 1;
  std::optional<uint64_t> seed;
  const Parallel* pool = nullptr;
};

BayesAResult bayesa_gibbs_packed(const PackedData& d, const Priors& p);
BayesBResult bayesb_gibbs_packed(const PackedData& d, const Priors& p);
BayesCpiResult bayescpi_gibbs_packed(const PackedData& d, const Priors& p);

// The arguments of bayesa_packed / bayesb_packed / bayescpi_packed.
struct PackedArgs : ChainArgs {
  Contig<double, 1> y;
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
  ArrayRef<float, 1> row_mean;
  ArrayRef<float, 1> row_inv_sd;
  ArrayRef<int64_t, 1> sample_indices;
  std::optional<Contig<double, 2>> x;
  uint64_t threads{0};
};
struct BayesAPackedArgs : PackedArgs {
  double shape0{1.1};
  std::optional<double> rate0;
  double min_abs_beta{1e-9};
};
struct BayesBPackedArgs : PackedArgs {
  double shape0{1.1};
  std::optional<double> rate0;
  double prob_in{0.5};
  double counts{10.0};
};
struct BayesCpiPackedArgs : PackedArgs {
  double prob_in{0.5};
  double counts{10.0};
};

BayesAResult bayesa_packed_run(const BayesAPackedArgs& a);
BayesBResult bayesb_packed_run(const BayesBPackedArgs& a);
BayesCpiResult bayescpi_packed_run(const BayesCpiPackedArgs& a);

}  // namespace kp::bayes
