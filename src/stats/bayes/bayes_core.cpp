// The services every sampler shares: generator, prior scales and the level-1
// vector routines.
#include <cmath>
#include <cstdio>
#include <string>

#include "math/blas.hpp"
#include "stats/bayes/bayes.hpp"

namespace kp::bayes {

// A given seed fixes the whole stream; without one, an entropy failure still yields a generator,
// but from one fixed key, so every such run draws the same sequence.
math::ChaCha12Rng bayes_sampler_rng(std::optional<uint64_t> seed) {
  if (seed) return math::ChaCha12Rng::from_seed(*seed);
  math::ChaChaKey key{};
  std::string error;
  if (!math::os_entropy_key(key, error)) {
    std::fprintf(stderr, "False to generate random seed: %s, try to use fixed seed\n", error.c_str());
    std::fflush(stderr);
    key.fill(42);
  }
  return math::ChaCha12Rng(key);
}

PriorScales bayes_prior_scales(std::span<const double> y, std::span<const double> xtx,
                               std::span<const double> mean_j, uint64_t n, uint64_t m, const Priors& p, Variant v) {
  PriorScales s;
  const double nd = static_cast<double>(n);
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) sum += y[i];
  const double ybar = sum / nd;
  double ss = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double d = y[i] - ybar;
    ss += d * d;
  }
  // Sample variance of y with divisor n - 1; var_e and the derived s0_b both scale with it.
  const double var_y = ss / (nd - 1.0);

  if (!p.s0_b) {
    double sx = 0.0, sm = 0.0;
    for (uint64_t j = 0; j < m; ++j) sx += xtx[j];
    for (uint64_t j = 0; j < m; ++j) sm += mean_j[j] * mean_j[j];
    // The mean of xtx minus the sum of squared marker means: n = 4, m = 1, xtx = 8, mean = 1 gives
    // 8/4 - 1 = 1, so s0_b = (df0_b + 2) * r2 * var_y.
    const double msx = sx / nd - sm;
    if (msx <= 0.0) fail("MSx must be positive to compute S0_b");
    s.s0_b = (p.df0_b + 2.0) * (p.r2 * var_y / msx);
    // BayesB and BayesCpi divide by prob_in, so prob_in = 0.5 doubles the scale.
    if (v != Variant::A) s.s0_b /= p.prob_in;
  } else {
    s.s0_b = *p.s0_b;
  }
  if (s.s0_b <= 0.0) fail("S0_b must be positive");

  // Only BayesA and BayesB use rate0; for BayesCpi it stays 0 and is not tested.
  if (v != Variant::Cpi) {
    if (!p.rate0) {
      if (p.shape0 <= 1.0) fail("shape0 must be > 1 when rate0 is not provided");
      // With shape0 = 1.1 and s0_b = 2, rate0 = 0.1 / 2 = 0.05.
      s.rate0 = (p.shape0 - 1.0) / s.s0_b;
    } else {
      s.rate0 = *p.rate0;
    }
    if (s.rate0 <= 0.0) fail("rate0 must be positive");
  }

  // An r2 of 1 or more makes var_e non-positive and fails here.
  s.var_e = (1.0 - p.r2) * var_y;
  if (s.var_e <= 0.0) fail("varE must be positive; check R2");
  s.s0_e = p.s0_e ? *p.s0_e : (p.df0_e + 2.0) * s.var_e;
  if (s.s0_e <= 0.0) fail("S0_e must be positive");
  return s;
}

namespace {
constexpr uint64_t kBlasMax = uint64_t{1} << 31;
}

double bayes_ddot(const double* x, uint64_t n_x, const double* z, uint64_t n_z) {
  if (n_x == 0) return 0.0;
  if (n_x < kBlasMax) return math::ddot(n_x, x, z);
  const uint64_t n = n_x < n_z ? n_x : n_z;
  double s = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double t = x[i] * z[i];
    s = s + t;
  }
  return s;
}

void bayes_residual_axpy(const double* x, uint64_t n_x, double* z, uint64_t n_z, double alpha) {
  // Returning before the back end call leaves z untouched when an effect does not move.
  if (alpha == 0.0) return;
  if (n_x < kBlasMax) {
    math::daxpy(n_x, alpha, x, z);
    return;
  }
  const uint64_t n = n_x < n_z ? n_x : n_z;
  for (uint64_t i = 0; i < n; ++i) z[i] = std::fma(alpha, x[i], z[i]);
}

double genetic_value_variance(const double* y, const double* e, const double* x, const double* b, uint64_t n,
                              uint64_t q) {
  double mean = 0.0, s2 = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    double g = y[i] - e[i];
    if (q > 0) {
      double xb = 0.0;
      for (uint64_t k = 0; k < q; ++k) xb += x[i * q + k] * b[k];
      g -= xb;
    }
    const double d = g - mean;
    // Running-mean update: for g = 1 then 3, the mean goes 1 then 2 and s2 goes 0 then 2, giving 2
    // / (2 - 1) = 2.
    mean += d / static_cast<double>(i + 1);
    s2 += (g - mean) * d;
  }
  return s2 / static_cast<double>(n - 1);
}

}  // namespace kp::bayes
