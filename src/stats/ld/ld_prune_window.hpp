// The passes of one prune window, shared by the in-memory and the streaming
// prune. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "math/ld/ld.hpp"

namespace kp::ld {

// r² must exceed r2_threshold by this factor to count.
inline constexpr double kPruneThresholdFactor = 1.000000000001;
// maf(k) must exceed maf(p) by more than this factor to remove p: nearly
// equal frequencies count as a tie, and a tie removes the later marker.
inline constexpr double kPruneMafTie = 0.999999999999;

// What the passes need to know about the rows: plane words, the last word's
// mask, the sample count, the threshold times kPruneThresholdFactor, and
// the dosage-product form (ld_popcount_level numbering).
struct PruneGeometry {
  size_t words = 0;
  uint64_t last_mask = 0;
  double n = 0.0;
  double threshold = 0.0;
  int level = 0;
};

// One marker of a window: its index among its chromosome's markers, its
// hi, lo and miss planes (borrowed: they must stay in place while the marker
// is listed and not removed) and statistics, and its scan mark. For a
// marker without missing calls hi and lo are its dosage planes and sq their
// square sum.
struct PruneMarker {
  uint64_t pos = 0;
  LdDosageRow planes{};  // one = hi, two = lo
  const uint64_t* miss = nullptr;
  LdRowStats stats;
  LdR2Factors factors;  // of the complete-row rule, when the marker comes first
  uint64_t mark = 0;    // compared with every marker below this index that is not removed
  bool removed = false;
};

// The markers of one chromosome that are not removed, from the window start
// on, in order, and the passes over a window of them.
//
// The engine adds markers in order up to the window end, then runs the
// passes; it drops the markers below a new window start. The passes take
// the r² decisions of complete markers in tiles: a run of up to kTileRows
// markers that resume their scan at the same index (after a step: the
// markers of the previous window, against the new ones) against up to
// kTileCols markers that follow, the dosage products by gathered kernel
// calls that hold one marker each. Pairs of a tile that the scan never
// reaches (after a removal) are wasted work, which the caps bound; the
// product counters count only the pairs the scan uses, so they are what
// one product per compared pair gives.
class PruneWindow {
 public:
  // Markers below this index have been added (or passed by the window start).
  uint64_t end() const { return end_; }

  void add(uint64_t pos, const uint64_t* hi, const uint64_t* lo, const uint64_t* miss, const LdRowStats& stats,
           const PruneGeometry& g) {
    PruneMarker m;
    m.pos = pos;
    m.planes = {hi, lo, stats.has_missing ? 0 : ld_dosage_square_sum(hi, lo, g.words, g.last_mask)};
    m.miss = miss;
    m.stats = stats;
    m.factors = ld_r2_factors(stats, g.n);
    m.mark = pos + 1;
    list_.push_back(m);
    end_ = pos + 1;
  }

