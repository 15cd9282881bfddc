// The AVX2 block routine of the LD dosage products. Entered only after a
// run-time AVX2 check; compiled for AVX2 function by function.
#include <immintrin.h>

#include "math/ld.hpp"

namespace kp::ld {

namespace {

#define KP_AVX2 __attribute__((target("avx2")))

KP_AVX2 inline __m256i load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Bit count of every byte: its low and its high nibble looked up in the
// nibble-count table and added.
KP_AVX2 inline __m256i byte_counts(__m256i v, __m256i table, __m256i low4) {
  const __m256i lo = _mm256_and_si256(v, low4);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

}  // namespace

KP_AVX2 NibbleSum ld_nibble_popcount_avx2(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                                          size_t count) {
  if (count < 4) return {};
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i va = load(a + i), vb = load(b + i), vc = load(c + i), vd = load(d + i);
    // Four byte counts of at most 8 each: at most 32 per byte, no overflow.
    __m256i bytes = byte_counts(_mm256_and_si256(vc, va), table, low4);
    bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vd, va), table, low4));
    bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vc, vb), table, low4));
    bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vd, vb), table, low4));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
  }
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  const uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
  return {total, i};
}

}  // namespace kp::ld
