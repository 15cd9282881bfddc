/*
 * Estimates variance components by average-information REML in two forms that share one loop
 * shape. The spectral form keeps V diagonal (sg * s_i + se): spectral_state computes the weights,
 * GLS beta, P y, (X'WX)^-1 and the profiled REML and ML at one (sg, se). The loop turns these into
 * a score, a 2 x 2 AI matrix and a Newton step. The multi-kernel form builds dense V in the
 * caller's n x n buffer with multi_state, factors it with LAPACK and reuses that factor for every
 * solve of the iteration. Exact traces overwrite the factor with V^-1, so the state must be
 * rebuilt before it is used again.
 */
#include "math/lmm/aireml.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/values.hpp"
#include "math/blas.hpp"
#include "math/linalg.hpp"
#include "math/rng.hpp"

extern "C" {
// Fortran LAPACK entry points; the trailing size_t is the hidden length of the character argument,
// passed as 1 for "L".
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info, size_t);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
}

namespace kp::aireml {
namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Step factors tried are 1, 1/2, ..., 2^-23.
constexpr int kHalvings = 24;

// max(floor, v) with a NaN v giving the floor.
double floored(double floor, double v) { return v > floor ? v : floor; }

// A NaN, infinite, zero or negative setting takes the fallback, e.g. tol = 0 gives 1e-6.
double setting_or(double v, double fallback) { return (std::isfinite(v) && v > 0.0) ? v : fallback; }

// Sample variance with divisor n - 1 (1 when n < 2); 0 for n = 0.
double sample_variance(std::span<const double> y) {
  const size_t n = y.size();
  if (n == 0) return 0.0;
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double v : y) ss += (v - mean) * (v - mean);
  // A single value gives ss = 0 over divisor 1, so 0.
  return ss / (n < 2 ? 1.0 : static_cast<double>(n - 1));
}

// ---------------------------------------------------------------- spectral

struct SpectralState {
  // w is 1 / V_ii, py is P y, xwx_inv is (X'WX + 1e-8 I)^-1, and beta holds the GLS coefficients;
  // the likelihoods stay NaN until a state succeeds.
  std::vector<double> w, py, xwx_inv, beta;
  double reml = kNaN, ml = kNaN, ypy = kNaN;
};

// False when either variance is non-finite or not positive, when n <= p, when some sg * s_i + se
// is not positive (possible for a negative s_i), when the factor is refused or when y'Py <= 0. On
// false, `st` may be partly overwritten.
bool spectral_state(const double* s, const double* x, const double* y, double sg, double se, size_t n, size_t p,
                    SpectralState& st) {
  if (!(std::isfinite(sg) && sg > 0.0 && std::isfinite(se) && se > 0.0 && n > p)) return false;
  st.w.resize(n);
  double logv = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = sg * s[i] + se;
    if (!(std::isfinite(v) && v > 0.0)) return false;
    st.w[i] = 1.0 / v;
    logv += std::log(v);
  }
  // One pass accumulates the lower triangle of X'WX and all of X'Wy.
  std::vector<double> a(p * p, 0.0), b(p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double* xr = x + i * p;
    for (size_t j = 0; j < p; ++j) {
      const double t = xr[j] * st.w[i];
      b[j] += y[i] * t;
      for (size_t k = 0; k <= j; ++k) a[j * p + k] += xr[k] * t;
    }
  }
  // The 1e-8 ridge is part of the system itself, so it also enters loga, beta and xwx_inv.
  for (size_t j = 0; j < p; ++j) a[j * p + j] += 1e-8;
  for (size_t j = 0; j < p; ++j)
    for (size_t k = 0; k < j; ++k) a[k * p + j] = a[j * p + k];
  if (!math::cholesky_lower_in_place(a, p)) return false;
  const double loga = math::cholesky_log_det(a, p);
  st.beta.assign(p, 0.0);
  math::cholesky_solve(a, p, b, st.beta);
  st.py.resize(n);
  double ypy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double* xr = x + i * p;
    double fit = 0.0;
    for (size_t j = 0; j < p; ++j) fit += xr[j] * st.beta[j];
    const double r = y[i] - fit;
    st.py[i] = st.w[i] * r;
    ypy += st.py[i] * r;
  }
  // An exact fit (y'Py = 0) is refused because log(ypy) below would be -inf.
  if (!(std::isfinite(ypy) && ypy > 0.0)) return false;
  st.ypy = ypy;
  st.xwx_inv.assign(p * p, 0.0);
  std::vector<double> unit(p), col(p);
  // Columns of the inverse come from solving against each unit vector with the same factor.
  for (size_t j = 0; j < p; ++j) {
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[j] = 1.0;
    math::cholesky_solve(a, p, unit, col);
    for (size_t i = 0; i < p; ++i) st.xwx_inv[i * p + j] = col[i];
  }
  const double nf = static_cast<double>(n), df = static_cast<double>(n - p);
  // The profiled REML follows. Multiplying sg and se by one factor c changes logv by n ln c, loga
  // by -p ln c and df * ln ypy by -df ln c. These sum to zero, so only the ratio se / sg matters.
  st.reml = 0.5 * df * (std::log(df) - 1.0 - kLn2Pi) - 0.5 * (loga + df * std::log(ypy) + logv);
  st.ml = 0.5 * nf * (std::log(nf) - 1.0 - kLn2Pi) - 0.5 * (logv + nf * std::log(ypy));
  return true;
}

