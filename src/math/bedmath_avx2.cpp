// AVX2 forms of the packed-row decode kernels. Every output lane is a plain
// copy of one table entry (vpermilps picks entry `code` of the four), so the
// values are bit-identical to the portable loops, NaN and -0.0 included.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "math/bedmath.hpp"

namespace kp::bedmath {

namespace {

__attribute__((target("avx2"))) inline __m256 table_vector(const float* table) {
  return _mm256_setr_ps(table[0], table[1], table[2], table[3], table[0], table[1], table[2], table[3]);
}

}  // namespace

// 16 bytes (64 samples) per step: each 32-bit word of 4 row bytes is
// broadcast and shifted so that lane k holds the code of sample k in its low
// two bits, which vpermilps uses as the table index. The tail of fewer than
// 16 bytes goes two bytes (8 samples) at a time, then a last odd byte.
__attribute__((target("avx2"))) void decode_packed_row_lut_f32_avx2(const uint8_t* row, uint64_t full_bytes,
                                                                   const PackedByteCodeTable& byte_codes,
                                                                   const float* table, float* dst) {
  const __m256 tbl = table_vector(table);
  const __m256i shift_lo = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i shift_hi = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
  uint64_t j = 0;
  for (; j + 16 <= full_bytes; j += 16) {
    for (int w = 0; w < 4; ++w) {
      uint32_t word;
      std::memcpy(&word, row + j + 4 * w, 4);
      __m256i b = _mm256_set1_epi32(static_cast<int>(word));
      float* d = dst + 4 * (j + 4 * w);
      _mm256_storeu_ps(d, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(b, shift_lo)));
      _mm256_storeu_ps(d + 8, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(b, shift_hi)));
    }
  }
  for (; j + 2 <= full_bytes; j += 2) {
    uint32_t pair = static_cast<uint32_t>(row[j]) | (static_cast<uint32_t>(row[j + 1]) << 8);
    __m256i b = _mm256_set1_epi32(static_cast<int>(pair));
    _mm256_storeu_ps(dst + 4 * j, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(b, shift_lo)));
  }
  if (j < full_bytes) {
    const auto& c = byte_codes[row[j]];
    float* d = dst + 4 * j;
    d[0] = table[c[0]];
    d[1] = table[c[1]];
    d[2] = table[c[2]];
    d[3] = table[c[3]];
  }
}

// Groups of 8 selected samples: their bytes are gathered, shifted by their
// own bit offsets, and the low two bits index the table.
__attribute__((target("avx2"))) void decode_packed_subset_lut_f32_avx2_groups(const uint8_t* row,
                                                                             const uint64_t* byte_index,
                                                                             const uint8_t* shift, size_t groups,
                                                                             const float* table, float* dst) {
  const __m256 tbl = table_vector(table);
  const __m256i seven = _mm256_set1_epi32(7);
  for (size_t g = 0; g < groups; ++g) {
    const uint64_t* bi = byte_index + 8 * g;
    __m256i bytes = _mm256_setr_epi32(row[bi[0]], row[bi[1]], row[bi[2]], row[bi[3]], row[bi[4]], row[bi[5]],
                                      row[bi[6]], row[bi[7]]);
    uint64_t sh8;
    std::memcpy(&sh8, shift + 8 * g, 8);
    __m256i sh = _mm256_and_si256(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sh8))), seven);
    _mm256_storeu_ps(dst + 8 * g, _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(bytes, sh)));
  }
}

}  // namespace kp::bedmath
