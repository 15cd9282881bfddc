// MAF-priority LD prune of a packed matrix held in memory.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/common.hpp"
#include "math/ld/ld.hpp"
#include "stats/ld/ld.hpp"
#include "stats/ld/ld_prune_window.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::ld {

namespace {

// Clamps at the maximum instead of wrapping, so window ends stay bounded. For example,
// sat_add(UINT64_MAX - 1, 5) gives UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // On overflow, the sign of b tells which way the sum overflowed, and the result is clamped to
  // that extreme.
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? INT64_MAX : INT64_MIN) : r;
}
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? (b < 0 ? INT64_MAX : INT64_MIN) : r;
}

std::string packed_width_message(uint64_t got, uint64_t n_samples) {
  return "packed second dimension mismatch: got " + std::to_string(got) + ", expected " +
         std::to_string(packed::packed_row_bytes(n_samples)) + " for n_samples=" + std::to_string(n_samples);
}

void check_lengths(uint64_t codes, uint64_t positions, uint64_t n_rows) {
  if (codes != n_rows)
    fail("chrom_codes length mismatch: got " + std::to_string(codes) + ", expected " + std::to_string(n_rows));
  if (positions != n_rows)
    fail("positions length mismatch: got " + std::to_string(positions) + ", expected " + std::to_string(n_rows));
}

// What the group scans share (read-only).
struct Shared {
  const std::vector<LdRowStats>& stats;
  const LdPlaneSet& planes;
  std::span<const int64_t> positions;
  const PruneWindows& windows;
  double n;
  double threshold;
};

// The window scan of one group; returns its removed flags by group position.
std::vector<uint8_t> prune_window_worker(const std::vector<size_t>& rows, const Shared& sh) {
  const uint64_t h = rows.size();
  std::vector<uint8_t> removed(h, 0);
  // A group with zero or one row has no pairs, so nothing is removed.
  if (h <= 1) return removed;
  const PruneWindows& w = sh.windows;
  // w_var falls back to 1 only when window_variants is absent, and that value is used only on the
  // variant-count path.
  const uint64_t step = std::max<uint64_t>(w.step, 1);
  const uint64_t w_var = w.window_variants.value_or(1);
  auto pos = [&](uint64_t p) { return sh.positions[rows[p]]; };
  bool sorted = true;
  // When positions are sorted, the base-pair path can move its end pointer forward and never scan
  // back.
  for (uint64_t p = 0; p + 1 < h && sorted; ++p) sorted = pos(p) <= pos(p + 1);

  ProductTally tally;
  const LdPlaneSet& pl = sh.planes;
  PruneGeometry geom;
  geom.words = pl.words;
  geom.last_mask = pl.last_mask();
  geom.n = sh.n;
  geom.threshold = sh.threshold;
  geom.level = tally.level();
  PruneWindow win;
  auto on_remove = [&](uint64_t p) { removed[p] = 1; };
  // u is the window start as a group position, and b is the end found for the previous start. b is
  // reused only on the sorted base-pair path.
  uint64_t u = 0, b = 1;
  for (;;) {
    uint64_t e;
    if (w.window_bp && sorted) {
      const int64_t limit = sat_add(pos(u), *w.window_bp);
      // As u advances, the limit never shrinks, so the scan resumes from the earlier end. For
      // example, positions 100, 150, 300 with window_bp 100 and u 0 give a limit of 200 and e 2.
      e = std::max(u + 1, b);
      while (e < h && pos(e) <= limit) ++e;
      b = e;
    } else if (w.window_bp) {
      // When positions are unsorted, the scan restarts at u + 1 and stops at the first row farther
      // than window_bp from pos(u).
      e = u + 1;
      while (e < h && sat_sub(pos(e), pos(u)) <= *w.window_bp) ++e;
    } else {
      // For example, h 10, w_var 4 and u 8 give e = min(12, 10) = 10.
      e = std::min(sat_add(u, w_var), h);
    }
    // A window needs at least two rows. Rows already in win from an earlier window are not added
    // again, because adding starts at win.end().
    if (e >= u + 2) {
      win.drop_before(u);
      for (uint64_t q = win.end(); q < e; ++q) {
        const size_t r = rows[q];
        win.add(q, pl.hi_row(r), pl.lo_row(r), pl.miss_row(r), sh.stats[r], geom);
      }
      win.passes(u, e, geom, tally, on_remove);
    }
    // Once a window has reached the group's last row, later starts would only see subsets of it.
    if (e >= h) break;
    u = sat_add(u, step);
    if (u >= h) break;
  }
  return removed;
}

}  // namespace

