// Likelihoods on eigen-rotated data, the Brent search over log10(lambda), the
// per-marker REML kernel and the fixed-ratio marker test.
//
// One evaluation of the model at lambda builds, in sample order,
//   t_i = s_i + lambda, w_i = 1 / t_i, ln det V = sum ln t_i,
//   b_l += y_i (x_il w_i), A_lm += x_im (x_il w_i)   (m <= l),
// factors A + 1e-6 I, solves beta, and sums the weighted squared residuals
// (w_i e_i) e_i in a second pass. The evaluator does this for L markers (or
// L values of lambda) at once, one per lane of a GCC vector of doubles: the
// lanes never mix, so a lane computes exactly what the portable form computes.
#include "math/lmm/lmm.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/cpu.hpp"
#include "core/values.hpp"
#include "math/lane_ln.hpp"
#include "math/linalg.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kp::lmm {

// ---------------------------------------------------------------- levels

namespace {

int probe_level(const cpu::Features& f) {
  if (f.avx512f) return 2;
  if (f.avx2 && f.fma) return 1;
  return 0;
}

cpu::FamilyLevel g_level("lmm_lanes", &probe_level, 2);

}  // namespace

int lmm_level_cap(int cap) { return g_level.set_cap(cap); }
int lmm_level() { return g_level.get(); }

// ---------------------------------------------------------------- lane arithmetic

