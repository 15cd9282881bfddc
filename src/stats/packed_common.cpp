// Argument-group checks, row-major packed access and selections shared by the
// packed-matrix bodies.
#include "stats/packed_common.hpp"

#include <cstring>
#include <new>

namespace kp::packed::detail {

void check_n_samples(uint64_t n_samples) {
  if (n_samples == 0) fail("n_samples must be > 0");
}

void check_has_rows(ArrayRef<uint8_t, 2> packed) {
  if (packed.shape[0] == 0) fail("packed must contain at least one SNP row");
}

void check_width(ArrayRef<uint8_t, 2> packed, uint64_t n_samples) {
  // bytes_per_row rounds up at four 2-bit codes per byte, so n_samples 5 and n_samples 8 both need
  // 2 bytes per row.
  const uint64_t want = bytes_per_row(n_samples);
  const uint64_t got = static_cast<uint64_t>(packed.shape[1]);
  if (got != want)
    fail("packed second dimension mismatch: got " + std::to_string(got) + ", expected " + std::to_string(want) +
         " for n_samples=" + std::to_string(n_samples));
}

void check_length(const char* name, uint64_t got, uint64_t expected) {
  if (got != expected)
    fail(std::string(name) + " length mismatch: got " + std::to_string(got) + ", expected " + std::to_string(expected));
}

RowMajorPacked::RowMajorPacked(ArrayRef<uint8_t, 2> packed)
    : rows_(static_cast<uint64_t>(packed.shape[0])), width_(static_cast<uint64_t>(packed.shape[1])) {
  // A C-ordered array is used in place, with no bytes copied, so the caller's array must outlive
  // this object.
  if (packed.is_c_contiguous()) {
    data_ = packed.data;
    return;
  }
  const uint64_t total = checked_size(rows_, width_);
  // A zero-size array still gets a one-byte allocation, so data_ is never null.
  copy_.reset(new uint8_t[total ? total : 1]);
  uint8_t* out = copy_.get();
  for (uint64_t r = 0; r < rows_; ++r)
    for (uint64_t b = 0; b < width_; ++b) out[r * width_ + b] = packed(static_cast<int64_t>(r), static_cast<int64_t>(b));
  data_ = out;
}

std::vector<uint64_t> checked_indices(ArrayRef<int64_t, 1> values, uint64_t bound, const std::string& name) {
  std::span<const int64_t> v = values.span();  // TypeError when strided
  // Bounds and any further rules on the values are those of index_list_from_array with the given
  // bound.
  return index_list_from_array(v, bound, name);
}

uint64_t checked_size(uint64_t a, uint64_t b) {
  uint64_t out;
  // The second bound keeps the count usable as a byte size of 8-byte elements within int64. For
  // example, 2^32 times 2^32 overflows and throws std::bad_alloc.
  if (__builtin_mul_overflow(a, b, &out) || out > static_cast<uint64_t>(INT64_MAX) / 8) throw std::bad_alloc();
  return out;
}

}  // namespace kp::packed::detail
