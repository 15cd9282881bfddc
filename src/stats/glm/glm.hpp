// Folder stats/glm: fixed-effect (linear-model) association.
//   glm.hpp        the per-marker test, p-values, (X'X)^-1 by QR; dense and packed scan bodies
//   glm_scan.hpp   the packed scans into arrays or association tables, and the blocked marker run
// Python (entries in py/stats/glm/glm_py.cpp): glmf32, glmf32_full, glm_ixx_from_x_qr,
//   glmf32_packed, glmf32_packed_assoc, glmf32_packed_assoc_to_tsv, lm_stream_bed_to_tsv.
//
// Fixed-effect association: the per-marker least-squares test and its
// p-values, the covariate inverse by QR, and the scan bodies built on them.
//
// One marker is tested against y = X b + g beta + e with (X'X)^-1 given once
// per scan: the test borders that inverse with the marker column through the
// Schur complement, so a marker costs O(n q0 + q0^2) and allocates nothing.
// All arithmetic is float64 with each product and sum rounded on its own,
// every sum accumulated from 0 in ascending index order; beta and se are thus
// fixed to the last bit whatever the thread count or the block split.
// Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kp::glm {

// The per-scan design, shared read-only by all workers.
struct GlmDesign {
  std::vector<double> y;    // n
  std::vector<double> x;    // n*q0, row-major (row i = sample i); no implicit intercept
  std::vector<double> ixx;  // q0*q0, row-major, meant to be (X'X)^-1; used as given
  std::vector<double> xty;  // q0, X'y in sample order
  double yty = 0.0;         // y'y in sample order
  uint64_t n = 0;
  size_t q0 = 0;
  // Column 0 of x is 1.0 for every sample (an intercept): its products
  // x_i0 * g_i equal g_i exactly, and the grouped sample pass skips them.
  bool ones_first = false;
  // Columns whose every value is 0, 1 or 2 (the intercept, dosage columns),
  // ascending, with two bit planes each over the samples: bit i of the first
  // is x_ij >= 1, of the second x_ij == 2. A product of such a value and a
  // dosage of 0, 1 or 2 is one of 0, 1, 2, 4, so every partial sum of the
  // column against such a marker is an exact integer whatever the order, and
  // the blocked run counts it from the planes. plane_words words per plane
  // (a multiple of 4, padding bits zero); count_planes holds column c's two
  // planes at 2 c plane_words.
  std::vector<uint32_t> count_cols;
  std::vector<uint64_t> count_planes;
  size_t plane_words = 0;
};

// Builds the design from row-major x (n*q0) and ixx (q0*q0); computes X'y, y'y.
GlmDesign glm_design(std::span<const double> y, std::vector<double> x_row_major, std::vector<double> ixx, size_t q0);

// Per-task buffers, reused for every marker the task handles.
struct GlmScratch {
  std::vector<double> xs, b, rhs, beta, inv;
  std::vector<double> lanes;  // the grouped pass's sums: 8 lanes x (q0 + 2)
  std::vector<double> run_sums, run_tile;  // the blocked run's sums and decoded block (sized on first use)
  std::vector<double> run_cols;            // the blocked run's block of the columns that are not counted
  std::vector<uint64_t> run_counts, run_planes;  // the blocked run's counted sums and one row's bit planes
  std::vector<uint32_t> run_order;         // the blocked run's rows, counted ones first
  // Student-t p-values left by glm_marker_finish for student_t_pvalues_each.
  std::vector<double> defer_t;
  std::vector<int32_t> defer_df;
  std::vector<double*> defer_dst;
};
GlmScratch glm_scratch_init(size_t q0);

enum class GlmRowLayout {
  SnpAndPvalues,    // q0+3: beta_snp, se_snp, p_0 .. p_(q0-1), p_snp
  AllCoefficients,  // 3(q0+1): (beta_j, se_j, p_j) for j = 0..q0, j = q0 the marker
  SnpWithLrt,       // 4: beta_snp, se_snp, pwald, plrt
};
size_t glm_row_width(GlmRowLayout layout, size_t q0);

