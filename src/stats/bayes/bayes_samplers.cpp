// The three dense Gibbs samplers over one shared frame: input tests, the
// generator, the pass over M, prior scales, fixed effects, residual variance,
// recording and the posterior means.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "math/blas.hpp"
#include "stats/bayes/bayes.hpp"

namespace kp::bayes {

namespace {

// NaN fails both comparisons and +infinity fails the upper one, so only finite positive values
// pass.
inline bool positive_finite(double x) { return x > 0.0 && x < HUGE_VAL; }

const char* model_name(Variant v) { return v == Variant::A ? "BayesA" : v == Variant::B ? "BayesB" : "BayesCpi"; }

// The model's name in failure texts: "BayesB", or "BayesB packed" on a
// streaming run.
std::string run_name(Variant v, bool streaming) { return std::string(model_name(v)) + (streaming ? " packed" : ""); }

// What every model does around its marker step.
class Frame {
 public:
  // After the size checks, one pass over all m rows caches each row's squared norm (xtx_) and mean
  // for bayes_prior_scales; a streaming run decodes every row once here. The residual e starts as
  // y because every effect starts at zero.
  Frame(const DenseData& d, const Priors& p, Variant v) : d_(d), v_(v), name_(run_name(v, d.source != nullptr)) {
    if (d.n < 2) fail("n must be > 1");
    if (v != Variant::A) {
      if (!(p.prob_in > 0.0 && p.prob_in < 1.0)) fail("prob_in must be in (0, 1)");
      if (p.counts < 0.0) fail("counts must be >= 0");
    }
    // Only the in-memory path needs m_rows to hold n * m values; a streaming run reads rows
    // through its source instead.
    if (!d.source && d.m_rows.size() != d.n * d.m) fail("M has incompatible dimensions");
    if (d.x.size() != d.n * d.q) fail("X has incompatible dimensions");
    rng_.emplace(bayes_sampler_rng(d.seed));
    xtx_.assign(d.m, 0.0);
    std::vector<double> mean_j(d.m, 0.0);
    for (uint64_t j = 0; j < d.m; ++j) {
      const double* r = row(j);
      double ss = 0.0, s = 0.0;
      for (uint64_t i = 0; i < d.n; ++i) {
        ss += r[i] * r[i];
        s += r[i];
      }
      xtx_[j] = ss;
      mean_j[j] = s / static_cast<double>(d.n);
    }
    scales_ = bayes_prior_scales(d.y, xtx_, mean_j, d.n, d.m, p, v);
    var_e_ = scales_.var_e;
    e_.assign(d.y.begin(), d.y.end());
    b_.assign(d.q, 0.0);
    sum_b_.assign(d.q, 0.0);
    xtx_fixed_.assign(d.q, 0.0);
    // Streaming runs draw the fixed effects as one block through the q x q Gram matrix; dense runs
    // update one covariate column at a time in fixed_effects.
    if (d.source) {
      // X'X by one product: X read as q x n column-major.
      gram_.assign(d.q * d.q, 0.0);
      if (d.q > 0) {
        const int q = static_cast<int>(d.q), n = static_cast<int>(d.n);
        // X is row-major n x q, which read column-major is q x n with leading dimension q; times
        // its own transpose it gives X'X, whose diagonal holds each covariate's sum of squares.
        math::dgemm_col_major(math::kNoTrans, math::kTrans, q, q, n, d.x, q, d.x, q, gram_, q);
      }
      for (uint64_t k = 0; k < d.q; ++k) xtx_fixed_[k] = gram_[k * d.q + k];
      xte_.assign(d.q, 0.0);
      delta_.assign(d.q, 0.0);
      xdelta_.assign(d.n, 0.0);
    } else {
      for (uint64_t i = 0; i < d.n; ++i)
        for (uint64_t k = 0; k < d.q; ++k) xtx_fixed_[k] += d.x[i * d.q + k] * d.x[i * d.q + k];
    }
    // Degrees of freedom of the residual variance draw, e.g. n = 100 and df0_e = 5 give 105.
    df_e_ = static_cast<double>(d.n) + p.df0_e;
  }

