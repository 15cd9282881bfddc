// Test-only entries over the distance-tree services with no Python function
// of their own: the setting readers, the thread rule, label quoting and the
// p-distance of two alignment rows.
#include <optional>
#include <string>
#include <tuple>

#include "py/bind.hpp"
#include "stats/tree/rapid.hpp"
#include "stats/tree/tree.hpp"
#include <queue>
#include <vector>

namespace kp::py::treefix {
namespace {

// (u64 with default 99, optional u64, f64 with default -1.5, bool with
// default true, bool with default false) of one environment key.
const auto kEnv = function(sig("tree_fx_env", arg<std::string>("key")), [](std::string key) {
  return std::make_tuple(tree::tree_env_u64(key.c_str(), 99), tree::tree_env_opt_u64(key.c_str()),
                         tree::tree_env_f64(key.c_str(), -1.5), tree::tree_env_bool(key.c_str(), true),
                         tree::tree_env_bool(key.c_str(), false));
}).hold_gil();

const auto kThreads = function(sig("tree_fx_resolve_threads", arg<uint64_t>("threads")),
                               [](uint64_t t) { return tree::resolve_thread_count(t); });

const auto kQuote = function(sig("tree_fx_quote", arg<std::string>("label")),
                             [](std::string l) { return tree::quote_newick_label(l); });

// (p, overlap) of rows i and j, or None.
const auto kPdist = function(sig("tree_fx_pdistance", arg<ArrayRef<uint8_t, 2>>("aln"), arg<uint64_t>("i"),
                                 arg<uint64_t>("j"), arg<uint64_t>("min_overlap")),
                             [](ArrayRef<uint8_t, 2> aln, uint64_t i, uint64_t j, uint64_t min_overlap) {
                               const auto prof = tree::build_taxon_profiles(aln, tree::TreePool{});
                               KP_CHECK(i < prof.size() && j < prof.size(), "row out of range");
                               auto r = tree::pdistance_bitplanes(prof[i], prof[j], min_overlap);
                               return r ? std::optional<std::tuple<double, uint64_t>>(std::make_tuple(r->p, r->overlap))
                                        : std::nullopt;
                             }).hold_gil();

// The matrix route's text, run in this module (whose kernel-family caps the
// routes fixtures set).
const auto kNjMatrix = function(sig("tree_fx_nj_matrix", arg<ArrayRef<double, 2>>("dist"),
                                    arg<std::vector<std::string>>("sample_ids")),
                                [](ArrayRef<double, 2> dist, std::vector<std::string> ids) {
                                  tree::NjMatrixArgs in;
                                  in.dist = dist;
                                  in.sample_ids = std::move(ids);
                                  return tree::nj_from_distance_matrix(std::move(in));
                                }).hold_gil();

// The positions of (key, row, epoch, version) entries in the order the
// candidate heap yields them.
const auto kHeapOrder = function(
    sig("tree_fx_heap_order", arg<std::vector<std::tuple<double, uint64_t, uint64_t, uint64_t>>>("entries")),
    [](std::vector<std::tuple<double, uint64_t, uint64_t, uint64_t>> es) {
      std::priority_queue<std::pair<tree::RapidHeapEntry, uint64_t>, std::vector<std::pair<tree::RapidHeapEntry, uint64_t>>,
                          bool (*)(const std::pair<tree::RapidHeapEntry, uint64_t>&,
                                   const std::pair<tree::RapidHeapEntry, uint64_t>&)>
          heap([](const auto& a, const auto& b) { return tree::rapid_heap_order(b.first, a.first); });
      for (uint64_t k = 0; k < es.size(); ++k) {
        const auto& [key, row, epoch, version] = es[k];
        heap.push({tree::RapidHeapEntry{key, row, epoch, version}, k});
      }
      std::vector<uint64_t> out;
      while (!heap.empty()) {
        out.push_back(heap.top().second);
        heap.pop();
      }
      return out;
    });

// (i, j, Q) of folding the per-row results in order, after cutting them into
// parts of `part` rows each folded on its own (0: one serial fold).
const auto kPairReduce = function(
    sig("tree_fx_pair_reduce", arg<std::vector<std::tuple<uint64_t, uint64_t, double>>>("rows"), arg<uint64_t>("part")),
    [](std::vector<std::tuple<uint64_t, uint64_t, double>> rows, uint64_t part) {
      auto fold = [&](size_t b, size_t e) {
        tree::RapidPair acc{std::get<0>(rows[b]), std::get<1>(rows[b]), std::get<2>(rows[b])};
        for (size_t r = b + 1; r < e; ++r)
          acc = tree::rapid_core_pair_reduce(acc, {std::get<0>(rows[r]), std::get<1>(rows[r]), std::get<2>(rows[r])});
        return acc;
      };
      KP_CHECK(!rows.empty(), "no rows");
      const size_t step = part == 0 ? rows.size() : part;
      tree::RapidPair acc = fold(0, std::min(step, rows.size()));
      for (size_t b = step; b < rows.size(); b += step) acc = tree::rapid_core_pair_reduce(acc, fold(b, std::min(b + step, rows.size())));
      return std::make_tuple(static_cast<uint64_t>(acc.i), static_cast<uint64_t>(acc.j), acc.q);
    });

}  // namespace

KP_EXPORT_FUNCTION(tree_fx_heap_order, kHeapOrder);
KP_EXPORT_FUNCTION(tree_fx_pair_reduce, kPairReduce);
KP_EXPORT_FUNCTION(tree_fx_nj_matrix, kNjMatrix);
KP_EXPORT_FUNCTION(tree_fx_env, kEnv);
KP_EXPORT_FUNCTION(tree_fx_resolve_threads, kThreads);
KP_EXPORT_FUNCTION(tree_fx_quote, kQuote);
KP_EXPORT_FUNCTION(tree_fx_pdistance, kPdist);

}  // namespace kp::py::treefix
