// Internals shared by the scan bodies of glm_scan.cpp and glm_stream.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "core/values.hpp"
#include "math/bedmath.hpp"
#include "stats/glm/glm.hpp"

namespace kp::glm {

// Blocks [start, end) of max(step, 1) markers, one after another.
template <class F>
void for_each_block(uint64_t m, uint64_t step, F&& f) {
  const uint64_t w = std::max<uint64_t>(step, 1);
  for (uint64_t start = 0; start < m; start += std::min(w, m - start)) f(start, start + std::min(w, m - start));
}

// Rows [begin, end) in parallel, in contiguous runs; one scratch per run.
template <class F>
void parallel_rows(size_t begin, size_t end, size_t q0, F&& f) {
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end), [&](const tbb::blocked_range<size_t>& r) {
    GlmScratch s = glm_scratch_init(q0);
    for (size_t i = r.begin(); i != r.end(); ++i) f(i, s);
  });
}

// y as one block (TypeError "The given array is not contiguous" otherwise).
std::span<const double> contiguous_y(ArrayRef<double, 1> y);
// "ixx must be (q0,q0)".
void check_ixx_shape(ArrayRef<double, 2> ixx, size_t q0);
// "n too small: require n > q0+1, got n={}, q0={}".
void check_n_vs_q0(uint64_t n, size_t q0);
// The given ixx (shape-checked) or the QR inverse of x.
std::vector<double> resolve_ixx(std::optional<ArrayRef<double, 2>> ixx, const std::vector<double>& x_row_major,
                                uint64_t n, size_t q0);
// A progress point after `done` markers: done a multiple of every, or the end.
bool progress_point_due(uint64_t done, uint64_t total, uint64_t every);
// Signal check, then progress_callback(done, total); lock taken for the moment.
void progress_point(Callable cb, uint64_t done, uint64_t total);

// The packed dosage of a row per 2-bit code (glm_packed_dosage): 0 -> 0
// (2 flipped), 1 (missing) -> max(2 maf, 0) (NaN maf -> 0), 2 -> 1, 3 -> 2
// (0 flipped).
bedmath::CodeValueTableF64 glm_packed_dosage_table(bool flip, float maf);

// The marker test of one packed row, decoding each selected sample on the way.
void glm_packed_marker_test(const GlmDesign& d, const uint8_t* row, const SampleSelection& sel, bool flip, float maf,
                            GlmScratch& s, GlmRowLayout layout, double* out);

// A group of packed rows at once (width from glm_group_width), bit-identical
// to one glm_packed_marker_test call per row.
void glm_packed_marker_test_group(const GlmDesign& d, size_t width, const uint8_t* const* rows,
                                  const SampleSelection& sel, const bool* flip, const float* maf, GlmScratch& s,
                                  GlmRowLayout layout, double* const* out);

// The same tests with each row's own dosage per 2-bit code (val[c] for code
// c, any values): one row, or a group of rows (val[k] the table of rows[k]).
void glm_packed_table_marker_test(const GlmDesign& d, const uint8_t* row, const SampleSelection& sel,
                                  const double val[4], GlmScratch& s, GlmRowLayout layout, double* out);
void glm_packed_table_marker_test_group(const GlmDesign& d, size_t width, const uint8_t* const* rows,
                                        const SampleSelection& sel, const double (*val)[4], GlmScratch& s,
                                        GlmRowLayout layout, double* const* out);

// The vector level the grouped sample pass runs at now (0 portable, 1 AVX2,
// 2 AVX-512F, 3 AVX-512F with byte permutes; glm_vector_level_cap lowers it).
int glm_vector_level();

// A run of `count` packed rows (any count >= 1) with the samples in blocks:
// for each block of samples, every row of the run adds that block's terms to
// its sums, so the block's covariate rows stay in cache while the run's rows
// go by. Each sum keeps its sample order (the sums carry over from block to
// block), so the rows are bit-identical to one glm_packed_table_marker_test
// call per row. `block` samples per block (a multiple of 32; 0 picks one from
// q0). The sums of columns of 0/1/2 values against rows of 0/1/2 dosages are
// exact integers and are counted from bit planes instead
// (GlmDesign::count_cols), and the SnpAndPvalues rows' Student-t p-values are
// computed for the whole run at its end. At vector level 2 and above the rows
// go in groups of glm_group_width(q0) instead. val[k] is the code table of rows[k]; out[k]
// receives row k's layout row.
inline constexpr size_t kGlmRunMarkers = 256;  // the run length the scans hand over
void glm_packed_table_marker_test_run(const GlmDesign& d, size_t count, const uint8_t* const* rows,
                                      const SampleSelection& sel, const double (*val)[4], GlmScratch& s,
                                      GlmRowLayout layout, double* const* out, size_t block = 0);

// Rows [begin, end) in parallel as parallel_rows, handing groups of
// `width` = glm_group_width(q0) consecutive rows to group(i, width, scratch)
// and the rest to one(i, scratch).
template <class Group, class One>
void parallel_row_groups(size_t begin, size_t end, size_t q0, Group&& group, One&& one) {
  const size_t width = glm_group_width(q0);
  if (width == 1) {
    parallel_rows(begin, end, q0, one);
    return;
  }
  const size_t groups = (end - begin + width - 1) / width;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, groups, 1), [&](const tbb::blocked_range<size_t>& r) {
    GlmScratch s = glm_scratch_init(q0);
    for (size_t gi = r.begin(); gi != r.end(); ++gi) {
      const size_t i = begin + width * gi;
      if (i + width <= end)
        group(i, width, s);
      else
        for (size_t k = i; k < end; ++k) one(k, s);
    }
  });
}

}  // namespace kp::glm
