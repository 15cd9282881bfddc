// The low-rank mixed model (FaST-LMM on a truncated spectrum). The
// relationship matrix is represented by its k leading eigenvectors U1 (n x k)
// and eigenvalues s; the trait's covariance is proportional to
// H = U1 diag(s) U1^T + lambda I. The likelihoods need two pieces: the U1
// part (U1^T X, U1^T y, weighted by 1 / (s_i + lambda)) and the complement
// part ((I - U1 U1^T) X and y, one row per sample, weighted by 1 / lambda),
// which enters only through its cross-products. Everything works on
// x = log10(lambda) and is searched by brent_log10_lambda (math/lmm.hpp).
//
// Numbers: float64 throughout, float32 marker projections widened value by
// value; every sum runs from 0.0 in ascending index order, one multiply then
// one add. Python-free; all functions are reentrant on private scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kp::lmm {

// Cost of a point the REML cost cannot evaluate.
inline constexpr double kFastLmmFailCost = 1e100;

// d/2 (ln d - 1 - ln 2pi): the REML constant for d residual degrees of
// freedom, and the ML constant for d = n.
double fastlmm_constant(double d);

// X^T X (full symmetric p x p, row-major) and X^T y of row-major X (n x p):
// for each row i, each column a: xty[a] += y_i X[i][a], and for b <= a:
// xtx[a][b] += X[i][b] X[i][a]; then the upper triangle mirrors the lower.
void crossprod_xtx_xty(const double* x, const double* y, size_t n, size_t p, std::vector<double>& xtx,
                       std::vector<double>& xty);

// The split model of one call, read-only while the likelihoods run. Borrows
// the inputs (row-major); owns the complement cross-products.
struct FastLmmSplitData {
  const double* s = nullptr;     // k
  const double* u1tx = nullptr;  // k x p
  const double* u2tx = nullptr;  // n x p
  const double* u1ty = nullptr;  // k
  const double* u2ty = nullptr;  // n
  std::vector<double> x2tx2;     // p x p
  std::vector<double> x2ty2;     // p
  size_t k = 0, n = 0, p = 0;
  // Borrows the arrays (sizes k, k*p, n*p, k, n) and forms the cross-products.
  static FastLmmSplitData build(const double* s, const double* u1tx, const double* u2tx, const double* u1ty,
                                const double* u2ty, size_t k, size_t n, size_t p);
};

// One marker added as the last fixed effect: its projections (borrowed) and
// its complement cross-products.
struct FastLmmMarkerTerms {
  const float* u1g = nullptr;    // k, U1^T g
  const float* u2g = nullptr;    // n, (I - U1 U1^T) g
  const double* x2tg2 = nullptr;  // p, u2tx^T u2g
  double g2tg2 = 0.0;             // u2g^T u2g
  double g2ty2 = 0.0;             // u2g^T u2ty
};

// Working storage of the likelihoods, sized for k and c = p (+ 1 with a
// marker); one per thread, reused for every evaluation.
struct FastLmmScratch {
  std::vector<double> w, d, lnd;  // k each
  std::vector<double> m, r, beta, unit, z;  // c x c, then c each
  size_t c = 0;
  void size_for(size_t k, size_t cols);
};

// The model at one x after the factorisation: the state the REML cost, the
// ML log-likelihood and the marker's Wald test read.
struct FastLmmFit {
  bool split_ok = false;  // lambda finite and > 0, every s_i + lambda > 0
  bool chol_ok = false;   // X^T H^-1 X + 1e-6 I factorised (scratch.m holds L)
  double mu = 0.0;        // 1 / lambda
  double logdet = 0.0;    // ln det H = sum ln(s_i + lambda) + (n - k) ln lambda
  double ld = 0.0;        // sum of ln of the factor's diagonal
  double rss = 0.0;       // R1 + mu R2, the weighted residual sum
};

// Fills scratch.w, scratch.m (c x c, ridged, symmetric) and scratch.r with
// the system X^T H^-1 X + 1e-6 I and X^T H^-1 y over the covariates and the
// marker; on success factors it and solves beta into scratch.beta, then sums
// the residuals R1 (weighted, over the k components) and R2 (over the n
// samples). Needs k <= n.
FastLmmFit fastlmm_fit(const FastLmmSplitData& data, const FastLmmMarkerTerms* marker, FastLmmScratch& scratch,
                       double x);

// The negated REML log-likelihood at x for d residual degrees of freedom
// (c_r = fastlmm_constant(d)): (2 ld + logdet + d ln R) / 2 - c_r, or 1e100
// when d <= 0, the split or the factorisation fails, or R is not finite and > 0.
double fastlmm_reml_loglike(const FastLmmSplitData& data, const FastLmmMarkerTerms* marker,
                            FastLmmScratch& scratch, double x, double d, double c_r);

// The ML log-likelihood at x: c_m - (logdet + n_f ln R) / 2, NaN when it
// cannot be evaluated or is not finite.
double fastlmm_ml_loglike(const FastLmmSplitData& data, const FastLmmMarkerTerms* marker, FastLmmScratch& scratch,
                          double x, double n_f, double c_m);

