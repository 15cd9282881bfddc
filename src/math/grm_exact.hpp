// Exact sample-by-sample products of integer dosage blocks, with float64
// corrections for shifted rows and missing calls. Python-free.
//
// Each SNP row r enters the product as the float64 vector
//   t_r = D_r - shift_r          at called samples,
//   t_r = gap_r - shift_r        at missing calls,
// D_r being its integer dosages (0, 1, 2). The sum over r of t_r t_r^T splits
// into D^T D, which a single-precision rank-k update gives exactly (every
// partial sum is an integer of at most 4 * rows <= 2^24, whatever the order of
// the sums, so the float32 accumulator is flushed into float64 before 2^22
// rows), the rank-one terms of the shifts, and the terms of the missing calls,
// summed sparsely from each row's list of missing samples. A row with more
// missing calls than `dense_limit` goes through a float64 rank-k update of
// its t_r instead. Every float64 term is summed in a fixed order (rows in
// order within a sample column), so the result has the same bits at any
// thread count.
//
// With g = gap - shift and e_r the row's missing-call indicator:
//   t t^T = D D^T - shift (D 1^T + 1 D^T) + shift^2 1 1^T + Y + Y^T,
//   Y = e (g (D - shift 1) + g (g / 2) e)^T, whose rows are non-zero only at
// the missing samples. Y is kept in the full square of the result buffer;
// the dense rows' updates and the float32 flushes go to its row-major lower
// triangle, and finish() folds the parts together.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "math/grm_accum.hpp"

namespace kp::grm {

// Rows with more missing calls than this share of the samples take the
// float64 route: beyond it the sparse corrections (one float64 axpy of n
// values per missing call) cost more than a float64 update of the row.
inline constexpr double kExactDenseMissingShare = 0.125;

// The missing-call limit of a row of n samples for a share (share >= 1: no
// row is dense; share <= 0: every row with a missing call is).
uint64_t exact_dense_limit(double share, uint64_t n);

// Decodes packed rows [first, end) at the selected samples into row-major
// integer dosages (0/1/2 of the second allele, of the first on flipped rows;
// out holds (end - first) * sel.size() values) with 0 at missing calls, and
// lists each row's missing positions, ascending, in missing[row - first]
// (cleared first). Rows in parallel on `pool` (null: the current arena).
// The rows lie inside packed and flip; sel.size() < 2^32.
void decode_integer_block_f32(std::span<const uint8_t> packed, uint64_t bytes_per_row, std::span<const bool> flip,
                              const SampleSelection& sel, uint64_t first, uint64_t end, std::span<float> out,
                              std::span<std::vector<uint32_t>> missing, WorkerPool* pool);

class ExactIntegerProduct {
 public:
  // c: the n x n float64 result, all zeros; the accumulator owns it until
  // finish(). block_rows: the most rows a block passed to add_block holds;
  // total_rows: the rows of the whole run (they bound the buffers).
  // pool: where the corrections run (null: the current arena). Memory
  // besides c: n x n float32, up to 64 MiB of byte rows for the corrections
  // and up to 512 float64 rows for the dense route.
  ExactIntegerProduct(ProductContext& ctx, std::span<double> c, uint64_t n, uint64_t block_rows, uint64_t total_rows,
                      uint64_t dense_limit, WorkerPool* pool);

  // Adds k rows. ints: k x n row-major integer dosages, 0 at missing calls
  // (rows sent to the float64 route are zeroed here). missing[i]: the
  // positions of row i's missing calls, ascending. shift and gap: one value
  // per row (see the top of this file). with_shift: false when every shift
  // is 0 (the rank-one terms are skipped).
  void add_block(std::span<float> ints, uint64_t k, std::span<const std::vector<uint32_t>> missing,
                 std::span<const double> shift, std::span<const double> gap, bool with_shift);

  // Folds the parts into the full symmetric matrix, times scale. Once.
  void finish(double scale);

  uint64_t dense_rows() const { return dense_total_; }

 private:
  void flush_dense();
  void flush_single();
  void run_corrections();

  ProductContext& ctx_;
  std::span<double> c_;
  uint64_t n_, dense_limit_;
  WorkerPool* pool_;
  std::vector<float> single_;      // float32 accumulator (row-major lower triangle)
  uint64_t single_rows_ = 0;       // rows in it since it was last flushed
  // Rows waiting for the corrections: bytes, shift, gap, missing calls.
  std::vector<int8_t> pending_bytes_;
  std::vector<double> pending_shift_, pending_gap_;
  std::vector<uint32_t> pending_missing_;
  std::vector<uint64_t> pending_offset_;
  uint64_t pending_rows_ = 0, pending_cap_ = 0;
  std::vector<double> dense_;      // float64 rows waiting for their update
  uint64_t dense_count_ = 0, dense_cap_ = 0, dense_total_ = 0;
  std::vector<double> rank_one_;   // sum of shift_r * D_r (per sample)
  std::vector<double> missing_shift_;  // sum of gap_r * shift_r over the rows where a sample is missing
  double shift_sq_ = 0.0;          // sum of shift_r^2
  bool any_shift_ = false;
};

}  // namespace kp::grm
