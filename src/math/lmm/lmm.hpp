// Mixed-model core on eigen-rotated data. With K = U diag(s) U^T, the rotated
// trait y_rot = U^T y, covariates xcov = U^T X and markers U^T g, the model
// y = X beta + g + e has diagonal covariance: sample i has variance
// proportional to s_i + lambda, lambda = sigma_e^2 / sigma_g^2. Everything
// here works on x = log10(lambda).
//
// Offered to every caller (the mixed-model entries, the packed mixed-model
// scans, the prediction REML): the REML and ML log-likelihoods and the GLS
// marker fit at one x, dot_f64, the Brent search over x (BrentSearch,
// brent_log10_lambda) and the null fit (NullModelFit), the per-marker REML
// kernel, the fixed-ratio null (FixedLambdaNull) and its marker test, the
// marker-block rotation, and the genetic model codes.
//
// Numbers: every sum over samples runs in sample order from 0.0, the marker
// column last, one multiply then one add (no fused forms). The n logarithms of
// a likelihood use ln_f64, this module's own logarithm (under 1 ulp, the same
// operations at every vector level). The vector levels (0 portable, 1 AVX2
// with FMA, 2 AVX-512F) evaluate several markers side by side, one marker per
// lane; a lane's arithmetic is the portable one, so results are identical at
// every level and every thread count. Python-free; all functions are
// reentrant. A precondition broken by the caller (a slice shorter than the
// sizes say) is an internal fault (panic), never a read past the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kp::lmm {

// Failure value of both log-likelihoods (returned, never raised).
inline constexpr double kLoglikeFailure = -1e8;
// Added to every diagonal element of X'WX before it is factored.
inline constexpr double kRidge = 1e-6;
// ln(2 pi).
inline constexpr double kLn2Pi = 1.8378770664093453;
// Smallest p-value reported.
inline constexpr double kPvalueFloor = 2.2250738585072014e-308;

// The rotated model: n samples, p covariates. s and y_rot hold at least n
// values, xcov at least n*p (row-major, row i = sample i). Borrowed.
struct RotatedData {
  std::span<const double> s;
  std::span<const double> xcov;
  std::span<const double> y_rot;
  size_t n = 0;
  size_t p = 0;
};

// ---------------------------------------------------------------- likelihoods

// Profile REML log-likelihood at x with sigma_g^2 concentrated out, for the
// design [xcov | marker] (marker optional, last column); ridged X'WX, no
// ln det(X'X) term. -1e8 when 10^x is not finite and positive, a marker has
// not exactly n values, n <= columns, some s_i + lambda <= 0, the ridged
// X'WX is not positive definite, or the value is not finite.
double reml_loglike_rotated(const RotatedData& d, double log10_lambda,
                            std::optional<std::span<const double>> marker = std::nullopt);

// ML log-likelihood at x, same design and failures; also -1e8 when the
// weighted residual sum of squares is not finite and positive.
double ml_loglike_rotated(const RotatedData& d, double log10_lambda,
                          std::optional<std::span<const double>> marker = std::nullopt);

// GLS estimate of the marker's coefficient (marker: at least n values), its
// standard error and lambda = 10^x. (NaN, NaN, NaN) for an invalid lambda;
// (NaN, NaN, lambda) for every other failure (n <= p + 1, s_i + lambda <= 0,
// X'WX not positive definite, a variance not finite and positive).
struct GlsFit {
  double beta;
  double se;
  double lambda;
};
GlsFit gls_fit_rotated(const RotatedData& d, double log10_lambda, std::span<const double> marker);

// Sum of a_i b_i over i < a.size() (b holds at least as many). The AVX2 form
// (four lanes of products, lanes summed ((l0 + l1) + l2) + l3, then the rest
// in order) and the portable form (unrolled by four) may differ in the last bits.
double dot_f64(std::span<const double> a, std::span<const double> b);

// Natural logarithm with libm accuracy (under 1 ulp); ln(+inf) = +inf,
// ln(0) = -inf, NaN for NaN and negative values. The same operations at every
// vector level, so the same bits everywhere.
double ln_f64(double x);
// out[i] = ln_f64(x[i]) for i < n, several values per vector at the running
// level (the same bits as one ln_f64 call per value).
void ln_f64_many(const double* x, double* out, size_t n);

// ---------------------------------------------------------------- p-values

// Two-sided normal tail of beta/se, erfc(|beta/se| / sqrt 2), clamped to
// [kPvalueFloor, 1]; 1 when beta is not finite, se is not finite and
// positive, or the tail is not finite.
double wald_pvalue(double beta, double se);
// Chi-square(1) tail of 2 (ml1 - nullml); 1 unless ml1 and the statistic are
// finite and the statistic is positive. Clamped to [kPvalueFloor, 1].
double lrt_pvalue(double ml1, double nullml);

