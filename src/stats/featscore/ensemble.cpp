// Impurity-decrease importances of an ensemble of depth-limited trees grown
// on 0/1 feature rows. Nothing is stored of a tree but its (feature, gain)
// splits in node order.
//
// Random draws, one ChaCha12 generator per tree keyed from
// seed ^ (t * 0x9E3779B97F4A7C15): the bootstrap first (n draws of
// uniform_index(0, n), kept in the order drawn), then at every node that
// passes the stop test, in depth-first order (left child before right), its
// candidates when mtry < m: a partial Fisher-Yates shuffle of 0 .. m-1 whose
// step i swaps positions i and uniform_index(i, m), examined in the order
// drawn.
//
// Binary response: a node is a bit mask over the samples, and the bootstrap
// multiplicities are bit planes (sample s drawn w times has bit b of w set in
// plane b), so a count of entries is a sum over planes of 2^b times the
// popcount of mask AND plane (AND feature row, AND positives): exact integers,
// whatever the grouping. Continuous response: a node is a range of the tree's
// entry list (sample indices in bootstrap order, repeats kept), and the left
// sums run over it in that order.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "math/rng.hpp"
#include "stats/featscore/featscore.hpp"

namespace kp::featscore {
namespace {

struct Settings {
  uint64_t trees, max_depth, min_leaf, min_split, mtry;
};

struct Split {
  uint32_t feature;
  double gain;
};

// k times the Gini impurity of q positives among k.
inline double gini_mass(uint64_t k, uint64_t q) {
  if (k == 0 || q == 0 || k == q) return 0.0;
  return 2.0 * static_cast<double>(q) * static_cast<double>(k - q) / static_cast<double>(k);
}
// Sum of squared deviations of k values with sum s and sum of squares ss.
inline double sse_mass(uint64_t k, double s, double ss) {
  if (k == 0) return 0.0;
  return ss - s * s / static_cast<double>(k);
}

inline uint64_t bit_at(const uint64_t* row, uint32_t s) { return (row[s >> 6] >> (s & 63)) & 1; }

// The candidate draw every grower shares: cand <- the node's candidates in
// the order examined (all features in index order when mtry >= m).
class CandidateDraw {
 public:
  CandidateDraw(uint64_t m, uint64_t mtry) : m_(m), mtry_(mtry) {
    if (mtry_ < m_) {
      perm_.resize(m_);
      for (uint64_t f = 0; f < m_; ++f) perm_[f] = static_cast<uint32_t>(f);
      swaps_.resize(mtry_);
    }
    cand.resize(std::min(mtry_, m_));
    if (mtry_ >= m_)
      for (uint64_t f = 0; f < m_; ++f) cand[f] = static_cast<uint32_t>(f);
  }
  void draw(math::ChaCha12Rng& rng) {
    if (mtry_ >= m_) return;
    for (uint64_t i = 0; i < mtry_; ++i) {
      const uint64_t j = rng.uniform_index(i, m_);
      swaps_[i] = static_cast<uint32_t>(j);
      std::swap(perm_[i], perm_[j]);
      cand[i] = perm_[i];
    }
    for (uint64_t i = mtry_; i-- > 0;) std::swap(perm_[i], perm_[swaps_[i]]);  // back to 0 .. m-1
  }
  std::vector<uint32_t> cand;

