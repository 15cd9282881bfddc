// Shared pieces of the packed-matrix bodies (internal to src/stats/packed*):
// the argument-group checks and their messages, row-major access to the packed
// rows, contiguous copies of strided vectors, checked selections and the
// choice of pool for the parallel steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "math/packed_kernels.hpp"
#include "core/values.hpp"
#include "core/common.hpp"
#include "stats/packed.hpp"

namespace kp::packed::detail {

inline uint64_t bytes_per_row(uint64_t n_samples) { return (n_samples + 3) / 4; }

// "n_samples must be > 0".
void check_n_samples(uint64_t n_samples);
// "packed must contain at least one SNP row".
void check_has_rows(ArrayRef<uint8_t, 2> packed);
// "packed second dimension mismatch: got W, expected B for n_samples=N".
void check_width(ArrayRef<uint8_t, 2> packed, uint64_t n_samples);
// "{name} length mismatch: got L, expected M".
void check_length(const char* name, uint64_t got, uint64_t expected);

// The packed rows in row-major order: the caller's buffer when it is C-ordered,
// else a private copy made once.
class RowMajorPacked {
 public:
  explicit RowMajorPacked(ArrayRef<uint8_t, 2> packed);
  uint64_t rows() const { return rows_; }
  uint64_t width() const { return width_; }
  std::span<const uint8_t> row(uint64_t r) const { return {data_ + r * width_, static_cast<size_t>(width_)}; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t rows_ = 0, width_ = 0;
  std::unique_ptr<uint8_t[]> copy_;
};

// A 1-D array's elements in one block: in place when contiguous, else copied
// in index order.
template <class T>
class Contiguous {
 public:
  explicit Contiguous(ArrayRef<T, 1> a) : n_(static_cast<size_t>(a.shape[0])) {
    if (a.is_c_contiguous()) {
      data_ = a.data;
    } else {
      copy_ = std::make_unique<T[]>(n_ ? n_ : 1);
      for (size_t i = 0; i < n_; ++i) copy_[i] = a(static_cast<int64_t>(i));
      data_ = copy_.get();
    }
  }
  size_t size() const { return n_; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<const T> span() const { return {data_, n_}; }

 private:
  const T* data_ = nullptr;
  size_t n_ = 0;
  std::unique_ptr<T[]> copy_;
};

// An index argument as a checked list: TypeError "The given array is not
// contiguous" for a strided array, then index_list_from_array(name, bound).
std::vector<uint64_t> checked_indices(ArrayRef<int64_t, 1> values, uint64_t bound, const std::string& name);

// The pool of a `threads` argument: none for 0 (parallel steps use the
// process-wide pool from the calling thread), else the cached pool.
class Parallel {
 public:
  explicit Parallel(uint64_t threads) {
    if (threads > 0) pool_ = worker_pool_for_threads(threads);
  }
  template <class F>
  void run(F&& f) const {
    if (pool_)
      pool_->execute(std::forward<F>(f));
    else
      f();
  }

 private:
  PoolHandle pool_;
};

// a * b for buffer sizes; std::bad_alloc when it does not fit.
uint64_t checked_size(uint64_t a, uint64_t b);

// a + b, saturating at the largest 64-bit value.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace kp::packed::detail
