// Exact sample-by-sample products of integer dosage blocks, with float64
// corrections for shifted rows and missing calls. Python-free.
//
// Each SNP row r enters the product as the float64 vector
//   t_r = D_r - shift_r          at called samples,
//   t_r = gap_r - shift_r        at missing calls,
// D_r being its integer dosages (0, 1, 2). The sum over r of t_r t_r^T splits
// into D^T D, summed exactly in integers (byte products, below), the rank-one
// terms of the shifts, and the terms of the missing calls,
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
// the dense rows' updates and the integer flushes go to its row-major lower
// triangle, and finish() folds the parts together.
//
// D^T D: each block is laid out sample by sample as bytes and every pair of
// samples takes the dot product of its two byte rows in 32-bit integers (on
// AVX2: byte products summed in pairs into 16-bit lanes, widened to 32 bits
// long before they could overflow). The integer accumulator is flushed into
// float64 every 2^22 rows, so each entry stays an integer of at most 2^24.
// Where the processor's tile unit runs the single-precision rank-k update
// (math/grm_amx.hpp) the float32 rows go there instead; its float32 sums of
// integers below 2^24 are exact, so both routes give the same numbers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "math/grm/grm_accum.hpp"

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

// Byte products: for the sample rows of t (sample s's dosages 0..2 over a
// block's rows at t[s * stride + r], r < length, length a multiple of 32 and
// at most stride, zero bytes past the block's rows, and zero rows from n up
// to a multiple of kBytePanelSamples), adds sum_r t[i, r] t[j, r] into
// c[i * n + j] for every j <= i < n (c: n x n int32, row-major; its other
// entries are not touched).
// The caller keeps every sum below 2^31. `form`: -1 the processor's level of
// the family "exact_byte_products", 0 the portable form, 1 AVX2 (the same
// sums). slice_bytes: rows per pass over a pair of sample panels (a multiple
// of 32; 0: the default). Tasks on `pool` (null: the current arena).
inline constexpr uint64_t kBytePanelSamples = 48;
void add_byte_products(std::span<const uint8_t> t, uint64_t n, uint64_t stride, uint64_t length,
                       std::span<int32_t> c, WorkerPool* pool, int form = -1, uint64_t slice_bytes = 0);

class ExactIntegerProduct {
 public:
  // c: the n x n float64 result, all zeros; the accumulator owns it until
  // finish(). block_rows: the most rows a block passed to add_block holds;
  // total_rows: the rows of the whole run (they bound the buffers).
  // pool: where the products and corrections run (null: the current arena).
  // Memory besides c: n x n int32 (or float32 on the tile unit), byte rows
  // for the products (max(block_rows, 4096) of n bytes, at most total_rows),
  // up to 64 MiB of byte rows for the corrections and up to 512 float64 rows
  // for the dense route.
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
  void add_products(std::span<const float> ints, uint64_t k);
  void run_byte_products();

  ProductContext& ctx_;
  std::span<double> c_;
  uint64_t n_, dense_limit_;
  WorkerPool* pool_;
  bool tiles_;                     // D^T D on the tile unit (float32) instead of byte products
  std::vector<int32_t> counts_;    // integer accumulator (row-major lower triangle)
  std::vector<float> single_;      // its float32 form on the tile unit
  uint64_t single_rows_ = 0;       // rows in the accumulator since it was last flushed
  std::vector<uint8_t> by_sample_; // rows gathered as bytes, sample by sample
  uint64_t byte_stride_ = 0;       // bytes per sample there (a multiple of 32)
  uint64_t gathered_ = 0;          // rows gathered since the last pass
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
