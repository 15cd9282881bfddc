// Folder stats/gs: genomic prediction and heritability (GBLUP's REML core in math/gblup/).
//   gs_native.hpp  the shared frame, the block decoders, rrBLUP, GBLUP and the packed products
//   he.hpp         Haseman-Elston regression
// Python (entries in py/stats/gs/): rrblup_pcg_bed, gblup_reml_packed_bed, packed_mtm_f64,
//   farmcpu_q_packed_grm_pca_f32 (gs_native_py.cpp); he_pcg_bed (he_py.cpp).
//
// Genomic prediction on packed genotypes: the frame every prediction and
// heritability entry builds its inputs with, the block decoders that turn
// packed rows into numbers again for every product (never a dense genotype
// or relationship matrix), and rrBLUP by preconditioned conjugate gradients.
//
// Failures are kp::Error whose text is the Python message (RuntimeError
// unless the kind says otherwise: TypeError for a strided index array); a
// Ctrl+C noticed between blocks fails with "Interrupted by user (Ctrl+C).".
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
#include "math/bedmath.hpp"

namespace kp::gs {

// ---------------------------------------------------------------- environment

// True when `name` is set to (trimmed, ASCII case ignored) "1", "y", "on",
// "yes" or "true"; false otherwise. Reads the environment at every call.
bool gs_env_flag(const char* name);
// The trimmed value of `name` as an unsigned decimal (optional leading '+',
// digits only, no overflow); nothing when unset, not UTF-8 or not a number.
// Reads the environment at every call.
std::optional<uint64_t> gs_env_usize(const char* name);
// True for "1", "on", "yes", "true" (trimmed, ASCII case ignored); "y" is not
// accepted here. The caller chooses the default of an unset variable.
bool gs_truthy_value(std::string_view text);

// KP_ROWMAJOR_F32_KERNEL, read at every call: false for "blas", "gemm" or
// "serial" (trimmed, ASCII case ignored), true otherwise (the default for
// both BLAS back ends): whether the float32 products of thin right-hand
// sides may take the parallel row kernels instead of one BLAS call.
bool rowmajor_kernel_is_custom();

// ---------------------------------------------------------------- inputs

// Genotypes as the caller already holds them: the arrays of a packed matrix
// (load_bed_2bit_packed / prepare_bed_2bit_packed) and its sample count. The
// payload road is taken when any array is given or packed_n_samples > 0.
struct PredictionPayload {
  std::optional<ArrayRef<uint8_t, 2>> packed;
  uint64_t packed_n_samples{0};
  std::optional<ArrayRef<float, 1>> maf;
  std::optional<ArrayRef<bool, 1>> row_flip;
};

// The genotype side of one call. The packed rows are the caller's buffer when
// it is C-ordered (payload road), else a private copy or the loaded fileset;
// either way `packed` stays valid as long as this value lives. Per-row arrays
// are indexed by used row: used row r is packed row kept_rows[r] when
// kept_rows is present, else packed row r.
struct PredictionGenotypes {
  Contig<uint8_t, 2> payload;   // payload road
  OwnedArray<uint8_t> loaded;   // prefix road
  std::span<const uint8_t> packed;  // n_rows_total x bytes_per_row
  uint64_t n_samples = 0;
  uint64_t bytes_per_row = 0;
  uint64_t n_rows_total = 0;
  std::vector<float> row_maf;
  OwnedArray<bool> row_flip;
  std::optional<std::vector<uint64_t>> kept_rows;  // strictly ascending
  uint64_t n_rows = 0;
};

// Steps of the frame, in calling order. `fn` is the Python name that prefixes
// the payload-road messages ("<fn>: packed payload path requires ...").
// Prefix road: the whole fileset through the loader of load_bed_2bit_packed
// and the flip mask of bed_packed_row_flip_mask (their failures unchanged).
PredictionGenotypes resolve_prediction_genotypes(const std::string& fn, const std::string& prefix,
                                                 const PredictionPayload& payload);
// Ascending positions of the true entries.
std::vector<uint64_t> site_keep_rows(std::span<const bool> mask);
// Restricts the used rows to site_keep. A mask that keeps every row counts
// as none; otherwise the kept rows' maf are clamped to [0, 0.5] when
// clamp_maf is set (NaN stays NaN), taken as they are otherwise.
void apply_site_keep(PredictionGenotypes& g, const std::optional<ArrayRef<bool, 1>>& site_keep, bool clamp_maf);

// The sample side of one call. The selections carry `whole` (the list is
// 0 .. n_samples - 1 in order), which lets the decoders read whole rows.
struct PredictionSamples {
  SampleSelection train;           // order and repeats of the argument
  std::vector<double> y_train;     // one per training sample, finite
  SampleSelection test;            // empty without test samples
  std::optional<std::vector<uint64_t>> train_pred_local;  // positions into train
};
// Training list and response (steps 6 and 7), then the optional test and
// local lists (step 8). Index arrays must be contiguous (TypeError "The given
// array is not contiguous"); entries go through index_list_from_array.
PredictionSamples resolve_prediction_samples(uint64_t n_samples, ArrayRef<int64_t, 1> train_sample_indices,
                                             ArrayRef<double, 1> y_train,
                                             const std::optional<ArrayRef<int64_t, 1>>& test_sample_indices,
                                             const std::optional<ArrayRef<int64_t, 1>>& train_pred_local_indices);
// The training part alone (steps 6 and 7), for entries without test lists.
PredictionSamples resolve_training_samples(uint64_t n_samples, ArrayRef<int64_t, 1> train_sample_indices,
                                           ArrayRef<double, 1> y_train);

// ---------------------------------------------------------------- decoding

// Per used row: mean 2p and inverse standard deviation 1/sqrt(2p(1-p)) of the
// standardised dosage, and the count of rows with a nonzero inverse sd.
struct RowStandardization {
  std::vector<float> row_mean;
  std::vector<float> row_inv_sd;
  uint64_t n_effective = 0;
};
// From the frequencies alone, in float32: p = maf clamped to [0, 0.5]; a row
// is usable when 2p(1-p) > max(std_eps, 1e-12) (as float32). A row that is not
// usable, or whose maf is NaN or infinite, gets mean 0 and inverse sd 0 and so
// decodes to zeros. O(rows); no failure.
RowStandardization standardize_rows_from_maf(std::span<const float> row_maf, double std_eps);

// The genotype side of a standardised decode: the packed matrix and the
// per-used-row statistics. kept_rows (optional) maps used row r to packed
// row kept_rows[r]; without it used row r is packed row r.
struct StandardizedRows {
  std::span<const uint8_t> packed;  // every packed row, bytes_per_row each
  uint64_t bytes_per_row = 0;
  uint64_t n_samples = 0;
  std::span<const bool> row_flip;     // by used row
  std::span<const float> row_mean;    // by used row
  std::span<const float> row_inv_sd;  // by used row
  const std::vector<uint64_t>* kept_rows = nullptr;
};

// Decodes out.size() / s consecutive used rows from row_start (s = number of
// selected samples) into `out`, row-major: out[i * s + j] is
// (dosage - row_mean[r]) * row_inv_sd[r] in float32 for used row
// r = row_start + i and sample samples.indices[j], dosage 0, 1, 2 for codes
// 00, 10, 11 (00 and 11 swapped for a flipped row) and exactly 0 for a
// missing call. The values do not depend on samples.whole (which only lets it
// read whole rows), on the processor's vector forms or on the pool.
// Failure: "decode_standardized_packed_block_f32: output length mismatch"
// when out.size() is not a multiple of s, before anything is written. s = 0
// or an empty output writes nothing. With a pool the rows are decoded in
// parallel on it (one task per row, each writing only its own row), without
// one in order on the calling thread. Preconditions (internal error
// otherwise): the rows lie inside the statistics, kept_rows and packed; the
// selection's n_source is n_samples.
void decode_standardized_packed_block_f32(const StandardizedRows& rows, const SampleSelection& samples,
                                          uint64_t row_start, std::span<float> out,
                                          const bedmath::PackedByteCodeTable& byte_codes, const Parallel* pool);

// Decodes packed rows [row_start, row_end) as raw float64 dosages into `out`
// with row stride t (t = s, or n_samples when samples.whole): code 00 -> 0
// (2 when flipped), 10 -> 1, 11 -> 2 (0 when flipped), a missing call ->
// 2 * row_maf[q] (not clamped). row_flip and row_maf are indexed by packed
// row. Failure: "decode_raw_block_f64: out_block too small" when t times the
// row count overflows or exceeds out.size(). Rows in parallel on the pool, or
// on the process-wide pool without one. t > 0 for a non-empty range.
void decode_raw_block_f64(std::span<const uint8_t> packed, uint64_t bytes_per_row, uint64_t n_samples,
                          std::span<const bool> row_flip, std::span<const float> row_maf,
                          const SampleSelection& samples, const bedmath::PackedByteCodeTable& byte_codes,
                          uint64_t row_start, uint64_t row_end, uint64_t t, std::span<double> out,
                          const Parallel* pool);

// ---------------------------------------------------------------- rrBLUP

// rrblup_pcg_bed's arguments.
struct RrblupArgs : PredictionPayload {
  std::string prefix;
  ArrayRef<int64_t, 1> train_sample_indices;
  ArrayRef<double, 1> y_train;
  std::optional<ArrayRef<int64_t, 1>> test_sample_indices;
  std::optional<ArrayRef<int64_t, 1>> train_pred_local_indices;
  std::optional<ArrayRef<bool, 1>> site_keep;
  double lambda_value{10000.0};
  double tol{1e-4};
  uint64_t max_iter{100};
  uint64_t block_rows{4096};
  double std_eps{1e-12};
  uint64_t threads{0};
  Callable progress_callback;
  uint64_t progress_every{0};
  bool compute_trainvar{false};
  uint64_t blas_threads{0};
};

struct RrblupResult {
  OwnedArray<double> train_pred;  // per local index, or per training sample
  OwnedArray<double> test_pred;   // per test sample
  double trainvar_h2 = 0.0;
  bool converged = false;
  uint64_t iterations = 0;
  double rel_residual = 0.0;
  uint64_t n_poly = 0;
  double h2_lambda = 0.0;
  double mean_diag = 0.0;
  OwnedArray<float> beta;  // one marker effect per used row, standardised scale
};

// Ridge marker effects beta solving (X'X + lambda I) beta = X' (y - mean y),
// X the standardised training genotypes at the used rows, by Jacobi-
// preconditioned conjugate gradients; each product decodes the packed rows
// again in blocks of block_rows. Then the training and test predictions.
// Memory: a few vectors of length m or n plus one decoded block. Sets the
// BLAS thread count to max(blas_threads, 1) for the solve and restores it on
// every way out. Progress: progress_callback(done, max_iter, rel_residual)
// (or (done, max_iter) when it takes two arguments) at iteration 0, every
// progress_every iterations and at max_iter.
RrblupResult rrblup_pcg_run(const RrblupArgs& args);

// ---------------------------------------------------------------- sample products

// packed_mtm_f64's arguments: the packed matrix (any layout), its per-row
// flip and maf, the samples (None: all, in order; repeats allowed).
struct PackedMtmArgs {
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  uint64_t block_rows{2048};
  uint64_t threads{0};
  Callable progress_callback;
  uint64_t progress_every{0};
  // Rows with more missing calls than this share of the selected samples
  // take the float64 route; negative: grm::kExactDenseMissingShare. Not a
  // Python argument (the tests vary it).
  double dense_missing_share{-1.0};
};

// Rows per block of a packed sample product: min(requested, n_rows), or,
// unless KP_GRM_BLOCK_EXACT pins it, as many rows as the budget
// KP_GRM_PACKED_BLOCK_TARGET_MB (64 MiB) holds at 4 bytes per selected sample
// after reserving 4 * n_subset bytes per thread (threads 0: the processors
// available). At least 1; never fails.
uint64_t gs_block_rows(uint64_t requested, uint64_t n_rows, uint64_t n_sel, uint64_t n_subset, uint64_t threads);

// M^T M (n_sel x n_sel float64, symmetric) of the raw dosages of every packed
// row at the selected samples: 0/1/2 (mirrored on flipped rows), a missing
// call 2 * maf. Blocks of rows are decoded as integer dosages and added
// exactly as 8-bit integer products summed in 32 bits (a single-precision
// rank-k update on the tile unit), the missing calls in float64 from each
// row's list of them (grm::ExactIntegerProduct; rows with many missing calls
// by a float64 update); the same bits at any thread count. Memory: the
// result, an n_sel x n_sel 32-bit accumulator, one float32 block and its
// bytes. The products run on the pool of `threads` (0: the current one); a
// float64 or tile-unit update uses BLAS threads max(threads, 1). Between blocks: Ctrl+C check, and
// progress_callback(done, n_rows) every progress_every rows (0: every block)
// and at the last row. KP_MLM_PACKED_MTM_STAGE_TIMING writes one timing line
// to standard error.
OwnedArray<double> packed_mtm_run(const PackedMtmArgs& args);

// farmcpu_q_packed_grm_pca_f32's arguments: the relationship-matrix
// arguments of grm_packed_f32 plus qdim.
struct FarmcpuQArgs {
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
  uint64_t qdim{0};
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  uint64_t method{1};
  uint64_t block_cols{2048};
  uint64_t threads{0};
  Callable progress_callback;
  uint64_t progress_every{0};
};
struct FarmcpuQResult {
  OwnedArray<float> grm;  // (n, n), as grm_packed_f32 returns it
  OwnedArray<float> q;    // (n, qdim): eigenvectors of the qdim largest eigenvalues, ascending
  std::string label;      // the eigen back end, "none" for qdim 0
  double seconds = 0.0;   // time of the eigen-decomposition
};
// The relationship matrix of the selected samples and the leading qdim
// eigenvectors of its float64 copy (full decomposition on max(threads, 1)
// BLAS threads). "qdim out of range: got Q, valid=[0..n-1]" after the matrix.
FarmcpuQResult farmcpu_q_grm_pca_run(const FarmcpuQArgs& args);

// ---------------------------------------------------------------- GBLUP

struct GblupArgs {
  std::string prefix;
  ArrayRef<int64_t, 1> train_sample_indices;
  ArrayRef<double, 1> y_train;
  std::optional<ArrayRef<int64_t, 1>> test_sample_indices;
  std::optional<ArrayRef<int64_t, 1>> train_pred_local_indices;
  std::optional<ArrayRef<bool, 1>> site_keep;
  double g_eps{1e-8};
  double low{-6.0};
  double high{6.0};
  uint64_t max_iter{50};
  double tol{1e-4};
  uint64_t block_rows{4096};
  uint64_t threads{0};
  bool return_variance_components{false};
  bool estimate_only{false};
  bool return_effect{false};
};

struct GblupResult {
  OwnedArray<double> train_pred;  // (p, 1)
  OwnedArray<double> test_pred;   // (t, 1)
  double h2 = 0.0;
  double delta = 0.0;
  double ml_loglik = 0.0;
  double reml_loglik = 0.0;
  std::string label;
  double eig_seconds = 0.0;
  uint64_t n_rows = 0;
  double sigma_g2 = 0.0;  // NaN unless asked for
  double sigma_e2 = 0.0;
  OwnedArray<double> effect;  // per used row, or empty
};

// GBLUP: y = mu + g + e, g ~ N(0, sg2 K), e ~ N(0, se2 I), K the centred
// relationship matrix of the training samples; REML over log10(se2 / sg2) by
// Brent's search. With at least as many used rows as training samples (or
// KP_GBLUP_PACKED_FORCE_GRM_EIG) through one eigen-decomposition of K (plus
// g_eps I), predictions from the packed rows by the cross-relationship
// kernels; with fewer rows in marker space (see math/FaST/fast_reml.hpp),
// never forming an n x n matrix.
GblupResult gblup_reml_run(const GblupArgs& args);

}  // namespace kp::gs
