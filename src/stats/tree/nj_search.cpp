// Pair searches of the approximate full-matrix families: top-hits lists and
// the RapidNJ pruned search with its candidate heap.
//
// Both keep per-node state indexed by arena id; `pos` maps an active id to
// its position in the current block.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <queue>

#include "stats/tree/nj_internal.hpp"
#include "stats/tree/rapid.hpp"

namespace kp::tree::detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Node id -> block position (kNone when inactive), refreshed after each join.
struct Positions {
  std::vector<size_t> pos;
  void refresh(const NjStore& st) {
    const std::vector<size_t>& ids = st.ids();
    for (size_t r = 0; r < st.m(); ++r) {
      if (ids[r] >= pos.size()) pos.resize(ids[r] + 1, kNone);
      pos[ids[r]] = r;
    }
  }
  void drop(size_t id) { pos[id] = kNone; }
  bool active(size_t id) const { return id < pos.size() && pos[id] != kNone; }
};

// ---------------------------------------------------------------- top hits

// A list entry: the node and its distance to the list's owner (which never
// changes while both exist). Lists stay sorted by ascending distance.
struct Hit {
  double d;
  size_t id;
};

class TopHitsSearch final : public PairSearch {
 public:
  explicit TopHitsSearch(uint64_t k) : k_(k), l_(std::max<uint64_t>(4, k) / 4) {}

