// AVX2 form of the beam searches' AND-count kernel. Entered only after a
// run-time AVX2 check; compiled for AVX2 function by function.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kp::beam {

namespace {

#define KP_AVX2 __attribute__((target("avx2")))

// Per-byte bit counts of one 256-bit block by nibble lookups.
KP_AVX2 inline __m256i byte_counts(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low4);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

KP_AVX2 inline uint64_t lane_total(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

}  // namespace

// dest[i] = a[i] & row[i] for i < L (a multiple of 4); count and count_y gain
// the set bits of dest and of dest & ybits. Byte counts of up to 7 blocks are
// summed in bytes (at most 56 per byte) before widening into 64-bit lanes.
KP_AVX2 void and_count_avx2(uint64_t* dest, const uint64_t* a, const uint64_t* row, const uint64_t* ybits, size_t L,
                            uint64_t& count, uint64_t& count_y) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero, acc_y = zero;
  size_t i = 0;
  while (i < L) {
    __m256i bc = zero, bc_y = zero;
    for (int k = 0; k < 7 && i < L; ++k, i += 4) {
      const __m256i w = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + i), w);
      const __m256i wy = _mm256_and_si256(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ybits + i)));
      bc = _mm256_add_epi8(bc, byte_counts(w));
      bc_y = _mm256_add_epi8(bc_y, byte_counts(wy));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bc, zero));
    acc_y = _mm256_add_epi64(acc_y, _mm256_sad_epu8(bc_y, zero));
  }
  count += lane_total(acc);
  count_y += lane_total(acc_y);
}

#undef KP_AVX2

}  // namespace kp::beam
