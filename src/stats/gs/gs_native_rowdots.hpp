// Four-lane row dot products of packed rows, several rows at a time.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "math/bedmath.hpp"

namespace kp::gs {

// Rows taken together by row_dots_whole_f32.
inline constexpr size_t kRowDotGroup = 4;

// out[q] = sum_i table_q[code i of rows[q]] * u[i] for q < kRowDotGroup,
// each row summed exactly as bedmath::dot_selected_row_f32 sums a whole
// selection of n samples (four lanes in position order, (l0 + l1) + (l2 + l3),
// then the tail in order). The rows hold ceil(n / 4) bytes; u holds n values.
// The processor's vector form (AVX, the rows' lanes side by side) when the
// "gs_row_dots" level allows it, else the portable form, one row at a time;
// both give the same bits.
void row_dots_whole_f32(const uint8_t* const* rows, const bedmath::CodeValueTableF32* tables, size_t n,
                        const float* u, float* out);

}  // namespace kp::gs
