// The packed-matrix parameter group: packed, n_samples, row_flip, row_maf,
// written for a struct S with those members (packed::PackedArgs, or an input
// struct that holds them).
#pragma once

#include "py/bind.hpp"
#include "stats/packed.hpp"

namespace kp::py {

template <class S = packed::PackedArgs>
auto packed_group() {
  return group(arg<&S::packed>("packed"), arg<&S::n_samples>("n_samples"), arg<&S::row_flip>("row_flip"),
               arg<&S::row_maf>("row_maf"));
}

}  // namespace kp::py
