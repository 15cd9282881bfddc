// The compatibility search (ml_mode="compat") and its CAT rate model.
//   cat.cpp          per-site rate categories: grid, initial rates,
//                    frequencies and the tempered-posterior reassignment
//   compat.cpp       settings, site lists and seeds, edge selection, the
//                    ME and ML NNI passes and rounds, and the SPR rounds
//                    built as chains of NNI steps
//
// Moves are scored on the quartet around one internal edge (quartet.hpp)
// over seeded site subsets; whole-tree likelihoods decide whether a round
// stays. Every step gathers parallel results in list order, so the tree
// never depends on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

// ---------------------------------------------------------------- CAT rate categories

struct CatSettings {
  bool on{true};
  uint64_t ncat{20};          // 2 .. 255
  double lo{0.05}, hi{20.0};  // raw rate bounds
  double prior_alpha{0.5};
  double prior_weight{0.5};
  double tau{1.0};
  double keep_pmin{0.55};
  bool soft_rate{false};
  uint64_t update_every{1};   // 0: never reassign
  uint64_t update_sites{0};   // size setting of the reassignment site lists
};
// The KELPRA_ML_COMPAT_CAT* keys read now, clamped; m is the site count.
CatSettings read_cat_settings(size_t m);

// Geometric grid of ncat points from lo to hi, divided by its mean when
// that is positive and finite.
std::vector<double> cat_rate_grid(uint64_t ncat, double lo, double hi);

struct CatInitial {
  std::vector<double> rates;        // one per site: the grid value of its category
  std::vector<uint8_t> categories;  // one per site
};
// Raw per-site rates from the majority base share, pooled into equal-count
// groups by rank, normalised, then snapped to the nearest grid point (log).
CatInitial cat_initial_rates(const Alignment& aln, const std::vector<double>& grid, double lo, double hi);

// max(ncat, 1) frequencies: alpha plus the count of each category, normalised
// (uniform when the sum is not positive and finite).
std::vector<double> cat_category_frequencies(std::span<const uint8_t> categories, uint64_t ncat, double alpha);

struct CatReassignResult {
  uint64_t changed{0};
  double mean_posterior{0.0};
};
// Moves each listed site to the category of the largest tempered posterior
// (when that posterior reaches keep_pmin) and sets its rate. Serial below
// KELPRA_ML_COMPAT_CAT_PAR_MIN_SITES listed sites (read now, default 256),
// otherwise in the pool (the process-wide one when it has none); results are
// applied after every site has been evaluated.
CatReassignResult cat_site_rates(const MlTree& tree, const Alignment& aln, const std::vector<double>& grid,
                                 std::vector<uint8_t>& categories, std::vector<double>& site_rates,
                                 std::span<const size_t> sites, const std::vector<double>* frequencies, double tau,
                                 double keep_pmin, double prior_weight, bool soft_rate, const TreePool& pool);

// ---------------------------------------------------------------- edge selection

enum class EdgeSelectMode { Short, Sweep, Mixed };
// "short"/"shortest"/"blen" -> Short, "rr"/"roundrobin"/"sweep"/"window" ->
// Sweep (trimmed, ASCII case ignored), any other text -> Mixed, none -> Short.
EdgeSelectMode parse_edge_select(const std::optional<std::string>& raw);

// k edges spread evenly from cursor mod c on (0 < k < c); moves the cursor on
// by max(1, floor(c / k)).
std::vector<NniQuartet> sweep_edges(const std::vector<NniQuartet>& edges, uint64_t k, uint64_t& cursor);
// The edges a pass scores: all of them for budget 0 or >= count, else by mode.
std::vector<NniQuartet> select_edges_compat(const MlTree& tree, const std::vector<NniQuartet>& edges, uint64_t budget,
                                            uint64_t& cursor, EdgeSelectMode mode);

// Positions, in order, of the moves a pass applies: walking `sorted` (best
// first), a quartet joins unless one of its five nodes is already taken;
// at most `batch` of them. Nodes are below `node_count`.
std::vector<size_t> node_disjoint_batch(std::span<const NniQuartet> sorted, uint64_t batch, size_t node_count);

// ---------------------------------------------------------------- settings

struct CompatSettings {
  uint64_t me_rounds, me_passes, me_batch, me_sites, me_edge_budget, me_fullscan, me_blen_passes;
  double me_delta_min;
  uint64_t nni_rounds, passes, batch, quartet_sites, edge_budget, fullscan, blen_passes;
  double quartet_delta_min, eps, min_improve, round_drop_tol;
  bool opt_t, blen_reuse, strict_recheck;
  uint64_t audit_every;
  double audit_tol;
  uint64_t spr_rounds, spr_len, spr_chains, spr_edge_budget, spr_fullscan, spr_sites, spr_edge_min;
  double spr_delta_min, spr_drop_tol, spr_gap_q, spr_gap_cap, spr_lowconf_delta_min, spr_edge_frac;
  bool spr_lowconf_only, spr_fallback;
  EdgeSelectMode select;
  uint64_t seed;
  CatSettings cat;
};
// Every KELPRA_ML_COMPAT_* key read now for n taxa and m sites.
CompatSettings read_compat_settings(size_t n, size_t m);

// The site list of a size setting: draw_site_subset(m, k, seed) with
// k = min(m, max(32, size)) when that is below m, else 0..m-1.
std::vector<size_t> compat_site_list(size_t m, uint64_t size, uint64_t seed);

// Margin threshold of the low-confidence SPR candidates: the q-quantile
// (nearest rank, halves away from zero) of the finite non-negative margins,
// 0 when there are none, capped by `cap` when that is > 0.
double lowconf_threshold(std::vector<double> margins, double q, double cap);

}  // namespace kp::mltree
