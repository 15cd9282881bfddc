// Python entries of the AI-REML functions: each declares its body's input
// struct (stats/aireml.hpp) and calls the body with the interpreter lock held.
#include "py/bind.hpp"
#include "stats/lmm/aireml.hpp"

namespace kp::py {
namespace {

using namespace aireml;

// The iteration limits and the variance floor.
template <class S>
auto iteration() {
  return group(KP_DEF(S, max_iter), KP_DEF(S, tol), KP_DEF(S, min_var));
}

using AN = AiRemlNullArgs;
using AM = AiRemlMultiArgs;

}  // namespace

KP_EXPORT(function(sig<AN>("ai_reml_null_f64", KP_ARG(AN, s), KP_ARG(AN, xcov), KP_ARG(AN, y_rot), iteration<AN>()),
                   &ai_reml_null_f64)
              .hold_gil());
KP_EXPORT(function(sig<AM>("ai_reml_multi_f64", KP_ARG(AM, k_stack), KP_ARG(AM, xcov), KP_ARG(AM, y), iteration<AM>(),
                           KP_DEF(AM, trace_probes), KP_DEF(AM, trace_seed)),
                   &ai_reml_multi_f64)
              .hold_gil());

}  // namespace kp::py