 private:
  uint64_t m_, mtry_;
  std::vector<uint32_t> perm_, swaps_;
};

// sum over planes b of 2^b * popcount(row[words[k]] & planes[k][b]) for the
// first B planes of each word (all) and the next B (positives). planes holds
// 2B words per listed word. B fixed at compile time up to 4, else a loop of
// up to 32.
template <bool Hw>
inline uint64_t pop(uint64_t x) {
  if constexpr (Hw)
    return static_cast<uint64_t>(__builtin_popcountll(x));
  else
    return static_cast<uint64_t>(std::popcount(x));
}
template <bool Hw, int B>
inline void weighted_counts(const uint64_t* row, const uint32_t* words, const uint64_t* planes, uint64_t k_words,
                            int b_planes, uint64_t& all, uint64_t& pos) {
  constexpr int kMax = B > 0 ? B : 32;
  const int nb = B > 0 ? B : b_planes;
  uint64_t ca[kMax] = {}, cp[kMax] = {};
  for (uint64_t k = 0; k < k_words; ++k) {
    const uint64_t x = row[words[k]];
    const uint64_t* pl = planes + 2 * static_cast<uint64_t>(nb) * k;
    for (int b = 0; b < nb; ++b) {
      ca[b] += pop<Hw>(x & pl[b]);
      cp[b] += pop<Hw>(x & pl[nb + b]);
    }
  }
  all = pos = 0;
  for (int b = 0; b < nb; ++b) {
    all += ca[b] << b;
    pos += cp[b] << b;
  }
}
template <bool Hw>
inline void weighted_counts_any(const uint64_t* r, const uint32_t* w, const uint64_t* p, uint64_t k, int b,
                                uint64_t& a, uint64_t& q) {
  switch (b) {
    case 1: return weighted_counts<Hw, 1>(r, w, p, k, b, a, q);
    case 2: return weighted_counts<Hw, 2>(r, w, p, k, b, a, q);
    case 3: return weighted_counts<Hw, 3>(r, w, p, k, b, a, q);
    case 4: return weighted_counts<Hw, 4>(r, w, p, k, b, a, q);
    default: return weighted_counts<Hw, 0>(r, w, p, k, b, a, q);
  }
}
using CountsFn = void (*)(const uint64_t*, const uint32_t*, const uint64_t*, uint64_t, int, uint64_t&, uint64_t&);
void counts_portable(const uint64_t* r, const uint32_t* w, const uint64_t* p, uint64_t k, int b, uint64_t& a,
                     uint64_t& q) {
  weighted_counts_any<false>(r, w, p, k, b, a, q);
}
__attribute__((target("popcnt"))) void counts_popcnt(const uint64_t* r, const uint32_t* w, const uint64_t* p,
                                                     uint64_t k, int b, uint64_t& a, uint64_t& q) {
  weighted_counts_any<true>(r, w, p, k, b, a, q);
}
cpu::FamilyLevel g_count_level("tree_counts", [](const cpu::Features& f) { return f.popcnt ? 1 : 0; }, 1);

// Binary response. Multiplicities stay below 2^32 (n < 2^32), so at most 32
// planes; a bootstrap rarely needs more than 3 or 4.
class MaskGrower {
 public:
  MaskGrower(const FeatureRows& rows, uint64_t m, uint64_t n, const std::vector<uint64_t>& ybits, const Settings& s)
      : rows_(rows), ybits_(ybits), s_(s), m_(m), n_(n), rw_(rows.row_words), draw_(m, s.mtry),
        counts_(g_count_level.get() >= 1 ? counts_popcnt : counts_portable) {}

