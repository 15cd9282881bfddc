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
// chromosome. W provides, for a position: removed(p) (true once pruned),
// mark(p) (a uint64_t lvalue: p has been compared with every marker below it
// that is not removed), remove(p), maf(p), and r2(p, k) for two markers that
// are not removed (NaN when absent). A pair counts when its r² is finite and
// above threshold (the threshold times kPruneThresholdFactor). Cost: one r²
// per pair not yet compared; skipped positions cost a comparison each.
template <class W>
void prune_window_passes(W& w, uint64_t u, uint64_t e, double threshold) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (uint64_t p = u; p + 1 < e; ++p) {
      if (w.removed(p)) continue;
      const uint64_t mark = w.mark(p);
      const uint64_t s = mark > u + 1 ? mark : u + 1;
      if (s >= e) {
        w.mark(p) = e;
        continue;
      }
      bool hit = false;
      for (uint64_t k = s; k < e; ++k) {
        if (w.removed(k)) continue;
        const double r2 = w.r2(p, k);
        if (!(std::isfinite(r2) && r2 > threshold)) continue;
        if (w.maf(k) * kPruneMafTie > w.maf(p)) {
          w.remove(p);
        } else {
          w.remove(k);
          uint64_t next = k + 1;
          while (next < e && w.removed(next)) ++next;
          w.mark(p) = next;
        }
        hit = changed = true;
        break;
      }
      if (!hit) w.mark(p) = e;
    }
  }
}

}  // namespace kp::ld
