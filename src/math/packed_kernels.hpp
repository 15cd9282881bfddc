// Kernels of the packed-matrix analyses besides the decode (math/bedmath.hpp):
// the single-precision Gram accumulation of small feature blocks and the
// signed hash of rows. Python-free, no allocation, no threads of their own.
// AVX2 forms (chosen at run time) give bit-identical values.
#pragma once

#include <cstdint>
#include <span>

namespace kp::packed {

// Gram accumulation of feature blocks, float32, one multiply then one add per
// term: for every output (i, j), s = sum over p = 0..k-1 in ascending order of
// a[p*n_a + i] * b[p*n_b + j], then c[i*n_b + j] += s. a is k x n_a and b is
// k x n_b, both row-major (row p holds feature p of every sample); c is
// n_a x n_b row-major. `symmetric` (a == b, n_a == n_b) computes and writes
// the upper triangle j >= i only; the strictly lower triangle is left alone
// (its values would equal their mirror images bit for bit).
// Runs its row tiles with tbb::parallel_for on the current pool; the values
// do not depend on the split.
// allow_avx2 = false forces the portable form.
void gram_accumulate_f32(std::span<const float> a, uint64_t n_a, std::span<const float> b, uint64_t n_b, uint64_t k,
                         std::span<float> c, bool symmetric, bool allow_avx2 = true);

// The bucket and the sign (+1 or -1) of row `row` under the signed hash.
struct BucketSign {
  uint64_t bucket;
  float sign;
};
BucketSign signed_hash_bucket_sign(uint64_t row, uint64_t seed, uint64_t n_buckets);

}  // namespace kp::packed
