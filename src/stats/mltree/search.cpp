// The ML search: a neighbour-joining start tree on p-distances (or JC69 ones
// in the compat mode), then NNI iterations scored on quick sites against a
// partial-likelihood cache, verified with the full likelihood and followed
// by local branch-length passes that must keep the gain. Also the two site
// subset rules (even grid, seeded strata) and the candidate budget.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "math/rng.hpp"
#include "stats/mltree/mltree.hpp"
#include "stats/tree/nj_internal.hpp"

namespace kp::mltree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void value_error(const char* msg) { fail(ErrKind::Value, msg); }

inline double positive_or_zero(double v) { return (std::isfinite(v) && v > 0.0) ? v : 0.0; }

// f64 keys that order like the IEEE total order (-NaN < -inf < ... < -0 < +0
// < ... < +inf < +NaN) when compared as signed integers.
inline int64_t total_order_key(double x) {
  int64_t k;
  std::memcpy(&k, &x, sizeof k);
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

// Start distances: raw p (1.0 for pairs without enough overlap), mirrored.
tree::SquareMatrix p_distance_matrix(const Alignment& aln, uint64_t min_overlap, const TreePool& pool) {
  const std::vector<tree::TaxonProfile> prof = tree::build_taxon_profiles(aln, pool);
  const size_t n = prof.size();
  tree::SquareMatrix d;
  d.n = n;
  d.v.assign(n * n, 0.0);
  pool.for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t j = i + 1; j < n; ++j) {
        const auto pd = tree::pdistance_bitplanes(prof[i], prof[j], min_overlap);
        d.at(i, j) = pd ? pd->p : 1.0;
      }
  });
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) d.at(j, i) = d.at(i, j);
  return d;
}

struct Join {
  size_t left, right;
  double left_len, right_len;
};

// Neighbour joining with row sums recomputed at every join, on the active
// block kept in active-list order (a join squeezes its pair out and appends
// the new node last, so positions keep increasing node order and the first
// smallest Q by position is the pair with the smaller i, then j). Row sums,
// the Q search and the squeeze run in the call's pool when it has one.
std::vector<Join> start_joins(tree::SquareMatrix& D, const TreePool& pool) {
  const size_t n = D.n;
  std::vector<double*> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = D.v.data() + i * n;
  std::vector<size_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  std::vector<Join> joins;
  joins.reserve(n);
  std::vector<double> R(n), x(n);
  size_t m = n;
  while (m > 2) {
    tree::detail::row_sums(rows, m, R.data(), pool);
    const double rm2 = static_cast<double>(m) - 2.0;
    const tree::detail::PairBest best = tree::detail::min_q_search(rows, m, R.data(), rm2, pool);
    const size_t a = best.p, b = best.q;
    const double d = rows[a][b];
    const double li = (R[a] - R[b]) / (2.0 * std::max(rm2, 1.0)) + d / 2.0;
    const double lj = d - li;
    const size_t k = n + joins.size();  // the new node's arena index
    joins.push_back(Join{ids[a], ids[b], positive_or_zero(li), positive_or_zero(lj)});
    size_t w = 0;
    for (size_t u = 0; u < m; ++u)
      if (u != a && u != b) x[w++] = positive_or_zero((rows[a][u] + rows[b][u] - d) / 2.0);
    tree::detail::compact_join(rows, ids, m, a, b, x.data(), k, pool);
    --m;
  }
  if (m != 2) value_error("NJ initializer failed to end with exactly 2 active nodes");
  const double h = positive_or_zero(rows[0][1] / 2.0);
  joins.push_back(Join{ids[0], ids[1], h, h});
  return joins;
}

inline double ml_length(double v) {
  if (!std::isfinite(v)) return 1e-8;
  return v < 1e-8 ? 1e-8 : v;
}