  // Builds the residual-variance distribution (after the model's own) and
  // refuses a run without iterations.
  void ready() {
    // residual_variance dereferences chi_e_, so ready must run before the first iteration.
    chi_e_.emplace(df_e_);
    if (d_.n_iter == 0) fail("No posterior samples kept (check burnin/thin)");
  }

  // With the packed row source each call decodes into one shared buffer, so a returned pointer
  // holds only until the next call.
  const double* row(uint64_t j) const {
    return d_.source ? d_.source->row(j) : d_.m_rows.data() + j * d_.n;
  }
  const std::string& name() const { return name_; }
  [[noreturn]] void fail_run(const char* what) const { fail(name_ + what); }
  double* e() { return e_.data(); }
  math::ChaCha12Rng& rng() { return *rng_; }
  const PriorScales& scales() const { return scales_; }
  double xtx(uint64_t j) const { return xtx_[j]; }
  // Each sampler reads this once per iteration; var_e_ changes only in residual_variance, at the
  // end of the iteration.
  double inv() const { return 1.0 / var_e_; }

  void fixed_effects() {
    if (d_.source) {
      bayes_fixed_block_update(d_.x.data(), d_.n, d_.q, xtx_fixed_, gram_, 1.0 / var_e_, b_, e_, xte_, delta_, xdelta_,
                               *rng_);
      return;
    }
    const uint64_t n = d_.n, q = d_.q;
    const double* x = d_.x.data();
    const double inv = 1.0 / var_e_;
    for (uint64_t k = 0; k < q; ++k) {
      double r = 0.0;
      // e already has this covariate's current contribution removed, so adding b_k * xtx_k back to
      // x_k'e gives the product with the residual that excludes covariate k.
      for (uint64_t i = 0; i < n; ++i) r += x[i * q + k] * e_[i];
      const double z = rng_->normal_f64();
      // The tiny ridge keeps c positive for an all-zero column: then r = 0, the mean is 0 and the
      // draw is z * 1e5, not a division by zero.
      const double c = xtx_fixed_[k] * inv + 1e-10;
      const double mean = (b_[k] * xtx_fixed_[k] * inv + r * inv) / c;
      const double b_new = std::sqrt(1.0 / c) * z + mean;
      const double diff = b_[k] - b_new;
      // Adding x_k * (b_old - b_new) keeps e equal to the residual under the new coefficient.
      for (uint64_t i = 0; i < n; ++i) e_[i] += x[i * q + k] * diff;
      b_[k] = b_new;
    }
  }

  void residual_variance() {
    const double ss = bayes_ddot(e_.data(), d_.n, e_.data(), d_.n);
    const double c = (*chi_e_)(*rng_);
    // A scaled inverse chi-square draw: e.g. e'e = 50, s0_e = 2 and a chi-square draw of 104 give
    // var_e = 0.5.
    var_e_ = (ss + scales_.s0_e) / c;
    if (!positive_finite(var_e_)) fail_run(" var_e became non-finite or non-positive");
  }

  // The first kept sample is t = burnin, then every thin-th one; e.g. burnin 100, thin 10 keeps t
  // = 100, 110, 120 and so on.
  bool recorded(uint64_t t) const { return t >= d_.burnin && (t - d_.burnin) % d_.thin == 0; }

  void record_shared() {
    for (uint64_t k = 0; k < d_.q; ++k) sum_b_[k] += b_[k];
    const double var_g = genetic_value_variance(d_.y.data(), e_.data(), d_.x.data(), b_.data(), d_.n, d_.q);
    const double h2 = var_g / (var_e_ + var_g);
    sum_var_e_ += var_e_;
    sum_h2_ += h2;
    // The running sum of h2 squared lets shared_means form the variance as the mean of h2^2 minus
    // the squared mean.
    sum_h2sq_ += h2 * h2;
    ++count_;
  }

