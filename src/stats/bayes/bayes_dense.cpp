// The bodies of bayesa, bayesb and bayescpi: hyper-parameter and layout
// checks, the intercept column when no covariates are given, the sampler.
#include <cmath>
#include <vector>

#include "stats/bayes/bayes.hpp"

namespace kp::bayes {

namespace {

// Rejects a chain with no iterations after burn-in (n_iter equal to burnin fails) and a zero
// thinning step, which the samplers' recording test uses as a modulus.
void check_chain(const ChainArgs& a) {
  if (a.n_iter <= a.burnin) fail("n_iter must be > burnin");
  if (a.thin == 0) fail("thin must be >= 1");
}

void check_common(const ChainArgs& a) {
  // The negated form also rejects a NaN R2, since NaN fails both comparisons.
  if (!(a.r2 > 0.0 && a.r2 < 1.0)) fail("R2 must be in (0, 1)");
  if (a.df0_b <= 0.0 || a.df0_e <= 0.0) fail("df0_b and df0_e must be > 0");
}

void check_inclusion(double prob_in, double counts) {
  // The negated test also rejects NaN; counts of exactly zero pass.
  if (!(prob_in > 0.0 && prob_in < 1.0)) fail("prob_in must be in (0, 1)");
  if (counts < 0.0) fail("counts must be >= 0");
}

// The sampler's view of the arguments; `ones` holds the intercept column
// when x is absent.
DenseData layout(const DenseArgs& a, std::vector<double>& ones) {
  // M is laid out with one row per marker and one column per sample, so dim(1) must equal len(y)
  // and dim(0) gives the marker count m.
  DenseData d;
  d.n = a.y.size();
  if (static_cast<uint64_t>(a.m.dim(1)) != d.n) fail("M cols must match len(y)");
  d.m = static_cast<uint64_t>(a.m.dim(0));
  if (a.x) {
    if (static_cast<uint64_t>(a.x->dim(0)) != d.n) fail("X rows must match len(y)");
    d.q = static_cast<uint64_t>(a.x->dim(1));
    d.x = a.x->span();
  } else {
    ones.assign(d.n, 1.0);
    d.q = 1;
    d.x = ones;
  }
  d.y = a.y.span();
  d.m_rows = a.m.span();
  d.n_iter = a.n_iter;
  d.burnin = a.burnin;
  d.thin = a.thin;
  d.seed = a.seed;
  return d;
}

Priors common_priors(const ChainArgs& a) {
  Priors p;
  p.r2 = a.r2;
  p.df0_b = a.df0_b;
  p.s0_b = a.s0_b;
  p.df0_e = a.df0_e;
  p.s0_e = a.s0_e;
  return p;
}

}  // namespace

// shape0 is checked for A and B, prob_in and counts for B and Cpi, and the optional s0_b and s0_e
// only for Cpi, where an absent value passes.
void check_hyper(Variant v, const ChainArgs& a, double shape0, double min_abs_beta, double prob_in, double counts) {
  check_chain(a);
  if (v == Variant::A && !(min_abs_beta >= 0.0 && std::isfinite(min_abs_beta)))
    fail("min_abs_beta is deprecated/ignored; keep it finite and >= 0 for compatibility");
  check_common(a);
  if (v != Variant::Cpi && shape0 <= 0.0) fail("shape0 must be > 0");
  if (v != Variant::A) check_inclusion(prob_in, counts);
  if (v == Variant::Cpi) {
    if (a.s0_b && *a.s0_b <= 0.0) fail("s0_b must be > 0");
    if (a.s0_e && *a.s0_e <= 0.0) fail("s0_e must be > 0");
  }
}

BayesAResult bayesa_dense_run(const BayesAArgs& a) {
  // The 0.5 and 10.0 are never checked, because check_hyper skips check_inclusion for Variant::A.
  check_hyper(Variant::A, a, a.shape0, a.min_abs_beta, 0.5, 10.0);
  std::vector<double> ones;
  const DenseData d = layout(a, ones);
  Priors p = common_priors(a);
  p.shape0 = a.shape0;
  p.rate0 = a.rate0;
  return bayesa_gibbs_dense(d, p);
}

BayesBResult bayesb_dense_run(const BayesBArgs& a) {
  check_hyper(Variant::B, a, a.shape0, 0.0, a.prob_in, a.counts);
  std::vector<double> ones;
  const DenseData d = layout(a, ones);
  Priors p = common_priors(a);
  p.shape0 = a.shape0;
  p.rate0 = a.rate0;
  p.prob_in = a.prob_in;
  p.counts = a.counts;
  return bayesb_gibbs_dense(d, p);
}

BayesCpiResult bayescpi_dense_run(const BayesCpiArgs& a) {
  check_hyper(Variant::Cpi, a, 0.0, 0.0, a.prob_in, a.counts);
  std::vector<double> ones;
  const DenseData d = layout(a, ones);
  Priors p = common_priors(a);
  p.prob_in = a.prob_in;
  p.counts = a.counts;
  return bayescpi_gibbs_dense(d, p);
}

}  // namespace kp::bayes
