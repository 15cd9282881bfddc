// The passes of one prune window, shared by the in-memory and the streaming
// prune. Python-free.
#pragma once

#include <cmath>
#include <cstdint>

namespace kp::ld {

// r² must exceed r2_threshold by this factor to count.
inline constexpr double kPruneThresholdFactor = 1.000000000001;
// maf(k) must exceed maf(p) by more than this factor to remove p: nearly
// equal frequencies count as a tie, and a tie removes the later marker.
inline constexpr double kPruneMafTie = 0.999999999999;

// Runs the passes over the window [u, e) of one chromosome's markers, until a
// pass changes nothing. Positions are the markers' indices within their
// chromosome. W provides, for a position: next_alive(p, e) (the first
// position q >= p that is not removed, or e when there is none below e),
// mark(p) (a uint64_t lvalue: p has been compared with every marker below it
// that is not removed), remove(p), maf(p), and linked(p, k) for two markers
// that are not removed: their r² is finite and above `threshold` (the
// threshold times kPruneThresholdFactor), false when absent. Cost: one r² per
// pair not yet compared and one step per marker that is not removed.
template <class W>
void prune_window_passes(W& w, uint64_t u, uint64_t e, double threshold) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (uint64_t p = w.next_alive(u, e); p + 1 < e; p = w.next_alive(p + 1, e)) {
      const uint64_t mark = w.mark(p);
      const uint64_t s = mark > u + 1 ? mark : u + 1;
      if (s >= e) {
        w.mark(p) = e;
        continue;
      }
      bool hit = false;
      for (uint64_t k = w.next_alive(s, e); k < e; k = w.next_alive(k + 1, e)) {
        if (!w.linked(p, k, threshold)) continue;
        if (w.maf(k) * kPruneMafTie > w.maf(p)) {
          w.remove(p);
        } else {
          w.remove(k);
          w.mark(p) = w.next_alive(k + 1, e);
        }
        hit = changed = true;
        break;
      }
      if (!hit) w.mark(p) = e;
    }
  }
}

// Next-alive pointers over positions 0, 1, ... of markers that are removed
// for good: skip[p] of a removed p is a position above p with every
// position between removed. Lookups shorten the chains they walk.
template <class Removed, class Skip>
inline uint64_t next_alive_walk(uint64_t p, uint64_t e, Removed&& removed, Skip&& skip) {
  uint64_t q = p;
  while (q < e && removed(q)) q = skip(q);
  for (uint64_t r = p; r < q && removed(r);) {
    uint64_t& s = skip(r);
    r = s;
    s = q;
  }
  return q < e ? q : e;
}

}  // namespace kp::ld
