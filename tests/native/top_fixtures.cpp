// Test-only entries over the stacking objectives: their exp in the scalar
// or the AVX2 form (lengths that are not multiples of four run their tail
// through the scalar form, as the objective does), and one evaluation of the
// exact objective with the top_exact family capped at a level. The test
// module holds its own copy of the kernels and of their family caps, so the
// cap is set here, around the call.
#include <tuple>
#include <vector>

#include "core/cpu.hpp"
#include "py/bind.hpp"
#include "stats/top/top.hpp"
#include "stats/top/top_exp.hpp"

namespace kp::py::topfix {

OwnedArray<double> exp_values(ArrayRef<double, 1> x, bool avx2) {
  const std::vector<double> xv = x.to_vector();
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(xv.size())});
  if (avx2 && !cpu::features().avx2) fail(ErrKind::Value, "no AVX2 on this processor");
  if (avx2)
    top::top_exp_array_avx2(xv.data(), xv.size(), out.data());
  else
    top::top_exp_array(xv.data(), xv.size(), out.data());
  return out;
}

const auto kExp = function(sig("top_exp_values", arg<ArrayRef<double, 1>>("x"), arg<bool>("avx2", false)), exp_values);
KP_EXPORT_FUNCTION(top_exp_values, kExp);

// (loss, gradient, curvature) of the exact objective on standardized n x k
// matrices at the weights, with the family's level at most `level`.
std::tuple<double, OwnedArray<double>, OwnedArray<double>> exact_eval(ArrayRef<double, 2> pred,
                                                                       ArrayRef<double, 2> truth,
                                                                       ArrayRef<double, 1> w, double l2,
                                                                       int64_t level) {
  cpu::FamilyLevel* f = cpu::find_family("top_exact");
  if (!f) fail(ErrKind::Value, "no top_exact family");
  const std::vector<double> pv = pred.to_vector(), tv = truth.to_vector(), wv = w.to_vector();
  const size_t k = wv.size(), n = k ? pv.size() / k : 0;
  top::ExactEval ev;
  const int old = f->set_cap(static_cast<int>(level));
  try {
    top::top_exact_objective(pv, tv, n, l2, k, wv, ev);
  } catch (...) {
    f->set_cap(old);
    throw;
  }
  f->set_cap(old);
  return {ev.loss, OwnedArray<double>::from_vector(ev.grad), OwnedArray<double>::from_vector(ev.hess)};
}

const auto kExactEval =
    function(sig("top_exact_eval", arg<ArrayRef<double, 2>>("pred"), arg<ArrayRef<double, 2>>("truth"),
                 arg<ArrayRef<double, 1>>("w"), arg<double>("l2", 0.0), arg<int64_t>("level", 1)),
             exact_eval);
KP_EXPORT_FUNCTION(top_exact_eval, kExactEval);

}  // namespace kp::py::topfix
