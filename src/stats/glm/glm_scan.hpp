// Scan bodies of the fixed-effect association entries: dense float32 markers,
// packed 2-bit markers (to arrays or to an association table) and PLINK
// filesets streamed from disk. Every scan builds one GlmDesign and tests each
// marker with glm_marker_test; results never depend on the thread count or
// the block size. Bodies run with the interpreter lock released; progress
// points (only when a callback is given) take it back for the moment.
// Failures: kp::Error, RuntimeError unless the kind says otherwise.
// Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/values.hpp"
#include "stats/glm/glm.hpp"

namespace kp::glm {

// glmf32 / glmf32_full: one row per marker row of g (m x n), layout
// SnpAndPvalues or AllCoefficients.
struct DenseScanIn {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x;
  ArrayRef<double, 2> ixx;
  ArrayRef<float, 2> g;
  uint64_t step{10000};
  uint64_t threads{0};
};
OwnedArray<double> glmf32_run(const DenseScanIn& in, GlmRowLayout layout);

// glm_ixx_from_x_qr: (X'X)^-1 of x as a (q0, q0) array; y only fixes n.
OwnedArray<double> glm_ixx_from_x_qr_body(ArrayRef<double, 1> y, ArrayRef<double, 2> x);

// The packed scans' inputs: the model (y, x, ixx) and the packed matrix.
template <class Ixx>
struct PackedScanArgs : ProgressArgs {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x;
  Ixx ixx;
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  uint64_t step{10000};
  uint64_t threads{0};
};
using PackedScanIn = PackedScanArgs<ArrayRef<double, 2>>;

// glmf32_packed (SnpAndPvalues, no callback) / glmf32_packed_assoc (SnpWithLrt).
OwnedArray<double> glmf32_packed_run(const PackedScanIn& in, GlmRowLayout layout);

// glmf32_packed_assoc_to_tsv: writes one 9-column table row per scanned row
// and returns the number of rows written. Also the fixed-effect road of the
// unified GWAS driver. row_flip, row_maf and the four metadata lists hold
// one entry per SCANNED row (row_indices order); ixx is computed when absent.
struct PackedTsvIn : PackedScanArgs<std::optional<ArrayRef<double, 2>>> {
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
  std::vector<std::string> allele0, allele1;
  std::string out_tsv;
  std::optional<ArrayRef<int64_t, 1>> row_indices;
};
uint64_t glmf32_packed_assoc_to_tsv_run(const PackedTsvIn& in);

// lm_stream_bed_to_tsv: filters, recodes and tests every marker of a PLINK
// fileset; returns (rows written, markers in the fileset). Range checks fail
// with ValueError, the rest with RuntimeError.
struct StreamBedOptions {
  std::optional<std::vector<std::string>> sample_ids;
  float maf_threshold{0.0f};
  float max_missing_rate{1.0f};
  std::string genetic_model{"add"};
  float het_threshold{0.02f};
  bool snps_only{false};
  uint64_t chunk_size{10000};
  uint64_t threads{0};
  uint64_t progress_every{0};
  std::optional<uint64_t> mmap_window_mb;
};
struct StreamBedIn : StreamBedOptions {
  std::string prefix;
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x;
  std::optional<ArrayRef<double, 2>> ixx;
  std::string out_tsv;
  Callable progress_callback;
};
std::tuple<uint64_t, uint64_t> lm_stream_bed_to_tsv_run(const StreamBedIn& in);

}  // namespace kp::glm
