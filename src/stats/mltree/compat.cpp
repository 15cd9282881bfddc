// The compatibility search: optional minimum-evolution NNI rounds, then
// maximum-likelihood NNI rounds, then optional SPR rounds, all scored on
// quartets over seeded site subsets with per-site CAT rates, with whole-tree
// likelihood checks that undo a round that loses.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "core/text/text.hpp"
#include "stats/mltree/compat.hpp"
#include "stats/mltree/compat_internal.hpp"
#include "stats/mltree/quartet.hpp"

namespace kp::mltree {

namespace {

using detail::total_order_key;

// NaN and negative values both become 0, so a tolerance or minimum read through this is never
// negative, e.g. floor0(-0.2) is 0 and floor0(0.05) is 0.05.
inline double floor0(double v) { return std::isnan(v) ? 0.0 : std::max(v, 0.0); }
// A NaN goes to the low bound, not the high one. For example, clamp_or_low(NaN, 0.01, 1.0) gives
// 0.01 and clamp_or_low(3.0, 0.0, 1.0) gives 1.0.
inline double clamp_or_low(double v, double low, double high) {
  return std::isnan(v) ? low : std::min(std::max(v, low), high);
}
// Used for pass counts, batch sizes and the reassignment modulus, where 0 would mean no work at
// all or a division by zero, so 0 is read as 1.
inline uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }

// Smallest k with 2^k >= n, stopping at 64. n of 0 or 1 gives 0, n=5 gives 3 and n=8 gives 3.
uint64_t ceil_log2(uint64_t n) {
  uint64_t k = 0;
  while (k < 64 && (uint64_t{1} << k) < n) ++k;
  return k;
}

// Orders edges by ascending branch length of each quartet's center node. The integer keys give NaN
// and signed zeros a fixed place, and the stable sort keeps input order among ties, so the result
// is deterministic.
std::vector<NniQuartet> short_order(const MlTree& tree, const std::vector<NniQuartet>& edges) {
  std::vector<size_t> pos(edges.size());
  for (size_t k = 0; k < pos.size(); ++k) pos[k] = k;
  std::vector<int64_t> key(edges.size());
  for (size_t k = 0; k < key.size(); ++k) key[k] = total_order_key(tree.nodes[edges[k].center].branch_length);
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  std::vector<NniQuartet> out;
  out.reserve(edges.size());
  for (size_t k : pos) out.push_back(edges[k]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- settings and site lists

EdgeSelectMode parse_edge_select(const std::optional<std::string>& raw) {
  if (!raw) return EdgeSelectMode::Short;
  const std::string w = text::ascii_lower(text::trim(*raw));
  if (w == "short" || w == "shortest" || w == "blen") return EdgeSelectMode::Short;
  if (w == "rr" || w == "roundrobin" || w == "sweep" || w == "window") return EdgeSelectMode::Sweep;
  return EdgeSelectMode::Mixed;
}

// Each field reads its own key with a default derived from n (taxa) or m (sites). Several defaults
// read fields set earlier (the ME and SPR budgets take edge_budget, spr_lowconf_delta_min takes
// spr_delta_min), so those lines must stay after the fields they use.
CompatSettings read_compat_settings(size_t n, size_t m) {
  using tree::tree_env_bool;
  using tree::tree_env_f64;
  using tree::tree_env_u64;
  CompatSettings s{};
  // Budget 0 means every edge is scored. The 512 default applies only above 512 taxa, e.g. n=1000
  // scores 512 edges per pass unless the key is set.
  s.edge_budget = tree_env_u64("KELPRA_ML_COMPAT_EDGE_BUDGET", n > 512 ? 512 : 0);
  s.me_rounds = tree_env_u64("KELPRA_ML_COMPAT_ME_ROUNDS", 0);
  s.me_passes = at_least_one(tree_env_u64("KELPRA_ML_COMPAT_ME_PASSES_PER_ROUND", 1));
  s.me_batch = at_least_one(tree_env_u64("KELPRA_ML_COMPAT_ME_BATCH", 4));
  s.me_delta_min = floor0(tree_env_f64("KELPRA_ML_COMPAT_ME_DELTA_MIN", 1e-4));
  // The default clamps m into [128, 768]. With m=100 it gives 128, which compat_site_list turns
  // into all 100 sites because 128 >= m. With m=5000 it gives 768.
  s.me_sites = tree_env_u64("KELPRA_ML_COMPAT_ME_SITES", std::min<uint64_t>(std::max<uint64_t>(m, 128), 768));
  s.me_edge_budget = tree_env_u64("KELPRA_ML_COMPAT_ME_EDGE_BUDGET", s.edge_budget);
  s.me_fullscan = tree_env_u64("KELPRA_ML_COMPAT_ME_FULLSCAN_ROUNDS", 0);
  s.me_blen_passes = tree_env_u64("KELPRA_ML_COMPAT_ME_LOCAL_BLEN_PASSES", 0);
  s.nni_rounds = at_least_one(
      tree_env_u64("KELPRA_ML_COMPAT_NNI_ROUNDS", std::max<uint64_t>(2, 2 * ceil_log2(static_cast<uint64_t>(n)))));
  s.passes = at_least_one(tree_env_u64("KELPRA_ML_COMPAT_PASSES_PER_ROUND", 1));
  s.strict_recheck = tree_env_bool("KELPRA_ML_COMPAT_STRICT_RECHECK", false);
  // With strict recheck each pass applies at most one move, so every whole-tree check follows a
  // fresh scoring of the current tree.
  s.batch = s.strict_recheck ? 1 : at_least_one(tree_env_u64("KELPRA_ML_COMPAT_BATCH", 8));
  s.quartet_delta_min = floor0(tree_env_f64("KELPRA_ML_COMPAT_QUARTET_DELTA_MIN", 0.01));
  s.quartet_sites =
      tree_env_u64("KELPRA_ML_COMPAT_QUARTET_SITES", std::min<uint64_t>(std::max<uint64_t>(m, 256), 2048));
  s.fullscan = tree_env_u64("KELPRA_ML_COMPAT_FULLSCAN_ROUNDS", 0);
  s.select = parse_edge_select(env_value("KELPRA_ML_COMPAT_EDGE_SELECT"));
  const double eps = tree_env_f64("KELPRA_ML_COMPAT_EPS", 1e-300);
  // eps stays strictly positive: NaN and anything below 1e-300 become 1e-300.
  s.eps = std::isnan(eps) ? 1e-300 : std::max(eps, 1e-300);
  s.opt_t = tree_env_bool("KELPRA_ML_COMPAT_OPT_T", true);
  s.blen_passes = tree_env_u64("KELPRA_ML_COMPAT_LOCAL_BLEN_PASSES", 1);
  s.blen_reuse = tree_env_bool("KELPRA_ML_COMPAT_LOCAL_BLEN_REUSE", true);
  s.min_improve = floor0(tree_env_f64("KELPRA_ML_COMPAT_MIN_IMPROVE", 0.1));
  s.round_drop_tol = floor0(tree_env_f64("KELPRA_ML_COMPAT_ROUND_DROP_TOL", 0.0));
  s.audit_every = tree_env_u64("KELPRA_ML_COMPAT_AUDIT_EVERY", 0);
  s.audit_tol = floor0(tree_env_f64("KELPRA_ML_COMPAT_AUDIT_TOL", 0.05));
  s.spr_rounds = tree_env_u64("KELPRA_ML_COMPAT_SPR_ROUNDS", 0);
  s.spr_len = at_least_one(tree_env_u64("KELPRA_ML_COMPAT_SPR_LEN", 2));
  s.spr_chains = tree_env_u64("KELPRA_ML_COMPAT_SPR_CHAINS_PER_ROUND", 2);
  s.spr_delta_min = floor0(tree_env_f64("KELPRA_ML_COMPAT_SPR_DELTA_MIN", 1e-4));
  s.spr_edge_budget = tree_env_u64("KELPRA_ML_COMPAT_SPR_EDGE_BUDGET", s.edge_budget);
  s.spr_fullscan = tree_env_u64("KELPRA_ML_COMPAT_SPR_FULLSCAN_ROUNDS", 0);
  s.spr_sites = tree_env_u64("KELPRA_ML_COMPAT_SPR_SITES", std::min<uint64_t>(std::max<uint64_t>(m, 128), 512));
  s.spr_drop_tol = floor0(tree_env_f64("KELPRA_ML_COMPAT_SPR_ROUND_DROP_TOL", 0.0));
  s.spr_lowconf_only = tree_env_bool("KELPRA_ML_COMPAT_SPR_LOWCONF_ONLY", true);
  s.spr_gap_q = clamp_or_low(tree_env_f64("KELPRA_ML_COMPAT_SPR_LOWCONF_GAP_Q", 0.35), 0.0, 1.0);
  s.spr_gap_cap = floor0(tree_env_f64("KELPRA_ML_COMPAT_SPR_LOWCONF_GAP_CAP", 0.015));
  // With the default spr_delta_min of 1e-4 this gives max(4e-4, 5e-4) = 5e-4.
  s.spr_lowconf_delta_min = floor0(
      tree_env_f64("KELPRA_ML_COMPAT_SPR_LOWCONF_DELTA_MIN", std::max(4.0 * s.spr_delta_min, 0.0005)));
  s.spr_fallback = tree_env_bool("KELPRA_ML_COMPAT_SPR_LOWCONF_FALLBACK", false);
  s.spr_edge_frac = clamp_or_low(tree_env_f64("KELPRA_ML_COMPAT_SPR_LOWCONF_EDGE_FRAC", 0.35), 0.01, 1.0);
  s.spr_edge_min = tree_env_u64("KELPRA_ML_COMPAT_SPR_LOWCONF_EDGE_MIN", 48);
  s.seed = bootstrap_seed();
  s.cat = read_cat_settings(m);
  return s;
}

// Sizes below 32 are raised to 32. m=1000 with size 10 draws 32 sites, m=20 with size 256 returns
// 0..19 in order, and m=0 returns an empty list.
std::vector<size_t> compat_site_list(size_t m, uint64_t size, uint64_t seed) {
  const uint64_t s = std::max<uint64_t>(32, size);
  if (s < m) return draw_site_subset(m, static_cast<size_t>(s), seed);
  std::vector<size_t> all(m);
  for (size_t j = 0; j < m; ++j) all[j] = j;
  return all;
}

// Negative, NaN and infinite margins are dropped before ranking. The rank is round((c-1)*q): c=5
// and q=0.35 give round(1.4)=1, the second smallest margin. If that exceeds a positive cap such as
// 0.015, the cap is used instead.
double lowconf_threshold(std::vector<double> margins, double q, double cap) {
  std::vector<double> ok;
  for (double x : margins)
    if (std::isfinite(x) && x >= 0.0) ok.push_back(x);
  double thr = 0.0;
  if (!ok.empty()) {
    std::sort(ok.begin(), ok.end());
    const size_t c = ok.size();
    const double at = std::round(static_cast<double>(c - 1) * q);
    thr = ok[std::min(static_cast<size_t>(at), c - 1)];
  }
  if (cap > 0.0) thr = std::min(thr, cap);
  return thr;
}

// ---------------------------------------------------------------- edge selection

std::vector<NniQuartet> sweep_edges(const std::vector<NniQuartet>& edges, uint64_t k, uint64_t& cursor) {
  // Takes positions a + floor(c*i/k) mod c; the 128-bit product keeps c*i from overflowing.
  // Example: c=10, k=4, cursor=3 picks offsets 0,2,5,7, giving edges 3,5,8,0, and the cursor
  // becomes (3+2)%10=5.
  const uint64_t c = edges.size();
  std::vector<NniQuartet> out;
  if (c == 0 || k == 0) return out;
  const uint64_t a = cursor % c;
  out.reserve(k);
  for (uint64_t i = 0; i < k; ++i)
    out.push_back(edges[(a + static_cast<uint64_t>(static_cast<unsigned __int128>(c) * i / k)) % c]);
  cursor = (a + std::max<uint64_t>(1, c / k)) % c;
  return out;
}

// Mixed takes 3k/4 edges from the sweep (1 when k=1). It then fills up to k with the
// shortest-branch edges not already taken, matched on (upper, center, sibling). Example: k=8 of
// 100 edges gives 6 swept edges, then the 2 shortest unseen ones.
std::vector<NniQuartet> select_edges_compat(const MlTree& tree, const std::vector<NniQuartet>& edges, uint64_t budget,
                                            uint64_t& cursor, EdgeSelectMode mode) {
  const uint64_t c = edges.size(), k = budget;
  // This path and Short mode leave the cursor untouched; only the sweep moves it.
  if (k == 0 || k >= c) return edges;
  if (mode == EdgeSelectMode::Sweep) return sweep_edges(edges, k, cursor);
  std::vector<NniQuartet> by_len = short_order(tree, edges);
  if (mode == EdgeSelectMode::Short) {
    by_len.resize(k);
    return by_len;
  }
  const uint64_t f = k == 1 ? 1 : 3 * k / 4;
  std::vector<NniQuartet> out;
  std::set<std::tuple<size_t, size_t, size_t>> seen;
  for (const NniQuartet& q : sweep_edges(edges, f, cursor))
    if (seen.insert({q.upper, q.center, q.sibling}).second) out.push_back(q);
  for (const NniQuartet& q : by_len) {
    if (out.size() >= k) break;
    if (seen.insert({q.upper, q.center, q.sibling}).second) out.push_back(q);
  }
  return out;
}

// A clashing quartet is skipped, not treated as the end, so lower-ranked quartets further on can
// still join. Every node index must be below node_count, because used[v] is indexed unchecked.
std::vector<size_t> node_disjoint_batch(std::span<const NniQuartet> sorted, uint64_t batch, size_t node_count) {
  std::vector<char> used(node_count, 0);
  std::vector<size_t> out;
  for (size_t i = 0; i < sorted.size() && out.size() < batch; ++i) {
    const NniQuartet& q = sorted[i];
    const size_t five[5] = {q.upper, q.center, q.sibling, q.left, q.right};
    bool clash = false;
    for (size_t v : five) clash = clash || used[v];
    if (clash) continue;
    for (size_t v : five) used[v] = 1;
    out.push_back(i);
  }
  return out;
}

// ---------------------------------------------------------------- the run

namespace {

// Me moves are scored with quartet_nni_me and applied without any likelihood check. Ml moves use
// quartet_nni_ml and the optional whole-tree checks.
enum class Kind { Me, Ml };
// Ended stops the remaining passes of a round; Completed means the pass applied at least one move.
enum class PassEnd { Completed, Ended };

// mv.node is the node that the move swaps across the center edge.
struct Candidate {
  NniQuartet q;
  QuartetMove mv;
};

// Works on the caller's tree in place, running the ME, ML and SPR stages in that order. current_
// carries the accepted whole-tree log likelihood between stages, and the spare_ members hand
// buffers from one pass to the next.
class CompatRun {
 public:
  CompatRun(MlTree& tree, const Alignment& aln, const TreePool& pool)
      : tree_(tree), aln_(aln), pool_(pool), m_(static_cast<size_t>(aln.dim(1))),
        s_(read_compat_settings(static_cast<size_t>(aln.dim(0)), m_)) {
    all_.resize(m_);
    for (size_t j = 0; j < m_; ++j) all_[j] = j;
  }

  void run();

 private:
  // Rates are passed only when CAT is on, so every likelihood in a run uses the same rate model.
  const std::vector<double>* rates() const { return s_.cat.on ? &rates_ : nullptr; }
  bool reassigning() const { return s_.cat.on && s_.cat.update_every != 0; }
  // A round reassigns when r is a multiple of update_every: every=3 gives rounds 0, 3, 6. Round 0
  // therefore always reassigns when reassignment is on.
  bool reassign_round(uint64_t r) const { return reassigning() && r % at_least_one(s_.cat.update_every) == 0; }
  void reassign(uint64_t seed);
  double whole() const { return ml_loglik(tree_, aln_, all_, pool_, rates()); }
  // Unlike nni_pass, this builds a cache without recycled storage.
  JcSiteCache cache_on(std::vector<size_t> sites) const {
    return ml_build_cache(tree_, aln_, std::move(sites), pool_, rates());
  }
  // Storage of the last pass's caches and outer vectors, for the next pass.
  template <class T>
  struct Recycle {
    // `from` must outlive the guard. Declaring the guard right after its object keeps that true,
    // since locals are destroyed in reverse order, and the move-back also happens on early
    // returns.
    T& from;
    T& to;
    ~Recycle() { to = std::move(from); }
  };
  // The rate-1 cache over a pass's sites that the branch-length runs of its
  // moves share: built at the first run, then refreshed along the paths a
  // move (or its undoing) changed.
  struct LengthCache {
    // Empty until the first local_lengths call of a pass; dirty holds centers whose paths changed
    // since the last refresh.
    std::optional<JcSiteCache> cache;
    std::vector<size_t> dirty;
  };
  void local_lengths(LengthCache& lc, std::span<const size_t> sites, const std::vector<size_t>& nodes,
                     uint64_t passes);
  std::vector<std::optional<QuartetMove>> score(const JcSiteCache& cache, const OuterVectors& outer,
                                                std::span<const NniQuartet> edges, size_t selected_count,
                                                Kind kind) const;
  PassEnd nni_pass(Kind kind, uint64_t budget, uint64_t& cursor, uint64_t p, uint64_t r, uint64_t& a);
  void me_stage();
  void ml_stage();
  void spr_stage();
  uint64_t spr_chain(std::span<const size_t> sites, size_t upper, size_t center, size_t x, double delta,
                     uint64_t max_steps);

  MlTree& tree_;
  const Alignment& aln_;
  const TreePool& pool_;
  size_t m_;
  CompatSettings s_;
  std::vector<size_t> all_;
  // rates_ holds one entry per site and is read only while CAT is on.
  std::vector<double> grid_, rates_, freqs_;
  std::vector<uint8_t> cats_;
  JcSiteCache spare_cache_, spare_lengths_;
  OuterVectors spare_outer_;
  // Cursors persist across passes and rounds, so Sweep and Mixed selection resume where the stage
  // left off. accepted_total_ counts accepted ML moves and feeds later seeds.
  uint64_t cursor_me_{0}, cursor_ml_{0}, cursor_spr_{0}, accepted_total_{0};
  // The last accepted whole-tree log likelihood. It is first set in run() after the ME stage,
  // which never reads it.
  double current_{0.0};
};

// Category frequencies from the previous assignment go in as the prior. Afterwards they are
// recomputed from the new categories, so the next reassignment sees the updated counts.
void CompatRun::reassign(uint64_t seed) {
  const std::vector<size_t> sites = compat_site_list(m_, s_.cat.update_sites, seed);
  cat_site_rates(tree_, aln_, grid_, cats_, rates_, sites, freqs_.empty() ? nullptr : &freqs_, s_.cat.tau,
                 s_.cat.keep_pmin, s_.cat.prior_weight, s_.cat.soft_rate, pool_);
  freqs_ = cat_category_frequencies(cats_, s_.cat.ncat, s_.cat.prior_alpha);
}

// Without reuse, every call goes through local_branch_lengths. With reuse, the first call builds a
// rate-1 cache (no CAT rates) from spare_lengths_ storage. Later calls refresh it only along the
// dirty centers and rebuild it on the same sites when the refresh reports failure.
void CompatRun::local_lengths(LengthCache& lc, std::span<const size_t> sites, const std::vector<size_t>& nodes,
                              uint64_t passes) {
  if (passes == 0) return;
  if (!s_.blen_reuse) {
    local_branch_lengths(tree_, aln_, sites, nodes, passes, pool_);
    return;
  }
  if (!lc.cache) {
    lc.cache = ml_build_cache(tree_, aln_, std::vector<size_t>(sites.begin(), sites.end()), pool_, nullptr,
                              std::move(spare_lengths_));
  } else if (!lc.dirty.empty()) {
    if (!ml_cache_refresh(tree_, *lc.cache, refresh_order(tree_, lc.dirty), pool_)) {
      // The site list is moved out first, because the old cache object itself is then handed over
      // as storage for the rebuild.
      std::vector<size_t> keep = std::move(lc.cache->sites);
      lc.cache = ml_build_cache(tree_, aln_, std::move(keep), pool_, nullptr, std::move(*lc.cache));
    }
  }
  lc.dirty.clear();
  local_branch_lengths_cached(tree_, aln_, *lc.cache, nodes, passes, pool_);
}

// Kernel results by position of `edges`; serial below 64 selected edges,
// else in the pool with the first failure in list order raised.
std::vector<std::optional<QuartetMove>> CompatRun::score(const JcSiteCache& cache, const OuterVectors& outer,
                                                         std::span<const NniQuartet> edges, size_t selected_count,
                                                         Kind kind) const {
  // Each result lands at its own index, so order never depends on scheduling. selected_count, not
  // edges.size(), picks serial or pool, because the SPR stage scores only a prefix of its
  // selection.
  std::vector<std::optional<QuartetMove>> out(edges.size());
  auto one = [&](size_t i) {
    out[i] = kind == Kind::Me ? quartet_nni_me(tree_, cache, outer, edges[i])
                              : quartet_nni_ml(tree_, cache, outer, edges[i], s_.eps, s_.opt_t);
  };
  if (selected_count < 64) {
    for (size_t i = 0; i < edges.size(); ++i) one(i);
  } else {
    detail::OrderedErrors errors(edges.size());
    detail::pool_loop(pool_, edges.size(), [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) errors.run(i, [&] { one(i); });
    });
    errors.rethrow_first();
  }
  return out;
}

// gain >= delta also drops NaN gains. The sort is by descending gain key and stable, so equal
// gains keep their edge order.
std::vector<Candidate> sorted_candidates(std::span<const NniQuartet> edges,
                                         const std::vector<std::optional<QuartetMove>>& moves, double delta) {
  std::vector<Candidate> c;
  for (size_t i = 0; i < edges.size(); ++i)
    if (moves[i] && moves[i]->gain >= delta) c.push_back({edges[i], *moves[i]});
  std::stable_sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.mv.gain) > total_order_key(b.mv.gain);
  });
  return c;
}

