// Low-rank FaST-LMM likelihoods, the null search, the per-marker REML test,
// the fixed-ratio test and the marker projection.
#include "math/lmm/fastlmm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/values.hpp"
#include "math/linalg.hpp"
#include "math/lane_ln.hpp"
#include "math/lmm/lmm.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kp::lmm {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

double fastlmm_constant(double d) { return d / 2.0 * (std::log(d) - 1.0 - kLn2Pi); }

void crossprod_xtx_xty(const double* x, const double* y, size_t n, size_t p, std::vector<double>& xtx,
                       std::vector<double>& xty) {
  xtx.assign(p * p, 0.0);
  xty.assign(p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double* xr = x + i * p;
    for (size_t a = 0; a < p; ++a) {
      xty[a] += y[i] * xr[a];
      for (size_t b = 0; b <= a; ++b) xtx[a * p + b] += xr[b] * xr[a];
    }
  }
  for (size_t a = 0; a < p; ++a)
    for (size_t b = a + 1; b < p; ++b) xtx[a * p + b] = xtx[b * p + a];
}

FastLmmSplitData FastLmmSplitData::build(const double* s, const double* u1tx, const double* u2tx, const double* u1ty,
                                         const double* u2ty, size_t k, size_t n, size_t p) {
  KP_CHECK(k <= n, "fastlmm: more components than samples");
  FastLmmSplitData d;
  d.s = s;
  d.u1tx = u1tx;
  d.u2tx = u2tx;
  d.u1ty = u1ty;
  d.u2ty = u2ty;
  d.k = k;
  d.n = n;
  d.p = p;
  crossprod_xtx_xty(u2tx, u2ty, n, p, d.x2tx2, d.x2ty2);
  return d;
}

void FastLmmScratch::size_for(size_t k, size_t cols) {
  if (w.size() < k) {
    w.resize(k);
    d.resize(k);
    lnd.resize(k);
  }
  c = cols;
  m.resize(cols * cols);
  r.resize(cols);
  beta.resize(cols);
  unit.resize(cols);
  z.resize(cols);
}

namespace {

// The system at x; false when lambda or some s_i + lambda is not usable.
bool split_terms(const FastLmmSplitData& dt, const FastLmmMarkerTerms* mk, FastLmmScratch& sc, double x,
                 FastLmmFit& fit) {
  const double lambda = std::pow(10.0, x);
  if (!(std::isfinite(lambda) && lambda > 0.0)) return false;
  const size_t k = dt.k, p = dt.p, c = p + (mk ? 1 : 0);
  KP_CHECK(sc.c == c && sc.w.size() >= k, "fastlmm: scratch not sized");
  double* M = sc.m.data();
  double* r = sc.r.data();
  std::fill(M, M + c * c, 0.0);
  std::fill(r, r + c, 0.0);
  for (size_t i = 0; i < k; ++i) {
    const double di = dt.s[i] + lambda;
    if (di <= 0.0) return false;
    sc.d[i] = di;
    sc.w[i] = 1.0 / di;
  }
  ln_f64_many(sc.d.data(), sc.lnd.data(), k);
  double l1 = 0.0;
  for (size_t i = 0; i < k; ++i) l1 += sc.lnd[i];
  const double mu = 1.0 / lambda;
  const double* w = sc.w.data();
  // Sums over the components, every entry in ascending i from 0.
  for (size_t i = 0; i < k; ++i) {
    const double* xr = dt.u1tx + i * p;
    const double wi = w[i];
    const double yi = dt.u1ty[i];
    for (size_t a = 0; a < p; ++a) {
      const double t = wi * xr[a];
      r[a] += t * yi;
      for (size_t b = 0; b <= a; ++b) M[a * c + b] += t * xr[b];
    }
    if (mk) {
      const double gw = static_cast<double>(mk->u1g[i]) * wi;
      r[p] += gw * yi;
      for (size_t a = 0; a < p; ++a) M[p * c + a] += gw * xr[a];
      M[p * c + p] += gw * static_cast<double>(mk->u1g[i]);
    }
  }
  for (size_t a = 0; a < p; ++a) {
    r[a] += mu * dt.x2ty2[a];
    for (size_t b = 0; b <= a; ++b) M[a * c + b] += mu * dt.x2tx2[a * p + b];
  }
  if (mk) {
    r[p] += mu * mk->g2ty2;
    for (size_t a = 0; a < p; ++a) M[p * c + a] += mu * mk->x2tg2[a];
    M[p * c + p] += mu * mk->g2tg2;
  }
  for (size_t a = 0; a < c; ++a) M[a * c + a] += kRidge;
  for (size_t a = 0; a < c; ++a)
    for (size_t b = 0; b < a; ++b) M[b * c + a] = M[a * c + b];
  fit.mu = mu;
  fit.logdet = l1 + static_cast<double>(dt.n - k) * std::log(lambda);
  return true;
}

// R1 + mu R2 for the coefficients in sc.beta.
double residual_sum(const FastLmmSplitData& dt, const FastLmmMarkerTerms* mk, const FastLmmScratch& sc, double mu) {
  const size_t k = dt.k, n = dt.n, p = dt.p;
  const double* b = sc.beta.data();
  const double bg = mk ? b[p] : 0.0;
  double r1 = 0.0;
  for (size_t i = 0; i < k; ++i) {
    const double* xr = dt.u1tx + i * p;
    double fit = 0.0;
    for (size_t a = 0; a < p; ++a) fit += xr[a] * b[a];
    double e = dt.u1ty[i] - fit;
    if (mk) e -= static_cast<double>(mk->u1g[i]) * bg;
    r1 += sc.w[i] * (e * e);
  }
  double r2 = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double* xr = dt.u2tx + j * p;
    double fit = 0.0;
    for (size_t a = 0; a < p; ++a) fit += xr[a] * b[a];
    double e = dt.u2ty[j] - fit;
    if (mk) e -= static_cast<double>(mk->u2g[j]) * bg;
    r2 += e * e;
  }
  return r1 + mu * r2;
}

}  // namespace