  // 1 / number of recorded samples; refuses a run that recorded none.
  double weight() const {
    if (count_ == 0) fail("No posterior samples kept (check burnin/thin)");
    return 1.0 / static_cast<double>(count_);
  }

  // Posterior means of b, var_e, h2 and the variance of h2.
  void shared_means(OwnedArray<double>& b, double& var_e, double& h2, double& h2_var) const {
    const double w = weight();
    b = OwnedArray<double>::uninit({static_cast<int64_t>(d_.q)});
    for (uint64_t k = 0; k < d_.q; ++k) b[k] = sum_b_[k] * w;
    var_e = sum_var_e_ * w;
    h2 = sum_h2_ * w;
    const double h2sq = sum_h2sq_ * w;
    // When the recorded h2 values are nearly equal, rounding can make this slightly negative,
    // hence the clamp to zero.
    h2_var = h2sq - h2 * h2;
    if (h2_var < 0.0) h2_var = 0.0;
  }

 private:
  const DenseData& d_;
  Variant v_;
  std::string name_;
  std::vector<double> gram_, xte_, delta_, xdelta_;  // streaming fixed-effect state
  std::optional<math::ChaCha12Rng> rng_;
  std::vector<double> xtx_, e_, b_, sum_b_, xtx_fixed_;
  PriorScales scales_;
  double var_e_ = 0, df_e_ = 0;
  std::optional<math::ChiSquaredDist> chi_e_;
  double sum_var_e_ = 0, sum_h2_ = 0, sum_h2sq_ = 0;
  uint64_t count_ = 0;
};

OwnedArray<double> scaled(const std::vector<double>& sum, double w) {
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(sum.size())});
  // With w = 1 / count this turns each running sum into a posterior mean.
  for (size_t j = 0; j < sum.size(); ++j) out[j] = sum[j] * w;
  return out;
}

// The inclusion and effect step of one marker (BayesB with var_b[j],
// BayesCpi with vc): returns the new flag; beta and e are updated.
inline bool include_step(Frame& f, uint64_t j, uint64_t n, double inv, double var_j, double ivar_j, double lp,
                         uint8_t& delta, double& beta, Variant v) {
  const double* xj = f.row(j);
  double* e = f.e();
  // An included marker's effect is added back to e first, so r below is x_j' times the residual
  // without marker j.
  if (delta == 1) bayes_residual_axpy(xj, n, e, n, beta);
  const double r = bayes_ddot(e, n, xj, n);
  const double rs = r * inv;
  // Both branches add the same two terms in a different order, which changes only the rounding.
  const double c = v == Variant::B ? ivar_j + f.xtx(j) * inv : f.xtx(j) * inv + ivar_j;
  if (!positive_finite(c)) fail("Non-positive posterior precision in " + f.name() + " beta update");
  // Log odds of inclusion: e.g. rs = 2, c = 4, var_j = 1 give 0.5 - 0.5 log 4, about -0.193,
  // before the prior log odds lp are added.
  const double lo = (((rs * 0.5) * rs) / c - 0.5 * std::log(var_j * c)) + lp;
  double p;
  // Both branches compute the logistic function, but each passes exp a non-positive argument, so a
  // large |lo| cannot overflow.
  if (lo >= 0.0) {
    p = 1.0 / (1.0 + std::exp(-lo));
  } else {
    const double ex = std::exp(lo);
    p = ex / (1.0 + ex);
  }
  const double u = f.rng().uniform_f64();
  if (p > u) {
    delta = 1;
    const double z = f.rng().normal_f64();
    beta = std::sqrt(1.0 / c) * z + rs / c;
    // The new effect is taken back out of e; an excluded marker leaves its contribution removed
    // with beta at zero.
    bayes_residual_axpy(xj, n, e, n, -beta);
    return true;
  }
  delta = 0;
  beta = 0.0;
  return false;
}

}  // namespace