// The arena of joins as an MlTree: node positions kept, leaves named and
// indexed by sample, lengths raised to 1e-8, root last.
MlTree to_ml_tree(const std::vector<Join>& joins, const std::vector<std::string>& ids, size_t n) {
  const size_t count = n + joins.size();
  MlTree t;
  t.nodes.resize(count);
  t.root = count - 1;
  std::vector<bool> seen(count, false);
  struct Entry {
    std::optional<size_t> parent;
    size_t node;
    double length;
  };
  std::vector<Entry> stack{{std::nullopt, t.root, 0.0}};
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    if (e.node >= count) value_error("tree conversion encountered invalid node id");
    if (seen[e.node]) value_error("tree conversion detected repeated node visit");
    seen[e.node] = true;
    MlNode& nd = t.nodes[e.node];
    nd.parent = e.parent;
    nd.branch_length = e.parent ? ml_length(e.length) : 0.0;
    if (e.node >= n) {
      const Join& j = joins[e.node - n];
      nd.left = j.left;
      nd.right = j.right;
      stack.push_back({e.node, j.left, j.left_len});
      stack.push_back({e.node, j.right, j.right_len});
    } else {
      nd.name = ids[e.node];
      nd.sample_index = e.node;
    }
  }
  return t;
}

struct SearchSettings {
  uint64_t quick_sites, max_iter, edge_budget, verify_k, stall_limit, recheck_every, blen_passes;
  double min_improve;
  bool exact, full_recheck, blen_reuse;
};

SearchSettings read_settings(bool exact) {
  auto at_least_one = [](uint64_t v) { return v == 0 ? uint64_t{1} : v; };
  auto min_gain = [](double v) { return v <= 0.0 ? 0.0 : v; };  // NaN stays NaN: nothing passes
  SearchSettings s{};
  s.exact = exact;
  if (exact) {
    s.quick_sites = tree::tree_env_u64("KELPRA_ML_QUICK_SITES_EXACT", 4096);
    s.max_iter = at_least_one(tree::tree_env_u64("KELPRA_ML_EXACT_MAX_ITER", 12));
    s.edge_budget = at_least_one(tree::tree_env_u64("KELPRA_ML_EXACT_EDGE_BUDGET", 384));
    s.min_improve = min_gain(tree::tree_env_f64("KELPRA_ML_EXACT_MIN_IMPROVE", 1e-6));
    s.verify_k = at_least_one(tree::tree_env_u64("KELPRA_ML_EXACT_VERIFY_TOPK", 5));
    s.stall_limit = at_least_one(tree::tree_env_u64("KELPRA_ML_EXACT_STALL_LIMIT", 2));
    s.full_recheck = tree::tree_env_bool("KELPRA_ML_EXACT_FULL_RECHECK", true);
    s.recheck_every = at_least_one(tree::tree_env_u64("KELPRA_ML_EXACT_FULL_RECHECK_EVERY", 1));
    s.blen_passes = tree::tree_env_u64("KELPRA_ML_LOCAL_BLEN_PASSES_EXACT", 2);
  } else {
    s.quick_sites = tree::tree_env_u64("KELPRA_ML_QUICK_SITES_APPROX", 512);
    s.max_iter = at_least_one(tree::tree_env_u64("KELPRA_ML_APPROX_MAX_ITER", 4));
    s.edge_budget = at_least_one(tree::tree_env_u64("KELPRA_ML_APPROX_EDGE_BUDGET", 96));
    s.min_improve = min_gain(tree::tree_env_f64("KELPRA_ML_APPROX_MIN_IMPROVE", 1e-5));
    // Read for symmetry with the exact mode; this mode always verifies its
    // best move alone.
    (void)tree::tree_env_u64("KELPRA_ML_APPROX_VERIFY_TOPK", 1);
    s.verify_k = 1;
    s.stall_limit = 1;
    s.full_recheck = false;
    s.recheck_every = 1;
    s.blen_passes = tree::tree_env_u64("KELPRA_ML_LOCAL_BLEN_PASSES_APPROX", 1);
  }
  s.blen_reuse = tree::tree_env_bool("KELPRA_ML_LOCAL_BLEN_REUSE", true);
  return s;
}

uint64_t loglik_par_min() { return tree::tree_env_u64("KELPRA_ML_LOGLIK_PAR_MIN_SITES", 16384); }