// ---------------------------------------------------------------- the search

// Brent minimisation over x in [min(low, high), max(low, high)] (a NaN bound
// gives a = high, b = low), driven one point at a time so that a caller can
// run many searches side by side: start() gives the first point (x0 when it
// is given, finite and inside [a, b], else the midpoint), feed() takes the
// cost of the last point given. Golden-section fraction 0.381966, tolerance
// max(|tol|, 1e-12) |x| + 2^-52, at most max_iter points after the first. An
// accepted parabolic step leaves e (the step length of the acceptance test)
// unchanged; ties move x to the new point.
class BrentSearch {
 public:
  // Starts a search; returns the first point to evaluate.
  double start(double low, double high, double tol, uint64_t max_iter, std::optional<double> x0 = std::nullopt);
  // The cost of the point last returned. Returns true when that point became
  // the current best x. Afterwards done() tells whether the search ended;
  // if not, point() is the next point to evaluate.
  bool feed(double cost);
  bool done() const { return done_; }
  double point() const { return u_; }
  double x() const { return x_; }
  double fx() const { return fx_; }

 private:
  void plan();
  double a_ = 0, b_ = 0, x_ = 0, w_ = 0, v_ = 0, fx_ = 0, fw_ = 0, fv_ = 0, e_ = 0, u_ = 0, tol_ = 0;
  uint64_t max_iter_ = 0, iter_ = 0;
  bool started_ = false, done_ = false;
};

struct BrentResult {
  double x;
  double fx;
};

// Minimises cost(x) (any callable double(double)); returns the final x and
// its cost. Never fails: invalid points are reported by the cost.
template <class F>
BrentResult brent_log10_lambda(F&& cost, double low, double high, double tol, uint64_t max_iter) {
  BrentSearch s;
  double u = s.start(low, high, tol, max_iter);
  for (;;) {
    s.feed(cost(u));
    if (s.done()) return {s.x(), s.fx()};
    u = s.point();
  }
}

// Result of a null-model search: x at the optimum, REML and ML there.
struct NullModelFit {
  double log10_lambda;
  double reml;
  double ml;
};

// REML null fit (no marker): cost -REML (1e8 for a failed point), then ML at
// the final x. `valid_points`, when given, receives the number of points whose
// REML could be evaluated (0: every point failed; the fit then carries -1e8).
NullModelFit brent_reml_log10_lambda(const RotatedData& d, double low, double high, double tol, uint64_t max_iter,
                                     uint64_t* valid_points = nullptr);

// ---------------------------------------------------------------- marker tests

// Float32 marker rows read by logical index: value k of row i at
// data[i * row_stride + k * col_stride]; n values per row.
struct MarkerRows {
  const float* data = nullptr;
  int64_t row_stride = 0;
  int64_t col_stride = 1;
  size_t rows = 0;
  size_t n = 0;
  float at(size_t i, size_t k) const {
    return data[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(k) * col_stride];
  }
};

// Settings of the per-marker REML search; nullml adds the plrt column;
// start, when given, is the first point of every search (BrentSearch::start
// decides whether it is used).
struct RemlSnpSettings {
  double low = 0;
  double high = 0;
  double tol = 1e-2;
  uint64_t max_iter = 50;
  std::optional<double> nullml;
  std::optional<double> start;
};

// Working storage of one task of per-marker REML tests: O(n) values per
// lane, allocated on first use and reused for every later marker and call
// with the same or smaller n. Not shared between threads.
class RemlSnpScratch {
 public:
  RemlSnpScratch();
  ~RemlSnpScratch();
  RemlSnpScratch(RemlSnpScratch&&) noexcept;
  RemlSnpScratch& operator=(RemlSnpScratch&&) noexcept;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Hands out the rows [0, rows) of a per-marker job one at a time to the
// tasks that share it; take() returns rows() when none is left.
class RowQueue {
 public:
  explicit RowQueue(size_t rows) : rows_(rows) {}
  size_t take();
  size_t rows() const { return rows_; }