// Two-sided Student-t tail with df degrees of freedom, clamped to
// [2.2250738585072014e-308, 1]; infinite t gives the lower clamp, NaN t NaN.
double student_t_pvalue(int32_t df, double t);
// student_t_pvalue of count statistics at once (p[k] for t[k], the same
// values): their continued fractions run side by side.
void student_t_pvalues(int32_t df, const double* t, double* p, size_t count);
// student_t_pvalue of count statistics, each with its own degrees of
// freedom: *dst[k] = student_t_pvalue(df[k], t[k]). The vector build runs the
// continued fractions in lanes that each take the next fraction as soon as
// their own has converged.
void student_t_pvalues_each(size_t count, const int32_t* df, const double* t, double* const* dst);
// Modified Lentz continued fraction of the regularised incomplete beta
// (at most 200 iterations; the last value when not converged).
double incomplete_beta_cf(double a, double b, double x);
// incomplete_beta_cf of count fractions: h[k] for (a[k], b[k], x[k]). The
// vector build runs them in lanes that each take the next fraction as soon
// as their own has converged (or run its 200 rounds).
void incomplete_beta_cf_each(size_t count, const double* a, const double* b, const double* x, double* h);
// Upper tail of the chi-square distribution with one degree of freedom,
// erfc(sqrt(x / 2)) clamped to [2.2250738585072014e-308, 1]; 1 for x <= 0,
// for a non-finite x and when the tail is not finite.
double chisq1_upper_p(double x);
// Likelihood-ratio p-value of the marker: chi-square(1) upper tail of
// n log(t^2/df + 1); NaN when not computable, clamped like the t tail.
double glm_lrt_pvalue(double t, int32_t df, uint64_t n);
// The (q0+1)^2 bordered inverse of [X g]'[X g] from ixx, b = ixx'X'g, 1/s.
void glm_schur_inverse(const double* ixx, const double* b, size_t q0, double inv_s, double* inv);

// Steps after the sample pass: scratch.xs holds X'g; gg = g'g, gy = g'y.
// Writes the layout's row (width glm_row_width) into `row`. Never fails.
// With `defer`, the SnpAndPvalues layout leaves its Student-t p-values to the
// caller: their statistics, degrees of freedom and places in `row` are
// appended to s.defer_t, s.defer_df and s.defer_dst, to be written by one
// student_t_pvalues_each call (before `row` is read).
void glm_marker_finish(const GlmDesign& d, GlmScratch& s, double gg, double gy, GlmRowLayout layout, double* row,
                       bool defer = false);

namespace detail {
// Step 1 with the q0 covariate sums held in registers (Q = q0 known at compile time).
template <size_t Q, class G>
inline void glm_accumulate_fixed(const GlmDesign& d, G& g, double* xs, double& gg_out, double& gy_out) {
  double acc[Q > 0 ? Q : 1] = {};
  double gg = 0.0, gy = 0.0;
  const double* xr = d.x.data();
  const double* y = d.y.data();
  const uint64_t n = d.n;
  for (uint64_t i = 0; i < n; ++i, xr += Q) {
    const double gi = g(i);
    for (size_t j = 0; j < Q; ++j) acc[j] = acc[j] + xr[j] * gi;
    gg = gg + gi * gi;
    gy = gy + y[i] * gi;
  }
  for (size_t j = 0; j < Q; ++j) xs[j] = acc[j];
  gg_out = gg;
  gy_out = gy;
}

template <class G>
inline void glm_accumulate_any(const GlmDesign& d, G& g, double* xs, double& gg_out, double& gy_out) {
  const size_t q0 = d.q0;
  for (size_t j = 0; j < q0; ++j) xs[j] = 0.0;
  double gg = 0.0, gy = 0.0;
  const double* xr = d.x.data();
  const double* y = d.y.data();
  const uint64_t n = d.n;
  for (uint64_t i = 0; i < n; ++i, xr += q0) {
    const double gi = g(i);
    for (size_t j = 0; j < q0; ++j) xs[j] = xs[j] + xr[j] * gi;
    gg = gg + gi * gi;
    gy = gy + y[i] * gi;
  }
  gg_out = gg;
  gy_out = gy;
}
}  // namespace detail