struct NniMove {
  size_t upper, center, sibling, moved;
  double score;
};

void nni_search(MlTree& tree, const Alignment& aln, const SearchSettings& st, const TreePool& pool) {
  const size_t m = static_cast<size_t>(aln.dim(1));
  std::vector<size_t> all(m);
  for (size_t k = 0; k < m; ++k) all[k] = k;
  const std::vector<size_t> quick = quick_site_grid(m, st.quick_sites);
  double L = ml_loglik(tree, aln, all, pool);
  if (!std::isfinite(L)) return;
  SlotMap slots = make_slot_map(tree);
  CacheEvalScratch scratch;
  uint64_t stall = 0;
  std::vector<size_t> affected;
  for (uint64_t t = 0; t < st.max_iter; ++t) {
    const double T = L + st.min_improve;
    // The quick-site cache is dropped once the moves are scored, before the
    // branch-length passes build their own.
    std::optional<JcSiteCache> held(ml_build_cache(tree, aln, quick, pool));
    const JcSiteCache& cache = *held;
    if (!std::isfinite(cache.total)) return;
    const std::vector<NniQuartet> cands = nni_candidates(tree);
    if (cands.empty()) return;
    const std::vector<NniQuartet> selected = select_edge_budget(tree, cands, st.edge_budget);
    std::vector<NniMove> moves;
    for (const NniQuartet& q : selected) {
      for (size_t x : {q.left, q.right}) {
        nni_swap(tree, q.upper, q.center, x);
        affected.clear();
        affected.push_back(q.center);
        affected.push_back(q.upper);
        for (size_t a : ancestor_path(tree, q.upper)) affected.push_back(a);
        const double score = ml_cache_eval(tree, cache, affected, slots, scratch, pool);
        nni_swap(tree, q.upper, q.center, q.sibling);
        if (std::isfinite(score) && score > cache.total + 1e-12)
          moves.push_back(NniMove{q.upper, q.center, q.sibling, x, score});
      }
    }
    held.reset();
    bool failed = moves.empty();
    if (!failed) {
      std::stable_sort(moves.begin(), moves.end(), [](const NniMove& a, const NniMove& b) {
        return total_order_key(a.score) > total_order_key(b.score);
      });
      const bool recheck = st.exact && st.full_recheck && t % st.recheck_every == 0;
      const size_t verify = recheck ? std::min<uint64_t>(moves.size(), st.verify_k) : 1;
      // The full likelihoods of the verify list do not depend on each other:
      // with a pool they are computed side by side on copies of the tree
      // (each one the same serial sum), then judged in list order.
      std::vector<double> full(verify);
      if (pool.serial() || verify < 2 || all.size() >= loglik_par_min()) {
        for (size_t k = 0; k < verify; ++k) {
          const NniMove& mv = moves[k];
          nni_swap(tree, mv.upper, mv.center, mv.moved);
          full[k] = ml_loglik(tree, aln, all, pool);
          nni_swap(tree, mv.upper, mv.center, mv.sibling);
        }
      } else {
        std::vector<MlTree> copies(verify, tree);
        for (size_t k = 0; k < verify; ++k) nni_swap(copies[k], moves[k].upper, moves[k].center, moves[k].moved);
        const TreePool serial;
        pool.for_range(verify, [&](size_t b, size_t e) {
          for (size_t k = b; k < e; ++k) full[k] = ml_loglik(copies[k], aln, all, serial);
        });
      }
      double B = L;
      std::optional<NniMove> chosen;
      for (size_t k = 0; k < verify; ++k) {
        const double F = full[k];
        if (std::isfinite(F) && F > B + st.min_improve) chosen = moves[k], B = F;
      }
      if (!chosen) {
        failed = true;
      } else {
        MlTree backup = tree;
        nni_swap(tree, chosen->upper, chosen->center, chosen->moved);
        const std::vector<size_t> touched =
            nni_touched_nodes(tree, chosen->upper, chosen->center, chosen->sibling, chosen->moved);
        if (st.blen_reuse)
          local_branch_lengths_reuse(tree, aln, quick, touched, st.blen_passes, pool);
        else
          local_branch_lengths(tree, aln, quick, touched, st.blen_passes, pool);
        const double L2 = ml_loglik(tree, aln, all, pool);
        if (std::isfinite(L2) && L2 > T) {
          L = L2;
          stall = 0;
        } else {
          tree = std::move(backup);
          failed = true;
        }
      }
    }
    if (failed) {
      ++stall;
      if (!st.exact || stall >= st.stall_limit) return;
    }
  }
}

}  // namespace

