// Test-only entries over the packed lower-triangular distance store and its
// searches, which have no Python function of their own.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bind.hpp"
#include "stats/tree/lower_tri.hpp"

namespace kp::py::treeltfix {
namespace {

// Every packed value of the JC69 store of `aln` built for cap_nodes slots.
const auto kBuild = function(sig("tree_fx_lt_build", arg<ArrayRef<uint8_t, 2>>("aln"), arg<uint64_t>("cap_nodes"),
                                 arg<uint64_t>("min_overlap"), arg<uint64_t>("threads")),
                             [](ArrayRef<uint8_t, 2> aln, uint64_t cap, uint64_t min_overlap, uint64_t threads) {
                               const tree::TreePool pool = tree::tree_pool(threads);
                               const tree::LowerTriDistances d =
                                   tree::jc_lower_tri(aln, static_cast<uint64_t>(aln.dim(0)), min_overlap, cap, pool);
                               return std::vector<double>(d.values.get(), d.values.get() + d.length);
                             }).hold_gil().errors(map_value);

const auto kIndex = function(sig("tree_fx_lt_index", arg<uint64_t>("i"), arg<uint64_t>("j")),
                             [](uint64_t i, uint64_t j) {
                               KP_CHECK(i != j, "no diagonal");
                               return static_cast<uint64_t>(tree::LowerTriDistances::index(i, j));
                             });

using PartnerT = std::tuple<std::optional<uint64_t>, double>;

// On a store holding the lower triangle of `dist` (n x n): the row sums over
// `active`, each active row's best partner with m = len(active), and the
// exact best pair (serially and on a pool of `threads`).
const auto kSearch = function(
    sig("tree_fx_lt_search", arg<ArrayRef<double, 2>>("dist"), arg<std::vector<uint64_t>>("active"),
        arg<uint64_t>("threads")),
    [](ArrayRef<double, 2> dist, std::vector<uint64_t> act, uint64_t threads) {
      const auto n = static_cast<size_t>(dist.dim(0));
      KP_CHECK(dist.dim(1) == dist.dim(0) && n >= 2, "square matrix of two or more nodes");
      tree::LowerTriDistances d;
      d.cap_nodes = n;
      d.length = n * (n - 1) / 2;
      d.values.reset(static_cast<double*>(std::calloc(d.length, sizeof(double))));
      for (size_t i = 1; i < n; ++i)
        for (size_t j = 0; j < i; ++j) d.set(i, j, dist(static_cast<int64_t>(i), static_cast<int64_t>(j)));
      std::vector<size_t> active(act.begin(), act.end());
      for (const size_t a : active) KP_CHECK(a < n, "active id out of range");
      const std::vector<double> R = tree::lt_row_sums(active, d);
      const double m = static_cast<double>(active.size());
      std::vector<PartnerT> partners;
      for (const size_t a : active) {
        const tree::LtPartner p = tree::lt_row_best_partner(a, active, d, R.data(), m);
        partners.emplace_back(p.partner == tree::kNoNode ? std::nullopt : std::optional<uint64_t>(p.partner), p.q);
      }
      std::optional<std::tuple<uint64_t, uint64_t, double>> serial, pooled;
      if (active.size() >= 2) {
        const tree::LtPair s = tree::lt_min_q_pair(m, active, d, R.data(), tree::TreePool{});
        const tree::LtPair p = tree::lt_min_q_pair(m, active, d, R.data(), tree::tree_pool(threads));
        serial = std::make_tuple(uint64_t{s.first}, uint64_t{s.second}, s.q);
        pooled = std::make_tuple(uint64_t{p.first}, uint64_t{p.second}, p.q);
      }
      return std::make_tuple(R, partners, serial, pooled);
    }).hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(tree_fx_lt_build, kBuild);
KP_EXPORT_FUNCTION(tree_fx_lt_index, kIndex);
KP_EXPORT_FUNCTION(tree_fx_lt_search, kSearch);

}  // namespace kp::py::treeltfix
