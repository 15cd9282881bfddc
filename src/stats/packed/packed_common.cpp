// Checked index lists and buffer sizes shared by the packed-matrix bodies.
#include "stats/packed/packed_common.hpp"

#include <cstdint>
#include <new>

namespace kp::packed::detail {

std::vector<uint64_t> checked_indices(ArrayRef<int64_t, 1> values, uint64_t bound, const std::string& name) {
  std::span<const int64_t> v = values.span();  // TypeError when strided
  return index_list_from_array(v, bound, name);
}

uint64_t checked_size(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out) || out > static_cast<uint64_t>(INT64_MAX) / 8) throw std::bad_alloc();
  return out;
}

}  // namespace kp::packed::detail
