// Saturating 64-bit arithmetic for sizes and counts that must not wrap.
#pragma once

#include <cstdint>
#include <limits>

namespace kp::gf {

// a + b, or the largest 64-bit value when the sum does not fit.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// a * b, or the largest 64-bit value when the product does not fit.
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

}  // namespace kp::gf
