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
#include <limits>
#include <vector>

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

}  // namespace kp::beam::detail