// The marker test. `g(i)` yields dosage i (double) for i = 0..n-1, called
// once per sample in sample order. Step 1 accumulates, in sample order,
// xs = X'g, gg = g'g and gy = g'y (every sum from 0); the rest is
// glm_marker_finish. Small q0 take a register-resident form of the same sums.
template <class G>
inline void glm_marker_test(const GlmDesign& d, G&& g, GlmScratch& s, GlmRowLayout layout, double* row) {
  double gg = 0.0, gy = 0.0;
  double* xs = s.xs.data();
  switch (d.q0) {
    case 0: detail::glm_accumulate_fixed<0>(d, g, xs, gg, gy); break;
    case 1: detail::glm_accumulate_fixed<1>(d, g, xs, gg, gy); break;
    case 2: detail::glm_accumulate_fixed<2>(d, g, xs, gg, gy); break;
    case 3: detail::glm_accumulate_fixed<3>(d, g, xs, gg, gy); break;
    case 4: detail::glm_accumulate_fixed<4>(d, g, xs, gg, gy); break;
    case 5: detail::glm_accumulate_fixed<5>(d, g, xs, gg, gy); break;
    case 6: detail::glm_accumulate_fixed<6>(d, g, xs, gg, gy); break;
    case 7: detail::glm_accumulate_fixed<7>(d, g, xs, gg, gy); break;
    case 8: detail::glm_accumulate_fixed<8>(d, g, xs, gg, gy); break;
    case 9: detail::glm_accumulate_fixed<9>(d, g, xs, gg, gy); break;
    case 10: detail::glm_accumulate_fixed<10>(d, g, xs, gg, gy); break;
    case 11: detail::glm_accumulate_fixed<11>(d, g, xs, gg, gy); break;
    case 12: detail::glm_accumulate_fixed<12>(d, g, xs, gg, gy); break;
    default: detail::glm_accumulate_any(d, g, xs, gg, gy); break;
  }
  glm_marker_finish(d, s, gg, gy, layout, row);
}

// The same test on a float32 dosage row read with element stride `stride`.
void glm_marker_test_f32(const GlmDesign& d, const float* g, int64_t stride, GlmScratch& s, GlmRowLayout layout,
                         double* row);

// Several markers at once (one per vector lane), bit-identical to one
// glm_marker_test_f32 call per row. glm_group_width(q0) gives the group
// size: 8 (AVX-512F) or 4 (AVX2 or portable), for any q0 (more than 12
// covariates go in passes over column chunks). `rows` and `out` hold `width` pointers.
size_t glm_group_width(size_t q0);
void glm_marker_test_group_f32(const GlmDesign& d, size_t width, const float* const* rows, int64_t stride,
                               GlmScratch& s, GlmRowLayout layout, double* const* out);
// Caps the vector build the grouped pass may use (0 portable, 1 AVX2,
// 2 AVX-512F, 3 AVX-512F with byte permutes and affine bit transforms; the
// processor's own level caps it too); returns the old cap.
// For tests that compare the builds.
int glm_vector_level_cap(int cap);
// The masks of level 3 for one 8-byte word of eight packed rows (q[k]: row
// k): byte 2s holds the low code bit of sample s of the word in the eight
// rows (bit k for row k), byte 2s + 1 the high bit; 64 bytes. The portable
// form, and the byte-permute form (false, nothing written, on a processor
// without it). For tests.
void glm_word_masks_portable(const uint64_t* q, uint8_t* masks);
bool glm_word_masks_gfni(const uint64_t* q, uint8_t* masks);

// (X'X)^-1 of row-major x (n*q0) through a Householder QR of X: ixx = Z Z'
// with Z = R^-1, or R's pseudo-inverse when a pivot of R is zero relative to
// the largest (|R_kk| <= 1e-12 max_j |R_jj|). A repeated or linearly
// dependent covariate thus gives pinv(X'X), with which a scan fits the
// markers as on the independent columns alone.
// Result q0*q0 row-major. Failures (kp::Error, runtime): "X shape mismatch",
// "X has zero columns", "n too small for LM design: n={}, q0={}" and the QR/SVD
// messages.
std::vector<double> glm_ixx_from_x_qr_run(std::span<const double> x, uint64_t n, size_t q0);

// Pseudo-inverse of the row-major c x c matrix a by a full SVD (LAPACK, at
// the caller's BLAS thread count): V diag(1/s) U' over the singular values
// above 1e-12 max(s_max, 1) (finite ones only; NaN values ignored for s_max).
// Failures: "SVD failed to produce U{context}", "SVD failed to produce V^T{context}".
std::vector<double> pseudo_inverse_by_svd(const std::vector<double>& a, size_t c, std::string_view context = {});

}  // namespace kp::glm