void bayes_fixed_block_update(const double* x, uint64_t n, uint64_t q, std::span<const double> xtx_fixed,
                              std::span<const double> gram, double inv_ve, std::span<double> b, std::span<double> e,
                              std::span<double> xte, std::span<double> delta, std::span<double> xdelta,
                              math::ChaCha12Rng& rng) {
  // xte starts as X'e from one product. After each coefficient is drawn, xte is corrected by Gram
  // column k times delta_k, so the next coefficient sees the residual that already reflects the
  // earlier draws, while e itself is updated only once at the end.
  if (q == 0) return;  // nothing drawn, X delta is empty: e stays as it is
  const int qi = static_cast<int>(q), ni = static_cast<int>(n);
  const std::span<const double> xs(x, n * q);
  math::dgemm_col_major(math::kNoTrans, math::kNoTrans, qi, 1, ni, xs, qi, e, ni, xte, qi);
  std::fill(delta.begin(), delta.begin() + q, 0.0);
  for (uint64_t k = 0; k < q; ++k) {
    const double z = rng.normal_f64();
    const double rhs = std::fma(xte[k], inv_ve, (xtx_fixed[k] * b[k]) * inv_ve);
    const double c = std::fma(xtx_fixed[k], inv_ve, 1e-10);
    const double b_new = std::sqrt(1.0 / c) * z + rhs / c;
    delta[k] = b[k] - b_new;
    b[k] = b_new;
    // NaN != 0 is true, so a NaN draw still propagates into xte.
    if (delta[k] != 0.0)  // a NaN too
      for (uint64_t j = 0; j < q; ++j) xte[j] = gram[j * q + k] * delta[k] + xte[j];
  }
  // X read as q x n, transposed, times delta gives X delta with n values; adding it applies every
  // coefficient change to e at once.
  math::dgemm_col_major(math::kTrans, math::kNoTrans, ni, 1, qi, xs, qi, delta, qi, xdelta, ni);
  for (uint64_t i = 0; i < n; ++i) e[i] = xdelta[i] + e[i];
}

BayesAResult bayesa_gibbs_dense(const DenseData& d, const Priors& p) {
  Frame f(d, p, Variant::A);
  const uint64_t n = d.n, m = d.m;
  const PriorScales& ps = f.scales();
  // Each marker's variance starts at s0_b / (df0_b + 2), and S starts at s0_b.
  std::vector<double> var_b(m, ps.s0_b / (p.df0_b + 2.0)), beta(m, 0.0), sum_beta(m, 0.0), sum_var_b(m, 0.0);
  double s = ps.s0_b;
  const double shape = (p.df0_b * static_cast<double>(m)) * 0.5 + p.shape0;
  const math::ChiSquaredDist chi_b(p.df0_b + 1.0);
  f.ready();
  for (uint64_t t = 0; t < d.n_iter; ++t) {
    const double inv = f.inv();
    f.fixed_effects();
    double* e = f.e();
    for (uint64_t j = 0; j < m; ++j) {
      const double* xj = f.row(j);
      // e holds the residual with marker j's effect still in it, so beta_j * xtx_j is added back
      // in the mean, as in the fixed-effect step.
      const double r = bayes_ddot(xj, n, e, n);
      const double z = f.rng().normal_f64();
      const double c = 1.0 / var_b[j] + f.xtx(j) * inv;
      const double mean = ((beta[j] * f.xtx(j)) * inv + r * inv) / c;
      const double b_new = z * std::sqrt(1.0 / c) + mean;
      const double diff = beta[j] - b_new;
      // Skipping a zero difference saves a pass over the row when the draw leaves beta unchanged.
      if (diff != 0.0) bayes_residual_axpy(xj, n, e, n, diff);  // a NaN difference too
      beta[j] = b_new;
    }
    for (uint64_t j = 0; j < m; ++j) {
      const double c = chi_b(f.rng());
      var_b[j] = (beta[j] * beta[j] + s) / c;
      if (!positive_finite(var_b[j])) f.fail_run(" var_b became non-finite or non-positive");
    }
    double inv_sum = 0.0;
    for (uint64_t j = 0; j < m; ++j) inv_sum += 1.0 / var_b[j];
    const double rate = ps.rate0 + 0.5 * inv_sum;
    if (rate <= 0.0) fail("Gamma rate became non-positive while updating S");
    // S is redrawn from a Gamma whose rate collects the precisions of every marker's variance.
    s = math::GammaDist(shape, 1.0 / rate)(f.rng());
    if (!positive_finite(s)) f.fail_run(" S became non-finite or non-positive");
    f.residual_variance();
    if (f.recorded(t)) {
      for (uint64_t j = 0; j < m; ++j) {
        sum_beta[j] += beta[j];
        sum_var_b[j] += var_b[j];
      }
      f.record_shared();
    }
  }
  BayesAResult res;
  f.shared_means(res.b, res.var_e, res.h2, res.h2_var);
  const double w = f.weight();
  res.beta = scaled(sum_beta, w);
  res.var_b = scaled(sum_var_b, w);
  return res;
}