namespace {

// Lanes, splat, load, store and the lane logarithm: math/lane_ln.hpp.

// ---------------------------------------------------------------- the evaluator

// One batch of L evaluations. Inputs: the model, per lane lambda and (with a
// marker) the marker values lane-interleaved (sample i of lane l at
// g[i * L + l]). Scratch: w (n * L values), vec (64-byte aligned room for
// q (q + 1) / 2 + 2q vectors when the column count is not fixed at compile
// time), lane (q (q + 2) + 2q values per lane).
struct Batch {
  const RotatedData* d;
  bool marker;
  const double* g;
  const double* lambda;  // L
  double* w;
  double* vec;
  double* lane;
};

// Per-lane result of one evaluation.
struct LaneEval {
  bool built;        // n > q, every t_i > 0, the factorization succeeded
  double reml;       // -1e8 when not built or not finite
  double rss;        // weighted residual sum of squares
  double logdet_v;
  double beta_last;  // last coefficient (the marker's)
  double c_last;     // last diagonal element of A^-1
};

constexpr size_t kMaxLanes = 8;

// Scalar work of one lane between the passes: factor A + ridge I, solve
// beta, the last diagonal element of A^-1, ln det A. `a` holds the lower
// triangle packed row by row, `b` q values; `mat` q*q and `tmp` 2q values of
// room. False when the factorization fails.
bool factor_lane(const double* a, const double* b, size_t q, double* mat, double* tmp, double* beta,
                 double& logdet_a, double& c_last) {
  std::fill(mat, mat + q * q, 0.0);
  size_t t = 0;
  for (size_t l = 0; l < q; ++l)
    for (size_t m = 0; m <= l; ++m) mat[l * q + m] = a[t++];
  for (size_t l = 0; l < q; ++l) mat[l * q + l] += kRidge;
  for (size_t l = 0; l < q; ++l)
    for (size_t m = 0; m < l; ++m) mat[m * q + l] = mat[l * q + m];
  const std::span<double> m(mat, q * q);
  if (!math::cholesky_lower_in_place(m, q)) return false;
  math::cholesky_solve(m, q, std::span<const double>(b, q), std::span<double>(beta, q));
  logdet_a = math::cholesky_log_det(m, q);
  c_last = 0.0;
  if (q > 0) {
    std::fill(tmp, tmp + q, 0.0);
    tmp[q - 1] = 1.0;
    math::cholesky_solve(m, q, std::span<const double>(tmp, q), std::span<double>(tmp + q, q));
    c_last = tmp[2 * q - 1];
  }
  return true;
}

double reml_value(double df, double logdet_a, double rss, double logdet_v) {
  const double v = 0.5 * df * (std::log(df) - 1.0 - kLn2Pi) - 0.5 * (logdet_a + (df * std::log(rss) + logdet_v));
  return std::isfinite(v) ? v : kLoglikeFailure;
}

// The two passes for L lanes. Q > 0: a marker and Q - 1 covariates, fixed at
// compile time (the sums stay in registers); Q = 0: the batch's own columns.
template <int L, size_t Q>
KP_INLINE void evaluate(const Batch& bt, LaneEval* res) {
  using D = typename Lanes<L>::D;
  const RotatedData& d = *bt.d;
  const size_t n = d.n;
  const size_t p = Q ? Q - 1 : d.p;
  const size_t q = Q ? Q : p + (bt.marker ? 1 : 0);
  const size_t na = q * (q + 1) / 2;
  const double* s = d.s.data();
  const double* xc = d.xcov.data();
  const double* y = d.y_rot.data();
  const D lam = load<D>(bt.lambda);

  D sa[Q ? Q * (Q + 1) / 2 : 1] = {};
  D sb[Q ? Q : 1] = {};
  D sbeta[Q ? Q : 1];
  D* A = sa;
  D* B = sb;
  D* bv = sbeta;
  if constexpr (Q == 0) {
    A = reinterpret_cast<D*>(bt.vec);
    B = A + na;
    bv = B + q;
    for (size_t j = 0; j < na + q; ++j) A[j] = D{};
  }

  // Pass 1: weights, ln det V, X'WX and X'Wy, in runs of kRun samples: the
  // run's divisions first, then its logarithms and sums.
  D logdet = D{};
  D bad = D{};  // nonzero in lanes with some t_i <= 0
  constexpr size_t kRun = 8;
  LnReduced<D> red[kRun];
  for (size_t i = 0; i < n; ++i) {
    const size_t r = i % kRun;
    if (r == 0) {
      const size_t end = std::min(n, i + kRun);
      for (size_t j = i; j < end; ++j) {
        const D t = lam + s[j];
        bad = (t <= splat<D>(0.0)) ? splat<D>(1.0) : bad;
        store(bt.w + j * L, splat<D>(1.0) / t);
        red[j - i] = ln_reduce<L>(t);
      }
    }
    const D w = load<D>(bt.w + i * L);
    logdet += ln_finish<L>(lam + s[i], red[r]);
    const double* xr = xc + i * p;
    const double* gi = bt.g + i * L;
    auto times = [&](size_t l, D v) -> D { return l < p ? v * xr[l] : load<D>(gi) * v; };
    size_t at = 0;
    for (size_t l = 0; l < q; ++l) {
      const D u = times(l, w);
      B[l] += u * y[i];
      for (size_t m = 0; m <= l; ++m) A[at++] += times(m, u);
    }
  }

  // Between the passes, lane by lane: factor, solve.
  double* la = bt.lane;            // na
  double* lb = la + na;            // q
  double* mat = lb + q;            // q * q
  double* tmp = mat + q * q;       // 2q
  double* beta = tmp + 2 * q;      // L * q
  double logdet_a[L], c_last[L];
  for (int l = 0; l < L; ++l) {
    for (size_t j = 0; j < na; ++j) la[j] = A[j][l];
    for (size_t j = 0; j < q; ++j) lb[j] = B[j][l];
    double* bl = beta + l * q;
    res[l].logdet_v = logdet[l];
    res[l].built = bad[l] == 0.0 && n > q && factor_lane(la, lb, q, mat, tmp, bl, logdet_a[l], c_last[l]);
    if (!res[l].built) std::fill(bl, bl + q, 0.0);
  }
  for (size_t j = 0; j < q; ++j)
    for (int l = 0; l < L; ++l) bv[j][l] = beta[l * q + j];

  // Pass 2: the weighted residual sum of squares.
  D rss = D{};
  for (size_t i = 0; i < n; ++i) {
    const double* xr = xc + i * p;
    const double* gi = bt.g + i * L;
    auto times = [&](size_t l, D v) -> D { return l < p ? v * xr[l] : load<D>(gi) * v; };
    D e;
    if (q > 0) {
      D fit = times(0, bv[0]);
      for (size_t j = 1; j < q; ++j) fit += times(j, bv[j]);
      e = y[i] - fit;
    } else {
      e = splat<D>(y[i]);
    }
    const D w = load<D>(bt.w + i * L);
    rss += (w * e) * e;
  }

  const double df = static_cast<double>(n) - static_cast<double>(q);
  for (int l = 0; l < L; ++l) {
    LaneEval& r = res[l];
    r.rss = rss[l];
    r.beta_last = q > 0 ? beta[l * q + q - 1] : 0.0;
    r.c_last = r.built ? c_last[l] : 0.0;
    r.reml = r.built ? reml_value(df, logdet_a[l], r.rss, r.logdet_v) : kLoglikeFailure;
  }
}

template <int L>
KP_INLINE void evaluate_any(const Batch& bt, LaneEval* res) {
  // The marker with few covariates is the hot case: its sums stay in registers.
  if (bt.marker) {
    switch (bt.d->p) {
      case 0: return evaluate<L, 1>(bt, res);
      case 1: return evaluate<L, 2>(bt, res);
      case 2: return evaluate<L, 3>(bt, res);
      case 3: return evaluate<L, 4>(bt, res);
      default: break;
    }
  }
  evaluate<L, 0>(bt, res);
}

void evaluate_l2(const Batch& bt, LaneEval* res) { evaluate_any<2>(bt, res); }
__attribute__((target("avx2"))) void evaluate_l4(const Batch& bt, LaneEval* res) { evaluate_any<4>(bt, res); }
__attribute__((target("avx512f"))) void evaluate_l8(const Batch& bt, LaneEval* res) { evaluate_any<8>(bt, res); }

void ln_l2(const double* x, double* out) { store(out, ln_lanes<2>(load<Lanes<2>::D>(x))); }

// ln of x[0 .. n) in groups of L lanes, the last group padded with 1.0;
// values that are negative or NaN give NaN, as ln_f64.
template <int L>
KP_INLINE void ln_many_lanes(const double* x, double* out, size_t n) {
  using D = typename Lanes<L>::D;
  size_t i = 0;
  // Whole groups straight from x (no staging through a lane buffer).
  for (; i + L <= n; i += L) {
    const D v = load<D>(x + i);
    const D r = ln_lanes<L>(v);
    store(out + i, v >= splat<D>(0.0) ? r : splat<D>(std::numeric_limits<double>::quiet_NaN()));
  }
  for (; i < n; i += L) {
    double in[L], res[L];
    for (size_t l = 0; l < static_cast<size_t>(L); ++l) in[l] = i + l < n ? x[i + l] : 1.0;
    store(res, ln_lanes<L>(load<D>(in)));
    for (size_t l = 0; l < static_cast<size_t>(L) && i + l < n; ++l)
      out[i + l] = in[l] >= 0.0 ? res[l] : std::numeric_limits<double>::quiet_NaN();
  }
}
void ln_many_l2(const double* x, double* out, size_t n) { ln_many_lanes<2>(x, out, n); }
__attribute__((target("avx2"))) void ln_many_l4(const double* x, double* out, size_t n) {
  ln_many_lanes<4>(x, out, n);
}
__attribute__((target("avx512f"))) void ln_many_l8(const double* x, double* out, size_t n) {
  ln_many_lanes<8>(x, out, n);
}

// Lanes of a level.
size_t lanes_of(int level) { return level >= 2 ? 8 : level == 1 ? 4 : 2; }

using EvalFn = void (*)(const Batch&, LaneEval*);
EvalFn eval_of(int level) { return level >= 2 ? &evaluate_l8 : level == 1 ? &evaluate_l4 : &evaluate_l2; }
// The evaluator of L lanes (L of the running level or a narrower one).
EvalFn eval_of_lanes(size_t lanes) { return lanes >= 8 ? &evaluate_l8 : lanes == 4 ? &evaluate_l4 : &evaluate_l2; }

bool lambda_ok(double lambda) { return std::isfinite(lambda) && lambda > 0.0; }

// Working storage of the evaluator, grown on demand and reused.
struct EvalScratch {
  std::vector<double> g, g_alt, w, lane, vec_store;
  double* vec = nullptr;
  void size_for(size_t n, size_t q, size_t lanes) {
    if (g.size() < n * lanes) g.resize(n * lanes);
    if (g_alt.size() < n * lanes) g_alt.resize(n * lanes);
    if (w.size() < n * lanes) w.resize(n * lanes);
    const size_t per_lane = q * (q + 1) / 2 + q + q * q + 2 * q;
    if (lane.size() < per_lane + lanes * q) lane.resize(per_lane + lanes * q);
    const size_t vecs = q * (q + 1) / 2 + 2 * q;
    if (vec_store.size() < vecs * lanes + 8) vec_store.resize(vecs * lanes + 8);
    const uintptr_t at = reinterpret_cast<uintptr_t>(vec_store.data());
    vec = vec_store.data() + ((64 - at % 64) % 64) / sizeof(double);
  }
  Batch batch(const RotatedData& d, bool marker, const double* lambda) {
    return Batch{&d, marker, g.data(), lambda, w.data(), vec, lane.data()};
  }
};

void check_data(const RotatedData& d) {
  KP_CHECK(d.s.size() >= d.n && d.y_rot.size() >= d.n, "lmm: s or y_rot shorter than n");
  size_t np;
  KP_CHECK(!__builtin_mul_overflow(d.n, d.p, &np) && d.xcov.size() >= np, "lmm: xcov shorter than n*p");
}

// One evaluation at x (all lanes the same point): the scalar interface.
struct One {
  bool lam_ok;
  double lambda;
  LaneEval r;
};

One evaluate_one(const RotatedData& d, double x, std::optional<std::span<const double>> marker) {
  check_data(d);
  One o{};
  o.lambda = std::pow(10.0, x);
  o.lam_ok = lambda_ok(o.lambda);
  o.r.built = false;
  o.r.reml = kLoglikeFailure;
  if (!o.lam_ok) return o;
  const int level = lmm_level();
  const size_t L = lanes_of(level);
  const size_t q = d.p + (marker ? 1 : 0);
  EvalScratch sc;
  sc.size_for(d.n, q, L);
  if (marker)
    for (size_t i = 0; i < d.n; ++i)
      for (size_t l = 0; l < L; ++l) sc.g[i * L + l] = (*marker)[i];
  double lam[kMaxLanes];
  for (size_t l = 0; l < L; ++l) lam[l] = o.lambda;
  LaneEval res[kMaxLanes];
  eval_of(level)(sc.batch(d, marker.has_value(), lam), res);
  o.r = res[0];
  return o;
}

double ml_from(const One& o, size_t n) {
  if (!o.lam_ok || !o.r.built) return kLoglikeFailure;
  const double rss = o.r.rss;
  if (!(std::isfinite(rss) && rss > 0.0)) return kLoglikeFailure;
  const double nn = static_cast<double>(n);
  const double v = 0.5 * nn * (std::log(nn) - 1.0 - kLn2Pi) - 0.5 * (nn * std::log(rss) + o.r.logdet_v);
  return std::isfinite(v) ? v : kLoglikeFailure;
}

GlsFit gls_from(const One& o, size_t n, size_t p) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!o.lam_ok) return {nan, nan, nan};
  if (!o.r.built) return {nan, nan, o.lambda};
  const double v = o.r.rss / static_cast<double>(n - (p + 1)) * o.r.c_last;
  if (std::isfinite(v) && v > 0.0) return {o.r.beta_last, std::sqrt(v), o.lambda};
  return {nan, nan, o.lambda};
}

}  // namespace