FastLmmFit fastlmm_fit(const FastLmmSplitData& data, const FastLmmMarkerTerms* marker, FastLmmScratch& scratch,
                       double x) {
  FastLmmFit fit;
  fit.split_ok = split_terms(data, marker, scratch, x, fit);
  if (!fit.split_ok) return fit;
  const size_t c = scratch.c;
  const std::span<double> m(scratch.m.data(), c * c);
  fit.chol_ok = math::cholesky_lower_in_place(m, c);
  if (!fit.chol_ok) return fit;
  double ld = 0.0;
  for (size_t a = 0; a < c; ++a) ld += std::log(scratch.m[a * c + a]);
  fit.ld = ld;
  math::cholesky_solve(m, c, std::span<const double>(scratch.r.data(), c), std::span<double>(scratch.beta.data(), c));
  fit.rss = residual_sum(data, marker, scratch, fit.mu);
  return fit;
}

double fastlmm_reml_loglike(const FastLmmSplitData& data, const FastLmmMarkerTerms* marker,
                            FastLmmScratch& scratch, double x, double d, double c_r) {
  if (d <= 0.0) return kFastLmmFailCost;
  const FastLmmFit f = fastlmm_fit(data, marker, scratch, x);
  if (!f.split_ok || !f.chol_ok) return kFastLmmFailCost;
  if (!(std::isfinite(f.rss) && f.rss > 0.0)) return kFastLmmFailCost;
  return (2.0 * f.ld + f.logdet + d * std::log(f.rss)) / 2.0 - c_r;
}

double fastlmm_ml_loglike(const FastLmmSplitData& data, const FastLmmMarkerTerms* marker, FastLmmScratch& scratch,
                          double x, double n_f, double c_m) {
  const FastLmmFit f = fastlmm_fit(data, marker, scratch, x);
  if (!f.split_ok || !f.chol_ok) return kNaN;
  if (!(std::isfinite(f.rss) && f.rss > 0.0)) return kNaN;
  const double ll = c_m - (f.logdet + n_f * std::log(f.rss)) / 2.0;
  return std::isfinite(ll) ? ll : kNaN;
}

FastLmmNullFit brent_fastlmm_log10_lambda(const FastLmmSplitData& data, FastLmmScratch& scratch, double low,
                                          double high, double tol, uint64_t max_iter) {
  const double d = static_cast<double>(data.n) - static_cast<double>(data.p);
  const double c_r = fastlmm_constant(d);
  const double n_f = static_cast<double>(data.n);
  const double c_m = fastlmm_constant(n_f);
  scratch.size_for(data.k, data.p);
  uint64_t valid = 0;
  const BrentResult r = brent_log10_lambda(
      [&](double x) {
        const double cost = fastlmm_reml_loglike(data, nullptr, scratch, x, d, c_r);
        if (cost < kFastLmmFailCost) ++valid;
        return cost;
      },
      low, high, tol, max_iter);
  const double ml = fastlmm_ml_loglike(data, nullptr, scratch, r.x, n_f, c_m);
  return FastLmmNullFit{r.x, r.fx, ml, valid};
}

// ---------------------------------------------------------------- per-marker REML

namespace {

#define KP_INLINE [[gnu::always_inline]] inline

template <int L>
struct DVec {
  typedef double V __attribute__((vector_size(8 * L)));
};

template <class V, int L>
KP_INLINE V dsplat(double s) {
  V r{};
  r[0] = s;
  if constexpr (L == 2)
    return __builtin_shufflevector(r, r, 0, 0);
  else if constexpr (L == 4)
    return __builtin_shufflevector(r, r, 0, 0, 0, 0);
  else
    return __builtin_shufflevector(r, r, 0, 0, 0, 0, 0, 0, 0, 0);
}

constexpr size_t kMaxLanes = 12;  // lanes of one evaluation at most

// The marker's complement cross-products (float64, ascending j).
void marker_terms(const FastLmmSplitData& dt, const float* u2g, double* x2tg2, double& g2tg2, double& g2ty2) {
  const size_t n = dt.n, p = dt.p;
  std::fill(x2tg2, x2tg2 + p, 0.0);
  double gg = 0.0, gy = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double g = static_cast<double>(u2g[j]);
    const double* xr = dt.u2tx + j * p;
    for (size_t a = 0; a < p; ++a) x2tg2[a] += xr[a] * g;
    gg += g * g;
    gy += dt.u2ty[j] * g;
  }
  g2tg2 = gg;
  g2ty2 = gy;
}

}  // namespace

struct FastLmmSnpScratch::Impl {
  // Lane-interleaved marker values (widened), per-lane terms, the lane
  // evaluator's sums, and a scalar scratch for the final fits.
  std::vector<double> g1, g2, x2tg2, g2tg2, g2ty2;
  std::vector<double> w, sums, beta;
  std::vector<double> mat, rhs, sol;
  FastLmmScratch one;
  // `sums` from its first 64-byte boundary (it holds 8 spare values).
  double* sums_aligned() {
    const uintptr_t at = reinterpret_cast<uintptr_t>(sums.data());
    return sums.data() + ((64 - at % 64) % 64) / sizeof(double);
  }
  std::vector<double> one_x2tg2;
  // The last evaluation of each lane and the one at each lane's current best
  // x: ok, beta of the marker, R, ln det H, then the c x c factor.
  std::vector<double> last, best;
  size_t state_len = 0;
};

FastLmmSnpScratch::FastLmmSnpScratch() : impl_(std::make_unique<Impl>()) {}
FastLmmSnpScratch::~FastLmmSnpScratch() = default;
FastLmmSnpScratch::FastLmmSnpScratch(FastLmmSnpScratch&&) noexcept = default;
FastLmmSnpScratch& FastLmmSnpScratch::operator=(FastLmmSnpScratch&&) noexcept = default;

