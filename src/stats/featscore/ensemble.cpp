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
// A node is a range of the tree's entry list (sample indices, repeats kept).
// For a binary response the range holds its positive entries first and then
// its negatives (counts do not depend on the order inside a node); for a
// continuous one it keeps the order of the bootstrap list, and the left sums
// run over it in that order.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/common.hpp"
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

// Set bits of row at positions idx[i], i in [0, len). Four independent counters.
inline uint64_t gather_count(const uint64_t* row, const uint32_t* idx, uint64_t len) {
  uint64_t a = 0, b = 0, c = 0, d = 0, i = 0;
  for (; i + 4 <= len; i += 4) {
    a += bit_at(row, idx[i]);
    b += bit_at(row, idx[i + 1]);
    c += bit_at(row, idx[i + 2]);
    d += bit_at(row, idx[i + 3]);
  }
  for (; i < len; ++i) a += bit_at(row, idx[i]);
  return a + b + c + d;
}

// The feature rows one bit per sample (sample s at bit s % 64 of word s / 64):
// an eighth of the bytes, so that the rows a tree reads at random sample
// positions stay in the caches.
struct BitRows {
  std::vector<uint64_t> words;
  uint64_t row_words = 0;
  const uint64_t* row(uint64_t f) const { return words.data() + f * row_words; }
};

BitRows pack_rows(const FeatureRows& rows) {
  BitRows b;
  b.row_words = (rows.n_samples + 63) / 64;
  b.words.assign(rows.n_features * b.row_words, 0);
  for (uint64_t f = 0; f < rows.n_features; ++f) {
    const uint8_t* r = rows.row(f);
    uint64_t* w = b.words.data() + f * b.row_words;
    uint64_t s = 0;
    for (; s + 8 <= rows.n_samples; s += 8) {
      uint64_t v;  // eight 0/1 bytes; the product gathers byte k into bit 56 + k
      std::memcpy(&v, r + s, 8);
      w[s >> 6] |= ((v * 0x0102040810204080ULL) >> 56) << (s & 63);
    }
    for (; s < rows.n_samples; ++s) w[s >> 6] |= static_cast<uint64_t>(r[s] & 1) << (s & 63);
  }
  return b;
}

class TreeGrower {
 public:
  TreeGrower(const BitRows& rows, uint64_t m, uint64_t n, std::span<const double> y, ResponseKind kind,
             const Settings& s)
      : rows_(rows), y_(y), binary_(kind == ResponseKind::Binary), s_(s), m_(m), n_(n) {}

  std::vector<Split> grow(uint64_t t, uint64_t seed, bool bootstrap) {
    std::vector<Split> splits;
    if (n_ == 0 || m_ == 0) return splits;
    math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed ^ (t * 0x9E3779B97F4A7C15ULL));
    std::vector<uint32_t> list(n_);
    if (bootstrap)
      for (uint64_t i = 0; i < n_; ++i) list[i] = static_cast<uint32_t>(rng.uniform_index(0, n_));
    else
      for (uint64_t i = 0; i < n_; ++i) list[i] = static_cast<uint32_t>(i);
    entries_.resize(n_);
    tmp_.resize(n_);
    uint64_t root_pos = 0;
    if (binary_) {
      // positives first, then negatives (binary y is exactly 0 or 1)
      uint64_t neg = 0;
      for (uint32_t s : list)
        if (y_[s] > 0.5) entries_[root_pos++] = s;
        else tmp_[neg++] = s;
      std::copy(tmp_.begin(), tmp_.begin() + static_cast<std::ptrdiff_t>(neg),
                entries_.begin() + static_cast<std::ptrdiff_t>(root_pos));
    } else {
      entries_ = std::move(list);
      ys_.resize(n_);
      yys_.resize(n_);
      ytmp_.resize(n_);
      yytmp_.resize(n_);
      for (uint64_t i = 0; i < n_; ++i) {
        ys_[i] = y_[entries_[i]];
        yys_[i] = ys_[i] * ys_[i];
      }
    }
    if (s_.mtry < m_) {
      perm_.resize(m_);
      for (uint64_t f = 0; f < m_; ++f) perm_[f] = static_cast<uint32_t>(f);
    }
    cand_.resize(std::min(s_.mtry, m_));

