/*
 * Builds the trait-by-model task plans a driver walks, and tests whether a mixed model fits a
 * trait's null better than ordinary least squares. The two plan entry points normalise and filter
 * the model names, then share one builder that emits tasks traits outer and models inner, with the
 * header and blank-line flags. The test forms X'X and X'y with an intercept column, solves them by
 * Cholesky (with a ridge retry), and compares the Gaussian log-likelihood at the residual sum of
 * squares with the given mixed-model value.
 */
#include "stats/gwas/gwas_unified.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/text/text.hpp"
#include "math/linalg.hpp"

namespace kp::gwas {

// ---------------------------------------------------------------- plans

std::string normalize_model_name(const std::string& name) { return text::ascii_lower(text::trim(name)); }

namespace {

// Example with traits [A, B] and models [lm, lmm]: A/lm has the header, A/lmm the blank after,
// B/lm the header, and B/lmm neither. route_of maps any name other than the first three to
// "farmcpu".
std::vector<TraitModelTask> plan(const std::vector<std::string>& models, const std::vector<std::string>& traits,
                                 bool with_route, bool use_packed_fastlmm) {
  std::vector<TraitModelTask> out;
  if (traits.empty() || models.empty()) return out;
  auto route_of = [&](const std::string& m) -> std::string {
    if (m == "lm") return "lm_packed";
    if (m == "lmm") return "lmm_packed";
    if (m == "fastlmm") return use_packed_fastlmm ? "fastlmm_packed" : "fastlmm_stream";
    return "farmcpu";
  };
  for (size_t i = 0; i < traits.size(); ++i) {
    const std::string trait(text::trim(traits[i]));
    for (size_t j = 0; j < models.size(); ++j) {
      TraitModelTask t;
      t.model = models[j];
      if (with_route) t.route = route_of(models[j]);
      t.trait = trait;
      // The indices are positions in the lists given to plan, so after filtering model_idx counts
      // only the kept models.
      t.trait_idx = static_cast<int64_t>(i);
      t.model_idx = static_cast<int64_t>(j);
      t.emit_trait_header = j == 0;
      t.emit_blank_after = j + 1 == models.size() && i + 1 < traits.size();
      t.is_farmcpu = models[j] == "farmcpu";
      out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

std::vector<TraitModelTask> gwas_trait_model_schedule(const ScheduleArgs& a) {
  // No traits gives an empty plan, even with include_farmcpu set.
  if (a.traits.empty()) return {};
  std::vector<std::string> models;
  for (const std::string& m : a.models) {
    std::string name = normalize_model_name(m);
    // Names empty after trimming are dropped; unknown names are kept.
    if (!name.empty()) models.push_back(std::move(name));
  }
  if (a.include_farmcpu) models.emplace_back("farmcpu");
  return plan(models, a.traits, false, false);
}

std::vector<TraitModelTask> gwas_trait_model_dispatch_v2(const DispatchArgs& a) {
  if (a.traits.empty()) return {};
  std::vector<std::string> models;
  for (const std::string& m : a.models) {
    std::string name = normalize_model_name(m);
    // Any other name, "farmcpu" included, is dropped here; only include_farmcpu adds farmcpu.
    if (name == "lm" || name == "lmm" || name == "fastlmm") models.push_back(std::move(name));
  }
  if (a.include_farmcpu) models.emplace_back("farmcpu");
  return plan(models, a.traits, true, a.use_packed_fastlmm);
}

// ---------------------------------------------------------------- null LRT

namespace {

// ln(2 pi).
constexpr double kLn2Pi = 1.8378770664093453;
// The smallest positive normal double, the floor of every reported p.
constexpr double kPFloor = 2.2250738585072014e-308;

[[noreturn]] void lm_null_failed() { fail(ErrKind::Runtime, "failed to compute LM null log-likelihood"); }

}  // namespace

std::tuple<bool, double, double, double> gwas_lmm_lm_null_lrt(const NullLrtArgs& a) {
  if (!std::isfinite(a.lmm_ml0)) fail(ErrKind::Runtime, "lmm_ml0 must be finite");
  if (!(a.alpha > 0.0 && a.alpha < 1.0)) fail(ErrKind::Runtime, "alpha must be in (0,1)");
  const std::span<const double> y = a.y.span();
  const size_t n = y.size();
  if (static_cast<size_t>(a.x_cov.dim(0)) != n) fail(ErrKind::Runtime, "x_cov rows must equal len(y)");
  const size_t p = static_cast<size_t>(a.x_cov.dim(1));
  if (n <= p + 1) fail(ErrKind::Runtime, "insufficient samples: require n > p_cov + 1");
  // A contiguous row-major view, so x_cov can be indexed at i * p + c whatever its input layout.
  const Contig<double, 2> x(a.x_cov);
  const size_t q = p + 1;
  std::vector<double> xtx(q * q, 0.0), xty(q, 0.0), r(q);
  for (size_t i = 0; i < n; ++i) {
    r[0] = 1.0;
    for (size_t c = 0; c < p; ++c) r[1 + c] = x.data()[i * p + c];
    for (size_t j = 0; j < q; ++j) {
      xty[j] += y[i] * r[j];
      for (size_t k = 0; k <= j; ++k) xtx[j * q + k] += r[j] * r[k];
    }
  }
  for (size_t j = 0; j < q; ++j)
    for (size_t k = 0; k < j; ++k) xtx[k * q + j] = xtx[j * q + k];
  std::vector<double> l = xtx;
  // A failed factorisation may have overwritten l, so the retry restarts from xtx plus a 1e-8
  // ridge on the diagonal.
  if (!math::cholesky_lower_in_place(l, q)) {
    l = xtx;
    for (size_t j = 0; j < q; ++j) l[j * q + j] += 1e-8;
    if (!math::cholesky_lower_in_place(l, q)) lm_null_failed();
  }
  std::vector<double> beta(q);
  math::cholesky_solve(l, q, xty, beta);
  double rss = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double fit = beta[0];
    for (size_t c = 0; c < p; ++c) fit += x.data()[i * p + c] * beta[1 + c];
    const double e = y[i] - fit;
    rss += e * e;
  }
  // A perfect fit (rss = 0) fails, since log(rss) would be minus infinity.
  if (!(std::isfinite(rss) && rss > 0.0)) lm_null_failed();
  const double nn = static_cast<double>(n);
  // The ML log-likelihood at sigma^2 = rss / n. Example: n = 100, rss = 100 gives -50 (1 + ln
  // 2pi), about -141.89.
  const double ll_lm = 0.5 * nn * (std::log(nn) - 1.0 - kLn2Pi) - 0.5 * nn * std::log(rss);
  const double d = 2.0 * (a.lmm_ml0 - ll_lm);
  // A negative or non-finite difference counts as no improvement.
  const double lrt = std::isfinite(d) && d > 0.0 ? d : 0.0;
  double pv = 1.0;
  if (lrt > 0.0) {
    // The chi-square(1) upper tail. Example: lrt = 3.8415 gives about 0.05.
    pv = std::erfc(std::sqrt(lrt / 2.0));
    pv = std::isfinite(pv) ? std::clamp(pv, kPFloor, 1.0) : 1.0;
    // The 50:50 mixture of chi-square(0) and chi-square(1): a statistic of 0
    // keeps p = 1, so a trait the mixed model fits no better stays with lm.
    if (a.boundary_mixture) pv = std::clamp(pv / 2.0, kPFloor, 1.0);
  }
  // use_lm is true when the mixed model's gain is not significant at alpha; lrt = 0 gives p = 1,
  // so lm is kept.
  return {pv >= a.alpha, lrt, pv, ll_lm};
}

}  // namespace kp::gwas