double ln_f64(double x) {
  if (!(x >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
  double in[2] = {x, x}, out[2];
  ln_l2(in, out);
  return out[0];
}

void ln_f64_many(const double* x, double* out, size_t n) {
  const int level = lmm_level();
  if (level >= 2)
    ln_many_l8(x, out, n);
  else if (level == 1)
    ln_many_l4(x, out, n);
  else
    ln_many_l2(x, out, n);
}

double reml_loglike_rotated(const RotatedData& d, double log10_lambda, std::optional<std::span<const double>> marker) {
  if (marker && marker->size() != d.n) return kLoglikeFailure;
  return evaluate_one(d, log10_lambda, marker).r.reml;
}

double ml_loglike_rotated(const RotatedData& d, double log10_lambda, std::optional<std::span<const double>> marker) {
  if (marker && marker->size() != d.n) return kLoglikeFailure;
  return ml_from(evaluate_one(d, log10_lambda, marker), d.n);
}

GlsFit gls_fit_rotated(const RotatedData& d, double log10_lambda, std::span<const double> marker) {
  KP_CHECK(marker.size() >= d.n, "gls_fit_rotated: marker shorter than n");
  return gls_from(evaluate_one(d, log10_lambda, marker.first(d.n)), d.n, d.p);
}

// ---------------------------------------------------------------- dot product

namespace {

double dot_portable(const double* a, const double* b, size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  double s = ((s0 + s1) + s2) + s3;
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2"))) double dot_avx2(const double* a, const double* b, size_t n) {
  using D = Lanes<4>::D;
  D acc = D{};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) acc += load<D>(a + i) * load<D>(b + i);
  double s = ((acc[0] + acc[1]) + acc[2]) + acc[3];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

double dot_f64(std::span<const double> a, std::span<const double> b) {
  KP_CHECK(b.size() >= a.size(), "dot_f64: b shorter than a");
  return lmm_level() >= 1 ? dot_avx2(a.data(), b.data(), a.size()) : dot_portable(a.data(), b.data(), a.size());
}

// ---------------------------------------------------------------- p-values

double wald_pvalue(double beta, double se) {
  if (!std::isfinite(beta) || !(std::isfinite(se) && se > 0.0)) return 1.0;
  const double p = std::erfc(std::fabs(beta / se) / std::sqrt(2.0));
  if (!std::isfinite(p)) return 1.0;
  return std::clamp(p, kPvalueFloor, 1.0);
}

double lrt_pvalue(double ml1, double nullml) {
  if (!std::isfinite(ml1)) return 1.0;
  const double lrt = 2.0 * (ml1 - nullml);
  if (!(std::isfinite(lrt) && lrt > 0.0)) return 1.0;
  const double p = std::erfc(std::sqrt(lrt / 2.0));
  if (!std::isfinite(p)) return 1.0;
  return std::clamp(p, kPvalueFloor, 1.0);
}

// ---------------------------------------------------------------- the search

namespace {
constexpr double kGolden = 0.381966;
constexpr double kEps = 0x1p-52;
}  // namespace

double BrentSearch::start(double low, double high, double tol, uint64_t max_iter, std::optional<double> x0) {
  a_ = low < high ? low : high;
  b_ = low < high ? high : low;
  const bool from_x0 = x0 && std::isfinite(*x0) && a_ <= *x0 && *x0 <= b_;
  x_ = w_ = v_ = from_x0 ? *x0 : (a_ + b_) * 0.5;
  const double t = std::fabs(tol);
  tol_ = t > 1e-12 ? t : 1e-12;
  e_ = 0.0;
  max_iter_ = max_iter;
  iter_ = 0;
  started_ = false;
  done_ = false;
  u_ = x_;
  return u_;
}

bool BrentSearch::feed(double fu) {
  bool moved;
  if (!started_) {
    started_ = true;
    fx_ = fw_ = fv_ = fu;
    moved = true;
  } else {
    const double u = u_;
    if (fu <= fx_) {
      if (u >= x_)
        a_ = x_;
      else
        b_ = x_;
      v_ = w_;
      fv_ = fw_;
      w_ = x_;
      fw_ = fx_;
      x_ = u;
      fx_ = fu;
      moved = true;
    } else {
      if (u < x_)
        a_ = u;
      else
        b_ = u;
      if (fu <= fw_ || w_ == x_) {
        v_ = w_;
        fv_ = fw_;
        w_ = u;
        fw_ = fu;
      } else if (fu <= fv_ || v_ == x_ || v_ == w_) {
        v_ = u;
        fv_ = fu;
      }
      moved = false;
    }
  }
  plan();
  return moved;
}

void BrentSearch::plan() {
  if (iter_ >= max_iter_) {
    done_ = true;
    return;
  }
  const double xm = (a_ + b_) * 0.5;
  const double tol1 = tol_ * std::fabs(x_) + kEps;
  const double tol2 = 2.0 * tol1;
  if (std::fabs(x_ - xm) <= tol2 - (b_ - a_) * 0.5) {
    done_ = true;
    return;
  }
  double d = 0.0;
  bool golden = true;
  if (std::fabs(e_) > tol1) {
    const double r = (x_ - w_) * (fx_ - fv_);
    const double q = (x_ - v_) * (fx_ - fw_);
    const double p = (x_ - v_) * q - (x_ - w_) * r;
    const double q2 = 2.0 * (q - r);
    if (std::fabs(q2) > kEps) {
      const double dt = (q2 > 0.0 ? -p : p) / std::fabs(q2);
      const double u = x_ + dt;
      if (u - a_ >= tol2 && b_ - u >= tol2 && std::fabs(dt) < 0.5 * std::fabs(e_)) {
        d = dt;
        golden = false;
      }
    }
  }
  if (golden) {
    e_ = (x_ < xm ? b_ : a_) - x_;
    d = kGolden * e_;
  }
  if (std::fabs(d) < tol1) d = d >= 0.0 ? tol1 : -tol1;
  u_ = x_ + d;
  ++iter_;
}

NullModelFit brent_reml_log10_lambda(const RotatedData& d, double low, double high, double tol, uint64_t max_iter,
                                     uint64_t* valid_points) {
  uint64_t valid = 0;
  const BrentResult r = brent_log10_lambda(
      [&](double x) {
        const double v = reml_loglike_rotated(d, x);
        if (v != kLoglikeFailure) ++valid;
        return -v;
      },
      low, high, tol, max_iter);
  if (valid_points) *valid_points = valid;
  return NullModelFit{r.x, -r.fx, ml_loglike_rotated(d, r.x)};
}

// ---------------------------------------------------------------- per-marker REML

struct RemlSnpScratch::Impl {
  EvalScratch ev;
};

RemlSnpScratch::RemlSnpScratch() : impl_(std::make_unique<Impl>()) {}
RemlSnpScratch::~RemlSnpScratch() = default;
RemlSnpScratch::RemlSnpScratch(RemlSnpScratch&&) noexcept = default;
RemlSnpScratch& RemlSnpScratch::operator=(RemlSnpScratch&&) noexcept = default;

namespace {

// One lane of the side-by-side searches: its marker, its search, and the
// evaluation at the search's current x.
struct LaneState {
  bool busy = false;
  size_t row = 0;
  BrentSearch search;
  double lambda_req = 1.0;
  bool lam_ok_req = false;
  One at_x{};
};

void finish_row(const LaneState& ls, const RotatedData& d, const RemlSnpSettings& st, double* out) {
  const GlsFit g = gls_from(ls.at_x, d.n, d.p);
  out[0] = g.beta;
  out[1] = g.se;
  out[2] = wald_pvalue(g.beta, g.se);
  if (st.nullml) out[3] = lrt_pvalue(ml_from(ls.at_x, d.n), *st.nullml);
}

}  // namespace

size_t RowQueue::take() {
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return i < rows_ ? i : rows_;
}

size_t lmm_lane_width() { return lanes_of(lmm_level()); }

void lmm_reml_snp_rows(const RotatedData& d, const RemlSnpSettings& st, const MarkerRows& rows, RowQueue& queue,
                       double* out, RemlSnpScratch& scratch, size_t max_lanes) {
  check_data(d);
  KP_CHECK(rows.n == d.n && queue.rows() <= rows.rows, "lmm_reml_snp_rows: rows out of range");
  const size_t n = d.n;
  const size_t cols = st.nullml ? 4 : 3;
  const int level = lmm_level();
  size_t L = lanes_of(level);
  if (max_lanes != 0) L = std::min(L, max_lanes >= 8 ? size_t{8} : max_lanes >= 4 ? size_t{4} : size_t{2});
  EvalFn eval = eval_of_lanes(L);
  EvalScratch& sc = scratch.impl().ev;
  sc.size_for(n, d.p + 1, L);
  LaneState lanes[kMaxLanes];
  double lam[kMaxLanes];
  LaneEval res[kMaxLanes];
  bool more = true;
  for (;;) {
    // Idle lanes take the next markers.
    size_t busy = 0;
    for (size_t l = 0; l < L; ++l) {
      LaneState& ls = lanes[l];
      if (!ls.busy && more) {
        const size_t row = queue.take();
        more = row < queue.rows();
        if (!more) continue;
        ls.busy = true;
        ls.row = row;
        for (size_t i = 0; i < n; ++i) sc.g[i * L + l] = static_cast<double>(rows.at(ls.row, i));
        const double x = ls.search.start(st.low, st.high, st.tol, st.max_iter, st.start);
        ls.lambda_req = std::pow(10.0, x);
        ls.lam_ok_req = lambda_ok(ls.lambda_req);
      }
      busy += ls.busy;
    }
    if (busy == 0) return;
    if (!more && L > 2 && busy <= L / 2) {
      // The queue is dry and half the lanes idle: move the busy ones to a
      // narrower evaluator (the same lane arithmetic, fewer divisions per round).
      const size_t narrow = busy <= 2 ? 2 : 4;
      size_t b = 0;
      for (size_t l = 0; l < L; ++l) {
        if (!lanes[l].busy) continue;
        for (size_t i = 0; i < n; ++i) sc.g_alt[i * narrow + b] = sc.g[i * L + l];
        lanes[b++] = lanes[l];
      }
      for (; b < L; ++b) lanes[b].busy = false;
      std::swap(sc.g, sc.g_alt);
      L = narrow;
      eval = eval_of_lanes(L);
    }
    for (size_t l = 0; l < L; ++l) lam[l] = lanes[l].busy ? lanes[l].lambda_req : 1.0;
    eval(sc.batch(d, true, lam), res);
    for (size_t l = 0; l < L; ++l) {
      LaneState& ls = lanes[l];
      if (!ls.busy) continue;
      One o{};
      o.lam_ok = ls.lam_ok_req;
      o.lambda = ls.lambda_req;
      o.r = res[l];
      if (!o.lam_ok) {
        o.r.built = false;
        o.r.reml = kLoglikeFailure;
      }
      if (ls.search.feed(-o.r.reml)) ls.at_x = o;
      if (ls.search.done()) {
        finish_row(ls, d, st, out + ls.row * cols);
        ls.busy = false;
      } else {
        ls.lambda_req = std::pow(10.0, ls.search.point());
        ls.lam_ok_req = lambda_ok(ls.lambda_req);
      }
    }
  }
}

// ---------------------------------------------------------------- fixed ratio

FixedLambdaNull FixedLambdaNull::build(const RotatedData& d, double lambda, const Rules& rules) {
  check_data(d);
  const size_t n = d.n, p = d.p;
  FixedLambdaNull f;
  f.lambda = lambda;
  f.n = n;
  f.p = p;
  f.weights.resize(n);
  double logdet = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = d.s[i] + lambda;
    if (t <= 0.0 || (rules.finite_sum && !(t < std::numeric_limits<double>::infinity()))) fail(rules.non_positive);
    f.weights[i] = static_cast<float>(1.0 / t);
    logdet += ln_f64(t);
  }
  f.logdet_v = logdet;
  const double nn = static_cast<double>(n);
  f.c_ml = (std::log(nn) + -1.0 + -kLn2Pi) * nn * 0.5;
  std::vector<double> a(p * p, 0.0);
  f.xtwy.assign(p, 0.0);
  double ywy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double w = static_cast<double>(f.weights[i]);
    const double yi = d.y_rot[i];
    const double* xr = d.xcov.data() + i * p;
    ywy += (yi * w) * yi;
    for (size_t j = 0; j < p; ++j) {
      const double u = xr[j] * w;
      f.xtwy[j] += yi * u;
      for (size_t k = 0; k <= j; ++k) a[j * p + k] += xr[k] * u;
    }
  }
  f.ywy = ywy;
  for (size_t j = 0; j < p; ++j) a[j * p + j] += kRidge;
  for (size_t j = 0; j < p; ++j)
    for (size_t k = 0; k < j; ++k) a[k * p + j] = a[j * p + k];
  if (!math::cholesky_lower_in_place(a, p)) fail(rules.not_spd);
  f.chol = std::move(a);
  f.beta0.assign(p, 0.0);
  math::cholesky_solve(f.chol, p, f.xtwy, f.beta0);
  f.fit0 = dot_f64(f.xtwy, f.beta0);
  f.df = static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(p) - 1u);
  if (f.df <= 0) fail(rules.bad_df);
  return f;
}

