// Internal to stats/beam: the bounded beam of one level. It holds at most
// `width` candidates as a heap whose front is the worst (the one that comes
// after all others in the level's total order `Before`), so a child is
// compared with the worst before its bits are built. Because the order is
// total, the members after any insertion sequence are the `width` best
// candidates inserted, exactly as a scan for the worst entry would keep.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"

namespace kp::beam::detail {

// NaN reads as minus infinity in every candidate order.
inline double score_key(double s) { return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s; }

template <class C, class Before>
class TopK {
 public:
  explicit TopK(size_t width) : width_(width) {}

  bool full() const { return items_.size() >= width_; }
  size_t size() const { return items_.size(); }
  // The worst member; only when not empty.
  const C& worst() const { return items_.front(); }

  // The slot for a candidate that belongs in the beam (room left, or
  // `beats_worst`: it comes strictly before the worst member), which the
  // caller fills and then passes to commit(); null when it does not belong.
  // A reused slot still holds the evicted candidate's buffers.
  C* slot(bool beats_worst) {
    if (width_ == 0) return nullptr;
    if (items_.size() < width_) {
      items_.emplace_back();
      return &items_.back();
    }
    if (!beats_worst) return nullptr;
    std::pop_heap(items_.begin(), items_.end(), Before{});
    return &items_.back();
  }
  void commit() { std::push_heap(items_.begin(), items_.end(), Before{}); }

  // Takes c (moved) when it belongs.
  void insert(C&& c) {
    C* s = slot(!items_.empty() && Before{}(c, worst()));
    if (!s) return;
    *s = std::move(c);
    commit();
  }

  // The members in the level's order, best first; the beam is left empty.
  std::vector<C> take_sorted() {
    std::sort(items_.begin(), items_.end(), Before{});
    std::vector<C> out = std::move(items_);
    items_.clear();
    return out;
  }
  std::vector<C>& items() { return items_; }

 private:
  size_t width_;
  std::vector<C> items_;
};

// One level of the search: extend(i, out, scratch) adds the children of beam
// entry i to `out` (scratch: w words). Serial unless the pool has workers and
// the level is big (entries x rows >= 100,000); then each entry fills a beam
// of its own and the beams are merged in entry order, which the total order
// makes the same members as the serial run.
template <class C, class Before, class Extend>
void extend_level(const Parallel& pool, size_t entries, uint64_t n_rows, uint64_t w, TopK<C, Before>& next,
                  size_t width, Extend&& extend) {
  uint64_t work = 0;
  const bool big = __builtin_mul_overflow(static_cast<uint64_t>(entries), n_rows, &work) || work >= 100000;
  if (pool.workers() < 2 || entries < 2 || !big) {
    std::vector<uint64_t> scratch(w);
    for (size_t i = 0; i < entries; ++i) extend(i, next, scratch);
    return;
  }
  std::vector<TopK<C, Before>> locals(entries, TopK<C, Before>(width));
  pool.run([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, entries, 1),
        [&](const tbb::blocked_range<size_t>& rg) {
          std::vector<uint64_t> scratch(w);
          for (size_t i = rg.begin(); i != rg.end(); ++i) extend(i, locals[i], scratch);
        },
        tbb::simple_partitioner());
  });
  for (TopK<C, Before>& local : locals)
    for (C& c : local.items()) next.insert(std::move(c));
}

}  // namespace kp::beam::detail