// The chain runs from seed to site subset, cache, outer vectors, candidates, selection, scoring,
// filtering, a node-disjoint batch and then the moves. `a` is the round's running count of applied
// moves, shared by its passes; it is part of the seed, so each pass draws a different subset.
PassEnd CompatRun::nni_pass(Kind kind, uint64_t budget, uint64_t& cursor, uint64_t p, uint64_t r, uint64_t& a) {
  const bool me = kind == Kind::Me;
  const uint64_t B = s_.seed;
  const uint64_t seed = me ? (a ^ 0x9e3779b97f4a7c15ULL ^ (p << 24) ^ (r << 40) ^ B)
                           : (accepted_total_ ^ a ^ (p << 32) ^ (r << 48) ^ B);
  JcSiteCache cache = ml_build_cache(tree_, aln_, compat_site_list(m_, me ? s_.me_sites : s_.quartet_sites, seed),
                                     pool_, rates(), std::move(spare_cache_));
  const Recycle<JcSiteCache> keep_cache{cache, spare_cache_};
  // The Recycle guards still return storage on this and every later early return.
  if (!std::isfinite(cache.total)) return PassEnd::Ended;
  OuterVectors outer = ml_up_pass(cache, tree_, pool_, std::move(spare_outer_));
  const Recycle<OuterVectors> keep_outer{outer, spare_outer_};
  const std::vector<NniQuartet> edges = nni_candidates(tree_);
  if (edges.empty()) return PassEnd::Ended;
  const std::vector<NniQuartet> selected = select_edges_compat(tree_, edges, budget, cursor, s_.select);
  const auto moves = score(cache, outer, selected, selected.size(), kind);
  const std::vector<Candidate> cands =
      sorted_candidates(selected, moves, me ? s_.me_delta_min : s_.quartet_delta_min);
  if (cands.empty()) return PassEnd::Ended;
  std::vector<NniQuartet> order;
  order.reserve(cands.size());
  for (const Candidate& c : cands) order.push_back(c.q);
  std::vector<Candidate> batch;
  for (size_t i : node_disjoint_batch(order, me ? s_.me_batch : s_.batch, tree_.nodes.size()))
    batch.push_back(cands[i]);
  uint64_t done = 0;
  LengthCache lc;
  // Hands the branch-length cache storage back to spare_lengths_ when the pass ends, whichever way
  // it ends.
  struct KeepLengths {
    LengthCache& lc;
    JcSiteCache& to;
    ~KeepLengths() {
      if (lc.cache) to = std::move(*lc.cache);
    }
  } keep_lengths{lc, spare_lengths_};
  for (const Candidate& c : batch) {
    const size_t x = c.mv.node;
    // ME moves are applied as scored, all from the pre-pass cache; a swap that throws is simply
    // skipped.
    if (me) {
      try {
        nni_swap(tree_, c.q.upper, c.q.center, x);
      } catch (const Error&) {
        continue;
      }
      // Marked dirty even when me_blen_passes is 0, so any later local_lengths in this pass
      // refreshes along this path.
      lc.dirty.push_back(c.q.center);
      if (s_.me_blen_passes > 0)
        local_lengths(lc, cache.sites, nni_touched_nodes(tree_, c.q.upper, c.q.center, c.q.sibling, x),
                      s_.me_blen_passes);
      ++a, ++done;
      continue;
    }
    // A full copy lets a rejected or failing move be undone, including branch lengths changed by
    // local_lengths.
    MlTree backup = tree_;
    try {
      nni_swap(tree_, c.q.upper, c.q.center, x);
    } catch (const Error&) {
      tree_ = std::move(backup);
      continue;
    }
    lc.dirty.push_back(c.q.center);
    local_lengths(lc, cache.sites, nni_touched_nodes(tree_, c.q.upper, c.q.center, c.q.sibling, x), s_.blen_passes);
    bool accept = true;
    if (s_.strict_recheck) {
      const double L = whole();
      // The tree must beat current_ by min_improve. With current_ -1000 and 0.1, L=-999.95 is
      // rejected and -999.8 accepted.
      accept = std::isfinite(L) && L > current_ + s_.min_improve;
      if (accept) current_ = L;
    } else if (s_.audit_every > 0 && (accepted_total_ + 1) % s_.audit_every == 0) {
      const double L = whole();
      accept = std::isfinite(L) && current_ <= L + s_.audit_tol;
      if (accept) current_ = L;
    }
    if (accept) {
      ++accepted_total_, ++a, ++done;
    } else {
      tree_ = std::move(backup);
      // Pushed again so the length cache refreshes back to the restored tree's paths.
      lc.dirty.push_back(c.q.center);
    }
  }
  return done ? PassEnd::Completed : PassEnd::Ended;
}

