// Whole-GWAS helpers: the trait-by-model plans a driver walks, and the
// likelihood-ratio test of the mixed against the fixed-effect null model
// that tells whether a trait needs the mixed model. Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/values.hpp"

namespace kp::gwas {

// ---------------------------------------------------------------- plans

// One (trait, model) task of a plan, traits outer and models inner. route is
// present in dispatch plans only: "lm_packed", "lmm_packed",
// "fastlmm_packed" or "fastlmm_stream", "farmcpu".
struct TraitModelTask {
  std::string model;
  std::optional<std::string> route;
  std::string trait;
  int64_t trait_idx = 0;
  int64_t model_idx = 0;
  bool emit_trait_header = false;  // first model of its trait
  bool emit_blank_after = false;   // last model of a trait that is not the last
  bool is_farmcpu = false;
};

// Model names trimmed (Unicode white space) and ASCII-lower-cased.
std::string normalize_model_name(const std::string& name);

struct ScheduleArgs {
  std::vector<std::string> models;
  std::vector<std::string> traits;
  bool include_farmcpu = false;
};
// Every non-empty model name (normalised, duplicates kept), then "farmcpu"
// when asked, for every trimmed trait.
std::vector<TraitModelTask> gwas_trait_model_schedule(const ScheduleArgs& a);

struct DispatchArgs : ScheduleArgs {
  bool use_packed_fastlmm = true;
};
// As the schedule, keeping only "lm", "lmm" and "fastlmm" (then "farmcpu"
// when asked), each task with its route.
std::vector<TraitModelTask> gwas_trait_model_dispatch_v2(const DispatchArgs& a);

// ---------------------------------------------------------------- null LRT

struct NullLrtArgs {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x_cov;  // n x p_cov, no intercept column; any layout
  double lmm_ml0 = 0;
  double alpha = 0.05;
  bool boundary_mixture = true;
};
// (use_lm, lrt, p, ll_lm): ll_lm the Gaussian ML log-likelihood of the OLS
// fit of y on [1 x_cov] (X'X by Cholesky, with a 1e-8 ridge when that fails);
// lrt = max(2 (lmm_ml0 - ll_lm), 0) (0 when not finite); p its chi-square(1)
// tail (1 at lrt = 0), halved under the boundary mixture when lrt > 0, in
// [2.2250738585072014e-308, 1]; use_lm = p >= alpha. Failures (RuntimeError):
// "lmm_ml0 must be finite", "alpha must be in (0,1)", "x_cov rows must equal
// len(y)", "insufficient samples: require n > p_cov + 1", "failed to compute
// LM null log-likelihood"; a strided y is a TypeError.
std::tuple<bool, double, double, double> gwas_lmm_lm_null_lrt(const NullLrtArgs& a);

}  // namespace kp::gwas