namespace {

// The steps of the lane cost below share this shape: the lanes form G groups
// of L (vectors of L doubles); the groups' sums are independent chains
// interleaved in one pass, so the adds of one group run while the other's
// wait. P > 0: p fixed at compile time (the sums stay in registers); P = 0:
// the data's p, sums in scratch. Every step is inlined into the cost.

// Step 1, the sums: per group, M (packed lower triangle, row by row) and r
// at S[g] and S[g] + na over the components, then the second part's terms
// weighted by mu = 1 / lambda. On the way: w (1 / d_i per lane) into
// scratch, bad (a d_i <= 0 seen) and l1 (the sum of ln d_i).
template <int L, int G, size_t P>
KP_INLINE void reml_lane_sums(const FastLmmSplitData& dt, FastLmmSnpScratch::Impl& sc,
                              const typename DVec<L>::V* lam, typename DVec<L>::V* const* S,
                              typename DVec<L>::V* bad, typename DVec<L>::V* l1, typename DVec<L>::V* mu) {
  using V = typename DVec<L>::V;
  constexpr size_t LT = static_cast<size_t>(L) * G;
  const size_t k = dt.k, p = P ? P : dt.p, c = p + 1;
  const size_t na = c * (c + 1) / 2;
  const V one = dsplat<V, L>(1.0);
  double* w = sc.w.data();
  const double* g1 = sc.g1.data();
  // Sums over the components in runs: the run's divisions first (1 / d_i
  // and the logarithm's reduction), then its logarithms and sums, so that
  // the long chains of one value overlap with the others. ln d_i as
  // ln_f64_many gives it (NaN for d_i < 0 or NaN).
  constexpr size_t kRun = 8;
  LnReduced<V> red[kRun][G];
  V dd[kRun][G];
  for (size_t i0 = 0; i0 < k; i0 += kRun) {
    const size_t i1 = std::min(k, i0 + kRun);
    for (size_t i = i0; i < i1; ++i)
      for (int g = 0; g < G; ++g) {
        const V di = dsplat<V, L>(dt.s[i]) + lam[g];
        bad[g] = (di <= V{}) ? one : bad[g];
        const V wi = one / di;
        std::memcpy(w + i * LT + g * L, &wi, sizeof(V));
        red[i - i0][g] = ln_reduce<L>(di);
        dd[i - i0][g] = di;
      }
    for (size_t i = i0; i < i1; ++i) {
      const double* xr = dt.u1tx + i * p;
      const V yi = dsplat<V, L>(dt.u1ty[i]);
      for (int g = 0; g < G; ++g) {
        const V di = dd[i - i0][g];
        const V lv = ln_finish<L>(di, red[i - i0][g]);
        l1[g] += di >= V{} ? lv : dsplat<V, L>(kNaN);
        V wi, gi;
        std::memcpy(&wi, w + i * LT + g * L, sizeof(V));
        std::memcpy(&gi, g1 + i * LT + g * L, sizeof(V));
        V* M = S[g];
        V* R = S[g] + na;
        size_t at = 0;
        for (size_t a = 0; a < p; ++a) {
          const V t = wi * dsplat<V, L>(xr[a]);
          R[a] += t * yi;
          for (size_t b = 0; b <= a; ++b) M[at++] += t * dsplat<V, L>(xr[b]);
        }
        const V gw = gi * wi;
        R[p] += gw * yi;
        for (size_t a = 0; a < p; ++a) M[at++] += gw * dsplat<V, L>(xr[a]);
        M[at++] += gw * gi;
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    mu[g] = one / lam[g];
    V* M = S[g];
    V* R = S[g] + na;
    size_t at = 0;
    for (size_t a = 0; a < p; ++a) {
      R[a] += mu[g] * dsplat<V, L>(dt.x2ty2[a]);
      for (size_t b = 0; b <= a; ++b) M[at++] += mu[g] * dsplat<V, L>(dt.x2tx2[a * p + b]);
    }
    V gy, gg;
    for (int l = 0; l < L; ++l) {
      gy[l] = sc.g2ty2[g * L + l];
      gg[l] = sc.g2tg2[g * L + l];
    }
    R[p] += mu[g] * gy;
    for (size_t a = 0; a < p; ++a) {
      V xg;
      for (int l = 0; l < L; ++l) xg[l] = sc.x2tg2[(g * L + l) * p + a];
      M[at++] += mu[g] * xg;
    }
    M[at++] += mu[g] * gg;
  }
}

// Step 2, lane by lane: M + ridge factored and solved; ok[lt] and the log
// determinant ld[lt] of the factor, beta lane-interleaved in scratch (0
// where the lane failed), and the lane's state.
template <int L, int G>
KP_INLINE void reml_lane_solve(FastLmmSnpScratch::Impl& sc, size_t p, const typename DVec<L>::V* const* S,
                               const typename DVec<L>::V* bad, const bool* lam_ok, bool* ok, double* ld) {
  using V = typename DVec<L>::V;
  constexpr size_t LT = static_cast<size_t>(L) * G;
  const size_t c = p + 1, na = c * (c + 1) / 2;
  double* mat = sc.mat.data();
  double* beta = sc.beta.data();
  for (size_t lt = 0; lt < LT; ++lt) {
    const size_t g = lt / L, l = lt % L;
    const V* M = S[g];
    const V* R = S[g] + na;
    ok[lt] = lam_ok[lt] && bad[g][l] == 0.0;
    std::fill(mat, mat + c * c, 0.0);
    size_t at = 0;
    for (size_t a = 0; a < c; ++a)
      for (size_t b = 0; b <= a; ++b) mat[a * c + b] = M[at++][l];
    for (size_t a = 0; a < c; ++a) mat[a * c + a] += kRidge;
    for (size_t a = 0; a < c; ++a)
      for (size_t b = 0; b < a; ++b) mat[b * c + a] = mat[a * c + b];
    for (size_t a = 0; a < c; ++a) sc.rhs[a] = R[a][l];
    const std::span<double> m(mat, c * c);
    if (ok[lt]) ok[lt] = math::cholesky_lower_in_place(m, c);
    double* state = sc.last.data() + lt * sc.state_len;
    state[0] = ok[lt] ? 1.0 : 0.0;
    if (ok[lt]) {
      double s = 0.0;
      for (size_t a = 0; a < c; ++a) s += std::log(mat[a * c + a]);
      ld[lt] = s;
      math::cholesky_solve(m, c, std::span<const double>(sc.rhs.data(), c), std::span<double>(sc.sol.data(), c));
      for (size_t a = 0; a < c; ++a) beta[a * LT + lt] = sc.sol[a];
      state[1] = sc.sol[p];
      std::copy(mat, mat + c * c, state + 4);
    } else {
      for (size_t a = 0; a < c; ++a) beta[a * LT + lt] = 0.0;
    }
  }
}

// Step 3, the residual sums of the fitted betas B[g]: r1 over the
// components (weighted by w), r2 over the second part. A fitted value is
// sum over a of x_a b_a from its first term (adding it to 0.0 first would
// change only the sign of a zero, which e * e does not see).
template <int L, int G, size_t P>
KP_INLINE void reml_lane_residuals(const FastLmmSplitData& dt, const FastLmmSnpScratch::Impl& sc,
                                   const typename DVec<L>::V* const* B, typename DVec<L>::V* r1,
                                   typename DVec<L>::V* r2) {
  using V = typename DVec<L>::V;
  constexpr size_t LT = static_cast<size_t>(L) * G;
  const size_t k = dt.k, n = dt.n, p = P ? P : dt.p;
  const double* w = sc.w.data();
  const double* g1 = sc.g1.data();
  for (int g = 0; g < G; ++g) r1[g] = r2[g] = V{};
  for (size_t i = 0; i < k; ++i) {
    const double* xr = dt.u1tx + i * p;
    const V yi = dsplat<V, L>(dt.u1ty[i]);
    for (int g = 0; g < G; ++g) {
      V fit = dsplat<V, L>(xr[0]) * B[g][0];
      for (size_t a = 1; a < p; ++a) fit += dsplat<V, L>(xr[a]) * B[g][a];
      V gi, wi;
      std::memcpy(&gi, g1 + i * LT + g * L, sizeof(V));
      std::memcpy(&wi, w + i * LT + g * L, sizeof(V));
      V e = yi - fit;
      e -= gi * B[g][p];
      r1[g] += wi * (e * e);
    }
  }
  const double* g2 = sc.g2.data();
  for (size_t j = 0; j < n; ++j) {
    const double* xr = dt.u2tx + j * p;
    const V yj = dsplat<V, L>(dt.u2ty[j]);
    for (int g = 0; g < G; ++g) {
      V fit = dsplat<V, L>(xr[0]) * B[g][0];
      for (size_t a = 1; a < p; ++a) fit += dsplat<V, L>(xr[a]) * B[g][a];
      V gj;
      std::memcpy(&gj, g2 + j * LT + g * L, sizeof(V));
      V e = yj - fit;
      e -= gj * B[g][p];
      r2[g] += e * e;
    }
  }
}

// The REML cost with the marker of each lane at that lane's lambda: the
// operations of split_terms, the factorisation and residual_sum, lane by
// lane, in the three steps above.
template <int L, int G, size_t P>
KP_INLINE void reml_cost_lanes(const FastLmmSplitData& dt, FastLmmSnpScratch::Impl& sc, const double* lambda,
                               const bool* lam_ok, double d1, double c_r, double* cost) {
  using V = typename DVec<L>::V;
  constexpr size_t LT = static_cast<size_t>(L) * G;
  const size_t k = dt.k, n = dt.n, p = P ? P : dt.p, c = p + 1;
  const size_t na = c * (c + 1) / 2;  // packed lower triangle of M, row by row
  V lam[G], bad[G], l1[G];
  for (int g = 0; g < G; ++g) {
    for (int l = 0; l < L; ++l) lam[g][l] = lambda[g * L + l];
    bad[g] = V{};
    l1[g] = V{};
  }
  // Per group: na sums of M, then c of r.
  constexpr size_t kFixed = P ? (P + 1) * (P + 2) / 2 + P + 1 : 1;
  V fixed_sums[G][kFixed];
  V* S[G];
  for (int g = 0; g < G; ++g) {
    S[g] = P ? fixed_sums[g] : reinterpret_cast<V*>(sc.sums_aligned()) + g * (na + c);
    for (size_t j = 0; j < na + c; ++j) S[g][j] = V{};
  }
  V mu[G];
  reml_lane_sums<L, G, P>(dt, sc, lam, S, bad, l1, mu);
  bool ok[kMaxLanes];
  double ld[kMaxLanes];
  reml_lane_solve<L, G>(sc, p, S, bad, lam_ok, ok, ld);
  V fixed_b[G][P ? P + 1 : 1];
  V* B[G];
  const double* beta = sc.beta.data();
  for (int g = 0; g < G; ++g) {
    B[g] = P ? fixed_b[g] : reinterpret_cast<V*>(sc.sums_aligned()) + G * (na + c) + g * c;
    for (size_t a = 0; a < c; ++a) std::memcpy(&B[g][a], beta + a * LT + g * L, sizeof(V));
  }
  V r1[G], r2[G];
  reml_lane_residuals<L, G, P>(dt, sc, B, r1, r2);
  const double nk = static_cast<double>(n - k);
  for (size_t lt = 0; lt < LT; ++lt) {
    const size_t g = lt / L, l = lt % L;
    const double rss = (r1[g] + mu[g] * r2[g])[l];
    double* state = sc.last.data() + lt * sc.state_len;
    state[2] = rss;
    if (ok[lt]) state[3] = l1[g][l] + nk * std::log(lambda[lt]);
    if (!ok[lt] || !(std::isfinite(rss) && rss > 0.0) || d1 <= 0.0) {
      cost[lt] = kFastLmmFailCost;
      continue;
    }
    const double logdet = l1[g][l] + nk * std::log(lambda[lt]);
    cost[lt] = (2.0 * ld[lt] + logdet + d1 * std::log(rss)) / 2.0 - c_r;
  }
}

template <int L, int G>
KP_INLINE void reml_cost_any(const FastLmmSplitData& dt, FastLmmSnpScratch::Impl& sc, const double* lam,
                             const bool* ok, double d1, double c_r, double* cost) {
  switch (dt.p) {
    case 1: return reml_cost_lanes<L, G, 1>(dt, sc, lam, ok, d1, c_r, cost);
    case 2: return reml_cost_lanes<L, G, 2>(dt, sc, lam, ok, d1, c_r, cost);
    default: return reml_cost_lanes<L, G, 0>(dt, sc, lam, ok, d1, c_r, cost);
  }
}

void cost_l2(const FastLmmSplitData& dt, FastLmmSnpScratch::Impl& sc, const double* lam, const bool* ok, double d1,
             double c_r, double* cost) {
  reml_cost_any<2, 1>(dt, sc, lam, ok, d1, c_r, cost);
}
__attribute__((target("avx2"))) void cost_l4x3(const FastLmmSplitData& dt, FastLmmSnpScratch::Impl& sc,
                                               const double* lam, const bool* ok, double d1, double c_r,
                                               double* cost) {
  reml_cost_any<4, 3>(dt, sc, lam, ok, d1, c_r, cost);
}
__attribute__((target("avx512f"))) void cost_l8(const FastLmmSplitData& dt, FastLmmSnpScratch::Impl& sc,
                                                const double* lam, const bool* ok, double d1, double c_r,
                                                double* cost) {
  reml_cost_any<8, 1>(dt, sc, lam, ok, d1, c_r, cost);
}

// The same results from the state the lane evaluator kept for the final x
// (the same operations as fastlmm_fit there, so the same bits).
FastLmmSnpResult finish_from_state(const double* state, size_t p, double d1, const FastLmmRemlSettings& st,
                                   double n_f, double c_m, FastLmmScratch& scratch) {
  const size_t c = p + 1;
  FastLmmSnpResult out{kNaN, kNaN, 1.0, 0.0};
  const bool ok = state[0] != 0.0;
  const double rss = state[2];
  if (ok) {
    out.beta = state[1];
    const double sigma2 = rss / d1;
    if (std::isfinite(sigma2) && sigma2 > 0.0) {
      std::fill(scratch.unit.begin(), scratch.unit.end(), 0.0);
      scratch.unit[p] = 1.0;
      math::cholesky_solve(std::span<const double>(state + 4, c * c), c,
                           std::span<const double>(scratch.unit.data(), c), std::span<double>(scratch.z.data(), c));
      const double v = sigma2 * scratch.z[p];
      if (std::isfinite(v) && v > 0.0) out.se = std::sqrt(v);
    }
  }
  out.p = (std::isfinite(out.se) && out.se >= kPvalueFloor) ? wald_pvalue(out.beta, out.se) : 1.0;
  if (st.nullml) {
    double ml1 = kNaN;
    if (ok && std::isfinite(rss) && rss > 0.0) {
      const double ll = c_m - (state[3] + n_f * std::log(rss)) / 2.0;
      if (std::isfinite(ll)) ml1 = ll;
    }
    out.plrt = lrt_pvalue(ml1, *st.nullml);
  }
  return out;
}

struct Lane {
  bool busy = false;
  size_t idx = 0;
  BrentSearch search;
  double lambda = 1.0;
  bool lam_ok = false;
};

}  // namespace

void fastlmm_reml_snps(const FastLmmSplitData& data, FastLmmMarkerSource& src, const FastLmmRemlSettings& st,
                       FastLmmSnpScratch& scratch, FastLmmSnpResult* out) {
  const size_t k = data.k, n = data.n, p = data.p, c = p + 1;
  const int level = lmm_level();
  const size_t L = level >= 2 ? 8 : level == 1 ? 12 : 2;  // lanes in all
  auto cost_fn = level >= 2 ? &cost_l8 : level == 1 ? &cost_l4x3 : &cost_l2;
  FastLmmSnpScratch::Impl& sc = scratch.impl();
  sc.g1.assign(k * L, 0.0);
  sc.g2.assign(n * L, 0.0);
  sc.x2tg2.assign(L * p, 0.0);
  sc.g2tg2.assign(L, 0.0);
  sc.g2ty2.assign(L, 0.0);
  sc.w.resize(k * L);
  sc.sums.resize((c * (c + 1) / 2 + 2 * c) * L + 8);
  sc.beta.resize(c * L);
  sc.mat.resize(c * c);
  sc.rhs.resize(c);
  sc.sol.resize(c);
  sc.one.size_for(k, c);
  sc.state_len = 4 + c * c;
  sc.last.assign(L * sc.state_len, 0.0);
  sc.best.assign(L * sc.state_len, 0.0);
  const double n_f = static_cast<double>(n);
  const double c_m = fastlmm_constant(n_f);
  const double d1 = static_cast<double>(n) - static_cast<double>(p) - 1.0;
  const double c_r = fastlmm_constant(d1);
  Lane lanes[kMaxLanes];
  bool more = true;
  double lam[kMaxLanes], cost[kMaxLanes];
  bool ok[kMaxLanes];
  for (;;) {
    size_t busy = 0;
    for (size_t l = 0; l < L; ++l) {
      Lane& ln = lanes[l];
      const float* a = nullptr;
      const float* b = nullptr;
      if (!ln.busy && more) more = src.next(ln.idx, a, b);
      if (!ln.busy && a) {
        ln.busy = true;
        for (size_t i = 0; i < k; ++i) sc.g1[i * L + l] = static_cast<double>(a[i]);
        for (size_t j = 0; j < n; ++j) sc.g2[j * L + l] = static_cast<double>(b[j]);
        marker_terms(data, b, sc.x2tg2.data() + l * p, sc.g2tg2[l], sc.g2ty2[l]);
        const double x = ln.search.start(st.low, st.high, st.tol, st.max_iter);
        ln.lambda = std::pow(10.0, x);
        ln.lam_ok = std::isfinite(ln.lambda) && ln.lambda > 0.0;
      }
      busy += ln.busy;
    }
    if (busy == 0) return;
    for (size_t l = 0; l < L; ++l) {
      const bool use = lanes[l].busy && lanes[l].lam_ok;
      lam[l] = use ? lanes[l].lambda : 1.0;
      ok[l] = use;
    }
    cost_fn(data, sc, lam, ok, d1, c_r, cost);
    for (size_t l = 0; l < L; ++l) {
      Lane& ln = lanes[l];
      if (!ln.busy) continue;
      // The search's x is always the last point whose feed moved it.
      if (ln.search.feed(cost[l]))
        std::copy_n(sc.last.data() + l * sc.state_len, sc.state_len, sc.best.data() + l * sc.state_len);
      if (ln.search.done()) {
        out[ln.idx] = finish_from_state(sc.best.data() + l * sc.state_len, p, d1, st, n_f, c_m, sc.one);
        ln.busy = false;
      } else {
        ln.lambda = std::pow(10.0, ln.search.point());
        ln.lam_ok = std::isfinite(ln.lambda) && ln.lambda > 0.0;
      }
    }
  }
}

// ---------------------------------------------------------------- projection

namespace {

constexpr size_t kPad = 64;     // panel width of the portable and AVX-512 forms
constexpr size_t kNarrow = 16;  // panel width of the AVX2 form

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

// Micro-kernels of 4 markers x T columns (T divides kPad). One output
// element is one chain of float32 fused multiply-adds in ascending j (or r),
// so every form gives the same bits.
//   tile1: out[b][c] = sum over j < n of g[b][j] U1[j][c]   (panel row j at j*kPad)
//   tile2: out[b][c] = g[b][c] - sum over r < k of U1^T[r][c] u1g[b][r]
struct Tile {
  const float* panel;  // first column of the tile in its panel
  const float* g;      // marker b at g + b * g_stride
  size_t g_stride;
  const float* h;      // tile2: u1g of marker b at h + b * h_stride
  size_t h_stride;
  size_t len;          // n (tile1) or k (tile2)
  float* out;          // marker b at out + b * out_stride
  size_t out_stride;
};

template <int NV>
__attribute__((target("avx512f"))) void tile1_avx512(const Tile& t) {
  __m512 acc[4][NV];
  for (int b = 0; b < 4; ++b)
    for (int v = 0; v < NV; ++v) acc[b][v] = _mm512_setzero_ps();
  for (size_t j = 0; j < t.len; ++j) {
    __m512 u[NV];
    for (int v = 0; v < NV; ++v) u[v] = _mm512_loadu_ps(t.panel + j * kPad + 16 * v);
    for (int b = 0; b < 4; ++b) {
      const __m512 gb = _mm512_set1_ps(t.g[b * t.g_stride + j]);
      for (int v = 0; v < NV; ++v) acc[b][v] = _mm512_fmadd_ps(gb, u[v], acc[b][v]);
    }
  }
  for (int b = 0; b < 4; ++b)
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(t.out + b * t.out_stride + 16 * v, acc[b][v]);
}

template <int NV>
__attribute__((target("avx512f"))) void tile2_avx512(const Tile& t) {
  __m512 acc[4][NV];
  for (int b = 0; b < 4; ++b)
    for (int v = 0; v < NV; ++v) acc[b][v] = _mm512_loadu_ps(t.g + b * t.g_stride + 16 * v);
  for (size_t r = 0; r < t.len; ++r) {
    __m512 u[NV];
    for (int v = 0; v < NV; ++v) u[v] = _mm512_loadu_ps(t.panel + r * kPad + 16 * v);
    for (int b = 0; b < 4; ++b) {
      const __m512 c = _mm512_set1_ps(t.h[b * t.h_stride + r]);
      for (int v = 0; v < NV; ++v) acc[b][v] = _mm512_fnmadd_ps(u[v], c, acc[b][v]);
    }
  }
  for (int b = 0; b < 4; ++b)
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(t.out + b * t.out_stride + 16 * v, acc[b][v]);
}

// The AVX2 route: register blocks of 6 markers x 16 columns (12 of the 16
// ymm registers accumulate), the inner dimension taken in blocks of kInner so
// that the panel rows and the markers' values of a block stay in L1 while
// every marker group and column tile passes over them. The accumulators are
// stored between blocks and reloaded, so each output element is still one
// chain of fused multiply-adds in ascending j (or r), the same bits as the
// other forms.
constexpr size_t kGroup6 = 6;  // markers per register block
constexpr size_t kInner = 128;

// C[b][0..16) = C[b][..] + a[b][i] * B[i][..] (kNeg: - B[i][..] * a[b][i])
// for i = i0 .. i1-1 in turn, b < 6; B rows 16 floats apart (a contiguous
// panel of 16 columns: no L1 set conflicts between its rows).
template <bool kNeg>
__attribute__((target("avx2,fma"))) void block6x16_avx2(const float* a, size_t lda, const float* B, size_t i0,
                                                          size_t i1, float* C, size_t ldc) {
  // Named accumulators: GCC keeps an array of them in memory.
#define KP_ACC_LOAD(b) \
  __m256 c##b##0 = _mm256_loadu_ps(C + b * ldc), c##b##1 = _mm256_loadu_ps(C + b * ldc + 8);
#define KP_ACC_STEP(b)                                    \
  {                                                       \
    const __m256 c = _mm256_broadcast_ss(a + b * lda + i); \
    if constexpr (kNeg) {                                 \
      c##b##0 = _mm256_fnmadd_ps(u0, c, c##b##0);         \
      c##b##1 = _mm256_fnmadd_ps(u1, c, c##b##1);         \
    } else {                                              \
      c##b##0 = _mm256_fmadd_ps(c, u0, c##b##0);          \
      c##b##1 = _mm256_fmadd_ps(c, u1, c##b##1);          \
    }                                                     \
  }
#define KP_ACC_STORE(b)                       \
  _mm256_storeu_ps(C + b * ldc, c##b##0);     \
  _mm256_storeu_ps(C + b * ldc + 8, c##b##1);
  KP_ACC_LOAD(0) KP_ACC_LOAD(1) KP_ACC_LOAD(2) KP_ACC_LOAD(3) KP_ACC_LOAD(4) KP_ACC_LOAD(5)
  for (size_t i = i0; i < i1; ++i) {
    const __m256 u0 = _mm256_loadu_ps(B + i * kNarrow);
    const __m256 u1 = _mm256_loadu_ps(B + i * kNarrow + 8);
    KP_ACC_STEP(0) KP_ACC_STEP(1) KP_ACC_STEP(2) KP_ACC_STEP(3) KP_ACC_STEP(4) KP_ACC_STEP(5)
  }
  KP_ACC_STORE(0) KP_ACC_STORE(1) KP_ACC_STORE(2) KP_ACC_STORE(3) KP_ACC_STORE(4) KP_ACC_STORE(5)
#undef KP_ACC_LOAD
#undef KP_ACC_STEP
#undef KP_ACC_STORE
}

// rows: a multiple of 6.
void project_avx2(const FastLmmProjection& P, const float* g, size_t rows, float* u1g, float* u2g) {
  const size_t n = P.n(), k = P.k(), kp = P.k_stride(), np = P.n_stride();
  std::fill(u1g, u1g + rows * kp, 0.0f);
  for (size_t j0 = 0; j0 < n; j0 += kInner) {
    const size_t j1 = std::min(n, j0 + kInner);
    for (size_t c0 = 0; c0 < kp; c0 += kNarrow)
      for (size_t b0 = 0; b0 < rows; b0 += kGroup6)
        block6x16_avx2<false>(g + b0 * np, np, P.u1.data() + c0 * n, j0, j1, u1g + b0 * kp + c0, kp);
  }
  std::copy(g, g + rows * np, u2g);
  for (size_t r0 = 0; r0 < k; r0 += kInner) {
    const size_t r1 = std::min(k, r0 + kInner);
    for (size_t c0 = 0; c0 < np; c0 += kNarrow)
      for (size_t b0 = 0; b0 < rows; b0 += kGroup6)
        block6x16_avx2<true>(u1g + b0 * kp, kp, P.u1t.data() + c0 * k, r0, r1, u2g + b0 * np + c0, np);
  }
}

// The portable form of both, T = 16 columns.
void tile1_portable(const Tile& t) {
  for (int b = 0; b < 4; ++b)
    for (size_t c = 0; c < 16; ++c) {
      float acc = 0.0f;
      for (size_t j = 0; j < t.len; ++j) acc = std::fmaf(t.g[b * t.g_stride + j], t.panel[j * kPad + c], acc);
      t.out[b * t.out_stride + c] = acc;
    }
}
void tile2_portable(const Tile& t) {
  for (int b = 0; b < 4; ++b)
    for (size_t c = 0; c < 16; ++c) {
      float acc = t.g[b * t.g_stride + c];
      for (size_t r = 0; r < t.len; ++r) acc = std::fmaf(-t.panel[r * kPad + c], t.h[b * t.h_stride + r], acc);
      t.out[b * t.out_stride + c] = acc;
    }
}

struct TileForm {
  size_t cols;
  void (*tile1)(const Tile&);
  void (*tile2)(const Tile&);
};

const TileForm kForm512{64, &tile1_avx512<4>, &tile2_avx512<4>};
const TileForm kFormPortable{16, &tile1_portable, &tile2_portable};

// Panel loops outermost, so that every marker of the group streams the same
// panel while it is in cache.
void project_with(const TileForm& f, const FastLmmProjection& P, const float* g, size_t rows, float* u1g,
                  float* u2g) {
  const size_t n = P.n(), k = P.k(), kp = P.k_stride(), np = P.n_stride();
  for (size_t c0 = 0; c0 < kp; c0 += kPad)
    for (size_t b0 = 0; b0 < rows; b0 += 4)
      for (size_t t0 = 0; t0 < kPad; t0 += f.cols)
        f.tile1(Tile{P.u1.data() + c0 * n + t0, g + b0 * np, np, nullptr, 0, n, u1g + b0 * kp + c0 + t0, kp});
  for (size_t c0 = 0; c0 < np; c0 += kPad)
    for (size_t b0 = 0; b0 < rows; b0 += 4)
      for (size_t t0 = 0; t0 < kPad; t0 += f.cols)
        f.tile2(Tile{P.u1t.data() + c0 * k + t0, g + b0 * np + c0 + t0, np, u1g + b0 * kp, kp, k,
                     u2g + b0 * np + c0 + t0, np});
}

}  // namespace

FastLmmProjection::FastLmmProjection(const float* u1t_in, size_t k, size_t n)
    : k_(k), n_(n), kp_(round_up(std::max<size_t>(k, 1), kPad)), np_(round_up(std::max<size_t>(n, 1), kPad)),
      level_(lmm_level()) {
  const size_t w = level_ == 1 ? kNarrow : kPad;
  u1.assign(n_ * kp_, 0.0f);
  u1t.assign(k_ * np_, 0.0f);
  for (size_t r = 0; r < k_; ++r)
    for (size_t j = 0; j < n_; ++j) {
      const float v = u1t_in[r * n_ + j];
      u1[(r / w) * w * n_ + j * w + r % w] = v;
      u1t[(j / w) * w * k_ + r * w + j % w] = v;
    }
}

void FastLmmProjection::project(const float* g, size_t rows, float* u1g, float* u2g) const {
  KP_CHECK(rows % kRowMultiple == 0, "FastLmmProjection::project: rows not a multiple of 12");
  if (level_ == 1) return project_avx2(*this, g, rows, u1g, u2g);
  project_with(level_ >= 2 ? kForm512 : kFormPortable, *this, g, rows, u1g, u2g);
}

// ---------------------------------------------------------------- fixed ratio

FastLmmFixedTerms FastLmmFixedTerms::build(const FastLmmSplitData& dt, double lambda) {
  const size_t k = dt.k, p = dt.p;
  FastLmmFixedTerms f;
  f.mu = 1.0 / lambda;
  f.w.resize(k);
  std::vector<double> d(k), lnd(k);
  for (size_t i = 0; i < k; ++i) {
    d[i] = dt.s[i] + lambda;
    f.w[i] = 1.0 / d[i];
  }
  ln_f64_many(d.data(), lnd.data(), k);
  double l1 = 0.0;
  for (size_t i = 0; i < k; ++i) l1 += lnd[i];
  f.m0.assign(p * p, 0.0);
  f.r0.assign(p, 0.0);
  for (size_t a = 0; a < p; ++a)
    for (size_t b = 0; b <= a; ++b) f.m0[a * p + b] = f.mu * dt.x2tx2[a * p + b];
  for (size_t i = 0; i < k; ++i)
    for (size_t a = 0; a < p; ++a)
      for (size_t b = 0; b <= a; ++b) f.m0[a * p + b] += dt.u1tx[i * p + a] * f.w[i] * dt.u1tx[i * p + b];
  for (size_t a = 0; a < p; ++a)
    for (size_t b = a + 1; b < p; ++b) f.m0[a * p + b] = f.m0[b * p + a];
  for (size_t a = 0; a < p; ++a) {
    f.r0[a] = f.mu * dt.x2ty2[a];
    for (size_t i = 0; i < k; ++i) f.r0[a] += dt.u1tx[i * p + a] * f.w[i] * dt.u1ty[i];
  }
  f.logdet = l1 + static_cast<double>(dt.n - k) * std::log(lambda);
  f.n_f = static_cast<double>(dt.n);
  f.c_m = fastlmm_constant(f.n_f);
  f.df = static_cast<double>(dt.n) - static_cast<double>(p) - 1.0;
  return f;
}

void fastlmm_assoc_snp_kernel(const FastLmmSplitData& dt, const FastLmmFixedTerms& f, const float* q,
                              const float* h, std::optional<double> nullml, FastLmmAssocScratch& sc, double* out) {
  const size_t k = dt.k, n = dt.n, p = dt.p, c = p + 1;
  sc.t1.assign(p, 0.0);
  sc.t2.assign(p, 0.0);
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (size_t r = 0; r < k; ++r) {
    const double qr = static_cast<double>(q[r]);
    const double wr = f.w[r];
    const double* xr = dt.u1tx + r * p;
    for (size_t a = 0; a < p; ++a) sc.t1[a] += xr[a] * wr * qr;
    s1 += dt.u1ty[r] * wr * qr;
    s2 += wr * qr * qr;
  }
  for (size_t j = 0; j < n; ++j) {
    const double hj = static_cast<double>(h[j]);
    const double* xr = dt.u2tx + j * p;
    for (size_t a = 0; a < p; ++a) sc.t2[a] += xr[a] * hj;
    s3 += dt.u2ty[j] * hj;
    s4 += hj * hj;
  }
  sc.m.assign(c * c, 0.0);
  sc.r.assign(c, 0.0);
  sc.b.assign(c, 0.0);
  for (size_t a = 0; a < p; ++a)
    for (size_t b = 0; b < p; ++b) sc.m[a * c + b] = f.m0[a * p + b];
  for (size_t a = 0; a < p; ++a) sc.m[p * c + a] = sc.m[a * c + p] = sc.t1[a] + f.mu * sc.t2[a];
  sc.m[p * c + p] = s2 + f.mu * s4;
  for (size_t a = 0; a < p; ++a) sc.r[a] = f.r0[a];
  sc.r[p] = s1 + f.mu * s3;
  for (size_t a = 0; a < c; ++a) sc.m[a * c + a] += kRidge;
  const size_t cols = nullml ? 4 : 3;
  const std::span<double> m(sc.m.data(), c * c);
  if (!math::cholesky_lower_in_place(m, c)) {
    out[0] = out[1] = out[2] = kNaN;
    if (cols == 4) out[3] = 1.0;
    return;
  }
  math::cholesky_solve(m, c, sc.r, sc.b);
  const double* b = sc.b.data();
  const double beta = b[p];
  double r1 = 0.0;
  for (size_t r = 0; r < k; ++r) {
    const double* xr = dt.u1tx + r * p;
    double fit = 0.0;
    for (size_t a = 0; a < p; ++a) fit += xr[a] * b[a];
    const double e = dt.u1ty[r] - fit - static_cast<double>(q[r]) * beta;
    r1 += f.w[r] * (e * e);
  }
  double r2 = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double* xr = dt.u2tx + j * p;
    double fit = 0.0;
    for (size_t a = 0; a < p; ++a) fit += xr[a] * b[a];
    const double e = dt.u2ty[j] - fit - static_cast<double>(h[j]) * beta;
    r2 += e * e;
  }
  const double rss = r1 + f.mu * r2;
  const double sigma2 = rss / f.df;
  if (!(std::isfinite(rss) && rss > 0.0) || !(std::isfinite(sigma2) && sigma2 > 0.0)) {
    out[0] = beta;
    out[1] = out[2] = kNaN;
    if (cols == 4) out[3] = 1.0;
    return;
  }
  sc.unit.assign(c, 0.0);
  sc.unit[p] = 1.0;
  sc.z.assign(c, 0.0);
  math::cholesky_solve(m, c, sc.unit, sc.z);
  const double v = sigma2 * sc.z[p];
  const double se = (std::isfinite(v) && v > 0.0) ? std::sqrt(v) : kNaN;
  out[0] = beta;
  out[1] = se;
  out[2] = (std::isfinite(se) && se >= kPvalueFloor) ? wald_pvalue(beta, se) : 1.0;
  if (cols == 4) {
    const double ml1 = f.c_m - (f.n_f * std::log(rss) + f.logdet) / 2.0;
    out[3] = lrt_pvalue(ml1, *nullml);
  }
}

}  // namespace kp::lmm
