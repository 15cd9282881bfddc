// The candidate-heap order and the best-pair reduction shared by the RapidNJ
// search of the full-matrix loop and the rapid lower-triangular core.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kp::tree {

// The f64 total order as a signed integer: -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN.
inline int64_t f64_total_key(double x) {
  int64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

// A lower bound `key` on the best Q of `row`, computed in join `epoch`; live
// while `version` equals the row's version and the row is active.
struct RapidHeapEntry {
  double key;
  size_t row;
  uint64_t epoch;
  uint64_t version;
};

// True when a leaves the heap before b: the smaller key in the total order,
// then the larger row, the larger epoch, the larger version.
inline bool rapid_heap_order(const RapidHeapEntry& a, const RapidHeapEntry& b) {
  const int64_t ka = f64_total_key(a.key), kb = f64_total_key(b.key);
  if (ka != kb) return ka < kb;
  if (a.row != b.row) return a.row > b.row;
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  return a.version > b.version;
}

// Comparator for std::priority_queue (which pops its largest element).
struct RapidHeapLater {
  bool operator()(const RapidHeapEntry& a, const RapidHeapEntry& b) const { return rapid_heap_order(b, a); }
};

// A row's best pair: i = min(row, partner), j = max; (row, row, +inf) when
// the row has no partner or no finite Q.
struct RapidPair {
  size_t i, j;
  double q;
};

// Folds `next` into the accumulated result `acc`: the smaller Q, then the
// smaller i, then the smaller j; on full equality or a NaN on either side the
// accumulated result stays. Folding parts and then folding their results in
// order equals the serial fold.
inline RapidPair rapid_core_pair_reduce(const RapidPair& acc, const RapidPair& next) {
  if (std::isnan(acc.q) || std::isnan(next.q)) return acc;
  if (next.q < acc.q) return next;
  if (acc.q < next.q) return acc;
  if (next.i != acc.i) return next.i < acc.i ? next : acc;
  if (next.j < acc.j) return next;
  return acc;
}

}  // namespace kp::tree