std::vector<size_t> quick_site_grid(size_t m, size_t q) {
  std::vector<size_t> out;
  if (q == 0 || q >= m) {
    out.resize(m);
    for (size_t k = 0; k < m; ++k) out[k] = k;
    return out;
  }
  out.reserve(q + 1);
  for (size_t j = 0; j < q; ++j)
    out.push_back(static_cast<size_t>(static_cast<unsigned __int128>(j) * m / q));
  out.push_back(m - 1);
  return out;
}

std::vector<size_t> draw_site_subset(size_t m, size_t k, uint64_t seed) {
  std::vector<size_t> out;
  if (k >= m) {
    out.resize(m);
    for (size_t s = 0; s < m; ++s) out[s] = s;
    return out;
  }
  if (k == 0) return out;
  math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed);
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    const auto lo = static_cast<uint64_t>(static_cast<unsigned __int128>(i) * m / k);
    const auto hi = static_cast<uint64_t>(static_cast<unsigned __int128>(i + 1) * m / k);
    out.push_back(lo + 1 < hi ? rng.uniform_index(lo, hi) : lo);
  }
  return out;
}

std::vector<NniQuartet> select_edge_budget(const MlTree& tree, const std::vector<NniQuartet>& candidates,
                                           uint64_t budget) {
  if (budget >= candidates.size()) return candidates;
  std::vector<size_t> pos(candidates.size());
  for (size_t k = 0; k < pos.size(); ++k) pos[k] = k;
  std::vector<int64_t> key(candidates.size());
  for (size_t k = 0; k < key.size(); ++k) key[k] = total_order_key(tree.nodes[candidates[k].center].branch_length);
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  std::vector<NniQuartet> out;
  out.reserve(budget);
  for (size_t k = 0; k < budget; ++k) out.push_back(candidates[pos[k]]);
  return out;
}

MlTree ml_start_tree(const Alignment& aln, const std::vector<std::string>& sample_ids, size_t n,
                     uint64_t min_overlap, const TreePool& pool, bool jc) {
  if (n < 2) value_error("need at least 2 samples for NJ initializer");
  KP_CHECK(static_cast<uint64_t>(aln.dim(0)) == n && sample_ids.size() == n, "start tree: rows, ids and n differ");
  tree::SquareMatrix D = jc ? tree::jc_distance_rows(aln, min_overlap, pool)
                            : p_distance_matrix(aln, min_overlap, pool);
  return to_ml_tree(start_joins(D, pool), sample_ids, n);
}

MlTree ml_search(const Alignment& aln, const std::vector<std::string>& sample_ids, size_t n, uint64_t min_overlap,
                 const TreePool& pool, const std::string& ml_mode) {
  const uint64_t small = std::max<uint64_t>(tree::tree_env_u64("KELPRA_ML_COMPAT_JC_INIT_SMALL_TAXA", 256), 2);
  const bool compat = ml_mode == "compat";
  const bool jc = compat && tree::tree_env_bool("KELPRA_ML_COMPAT_JC_INIT", n <= small);
  MlTree tree = ml_start_tree(aln, sample_ids, n, min_overlap, pool, jc);
  if (n < 4) return tree;
  if (compat) {
    ml_compat_pipeline(tree, aln, pool);
    return tree;
  }
  if (aln.dim(1) == 0) return tree;
  nni_search(tree, aln, read_settings(ml_mode == "exact"), pool);
  return tree;
}

}  // namespace kp::mltree
