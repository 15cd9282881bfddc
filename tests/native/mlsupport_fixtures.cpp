// Test-only entries over the pieces of the ML edge supports with no Python
// function of their own: splits, the quartet kernels, the SH-like clipping,
// row counts and site weights, and the SH-like supports of a given tree.
//
// Trees travel as (nodes, root): see mltree_nodes.hpp.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bind.hpp"
#include "mltree_nodes.hpp"
#include "stats/mltree/quartet.hpp"
#include "stats/mltree/support.hpp"

namespace kp::py::mlsupportfix {
namespace {

using mltree::MlNode;
using mltree::MlTree;
using mltree::Profile;
using mltreenodes::U;
using mltreenodes::Nodes;
using mltreenodes::NodeRow;
using mltreenodes::from_u;
using mltreenodes::to_u;
using mltreenodes::tree_of;
using mltreenodes::rows_of;
using Aln = ArrayRef<uint8_t, 2>;
using Mat = ArrayRef<double, 2>;
using Rates = std::optional<std::vector<double>>;

// Each row of m becomes one Profile of four values, and the number of profiles equals the number
// of rows. A matrix without exactly four columns fails the check.
std::vector<Profile> profiles(const Mat& m) {
  KP_CHECK(m.dim(1) == 4, "profiles need four columns");
  std::vector<Profile> out(static_cast<size_t>(m.dim(0)));
  for (int64_t i = 0; i < m.dim(0); ++i)
    for (int64_t k = 0; k < 4; ++k) out[static_cast<size_t>(i)][static_cast<size_t>(k)] = m(i, k);
  return out;
}

// Converts uint64 site indices to size_t for the mltree calls.
std::vector<size_t> sizes(const std::vector<uint64_t>& v) { return std::vector<size_t>(v.begin(), v.end()); }

// ---------------------------------------------------------------- splits

const auto kSplits = function(sig("mls_fx_splits", arg<Nodes>("nodes"), arg<uint64_t>("root"), arg<uint64_t>("n")),
                              [](Nodes nodes, uint64_t root, uint64_t n) {
                                // Each split is copied as it is, and empty entries become None on
                                // return.
                                std::vector<std::optional<std::vector<uint64_t>>> out;
                                for (auto& s : mltree::tree_splits(tree_of(nodes, root), n)) out.push_back(s);
                                return out;
                              }).errors(map_value).hold_gil();

// ---------------------------------------------------------------- quartet kernels

const auto kQLoglik = function(
    sig("mls_fx_quartet_loglik", arg<Mat>("p"), arg<Mat>("q"), arg<Mat>("r"), arg<Mat>("s"), arg<double>("t"),
        arg<double>("floor"), arg<uint64_t>("topology"), opt<std::vector<double>>("rates")),
    [](Mat p, Mat q, Mat r, Mat s, double t, double floor, uint64_t topology, Rates rates) {
      // All four profile matrices are converted before the call. topology is cast to unsigned and
      // rates becomes a null pointer when omitted.
      const auto P = profiles(p), Q = profiles(q), R = profiles(r), S = profiles(s);
      return mltree::quartet_loglik(P, Q, R, S, t, floor, static_cast<unsigned>(topology), rates ? &*rates : nullptr);
    }).hold_gil();

const auto kQOpt = function(
    sig("mls_fx_quartet_optimize", arg<Mat>("p"), arg<Mat>("q"), arg<Mat>("r"), arg<Mat>("s"),
        arg<double>("t_start"), arg<double>("floor"), arg<uint64_t>("topology"), opt<std::vector<double>>("rates")),
    [](Mat p, Mat q, Mat r, Mat s, double t, double floor, uint64_t topology, Rates rates) {
      const auto P = profiles(p), Q = profiles(q), R = profiles(r), S = profiles(s);
      // t is passed as t_start, the starting branch length for the optimisation of the centre.
      return mltree::optimize_quartet_center(P, Q, R, S, t, floor, static_cast<unsigned>(topology),
                                             rates ? &*rates : nullptr);
    }).hold_gil();

// The ML (or ME) evaluation of the edge of `center` on a cache of the tree
// over `sites` with `rates`: (node, gain, margin) or None.
const auto kQNni = function(
    sig("mls_fx_quartet_nni", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
        arg<std::vector<uint64_t>>("sites"), opt<std::vector<double>>("rates"), arg<uint64_t>("center"),
        arg<bool>("me", false), arg<double>("floor", 1e-300), arg<bool>("optimise", false)),
    [](Aln aln, Nodes nodes, uint64_t root, std::vector<uint64_t> sites, Rates rates, uint64_t center, bool me,
       double floor, bool optimise) -> std::optional<std::tuple<uint64_t, double, double>> {
      const MlTree t = tree_of(nodes, root);
      // A default-constructed pool is used, so the threading here does not depend on a caller
      // setting.
      const tree::TreePool pool;
      const auto cache = mltree::ml_build_cache(t, aln, sizes(sites), pool, rates ? &*rates : nullptr);
      // The up pass is computed from the same cache. The quartet evaluation needs both the
      // down-pass cache and these outer values.
      const auto outer = mltree::ml_up_pass(cache, t, pool);
      // at() throws for a centre index past the node list. The value() calls throw
      // std::bad_optional_access when the centre has no parent or lacks a child, that is, for the
      // root and for leaves.
      const MlNode& c = t.nodes.at(center);
      const size_t p = c.parent.value();
      // The sibling is the parent's other child. If the parent's left child is center, the sibling
      // is its right child, and the reverse.
      const size_t s = *t.nodes[p].left == center ? *t.nodes[p].right : *t.nodes[p].left;
      const mltree::NniQuartet q{p, center, s, c.left.value(), c.right.value()};
      // With me set, floor and optimise are not passed on.
      const auto mv = me ? mltree::quartet_nni_me(t, cache, outer, q)
                         : mltree::quartet_nni_ml(t, cache, outer, q, floor, optimise);
      // None means the quartet evaluation proposed no move for this edge.
      if (!mv) return std::nullopt;
      return std::make_tuple(static_cast<uint64_t>(mv->node), mv->gain, mv->margin);
    }).errors(map_value).hold_gil();

// ---------------------------------------------------------------- SH-like pieces

const auto kWinsor = function(sig("mls_fx_winsorize", arg<std::vector<double>>("values"), arg<double>("low"),
                                  arg<double>("high")),
                              [](std::vector<double> v, double low, double high) {
                                // Clipping works in place on the by-value copy, which is then
                                // returned.
                                mltree::shlike_winsorize(v, low, high);
                                return v;
                              });

// Rows counted with the positions drawn by `weights` (None: uniform draws).
const auto kCount = function(
    sig("mls_fx_shlike_count", arg<std::vector<double>>("l0"), arg<std::vector<double>>("d1"),
        arg<std::vector<double>>("d2"), arg<std::vector<uint64_t>>("matrix"), arg<uint64_t>("draws"),
        arg<uint64_t>("first"), arg<uint64_t>("end"), arg<bool>("centred"), opt<std::vector<double>>("weights")),
    [](std::vector<double> l0, std::vector<double> d1, std::vector<double> d2, std::vector<uint64_t> matrix,
       uint64_t draws, uint64_t first, uint64_t end, bool centred, Rates weights) {
      // Matrix entries are narrowed to uint32_t, as ShlikeRows takes them.
      const std::vector<uint32_t> m(matrix.begin(), matrix.end());
      // When weights are omitted, an empty vector is passed. This is the uniform-draw case named
      // above.
      const std::vector<double> w = weights ? *weights : std::vector<double>{};
      return mltree::shlike_count(mltree::ShlikeRows{l0, d1, d2, m, static_cast<size_t>(draws), centred, w}, first,
                                  end);
    }).hold_gil();

// (raw weights, transformed weights) of the listed columns.
const auto kWeights = function(sig("mls_fx_site_weights", arg<Aln>("aln"), arg<std::vector<uint64_t>>("sites"),
                                   arg<double>("power"), arg<double>("mix")),
                               [](Aln aln, std::vector<uint64_t> sites, double power, double mix) {
                                 const auto s = sizes(sites);
                                 // raw keeps the untransformed weights. Only the copy w goes
                                 // through shlike_weight_transform with power and mix.
                                 std::vector<double> raw = mltree::shlike_site_weights(aln, s);
                                 std::vector<double> w = raw;
                                 mltree::shlike_weight_transform(w, power, mix);
                                 return std::make_tuple(raw, w);
                               }).hold_gil();

// SH-like supports of the given tree (one entry per node).
const auto kShlike = function(sig("mls_fx_shlike", arg<Aln>("aln"), arg<Nodes>("nodes"), arg<uint64_t>("root"),
                                  arg<uint64_t>("niter"), arg<uint64_t>("threads", 1)),
                              [](Aln aln, Nodes nodes, uint64_t root, uint64_t niter, uint64_t threads) {
                                // niter and the pool come from the caller. Empty entries in the
                                // result map to None.
                                const auto sup = mltree::shlike_support(tree_of(nodes, root), aln,
                                                                        tree::tree_pool(threads), niter);
                                return std::vector<std::optional<double>>(sup.begin(), sup.end());
                              }).errors(map_value).hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(mls_fx_splits, kSplits);
KP_EXPORT_FUNCTION(mls_fx_quartet_loglik, kQLoglik);
KP_EXPORT_FUNCTION(mls_fx_quartet_optimize, kQOpt);
KP_EXPORT_FUNCTION(mls_fx_quartet_nni, kQNni);
KP_EXPORT_FUNCTION(mls_fx_winsorize, kWinsor);
KP_EXPORT_FUNCTION(mls_fx_shlike_count, kCount);
KP_EXPORT_FUNCTION(mls_fx_site_weights, kWeights);
KP_EXPORT_FUNCTION(mls_fx_shlike, kShlike);

}  // namespace kp::py::mlsupportfix
