// Small helpers shared by the compatibility search files.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "stats/mltree/mltree.hpp"

namespace kp::mltree::detail {

// f64 keys that order like the IEEE total order when compared as integers.
inline int64_t total_order_key(double x) {
  int64_t k;
  std::memcpy(&k, &x, sizeof k);
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

// f(begin, end) over [0, n) split in the call's pool, or in the process-wide
// pool when the call has none.
template <class F>
void pool_loop(const TreePool& pool, size_t n, F&& f) {
  if (n == 0) return;
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  };
  if (pool.par)
    pool.par->run(body);
  else
    Parallel(0).run(body);
}

// Per-index failures of a parallel loop; the first one in index order is
// raised once the loop is over, whatever finished first.
class OrderedErrors {
 public:
  explicit OrderedErrors(size_t n) : errs_(n) {}
  template <class F>
  void run(size_t i, F&& f) {
    try {
      f();
    } catch (...) {
      errs_[i] = std::current_exception();
    }
  }
  void rethrow_first() const {
    for (const auto& e : errs_)
      if (e) std::rethrow_exception(e);
  }

 private:
  std::vector<std::exception_ptr> errs_;
};

}  // namespace kp::mltree::detail
