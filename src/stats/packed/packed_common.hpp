// Shared pieces of the packed-matrix bodies (internal to src/stats/packed*):
// checked index lists and buffer sizes. The argument group is checked in
// stats/packed_group.hpp, strided arrays are read through kp::Contig and
// parallel steps run through kp::Parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "core/values.hpp"
#include "math/bedmath.hpp"
#include "math/packed_kernels.hpp"
#include "stats/packed/packed.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::packed::detail {

// An index argument as a checked list: TypeError "The given array is not
// contiguous" for a strided array, then index_list_from_array(name, bound).
std::vector<uint64_t> checked_indices(ArrayRef<int64_t, 1> values, uint64_t bound, const std::string& name);

// a * b for buffer sizes; std::bad_alloc when it does not fit.
uint64_t checked_size(uint64_t a, uint64_t b);

// a + b, saturating at the largest 64-bit value.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace kp::packed::detail