void fixed_lambda_snp_test(const FixedLambdaNull& null, const RotatedData& d, const float* g, int64_t g_stride,
                           std::optional<double> nullml, FixedLambdaScratch& scratch, double* out) {
  const size_t n = null.n, p = null.p;
  scratch.xtwg.assign(p, 0.0);
  scratch.z.assign(p, 0.0);
  double* xtwg = scratch.xtwg.data();
  double gwg = 0.0, ywg = 0.0;
  const double* xc = d.xcov.data();
  const double* y = d.y_rot.data();
  const float* w = null.weights.data();
  for (size_t j = 0; j < n; ++j) {
    const double gj = static_cast<double>(g[static_cast<int64_t>(j) * g_stride]);
    const double u = static_cast<double>(w[j]) * gj;
    const double* xr = xc + j * p;
    for (size_t k = 0; k < p; ++k) xtwg[k] += xr[k] * u;
    gwg += gj * u;
    ywg += y[j] * u;
  }
  math::cholesky_solve(null.chol, p, scratch.xtwg, scratch.z);
  const double r = gwg - dot_f64(scratch.xtwg, scratch.z);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (r <= 1e-12 || !std::isfinite(r)) {
    out[0] = out[1] = out[2] = nan;
    if (nullml) out[3] = 1.0;
    return;
  }
  double fitted = 0.0;
  for (size_t k = 0; k < p; ++k) fitted += xtwg[k] * null.beta0[k];
  const double num = ywg - fitted;
  const double beta = num / r;
  double rss1 = null.ywy - (null.fit0 + num * num / r);
  if (!(rss1 >= 0.0)) rss1 = 0.0;
  const double var = rss1 / static_cast<double>(null.df) / r;
  const double se = std::sqrt(var);
  out[0] = beta;
  out[1] = se;
  out[2] = (var <= 0.0 || std::isnan(var)) ? 1.0 : wald_pvalue(beta, se);
  if (nullml) {
    double ml1 = nan;
    if (rss1 != 0.0 && rss1 != std::numeric_limits<double>::infinity())
      ml1 = (std::log(rss1) * static_cast<double>(n) + null.logdet_v) * -0.5 + null.c_ml;
    out[3] = lrt_pvalue(ml1, *nullml);
  }
}

// ---------------------------------------------------------------- genetic models

GeneticModel parse_genetic_model(std::string_view text) {
  std::string low(text);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (low == "add") return GeneticModel::Add;
  if (low == "dom") return GeneticModel::Dom;
  if (low == "rec") return GeneticModel::Rec;
  if (low == "het") return GeneticModel::Het;
  fail("model must be one of: add, dom, rec, het");
}

float recode_dosage(GeneticModel model, float x) {
  constexpr float tol = 1e-6f;
  switch (model) {
    case GeneticModel::Add: return x;
    case GeneticModel::Dom: return 0.0f < x ? 1.0f : 0.0f;
    case GeneticModel::Rec: return std::fabs(x + -2.0f) < tol ? 1.0f : 0.0f;
    case GeneticModel::Het: return std::fabs(x + -1.0f) < tol ? 1.0f : 0.0f;
  }
  return x;
}

}  // namespace kp::lmm
