// Python entries of the feature scores (bodies in
// stats/featscore/featscore.hpp). Both keep the interpreter lock for the
// call; every failure of a body is RuntimeError with its message, argument
// conversion keeps its TypeError.
#include "py/bind.hpp"
#include "stats/featscore/featscore.hpp"

namespace kp::py {
namespace {

using featscore::FeatureScoresArgs;
using featscore::SelectTopkArgs;

// The settings after the response: method and the tree ensemble's.
template <class S>
auto score_settings() {
  return group(KP_DEF(S, response), KP_DEF(S, method), KP_DEF(S, n_estimators), KP_DEF(S, max_depth),
               KP_DEF(S, min_samples_leaf), KP_DEF(S, bootstrap), KP_DEF(S, seed), KP_DEF(S, feature_subsample));
}

}  // namespace

KP_EXPORT(function(sig<FeatureScoresArgs>("bramblet_ml_feature_scores", KP_ARG(FeatureScoresArgs, x),
                                          KP_ARG(FeatureScoresArgs, y), score_settings<FeatureScoresArgs>()),
                   &featscore::compute_feature_scores)
              .hold_gil()
              .errors(map_runtime));
KP_EXPORT(function(sig<SelectTopkArgs>("bramblet_ml_select_topk", KP_ARG(SelectTopkArgs, x), KP_ARG(SelectTopkArgs, y),
                                       KP_DEF(SelectTopkArgs, topk), score_settings<SelectTopkArgs>()),
                   &featscore::select_topk_features)
              .hold_gil()
              .errors(map_runtime));

}  // namespace kp::py
