// Test-only entry over the stacking objectives' exp: the scalar form, or the
// AVX2 form on a processor that has it (then None for the scalar tail is not
// used: lengths that are not multiples of four run their tail through the
// scalar form, as the objective does).
#include <vector>

#include "core/cpu.hpp"
#include "py/bind.hpp"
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

}  // namespace kp::py::topfix
