// AVX2 forms of the bit-set kernels. Entered only after a run-time AVX2 check;
// compiled for AVX2 function by function, so the rest of the module runs on
// any x86-64 processor.
#include <immintrin.h>

#include "math/bitwise.hpp"

namespace kp::math::bitwise_forms {

namespace {

#define KP_AVX2 __attribute__((target("avx2")))

// Per-64-bit-lane bit counts of one 256-bit block: nibble lookups by byte
// shuffle, byte-wise add, then a sum of absolute differences against zero.
KP_AVX2 inline __m256i popcount_lanes(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low4);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

KP_AVX2 inline uint64_t lane_total(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

KP_AVX2 inline __m256i load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KP_AVX2 inline void store(uint64_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

KP_AVX2 uint64_t popcount_words_avx2(const uint64_t* w, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_epi64(acc, popcount_lanes(load(w + i)));
    acc = _mm256_add_epi64(acc, popcount_lanes(load(w + i + 4)));
  }
  if (i + 4 <= n) {
    acc = _mm256_add_epi64(acc, popcount_lanes(load(w + i)));
    i += 4;
  }
  return lane_total(acc) + popcount_words_scalar(w + i, n - i);
}

KP_AVX2 uint64_t and_popcount_words_avx2(const uint64_t* a, const uint64_t* b, size_t n) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) acc = _mm256_add_epi64(acc, popcount_lanes(_mm256_and_si256(load(a + i), load(b + i))));
  return lane_total(acc) + and_popcount_words_scalar(a + i, b + i, n - i);
}

KP_AVX2 void bitand_assign_words_avx2(uint64_t* a, const uint64_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store(a + i, _mm256_and_si256(load(a + i), load(b + i)));
  bitand_assign_words_scalar(a + i, b + i, n - i);
}

KP_AVX2 void bitor_into_words_avx2(uint64_t* a, const uint64_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store(a + i, _mm256_or_si256(load(a + i), load(b + i)));
  bitor_into_words_scalar(a + i, b + i, n - i);
}

KP_AVX2 void bitnot_words_avx2(uint64_t* w, size_t n) {
  const __m256i ones = _mm256_set1_epi64x(-1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) store(w + i, _mm256_xor_si256(load(w + i), ones));
  bitnot_words_scalar(w + i, n - i);
}

}  // namespace kp::math::bitwise_forms
