// AVX2 forms of the 2-bit decode family. Every output lane is a plain copy
// of one table entry (vpermilps picks entry `code` of the four), written or
// added with one float32 add, so the values are bit-identical to the
// portable loops, NaN and -0.0 included.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math/bedmath.hpp"

namespace kp::bedmath {

namespace {

__attribute__((target("avx2"))) inline __m256 table_vector(const float* table) {
  return _mm256_setr_ps(table[0], table[1], table[2], table[3], table[0], table[1], table[2], table[3]);
}

// Eight values to dst: stored, or added to what dst holds.
template <bool Add>
__attribute__((target("avx2"))) inline void put8(float* dst, __m256 v) {
  if constexpr (Add)
    _mm256_storeu_ps(dst, _mm256_add_ps(_mm256_loadu_ps(dst), v));
  else
    _mm256_storeu_ps(dst, v);
}

// Whole bytes of a row, 16 bytes (64 samples) per step: each 32-bit word of
// 4 row bytes is broadcast and shifted so that lane k holds the code of
// sample k in its low two bits, which vpermilps uses as the table index.
// The rest goes two bytes (8 samples) at a time. Returns the bytes handled:
// all but a last odd byte.
template <bool Add>
__attribute__((target("avx2"))) uint64_t row_bytes(const uint8_t* row, uint64_t full_bytes, const float* table,
                                                   float* dst) {
  const __m256 tbl = table_vector(table);
  const __m256i shift_lo = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i shift_hi = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
  uint64_t j = 0;
  for (; j + 16 <= full_bytes; j += 16) {
    for (int w = 0; w < 4; ++w) {
      uint32_t word;
      std::memcpy(&word, row + j + 4 * w, 4);
      const __m256i b = _mm256_set1_epi32(static_cast<int>(word));
      float* d = dst + 4 * (j + 4 * w);
      put8<Add>(d, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(b, shift_lo)));
      put8<Add>(d + 8, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(b, shift_hi)));
    }
  }
  for (; j + 2 <= full_bytes; j += 2) {
    const uint32_t pair = static_cast<uint32_t>(row[j]) | (static_cast<uint32_t>(row[j + 1]) << 8);
    const __m256i b = _mm256_set1_epi32(static_cast<int>(pair));
    put8<Add>(dst + 4 * j, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(b, shift_lo)));
  }
  return j;
}

// Groups of 8 selected samples: their bytes are gathered, shifted by their
// own bit offsets, and the low two bits index the table. Returns the samples
// handled (a multiple of 8).
template <bool Add>
__attribute__((target("avx2"))) size_t subset_groups(const uint8_t* row, const uint64_t* byte_index,
                                                     const uint8_t* shift, size_t count, const float* table,
                                                     float* dst) {
  const __m256 tbl = table_vector(table);
  const __m256i seven = _mm256_set1_epi32(7);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint64_t* b = byte_index + i;
    const __m256i bytes = _mm256_setr_epi32(row[b[0]], row[b[1]], row[b[2]], row[b[3]], row[b[4]], row[b[5]],
                                            row[b[6]], row[b[7]]);
    uint64_t sh8;
    std::memcpy(&sh8, shift + i, 8);
    const __m256i sh =
        _mm256_and_si256(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sh8))), seven);
    put8<Add>(dst + i, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(bytes, sh)));
  }
  return i;
}

}  // namespace

__attribute__((target("avx2"))) void decode_packed_row_lut_f32_avx2(const uint8_t* row, uint64_t full_bytes,
                                                                   const PackedByteCodeTable& byte_codes,
                                                                   const float* table, float* dst) {
  const uint64_t j = row_bytes<false>(row, full_bytes, table, dst);
  if (j < full_bytes) decode_packed_row_lut_f32_portable(row + j, full_bytes - j, byte_codes, table, dst + 4 * j);
}

__attribute__((target("avx2"))) uint64_t add_row_bytes_avx2(const uint8_t* row, uint64_t full_bytes,
                                                            const float* table, float* acc) {
  return row_bytes<true>(row, full_bytes, table, acc);
}

__attribute__((target("avx2"))) size_t decode_subset_groups_avx2(const uint8_t* row, const uint64_t* byte_index,
                                                                 const uint8_t* shift, size_t count,
                                                                 const float* table, float* dst) {
  return subset_groups<false>(row, byte_index, shift, count, table, dst);
}

__attribute__((target("avx2"))) size_t add_subset_groups_avx2(const uint8_t* row, const uint64_t* byte_index,
                                                              const uint8_t* shift, size_t count, const float* table,
                                                              float* acc) {
  return subset_groups<true>(row, byte_index, shift, count, table, acc);
}

}  // namespace kp::bedmath
