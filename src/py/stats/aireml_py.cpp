// Python entries of the AI-REML functions: each declares its body's input
// struct (stats/aireml.hpp) and calls the body with the interpreter lock held.
#include "py/bind.hpp"
#include "stats/aireml.hpp"

namespace kp::py {
namespace {

using namespace aireml;

// The iteration limits and the variance floor.
template <class S>
auto iteration() {
  return group(arg<&S::max_iter>("max_iter", 100), arg<&S::tol>("tol", 1e-6), arg<&S::min_var>("min_var", 1e-12));
}

using AN = AiRemlNullArgs;
using AM = AiRemlMultiArgs;

}  // namespace

KP_EXPORT_FUNCTION(fn_ai_reml_null_f64,
                   function(sig<AN>("ai_reml_null_f64", arg<&AN::s>("s"), arg<&AN::xcov>("xcov"),
                                    arg<&AN::y_rot>("y_rot"), iteration<AN>()),
                            &ai_reml_null_f64)
                       .hold_gil());
KP_EXPORT_FUNCTION(fn_ai_reml_multi_f64,
                   function(sig<AM>("ai_reml_multi_f64", arg<&AM::k_stack>("k_stack"), arg<&AM::xcov>("xcov"),
                                    arg<&AM::y>("y"), iteration<AM>(), arg<&AM::trace_probes>("trace_probes", 8),
                                    arg<&AM::trace_seed>("trace_seed", 42)),
                            &ai_reml_multi_f64)
                       .hold_gil());

}  // namespace kp::py
