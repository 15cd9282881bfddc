// GBLUP by REML over the variance ratio: the entry and its route choice, the
// fit on the eigen-decomposition of the training relationship matrix, and the
// predictions from the packed rows. The marker-space route is in
// math/FaST/fast_reml.*.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "math/gblup/fast_reml.hpp"
#include "math/blas.hpp"
#include "math/eigh.hpp"
#include "math/lmm/lmm.hpp"
#include "stats/grm/grm.hpp"
#include "stats/grm/grm_exact.hpp"
#include "stats/gs/gs_native.hpp"
#include "stats/packed/packed.hpp"

namespace kp::gs {

namespace {

// This is ln(2π), used in the constant terms of the profiled ML and REML log-likelihoods.
constexpr double kLn2Pi = 1.8378770664093453;
// This is the floor for s_k + delta, s11 and R. It keeps logarithms and reciprocals finite and
// marks degenerate points invalid.
constexpr double kFloor = 1e-12;
constexpr const char* kNoOptimum = "GBLUP REML optimization failed to produce a valid optimum.";

template <class T>
ArrayRef<T, 1> view1(const T* data, uint64_t n) {
  ArrayRef<T, 1> v;
  v.data = data;
  v.shape[0] = static_cast<int64_t>(n);
  v.strides[0] = 1;
  return v;
}

// The used rows as one packed block with their per-row arrays.
struct UsedRows {
  std::vector<uint8_t> copy;  // kept rows, when site_keep dropped some
  std::span<const uint8_t> packed;
  uint64_t m = 0, bytes_per_row = 0, n_samples = 0;
  const bool* flip = nullptr;
  const float* maf = nullptr;

  packed::PackedArgs args() const {
    packed::PackedArgs p;
    p.packed.data = packed.data();
    p.packed.shape[0] = static_cast<int64_t>(m);
    p.packed.shape[1] = static_cast<int64_t>(bytes_per_row);
    p.packed.strides[0] = static_cast<int64_t>(bytes_per_row);
    p.packed.strides[1] = 1;
    p.n_samples = n_samples;
    p.row_flip = view1(flip, m);
    p.row_maf = view1(maf, m);
    return p;
  }
};

// With kept_rows, each kept row is copied into one contiguous buffer of m * bytes_per_row bytes,
// so the packed kernels see m consecutive rows. Without it, the first m rows of the matrix are
// used in place.
UsedRows used_rows(const PredictionGenotypes& g) {
  UsedRows u;
  u.m = g.n_rows;
  u.bytes_per_row = g.bytes_per_row;
  u.n_samples = g.n_samples;
  u.flip = g.row_flip.data();
  u.maf = g.row_maf.data();
  if (g.kept_rows) {
    u.copy.resize(u.m * u.bytes_per_row);
    for (uint64_t r = 0; r < u.m; ++r)
      std::memcpy(u.copy.data() + r * u.bytes_per_row, g.packed.data() + (*g.kept_rows)[r] * u.bytes_per_row,
                  u.bytes_per_row);
    u.packed = u.copy;
  } else {
    u.packed = g.packed.first(u.m * u.bytes_per_row);
  }
  return u;
}

std::vector<int64_t> as_int64(std::span<const uint64_t> v) { return {v.begin(), v.end()}; }

// The result is an n x 1 array; an empty vector gives shape (0, 1) without a copy.
OwnedArray<double> column(const std::vector<double>& v) {
  OwnedArray<double> a = OwnedArray<double>::uninit({static_cast<int64_t>(v.size()), 1});
  if (!v.empty()) std::memcpy(a.data(), v.data(), v.size() * sizeof(double));
  return a;
}

// ---------------------------------------------------------------- eigen route

struct GblupEigenFit {
  std::vector<double> alpha;
  std::string eigen_label;
  double mu = 0.0, delta = 0.0, h2 = 0.0, ml_loglik = 0.0, reml_loglik = 0.0, eig_seconds = 0.0;
  double sigma_g2 = 0.0, sigma_e2 = 0.0;
};

// The likelihood at one delta in the eigenbasis of K.
struct EigenPoint {
  bool valid = false;
  double reml = 0.0, ml = 0.0, beta = 0.0, R = 0.0;
  std::vector<double> w, r;  // kept only when asked
};

struct EigenSpectrum {
  std::span<const double> s;
  std::vector<double> u1, uy;
  double n = 0.0, c_reml = 0.0, c_ml = 0.0;