// The null fit: Brent search of the REML cost (no marker, d = n - p) over
// [low, high], then the ML at the final x. `valid_points` counts the
// evaluated points whose cost was below 1e100.
struct FastLmmNullFit {
  double x;
  double cost;
  double ml;
  uint64_t valid_points;
};
FastLmmNullFit brent_fastlmm_log10_lambda(const FastLmmSplitData& data, FastLmmScratch& scratch, double low,
                                          double high, double tol, uint64_t max_iter);

// ---------------------------------------------------------------- marker tests

// beta, se, Wald p and plrt (0 without nullml) of one marker.
struct FastLmmSnpResult {
  double beta, se, p, plrt;
};

struct FastLmmRemlSettings {
  double low = 0, high = 0, tol = 1e-2;
  uint64_t max_iter = 50;
  std::optional<double> nullml;
};

// Working storage of fastlmm_reml_snps (one per thread, reused).
class FastLmmSnpScratch {
 public:
  FastLmmSnpScratch();
  ~FastLmmSnpScratch();
  FastLmmSnpScratch(FastLmmSnpScratch&&) noexcept;
  FastLmmSnpScratch& operator=(FastLmmSnpScratch&&) noexcept;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Hands projected markers to fastlmm_reml_snps one at a time.
class FastLmmMarkerSource {
 public:
  // The next marker: where its result goes (out[index]) and its projections
  // (k values of U1^T g, n of the complement part), read before next() is
  // called again. False when none is left.
  virtual bool next(size_t& index, const float*& u1g, const float*& u2g) = 0;

 protected:
  ~FastLmmMarkerSource() = default;
};

// The per-marker REML tests of the markers `src` hands out: for each, a
// Brent search of the REML cost with the marker (d1 = n - p - 1), the Wald
// test at the final x and, with nullml, plrt from the ML at that x; results
// to out[index]. The searches run side by side, one marker per lane of the
// running vector level, a free lane taking the next marker; a lane's
// arithmetic is that of fastlmm_reml_loglike, so every marker's result
// depends on that marker alone.
void fastlmm_reml_snps(const FastLmmSplitData& data, FastLmmMarkerSource& src, const FastLmmRemlSettings& st,
                       FastLmmSnpScratch& scratch, FastLmmSnpResult* out);

// Projection of recoded float32 marker rows on U1 and its complement, built
// once per call from U1^T (k x n, row-major):
//   u1g_r = sum over j of g_j U1^T[r][j] (float32, ascending j from 0);
//   u2g = g, then for r = 0 .. k-1 in turn u2g_j -= U1^T[r][j] u1g_r.
// Each step is one float32 fused multiply-add, so the bits are the same at
// every vector level (the portable form calls fmaf) and for any grouping of
// markers.
// Holds U1 and U1^T zero-padded to multiples of 64 columns (2 k n floats).
class FastLmmProjection {
 public:
  FastLmmProjection(const float* u1t, size_t k, size_t n);
  size_t k() const { return k_; }
  size_t n() const { return n_; }
  size_t k_stride() const { return kp_; }  // row stride of u1g
  size_t n_stride() const { return np_; }  // row stride of g and u2g
  // Marker rows are projected in groups of this many.
  static constexpr size_t kRowMultiple = 12;
  // rows (a multiple of kRowMultiple) markers: g rows of n_stride() values
  // (zero beyond n) into u1g (rows x k_stride()) and u2g (rows x n_stride()).
  void project(const float* g, size_t rows, float* u1g, float* u2g) const;

  // Panels of w columns (w = 16 on the AVX2 route, else 64): U1 (n x kp) as
  // kp / w panels of n x w, U1^T (k x np) as np / w panels of k x w, each
  // row-major and contiguous. The route is that of the running level when
  // the projection is built.
  std::vector<float> u1;
  std::vector<float> u1t;

 private:
  size_t k_, n_, kp_, np_;
  int level_;
};

// The fixed-ratio pieces shared by every marker of a call.
struct FastLmmFixedTerms {
  std::vector<double> w;   // k
  std::vector<double> m0;  // p x p, no ridge
  std::vector<double> r0;  // p
  double mu = 0, logdet = 0, n_f = 0, c_m = 0;
  double df = 0;           // n - p - 1
  // Needs every s_i + lambda > 0 (checked by the caller).
  static FastLmmFixedTerms build(const FastLmmSplitData& data, double lambda);
};

struct FastLmmAssocScratch {
  std::vector<double> m, r, b, unit, z, t1, t2;
};

// The test of one projected marker (q = U1^T g, k values; h = complement
// part, n values) at the fixed ratio: writes beta, se, p and, with nullml,
// plrt to out. (NaN, NaN, NaN) when the system cannot be factorised,
// (beta, NaN, NaN) when R or R / df is not finite and > 0.
void fastlmm_assoc_snp_kernel(const FastLmmSplitData& data, const FastLmmFixedTerms& f, const float* q,
                              const float* h, std::optional<double> nullml, FastLmmAssocScratch& scratch, double* out);

}  // namespace kp::lmm
