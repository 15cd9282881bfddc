// Test-only entries over the pieces of the compatibility ML search with no
// Python function of their own: CAT rate categories, settings, site lists,
// edge selection, move batches, the low-confidence threshold and the length
// cache a pass's moves share.
//
// Trees travel as (nodes, root): see mltree_nodes.hpp.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.hpp"
#include "py/bind.hpp"
#include "mltree_nodes.hpp"
#include "stats/mltree/compat.hpp"

namespace kp::py::mlcompatfix {
namespace {

using mltree::MlNode;
using mltree::MlTree;
using mltree::NniQuartet;
using mltreenodes::U;
using mltreenodes::Nodes;
using mltreenodes::NodeRow;
using mltreenodes::from_u;
using mltreenodes::to_u;
using mltreenodes::tree_of;
using mltreenodes::rows_of;
using Aln = ArrayRef<uint8_t, 2>;
using Quart = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;

// Each quartet becomes a tuple in field order (upper, center, sibling, left, right). kBatch reads
// tuples back in the same order.
std::vector<Quart> quarts(const std::vector<NniQuartet>& v) {
  std::vector<Quart> out;
  for (const NniQuartet& q : v) out.emplace_back(q.upper, q.center, q.sibling, q.left, q.right);
  return out;
}

// ---------------------------------------------------------------- CAT

// (ncat, lo, hi, alpha, prior_weight, tau, keep_pmin, soft, update_every, update_sites)
const auto kCatSettings = function(sig("mlc_fx_cat_settings", arg<uint64_t>("m")), [](uint64_t m) {
  // Settings depend only on m. The tuple starts with c.on, ahead of the ten fields named above, so
  // Python sees eleven values.
  const mltree::CatSettings c = mltree::read_cat_settings(m);
  return std::make_tuple(c.on, c.ncat, c.lo, c.hi, c.prior_alpha, c.prior_weight, c.tau, c.keep_pmin, c.soft_rate,
                         c.update_every, c.update_sites);
}).hold_gil();

// The grid of ncat rates between lo and hi is returned exactly as cat_rate_grid builds it.
const auto kCatGrid = function(sig("mlc_fx_cat_grid", arg<uint64_t>("ncat"), arg<double>("lo"), arg<double>("hi")),
                               [](uint64_t ncat, double lo, double hi) { return mltree::cat_rate_grid(ncat, lo, hi); })
                          .hold_gil();

const auto kCatInitial = function(
    sig("mlc_fx_cat_initial", arg<Aln>("aln"), arg<std::vector<double>>("grid"), arg<double>("lo"), arg<double>("hi")),
    [](Aln aln, std::vector<double> grid, double lo, double hi) {
      // Categories are widened to uint64 so Python receives plain integers rather than bytes.
      mltree::CatInitial c = mltree::cat_initial_rates(aln, grid, lo, hi);
      return std::make_tuple(c.rates, std::vector<uint64_t>(c.categories.begin(), c.categories.end()));
    }).hold_gil();

const auto kCatFreqs = function(sig("mlc_fx_cat_freqs", arg<std::vector<uint64_t>>("categories"),
                                    arg<uint64_t>("ncat"), arg<double>("alpha")),
                                [](std::vector<uint64_t> cats, uint64_t ncat, double alpha) {
                                  // Categories are narrowed to uint8_t, which keeps each value
                                  // modulo 256. For example, 300 becomes 44.
                                  std::vector<uint8_t> c(cats.begin(), cats.end());
                                  return mltree::cat_category_frequencies(c, ncat, alpha);
                                }).hold_gil();

// (changed, mean posterior, categories, rates) after one reassignment.
const auto kCatReassign = function(
    sig("mlc_fx_cat_reassign", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<double>>("grid"), arg<std::vector<uint64_t>>("categories"), arg<std::vector<double>>("rates"),
        arg<std::vector<uint64_t>>("sites"), opt<std::vector<double>>("freqs"), arg<double>("tau", 1.0),
        arg<double>("keep_pmin", 0.55), arg<double>("prior_weight", 0.5), arg<bool>("soft_rate", false),
        arg<uint64_t>("threads", 1)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<double> grid, std::vector<uint64_t> cats,
       std::vector<double> rates, std::vector<uint64_t> sites, std::optional<std::vector<double>> freqs, double tau,
       double keep, double pw, bool soft, uint64_t threads) {
      // c and rates are passed into cat_site_rates and returned after it. The tuple therefore
      // shows the state the call leaves them in, next to the changed count and mean posterior.
      std::vector<uint8_t> c(cats.begin(), cats.end());
      const std::vector<size_t> s(sites.begin(), sites.end());
      // freqs is passed as a null pointer when omitted. threads selects the tree pool.
      const auto res = mltree::cat_site_rates(tree_of(nodes, root), aln, grid, c, rates, s, freqs ? &*freqs : nullptr,
                                              tau, keep, pw, soft, tree::tree_pool(threads));
      return std::make_tuple(res.changed, res.mean_posterior, std::vector<uint64_t>(c.begin(), c.end()), rates);
    }).errors(map_value).hold_gil();

// ---------------------------------------------------------------- settings, sites, selection

// (nni_rounds, edge_budget, me_edge_budget, spr_edge_budget, quartet_sites, batch, select)
const auto kSettings = function(sig("mlc_fx_settings", arg<uint64_t>("n"), arg<uint64_t>("m")),
                                [](uint64_t n, uint64_t m) {
                                  const mltree::CompatSettings s = mltree::read_compat_settings(n, m);
                                  // Short and Sweep map to their own names, and every other mode
                                  // is reported as "mixed".
                                  const char* sel = s.select == mltree::EdgeSelectMode::Short   ? "short"
                                                    : s.select == mltree::EdgeSelectMode::Sweep ? "sweep"
                                                                                                : "mixed";
                                  return std::make_tuple(s.nni_rounds, s.edge_budget, s.me_edge_budget,
                                                         s.spr_edge_budget, s.quartet_sites, s.batch,
                                                         std::string(sel));
                                }).hold_gil();

const auto kSiteList = function(sig("mlc_fx_site_list", arg<uint64_t>("m"), arg<uint64_t>("size"), arg<uint64_t>("seed")),
                                [](uint64_t m, uint64_t size, uint64_t seed) {
                                  // Site indices are widened to uint64 for the return.
                                  const auto v = mltree::compat_site_list(m, size, seed);
                                  return std::vector<uint64_t>(v.begin(), v.end());
                                }).hold_gil();

// Any text other than "short" or "sweep" maps to Mixed, including typos and the empty string. No
// error is raised.
mltree::EdgeSelectMode mode_of(const std::string& m) {
  if (m == "short") return mltree::EdgeSelectMode::Short;
  if (m == "sweep") return mltree::EdgeSelectMode::Sweep;
  return mltree::EdgeSelectMode::Mixed;
}

// The selected quartets of the tree's candidate list and the cursor after.
const auto kSelect = function(sig("mlc_fx_select", arg<Nodes>("nodes"), arg<uint64_t>("root"), arg<uint64_t>("budget"),
                                  arg<uint64_t>("cursor"), arg<std::string>("mode")),
                              [](Nodes nodes, uint64_t root, uint64_t budget, uint64_t cursor, std::string mode) {
                                // The candidate list is built from the same tree that selection
                                // reads.
                                const MlTree t = tree_of(nodes, root);
                                // cursor is returned after the call, so the result shows the value
                                // select_edges_compat leaves in it.
                                const auto sel = mltree::select_edges_compat(t, mltree::nni_candidates(t), budget,
                                                                             cursor, mode_of(mode));
                                return std::make_tuple(quarts(sel), cursor);
                              }).errors(map_value).hold_gil();

const auto kBatch = function(sig("mlc_fx_batch", arg<std::vector<Quart>>("quartets"), arg<uint64_t>("batch"),
                                 arg<uint64_t>("node_count")),
                             [](std::vector<Quart> qs, uint64_t batch, uint64_t nodes) {
                               // Tuples are unpacked in the order quarts wrote them: upper,
                               // center, sibling, left, right.
                               std::vector<NniQuartet> v;
                               for (const auto& [a, b, c, d, e] : qs) v.push_back(NniQuartet{a, b, c, d, e});
                               // The result is a list of indices into the given quartet list, not
                               // node numbers.
                               const auto idx = mltree::node_disjoint_batch(v, batch, nodes);
                               return std::vector<uint64_t>(idx.begin(), idx.end());
                             }).hold_gil();

const auto kLowconf = function(sig("mlc_fx_lowconf_threshold", arg<std::vector<double>>("margins"), arg<double>("q"),
                                   arg<double>("cap")),
                               [](std::vector<double> m, double q, double cap) {
                                 // m is a by-value copy, so it is moved into lowconf_threshold.
                                 return mltree::lowconf_threshold(std::move(m), q, cap);
                               }).hold_gil();

// ---------------------------------------------------------------- shared length cache

// Up to `moves` node-disjoint NNI moves of the tree's candidate list applied
// in turn, each followed by the reuse branch-length schedule (`passes`) over
// `sites`; every `undo_every`-th move (0: none) is then undone. Once with a
// fresh cache per move, once on one rate-1 cache refreshed along the changed
// paths. Returns (lengths with fresh caches, lengths on the shared cache,
// whether the shared cache equals a fresh build of the final tree bit for
// bit, its total, the fresh build's total).
const auto kSharedLengths = function(
    sig("mlc_fx_shared_lengths", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<uint64_t>>("sites"), arg<uint64_t>("moves"), arg<uint64_t>("passes"),
        arg<uint64_t>("undo_every", 0), arg<uint64_t>("threads", 1)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites_u, uint64_t moves, uint64_t passes,
       uint64_t undo_every, uint64_t threads) {
      // Site indices are converted to size_t once and shared by both paths.
      const std::vector<size_t> sites(sites_u.begin(), sites_u.end());
      const tree::TreePool pool = tree::tree_pool(threads);
      // fresh and shared start as identical copies. fresh re-derives its likelihoods on every
      // move, while shared goes through the one cache built below.
      MlTree fresh = tree_of(nodes, root), shared = fresh;
      // Candidates come from the starting tree only. The picked indices keep referring to this
      // list after the swaps change the trees.
      const std::vector<NniQuartet> cands = mltree::nni_candidates(fresh);
      // At most `moves` node-disjoint quartets are picked, by index into cands.
      const auto picked = mltree::node_disjoint_batch(cands, moves, fresh.nodes.size());
      // The cache is built once on the starting tree. From here on it is only refreshed, never
      // rebuilt, until the comparison at the end.
      mltree::JcSiteCache cache = mltree::ml_build_cache(shared, aln, sites, pool);
      // Holds the nodes whose cached values no longer match the shared tree. It is emptied after
      // each refresh.
      std::vector<size_t> dirty;
      uint64_t k = 0;
      for (size_t i : picked) {
        const NniQuartet& q = cands[i];
        // k counts applied moves from 1. With undo_every = 3, moves 3, 6, 9 and so on are undone.
        // With 0, the first test short-circuits and nothing is undone.
        const bool undo = undo_every > 0 && ++k % undo_every == 0;
        // Both trees are copied before the swap, so an undo restores topology and branch lengths
        // exactly.
        const MlTree before_fresh = fresh, before_shared = shared;
        mltree::nni_swap(fresh, q.upper, q.center, q.left);
        mltree::local_branch_lengths_reuse(fresh, aln, sites,
                                           mltree::nni_touched_nodes(fresh, q.upper, q.center, q.sibling, q.left),
                                           passes, pool);
        // The shared tree takes the same swap. The cache is then refreshed along the path from the
        // centre before the cached branch-length pass reads it. Without the refresh, that pass
        // would read values from the tree as it was before the swap.
        mltree::nni_swap(shared, q.upper, q.center, q.left);
        dirty.push_back(q.center);
        // The check fails with "refresh" when ml_cache_refresh reports false.
        KP_CHECK(mltree::ml_cache_refresh(shared, cache, mltree::refresh_order(shared, dirty), pool), "refresh");
        dirty.clear();
        mltree::local_branch_lengths_cached(shared, aln, cache,
                                            mltree::nni_touched_nodes(shared, q.upper, q.center, q.sibling, q.left),
                                            passes, pool);
        // An undo puts back both trees, but the cache still reflects the swapped tree and its new
        // lengths. The centre is therefore marked dirty again, to be refreshed at the next move or
        // after the loop.
        if (undo) {
          fresh = before_fresh, shared = before_shared;
          dirty.push_back(q.center);
        }
      }
      // Runs only when the last picked move was undone. Otherwise dirty was already cleared after
      // that move's refresh.
      if (!dirty.empty())
        KP_CHECK(mltree::ml_cache_refresh(shared, cache, mltree::refresh_order(shared, dirty), pool), "refresh");
      // A cache built from scratch on the final shared tree gives the reference for the
      // bit-for-bit comparison.
      const mltree::JcSiteCache rebuilt = mltree::ml_build_cache(shared, aln, sites, pool);
      // Vector == compares element by element with exact equality, so any last-bit difference from
      // the incremental refreshes makes same false.
      const bool same = cache.partials == rebuilt.partials && cache.scales == rebuilt.scales &&
                        cache.rates == rebuilt.rates;
      std::vector<double> a, b;
      // Branch lengths are listed in node-index order, so a and b line up node for node.
      for (const MlNode& nd : fresh.nodes) a.push_back(nd.branch_length);
      for (const MlNode& nd : shared.nodes) b.push_back(nd.branch_length);
      return std::make_tuple(a, b, same, cache.total, rebuilt.total);
    }).errors(map_value).hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(mlc_fx_shared_lengths, kSharedLengths);
KP_EXPORT_FUNCTION(mlc_fx_cat_settings, kCatSettings);
KP_EXPORT_FUNCTION(mlc_fx_cat_grid, kCatGrid);
KP_EXPORT_FUNCTION(mlc_fx_cat_initial, kCatInitial);
KP_EXPORT_FUNCTION(mlc_fx_cat_freqs, kCatFreqs);
KP_EXPORT_FUNCTION(mlc_fx_cat_reassign, kCatReassign);
KP_EXPORT_FUNCTION(mlc_fx_settings, kSettings);
KP_EXPORT_FUNCTION(mlc_fx_site_list, kSiteList);
KP_EXPORT_FUNCTION(mlc_fx_select, kSelect);
KP_EXPORT_FUNCTION(mlc_fx_batch, kBatch);
KP_EXPORT_FUNCTION(mlc_fx_lowconf_threshold, kLowconf);

}  // namespace kp::py::mlcompatfix
