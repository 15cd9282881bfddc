// Folder stats/grm: genomic relationship matrices (cores in math/grm/).
//   grm.hpp        the bodies; grm_exact.hpp the exact float64 route
// Python (entries in py/stats/grm/grm_py.cpp): grm_packed_f32, grm_packed_f32_with_stats,
//   grm_packed_f64_with_stats, grm_packed_bed_f32, grm_stream_bed_f32,
//   grm_stream_bed_f32_to_npy, grm_sim_bench_f32.
//
// Genomic relationship matrices: centred (method 1) or standardised
// (method 2) sample-by-sample matrices G = X X^T / denominator from the 2-bit
// packed matrix in memory, from a PLINK fileset loaded into packed form, or
// streamed block by block from a .bed file; and the timed product benchmark.
// Python-free: bodies run with the interpreter lock released; progress
// callbacks and Ctrl+C checks happen on the calling thread between blocks.
// Failures are kp::Error (RuntimeError unless a kind is set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/values.hpp"

namespace kp::grm {

// The packed-matrix argument group shared by the packed cores.
struct PackedArgs {
  ArrayRef<uint8_t, 2> packed;  // m rows of ceil(n_samples / 4) bytes
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;  // output order, repeats allowed
  uint64_t method{1};
  uint64_t block_cols{65536};
  uint64_t threads{0};
  Callable progress_callback;
  uint64_t progress_every{0};
};

// The (n_sel, n_sel) float32 matrix; decoding overlapped with the products.
OwnedArray<float> grm_packed_core_f32(const PackedArgs& args);

// Matrix, per-row dosage sums over the samples used (m values) and the scale
// the cross-products were divided by.
template <class T>
struct GrmWithStats {
  OwnedArray<T> matrix;
  OwnedArray<double> row_sums;
  double scale = 0.0;
};
GrmWithStats<float> grm_stats_core_f32(const PackedArgs& args);
GrmWithStats<double> grm_stats_core_f64(const PackedArgs& args);

// Matrix, SNP rows used, sample count.
struct GrmFileResult {
  OwnedArray<float> matrix;
  uint64_t n_snps_used = 0;
  uint64_t n_samples = 0;
};

// The fileset arguments of the file routes.
struct StreamArgs {
  std::string prefix;
  uint64_t method{1};
  float maf_threshold{0.02f};
  float max_missing_rate{0.05f};
  uint64_t block_cols{65536};
  uint64_t threads{0};
  Callable progress_callback;
  uint64_t progress_every{0};
  std::optional<uint64_t> mmap_window_mb;
};

// The fileset loaded into packed form with its filters, then the packed core
// (mmap_window_mb is not used).
GrmFileResult grm_packed_bed_body(const StreamArgs& args);

// The fileset streamed block by block from its .bed file.
GrmFileResult grm_stream_bed_body(const StreamArgs& args);

// The same, written to a .npy file (float32, C order) through a temporary
// file beside it; returns (SNP rows used, samples).
struct StreamToNpyArgs : StreamArgs {
  std::string out_npy_path;
};
std::tuple<uint64_t, uint64_t> grm_stream_bed_to_npy_body(const StreamToNpyArgs& args);

struct SimBenchResult {
  double best_seconds = 0.0;
  double gflops = 0.0;
  double trace = 0.0;
  double total = 0.0;
  uint64_t threads = 0;
  std::string mode;
};
struct SimBenchArgs {
  uint64_t n_rows{0};
  uint64_t n_samples{0};
  std::string mode{"threadsat_reduce"};
  uint64_t batch_rows{1024};
  uint64_t threads{0};
  uint64_t repeats{3};
  uint64_t seed{1311768467463790320ull};
};
SimBenchResult grm_sim_bench_body(const SimBenchArgs& args);

}  // namespace kp::grm