  Choice search(const NjStore& st, RowSums& rs, uint64_t t, const TreePool& pool) override {
    const size_t m = st.m();
    if (lists_.empty()) {
      pos_.refresh(st);
      build_all(st, pool);
    } else if (t > 0 && t % 64 == 0) {
      build_all(st, pool);
    }
    const double mm = static_cast<double>(m) - 2.0;
    const std::vector<size_t>& ids = st.ids();
    const std::vector<size_t>& sl = st.slots();
    // Bounds on the row sums give bounds on every entry's Q: upper bounds of
    // a few near entries cap the best Q, and a list is read only while its
    // (ascending) distances can still give a lower bound under the cap;
    // the entries that can reach it are then evaluated with the exact sums.
    const double* hi = rs.hi();
    const double* lo = rs.lo();
    if (!st.prunable()) {
      rs.exact_many(st, sl, pool);
      hi = lo = rs.exact_values();
    }
    const RowReach reach(st, hi);
    const double rall = reach.rall();
    // A row's entries are live nodes, so its smallest live distance bounds
    // their Q from below without reading the list; the lists of the rows
    // with the smallest such bounds give the cap.
    std::vector<double>& coarse = coarse_;
    coarse.resize(m);
    for (size_t p = 0; p < m; ++p) coarse[p] = q_of(st.row_min(sl[p]), mm, hi[sl[p]], rall);
    auto list_cap = [&](size_t p, size_t most) {
      const size_t i = ids[p], sp = sl[p];
      double u = kInf;
      size_t seen = 0;
      for (const Hit& h : lists_[i]) {
        if (h.id == i || !pos_.active(h.id)) continue;
        u = std::min(u, q_of(h.d, mm, lo[sp], lo[st.slot_of_id(h.id)]));
        if (++seen == most) break;
      }
      return u;
    };
    double cap = kInf;
    {
      std::vector<size_t> order(m);
      for (size_t p = 0; p < m; ++p) order[p] = p;
      const size_t seeds = std::min<size_t>(m, 8);
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(seeds), order.end(),
                        [&](size_t a, size_t b) { return coarse[a] < coarse[b] || (coarse[a] == coarse[b] && a < b); });
      for (size_t k = 0; k < seeds; ++k) cap = std::min(cap, list_cap(order[k], k_));
    }
    if (!(cap < kInf)) {
      std::vector<double> up(m, kInf);
      pool.for_range(m, [&](size_t b, size_t e) {
        for (size_t p = b; p < e; ++p) up[p] = list_cap(p, 4);
      });
      for (size_t p = 0; p < m; ++p) cap = std::min(cap, up[p]);
    }
    if (cap < kInf) {
      using Cand = PairCand;
      constexpr size_t kChunk = 256;
      const size_t chunks = (m + kChunk - 1) / kChunk;
      std::vector<std::vector<Cand>> found(chunks);
      pool.for_range(chunks, [&](size_t c0, size_t c1) {
        for (size_t c = c0; c < c1; ++c)
          for (size_t p = c * kChunk; p < std::min(m, (c + 1) * kChunk); ++p) {
            if (!(coarse[p] <= cap) || (st.prunable() && !reach.reaches(st, p, mm, cap))) continue;
            const size_t i = ids[p], sp = sl[p];
            for (const Hit& h : lists_[i]) {
              if (h.id == i || !pos_.active(h.id)) continue;
              if (q_of(h.d, mm, hi[sp], rall) > cap) break;
              if (q_of(h.d, mm, hi[sp], hi[st.slot_of_id(h.id)]) <= cap) found[c].push_back({p, pos_.pos[h.id]});
            }
          }
      });
      rs.exact_many(st, candidate_slots(found, sl.data()), pool);
      const double* r = rs.exact_values();
      // Rows in list order, entries in list order: only a smaller Q replaces.
      Choice best{kInf, 0, 0, 0.0, 0.0};
      for (const auto& f : found)
        for (const Cand& c : f) {
          const size_t sp = sl[c.p], sq = sl[c.q];
          const double qv = q_of(st.row_of_slot(sp)[sq], mm, r[sp], r[sq]);
          if (qv < best.q_value) best = {qv, c.p, c.q, r[sp], r[sq]};
        }
      if (best.q_value < kInf) return best;
    }
    const PairBest ex = exact_min_q(st, rs, pool);
    return {ex.q_value, ex.p, ex.q, ex.rp, ex.rq};
  }

  void joined(const NjStore& before, size_t a, size_t b, const double*, size_t) override {
    gone_[0] = before.ids()[a];
    gone_[1] = before.ids()[b];
    pos_.drop(gone_[0]);
    pos_.drop(gone_[1]);
  }

  // The repair after a join, list by list: the departed nodes leave (only
  // the lists that hold them change), the new node k enters a short list or
  // replaces the farthest entry when nearer, at the place a stable sort by
  // distance gives it; a list left under the rebuild threshold is rebuilt.
  void compacted(const NjStore& v, size_t k, const TreePool&) override {
    pos_.refresh(v);
    if (lists_.size() <= k) lists_.resize(k + 1);
    if (holders_.size() <= k) holders_.resize(k + 1);
    if (far_.size() <= k) far_.resize(k + 1, -kInf), size_.resize(k + 1, 0), mark_.resize(k + 1, 0);
    const size_t K = k_;
    ++joins_;
    for (const size_t c : gone_) {
      for (const size_t u : holders_[c]) {
        if (!pos_.active(u)) continue;
        std::vector<Hit>& L = lists_[u];
        L.erase(std::remove_if(L.begin(), L.end(), [&](const Hit& h) { return h.id == gone_[0] || h.id == gone_[1]; }),
                L.end());
        mark_[u] = joins_;
      }
      std::vector<size_t>().swap(holders_[c]);
    }
    const size_t m = v.m();
    const double* rowk = v.row(m - 1);
    for (size_t r = 0; r + 1 < m; ++r) {
      const size_t u = v.ids()[r];
      const double dk = rowk[v.slots()[r]];
      // A list that lost no entry, is full, at least L long and has no
      // entry farther than k stays as it is.
      if (mark_[u] != joins_ && size_[u] >= K && size_[u] >= l_ && !(std::isfinite(dk) && dk < far_[u])) continue;
      std::vector<Hit>& L = lists_[u];
      size_t at = L.size();  // where k stands before the sort; size: not entered
      if (L.size() < K) {
        L.push_back({dk, k});
        at = L.size() - 1;
      } else if (!L.empty()) {
        const double fd = L.back().d;
        size_t far = L.size() - 1;
        while (far > 0 && !(L[far - 1].d < fd) && !(fd < L[far - 1].d)) --far;
        if (std::isfinite(dk) && dk < fd) {
          L[far] = {dk, k};
          at = far;
        }
      }
      if (at < L.size()) {
        // Stable sort of a sorted list with k at `at`: k goes after every
        // entry before it that is not larger, before every larger one.
        const auto ins = std::upper_bound(L.begin(), L.begin() + static_cast<std::ptrdiff_t>(at), dk,
                                          [](double x, const Hit& h) { return x < h.d; });
        std::rotate(ins, L.begin() + static_cast<std::ptrdiff_t>(at), L.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        holders_[k].push_back(u);
      }
      if (L.size() > K) L.resize(K);
      if (L.size() < l_) set_list(u, row_list(v, r));
      note(u);
    }
    set_list(k, row_list(v, m - 1));
    note(k);
  }

 private:
  // The list's length and largest distance, read by the repair before the list.
  void note(size_t u) {
    size_[u] = lists_[u].size();
    far_[u] = lists_[u].empty() ? -kInf : lists_[u].back().d;
  }

  void set_list(size_t u, std::vector<Hit> L) {
    for (const Hit& h : L) holders_[h.id].push_back(u);
    lists_[u] = std::move(L);
  }

  // The list of the node at position r: its K nearest active others with a
  // finite distance, by (distance, list position).
  // `cut`, when finite, is at least the K-th smallest distance of the row
  // (the largest of K live entries of an older list).
  std::vector<Hit> row_list(const NjStore& v, size_t r, double cut = kInf) const {
    // The row is read in slot order (dead slots hold +inf); positions come
    // from the slot map, so the selection below is by (distance, position).
    thread_local std::vector<double> vals;
    thread_local std::vector<Hit> keep;
    const size_t own = v.slots()[r], n = v.n();
    const double* row = v.row_of_slot(own);
    const uint32_t* pos1 = v.pos1().data();
    // Any K finite distances bound the K-th smallest from above.
    if (!(cut < kInf)) {
      vals.clear();
      const size_t stride = std::max<size_t>(1, v.m() / (16 * k_));
      for (size_t s = 0; s < n; s += stride)
        if (s != own && pos1[s] != 0 && std::isfinite(row[s])) vals.push_back(row[s]);
      if (vals.size() > k_) {
        std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(k_ - 1), vals.end());
        cut = vals[k_ - 1];
      }
    }
    keep.clear();
    auto take = [&](size_t s) {
      if (s != own && pos1[s] != 0 && std::isfinite(row[s])) keep.push_back({row[s], pos1[s] - 1u});
    };
    thread_local std::vector<uint32_t> at;
    v.cells_at_most(own, cut, at);
    for (const uint32_t s : at) take(s);
    auto less = [](const Hit& x, const Hit& y) { return x.d < y.d || (x.d == y.d && x.id < y.id); };
    if (keep.size() > k_) {
      std::nth_element(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(k_ - 1), keep.end(), less);
      keep.resize(k_);
    }
    std::sort(keep.begin(), keep.end(), less);
    std::vector<Hit> out(keep.begin(), keep.end());
    for (Hit& h : out) h.id = v.ids()[h.id];
    return out;
  }

  void build_all(const NjStore& v, const TreePool& pool) {
    size_t top = 0;
    for (size_t r = 0; r < v.m(); ++r) top = std::max(top, v.ids()[r] + 1);
    lists_.resize(std::max(top, lists_.size()));
    holders_.assign(lists_.size(), {});
    if (v.m() < 2) return;
    pool.for_range(v.m(), [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        std::vector<Hit>& L = lists_[v.ids()[r]];
        // A full repaired list holds K live nodes: its largest distance caps the new list.
        const double cut = L.size() == k_ ? L.back().d : kInf;
        L = row_list(v, r, cut);
      }
    });
    for (size_t r = 0; r < v.m(); ++r)
      for (const Hit& h : lists_[v.ids()[r]]) holders_[h.id].push_back(v.ids()[r]);
    if (far_.size() < lists_.size()) far_.resize(lists_.size(), -kInf), size_.resize(lists_.size(), 0),
        mark_.resize(lists_.size(), 0);
    for (size_t r = 0; r < v.m(); ++r) note(v.ids()[r]);
  }

  uint64_t k_, l_;
  uint64_t joins_{0};
  std::vector<double> coarse_, far_;
  std::vector<size_t> size_;
  std::vector<uint64_t> mark_;
  Positions pos_;
  size_t gone_[2]{0, 0};
  std::vector<std::vector<Hit>> lists_;
  // holders_[c]: owners whose list may hold c (a superset).
  std::vector<std::vector<size_t>> holders_;
};