  std::vector<Split> grow(uint64_t t, uint64_t seed, bool bootstrap) {
    std::vector<Split> splits;
    math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed ^ (t * 0x9E3779B97F4A7C15ULL));
    // multiplicity planes
    uint64_t max_w = 1;
    if (bootstrap) {
      mult_.assign(n_, 0);
      for (uint64_t i = 0; i < n_; ++i) {
        const uint64_t s = rng.uniform_index(0, n_);
        max_w = std::max<uint64_t>(max_w, ++mult_[s]);
      }
    }
    b_ = static_cast<int>(std::bit_width(max_w));
    planes_.assign(static_cast<size_t>(b_) * rw_, 0);
    std::vector<uint64_t> root(rw_, 0);
    for (uint64_t s = 0; s < n_; ++s) {
      const uint64_t w = bootstrap ? mult_[s] : 1;
      for (int b = 0; b < b_; ++b) planes_[b * rw_ + (s >> 6)] |= ((w >> b) & 1) << (s & 63);
      if (w) root[s >> 6] |= uint64_t{1} << (s & 63);
    }
    struct Node {
      std::vector<uint64_t> mask;
      uint64_t depth;
    };
    std::vector<Node> stack;
    stack.push_back({std::move(root), 0});
    while (!stack.empty()) {
      Node nd = std::move(stack.back());
      stack.pop_back();
      // the node's non-zero words, and its planes there: B of all entries, B of positives
      words_.clear();
      for (uint64_t w = 0; w < rw_; ++w)
        if (nd.mask[w]) words_.push_back(static_cast<uint32_t>(w));
      const uint64_t k_words = words_.size();
      node_planes_.resize(2 * static_cast<size_t>(b_) * k_words);
      uint64_t c = 0, pos = 0;
      for (uint64_t k = 0; k < k_words; ++k) {
        const uint64_t w = words_[k];
        uint64_t* pl = node_planes_.data() + 2 * b_ * k;
        for (int b = 0; b < b_; ++b) {
          pl[b] = nd.mask[w] & planes_[b * rw_ + w];
          pl[b_ + b] = pl[b] & ybits_[w];
          c += static_cast<uint64_t>(std::popcount(pl[b])) << b;
          pos += static_cast<uint64_t>(std::popcount(pl[b_ + b])) << b;
        }
      }
      if (c < s_.min_split || nd.depth >= s_.max_depth) continue;
      draw_.draw(rng);
      if (pos == 0 || pos == c) continue;  // a pure node: every gain is 0
      const double parent = gini_mass(c, pos);
      bool found = false;
      double best_gain = 0.0;
      uint32_t best_f = 0;
      for (uint32_t f : draw_.cand) {
        uint64_t c_r, pos_r;
        counts_(rows_.row(f), words_.data(), node_planes_.data(), k_words, b_, c_r, pos_r);
        const uint64_t c_l = c - c_r, pos_l = pos - pos_r;
        if (c_l < s_.min_leaf || c_r < s_.min_leaf) continue;
        const double g = parent - gini_mass(c_l, pos_l) - gini_mass(c_r, pos_r);
        if (g > 0.0 && std::isfinite(g) && (!found || g > best_gain)) {
          found = true;
          best_gain = g;
          best_f = f;
        }
      }
      if (!found) continue;
      splits.push_back({best_f, best_gain});
      const uint64_t* row = rows_.row(best_f);
      std::vector<uint64_t> right(rw_);
      for (uint64_t w = 0; w < rw_; ++w) {
        right[w] = nd.mask[w] & row[w];
        nd.mask[w] &= ~row[w];
      }
      stack.push_back({std::move(right), nd.depth + 1});
      stack.push_back({std::move(nd.mask), nd.depth + 1});
    }
    return splits;
  }

 private:
  const FeatureRows& rows_;
  const std::vector<uint64_t>& ybits_;
  Settings s_;
  uint64_t m_, n_, rw_;
  CandidateDraw draw_;
  CountsFn counts_;
  int b_ = 1;
  std::vector<uint32_t> mult_, words_;  // multiplicity per sample; a node's non-zero words
  std::vector<uint64_t> planes_, node_planes_;
};

// Continuous response.
class TreeGrower {
 public:
  TreeGrower(const FeatureRows& rows, uint64_t m, uint64_t n, std::span<const double> y, const Settings& s)
      : rows_(rows), y_(y), s_(s), m_(m), n_(n), draw_(m, s.mtry) {}

  std::vector<Split> grow(uint64_t t, uint64_t seed, bool bootstrap) {
    std::vector<Split> splits;
    if (n_ == 0 || m_ == 0) return splits;
    math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed ^ (t * 0x9E3779B97F4A7C15ULL));
    std::vector<uint32_t> list(n_);
    if (bootstrap)
      for (uint64_t i = 0; i < n_; ++i) list[i] = static_cast<uint32_t>(rng.uniform_index(0, n_));
    else
      for (uint64_t i = 0; i < n_; ++i) list[i] = static_cast<uint32_t>(i);
    entries_ = std::move(list);
    tmp_.resize(n_);
    ys_.resize(n_);
    yys_.resize(n_);
    ytmp_.resize(n_);
    yytmp_.resize(n_);
    for (uint64_t i = 0; i < n_; ++i) {
      ys_[i] = y_[entries_[i]];
      yys_[i] = ys_[i] * ys_[i];
    }

