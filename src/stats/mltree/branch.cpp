// Local branch-length passes: a derivative-free nine-trial search per edge,
// each trial an incremental evaluation of the edge's path to the root.
#include <cmath>

#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

namespace {

constexpr double kMultipliers[] = {0.55, 0.72, 0.9, 1.0, 1.12, 1.3, 1.55};
constexpr double kMinLength = 1e-8;
constexpr double kGainEps = 1e-10;

inline double clamp_trial(double x) { return (std::isfinite(x) && x > kMinLength) ? x : kMinLength; }

struct LengthResult {
  double best_length;
  double best_value;
};

// Tries the grid around t0, then one step either side of its best point.
// The edge holds the last length tried on return.
LengthResult edge_length_search(MlTree& tree, size_t v, const JcSiteCache& cache, std::span<const size_t> path,
                                SlotMap& slots, CacheEvalScratch& scratch, const TreePool& pool, double t0,
                                double l0) {
  double b = t0, best = l0;
  auto score = [&](double len) {
    tree.nodes[v].branch_length = len;
    return ml_cache_eval(tree, cache, path, slots, scratch, pool);
  };
  for (double mult : kMultipliers) {
    const double len = clamp_trial(mult * t0);
    const double s = score(len);
    if (std::isfinite(s) && s > best) b = len, best = s;
  }
  const double g = b;
  double step = 0.18 * g;
  if (!(step > 1e-4)) step = 1e-4;
  for (double len : {clamp_trial(g - step), clamp_trial(g + step)}) {
    const double s = score(len);
    if (std::isfinite(s) && s > best) b = len, best = s;
  }
  return {b, best};
}

}  // namespace

void local_branch_lengths(MlTree& tree, const Alignment& aln, std::span<const size_t> sites,
                          std::span<const size_t> nodes, uint64_t passes, const TreePool& pool) {
  if (nodes.empty() || passes == 0) return;
  SlotMap slots = make_slot_map(tree);
  CacheEvalScratch scratch;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    bool gained = false;
    for (size_t v : nodes) {
      if (v >= tree.nodes.size() || !tree.nodes[v].parent) continue;
      const std::vector<size_t> path = ancestor_path(tree, v);
      if (path.empty()) continue;
      const JcSiteCache cache = ml_build_cache(tree, aln, std::vector<size_t>(sites.begin(), sites.end()), pool);
      if (!std::isfinite(cache.total)) continue;
      const LengthResult r = edge_length_search(tree, v, cache, path, slots, scratch, pool,
                                                tree.nodes[v].branch_length, cache.total);
      tree.nodes[v].branch_length = r.best_length;
      if (r.best_value > cache.total + kGainEps) gained = true;
    }
    if (!gained) break;
  }
}

void local_branch_lengths_reuse(MlTree& tree, const Alignment& aln, std::span<const size_t> sites,
                                std::span<const size_t> nodes, uint64_t passes, const TreePool& pool) {
  if (nodes.empty() || passes == 0) return;
  SlotMap slots = make_slot_map(tree);
  CacheEvalScratch scratch;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    const JcSiteCache cache = ml_build_cache(tree, aln, std::vector<size_t>(sites.begin(), sites.end()), pool);
    if (!std::isfinite(cache.total)) return;
    bool gained = false;
    std::vector<std::pair<size_t, double>> pending;
    for (size_t v : nodes) {
      if (v >= tree.nodes.size() || !tree.nodes[v].parent) continue;
      const std::vector<size_t> path = ancestor_path(tree, v);
      if (path.empty()) continue;
      const double t0 = tree.nodes[v].branch_length;
      const LengthResult r = edge_length_search(tree, v, cache, path, slots, scratch, pool, t0, cache.total);
      tree.nodes[v].branch_length = t0;
      pending.emplace_back(v, r.best_length);
      if (r.best_value > cache.total + kGainEps) gained = true;
    }
    for (const auto& [v, len] : pending) tree.nodes[v].branch_length = len;
    if (!gained) break;
  }
}

}  // namespace kp::mltree