// P v with P = W - W X (X'WX)^-1 X'W.
std::vector<double> apply_p(const double* x, size_t n, size_t p, const std::vector<double>& w,
                            const std::vector<double>& xwx_inv, const std::vector<double>& v) {
  // Computes W v - W X (X'WX)^-1 X'W v in three passes: c = X'Wv, then e = (X'WX)^-1 c, then
  // subtract W X e. With p = 0 this is just W v.
  std::vector<double> t(n);
  for (size_t i = 0; i < n; ++i) t[i] = w[i] * v[i];
  if (p == 0) return t;
  std::vector<double> c(p, 0.0), e(p, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < p; ++j) c[j] += x[i * p + j] * t[i];
  for (size_t a = 0; a < p; ++a)
    for (size_t b = 0; b < p; ++b) e[a] += xwx_inv[a * p + b] * c[b];
  for (size_t i = 0; i < n; ++i) {
    double xe = 0.0;
    for (size_t j = 0; j < p; ++j) xe += x[i * p + j] * e[j];
    t[i] = t[i] - w[i] * xe;
  }
  return t;
}

// tr(P diag(s)) (with_s) or tr(P).
double trace_p(const double* s, const double* x, size_t n, size_t p, const std::vector<double>& w,
               const std::vector<double>& xwx_inv, bool with_s) {
  // Uses tr(P D) = sum l_i w_i - tr((X'WX)^-1 X' diag(l w^2) X) with l = s or 1. m gets its lower
  // triangle first and is then mirrored.
  double first = 0.0;
  std::vector<double> m(p * p, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double l = with_s ? s[i] : 1.0;
    first += l * w[i];
    const double f = l * w[i] * w[i];
    const double* xr = x + i * p;
    for (size_t j = 0; j < p; ++j)
      for (size_t k = 0; k <= j; ++k) m[j * p + k] += f * xr[j] * xr[k];
  }
  for (size_t j = 0; j < p; ++j)
    for (size_t k = 0; k < j; ++k) m[k * p + j] = m[j * p + k];
  double tr = 0.0;
  for (size_t a = 0; a < p; ++a)
    for (size_t b = 0; b < p; ++b) tr += xwx_inv[a * p + b] * m[b * p + a];
  return first - tr;
}