    struct Node {
      uint64_t lo, hi, depth;
    };
    std::vector<Node> stack{{0, n_, 0}};
    while (!stack.empty()) {
      const Node nd = stack.back();
      stack.pop_back();
      const uint64_t c = nd.hi - nd.lo;
      if (c < s_.min_split || nd.depth >= s_.max_depth) continue;
      draw_.draw(rng);
      uint64_t best_f = 0, best_left = 0;
      double best_gain = 0.0;
      if (!best_continuous(nd.lo, nd.hi, best_f, best_gain, best_left)) continue;
      splits.push_back({static_cast<uint32_t>(best_f), best_gain});
      partition_continuous(nd.lo, nd.hi, rows_.row(best_f));
      const uint64_t mid = nd.lo + best_left;
      stack.push_back({mid, nd.hi, nd.depth + 1});
      stack.push_back({nd.lo, mid, nd.depth + 1});
    }
    return splits;
  }

 private:
  // The rows are read at random sample positions: ask for the whole next
  // row while the current one is counted (a matrix larger than the caches
  // otherwise stalls on every line).
  void prefetch_row(uint32_t f) const {
    const uint64_t* row = rows_.row(f);
    for (uint64_t off = 0; off < rows_.row_words; off += 8) __builtin_prefetch(row + off);
  }

  bool best_continuous(uint64_t lo, uint64_t hi, uint64_t& best_f, double& best_gain, uint64_t& best_left) const {
    const uint64_t c = hi - lo;
    double sy = 0.0, syy = 0.0;
    for (uint64_t i = lo; i < hi; ++i) {
      sy += ys_[i];
      syy += yys_[i];
    }
    const double parent = sse_mass(c, sy, syy);
    const uint32_t* e = entries_.data();
    bool found = false;
    prefetch_row(draw_.cand[0]);
    for (size_t k = 0; k < draw_.cand.size(); ++k) {
      const uint32_t f = draw_.cand[k];
      if (k + 1 < draw_.cand.size()) prefetch_row(draw_.cand[k + 1]);
      const uint64_t* row = rows_.row(f);
      double syl = 0.0, syyl = 0.0;
      uint64_t c_r = 0;
      for (uint64_t i = lo; i < hi; ++i) {
        const uint64_t b = bit_at(row, e[i]);
        c_r += b;
        syl += b ? 0.0 : ys_[i];
        syyl += b ? 0.0 : yys_[i];
      }
      const uint64_t c_l = c - c_r;
      if (c_l < s_.min_leaf || c_r < s_.min_leaf) continue;
      const double g = parent - sse_mass(c_l, syl, syyl) - sse_mass(c_r, sy - syl, syy - syyl);
      if (g > 0.0 && std::isfinite(g) && (!found || g > best_gain)) {
        found = true;
        best_gain = g;
        best_f = f;
        best_left = c_l;
      }
    }
    return found;
  }

  void partition_continuous(uint64_t lo, uint64_t hi, const uint64_t* row) {
    uint64_t w = lo, r = 0;
    for (uint64_t i = lo; i < hi; ++i) {
      const uint32_t s = entries_[i];
      if (bit_at(row, s)) {
        tmp_[r] = s;
        ytmp_[r] = ys_[i];
        yytmp_[r] = yys_[i];
        ++r;
      } else {
        entries_[w] = s;
        ys_[w] = ys_[i];
        yys_[w] = yys_[i];
        ++w;
      }
    }
    for (uint64_t k = 0; k < r; ++k) {
      entries_[w + k] = tmp_[k];
      ys_[w + k] = ytmp_[k];
      yys_[w + k] = yytmp_[k];
    }
  }

  const FeatureRows& rows_;
  std::span<const double> y_;
  Settings s_;
  uint64_t m_, n_;
  CandidateDraw draw_;
  std::vector<uint32_t> entries_, tmp_;
  std::vector<double> ys_, yys_, ytmp_, yytmp_;
};

constexpr uint64_t kTreesPerRun = 8;

}  // namespace