BayesBResult bayesb_gibbs_dense(const DenseData& d, const Priors& p) {
  Frame f(d, p, Variant::B);
  const uint64_t n = d.n, m = d.m;
  const PriorScales& ps = f.scales();
  std::vector<double> var_b(m, ps.s0_b / (p.df0_b + 2.0)), beta(m, 0.0), sum_beta(m, 0.0), sum_var_b(m, 0.0);
  std::vector<uint8_t> delta(m, 0);
  double s = ps.s0_b, pi = p.prob_in;
  // counts splits into prior pseudo-counts, e.g. counts 10 and prob_in 0.2 give a0 = 2 and b0 = 8.
  const double a0 = p.counts * p.prob_in, b0 = p.counts - p.counts * p.prob_in;
  double sum_pi = 0.0, sum_n_in = 0.0;
  // An included marker's variance is drawn given its effect, (beta^2 + S) /
  // chi-square(df0_b + 1); an excluded marker has no effect to inform it and
  // takes a draw from its prior, S / chi-square(df0_b). Drawing the excluded
  // ones with df0_b + 1 as well biases every variance low, and through the
  // scale update S then shrinks by a near-constant factor per iteration.
  const math::ChiSquaredDist chi_b(p.df0_b + 1.0);
  const math::ChiSquaredDist chi_prior(p.df0_b);
  f.ready();
  for (uint64_t t = 0; t < d.n_iter; ++t) {
    const double inv = f.inv();
    f.fixed_effects();
    // Prior log odds of inclusion, e.g. pi = 0.2 gives log 0.25, about -1.386.
    const double lp = std::log(pi / (1.0 - pi));
    for (uint64_t j = 0; j < m; ++j)
      include_step(f, j, n, inv, var_b[j], 1.0 / var_b[j], lp, delta[j], beta[j], Variant::B);
    double inv_sum = 0.0;
    uint64_t n_in = 0;
    for (uint64_t j = 0; j < m; ++j) {
      const double c = delta[j] ? chi_b(f.rng()) : chi_prior(f.rng());
      var_b[j] = delta[j] ? (beta[j] * beta[j] + s) / c : s / c;
      if (!positive_finite(var_b[j])) f.fail_run(" var_b became non-finite or non-positive");
      if (delta[j]) {
        inv_sum += 1.0 / var_b[j];
        ++n_in;
      }
    }
    const double rate = 0.5 * inv_sum + ps.rate0;
    if (rate <= 0.0) fail("Gamma rate became non-positive while updating S");
    const double nin = static_cast<double>(n_in);
    // Only included markers enter the shape and the rate, so S is informed by markers with an
    // effect.
    const double shape = (nin * p.df0_b) * 0.5 + p.shape0;
    s = math::GammaDist(shape, 1.0 / rate)(f.rng());
    if (!positive_finite(s)) f.fail_run(" S became non-finite or non-positive");
    // e.g. m = 1000, n_in = 50, a0 = 2, b0 = 8 draw pi from Beta(53, 959).
    pi = math::BetaDist((a0 + nin) + 1.0, ((static_cast<double>(m) - nin) + b0) + 1.0)(f.rng());
    f.residual_variance();
    if (f.recorded(t)) {
      for (uint64_t j = 0; j < m; ++j) {
        sum_beta[j] += beta[j] * static_cast<double>(delta[j]);
        sum_var_b[j] += var_b[j];
      }
      sum_pi += pi;
      sum_n_in += nin;
      f.record_shared();
    }
  }
  BayesBResult res;
  f.shared_means(res.b, res.var_e, res.h2, res.h2_var);
  const double w = f.weight();
  res.beta = scaled(sum_beta, w);
  res.var_b = scaled(sum_var_b, w);
  res.pi = sum_pi * w;
  res.n_in = sum_n_in * w;
  return res;
}

