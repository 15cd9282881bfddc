// Folder stats/packed: analyses over the 2-bit packed matrix in memory.
//   packed.hpp     the bodies; packed_common.hpp shared checks and block walks;
//   packed_group.hpp the packed-matrix argument checks every packed body runs
//   (n_samples against the row width, computed without wrap; widths; lengths)
// Python (entries in py/stats/packed/packed_py.cpp): bed_packed_row_flip_mask,
//   bed_packed_decode_rows_f32, bed_packed_decode_stats_f64, bed_packed_signed_hash_f32,
//   bed_packed_signed_hash_ztz_stats_f64, bed_packed_signed_hash_kernels_f64,
//   cross_grm_times_alpha_packed_f64, packed_malpha_f64, packed_malpha_mode_f64.
//
// Packed-matrix analyses: products of the decoded genotype matrix with
// per-sample vectors, cross-relationship times alpha, row flip masks, row
// decoding, and signed feature hashing with its kernel matrices and ZtZ
// statistics. All read the 2-bit packed rows (sample k of row r in bits
// 2(k%4) of byte k/4 of row r) without decoding the whole matrix.
//
// The bodies are Python-free. They check their arguments in a fixed order and
// fail with kp::Error (runtime unless marked; TypeError for a non-contiguous
// index array) whose text is the message the Python function raises; a
// Ctrl+C found between blocks fails with "Interrupted by user (Ctrl+C).".
// Bodies that take `threads` run their parallel steps on the process-wide
// pool (0) or a cached pool of exactly that many workers; their block loops,
// interrupt checks and progress reports stay on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/values.hpp"

namespace kp::packed {

// The packed genotype matrix as the caller's arrays: m = packed rows, each
// ceil(n_samples/4) bytes; row_flip[r] swaps the homozygous codes of row r,
// row_maf[r] is its minor-allele frequency (missing calls take 2 * maf).
struct PackedArgs {
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
};

// y[r] = sum_i g(r, s_i) * alpha[i] over the selected positions, in float32
// per block of rows (one product per block), widened. Raw dosage coding.
struct MalphaArgs : PackedArgs {
  ArrayRef<int64_t, 1> sample_indices;
  ArrayRef<double, 1> alpha;
  std::string mode{"a"};  // packed_malpha_mode_run only
  uint64_t block_rows{4096};
  uint64_t threads{0};
};
OwnedArray<double> packed_malpha_run(const MalphaArgs& args);
// The same with mode "a"/"add"/"additive" (maf clamped to [0, 1]) or
// "d"/"dom"/"dominance" (heterozygote 1, homozygotes 0, missing 2c(1-c)),
// matched case-insensitively; the mode is checked first.
OwnedArray<double> packed_malpha_mode_run(const MalphaArgs& args);

// Centred cross-relationship (selected samples x training samples) times
// alpha, from the per-row sums m_alpha and centres m_mean; shape (n_sel, 1).
struct CrossGrmScalars {
  double alpha_sum{0.0};
  double mean_sq{0.0};
  double mean_malpha{0.0};
  double m_var_sum{1.0};
};
struct CrossGrmArgs : PackedArgs, CrossGrmScalars {
  ArrayRef<int64_t, 1> sample_indices;
  ArrayRef<double, 1> m_alpha;
  ArrayRef<double, 1> m_mean;
  uint64_t block_rows{4096};
  uint64_t threads{0};
};
OwnedArray<double> cross_grm_alpha_run(const CrossGrmArgs& args);

// Per row: true when the second allele's frequency among called samples is
// above one half. Runs on the process-wide pool.
OwnedArray<bool> row_flip_mask_run(ArrayRef<uint8_t, 2> packed, uint64_t n_samples);

// Rows row_indices (in order) decoded for the selected samples (None: all),
// float32, missing = max(2 * maf, 0) (NaN gives 0). Process-wide pool.
struct DecodeRowsArgs : PackedArgs {
  ArrayRef<int64_t, 1> row_indices;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
};
OwnedArray<float> decode_rows_run(const DecodeRowsArgs& args);

// Every row decoded in float64 (missing = 2 * maf, unbounded) with its raw
// sum and sum of squares over the selected positions.
struct DecodeStats {
  OwnedArray<double> x;  // (m, k)
  OwnedArray<double> row_sum;
  OwnedArray<double> row_sumsq;
};
struct DecodeStatsArgs : PackedArgs {
  ArrayRef<int64_t, 1> sample_indices;
  uint64_t threads{0};
};
DecodeStats decode_stats_run(const DecodeStatsArgs& args);

// ---------------------------------------------------------------- signed hashing

// Row filter and feature settings shared by the three signed-hash bodies.
struct HashSettings {
  uint64_t n_buckets{0};
  uint64_t seed{20260428};
  std::optional<ArrayRef<float, 1>> row_missing;
  float min_maf{0.0f};
  float max_missing{1.0f};
  bool standardize{true};
  uint64_t threads{0};
  Callable progress_callback;
  uint64_t progress_every{0};
};

// Z (n_buckets x k float32) scaled to mean squared column norm 1, the scale
// (1.0 when none was applied) and the retained row count.
struct SignedHash {
  OwnedArray<float> z;
  float scale = 1.0f;
  uint64_t retained = 0;
};
struct SignedHashArgs : PackedArgs, HashSettings {
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
};
SignedHash signed_hash_run(const SignedHashArgs& args);

// Hashed relationship matrices: train x train and test x train, features
// centred on the training samples and scaled by their summed variance.
struct HashKernels {
  OwnedArray<double> train_grm;
  OwnedArray<double> test_train_grm;
  uint64_t retained = 0;
};
struct HashKernelsArgs : PackedArgs, HashSettings {
  ArrayRef<int64_t, 1> train_sample_indices;
  std::optional<ArrayRef<int64_t, 1>> test_sample_indices;
  uint64_t bucket_block{64};
};
HashKernels signed_hash_kernels_run(const HashKernelsArgs& args);

// Uncentred hashed features of the training samples: Z^T Z, Z^T 1, per-bucket
// sums of squares and Z^T y, all divided by the root-mean-square feature
// length s (returned), with the retained row count.
struct HashZtz {
  OwnedArray<double> ztz;
  OwnedArray<double> z_sum;
  OwnedArray<double> z_sq_sum;
  OwnedArray<double> zty;
  double scale = 1.0;
  uint64_t retained = 0;
};
struct HashZtzArgs : PackedArgs, HashSettings {
  ArrayRef<int64_t, 1> train_sample_indices;
  ArrayRef<double, 1> y_train;
  uint64_t sample_block{1024};
};
HashZtz signed_hash_ztz_run(const HashZtzArgs& args);

// The entries' results, in the order the Python functions return them.
// (x, row_sum, row_sumsq)
std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>> decode_stats_result(const DecodeStatsArgs& args);
// (z, scale, retained)
std::tuple<OwnedArray<float>, double, uint64_t> signed_hash_result(const SignedHashArgs& args);
// (ztz, z_sum, z_sq_sum, zty, scale, retained)
std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, uint64_t>
signed_hash_ztz_result(const HashZtzArgs& args);
// (train_grm, test_train_grm, retained)
std::tuple<OwnedArray<double>, OwnedArray<double>, uint64_t> signed_hash_kernels_result(const HashKernelsArgs& args);

}  // namespace kp::packed