void ld_prune_validate_args(const PruneWindows& w) {
  if (!std::isfinite(w.r2_threshold) || w.r2_threshold <= 0.0 || w.r2_threshold > 1.0)
    fail("r2_threshold must be finite and in (0, 1]");
  if (w.step == 0) fail("step_variants must be > 0");
  if (!w.window_bp && !w.window_variants) fail("provide one of window_bp or window_variants");
  if (w.window_bp && *w.window_bp <= 0) fail("window_bp must be > 0");
  if (w.window_variants && *w.window_variants == 0) fail("window_variants must be > 0");
}

std::vector<uint8_t> ld_prune_maf_priority_core(std::span<const uint8_t> payload, uint64_t n_rows,
                                                uint64_t bytes_per_row, uint64_t n_samples,
                                                std::span<const int32_t> chrom_codes,
                                                std::span<const int64_t> positions, const PruneWindows& windows,
                                                uint64_t threads) {
  if (n_samples == 0) fail("n_samples must be > 0");
  // No rows gives an empty keep mask before any width or length checks run.
  if (n_rows == 0) return {};
  if (bytes_per_row != packed::packed_row_bytes(n_samples)) fail(packed_width_message(bytes_per_row, n_samples));
  uint64_t expected;
  // The multiplication is checked first, so an overflowing n_rows * bytes_per_row is reported as a
  // length mismatch and never wraps to a matching size.
  if (__builtin_mul_overflow(n_rows, bytes_per_row, &expected) || payload.size() != expected)
    fail("packed payload length mismatch: got " + std::to_string(payload.size()) + ", expected " +
         std::to_string(n_rows * bytes_per_row));
  check_lengths(chrom_codes.size(), positions.size(), n_rows);
  ld_prune_validate_args(windows);

  const Parallel par(threads);
  const size_t rows = static_cast<size_t>(n_rows);

  // Groups in order of first appearance; each lists its rows ascending.
  std::vector<std::vector<size_t>> groups;
  {
    // Codes map to groups in order of first appearance. For example, codes 5, 2, 5 give the groups
    // [0, 2] and [1].
    std::map<int32_t, size_t> index;
    for (size_t i = 0; i < rows; ++i) {
      auto [it, fresh] = index.emplace(chrom_codes[i], groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(i);
    }
  }
  // Every row is decoded once into hi, lo and missing bit planes, which both the statistics pass
  // and every window scan read.
  const LdPlaneSet planes = ld_decode_row_bitplanes(payload, rows, bytes_per_row, n_samples, par);
  // Row statistics from the planes: the numbers of ld_row_stats, by counts.
  std::vector<LdRowStats> stats(rows);
  par.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i)
        stats[i] = ld_row_stats_planes(planes.hi_row(i), planes.lo_row(i), planes.miss_row(i), planes.words,
                                       n_samples);
    });
  });
  const Shared shared{stats, planes, positions, windows, static_cast<double>(n_samples),
                      windows.r2_threshold * kPruneThresholdFactor};
  std::vector<std::vector<uint8_t>> removed(groups.size());
  par.run([&] {
    // The grain size of 1 lets each group become its own task. Each task writes only removed[g],
    // so no locking is needed.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, groups.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t g = r.begin(); g != r.end(); ++g) removed[g] = prune_window_worker(groups[g], shared);
    });
  });
  std::vector<uint8_t> keep(rows, 1);
  // Removal flags are indexed by position within a group, and groups[g][p] maps them back to
  // matrix rows.
  for (size_t g = 0; g < groups.size(); ++g)
    for (size_t p = 0; p < groups[g].size(); ++p)
      if (removed[g][p]) keep[groups[g][p]] = 0;
  return keep;
}

OwnedArray<bool> ld_prune_maf_priority_run(const PackedPruneArgs& in) {
  const PruneWindows windows{in.window_bp, in.window_variants, in.step_variants, in.r2_threshold};
  if (in.n_samples == 0) fail("n_samples must be > 0");
  // check_fits runs before the width comparison, so an array too narrow for n_samples fails there
  // first.
  packed::check_fits(in.n_samples, static_cast<uint64_t>(in.packed.dim(1)));
  ld_prune_validate_args(windows);
  const uint64_t n_rows = static_cast<uint64_t>(in.packed.dim(0));
  const uint64_t width = static_cast<uint64_t>(in.packed.dim(1));
  if (width != packed::packed_row_bytes(in.n_samples)) fail(packed_width_message(width, in.n_samples));
  check_lengths(in.chrom_codes.size(), in.positions.size(), n_rows);
  const std::vector<uint8_t> keep = ld_prune_maf_priority_core(in.packed.span(), n_rows, width, in.n_samples,
                                                               in.chrom_codes.span(), in.positions.span(), windows,
                                                               in.threads);
  OwnedArray<bool> out = OwnedArray<bool>::uninit({static_cast<int64_t>(n_rows)});
  // The core returns 0 or 1 per row, and these are widened into the bool array of the same length.
  for (size_t i = 0; i < keep.size(); ++i) out[i] = keep[i] != 0;
  return out;
}

}  // namespace kp::ld
