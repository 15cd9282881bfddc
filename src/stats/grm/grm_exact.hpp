// The centred relationship matrix of the packed cores with statistics
// (grm_stats_core_f64, method 1) through the exact integer product of
// math/grm_exact.hpp: the same row means, row sums and denominator, the
// matrix within float64 rounding of the float64 product of the centred
// rows, and the same bits at any thread count. Python-free.
#pragma once

#include "stats/grm/grm.hpp"

namespace kp::grm {

// args.method must be 1 (else the message of check_method); the other
// failures are those of grm_stats_core_f64. dense_share: the share of
// missing calls above which a row takes the float64 route (negative: the
// default kExactDenseMissingShare).
GrmWithStats<double> grm_stats_core_f64_exact(const PackedArgs& args, double dense_share = -1.0);

}  // namespace kp::grm