uint64_t ensemble_mtry(uint64_t m, double f) {
  if (m <= 1) return 1;
  const double md = static_cast<double>(m);
  double r;
  if (f > 0.0 && f < 1.0)
    r = std::round(f * md);
  else if (f >= 1.0 && std::isfinite(f))
    r = std::round(f);
  else
    r = std::round(std::sqrt(md));
  if (!(r >= 1.0)) return 1;  // 0, negative or NaN
  if (r >= md) return m;
  return static_cast<uint64_t>(r);
}

std::vector<double> tree_ensemble_importance(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                                             const EnsembleParams& params) {
  const uint64_t m = rows.n_features, n = rows.n_samples;
  std::vector<double> total(m, 0.0);
  if (m == 0 || n == 0) return total;
  KP_CHECK(y.size() == n, "tree ensemble: y length differs from the sample count");
  KP_CHECK(n <= 0xffffffffULL && m <= 0xffffffffULL, "tree ensemble: more than 2^32 samples or features");
  Settings s;
  s.trees = std::max<uint64_t>(params.n_estimators, 1);
  s.max_depth = std::max<uint64_t>(params.max_depth, 1);
  s.min_leaf = std::max<uint64_t>(params.min_samples_leaf, 1);
  const uint64_t twice_leaf = s.min_leaf > UINT64_MAX / 2 ? UINT64_MAX : 2 * s.min_leaf;
  s.min_split = std::max({params.min_samples_split, twice_leaf, uint64_t{2}});
  s.mtry = ensemble_mtry(m, params.feature_subsample);

  // Trees in batches of whole runs, grown in parallel; the sums follow the
  // fixed grouping whatever the pool's size.
  const uint64_t batch = 64 * kTreesPerRun;
  std::vector<std::vector<Split>> splits;
  std::vector<double> tree_imp(m, 0.0), run_imp(m, 0.0);
  std::vector<uint32_t> tree_touched, run_touched;
  std::vector<uint8_t> in_tree(m, 0), in_run(m, 0);
  std::vector<uint64_t> ybits(rows.row_words, 0);
  for (uint64_t i = 0; i < n; ++i) ybits[i >> 6] |= static_cast<uint64_t>(y[i] > 0.5) << (i & 63);
  const Parallel par(0);
  for (uint64_t t0 = 0; t0 < s.trees; t0 += batch) {
    const uint64_t nb = std::min(batch, s.trees - t0);
    splits.assign(nb, {});
    par.run([&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, nb, 1), [&](const tbb::blocked_range<uint64_t>& r) {
        if (kind == ResponseKind::Binary) {
          MaskGrower g(rows, m, n, ybits, s);
          for (uint64_t k = r.begin(); k < r.end(); ++k) splits[k] = g.grow(t0 + k, params.seed, params.bootstrap);
        } else {
          TreeGrower g(rows, m, n, y, s);
          for (uint64_t k = r.begin(); k < r.end(); ++k) splits[k] = g.grow(t0 + k, params.seed, params.bootstrap);
        }
      });
    });
    for (uint64_t k = 0; k < nb; ++k) {
      for (const Split& sp : splits[k]) {
        if (!in_tree[sp.feature]) {
          in_tree[sp.feature] = 1;
          tree_touched.push_back(sp.feature);
        }
        tree_imp[sp.feature] += sp.gain;
      }
      for (uint32_t f : tree_touched) {
        if (!in_run[f]) {
          in_run[f] = 1;
          run_touched.push_back(f);
        }
        run_imp[f] += tree_imp[f];
        tree_imp[f] = 0.0;
        in_tree[f] = 0;
      }
      tree_touched.clear();
      const uint64_t t = t0 + k;
      if ((t + 1) % kTreesPerRun == 0 || t + 1 == s.trees) {
        for (uint32_t f : run_touched) {
          total[f] += run_imp[f];
          run_imp[f] = 0.0;
          in_run[f] = 0;
        }
        run_touched.clear();
      }
    }
  }
  double sum = 0.0;
  for (double v : total) sum += v;
  if (sum > 0.0 && std::isfinite(sum))
    for (double& v : total) v /= sum;
  return total;
}

}  // namespace kp::featscore