double dot(const double* a, const double* b, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

AiRemlNullFit ai_reml_null_from_spectral(std::span<const double> s, std::span<const double> xcov,
                                         std::span<const double> y, size_t n, size_t p, uint64_t max_iter, double tol,
                                         double min_var) {
  const std::string fn = "ai_reml_null_from_spectral: ";
  if (y.size() != n)
    fail(fn + "y length mismatch: got " + std::to_string(y.size()) + ", expected " + std::to_string(n));
  if (s.size() != n)
    fail(fn + "s length mismatch: got " + std::to_string(s.size()) + ", expected " + std::to_string(n));
  size_t np;
  // A product that overflows saturates, so the length check below fails with a message instead of
  // comparing a wrapped value.
  if (__builtin_mul_overflow(n, p, &np)) np = std::numeric_limits<size_t>::max();
  if (xcov.size() != np)
    fail(fn + "xcov length mismatch: got " + std::to_string(xcov.size()) + ", expected " + std::to_string(np));
  if (!(p < n)) fail(fn + "n must be > p_cov");
  if (max_iter == 0) fail(fn + "max_iter must be > 0");
  for (double v : y)
    if (!std::isfinite(v)) fail(fn + "y contains non-finite values");
  for (double v : s)
    if (!std::isfinite(v)) fail(fn + "s contains non-finite values");
  const double tol_ = setting_or(tol, 1e-6);
  const double minv = setting_or(min_var, 1e-12);

  const double var_y = sample_variance(y);
  // Both components start at half the sample variance, or 0.5 when that variance is 0 or
  // non-finite. For example, var_y = 4 gives sg = se = 2.
  const double h = (std::isfinite(var_y) && var_y > 0.0) ? var_y / 2.0 : 0.5;
  double sg = floored(minv, h), se = floored(minv, h);
  const double* S = s.data();
  const double* X = xcov.data();
  const double* Y = y.data();
  SpectralState st;
  // Only the starting state throws; later dead ends end the loop with converged = false.
  if (!spectral_state(S, X, Y, sg, se, n, p, st)) fail("AIREML init failed");
  uint64_t n_iter = 0;
  bool converged = false;
  std::vector<double> u(n);
  for (;;) {
    double sspy = 0.0, spy = 0.0;
    for (size_t i = 0; i < n; ++i) {
      sspy += S[i] * st.py[i] * st.py[i];
      spy += st.py[i] * st.py[i];
    }
    // The score is dREML/dsg = -1/2 (tr(P diag(s)) - Py' diag(s) Py); the se score uses the
    // identity instead of diag(s).
    const double gg = -0.5 * (trace_p(S, X, n, p, st.w, st.xwx_inv, true) - sspy);
    const double ge = -0.5 * (trace_p(S, X, n, p, st.w, st.xwx_inv, false) - spy);
    for (size_t i = 0; i < n; ++i) u[i] = S[i] * st.py[i];
    const std::vector<double> pa = apply_p(X, n, p, st.w, st.xwx_inv, u);
    const std::vector<double> pb = apply_p(X, n, p, st.w, st.xwx_inv, st.py);
    // The AI entries are 1/2 u'Pu, 1/2 (Py)'P u and 1/2 (Py)'P(Py) with u = diag(s) Py; P is
    // symmetric, so pb'u equals Py' P u. Each diagonal entry gets 1e-10.
    const double ai_gg = 0.5 * dot(pa.data(), u.data(), n) + 1e-10;
    const double ai_ge = 0.5 * dot(pb.data(), u.data(), n);
    const double ai_ee = 0.5 * dot(pb.data(), st.py.data(), n) + 1e-10;
    // The count includes an iteration that goes on to stop without a step.
    ++n_iter;
    // The 2 x 2 system is solved by Cramer's rule. A determinant below 1e-18 in magnitude, or a
    // non-finite one, ends the search.
    const double det = ai_gg * ai_ee - ai_ge * ai_ge;
    if (!std::isfinite(det) || std::fabs(det) < 1e-18) break;
    const double dg = (ai_ee * gg - ai_ge * ge) / det;
    const double de = (ai_gg * ge - ai_ge * gg) / det;
    if (!std::isfinite(dg) || !std::isfinite(de)) break;
    // A candidate is accepted when its REML is no more than 1e-12 below the current one.
    const double threshold = st.reml - 1e-12;
    double step = 1.0;
    bool accepted = false;
    SpectralState cand;
    double cg = sg, ce = se;
    for (int t = 0; t < kHalvings; ++t, step *= 0.5) {
      cg = floored(minv, sg + step * dg);
      ce = floored(minv, se + step * de);
      if (spectral_state(S, X, Y, cg, ce, n, p, cand) && std::isfinite(cand.reml) && cand.reml >= threshold) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    // Each relative change divides by the old value floored at min_var, so a component sitting at
    // the floor does not divide by zero.
    const double rel_g = std::fabs(cg - sg) / floored(minv, sg);
    const double rel_e = std::fabs(ce - se) / floored(minv, se);
    sg = cg;
    se = ce;
    st = std::move(cand);
    // A NaN on one side takes the other; if both are NaN, rel < tol_ is false and the loop goes
    // on.
    const double rel = std::isnan(rel_g) ? rel_e : std::isnan(rel_e) ? rel_g : std::max(rel_g, rel_e);
    if (rel < tol_) {
      converged = true;
      break;
    }
    // Tested only after an accepted step, so at most max_iter iterations run.
    if (n_iter == max_iter) break;
  }
  AiRemlNullFit f;
  // scale is y'Py / (n - p). ratio_scale is se / sg times scale, so lbd gives back se / sg unless
  // a floor applies. For example, sg = 2, se = 1, ypy = 30 and n - p = 10 give scale 3,
  // ratio_scale 1.5 and lbd 0.5.
  f.scale = floored(minv, st.ypy / static_cast<double>(n - p));
  f.ratio_scale = floored(minv, se / sg) * f.scale;
  f.lbd = floored(minv, f.ratio_scale / f.scale);
  f.ml = st.ml;
  f.reml = st.reml;
  f.n_iter = n_iter;
  f.converged = converged;
  return f;
}

// ---------------------------------------------------------------- several kernels

std::vector<double> ai_reml_probes(size_t n, uint64_t probes, uint64_t seed) {
  std::vector<double> z(n * probes);
  math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed);
  // Entries are stored probe-major: probe k fills z[k*n .. k*n + n-1].
  for (size_t i = 0; i < z.size(); ++i) z[i] = rng.uniform_f64() < 0.5 ? -1.0 : 1.0;
  return z;
}

namespace {

// The quantities at one theta. V and its factor live in the caller's n x n
// buffer `chol` (column-major lower triangle; row-major, the upper one).
struct MultiState {
  // xvx_chol holds X'V^-1X and then its LAPACK lower factor, column-major; xvx_inv is its full
  // inverse.
  std::vector<double> vinv_x;  // n x p, column-major (column a = V^-1 X_a)
  std::vector<double> xvx_chol, xvx_inv;  // p x p
  std::vector<double> beta, resid, vinv_r, py;
  double ypy = kNaN, logdet_v = kNaN, logdet_xvx = kNaN, ml = kNaN, reml = kNaN;
};

// ni and pi are the int copies of n and p that LAPACK takes.
struct MultiProblem {
  const std::vector<const double*>& kernels;
  const double* x;  // n x p row-major
  const double* y;
  size_t n, p, q;
  int ni, pi;
};

bool potrf(double* a, int n) {
  int info = 0;
  // A positive info means a leading minor is not positive definite, which is reported as false.
  dpotrf_("L", &n, a, &n, &info, 1);
  return info == 0;
}

void potrs(const double* a, int n, double* b, int nrhs) {
  // nrhs = 0 is skipped before reaching LAPACK.
  if (nrhs == 0) return;
  int info = 0;
  dpotrs_("L", &n, &nrhs, a, &n, b, &n, &info, 1);
  KP_CHECK(info == 0, "ai_reml_multi: dpotrs refused its arguments");
}

double logdet_of(const double* l, size_t n) {
  double s = 0.0;
  // The diagonal stride n + 1 is the same in row-major and column-major order.
  for (size_t i = 0; i < n; ++i) s += std::log(l[i * n + i]);
  return 2.0 * s;
}

// Forms V at theta in `chol` and builds the state; false when there is none.
bool multi_state(const MultiProblem& pr, const std::vector<double>& theta, std::vector<double>& chol,
                 MultiState& st) {
  const size_t n = pr.n, p = pr.p, q = pr.q;
  double* v = chol.data();
  // Only the lower triangle (rows a >= b of column b) is written: theta_e on the diagonal plus the
  // sum of theta_j K_j. dpotrf with "L" does not read the rest.
  for (size_t b = 0; b < n; ++b) {
    double* col = v + b * n;
    for (size_t a = b; a < n; ++a) col[a] = a == b ? theta[q] : 0.0;
    for (size_t j = 0; j < q; ++j) {
      const double tj = theta[j];
      const double* kc = pr.kernels[j] + b * n;  // row b = column b (symmetric)
      for (size_t a = b; a < n; ++a) col[a] += tj * kc[a];
    }
  }
  // On refusal `chol` holds a partial factor, and the caller's later multi_state call rewrites it.
  if (!potrf(v, pr.ni)) return false;
  st.logdet_v = logdet_of(v, n);
  st.vinv_x.resize(n * p);
  // X is transposed into column-major order, so one multi-column dpotrs yields V^-1 X.
  for (size_t a = 0; a < p; ++a)
    for (size_t i = 0; i < n; ++i) st.vinv_x[a * n + i] = pr.x[i * p + a];
  potrs(v, pr.ni, st.vinv_x.data(), pr.pi);
  st.xvx_chol.assign(p * p, 0.0);
  // Both triangles of X'V^-1X are formed, column-major.
  for (size_t b = 0; b < p; ++b)
    for (size_t a = 0; a < p; ++a) {
      const double* vb = st.vinv_x.data() + b * n;
      double acc = 0.0;
      for (size_t i = 0; i < n; ++i) acc += pr.x[i * p + a] * vb[i];
      st.xvx_chol[b * p + a] = acc;
    }
  if (!potrf(st.xvx_chol.data(), pr.pi)) return false;
  st.logdet_xvx = logdet_of(st.xvx_chol.data(), p);
  st.xvx_inv.assign(p * p, 0.0);
  // The inverse comes from solving against the identity with the p x p factor.
  for (size_t a = 0; a < p; ++a) st.xvx_inv[a * p + a] = 1.0;
  {
    int info = 0;
    int pp = pr.pi;
    dpotrs_("L", &pp, &pp, st.xvx_chol.data(), &pp, st.xvx_inv.data(), &pp, &info, 1);
    KP_CHECK(info == 0, "ai_reml_multi: dpotrs refused its arguments");
  }
  // beta from X' V^-1 y.
  st.beta.assign(p, 0.0);
  for (size_t a = 0; a < p; ++a) {
    const double* va = st.vinv_x.data() + a * n;
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) acc += va[i] * pr.y[i];
    st.beta[a] = acc;
  }
  {
    int info = 0, one = 1, pp = pr.pi;
    dpotrs_("L", &pp, &one, st.xvx_chol.data(), &pp, st.beta.data(), &pp, &info, 1);
    KP_CHECK(info == 0, "ai_reml_multi: dpotrs refused its arguments");
  }
  st.resid.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double fit = 0.0;
    for (size_t a = 0; a < p; ++a) fit += pr.x[i * p + a] * st.beta[a];
    st.resid[i] = pr.y[i] - fit;
  }
  // At the GLS beta, y'Py equals r'V^-1 r.
  st.vinv_r = st.resid;
  potrs(v, pr.ni, st.vinv_r.data(), 1);
  st.ypy = dot(st.resid.data(), st.vinv_r.data(), n);
  if (!(std::isfinite(st.ypy) && st.ypy > 0.0)) return false;
  const double nf = static_cast<double>(n), df = static_cast<double>(n - p);
  // These are the same profiled ML and REML as in spectral_state, with log det(X'V^-1X) in place
  // of loga.
  st.ml = -0.5 * (st.logdet_v + nf * std::log(st.ypy)) + 0.5 * nf * (std::log(nf) - 1.0 - kLn2Pi);
  st.reml = -0.5 * (st.logdet_xvx + df * std::log(st.ypy) + st.logdet_v) + 0.5 * df * (std::log(df) - 1.0 - kLn2Pi);
  // P y = V^-1 r - V^-1 X (X'V^-1 X)^-1 X' V^-1 r.
  std::vector<double> xtvr(p), t(p, 0.0);
  for (size_t a = 0; a < p; ++a) xtvr[a] = dot(st.vinv_x.data() + a * n, st.resid.data(), n);
  for (size_t a = 0; a < p; ++a)
    for (size_t b = 0; b < p; ++b) t[a] += st.xvx_inv[b * p + a] * xtvr[b];
  st.py.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double acc = 0.0;
    for (size_t a = 0; a < p; ++a) acc += st.vinv_x[a * n + i] * t[a];
    st.py[i] = st.vinv_r[i] - acc;
  }
  return true;
}

}  // namespace

