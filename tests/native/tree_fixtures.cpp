// Test-only entries over the distance-tree services with no Python function
// of their own: the setting readers, the thread rule, label quoting and the
// p-distance of two alignment rows.
#include <optional>
#include <string>
#include <tuple>

#include "py/bind.hpp"
#include "stats/tree/tree.hpp"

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

}  // namespace

KP_EXPORT_FUNCTION(tree_fx_nj_matrix, kNjMatrix);
KP_EXPORT_FUNCTION(tree_fx_env, kEnv);
KP_EXPORT_FUNCTION(tree_fx_resolve_threads, kThreads);
KP_EXPORT_FUNCTION(tree_fx_quote, kQuote);
KP_EXPORT_FUNCTION(tree_fx_pdistance, kPdist);

}  // namespace kp::py::treefix