// ---------------------------------------------------------------- RapidNJ

// A sorted-row entry: the partner and the distance to it (which never
// changes while both nodes exist), ordered by (total key, partner).
struct RowEntry {
  double d;
  size_t v;
};
inline bool row_less(const RowEntry& x, const RowEntry& y) {
  const int64_t kx = f64_total_key(x.d), ky = f64_total_key(y.d);
  return kx < ky || (kx == ky && x.v < y.v);
}

// Each row keeps a sorted prefix of its other live nodes: every live node
// whose (key, node) is at most the prefix's cut is in it (dead ones are
// skipped where met), in row order, so scanning the prefix is scanning the
// row's sorted list as far as the cut; a scan or bound that needs more
// rebuilds the prefix twice as long from the distance store. A new node
// enters a built prefix only when it falls under the cut.
class RapidSearch final : public PairSearch {
 public:
  explicit RapidSearch(const RapidSettings& s) : s_(s) {}

  bool uses_row_sums() const override { return false; }
  // Block bounds serve the bounded search of every join.
  bool uses_bounds() const override { return true; }

  Choice search(const NjStore& v, RowSums&, uint64_t t, const TreePool& pool) override {
    const size_t m = v.m();
    if (!started_) {
      std::vector<double> R(m);
      full_row_sums(v, R.data(), pool);
      start(v, R.data());
    }
    const std::vector<size_t>& ids = v.ids();
    const double mm = static_cast<double>(m) - 2.0;
    if (++epoch_ == 0) {
      std::fill(eval_epoch_.begin(), eval_epoch_.end(), 0);
      epoch_ = 1;
    }
    double rmax = -kInf;
    Best best{kInf, ids[0], ids[0]};
    if (s_.unrefreshed != 0) {
      for (size_t r = 0; r < m; ++r) rmax = std::max(rmax, rn_[ids[r]]);
      search_heap(v, mm, rmax, best);
      return finish(v, best, t, pool);
    }
    // One pass for the bounded search: the row sums by slot (dead slots keep
    // stale finite sums; the search skips dead slots, so no result depends
    // on them), their largest, and the old heap entry that would leave last
    // (the largest key, the smaller row on equal keys).
    const std::vector<size_t>& sl = v.slots();
    scratch_.resize(v.n());
    double* r_slot = scratch_.data();
    size_t last = ids[0];
    int64_t klast = f64_total_key(key_[last]);
    for (size_t r = 0; r < m; ++r) {
      const size_t u = ids[r];
      const double x = rn_[u];
      r_slot[sl[r]] = x;
      rmax = std::max(rmax, x);
      const int64_t ku = f64_total_key(key_[u]);
      if (ku > klast || (ku == klast && u < last)) last = u, klast = ku;
    }
    if (!search_bounded(v, mm, rmax, last, best, pool)) {
      search_all_refreshed(v, mm, rmax, best, pool);
      // The sorted rows served this join only: kept, every later join
      // would have to merge its new node into each of them.
      for (size_t r = 0; r < m; ++r)
        if (built_[ids[r]]) drop_row(ids[r]);
    }
    return finish(v, best, t, pool);
  }

