// Python entry of the best AND/NOT conjunction (body in
// stats/logreg/logreg.hpp). Keeps the interpreter lock for the call; a body's
// failure is RuntimeError with its message, argument conversion keeps its
// TypeError or OverflowError.
#include "py/bind.hpp"
#include "stats/logreg/logreg.hpp"

namespace kp::py {

// {"literals", "indices", "indices_1based", "expression", "xcombine", "score"}
template <>
struct ToPy<logreg::ConjunctionFit> {
  static PyObject* convert(logreg::ConjunctionFit&& r) {
    std::vector<std::tuple<uint64_t, bool>> literals;
    for (const auto& l : r.literals) literals.emplace_back(l.first, l.second);
    std::vector<uint64_t> one_based(r.indices);
    for (uint64_t& v : one_based) ++v;
    Dict d;
    d.set("literals", std::move(literals))
        .set("indices", r.indices)
        .set("indices_1based", std::move(one_based))
        .set("expression", r.expression)
        .set("xcombine", Bytes{std::move(r.mask)})
        .set("score", r.score);
    return d.take().release();
  }
};

namespace {
using logreg::FitBestAndNotArgs;
}  // namespace

KP_EXPORT(function(sig<FitBestAndNotArgs>("fit_best_and_not", KP_ARG(FitBestAndNotArgs, x),
                                          KP_ARG(FitBestAndNotArgs, y), KP_DEF(FitBestAndNotArgs, response),
                                          KP_DEF(FitBestAndNotArgs, score), KP_DEF(FitBestAndNotArgs, max_literals),
                                          KP_DEF(FitBestAndNotArgs, allow_empty), KP_OPT(FitBestAndNotArgs, weights)),
                   &logreg::fit_best_and_not)
              .hold_gil()
              .errors(map_runtime));

}  // namespace kp::py
