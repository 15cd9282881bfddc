// Bodies of the AI-REML entries: two variance components on eigen-rotated
// data, and several dense kernels with exact or probe-estimated traces
// (math/aireml.hpp). Both run on the calling thread with the interpreter
// lock held. Failures: kp::Error, RuntimeError unless the kind says otherwise
// (TypeError for a non-contiguous s, y_rot or y). Python-free.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/values.hpp"

namespace kp::aireml {

struct AiRemlNullArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  uint64_t max_iter{100};
  double tol{1e-6};
  double min_var{1e-12};
};
// (lbd, ml, reml, scale, ratio_scale, n_iter, converged).
std::tuple<double, double, double, double, double, uint64_t, bool> ai_reml_null_f64(const AiRemlNullArgs& a);

struct AiRemlMultiArgs {
  ArrayRef<double, 3> k_stack;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y;
  uint64_t max_iter{100};
  double tol{1e-6};
  double min_var{1e-12};
  uint64_t trace_probes{8};
  uint64_t trace_seed{42};
};
// (theta (q + 1, residual last), ml, reml, n_iter, converged). Each kernel
// is used through its symmetric part; an exactly symmetric C-ordered kernel
// is read in place, any other is copied once.
std::tuple<OwnedArray<double>, double, double, uint64_t, bool> ai_reml_multi_f64(const AiRemlMultiArgs& a);

}  // namespace kp::aireml