BayesCpiResult bayescpi_gibbs_dense(const DenseData& d, const Priors& p) {
  Frame f(d, p, Variant::Cpi);
  const uint64_t n = d.n, m = d.m;
  const PriorScales& ps = f.scales();
  std::vector<double> beta(m, 0.0), sum_beta(m, 0.0);
  std::vector<uint8_t> delta(m, 0);
  double vc = ps.s0_b, pi = p.prob_in;
  const double a0 = p.counts * p.prob_in, b0 = p.counts - p.counts * p.prob_in;
  double sum_vc = 0.0, sum_pi = 0.0, sum_n_in = 0.0;
  // The chi-square degrees of freedom n_in + df0_b change with the inclusion count, so one
  // distribution is built and cached per distinct count.
  std::map<uint64_t, math::ChiSquaredDist> chi_by_count;
  f.ready();
  for (uint64_t t = 0; t < d.n_iter; ++t) {
    const double inv = f.inv();
    f.fixed_effects();
    const double lp = std::log(pi / (1.0 - pi));
    const double ivc = 1.0 / vc;
    for (uint64_t j = 0; j < m; ++j) include_step(f, j, n, inv, vc, ivc, lp, delta[j], beta[j], Variant::Cpi);
    double ssb = 0.0;
    uint64_t n_in = 0;
    for (uint64_t j = 0; j < m; ++j) {
      if (!delta[j]) continue;
      ssb += beta[j] * beta[j];
      ++n_in;
    }
    auto it = chi_by_count.find(n_in);
    if (it == chi_by_count.end())
      it = chi_by_count.emplace(n_in, math::ChiSquaredDist(static_cast<double>(n_in) + p.df0_b)).first;
    const double c = it->second(f.rng());
    // All included markers share the one variance vc, drawn from their summed squared effects.
    vc = (ssb + ps.s0_b) / c;
    if (!positive_finite(vc)) f.fail_run(" var_b became non-finite or non-positive");
    const double nin = static_cast<double>(n_in);
    pi = math::BetaDist((a0 + nin) + 1.0, ((static_cast<double>(m) - nin) + b0) + 1.0)(f.rng());
    f.residual_variance();
    if (f.recorded(t)) {
      for (uint64_t j = 0; j < m; ++j) sum_beta[j] += beta[j] * static_cast<double>(delta[j]);
      sum_vc += vc;
      sum_pi += pi;
      sum_n_in += nin;
      f.record_shared();
    }
  }
  BayesCpiResult res;
  f.shared_means(res.b, res.var_e, res.h2, res.h2_var);
  const double w = f.weight();
  res.beta = scaled(sum_beta, w);
  res.vc = sum_vc * w;
  res.pi = sum_pi * w;
  res.n_in = sum_n_in * w;
  return res;
}

}  // namespace kp::bayes