  // w_k = 1 / (s_k + delta) weights each eigen-coordinate. beta = s1y / s11 is the generalised
  // least-squares intercept of the centred response, and R is the weighted residual sum of
  // squares. The point is invalid for a non-positive or non-finite delta, for s11 or R at or below
  // kFloor, or for a non-finite log-likelihood.
  EigenPoint at(double delta, bool keep) const {
    EigenPoint p;
    if (!(std::isfinite(delta) && delta > 0.0)) return p;
    const size_t n_ = s.size();
    if (keep) {
      p.w.resize(n_);
      p.r.resize(n_);
    }
    double logdet = 0.0, s11 = 0.0, s1y = 0.0;
    std::vector<double> w(n_);
    for (size_t k = 0; k < n_; ++k) {
      double d = s[k] + delta;
      // A NaN, or an eigenvalue negative enough to make s_k + delta tiny or negative, is replaced
      // by kFloor. For example, s = {0, 2} with delta = 1 gives d = {1, 3}, w = {1, 1/3} and
      // logdet = ln 3.
      d = std::isnan(d) ? kFloor : std::max(d, kFloor);
      w[k] = 1.0 / d;
      logdet += std::log(d);
      s11 += w[k] * u1[k] * u1[k];
      s1y += w[k] * u1[k] * uy[k];
    }
    if (!(std::isfinite(s11) && s11 > kFloor)) return p;
    p.beta = s1y / s11;
    double R = 0.0;
    for (size_t k = 0; k < n_; ++k) {
      const double rk = uy[k] - u1[k] * p.beta;
      R += w[k] * rk * rk;
      if (keep) {
        p.w[k] = w[k];
        p.r[k] = rk;
      }
    }
    if (!std::isfinite(R) || !(R > kFloor)) return p;
    p.R = R;
    // This is the profiled REML log-likelihood. The log s11 term accounts for the estimated
    // intercept, and n - 1 replaces n because one degree of freedom is spent on it.
    p.reml = c_reml - 0.5 * (std::log(s11) + (n - 1.0) * std::log(R) + logdet);
    p.ml = c_ml - 0.5 * (logdet + n * std::log(R));
    p.valid = std::isfinite(p.reml) && std::isfinite(p.ml);
    return p;
  }
};

GblupEigenFit gblup_reml_eigen(std::span<const double> y, OwnedArray<double>&& grm, uint64_t blas_threads,
                               double low, double high, double tol, uint64_t max_iter) {
  // The BLAS thread count is at least 1 and at most the largest int, for the eigen-decomposition
  // and the projections below.
  math::ScopedBlasThreads blas(std::min<uint64_t>(std::max<uint64_t>(blas_threads, 1), 2147483647u));
  const uint64_t n = y.size();
  // At least two samples are needed because n - 1 appears inside logarithms and as a divisor
  // below.
  if (n < 2) fail("GBLUP REML requires at least 2 training samples.");
  const double nd = static_cast<double>(n);
  double ysum = 0.0;
  for (double v : y) ysum += v;
  const double ybar = ysum / nd;
  std::vector<double> yc(n);
  // The response is centred here. The fitted intercept is later rebuilt as ybar + beta.
  for (uint64_t i = 0; i < n; ++i) yc[i] = y[i] - ybar;

  GblupEigenFit fit;
  const auto t0 = std::chrono::steady_clock::now();
  math::EighOutput eig = math::eigh_f64_env_driver(grm.span(), n);
  fit.eig_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!eig.vectors) fail("eigh internal error: missing eigenvectors");
  // The relationship matrix is released once the eigen-decomposition is done. Only the eigenvalues
  // and eigenvectors are then held during the search.
  grm = OwnedArray<double>();
  const double* U = eig.vectors->data();

  EigenSpectrum sp;
  sp.s = eig.values.span();
  sp.u1.assign(n, 0.0);
  sp.uy.assign(n, 0.0);
  for (uint64_t l = 0; l < n; ++l) {
    // Row l of U, with eigenvector k taken as column k, accumulates u1[k] = sum of U[l][k] and
    // uy[k] = sum of U[l][k] * yc[l]. These are the projections of the ones vector and of the
    // centred response.
    const double* row = U + l * n;
    for (uint64_t k = 0; k < n; ++k) {
      sp.u1[k] += row[k];
      sp.uy[k] += row[k] * yc[l];
    }
  }
  sp.n = nd;
  // These are the constant parts of the profiled REML and ML log-likelihoods. They depend only on
  // n.
  sp.c_reml = 0.5 * (nd - 1.0) * (std::log(nd - 1.0) - 1.0 - kLn2Pi);
  sp.c_ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi);