    struct Node {
      uint64_t lo, hi, pos, depth;
    };
    std::vector<Node> stack{{0, n_, root_pos, 0}};
    while (!stack.empty()) {
      const Node nd = stack.back();
      stack.pop_back();
      const uint64_t c = nd.hi - nd.lo;
      if (c < s_.min_split || nd.depth >= s_.max_depth) continue;
      draw_candidates(rng);
      uint64_t best_f = 0, best_left = 0, best_left_pos = 0;
      double best_gain = 0.0;
      bool found = false;
      if (binary_)
        found = best_binary(nd.lo, nd.hi, nd.pos, best_f, best_gain, best_left, best_left_pos);
      else
        found = best_continuous(nd.lo, nd.hi, best_f, best_gain, best_left);
      if (!found) continue;
      splits.push_back({static_cast<uint32_t>(best_f), best_gain});
      const uint64_t* row = rows_.row(best_f);
      if (binary_)
        partition_binary(nd.lo, nd.hi, nd.pos, row);
      else
        partition_continuous(nd.lo, nd.hi, row);
      const uint64_t mid = nd.lo + best_left;
      stack.push_back({mid, nd.hi, nd.pos - best_left_pos, nd.depth + 1});
      stack.push_back({nd.lo, mid, best_left_pos, nd.depth + 1});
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

  // cand_ <- the node's candidates in the order examined.
  void draw_candidates(math::ChaCha12Rng& rng) {
    if (s_.mtry >= m_) {
      for (uint64_t f = 0; f < m_; ++f) cand_[f] = static_cast<uint32_t>(f);
      return;
    }
    const uint64_t k = s_.mtry;
    swaps_.resize(k);
    for (uint64_t i = 0; i < k; ++i) {
      const uint64_t j = rng.uniform_index(i, m_);
      swaps_[i] = static_cast<uint32_t>(j);
      std::swap(perm_[i], perm_[j]);
      cand_[i] = perm_[i];
    }
    for (uint64_t i = k; i-- > 0;) std::swap(perm_[i], perm_[swaps_[i]]);  // back to 0 .. m-1
  }

  bool best_binary(uint64_t lo, uint64_t hi, uint64_t pos, uint64_t& best_f, double& best_gain, uint64_t& best_left,
                   uint64_t& best_left_pos) const {
    const uint64_t c = hi - lo;
    if (pos == 0 || pos == c) return false;  // a pure node: every gain is 0
    const double parent = gini_mass(c, pos);
    const uint32_t* ep = entries_.data() + lo;
    const uint32_t* en = ep + pos;
    const uint64_t neg = c - pos;
    bool found = false;
    prefetch_row(cand_[0]);
    for (size_t k = 0; k < cand_.size(); ++k) {
      const uint32_t f = cand_[k];
      if (k + 1 < cand_.size()) prefetch_row(cand_[k + 1]);
      const uint64_t* row = rows_.row(f);
      const uint64_t pos_r = gather_count(row, ep, pos);
      const uint64_t c_r = pos_r + gather_count(row, en, neg);
      const uint64_t c_l = c - c_r, pos_l = pos - pos_r;
      if (c_l < s_.min_leaf || c_r < s_.min_leaf) continue;
      const double g = parent - gini_mass(c_l, pos_l) - gini_mass(c_r, pos_r);
      if (g > 0.0 && std::isfinite(g) && (!found || g > best_gain)) {
        found = true;
        best_gain = g;
        best_f = f;
        best_left = c_l;
        best_left_pos = pos_l;
      }
    }
    return found;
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
    prefetch_row(cand_[0]);
    for (size_t k = 0; k < cand_.size(); ++k) {
      const uint32_t f = cand_[k];
      if (k + 1 < cand_.size()) prefetch_row(cand_[k + 1]);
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

  // [pos-left | neg-left | pos-right | neg-right], each in its former order.
  void partition_binary(uint64_t lo, uint64_t hi, uint64_t pos, const uint64_t* row) {
    uint64_t w = lo, r = 0;
    uint64_t nr_pos = 0;
    for (uint64_t i = lo; i < lo + pos; ++i) {
      const uint32_t s = entries_[i];
      if (bit_at(row, s)) {
        tmp_[r++] = s;
        ++nr_pos;
      } else {
        entries_[w++] = s;
      }
    }
    for (uint64_t i = lo + pos; i < hi; ++i) {
      const uint32_t s = entries_[i];
      if (bit_at(row, s))
        tmp_[r++] = s;
      else
        entries_[w++] = s;
    }
    std::copy(tmp_.begin(), tmp_.begin() + static_cast<std::ptrdiff_t>(r), entries_.begin() + static_cast<std::ptrdiff_t>(w));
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

  const BitRows& rows_;
  std::span<const double> y_;
  bool binary_;
  Settings s_;
  uint64_t m_, n_;
  std::vector<uint32_t> entries_, tmp_, perm_, swaps_, cand_;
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
  const BitRows bits = pack_rows(rows);
  const Parallel par(0);
  for (uint64_t t0 = 0; t0 < s.trees; t0 += batch) {
    const uint64_t nb = std::min(batch, s.trees - t0);
    splits.assign(nb, {});
    par.run([&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, nb, 1), [&](const tbb::blocked_range<uint64_t>& r) {
        TreeGrower g(bits, m, n, y, kind, s);
        for (uint64_t k = r.begin(); k < r.end(); ++k) splits[k] = g.grow(t0 + k, params.seed, params.bootstrap);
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