 private:
  std::atomic<size_t> next_{0};
  size_t rows_;
};

// Per-marker REML tests of the rows that `queue` hands out: for each, a
// Brent search on -REML with the marker as the last column (from st.start
// or the midpoint of [low, high]), then the GLS fit at the final x (beta, se
// as returned, the Wald p-value) and, with nullml, plrt from the ML at that
// x. Row i's 3 (4 with nullml) values go to out + i * columns. The task's
// markers run side by side in the lanes of the vector level (at most
// `max_lanes` of them when it is not 0; 2, 4 or 8), a free lane taking the
// next row, so the tasks sharing a queue stay busy until it runs dry; each
// row's values depend on that row alone.
void lmm_reml_snp_rows(const RotatedData& d, const RemlSnpSettings& st, const MarkerRows& rows, RowQueue& queue,
                       double* out, RemlSnpScratch& scratch, size_t max_lanes = 0);

// Widest lane count of the running vector level (2, 4 or 8).
size_t lmm_lane_width();

// The null pieces of the fixed-ratio test at lambda, built once and shared
// read-only by every marker test: weights rounded to float32, ln det V, the
// ML constant, the Cholesky factor of X'WX + 1e-6 I, X'Wy, the null fit.
struct FixedLambdaNull {
  double lambda = 0;
  std::vector<float> weights;  // n
  double logdet_v = 0;
  double c_ml = 0;
  std::vector<double> chol;    // p x p lower factor, row-major
  std::vector<double> xtwy;    // p
  std::vector<double> beta0;   // p
  double ywy = 0;
  double fit0 = 0;
  int32_t df = 0;              // n - p - 1
  size_t n = 0;
  size_t p = 0;
  // The failure messages of build, and whether s_i + lambda must also be finite.
  struct Rules {
    bool finite_sum = false;
    const char* non_positive = "non-positive s[i]+lbd";
    const char* not_spd = "X'WX not SPD";
    const char* bad_df = "df <= 0";
  };
  // Fails (kp::Error) with rules.non_positive (s_i + lambda <= 0, or not
  // finite with finite_sum), rules.not_spd or rules.bad_df, in that order.
  static FixedLambdaNull build(const RotatedData& d, double lambda, const Rules& rules);
  static FixedLambdaNull build(const RotatedData& d, double lambda) { return build(d, lambda, Rules{}); }
};

// Per-task storage of fixed_lambda_snp_test (two vectors of p values).
struct FixedLambdaScratch {
  std::vector<double> xtwg;
  std::vector<double> z;
};

// The marker test at the null's lambda by an update of the null fit (no
// factorization per marker, no ridge on the marker column): writes beta, se,
// p and, with nullml, plrt to out. A marker the covariates explain (r <= 1e-12)
// gets NaN, NaN, NaN (and plrt 1). g: n float32 values, stride `g_stride`.
void fixed_lambda_snp_test(const FixedLambdaNull& null, const RotatedData& d, const float* g, int64_t g_stride,
                           std::optional<double> nullml, FixedLambdaScratch& scratch, double* out);

// ---------------------------------------------------------------- rotation

// out row i = U^T g_i for the t row-major rows of g (n values each), with
// u_t = U^T row-major n x n: out[i*n + j] = sum over k of g[i*n + k] u_t[j*n + k],
// accumulated in float32 by fused multiply-adds in ascending k from 0: the
// same bits at every level and for every split into tasks. The block is cut
// by its sizes into tasks of up to 256 rows by 96 columns; with workers >= 2
// they run on the current pool. Extra memory: 96 x 384 packed values of u_t
// per running task.
void rotate_marker_block(const float* g, size_t t, size_t n, const float* u_t, float* out, size_t workers);

// x_rot = U^T x and y_rot = U^T y for row-major x (n x p), y (n) and u_t =
// U^T (n x n): element (j, c) is one float64 sum over k ascending from 0.0 of
// double(u_t[j*n + k]) * x[k*p + c] (and likewise for y), so the values do
// not depend on the split; rows run in parallel on the current pool.
void rotate_design_f64(const float* u_t, size_t n, const double* x, size_t p, const double* y, double* x_rot,
                       double* y_rot);

// ---------------------------------------------------------------- genetic models

enum class GeneticModel : uint8_t { Add = 0, Dom = 1, Rec = 2, Het = 3 };

// "add", "dom", "rec", "het" after ASCII lower-casing (no trimming); else
// kp::Error "model must be one of: add, dom, rec, het".
GeneticModel parse_genetic_model(std::string_view text);

// One dosage under a coding, in float32: Add the value itself (missing codes
// pass), Dom 1 when 0 < x, Rec 1 when |x - 2| < 1e-6f, Het 1 when |x - 1| < 1e-6f.
float recode_dosage(GeneticModel model, float x);

// ---------------------------------------------------------------- levels

// The vector level the kernels of this module run at: 0 portable, 1 AVX2
// with FMA, 2 AVX-512F; the processor's own level caps it. Returns the old
// cap (process-wide; for tests that compare the levels).
int lmm_level_cap(int cap);
int lmm_level();

}  // namespace kp::lmm
