// Test-only entries of the window scans: the running best fed crafted scores.
#include <tuple>
#include <vector>

#include "py/bind.hpp"
#include "stats/rulescan/rulescan.hpp"

namespace kp::py::rulescanfix {
namespace {

// Feeds (score, number of picks) pairs in order to the scans' running best;
// returns the position of the pair that ended as the best (-1 for none).
const auto kBestOf = function(sig("rulescan_best_of", arg<std::vector<std::tuple<double, uint64_t>>>("windows")),
                              [](std::vector<std::tuple<double, uint64_t>> windows) {
                                rulescan::BestTracker best;
                                int64_t at = -1;
                                for (size_t i = 0; i < windows.size(); ++i)
                                  if (best.update(std::get<0>(windows[i]), std::get<1>(windows[i])))
                                    at = static_cast<int64_t>(i);
                                return at;
                              });

}  // namespace

KP_EXPORT_FUNCTION(rulescan_best_of, kBestOf);

}  // namespace kp::py::rulescanfix
