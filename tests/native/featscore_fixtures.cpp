// Test-only entries of the feature scores: the top-k order on any scores
// (NaN and infinities included) and the candidate count of the trees.
#include <vector>

#include "py/bind.hpp"
#include "stats/featscore/featscore.hpp"

namespace kp::py::featscorefix {
namespace {

const auto kRankTopk = function(sig("featscore_rank_topk", arg<std::vector<double>>("scores"), arg<uint64_t>("topk")),
                                [](std::vector<double> scores, uint64_t topk) {
                                  return featscore::rank_topk_features(scores, topk);
                                });

const auto kMtry = function(sig("featscore_mtry", arg<uint64_t>("m"), arg<double>("feature_subsample")),
                            [](uint64_t m, double f) { return featscore::ensemble_mtry(m, f); });

}  // namespace

KP_EXPORT_FUNCTION(featscore_rank_topk, kRankTopk);
KP_EXPORT_FUNCTION(featscore_mtry, kMtry);

}  // namespace kp::py::featscorefix
