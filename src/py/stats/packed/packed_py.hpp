// The packed-matrix parameter group: packed, n_samples, row_flip, row_maf,
// written for a struct S with those members (packed::PackedArgs, or an input
// struct that holds them).
#pragma once

#include "py/bind.hpp"
#include "stats/packed/packed.hpp"

namespace kp::py {

template <class S = packed::PackedArgs>
auto packed_group() {
  return group(KP_ARG(S, packed), KP_ARG(S, n_samples), KP_ARG(S, row_flip), KP_ARG(S, row_maf));
}

}  // namespace kp::py