// There is no whole-tree check here; the stage stops at the first round in which no move was
// applied.
void CompatRun::me_stage() {
  for (uint64_t r = 0; r < s_.me_rounds; ++r) {
    if (reassign_round(r)) reassign((r << 31) ^ s_.seed ^ 0x9e3779b97f4a7c15ULL);
    // The first me_fullscan rounds score every edge (budget 0).
    const uint64_t budget = r < s_.me_fullscan ? 0 : s_.me_edge_budget;
    uint64_t a = 0;
    for (uint64_t p = 0; p < s_.me_passes; ++p)
      if (nni_pass(Kind::Me, budget, cursor_me_, p, r, a) == PassEnd::Ended) break;
    if (a == 0) return;
  }
}

// Example with start -1000, round_drop_tol 0 and min_improve 0.1: L=-1000.5 restores the backup
// and stops, L=-999.95 is kept but stops the stage, and L=-999 continues to the next round.
void CompatRun::ml_stage() {
  for (uint64_t r = 0; r < s_.nni_rounds; ++r) {
    if (reassign_round(r)) reassign((r << 33) ^ accepted_total_ ^ s_.seed ^ 0xd6e8feb86659fd93ULL);
    MlTree backup = tree_;
    const double start = current_;
    uint64_t a = 0;
    const uint64_t budget = r < s_.fullscan ? 0 : s_.edge_budget;
    for (uint64_t p = 0; p < s_.passes; ++p)
      if (nni_pass(Kind::Ml, budget, cursor_ml_, p, r, a) == PassEnd::Ended) break;
    if (a == 0) return;
    const double L = whole();
    if (!std::isfinite(L) || L + s_.round_drop_tol < start) {
      tree_ = std::move(backup);
      current_ = start;
      return;
    }
    current_ = L;
    if (L <= start + s_.min_improve) return;
  }
}

