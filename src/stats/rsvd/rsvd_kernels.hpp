// Inner loops shared by the randomized-SVD products (internal to
// src/stats/rsvd). Every loop keeps one float32 accumulator per output
// element and adds its terms in the order of the outer loop; the l columns
// are processed in fixed-width blocks so that the accumulators stay in
// registers. Widths change nothing but speed: the result is the same bits.
#pragma once

#include <cstdint>

namespace kp::rsvd::kern {

// acc[c] = om[c] * x + acc[c] for c < W (one product rounded, then the add).
template <int W>
[[gnu::always_inline]] inline void axpy_fixed(float* __restrict acc, const float* __restrict om, float x) {
  for (int c = 0; c < W; ++c) acc[c] = om[c] * x + acc[c];
}

// acc[c] = om[c] * x + acc[c] for c < l.
[[gnu::always_inline]] inline void axpy(float* __restrict acc, const float* __restrict om, float x, uint64_t l) {
  uint64_t c = 0;
  for (; c + 16 <= l; c += 16) axpy_fixed<16>(acc + c, om + c, x);
  if (l - c >= 8) {
    axpy_fixed<8>(acc + c, om + c, x);
    c += 8;
  }
  if (l - c >= 4) {
    axpy_fixed<4>(acc + c, om + c, x);
    c += 4;
  }
  for (; c < l; ++c) acc[c] = om[c] * x + acc[c];
}

// One output row of a row rule, columns [c0, c0 + W): y[c] = sum over t in
// ascending order of the called entries, value(t) * om[t * ors + c].
// `value(t, x)` returns false for a missing entry, else sets x.
template <int W, class Value>
[[gnu::always_inline]] inline void row_block(uint64_t n, const float* om, int64_t ors, Value&& value, float* y) {
  float acc[W] = {};
  for (uint64_t t = 0; t < n; ++t) {
    float x;
    if (!value(t, x)) continue;
    const float* o = om + static_cast<int64_t>(t) * ors;
    for (int c = 0; c < W; ++c) acc[c] = o[c] * x + acc[c];
  }
  for (int c = 0; c < W; ++c) y[c] = acc[c];
}

// The full output row (l columns, om rows of unit column stride).
template <class Value>
[[gnu::always_inline]] inline void row_rule(uint64_t n, const float* om, int64_t ors, uint64_t l, Value&& value,
                                            float* y) {
  uint64_t c = 0;
  for (; c + 16 <= l; c += 16) row_block<16>(n, om + c, ors, value, y + c);
  if (l - c >= 8) {
    row_block<8>(n, om + c, ors, value, y + c);
    c += 8;
  }
  if (l - c >= 4) {
    row_block<4>(n, om + c, ors, value, y + c);
    c += 4;
  }
  for (; c < l; ++c) row_block<1>(n, om + c, ors, value, y + c);
}

}  // namespace kp::rsvd::kern
