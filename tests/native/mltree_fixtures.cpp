// Test-only entries over the ML tree services with no Python function of
// their own: the arena operations, the likelihood engine, the branch-length
// passes, the start tree and the site subsets.
//
// Trees travel as (nodes, root): see mltree_nodes.hpp.
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bind.hpp"
#include "mltree_nodes.hpp"
#include "stats/mltree/mltree.hpp"

namespace kp::py::mltreefix {
namespace {

using mltree::MlNode;
using mltree::MlTree;
using mltreenodes::U;
using mltreenodes::Nodes;
using mltreenodes::NodeRow;
using mltreenodes::from_u;
using mltreenodes::to_u;
using mltreenodes::tree_of;
using mltreenodes::rows_of;
using Aln = ArrayRef<uint8_t, 2>;

// Site-major copies (position k, node v, state) of node-major storage.
OwnedArray<float> site_major(const float* data, size_t sites, size_t nodes, size_t width) {
  // Input is node-major: the value for node v, site k, state i is at (v*sites + k)*width + i.
  // Output puts it at (k*nodes + v)*width + i. For example, with 2 sites, 3 nodes and width 4,
  // node 1 at site 0 moves from offset 8 to offset 4.
  std::vector<float> out(sites * nodes * width);
  for (size_t k = 0; k < sites; ++k)
    for (size_t v = 0; v < nodes; ++v)
      for (size_t i = 0; i < width; ++i) out[(k * nodes + v) * width + i] = data[(v * sites + k) * width + i];
  return OwnedArray<float>::from_vector(out);
}

// Converts uint64 indices from Python to size_t for the mltree calls.
std::vector<size_t> sizes(const std::vector<uint64_t>& v) { return std::vector<size_t>(v.begin(), v.end()); }
// Converts size_t results back to uint64 for Python.
std::vector<uint64_t> u64s(const std::vector<size_t>& v) { return std::vector<uint64_t>(v.begin(), v.end()); }

// ---------------------------------------------------------------- arena

const auto kPostorder = function(sig("ml_fx_postorder", arg<Nodes>("nodes"), arg<uint64_t>("root")),
                                 [](Nodes nodes, uint64_t root) {
                                   // Node indices in the order postorder_nodes visits them.
                                   return u64s(mltree::postorder_nodes(tree_of(nodes, root)));
                                 }).errors(map_value).hold_gil();

// The tree after nni_swap(p, c, x).
const auto kNni = function(sig("ml_fx_nni", arg<Nodes>("nodes"), arg<uint64_t>("root"), arg<uint64_t>("p"),
                               arg<uint64_t>("c"), arg<uint64_t>("x")),
                           [](Nodes nodes, uint64_t root, uint64_t p, uint64_t c, uint64_t x) {
                             // The swap is applied to a fresh copy of the tree. The rows returned
                             // are that copy after the swap.
                             MlTree t = tree_of(nodes, root);
                             mltree::nni_swap(t, p, c, x);
                             return rows_of(t);
                           }).errors(map_value).hold_gil();

// Every candidate applied and undone: (quartets, all undos restore the tree).
const auto kCandidates = function(
    sig("ml_fx_candidates", arg<Nodes>("nodes"), arg<uint64_t>("root")), [](Nodes nodes, uint64_t root) {
      // t is swapped and swapped back in place for each candidate. before is the untouched copy
      // that each undo is compared against.
      MlTree t = tree_of(nodes, root);
      const MlTree before = t;
      std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>> out;
      bool restored = true;
      for (const auto& q : mltree::nni_candidates(t)) {
        out.emplace_back(q.upper, q.center, q.sibling, q.left, q.right);
        // Each of the centre's two children is swapped with the upper side in turn. Swapping the
        // sibling back is expected to undo it. A single mismatch anywhere makes restored false for
        // the whole call.
        for (size_t x : {q.left, q.right}) {
          mltree::nni_swap(t, q.upper, q.center, x);
          mltree::nni_swap(t, q.upper, q.center, q.sibling);
          // The tree's own operator== decides whether the undo restored it.
          restored = restored && t == before;
        }
      }
      return std::make_tuple(out, restored);
    }).errors(map_value).hold_gil();

const auto kTouched = function(sig("ml_fx_touched", arg<Nodes>("nodes"), arg<uint64_t>("root"), arg<uint64_t>("p"),
                                   arg<uint64_t>("c"), arg<uint64_t>("s"), arg<uint64_t>("x")),
                               [](Nodes nodes, uint64_t root, uint64_t p, uint64_t c, uint64_t s, uint64_t x) {
                                 // The touched nodes of the quartet (p, c, s, x), as
                                 // nni_touched_nodes lists them.
                                 return u64s(mltree::nni_touched_nodes(tree_of(nodes, root), p, c, s, x));
                               }).hold_gil();

const auto kAncestors = function(sig("ml_fx_ancestors", arg<Nodes>("nodes"), arg<uint64_t>("root"),
                                     arg<uint64_t>("v")),
                                 [](Nodes nodes, uint64_t root, uint64_t v) {
                                   // The ancestor path of v, in the order ancestor_path returns
                                   // it.
                                   return u64s(mltree::ancestor_path(tree_of(nodes, root), v));
                                 }).hold_gil();

const auto kRender = function(sig("ml_fx_render", arg<Nodes>("nodes"), arg<uint64_t>("root"),
                                  opt<std::vector<std::optional<double>>>("supports")),
                              [](Nodes nodes, uint64_t root, std::optional<std::vector<std::optional<double>>> sup) {
                                const MlTree t = tree_of(nodes, root);
                                // Rendering starts from t.root. The support list is passed as a
                                // null pointer when omitted.
                                return mltree::write_newick_support(t, t.root, sup ? &*sup : nullptr);
                              }).errors(map_value).hold_gil();

// ---------------------------------------------------------------- engine

tree::TreePool pool_of(uint64_t threads) { return tree::tree_pool(threads); }

// rates is passed as a null pointer when omitted. threads sets the pool size.
const auto kLoglik = function(sig("ml_fx_loglik", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
                                  arg<std::vector<uint64_t>>("sites"), opt<std::vector<double>>("rates"),
                                  arg<uint64_t>("threads", 1)),
                              [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites,
                                 std::optional<std::vector<double>> rates, uint64_t threads) {
                                const auto s = sizes(sites);
                                return mltree::ml_loglik(tree_of(nodes, root), aln, s, pool_of(threads),
                                                         rates ? &*rates : nullptr);
                              }).errors(map_value).hold_gil();

const auto kSiteLoglik = function(
    sig("ml_fx_site_loglik", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"), arg<uint64_t>("site"),
        arg<double>("rate")),
    [](Aln aln, Nodes nodes, uint64_t root, uint64_t site, double rate) {
      // The postorder is computed once here and given to ml_site_loglik together with an empty
      // scratch buffer.
      const MlTree t = tree_of(nodes, root);
      const auto order = mltree::postorder_nodes(t);
      std::vector<double> scratch;
      return mltree::ml_site_loglik(t, aln, order, site, rate, scratch);
    }).errors(map_value).hold_gil();

// (total, partials, scales, rates) of a cache.
const auto kCache = function(
    sig("ml_fx_cache", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<uint64_t>>("sites"), opt<std::vector<double>>("rates"), arg<uint64_t>("threads", 1)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites, std::optional<std::vector<double>> rates,
       uint64_t threads) {
      // The cache stores partials and scales node-major. They are turned site-major below so tests
      // can index them by site first.
      auto c = mltree::ml_build_cache(tree_of(nodes, root), aln, sizes(sites), pool_of(threads),
                                      rates ? &*rates : nullptr);
      // ns is the number of sites the cache holds.
      const size_t ns = c.sites.size();
      // Partials have 4 values per site and node, scales one. rates is returned as the cache holds
      // it.
      return std::make_tuple(c.total, site_major(c.partials.data(), ns, c.node_count, 4),
                             site_major(c.scales.data(), ns, c.node_count, 1), c.rates);
    }).errors(map_value).hold_gil();

// A cache of tree `nodes` evaluated for tree `now` with `affected`; also
// whether every slot was left empty.
const auto kCacheEval = function(
    sig("ml_fx_cache_eval", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<uint64_t>>("sites"), arg<Nodes>("now"), arg<std::vector<uint64_t>>("affected"),
        arg<uint64_t>("threads", 1)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites, Nodes now, std::vector<uint64_t> affected,
       uint64_t threads) {
      // The cache is built on the `nodes` tree and then evaluated against `now`. `now` is assumed
      // to use the same root index, and `affected` names the nodes whose cached values do not
      // apply.
      const tree::TreePool pool = pool_of(threads);
      const auto c = mltree::ml_build_cache(tree_of(nodes, root), aln, sizes(sites), pool);
      const MlTree t = tree_of(now, root);
      // The slot map is built for the evaluated tree. clean becomes false if any slot still holds
      // a value other than kNoSlot after the evaluation.
      mltree::SlotMap slots = mltree::make_slot_map(t);
      mltree::CacheEvalScratch scratch;
      const auto a = sizes(affected);
      const double v = mltree::ml_cache_eval(t, c, a, slots, scratch, pool);
      bool clean = true;
      for (size_t s : slots) clean = clean && s == mltree::kNoSlot;
      return std::make_tuple(v, c.total, clean);
    }).errors(map_value).hold_gil();

const auto kUpPass = function(sig("ml_fx_up_pass", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
                                  arg<std::vector<uint64_t>>("sites"), opt<std::vector<double>>("rates"),
                                  arg<uint64_t>("threads", 1)),
                              [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites,
                                 std::optional<std::vector<double>> rates, uint64_t threads) {
                                const MlTree t = tree_of(nodes, root);
                                const tree::TreePool pool = pool_of(threads);
                                const auto c =
                                    mltree::ml_build_cache(t, aln, sizes(sites), pool, rates ? &*rates : nullptr);
                                // The up pass reuses the cache just built, so both see the same
                                // sites and rates.
                                const auto o = mltree::ml_up_pass(c, t, pool);
                                // The outer values are 4 per site and node, turned site-major like
                                // the cache partials.
                                return site_major(o.values.data(), o.site_count, t.nodes.size(), 4);
                              }).errors(map_value).hold_gil();

// ---------------------------------------------------------------- branch lengths and search pieces

const auto kBlen = function(
    sig("ml_fx_branch_lengths", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<uint64_t>>("sites"), arg<std::vector<uint64_t>>("edges"), arg<uint64_t>("passes"),
        arg<bool>("reuse"), arg<uint64_t>("threads", 1)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites, std::vector<uint64_t> edges, uint64_t passes,
       bool reuse, uint64_t threads) {
      MlTree t = tree_of(nodes, root);
      const auto s = sizes(sites), e = sizes(edges);
      // reuse chooses local_branch_lengths_reuse over local_branch_lengths. Both update t in place
      // before its rows are returned.
      if (reuse)
        mltree::local_branch_lengths_reuse(t, aln, s, e, passes, pool_of(threads));
      else
        mltree::local_branch_lengths(t, aln, s, e, passes, pool_of(threads));
      return rows_of(t);
    }).errors(map_value).hold_gil();

// One scoring round of the search: every selected candidate's two moves
// scored on a cache over `sites`, as (scores, seconds spent scoring).
const auto kScoreRound = function(
    sig("ml_fx_score_round", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<uint64_t>>("sites"), arg<uint64_t>("budget"), arg<uint64_t>("threads", 1)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites, uint64_t budget, uint64_t threads) {
      // t is modified during scoring, but each move is undone right after it is scored. The cache
      // built below is never refreshed.
      MlTree t = tree_of(nodes, root);
      const tree::TreePool pool = pool_of(threads);
      // The cache is built before timing starts, so the seconds cover only selection and scoring.
      const auto cache = mltree::ml_build_cache(t, aln, sizes(sites), pool);
      mltree::SlotMap slots = mltree::make_slot_map(t);
      mltree::CacheEvalScratch scratch;
      std::vector<double> scores;
      // Timing starts here and includes candidate listing and select_edge_budget.
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& q : mltree::select_edge_budget(t, mltree::nni_candidates(t), budget))
        for (size_t x : {q.left, q.right}) {
          mltree::nni_swap(t, q.upper, q.center, x);
          // The affected nodes are the centre, the upper node and the ancestors of the upper node
          // after the swap. These are the nodes whose cached values the evaluation must not reuse.
          std::vector<size_t> affected{q.center, q.upper};
          for (size_t a : mltree::ancestor_path(t, q.upper)) affected.push_back(a);
          scores.push_back(mltree::ml_cache_eval(t, cache, affected, slots, scratch, pool));
          // Swapping the sibling back undoes the move before the next one is scored on the same
          // cache.
          mltree::nni_swap(t, q.upper, q.center, q.sibling);
        }
      // Elapsed steady-clock time in seconds as a double.
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return std::make_tuple(scores, secs);
    }).errors(map_value).hold_gil();

const auto kGrid = function(sig("ml_fx_quick_grid", arg<uint64_t>("m"), arg<uint64_t>("q")),
                            [](uint64_t m, uint64_t q) { return u64s(mltree::quick_site_grid(m, q)); });

const auto kDraw = function(sig("ml_fx_draw_sites", arg<uint64_t>("m"), arg<uint64_t>("k"), arg<uint64_t>("seed")),
                            [](uint64_t m, uint64_t k, uint64_t seed) {
                              return u64s(mltree::draw_site_subset(m, k, seed));
                            });

// Centres of the candidates select_edge_budget keeps.
const auto kSelect = function(sig("ml_fx_select", arg<Nodes>("nodes"), arg<uint64_t>("root"),
                                  arg<uint64_t>("budget")),
                              [](Nodes nodes, uint64_t root, uint64_t budget) {
                                // Only the centre of each kept candidate is returned, in the order
                                // select_edge_budget returns them.
                                const MlTree t = tree_of(nodes, root);
                                std::vector<uint64_t> out;
                                for (const auto& q : mltree::select_edge_budget(t, mltree::nni_candidates(t), budget))
                                  out.push_back(q.center);
                                return out;
                              }).hold_gil();

const auto kStart = function(sig("ml_fx_start_tree", arg<Aln>("aln"), arg<std::vector<std::string>>("ids"),
                                 arg<uint64_t>("min_overlap", 1), arg<bool>("jc", false)),
                             [](Aln aln, std::vector<std::string> ids, uint64_t min_overlap, bool jc) {
                               // n is the number of ids given.
                               const size_t n = ids.size();
                               // The start tree is built on a default pool, with min_overlap
                               // defaulting to 1 and jc to false.
                               return rows_of(mltree::ml_start_tree(aln, ids, n, min_overlap, tree::TreePool{}, jc));
                             }).errors(map_value).hold_gil();

// The driver's text, run in this module (whose kernel-family caps the
// routes fixtures set).
const auto kDriver = function(sig("ml_fx_tree_text", arg<Aln>("aln"), arg<std::vector<std::string>>("ids"),
                                  arg<std::string>("ml_mode", "exact"), arg<uint64_t>("threads", 1)),
                              [](Aln aln, std::vector<std::string> ids, std::string mode, uint64_t threads) {
                                // Only the alignment, ids, mode and thread count are set. Every
                                // other field keeps MlAlignmentArgs's default.
                                mltree::MlAlignmentArgs in;
                                in.aln = aln;
                                in.sample_ids = std::move(ids);
                                in.ml_mode = std::move(mode);
                                in.threads = threads;
                                return mltree::ml_tree_from_alignment(std::move(in));
                              }).errors(map_value).hold_gil();

const auto kMask = function(sig("ml_fx_mask", arg<Aln>("aln")), [](Aln aln) -> std::tuple<Bytes, int64_t, int64_t> {
  // The mask's bytes are returned together with its row and column counts, so the caller can
  // reshape them.
  const auto m = mltree::mask_ambiguous_bases(aln);
  return std::make_tuple(Bytes{m.bytes}, m.rows, m.cols);
}).hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(ml_fx_postorder, kPostorder);
KP_EXPORT_FUNCTION(ml_fx_nni, kNni);
KP_EXPORT_FUNCTION(ml_fx_candidates, kCandidates);
KP_EXPORT_FUNCTION(ml_fx_touched, kTouched);
KP_EXPORT_FUNCTION(ml_fx_ancestors, kAncestors);
KP_EXPORT_FUNCTION(ml_fx_render, kRender);
KP_EXPORT_FUNCTION(ml_fx_loglik, kLoglik);
KP_EXPORT_FUNCTION(ml_fx_site_loglik, kSiteLoglik);
KP_EXPORT_FUNCTION(ml_fx_cache, kCache);
KP_EXPORT_FUNCTION(ml_fx_cache_eval, kCacheEval);
KP_EXPORT_FUNCTION(ml_fx_up_pass, kUpPass);
KP_EXPORT_FUNCTION(ml_fx_branch_lengths, kBlen);
KP_EXPORT_FUNCTION(ml_fx_quick_grid, kGrid);
KP_EXPORT_FUNCTION(ml_fx_score_round, kScoreRound);
KP_EXPORT_FUNCTION(ml_fx_draw_sites, kDraw);
KP_EXPORT_FUNCTION(ml_fx_select, kSelect);
KP_EXPORT_FUNCTION(ml_fx_start_tree, kStart);
KP_EXPORT_FUNCTION(ml_fx_mask, kMask);
KP_EXPORT_FUNCTION(ml_fx_tree_text, kDriver);

}  // namespace kp::py::mltreefix
