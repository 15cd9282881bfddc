// Folder stats/ld: linkage disequilibrium and pruning (counting kernels in math/ld/).
//   ld.hpp         the bodies; ld_files.hpp the fileset side; ld_prune_window.hpp the window walk
// Python (entries in py/stats/ld/ld_py.cpp): bed_packed_ld_prune_maf_priority,
//   bed_ldblock_r2_vexo, packed_prune_kernel_stats, bed_prune_to_plink_vexo.
//
// Linkage disequilibrium over PLINK filesets and the packed matrix: r²
// matrices of the markers in position ranges of a fileset, and pruning by
// window and step with minor-allele-frequency priority (in memory, or
// streamed from one fileset into another). The counting kernels live in
// math/ld.hpp. Python-free; bodies report failures as kp::Error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/output_file.hpp"
#include "core/values.hpp"

namespace kp::ld {

// ---------------------------------------------------------------- fileset text

// The prefix of a fileset argument: trimmed, then one trailing ".bed", ".bim"
// or ".fam" (any letter case) removed.
std::string ld_plink_prefix(std::string_view bfile);

// The chromosome key: a leading "chr" in any letter case removed (texts of
// fewer than three characters stay whole); compared case-sensitively.
std::string ld_chrom_key(std::string_view chrom);

// First and fourth field of a .bim line (trimmed first). Failures, with the
// line number counted from 1: "{path}:{line}: empty BIM row",
// "{path}:{line}: malformed BIM row (need >=4 columns)",
// "{path}:{line}: invalid POS column '{field}'".
struct BimRow {
  std::string chrom;
  int64_t pos = 0;
};
BimRow ld_parse_bim_row(std::string_view line, uint64_t line_number, const std::string& path);

// ---------------------------------------------------------------- r² matrices

// Inputs of bed_ldblock_r2_vexo.
struct LdBlockArgs {
  std::string bfile;
  std::vector<std::string> chrom_ranges;
  std::vector<int64_t> start_bp;
  std::vector<int64_t> end_bp;
  std::optional<std::vector<std::string>> selected_chrom;
  std::optional<std::vector<int64_t>> selected_pos;
  uint64_t threads{0};
};

// The r² matrix of the m picked rows (m * m float32 values, row-major,
// symmetric, 1 on the diagonal), their chromosome keys and positions.
struct LdBlockResult {
  OwnedArray<float> r2;  // m * m values, one dimension
  uint64_t m = 0;
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
};

// Picks the .bim rows inside the ranges (and the selected sites), reads them
// from the .bed and computes their r² matrix. Holds the caller's interpreter
// lock while it reads the .bim and .fam and lets other threads run while it
// reads the .bed and computes.
LdBlockResult ld_block_r2_run(const LdBlockArgs& in);

// The packed rows with the given ascending 0-based row numbers, read in one
// pass from the start of "{prefix}.bed" through an 8 KiB buffer (rows of
// ceil(n/4) bytes; rows between are read and dropped, rows past n_bim_rows
// never). Failures: the reader's (ld_files.hpp), "{path}: row {j+1}: {error}"
// and "{path}: selected rows truncated: got {copied}, expected {m}".
std::vector<uint8_t> ld_read_selected_bed_rows(const std::string& prefix, uint64_t n_samples, uint64_t n_bim_rows,
                                               const std::vector<uint64_t>& rows);

// The r² matrix of n_rows packed rows of bytes_per_row = ceil(n/4) bytes:
// by the single-precision rank-k product (missing calls at the row mean), or
// by the bit-plane kernels when KP_LD_R2_KERNEL is "packed" or "bitwise" (any
// letter case, untrimmed). A product-path failure falls back to the bit planes.
OwnedArray<float> ld_r2_matrix(std::span<const uint8_t> packed, uint64_t n_rows, uint64_t bytes_per_row,
                               uint64_t n_samples, uint64_t threads);
// The bit-plane path alone: complete pairs by the dosage-product kernels,
// pairs with missing calls over the samples called in both rows.
OwnedArray<float> ld_r2_bitplane(std::span<const uint8_t> packed, uint64_t n_rows, uint64_t bytes_per_row,
                                 uint64_t n_samples, uint64_t threads);
// The product path alone (no fallback).
OwnedArray<float> ld_r2_product(std::span<const uint8_t> packed, uint64_t n_rows, uint64_t bytes_per_row,
                                uint64_t n_samples, uint64_t threads);

// ---------------------------------------------------------------- pruning

// Window and step of a prune. window_bp, when given, rules; window_variants
// is then only validated.
struct PruneWindows {
  std::optional<int64_t> window_bp;
  std::optional<uint64_t> window_variants;
  uint64_t step = 1;
  double r2_threshold = 0.2;
};

// The checks of a prune's windows, in order: "r2_threshold must be finite and
// in (0, 1]", "step_variants must be > 0", "provide one of window_bp or
// window_variants", "window_bp must be > 0", "window_variants must be > 0".
void ld_prune_validate_args(const PruneWindows& w);

// The MAF-priority prune of n_rows packed rows (payload: rows of
// bytes_per_row bytes back to back), grouped by chromosome code: within each
// group a window slides in row order, and of two markers with r² above the
// threshold the one with the lower minor-allele frequency is removed (the
// later on a tie). Returns one byte per row, 1 = kept. Each group is one task
// of the pool of `threads` (0: the process-wide pool); the result does not
// depend on the thread count. Holds the planes of all rows (3 ceil(n/64)
// words per row) and their statistics.
std::vector<uint8_t> ld_prune_maf_priority_core(std::span<const uint8_t> payload, uint64_t n_rows,
                                                uint64_t bytes_per_row, uint64_t n_samples,
                                                std::span<const int32_t> chrom_codes,
                                                std::span<const int64_t> positions, const PruneWindows& windows,
                                                uint64_t threads);

// Inputs of bed_packed_ld_prune_maf_priority.
struct PackedPruneArgs {
  Contig<uint8_t, 2> packed;
  uint64_t n_samples{0};
  Contig<int32_t, 1> chrom_codes;
  Contig<int64_t, 1> positions;
  std::optional<int64_t> window_bp;
  std::optional<uint64_t> window_variants;
  uint64_t step_variants{1};
  double r2_threshold{0.2};
  uint64_t threads{0};
};
// The keep mask of the packed matrix (checks first, then the core).
OwnedArray<bool> ld_prune_maf_priority_run(const PackedPruneArgs& in);

// Inputs of bed_prune_to_plink_vexo.
struct StreamPruneArgs : ProgressArgs {
  std::string src_prefix;
  std::string out_prefix;
  std::optional<int64_t> window_bp;
  std::optional<uint64_t> window_variants;
  uint64_t step_variants{1};
  double r2_threshold{0.2};
  uint64_t threads{0};
};
// The in-memory engine's closing progress report, which the entry still
// owes: progress_callback(total, total) after a check for pending signals,
// any exception of either passed up unchanged; the complete fileset is
// renamed into place (files.commit()) only after it. Dropped uncommitted,
// the fileset's temporaries are removed and earlier files stay.
struct ClosingReport {
  Callable callback;
  OutputGroup files;
};
// (kept, total), and the closing report when one is owed.
struct StreamPruneResult {
  uint64_t kept = 0;
  uint64_t total = 0;
  std::unique_ptr<ClosingReport> closing_report;
};
// Writes the markers of the source fileset kept by the prune to a new
// fileset: streamed row by row on the calling thread (memory bounded by the
// open windows), or, when window_bp meets a position that decreases within a
// chromosome (or the first reading of the .bim fails), through the in-memory
// core (see ClosingReport). An output file that is one of the source files
// is refused first. The fileset is written under temporary names and renamed
// as a whole on success.
StreamPruneResult ld_prune_stream_run(const StreamPruneArgs& in);

// ---------------------------------------------------------------- kernel statistics

// packed_prune_kernel_stats(reset=False).
struct KernelStatsArgs {
  bool reset{false};
};
std::tuple<std::string, bool, bool, bool, uint64_t, uint64_t, uint64_t, uint64_t, double> packed_prune_kernel_stats(
    const KernelStatsArgs& in);

}  // namespace kp::ld
