// Kernels of the packed-matrix analyses that work on selected samples of
// packed rows: the per-selection decode, the signed-hash bucket accumulation
// and the single-precision Gram accumulation of small feature blocks.
// Python-free, no allocation except where stated, no threads of their own.
// AVX2 forms (chosen at run time) give bit-identical values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "math/bedmath.hpp"

namespace kp::packed {

// Selected samples of packed rows: `identity` when the list is exactly
// 0 .. n_samples-1 (whole-row decode path), else byte index / shift per
// position (bedmath::PackedSampleSubset).
struct SampleSelection {
  std::vector<uint64_t> indices;
  bool identity = false;
  bedmath::PackedSampleSubset subset;  // filled for every selection
  uint64_t n_samples = 0;
  size_t size() const { return indices.size(); }
};
// Builds the selection from a checked index list (every index < n_samples).
SampleSelection make_selection(std::vector<uint64_t> indices, uint64_t n_samples);

// dst[i] = table[code of selected sample i] for every selected position.
// The row holds ceil(n_samples/4) bytes; dst holds selection.size() values.
// Identity selections decode whole bytes; others one sample at a time (AVX2
// gather groups when available). Values do not depend on the path.
void decode_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel,
                             const bedmath::CodeValueTableF32& table, std::span<float> dst);

// acc[i] += table[code of selected position i] for the positions
// [first, first + acc.size()) of the selection, one float32 add per value,
// in position order. The row must hold every selected byte.
// allow_avx2 = false forces the portable form (tests compare the two).
void accumulate_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel, size_t first,
                                 const bedmath::CodeValueTableF32& table, std::span<float> acc,
                                 bool allow_avx2 = true);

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