  // Brent's method searches x = log10 delta between the smaller and larger of low and high, with
  // tolerance |tol| floored at 1e-12. Invalid points score 1e100, which pushes the search away
  // from them.
  const lmm::BrentResult best = lmm::brent_log10_lambda(
      [&](double x) {
        const EigenPoint p = sp.at(std::pow(10.0, x), false);
        return p.valid ? -p.reml : 1e100;
      },
      std::min(low, high), std::max(low, high), std::max(std::fabs(tol), 1e-12), max_iter);
  const double delta = std::pow(10.0, best.x);
  if (!(std::isfinite(delta) && delta > 0.0)) fail(kNoOptimum);
  // The best point is evaluated again with keep set, so that its weights and residuals are
  // available for alpha.
  const EigenPoint p = sp.at(delta, true);
  if (!p.valid) fail(kNoOptimum);

  std::vector<double> wr(n);
  // alpha = U (w ∘ r) maps the weighted residuals back to training-sample order. These are the
  // coefficients that the packed products turn into predictions.
  for (uint64_t k = 0; k < n; ++k) wr[k] = p.w[k] * p.r[k];
  fit.alpha.assign(n, 0.0);
  for (uint64_t l = 0; l < n; ++l) {
    const double* row = U + l * n;
    double a = 0.0;
    for (uint64_t k = 0; k < n; ++k) a += row[k] * wr[k];
    fit.alpha[l] = a;
  }

  // sigma_g2 = R / (n - 1) and sigma_e2 = delta * sigma_g2. h2 uses the mean eigenvalue, which
  // equals trace(K)/n including g_eps. For example, R = 9 and n = 10 give sigma_g2 = 1; delta =
  // 0.5 gives sigma_e2 = 0.5; and a mean eigenvalue of 1 gives h2 = 1/1.5 ≈ 0.667.
  fit.sigma_g2 = p.R / std::max(nd - 1.0, 1.0);
  fit.sigma_e2 = delta * fit.sigma_g2;
  double ssum = 0.0;
  for (double v : sp.s) ssum += v;
  const double sbar = std::max(ssum / nd, 0.0);
  const double t = fit.sigma_e2 + sbar * fit.sigma_g2;
  fit.h2 = (std::isfinite(t) && t > 0.0) ? sbar * fit.sigma_g2 / t : std::numeric_limits<double>::quiet_NaN();
  // The intercept combines the mean removed earlier with the GLS intercept of the centred
  // response.
  fit.mu = ybar + p.beta;
  fit.delta = delta;
  fit.ml_loglik = p.ml;
  fit.reml_loglik = p.reml;
  fit.eigen_label = eig.label;
  return fit;
}

struct GrmPrediction {
  std::vector<double> train, test, effect;
};