AiRemlMultiFit ai_reml_multi(const std::vector<const double*>& kernels, std::span<const double> xcov,
                             std::span<const double> y, size_t n, size_t p, uint64_t max_iter, double tol,
                             double min_var, uint64_t trace_probes, uint64_t trace_seed) {
  const size_t q = kernels.size();
  // p >= 1 is required, and y and xcov may be longer than n * p; only the first values are read.
  KP_CHECK(q >= 1 && p >= 1 && p < n && y.size() >= n && xcov.size() >= n * p, "ai_reml_multi: bad sizes");
  // n must fit in the int dimensions LAPACK takes.
  KP_CHECK(n <= static_cast<size_t>(std::numeric_limits<int>::max() / 2), "ai_reml_multi: too many samples");
  const double tol_ = setting_or(tol, 1e-6);
  const double minv = setting_or(min_var, 1e-12);
  // There are c components, with the residual last.
  const size_t c = q + 1;
  AiRemlMultiFit fit;
  const double var0 = sample_variance(y.first(n));
  const double var_y = (std::isfinite(var0) && var0 > 0.0) ? var0 : 1.0;
  // Every component starts at var_y / c. For example, sample variance 6 with q = 2 gives theta =
  // {2, 2, 2}.
  fit.theta.assign(c, floored(minv, var_y / static_cast<double>(c)));
  fit.ml = fit.reml = kNaN;
  fit.n_iter = 0;
  fit.converged = false;
  // max_iter = 0 returns the start with NaN likelihoods and n_iter = 0, without an error.
  if (max_iter == 0) return fit;

  // With exact traces m = 0, so each work block holds only the p columns of V^-1 X and the one
  // column of Py.
  const bool exact = trace_probes == 0 || n <= kExactTraceMaxSamples;
  const size_t m = exact ? 0 : static_cast<size_t>(trace_probes);
  const std::vector<double> z = exact ? std::vector<double>() : ai_reml_probes(n, m, trace_seed);
  const MultiProblem pr{kernels, xcov.data(), y.data(), n, p, q, static_cast<int>(n), static_cast<int>(p)};

  // One BLAS thread for the factorisations, solves and products.
  math::ScopedBlasThreads one_thread(1, math::ScopedBlasThreads::HostHeld{});
  std::vector<double> chol(n * n);
  MultiState cur, cand;
  bool have_state = false;  // `chol` holds cur's factor
  // Per kernel: K_j [Z | V^-1 X | Py], n x (m + p + 1) column-major.
  const size_t w = m + p + 1;
  std::vector<double> rhs(n * w), prod(n * w * q);
  std::vector<double> pz;             // V^-1 Z
  std::vector<double> us(n * c), pus;  // u_j = K_j Py, then V^-1 u_j
  std::vector<double> tr(c), cc(c), g(c), ai(c * c), d(c);
  std::vector<double> cmat(p * p), xinv_t(p);
  for (;;) {
    ++fit.n_iter;
    // The state is built on the first pass and after the exact-trace path has replaced the factor
    // with V^-1.
    if (!have_state) {
      if (!multi_state(pr, fit.theta, chol, cur)) break;
      have_state = true;
    }
    if (!std::isfinite(cur.ml) || !std::isfinite(cur.reml)) break;
    fit.ml = cur.ml;
    fit.reml = cur.reml;
    // Products with every kernel.
    std::copy(z.begin(), z.end(), rhs.begin());
    std::copy(cur.vinv_x.begin(), cur.vinv_x.end(), rhs.begin() + static_cast<ptrdiff_t>(m * n));
    std::copy(cur.py.begin(), cur.py.end(), rhs.begin() + static_cast<ptrdiff_t>((m + p) * n));
    for (size_t j = 0; j < q; ++j)
      math::dgemm_col_major(math::kNoTrans, math::kNoTrans, pr.ni, static_cast<int>(w), pr.ni,
                            std::span<const double>(kernels[j], n * n), pr.ni, rhs, pr.ni,
                            std::span<double>(prod.data() + j * n * w, n * w), pr.ni);
    // The residual kernel's products are the inputs themselves.
    auto kprod = [&](size_t j) -> const double* { return j < q ? prod.data() + j * n * w : rhs.data(); };
    // u_j = K_j Py comes from the last column of each product; for the residual this is Py itself.
    for (size_t j = 0; j < c; ++j) std::copy(kprod(j) + (m + p) * n, kprod(j) + w * n, us.begin() + j * n);
    // V^-1 u_j and V^-1 z_k with the factor.
    pus = us;
    // One multi-column solve with the current factor gives V^-1 u_j for all c components.
    potrs(chol.data(), pr.ni, pus.data(), static_cast<int>(c));
    if (!exact) {
      pz = z;
      potrs(chol.data(), pr.ni, pz.data(), static_cast<int>(m));
    }
    // Traces of V^-1 K_j.
    if (exact) {
      int info = 0;
      // dpotri replaces the lower triangle of the factor with V^-1.
      dpotri_("L", &pr.ni, chol.data(), &pr.ni, &info, 1);
      have_state = false;  // the factor is gone
      if (info != 0) break;
      const double* vi = chol.data();  // lower triangle, column-major
      for (size_t j = 0; j < c; ++j) {
        double diag = 0.0, off = 0.0;
        for (size_t b = 0; b < n; ++b) {
          const double* col = vi + b * n;
          if (j == q) {
            diag += col[b];
            continue;
          }
          const double* kc = kernels[j] + b * n;
          diag += col[b] * kc[b];
          // Both matrices are symmetric, so tr(V^-1 K_j) is the diagonal sum plus twice the
          // strictly lower products.
          for (size_t a = b + 1; a < n; ++a) off += col[a] * kc[a];
        }
        tr[j] = diag + 2.0 * off;
      }
    } else {
      for (size_t j = 0; j < c; ++j) {
        double acc = 0.0;
        // The average over probes of (V^-1 z_k)' (K_j z_k) estimates tr(V^-1 K_j).
        for (size_t k = 0; k < m; ++k) acc += dot(pz.data() + k * n, kprod(j) + k * n, n);
        tr[j] = acc / static_cast<double>(m);
      }
    }
    // Score.
    for (size_t j = 0; j < c; ++j) {
      const double* kvx = kprod(j) + m * n;
      for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) cmat[a * p + b] = dot(cur.vinv_x.data() + a * n, kvx + b * n, n);
      double cj = 0.0;
      for (size_t a = 0; a < p; ++a)
        for (size_t b = 0; b < p; ++b) cj += cur.xvx_inv[b * p + a] * cmat[b * p + a];
      cc[j] = cj;
      // The score is g_j = -1/2 (tr(P K_j) - Py' K_j Py).
      g[j] = -0.5 * (tr[j] - cj - dot(cur.py.data(), us.data() + j * n, n));
    }
    // Average information: P u_j = V^-1 u_j - V^-1 X (X'V^-1X)^-1 (V^-1 X)' u_j.
    for (size_t j = 0; j < c; ++j) {
      const double* uj = us.data() + j * n;
      double* puj = pus.data() + j * n;
      std::vector<double> xu(p);
      for (size_t a = 0; a < p; ++a) xu[a] = dot(cur.vinv_x.data() + a * n, uj, n);
      for (size_t a = 0; a < p; ++a) {
        double acc = 0.0;
        for (size_t b = 0; b < p; ++b) acc += cur.xvx_inv[b * p + a] * xu[b];
        xinv_t[a] = acc;
      }
      for (size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        for (size_t a = 0; a < p; ++a) acc += cur.vinv_x[a * n + i] * xinv_t[a];
        puj[i] -= acc;
      }
    }
    for (size_t j = 0; j < c; ++j)
      for (size_t k = 0; k <= j; ++k) ai[j * c + k] = ai[k * c + j] = 0.5 * dot(us.data() + j * n, pus.data() + k * n, n);
    for (size_t j = 0; j < c; ++j) ai[j * c + j] += 1e-10;
    // The c x c system goes to QR rather than Cholesky; an exact zero on the diagonal of R ends
    // the search.
    if (!math::householder_solve(ai, c, g, d)) break;
    bool finite = true;
    for (double v : d) finite = finite && std::isfinite(v);
    if (!finite) break;
    // Step halving.
    const double threshold = cur.reml - 1e-12;
    double step = 1.0;
    bool accepted = false;
    std::vector<double> cth(c);
    for (int t = 0; t < kHalvings; ++t, step *= 0.5) {
      for (size_t j = 0; j < c; ++j) cth[j] = floored(minv, fit.theta[j] + step * d[j]);
      // Every try rewrites `chol`, so after acceptance it holds the factor of cand, which becomes
      // cur below.
      if (multi_state(pr, cth, chol, cand) && std::isfinite(cand.reml) && cand.reml >= threshold) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    double rel = kNaN;
    for (size_t j = 0; j < c; ++j) {
      // Relative changes divide by the old component floored at min_var; rel keeps the largest of
      // them.
      const double r = std::fabs(cth[j] - fit.theta[j]) / floored(minv, fit.theta[j]);
      if (std::isnan(rel) || r > rel) rel = r;
    }
    fit.theta = cth;
    // The swap keeps the old state's buffers in cand for the next iteration's tries.
    std::swap(cur, cand);
    have_state = true;
    fit.ml = cur.ml;
    fit.reml = cur.reml;
    if (rel < tol_) {
      fit.converged = true;
      break;
    }
    if (fit.n_iter == max_iter) break;
  }
  return fit;
}

}  // namespace kp::aireml