  void joined(const NjStore& before, size_t a, size_t b, const double* x, size_t k) override {
    const size_t i = before.ids()[a], j = before.ids()[b];
    grow(k + 1);
    double rk = 0.0;
    size_t w = 0;
    const double* ra = before.row(a);
    const double* rb = before.row(b);
    for (size_t r = 0; r < before.m(); ++r) {
      if (r == a || r == b) continue;
      const size_t u = before.ids()[r];
      const size_t su = before.slots()[r];
      rn_[u] = live_r_[u] = ((rn_[u] - ra[su]) - rb[su]) + x[w];
      rk += x[w];
      if (built_[u]) enter(u, {x[w], k});
      ++w;
    }
    rn_[k] = rk;
    rn_[i] = rn_[j] = 0.0;
    live_r_[k] = rk;
    live_r_[i] = live_r_[j] = kNaN;
    pos_.drop(i);
    pos_.drop(j);
    ++version_[i];
    ++version_[j];
    ++version_[k];
    key_[k] = -kInf;
    if (s_.unrefreshed != 0) heap_.push({-kInf, k, 0, version_[k]});
  }

  void compacted(const NjStore& v, size_t, const TreePool&) override { pos_.refresh(v); }

  const double* layout_keys(const NjStore& v) override {
    if (!started_) return nullptr;
    scratch_.assign(v.n(), 0.0);
    for (size_t r = 0; r < v.m(); ++r) scratch_[v.slots()[r]] = rn_[v.ids()[r]];
    return scratch_.data();
  }