GrmPrediction gblup_grm_predict(const GblupEigenFit& fit, const UsedRows& u, const PredictionSamples& samples,
                                std::span<const double> m_mean, double m_var_sum, uint64_t block, uint64_t threads,
                                bool estimate_only, bool return_effect) {
  const uint64_t m = u.m, n = fit.alpha.size();
  const std::vector<int64_t> train = as_int64(samples.train.indices);
  packed::MalphaArgs ma;
  static_cast<packed::PackedArgs&>(ma) = u.args();
  ma.sample_indices = view1(train.data(), train.size());
  ma.alpha = view1(fit.alpha.data(), n);
  ma.block_rows = block;
  ma.threads = threads;
  // M·alpha over the training samples gives one value per used row. It feeds both the marker
  // effects and the centring terms of the cross products.
  const OwnedArray<double> m_alpha = packed::packed_malpha_run(ma);
  if (m_alpha.size() != m)
    fail("m_alpha length mismatch: got " + std::to_string(m_alpha.size()) + ", expected " + std::to_string(m));

  // These are the scalar centring terms of the cross kernel: A is the sum of alpha, Q is the sum
  // of squared row means, and P is the dot product of the row means with M·alpha.
  double A = 0.0, Q = 0.0, P = 0.0;
  for (double a : fit.alpha) A += a;
  for (double v : m_mean) Q += v * v;
  const uint64_t common = std::min<uint64_t>(m_alpha.size(), m_mean.size());
  for (uint64_t j = 0; j < common; ++j) P += m_mean[j] * m_alpha[j];

  GrmPrediction out;
  if (return_effect) {
    out.effect.resize(common);
    // Each effect subtracts the row mean times the sum of alpha from M·alpha, then divides by
    // m_var_sum floored at 1e-12.
    for (uint64_t j = 0; j < common; ++j) out.effect[j] = (m_alpha[j] - m_mean[j] * A) / std::max(m_var_sum, 1e-12);
  }
  // With estimate_only the effects are still returned, but no predictions are made.
  if (estimate_only) return out;

  auto cross = [&](const std::vector<int64_t>& list) {
    packed::CrossGrmArgs ca;
    static_cast<packed::PackedArgs&>(ca) = u.args();
    ca.alpha_sum = A;
    ca.mean_sq = Q;
    ca.mean_malpha = P;
    ca.m_var_sum = m_var_sum;
    ca.sample_indices = view1(list.data(), list.size());
    ca.m_alpha = view1(m_alpha.data(), m_alpha.size());
    ca.m_mean = view1(m_mean.data(), m_mean.size());
    ca.block_rows = block;
    ca.threads = threads;
    OwnedArray<double> r = packed::cross_grm_alpha_run(ca);
    std::vector<double> v(r.data(), r.data() + r.size());
    // Every prediction is the cross-relationship product plus the fitted intercept mu.
    for (double& x : v) x += fit.mu;
    return v;
  };
  // Predictions for all training samples are computed first. Local positions then pick from them,
  // so the length must equal the training count.
  std::vector<double> all = cross(train);
  if (all.size() != n)
    fail("train prediction length mismatch: got " + std::to_string(all.size()) + ", expected " + std::to_string(n));
  if (samples.train_pred_local) {
    for (uint64_t p : *samples.train_pred_local) out.train.push_back(all[p]);
  } else {
    out.train = std::move(all);
  }
  if (!samples.test.indices.empty()) out.test = cross(as_int64(samples.test.indices));
  return out;
}

}  // namespace