// With no sites the tree is left untouched. CAT rates are set before any cache is built, and a
// non-finite starting likelihood skips both the ML and SPR stages.
void CompatRun::run() {
  if (m_ == 0) return;
  if (s_.cat.on) {
    grid_ = cat_rate_grid(s_.cat.ncat, s_.cat.lo, s_.cat.hi);
    CatInitial init = cat_initial_rates(aln_, grid_, s_.cat.lo, s_.cat.hi);
    rates_ = std::move(init.rates);
    cats_ = std::move(init.categories);
    freqs_ = cat_category_frequencies(cats_, s_.cat.ncat, s_.cat.prior_alpha);
  }
  if (reassigning()) reassign(s_.seed ^ 0xa24baed4963ee407ULL);
  if (s_.me_rounds > 0) me_stage();
  current_ = whole();
  if (!std::isfinite(current_)) return;
  ml_stage();
  if (s_.spr_rounds > 0 && std::isfinite(current_)) spr_stage();
}

// ---------------------------------------------------------------- SPR rounds

uint64_t CompatRun::spr_chain(std::span<const size_t> sites, size_t upper, size_t center, size_t x, double delta,
                              uint64_t max_steps) {
  // The first swap is taken without scoring, since the caller already chose it. Zero is returned
  // only when it throws.
  try {
    nni_swap(tree_, upper, center, x);
  } catch (const Error&) {
    return 0;
  }
  uint64_t steps = 1;
  // Callers pass max_steps >= 1 (spr_len is at least 1); the loop below only stops on max_steps by
  // equality.
  if (max_steps == 1) return 1;
  const auto& N = tree_.nodes;
  for (;;) {
    if (!N[x].parent) return steps;
    const size_t p = *N[x].parent;
    if (!N[p].parent) return steps;
    const size_t g = *N[p].parent;
    if (!N[g].internal() || !N[p].internal()) return steps;
    if (*N[p].left != x && *N[p].right != x) return steps;
    // u is p's sibling under g, so the quartet tests moving x across the edge above p.
    const size_t u = *N[g].left == p ? *N[g].right : *N[g].left;
    const NniQuartet q{g, p, u, *N[p].left, *N[p].right};
    // Rebuilt on the same sites every step, because the previous swap changed the tree.
    const JcSiteCache cache = cache_on(std::vector<size_t>(sites.begin(), sites.end()));
    if (!std::isfinite(cache.total)) return steps;
    const OuterVectors outer = ml_up_pass(cache, tree_, pool_);
    const std::optional<QuartetMove> mv = quartet_nni_me(tree_, cache, outer, q);
    // The chain continues only if the best ME move is to carry x itself one level up with gain >=
    // delta; any other result ends it.
    if (!mv || mv->node != x || !(mv->gain >= delta)) return steps;
    try {
      nni_swap(tree_, g, p, x);
    } catch (const Error&) {
      return steps;
    }
    if (++steps == max_steps) return steps;
  }
}

