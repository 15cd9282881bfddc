// Test-only entry over the gamma, chi-square and beta draws of the random
// number module: `count` draws of one distribution from a seeded generator.
#include <string>

#include "math/rng.hpp"
#include "py/bind.hpp"

namespace kp::py::bayesfix {

// kind "gamma" (a = shape, b = scale), "chisq" (a = k), "beta" (a, b).
const auto kDraws = function(
    sig("bayes_draws", arg<std::string>("kind"), arg<double>("a"), arg<double>("b", 1.0), arg<uint64_t>("count", 1),
        arg<uint64_t>("seed", 0)),
    [](std::string kind, double a, double b, uint64_t count, uint64_t seed) {
      math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed);
      OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(count)});
      if (kind == "gamma") {
        const math::GammaDist d(a, b);
        for (uint64_t i = 0; i < count; ++i) out[i] = d(rng);
      } else if (kind == "chisq") {
        const math::ChiSquaredDist d(a);
        for (uint64_t i = 0; i < count; ++i) out[i] = d(rng);
      } else if (kind == "beta") {
        const math::BetaDist d(a, b);
        for (uint64_t i = 0; i < count; ++i) out[i] = d(rng);
      } else {
        fail("unknown kind " + kind);
      }
      return out;
    }).errors(&map_value);
KP_EXPORT_FUNCTION(fx_bayes_draws, kDraws);

}  // namespace kp::py::bayesfix