 private:
  struct Best {
    double q;
    size_t i, j;
    // The update rule of the search: smaller Q, then smaller row, then
    // smaller partner (an order-free minimum).
    void offer(double qv, size_t row, size_t p) {
      if (qv < q || (qv == q && (row < i || (row == i && p < j)))) q = qv, i = row, j = p;
    }
  };

  // The pair of the search, or the exact search's when the search found
  // none or this join is one to verify.
  Choice finish(const NjStore& v, const Best& best, uint64_t t, const TreePool& pool) {
    const size_t m = v.m();
    const std::vector<size_t>& ids = v.ids();
    if (!(best.q < kInf) || (s_.verify_every != 0 && t % s_.verify_every == 0)) {
      std::vector<double> R(v.n());
      for (size_t r = 0; r < m; ++r) R[v.slots()[r]] = rn_[ids[r]];
      const PairBest ex = exact_min_q_given(v, R.data(), pool);
      return {ex.q_value, ex.p, ex.q, ex.rp, ex.rq};
    }
    return {best.q, pos_.pos[best.i], pos_.pos[best.j], rn_[best.i], rn_[best.j]};
  }

  // Every bound renewed at every join. The candidate heap then yields the
  // old entries in key order, each renewed as it leaves, and a renewed
  // entry that sorts before the last old one leaves (and is evaluated)
  // before the renewal ends; after it the renewed entries leave in key
  // order until one is not below the best Q. This computes that outcome
  // without the heap: renewed keys, the last old entry, the rows before it
  // (evaluated in any order, the best being an order-free minimum), then
  // the others in heap order.
  void search_all_refreshed(const NjStore& v, double mm, double rmax, Best& best, const TreePool& pool) {
    const size_t m = v.m();
    const std::vector<size_t>& ids = v.ids();
    // The old entry that leaves last: the largest key, the smaller row on
    // equal keys.
    size_t last = ids[0];
    for (size_t r = 1; r < m; ++r) {
      const size_t u = ids[r];
      const int64_t ku = f64_total_key(key_[u]), kl = f64_total_key(key_[last]);
      if (ku > kl || (ku == kl && u < last)) last = u;
    }
    const int64_t klast = f64_total_key(key_[last]);
    std::vector<double> fresh(m);
    std::vector<std::pair<size_t, double>> found(m, {0, kInf});
    std::vector<uint8_t> early(m, 0);
    pool.for_range(m, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) {
        const size_t u = ids[r];
        fresh[r] = row_bound(v, u, mm, rmax);
        const int64_t k = f64_total_key(fresh[r]);
        if (u != last && (k < klast || (k == klast && u > last))) {
          early[r] = 1;
          found[r] = row_best(v, u, mm, rmax);
        }
      }
    });
    std::vector<size_t> later;
    for (size_t r = 0; r < m; ++r) {
      key_[ids[r]] = fresh[r];
      if (early[r])
        best.offer(found[r].second, ids[r], found[r].first);
      else
        later.push_back(r);
    }
    later.erase(std::remove_if(later.begin(), later.end(), [&](size_t r) { return !(fresh[r] < best.q); }),
                later.end());
    std::sort(later.begin(), later.end(), [&](size_t x, size_t y) {
      const int64_t kx = f64_total_key(fresh[x]), ky = f64_total_key(fresh[y]);
      return kx < ky || (kx == ky && ids[x] > ids[y]);
    });
    for (const size_t r : later) {
      if (fresh[r] >= best.q) break;
      const auto [p, q] = row_best(v, ids[r], mm, rmax);
      best.offer(q, ids[r], p);
    }
  }

  // Every bound renewed at every join, without the sorted rows. A row's
  // scan gives its smallest Q (no later entry can go below the stop bound),
  // so the heap ends on the best Q over all ordered pairs; which row it
  // ends on follows from the rows at that Q: those evaluated for sure (they
  // leave before the last old entry, or their bound lies strictly below
  // that Q) give the smallest such row; without any, the rows whose bound
  // equals that Q leave larger row first, and the first at that Q ends the
  // search. The partner is the row's only one at that Q, or else the
  // scan's. False when this does not settle the join (the caller then runs
  // the heap as it stands).
  // scratch_ holds the row sums by slot, `last` the old entry that leaves
  // last.
  bool search_bounded(const NjStore& v, double mm, double rmax, size_t last, Best& best, const TreePool& pool) {
    const size_t m = v.m();
    const std::vector<size_t>& ids = v.ids();
    const std::vector<size_t>& sl = v.slots();
    const std::optional<PairBest> found = ordered_min_q(v, scratch_.data(), pool, &tied_);
    if (!found || !(found->q_value < kInf) || found->q_value == 0.0 || tied_.empty()) return false;
    const double qbest = found->q_value;
    const int64_t klast = f64_total_key(key_[last]);
    // The renewed bound of a row: its smallest live distance (the first
    // live entry of its sorted row) as in row_bound.
    auto bound = [&](size_t r) {
      const double d = v.row_min(sl[r]);
      return std::isfinite(d) ? mm * d - rn_[ids[r]] - rmax : kInf;
    };
    const TiedRow* pick = nullptr;
    for (const TiedRow& t : tied_) {
      const size_t u = ids[t.p];
      const double fu = bound(t.p);
      if (!(fu <= qbest)) return false;
      const int64_t ku = f64_total_key(fu);
      const bool early = u != last && (ku < klast || (ku == klast && u > last));
      if (early || fu < qbest) {
        pick = &t;
        break;
      }
    }
    if (!pick) pick = &tied_.back();
    const size_t u = ids[pick->p];
    size_t partner = ids[pick->q];
    if (pick->count > 1) {
      const auto [p, q] = row_best(v, u, mm, rmax);
      if (!(q == qbest)) return false;
      partner = p;
      drop_row(u);
    }
    for (size_t x = 0; x < m; ++x) key_[ids[x]] = bound(x);
    best = {qbest, u, partner};
    return true;
  }

  void drop_row(size_t u) {
    std::vector<RowEntry>().swap(pre_[u]);
    built_[u] = 0;
    full_[u] = 0;
    pointer_[u] = 0;
  }

  // The candidate heap as it stands (rows may keep bounds from earlier joins).
  void search_heap(const NjStore& v, double mm, double rmax, Best& best) {
    const size_t m = v.m();
    uint64_t evaluations = 0, remaining = m;
    const uint64_t limit = std::min<uint64_t>(s_.unrefreshed, m);
    const uint64_t mult = std::max<uint64_t>(1, s_.pop_mult);
    const uint64_t budget =
        std::max<uint64_t>(64, mult != 0 && m > UINT64_MAX / mult ? UINT64_MAX : static_cast<uint64_t>(m) * mult);
    std::vector<RapidHeapEntry> deferred;
    while (!heap_.empty()) {
      const RapidHeapEntry e = heap_.top();
      heap_.pop();
      if (!pos_.active(e.row) || e.version != version_[e.row]) continue;
      if (e.epoch != epoch_) {
        const double key = row_bound(v, e.row, mm, rmax);
        if (remaining > 0) --remaining;
        heap_.push({key, e.row, epoch_, ++version_[e.row]});
        continue;
      }
      if (remaining <= limit && e.key >= best.q) {
        deferred.push_back(e);
        break;
      }
      if (eval_epoch_[e.row] == epoch_) {
        deferred.push_back(e);
        continue;
      }
      const auto [p, q] = row_best(v, e.row, mm, rmax);
      eval_epoch_[e.row] = epoch_;
      const double key = row_bound(v, e.row, mm, rmax);
      heap_.push({key, e.row, epoch_, ++version_[e.row]});
      best.offer(q, e.row, p);
      ++evaluations;
      if (remaining <= limit && evaluations >= budget && best.q < kInf) break;
    }
    for (const RapidHeapEntry& e : deferred) heap_.push(e);
  }

  void grow(size_t n) {
    if (rn_.size() >= n) return;
    rn_.resize(n, 0.0);
    live_r_.resize(n, kNaN);
    key_.resize(n, -kInf);
    pre_.resize(n);
    cut_.resize(n, RowEntry{0.0, 0});
    full_.resize(n, 0);
    built_.resize(n, 0);
    pointer_.resize(n, 0);
    want_.resize(n, 64);
    eval_epoch_.resize(n, 0);
    version_.resize(n, 0);
  }

  void start(const NjStore& v, const double* R) {
    started_ = true;
    size_t top = 0;
    for (size_t r = 0; r < v.m(); ++r) top = std::max(top, v.ids()[r] + 1);
    grow(top);
    pos_.refresh(v);
    store_ = &v;
    for (size_t r = 0; r < v.m(); ++r) {
      const size_t u = v.ids()[r];
      rn_[u] = live_r_[u] = R[r];
      ++version_[u];
      key_[u] = -kInf;
      if (s_.unrefreshed != 0) heap_.push({-kInf, u, 0, version_[u]});
    }
  }

  // The prefix of row u: its `want` first live others in row order.
  void build(const NjStore& v, size_t u) {
    std::vector<RowEntry>& S = pre_[u];
    const size_t su = v.slot_of_id(u), n = v.n();
    const double* row = v.row_of_slot(su);
    const uint32_t* pos1 = v.pos1().data();
    S.clear();
    for (size_t s = 0; s < n; ++s)
      if (s != su && pos1[s] != 0) S.push_back({row[s], v.ids()[pos1[s] - 1]});
    const size_t want = want_[u];
    if (S.size() > want) {
      std::nth_element(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(want - 1), S.end(), row_less);
      S.resize(want);
      full_[u] = 0;
    } else {
      full_[u] = 1;
    }
    std::sort(S.begin(), S.end(), row_less);
    if (!full_[u]) cut_[u] = S.back();
    S.shrink_to_fit();
    built_[u] = 1;
    pointer_[u] = 0;
  }

  // A node created after the prefix was built.
  void enter(size_t u, const RowEntry& e) {
    if (!full_[u] && !row_less(e, cut_[u])) return;  // beyond the cut: the store has it
    std::vector<RowEntry>& S = pre_[u];
    const auto it = std::upper_bound(S.begin(), S.end(), e, row_less);
    if (it != S.begin() && (it - 1)->v == e.v) return;
    const size_t at = static_cast<size_t>(it - S.begin());
    S.insert(it, e);
    pointer_[u] = std::min(pointer_[u], at);
  }

  // Moves the pointer to the first live other; false when the row has none.
  bool first_live(size_t u) {
    if (!built_[u]) build(*store_, u);
    for (;;) {
      const std::vector<RowEntry>& S = pre_[u];
      size_t& p = pointer_[u];
      while (p < S.size() && (S[p].v == u || std::isnan(live_r_[S[p].v]))) ++p;
      if (p < S.size()) return true;
      if (full_[u]) return false;
      want_[u] *= 2;
      build(*store_, u);
    }
  }

  double row_bound(const NjStore&, size_t u, double mm, double rmax) {
    if (!first_live(u)) return kInf;
    const double d = pre_[u][pointer_[u]].d;
    if (!std::isfinite(d)) return kInf;
    return mm * d - rn_[u] - rmax;
  }

  std::pair<size_t, double> row_best(const NjStore&, size_t u, double mm, double rmax) {
    size_t bp = u;
    double bq = kInf;
    if (!first_live(u)) return {bp, bq};
    const double ru = rn_[u];
    size_t dead = 0;
    for (size_t e = pointer_[u];; ++e) {
      if (e == pre_[u].size()) {
        if (full_[u]) break;
        // The scan needs entries past the cut: a longer prefix, scanned afresh.
        want_[u] *= 2;
        build(*store_, u);
        first_live(u);
        e = pointer_[u] - 1;
        bp = u;
        bq = kInf;
        continue;
      }
      const RowEntry& en = pre_[u][e];
      const size_t w = en.v;
      const double rw = live_r_[w];
      if (w == u || std::isnan(rw)) {
        ++dead;
        continue;
      }
      if (!std::isfinite(en.d)) continue;
      const double g = en.d * mm - ru;
      if (bq <= g - rmax) break;
      const double q = g - rw;
      if (q < bq || (q == bq && w < bp)) bq = q, bp = w;
    }
    // Departed nodes met on the way are dropped, so later scans skip them
    // no more (the order of the others is unchanged).
    if (dead >= 8) {
      std::vector<RowEntry>& S = pre_[u];
      S.erase(std::remove_if(S.begin(), S.end(), [&](const RowEntry& x) { return x.v == u || !pos_.active(x.v); }),
              S.end());
      pointer_[u] = 0;
    }
    return {bp, bq};
  }

  RapidSettings s_;
  std::vector<double> scratch_;
  std::vector<TiedRow> tied_;
  bool started_{false};
  const NjStore* store_{nullptr};
  uint64_t epoch_{0};
  Positions pos_;
  std::vector<double> rn_, key_;
  // rn_ of the active nodes, NaN for the others: one load per scanned entry.
  std::vector<double> live_r_;
  std::vector<std::vector<RowEntry>> pre_;
  std::vector<RowEntry> cut_;
  std::vector<uint8_t> full_, built_;
  std::vector<size_t> pointer_, want_;
  std::vector<uint64_t> eval_epoch_, version_;
  std::priority_queue<RapidHeapEntry, std::vector<RapidHeapEntry>, RapidHeapLater> heap_;
};

}  // namespace

std::unique_ptr<PairSearch> make_top_hits_search(uint64_t k) { return std::make_unique<TopHitsSearch>(k); }
std::unique_ptr<PairSearch> make_rapid_search(const RapidSettings& s) { return std::make_unique<RapidSearch>(s); }

}  // namespace kp::tree::detail