void CompatRun::spr_stage() {
  // T and B are fixed for the stage, so reassignment seeds depend only on the round number.
  const uint64_t T = accepted_total_, B = s_.seed;
  for (uint64_t r = 0; r < s_.spr_rounds; ++r) {
    if (reassign_round(r)) reassign((r << 29) ^ B ^ T ^ 0x94d049bb133111ebULL);
    MlTree round_backup = tree_;
    const uint64_t budget = r < s_.spr_fullscan ? 0 : s_.spr_edge_budget;
    // s counts swaps applied this round; q counts chain attempts, rising only once candidates
    // exist.
    uint64_t s = 0, q = 0;
    for (;;) {
      const uint64_t seed = (q << 28) ^ s ^ (r << 44) ^ B ^ 0xc2b2ae3d27d4eb4fULL;
      const std::vector<size_t> sites = compat_site_list(m_, s_.spr_sites, seed);
      const JcSiteCache cache = cache_on(sites);
      if (!std::isfinite(cache.total)) break;
      const OuterVectors outer = ml_up_pass(cache, tree_, pool_);
      const std::vector<NniQuartet> edges = nni_candidates(tree_);
      if (edges.empty()) break;
      const std::vector<NniQuartet> selected = select_edges_compat(tree_, edges, budget, cursor_spr_, s_.select);
      size_t k = selected.size();
      if (s_.spr_lowconf_only) {
        const double e = static_cast<double>(selected.size());
        // Example: 512 selected edges with frac 0.35 gives ceil(179.2)=180, so 180 are scored; 100
        // selected gives max(1, 48, 35)=48.
        const uint64_t want = std::max<uint64_t>(
            {uint64_t{1}, s_.spr_edge_min, static_cast<uint64_t>(std::ceil(e * s_.spr_edge_frac))});
        k = std::min<uint64_t>(k, want);
      }
      const std::span<const NniQuartet> scored(selected.data(), k);
      const auto moves = score(cache, outer, scored, selected.size(), Kind::Me);
      const std::vector<Candidate> cands = sorted_candidates(scored, moves, s_.spr_delta_min);
      if (cands.empty()) break;
      ++q;
      std::optional<Candidate> start;
      if (!s_.spr_lowconf_only) {
        start = cands.front();
      } else {
        std::vector<double> margins;
        for (const Candidate& c : cands) margins.push_back(c.mv.margin);
        const double thr = lowconf_threshold(std::move(margins), s_.spr_gap_q, s_.spr_gap_cap);
        for (const Candidate& c : cands)
          if (c.mv.margin <= thr + 1e-12 && c.mv.gain >= s_.spr_lowconf_delta_min) {
            start = c;
            break;
          }
        if (!start && s_.spr_fallback) start = cands.front();
      }
      if (start) {
        MlTree chain_backup = tree_;
        const uint64_t steps =
            spr_chain(sites, start->q.upper, start->q.center, start->mv.node, s_.spr_delta_min, s_.spr_len);
        // Zero steps means the first swap threw. Otherwise the chain stays without a likelihood
        // check until the round ends.
        if (steps == 0)
          tree_ = std::move(chain_backup);
        else
          s += steps;
      }
      // Because q is already at least 1 here, spr_chains=0 still allows one attempt per round.
      if (q >= s_.spr_chains) break;
    }
    // A round with no steps, or one that loses more than spr_drop_tol, ends the stage; in the
    // second case the round's backup is restored first.
    if (s == 0) return;
    const double L = whole();
    if (!std::isfinite(L) || L + s_.spr_drop_tol < current_) {
      tree_ = std::move(round_backup);
      return;
    }
    current_ = L;
  }
}

}  // namespace

// The caller's tree is modified in place; settings are read when the run is constructed.
void ml_compat_pipeline(MlTree& tree, const Alignment& aln, const TreePool& pool) {
  CompatRun run(tree, aln, pool);
  run.run();
}

}  // namespace kp::mltree
