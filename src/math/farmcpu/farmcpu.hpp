// FarmCPU building blocks: the small row matrices of chosen markers, lead
// markers by position bins, the random-effect likelihood score of a lead set,
// and linkage pruning of candidate sets. Pure functions of their arguments,
// safe to call concurrently from pool workers on private buffers; no Python.
//
// Row matrix: n samples by k chosen rows, float64, sample-major (the value of
// chosen row j for the sample at position s of the sample list sits at
// s*k + j). Every consumer here takes that layout.
//
// Failures are kp::Error (runtime) with the message the Python entries raise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/selection.hpp"

namespace kp::farmcpu {

// ---------------------------------------------------------------- rows

// Decodes the packed rows of the markers `rows` (in output order) for the
// selected samples into an n x k row matrix, n = samples.size(). Marker m's
// packed row is lookup[m] when a lookup is given (non-empty `use_lookup`),
// else m; row_flip and row_maf are read at the marker index m. Values per
// code 00, 01 (missing), 10, 11: 0, 2 maf, 1, 2 (flipped: 2, 2 maf, 1, 0),
// maf widened to float64 before doubling and not clamped. Every selected
// sample must lie inside a row (4 * bytes_per_snp). Fails with
// "invalid bytes_per_snp=0 in packed decode", "packed length is not divisible
// by bytes_per_snp in packed decode", then per row, in row order,
// "row metadata index out of bounds in packed decode: idx={}, row_flip={}, row_maf={}",
// "packed row lookup index out of bounds in packed decode: idx={}, lookup_len={}",
// "packed row index out of bounds in packed decode: idx={}, packed_rows={}".
// One pass over k rows times n samples.
std::vector<double> farmcpu_decode_packed_rows(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                               std::span<const uint64_t> rows, const uint64_t* lookup,
                                               size_t lookup_len, const SampleSelection& samples,
                                               std::span<const bool> row_flip, std::span<const float> row_maf);

// The checks of farmcpu_decode_packed_rows (same messages, same order) and,
// per chosen row, its packed bytes and its four values per code.
struct PackedRowRefs {
  std::vector<const uint8_t*> row;
  std::vector<std::array<double, 4>> table;
};
PackedRowRefs farmcpu_packed_row_refs(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                      std::span<const uint64_t> rows, const uint64_t* lookup, size_t lookup_len,
                                      const SampleSelection& samples, std::span<const bool> row_flip,
                                      std::span<const float> row_maf);
// The row matrix of checked rows into out (samples.size() x k values, all
// written); with sq (k values, zeroed by the caller), also the sum of the
// squares of each row's values in sample order.
void farmcpu_decode_row_refs(const PackedRowRefs& refs, const SampleSelection& samples, double* out,
                             double* sq = nullptr);

// The float32 rows `rows` of g (markers by samples, element strides in
// elements) over sample columns 0..n-1, widened and copied as they are (-9 and
// NaN stay). Callers guarantee the indices; no checks.
std::vector<double> farmcpu_gather_dense_rows(const float* g, int64_t row_stride, int64_t col_stride, uint64_t n,
                                              std::span<const uint64_t> rows);

// ---------------------------------------------------------------- leads

// The most significant marker of every position bin (bin = floor(pos / sz)),
// then the n_lead most significant of those bin leads, returned in ascending
// index order. p-values compare by IEEE totalOrder (-NaN first, -0 before
// +0, +NaN last); ties go to the lower index within a bin and to the lower
// bin among bin leads. Requires sz > 0 and pos.size() >= pvalue.size().
// O(n) when the bins ascend with the marker index, else O(n log n).
std::vector<uint64_t> farmcpu_select_bin_leads(int64_t sz, uint64_t n_lead, std::span<const double> pvalue,
                                               std::span<const int64_t> pos);

// ---------------------------------------------------------------- REM score

struct RemGrid {
  double delta_exp_start = -5.0;
  double delta_exp_end = 5.0;
  double delta_step = 0.1;
  double svd_eps = 1e-8;
};

// Walks past this many grid points are refused before they start.
inline constexpr uint64_t kRemMaxGridPoints = 1000000;

// -2 x the best maximum-likelihood log-likelihood of y = X b + u + e with
// cov(u) ~ G G' and cov(e) ~ delta I over x = ln(delta) from start to end
// (by repeated addition of the step), through the low-rank basis of G
// (singular values above svd_eps). y: n; X: n x p row-major; G: n x k
// sample-major. Messages, in order: "invalid shape in ll score: empty y/X",
// "invalid y length in ll score", "invalid X length in ll score",
// "invalid snp_pool length in ll score", "delta_step must be positive and
// finite", the grid-size refusal ("delta grid too large: ..."), "SVD failed
// to produce U in ll score" (also for a G holding NaN or infinity), "failed
// to evaluate valid LL in farmcpu ll scorer". Calls LAPACK (QR, small SVD,
// LU): the caller fixes the BLAS thread count. Cost O(n k (k + p) + n p^2)
// once plus O(r p^2 + p^3) per grid point.
double farmcpu_ll_score(std::span<const double> y, std::span<const double> x, uint64_t n, const RemGrid& grid,
                        uint64_t p, std::span<const double> g, uint64_t k);

// The read-only context one iteration's candidate pairs share.
struct RemContext {
  std::span<const double> pvalue;      // per marker
  std::span<const int64_t> pos;        // position key per marker
  std::span<const uint8_t> packed;     // packed rows
  uint64_t bytes_per_snp = 0;
  const uint64_t* lookup = nullptr;    // marker -> packed row, or none
  size_t lookup_len = 0;
  const SampleSelection* samples = nullptr;
  std::span<const bool> row_flip;      // per marker
  std::span<const float> row_maf;      // per marker
  std::span<const double> y;           // n
  std::span<const double> x;           // n x p row-major
  uint64_t n = 0;
  uint64_t p = 0;
};

struct RemCandidate {
  double score = 0.0;  // +infinity when decoding or scoring failed
  std::vector<uint64_t> leads;
};

// One (bin size, lead count) pair: leads by bins, their rows decoded, scored
// with the default grid (-5, 5, 0.1, 1e-8). Never fails.
RemCandidate farmcpu_rem_candidate(const RemContext& ctx, int64_t sz, uint64_t n_lead);

// ---------------------------------------------------------------- SUPER

// Keep flags (1 kept) of m candidates given as an n x m row matrix (taken
// over and centred in place) with one p-value each (pvalue.size() >= m): for each kept candidate i in order, the
// later unpruned candidates j are compared in order; |r| >= thr links them;
// p_i >= p_j drops i and the scan of i goes on, otherwise j is dropped and
// the scan of i ends. A NaN r (constant rows, n < 2) never links. n = 0 keeps
// all. Cost: one rank-m update of n samples (BLAS, caller's thread count)
// plus at most m(m-1)/2 comparisons.
std::vector<uint8_t> farmcpu_super_prune(std::vector<double> rows, uint64_t n, uint64_t m,
                                         std::span<const double> pvalue, double thr);

// farmcpu_super_prune of the packed rows `rows` (decoded as by
// farmcpu_decode_packed_rows, with its messages), the same flags: the means
// and spreads come from the codes, and the rows are decoded already centred.
std::vector<uint8_t> farmcpu_super_prune_packed(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                                std::span<const uint64_t> rows, const uint64_t* lookup,
                                                size_t lookup_len, const SampleSelection& samples,
                                                std::span<const bool> row_flip, std::span<const float> row_maf,
                                                std::span<const double> pvalue, double thr);

// The markers of the candidates whose flag is 1, in candidate order.
std::vector<uint64_t> farmcpu_kept_row_indices(std::span<const uint64_t> candidate_rows,
                                               std::span<const uint8_t> flags);

}  // namespace kp::farmcpu