  // Forgets the markers below u.
  void drop_before(uint64_t u) {
    while (head_ < list_.size() && list_[head_].pos < u) ++head_;
    if (head_ == list_.size()) {
      list_.clear();
      head_ = 0;
    } else if (head_ >= 1024 && 2 * head_ >= list_.size()) {
      list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    if (end_ < u) end_ = u;
  }

  void clear() {
    list_.clear();
    head_ = 0;
    end_ = 0;
  }

  // Runs the passes over the window [u, e) (every marker of it added, none
  // below u listed) until a pass changes nothing. on_remove(pos) is called
  // for each marker removed. Cost: one r² per pair not yet compared.
  template <class OnRemove>
  void passes(uint64_t u, uint64_t e, const PruneGeometry& g, ProductTally& tally, OnRemove&& on_remove) {
    for (;;) {
      const size_t m = static_cast<size_t>(
          std::lower_bound(list_.begin() + static_cast<std::ptrdiff_t>(head_), list_.end(), e,
                           [](const PruneMarker& x, uint64_t v) { return x.pos < v; }) -
          list_.begin());
      block_.valid = row_.valid = false;
      bool changed = false;
      uint64_t last_s = 0;
      size_t last_j = 0;
      for (size_t i = head_; i < m; ++i) {
        PruneMarker& p = list_[i];
        if (p.removed) continue;
        if (p.pos + 1 >= e) break;
        const uint64_t s = std::max(p.mark, u + 1);
        if (s >= e) {
          p.mark = e;
          continue;
        }
        // The first listed marker at or above s (the same for runs of
        // markers with one mark).
        size_t j;
        if (s == last_s && last_j > i) {
          j = last_j;
        } else {
          j = static_cast<size_t>(std::lower_bound(list_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                                   list_.begin() + static_cast<std::ptrdiff_t>(m), s,
                                                   [](const PruneMarker& x, uint64_t v) { return x.pos < v; }) -
                                  list_.begin());
          last_s = s;
          last_j = j;
        }
        bool hit = false, first = true;
        for (; j < m; ++j) {
          PruneMarker& k = list_[j];
          if (k.removed) continue;
          const bool linked = pair_linked(i, j, s, u, m, first, g, tally);
          first = false;
          if (!linked) continue;
          if (k.stats.maf * kPruneMafTie > p.stats.maf) {
            p.removed = true;
            on_remove(p.pos);
          } else {
            k.removed = true;
            on_remove(k.pos);
            size_t q = j + 1;
            while (q < m && list_[q].removed) ++q;
            p.mark = q < m ? list_[q].pos : e;
          }
          hit = changed = true;
          break;
        }
        if (!hit) p.mark = e;
      }
      if (!changed) return;
      list_.erase(std::remove_if(list_.begin() + static_cast<std::ptrdiff_t>(head_), list_.end(),
                                 [](const PruneMarker& x) { return x.removed; }),
                  list_.end());
    }
  }

 private:
  static constexpr size_t kTileRows = 64;
  static constexpr size_t kTileCols = 16;
  static constexpr uint8_t kNone = 2;

  // Whether the pairs of list entries [i0, i1) x [j0, j1) are linked (their
  // r² by the complete-row rule finite and above the threshold): 1 or 0,
  // kNone where not computed.
  struct Tile {
    bool valid = false;
    size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    std::vector<uint8_t> linked;
    uint8_t get(size_t i, size_t j) const {
      if (!valid || i < i0 || i >= i1 || j < j0 || j >= j1) return kNone;
      return linked[(i - i0) * (j1 - j0) + (j - j0)];
    }
  };

  // Whether the r² of list entries i (earlier) and j, neither removed, is
  // finite and above the threshold. s is i's scan start; first: j is the
  // first marker i meets in this scan.
  bool pair_linked(size_t i, size_t j, uint64_t s, uint64_t u, size_t m, bool first, const PruneGeometry& g,
                   ProductTally& tally) {
    const PruneMarker &a = list_[i], &b = list_[j];
    if (a.stats.has_missing || b.stats.has_missing) {
      if (a.stats.n_called < 2 || b.stats.n_called < 2) return false;
      const std::optional<double> r = ld_r2_pairwise_complete_3plane(
          a.planes.one, a.planes.two, a.miss, b.planes.one, b.planes.two, b.miss, g.words, g.last_mask);
      return r && std::isfinite(*r) && *r > g.threshold;
    }
    uint8_t linked = block_.get(i, j);
    if (linked == kNone) linked = row_.get(i, j);
    if (linked == kNone) linked = build(i, j, s, u, m, first, g);
    tally.add(tally.avx2());
    return linked != 0;
  }

  // Computes a tile holding the pair of entries i and j and returns its
  // flag. When j is i's first marker, the entries after i that resume their
  // scan at s too join i (the block tile); otherwise i alone (the row tile,
  // which leaves the block tile in place for the entries after i). Columns:
  // j and the markers after it, up to kTileCols. Markers with missing calls
  // are left out (their pairs take the pairwise-complete rule).
  uint8_t build(size_t i, size_t j, uint64_t s, uint64_t u, size_t m, bool first, const PruneGeometry& g) {
    rows_.assign(1, i);
    if (first)
      for (size_t r = i + 1; r < j && rows_.size() < kTileRows; ++r) {
        const PruneMarker& x = list_[r];
        if (x.removed || x.stats.has_missing) continue;
        if (std::max(x.mark, u + 1) != s) break;
        rows_.push_back(r);
      }
    cols_.clear();
    size_t c = j;
    for (; c < m && cols_.size() < kTileCols; ++c) {
      const PruneMarker& x = list_[c];
      if (!x.removed && !x.stats.has_missing) cols_.push_back(c);
    }
    Tile& t = rows_.size() > 1 ? block_ : row_;
    t.i0 = i;
    t.i1 = rows_.back() + 1;
    t.j0 = j;
    t.j1 = c;
    const size_t width = t.j1 - t.j0;
    t.linked.assign((t.i1 - t.i0) * width, kNone);
    t.valid = true;
    // One gathered call per entry of the shorter side. The r² rule takes
    // the earlier marker (the row) as its first.
    const bool by_rows = rows_.size() < cols_.size();
    const std::vector<size_t>& held = by_rows ? rows_ : cols_;
    const std::vector<size_t>& other = by_rows ? cols_ : rows_;
    refs_.resize(other.size());
    out_.resize(other.size());
    for (size_t k = 0; k < other.size(); ++k) refs_[k] = list_[other[k]].planes;
    for (size_t h : held) {
      const PruneMarker& x = list_[h];
      ld_dosage_products_gather(x.planes, refs_.data(), refs_.size(), g.words, g.last_mask, out_.data(), g.level);
      if (by_rows) {
        uint8_t* flags = t.linked.data() + (h - t.i0) * width;
        for (size_t k = 0; k < other.size(); ++k) {
          const LdRowStats& b = list_[other[k]].stats;
          flags[other[k] - t.j0] =
              ld_r2_complete_above(static_cast<double>(out_[k]), x.factors, b.sd, b.mean, g.threshold);
        }
      } else {
        uint8_t* flags = t.linked.data() + (h - t.j0);
        for (size_t k = 0; k < other.size(); ++k)
          flags[(other[k] - t.i0) * width] = ld_r2_complete_above(
              static_cast<double>(out_[k]), list_[other[k]].factors, x.stats.sd, x.stats.mean, g.threshold);
      }
    }
    return t.get(i, j);
  }

  std::vector<PruneMarker> list_;
  size_t head_ = 0;
  uint64_t end_ = 0;
  // Valid until the list is compacted.
  Tile block_, row_;
  std::vector<size_t> rows_, cols_;
  std::vector<LdDosageRow> refs_;
  std::vector<uint64_t> out_;
};

}  // namespace kp::ld
