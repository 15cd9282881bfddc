// Local branch-length passes: a derivative-free nine-trial search per edge,
// each trial an incremental evaluation of the edge's path to the root.
#include <algorithm>
#include <cmath>
#include <utility>

#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

namespace {

// Trial lengths are multiples of the current length. 1.0 is included, so the current length is
// rescored too.
constexpr double kMultipliers[] = {0.55, 0.72, 0.9, 1.0, 1.12, 1.3, 1.55};
// Floor for every trial length.
constexpr double kMinLength = 1e-8;
// A score must beat the cache total by more than this to count as a gain and keep the passes
// going.
constexpr double kGainEps = 1e-10;

// NaN, infinities and lengths at or below 1e-8 all become kMinLength.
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
  // Higher scores are better. Starting from t0 and the caller's reference score l0, a trial must
  // strictly beat l0 to replace t0.
  double b = t0, best = l0;
  // Each trial writes the length into the tree and re-evaluates it through ml_cache_eval along the
  // edge's path.
  auto score = [&](double len) {
    tree.nodes[v].branch_length = len;
    return ml_cache_eval(tree, cache, path, slots, scratch, pool);
  };
  for (double mult : kMultipliers) {
    const double len = clamp_trial(mult * t0);
    const double s = score(len);
    if (std::isfinite(s) && s > best) b = len, best = s;
  }
  // The second stage centres on the grid winner g with a step of 18% of g, at least 1e-4. For
  // example, g = 0.1 gives trials 0.082 and 0.118.
  const double g = b;
  double step = 0.18 * g;
  // The negated test also catches a NaN step.
  if (!(step > 1e-4)) step = 1e-4;
  for (double len : {clamp_trial(g - step), clamp_trial(g + step)}) {
    const double s = score(len);
    if (std::isfinite(s) && s > best) b = len, best = s;
  }
  // The tree still holds the last trial, clamp(g + step), not b, so every caller must set or
  // restore the length.
  return {b, best};
}

// One pass over `nodes` against the same cache: every edge is searched from
// its current length, which it keeps; the best lengths go to `pending` to be
// applied together. Returns whether any edge improved on the cache's total.
bool search_all_lengths(MlTree& tree, std::span<const size_t> nodes, const JcSiteCache& cache, SlotMap& slots,
                        CacheEvalScratch& scratch, const TreePool& pool,
                        std::vector<std::pair<size_t, double>>& pending) {
  // Each edge is searched against one unchanged cache and then restored, so every edge sees the
  // lengths the cache was built from.
  bool gained = false;
  for (size_t v : nodes) {
    // Nodes outside the arena are skipped, as is the root, which has no edge above it.
    if (v >= tree.nodes.size() || !tree.nodes[v].parent) continue;
    const std::vector<size_t> path = ancestor_path(tree, v);
    if (path.empty()) continue;
    const double t0 = tree.nodes[v].branch_length;
    const LengthResult r = edge_length_search(tree, v, cache, path, slots, scratch, pool, t0, cache.total);
    // Restores the length so the edges searched next still match the cache.
    tree.nodes[v].branch_length = t0;
    pending.emplace_back(v, r.best_length);
    // Gains are judged against the shared cache total, not against other edges' new lengths.
    if (r.best_value > cache.total + kGainEps) gained = true;
  }
  return gained;
}

}  // namespace

// Edges are handled in sequence: the cache is rebuilt before each edge, so each search sees the
// lengths set by the edges before it. The loop stops after a pass without gain or after `passes`
// passes.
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
      // An edge whose tree evaluates to a non-finite total keeps its length.
      if (!std::isfinite(cache.total)) continue;
      const LengthResult r = edge_length_search(tree, v, cache, path, slots, scratch, pool,
                                                tree.nodes[v].branch_length, cache.total);
      // Writing the result also overwrites the last trial the search left in place.
      tree.nodes[v].branch_length = r.best_length;
      if (r.best_value > cache.total + kGainEps) gained = true;
    }
    if (!gained) break;
  }
}

// One cache is built per pass, every edge is searched against it, and then all results are applied
// together. A non-finite cache ends the whole call rather than the pass.
void local_branch_lengths_reuse(MlTree& tree, const Alignment& aln, std::span<const size_t> sites,
                                std::span<const size_t> nodes, uint64_t passes, const TreePool& pool) {
  if (nodes.empty() || passes == 0) return;
  SlotMap slots = make_slot_map(tree);
  CacheEvalScratch scratch;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    const JcSiteCache cache = ml_build_cache(tree, aln, std::vector<size_t>(sites.begin(), sites.end()), pool);
    if (!std::isfinite(cache.total)) return;
    std::vector<std::pair<size_t, double>> pending;
    const bool gained = search_all_lengths(tree, nodes, cache, slots, scratch, pool, pending);
    for (const auto& [v, len] : pending) tree.nodes[v].branch_length = len;
    if (!gained) break;
  }
}

// Collects the internal nodes among `nodes` and their ancestors, each once, and orders them
// deepest first, then by index within a depth. Children therefore always come before their
// parents.
std::vector<size_t> refresh_order(const MlTree& tree, std::span<const size_t> nodes) {
  std::vector<std::pair<size_t, size_t>> keyed;  // (depth, node)
  std::vector<char> seen(tree.nodes.size(), 0);
  auto depth = [&](size_t v) {
    size_t d = 0;
    // Depth counts parent hops up to the root, which has depth 0.
    for (std::optional<size_t> up = tree.nodes[v].parent; up; up = tree.nodes[*up].parent) ++d;
    return d;
  };
  auto add = [&](size_t v) {
    // Leaves are skipped, as only internal nodes are returned.
    if (seen[v] || !tree.nodes[v].internal()) return;
    seen[v] = 1;
    keyed.emplace_back(depth(v), v);
  };
  for (size_t v : nodes) {
    KP_CHECK(v < tree.nodes.size(), "refreshed node outside the arena");
    add(v);
    for (size_t a : ancestor_path(tree, v)) add(a);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<size_t> out;
  out.reserve(keyed.size());
  for (const auto& kv : keyed) out.push_back(kv.second);
  return out;
}

// The caller's cache persists across passes and is patched in place. Only the parents of edges
// whose length changed are refreshed, together with their ancestors.
void local_branch_lengths_cached(MlTree& tree, const Alignment& aln, JcSiteCache& cache,
                                 std::span<const size_t> nodes, uint64_t passes, const TreePool& pool) {
  if (nodes.empty() || passes == 0) return;
  SlotMap slots = make_slot_map(tree);
  CacheEvalScratch scratch;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    if (!std::isfinite(cache.total)) return;
    std::vector<std::pair<size_t, double>> pending;
    std::vector<size_t> moved;
    const bool gained = search_all_lengths(tree, nodes, cache, slots, scratch, pool, pending);
    for (const auto& [v, len] : pending) {
      // search_all_lengths pends only nodes with a parent, so the dereference has a target. A
      // changed edge makes its parent's partials stale.
      if (tree.nodes[v].branch_length != len) moved.push_back(*tree.nodes[v].parent);
      tree.nodes[v].branch_length = len;
    }
    // When the incremental refresh reports failure, the cache is rebuilt from scratch over the
    // same sites.
    if (!moved.empty() && !ml_cache_refresh(tree, cache, refresh_order(tree, moved), pool))
      cache = ml_build_cache(tree, aln, std::move(cache.sites), pool);
    // Lengths are applied and the cache refreshed even in the final pass without gain, so the
    // cache always matches the tree on return.
    if (!gained) break;
  }
}

}  // namespace kp::mltree