GblupResult gblup_reml_run(const GblupArgs& a) {
  // All scalar arguments are validated before any genotypes are loaded. Unlike gblup_reml_eigen,
  // low must be strictly below high here.
  if (!std::isfinite(a.g_eps) || a.g_eps < 0.0) fail("g_eps must be finite and >= 0");
  if (!std::isfinite(a.low) || !std::isfinite(a.high) || !(a.low < a.high))
    fail("low/high must be finite and low < high");
  if (a.max_iter == 0) fail("max_iter must be > 0");
  if (!std::isfinite(a.tol) || !(a.tol > 0.0)) fail("tol must be finite and > 0");

  PredictionGenotypes g = resolve_prediction_genotypes("gblup_reml_packed_bed", a.prefix, PredictionPayload{});
  // The maf of kept rows is clamped to [0, 0.5], NaN excepted, for both routes.
  apply_site_keep(g, a.site_keep, true);
  const PredictionSamples samples = resolve_prediction_samples(g.n_samples, a.train_sample_indices, a.y_train,
                                                               a.test_sample_indices, a.train_pred_local_indices);
  const UsedRows u = used_rows(g);
  const uint64_t m = u.m, n = samples.train.size();
  // A block_rows of 0 is raised to 1.
  const uint64_t block = std::max<uint64_t>(a.block_rows, 1);

  GblupResult r;
  r.n_rows = m;
  std::vector<double> train_pred, test_pred, effect;
  // With fewer used rows than training samples, the marker-space route is taken unless the
  // environment flag forces the eigen route. For example, 500 rows and 2000 samples take the
  // marker-space route.
  if (m < n && !gs_env_flag("KP_GBLUP_PACKED_FORCE_GRM_EIG")) {
    const Parallel par(a.threads);
    std::vector<uint64_t> pred_list;
    // Local positions are turned into sample indices, because the marker-space route predicts by
    // sample index.
    if (samples.train_pred_local) {
      for (uint64_t p : *samples.train_pred_local) pred_list.push_back(samples.train.indices[p]);
    } else {
      pred_list = samples.train.indices;
    }
    const auto chunk_env = gs_env_usize("KP_GBLUP_FAST_SAMPLE_CHUNK");
    fast::FastRemlInput in;
    in.blas_threads = a.threads;
    in.m = m;
    in.train = samples.train.indices;
    in.y = samples.y_train;
    in.test = samples.test.indices;
    in.train_pred = pred_list;
    in.packed = u.packed;
    in.bytes_per_row = u.bytes_per_row;
    in.row_flip = {u.flip, m};
    in.row_maf = {u.maf, m};
    // Unset, the chunk is 1024 samples; a value of 0 becomes 1.
    in.chunk = !chunk_env ? 1024 : std::max<uint64_t>(*chunk_env, 1);
    in.g_eps = a.g_eps;
    in.low = a.low;
    in.high = a.high;
    in.tol = a.tol;
    in.max_iter = a.max_iter;
    // A pool is passed only for a positive thread count. With 0 the callee receives none.
    in.pool = a.threads > 0 ? &par : nullptr;
    in.estimate_only = a.estimate_only;
    in.return_effect = a.return_effect;
    fast::FastRemlFit f = fast::fast_reml_packed(in);
    train_pred = std::move(f.train_predictions);
    test_pred = std::move(f.test_predictions);
    effect = std::move(f.effects);
    r.h2 = f.h2;
    r.delta = f.delta;
    r.ml_loglik = f.ml_loglik;
    r.reml_loglik = f.reml_loglik;
    r.label = std::move(f.label);
    r.eig_seconds = f.eig_seconds;
    r.sigma_g2 = f.sigma_g2;
    r.sigma_e2 = f.sigma_e2;
  } else {
    const std::vector<int64_t> train = as_int64(samples.train.indices);
    grm::PackedArgs ga;
    const packed::PackedArgs pa = u.args();
    ga.packed = pa.packed;
    ga.n_samples = pa.n_samples;
    ga.row_flip = pa.row_flip;
    ga.row_maf = pa.row_maf;
    ga.sample_indices = view1(train.data(), train.size());
    ga.method = 1;
    ga.block_cols = block;
    ga.threads = a.threads;
    // The dosages are integers: the relationship product is exact in single
    // precision, with the centring and the missing calls added in float64.
    grm::GrmWithStats<double> k = grm::grm_stats_core_f64_exact(ga);
    if (k.matrix.size() != n * n)
      fail("GRM shape mismatch: got " + std::to_string(k.matrix.size()) + " values, expected " +
           std::to_string(n * n));
    if (k.row_sums.size() != m)
      fail("row_sum length mismatch: got " + std::to_string(k.row_sums.size()) + ", expected " + std::to_string(m));
    OwnedArray<double> K = std::move(k.matrix);
    // g_eps shifts every eigenvalue of K. This steadies the decomposition and also enters the mean
    // eigenvalue used for h2.
    if (a.g_eps > 0.0)
      for (uint64_t i = 0; i < n; ++i) K[i * n + i] += a.g_eps;
    // A non-finite or non-positive scale is replaced by 1e-12, so the effect division and the
    // cross kernel never divide by zero.
    const double m_var_sum = (std::isfinite(k.scale) && k.scale > 0.0) ? k.scale : 1e-12;
    std::vector<double> m_mean(m);
    // Each row's mean is its row sum over the n training samples divided by n.
    for (uint64_t j = 0; j < m; ++j) m_mean[j] = k.row_sums[j] / static_cast<double>(n);
    const GblupEigenFit fit =
        gblup_reml_eigen(samples.y_train, std::move(K), a.threads, a.low, a.high, a.tol, a.max_iter);
    GrmPrediction p = gblup_grm_predict(fit, u, samples, m_mean, m_var_sum, block, a.threads, a.estimate_only,
                                        a.return_effect);
    train_pred = std::move(p.train);
    test_pred = std::move(p.test);
    effect = std::move(p.effect);
    r.h2 = fit.h2;
    r.delta = fit.delta;
    r.ml_loglik = fit.ml_loglik;
    r.reml_loglik = fit.reml_loglik;
    r.label = fit.eigen_label;
    r.eig_seconds = fit.eig_seconds;
    r.sigma_g2 = fit.sigma_g2;
    r.sigma_e2 = fit.sigma_e2;
  }
  r.train_pred = column(train_pred);
  r.test_pred = column(test_pred);
  // The variance components are always computed but reported as NaN unless requested.
  if (!a.return_variance_components) {
    r.sigma_g2 = std::numeric_limits<double>::quiet_NaN();
    r.sigma_e2 = std::numeric_limits<double>::quiet_NaN();
  }
  // Without return_effect the effect is a zero-length array, even though the fit may have computed
  // effects.
  r.effect = a.return_effect ? OwnedArray<double>::from_vector(effect) : OwnedArray<double>::uninit({0});
  return r;
}

}  // namespace kp::gs
