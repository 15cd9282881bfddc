// The AVX2 forms of the LD dosage products. Entered only after a run-time
// AVX2 check; compiled for AVX2 function by function.
#include <immintrin.h>

#include "math/ld.hpp"

namespace kp::ld {

namespace {

#define KP_AVX2 __attribute__((target("avx2,popcnt")))

KP_AVX2 inline __m256i load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Bit count of every byte: its low and its high nibble looked up in the
// nibble-count table and added.
KP_AVX2 inline __m256i byte_counts(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low4);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low4);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

// Per-byte counts of C&A, D&A, C&B and D&B over the four words at i: at
// most 32 per byte.
KP_AVX2 inline __m256i block_bytes(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                                   size_t i) {
  const __m256i va = load(a + i), vb = load(b + i), vc = load(c + i), vd = load(d + i);
  __m256i bytes = byte_counts(_mm256_and_si256(vc, va));
  bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vd, va)));
  bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vc, vb)));
  return _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vd, vb)));
}

KP_AVX2 inline uint64_t lane_total(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi64(s, 1));
}

// The four counts over the first `blocks` blocks of four words. Byte counts
// of up to seven blocks (at most 224 per byte) are added before they are
// widened by a sum of absolute differences against zero.
KP_AVX2 inline uint64_t blocks_sum(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                                   size_t blocks) {
  __m256i acc = _mm256_setzero_si256();
  size_t k = 0;
  while (k < blocks) {
    const size_t end = k + 7 < blocks ? k + 7 : blocks;
    __m256i bytes = block_bytes(a, b, c, d, 4 * k);
    for (++k; k < end; ++k) bytes = _mm256_add_epi8(bytes, block_bytes(a, b, c, d, 4 * k));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
  }
  return lane_total(acc);
}

KP_AVX2 inline uint64_t pair_word(uint64_t xa, uint64_t ya, uint64_t xb, uint64_t yb) {
  return static_cast<uint64_t>(__builtin_popcountll(xa & xb)) + static_cast<uint64_t>(__builtin_popcountll(xa & yb)) +
         static_cast<uint64_t>(__builtin_popcountll(ya & xb)) + static_cast<uint64_t>(__builtin_popcountll(ya & yb));
}

// All W words: whole blocks of four with row b's last word masked where
// the last block holds it, the words after the last whole block one at a
// time. Byte counts of up to seven blocks are added before they are widened.
KP_AVX2 inline uint64_t product(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                const uint64_t* lo_b, size_t words, uint64_t last_mask) {
  const size_t blocks = words / 4;
  const bool masked_block = blocks > 0 && words % 4 == 0;
  const size_t plain = masked_block ? blocks - 1 : blocks;
  uint64_t s = blocks_sum(hi_a, lo_a, hi_b, lo_b, plain);
  if (masked_block) {
    const size_t i = 4 * plain;
    const __m256i m = _mm256_set_epi64x(static_cast<int64_t>(last_mask), -1, -1, -1);
    const __m256i va = load(hi_a + i), vb = load(lo_a + i);
    const __m256i vc = _mm256_and_si256(load(hi_b + i), m), vd = _mm256_and_si256(load(lo_b + i), m);
    __m256i bytes = byte_counts(_mm256_and_si256(vc, va));
    bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vd, va)));
    bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vc, vb)));
    bytes = _mm256_add_epi8(bytes, byte_counts(_mm256_and_si256(vd, vb)));
    return s + lane_total(_mm256_sad_epu8(bytes, _mm256_setzero_si256()));
  }
  const size_t l = words - 1;
  for (size_t w = 4 * plain; w < l; ++w) s += pair_word(hi_a[w], lo_a[w], hi_b[w], lo_b[w]);
  return s + pair_word(hi_a[l], lo_a[l], hi_b[l] & last_mask, lo_b[l] & last_mask);
}

}  // namespace

KP_AVX2 NibbleSum ld_nibble_popcount_avx2(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                                          size_t count) {
  if (count < 4) return {};
  return {blocks_sum(a, b, c, d, count / 4), 4 * (count / 4)};
}

KP_AVX2 uint64_t ld_dosage_product_avx2(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                        const uint64_t* lo_b, size_t words, uint64_t last_mask) {
  return product(hi_a, lo_a, hi_b, lo_b, words, last_mask);
}

KP_AVX2 void ld_dosage_products_avx2(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                     const uint64_t* lo_b, size_t count, size_t words, uint64_t last_mask,
                                     uint64_t* out) {
  for (size_t r = 0; r < count; ++r)
    out[r] = product(hi_a, lo_a, hi_b + r * words, lo_b + r * words, words, last_mask);
}

}  // namespace kp::ld

// ---------------------------------------------------------------- AVX-512BW

// GCC's AVX-512 headers initialise some results from themselves ("__Y = __Y"),
// which its uninitialised-value warning reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kp::ld {

namespace {

#define KP_AVX512 __attribute__((target("avx512f,avx512bw,popcnt")))

KP_AVX512 inline __m512i byte_counts512(__m512i v) {
  const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
  const __m512i low4 = _mm512_set1_epi8(0x0f);
  const __m512i lo = _mm512_and_si512(v, low4);
  const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), low4);
  return _mm512_add_epi8(_mm512_shuffle_epi8(table, lo), _mm512_shuffle_epi8(table, hi));
}

// Per-64-bit-lane bit counts of v.
KP_AVX512 inline __m512i lane_counts512(__m512i v) { return _mm512_sad_epu8(byte_counts512(v), _mm512_setzero_si512()); }

// Carry-save adder: bit by bit, a + b + c = 2 * carry + sum.
KP_AVX512 inline void carry_save(__m512i& carry, __m512i& sum, __m512i a, __m512i b, __m512i c) {
  carry = _mm512_ternarylogic_epi64(a, b, c, 0xE8);  // majority
  sum = _mm512_ternarylogic_epi64(a, b, c, 0x96);    // a ^ b ^ c
}

// The four AND terms of block k (eight words from word 8k) of the two rows.
// The last of `blocks` blocks is loaded under the lane mask `lanes` (words
// past W read as zero) with row b's last word ANDed with `tail`.
struct Terms512 {
  __m512i t[4];
};
KP_AVX512 inline Terms512 block_terms512(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                         const uint64_t* lo_b, size_t k, size_t blocks, __mmask8 lanes,
                                         __m512i tail) {
  const size_t i = 8 * k;
  __m512i va, vb, vc, vd;
  if (k + 1 < blocks) {
    va = _mm512_loadu_si512(hi_a + i);
    vb = _mm512_loadu_si512(lo_a + i);
    vc = _mm512_loadu_si512(hi_b + i);
    vd = _mm512_loadu_si512(lo_b + i);
  } else {
    va = _mm512_maskz_loadu_epi64(lanes, hi_a + i);
    vb = _mm512_maskz_loadu_epi64(lanes, lo_a + i);
    vc = _mm512_and_si512(_mm512_maskz_loadu_epi64(lanes, hi_b + i), tail);
    vd = _mm512_and_si512(_mm512_maskz_loadu_epi64(lanes, lo_b + i), tail);
  }
  return {{_mm512_and_si512(va, vc), _mm512_and_si512(va, vd), _mm512_and_si512(vb, vc), _mm512_and_si512(vb, vd)}};
}

// The four counts in blocks of eight words, the bits of all AND terms added
// bit-parallel (a Harley-Seal tree of carry-save adders) so that only one
// count in eight terms is taken, and four at the end for the partial sums of
// weight 1, 2 and 4.
KP_AVX512 inline uint64_t product512(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                     const uint64_t* lo_b, size_t words, uint64_t last_mask) {
  const size_t blocks = (words + 7) / 8;
  const unsigned rest = static_cast<unsigned>(words - 8 * (blocks - 1));  // 1 .. 8 words in the last block
  const __mmask8 lanes = static_cast<__mmask8>((1u << rest) - 1u);
  const __m512i tail = _mm512_mask_set1_epi64(_mm512_set1_epi64(-1), static_cast<__mmask8>(1u << (rest - 1)),
                                              static_cast<int64_t>(last_mask));
  __m512i ones = _mm512_setzero_si512(), twos = ones, fours = ones, eights = ones;
  size_t k = 0;
  for (; k + 2 <= blocks; k += 2) {
    const Terms512 x = block_terms512(hi_a, lo_a, hi_b, lo_b, k, blocks, lanes, tail);
    const Terms512 y = block_terms512(hi_a, lo_a, hi_b, lo_b, k + 1, blocks, lanes, tail);
    __m512i c2a, c2b, c2c, c2d, c4a, c4b, c8;
    carry_save(c2a, ones, ones, x.t[0], x.t[1]);
    carry_save(c2b, ones, ones, x.t[2], x.t[3]);
    carry_save(c4a, twos, twos, c2a, c2b);
    carry_save(c2c, ones, ones, y.t[0], y.t[1]);
    carry_save(c2d, ones, ones, y.t[2], y.t[3]);
    carry_save(c4b, twos, twos, c2c, c2d);
    carry_save(c8, fours, fours, c4a, c4b);
    eights = _mm512_add_epi64(eights, lane_counts512(c8));
  }
  __m512i total = _mm512_slli_epi64(eights, 3);
  if (k < blocks) {
    const Terms512 x = block_terms512(hi_a, lo_a, hi_b, lo_b, k, blocks, lanes, tail);
    __m512i c2a, c2b, c4;
    carry_save(c2a, ones, ones, x.t[0], x.t[1]);
    carry_save(c2b, ones, ones, x.t[2], x.t[3]);
    carry_save(c4, twos, twos, c2a, c2b);
    total = _mm512_add_epi64(total, _mm512_slli_epi64(lane_counts512(c4), 2));
  }
  total = _mm512_add_epi64(total, _mm512_slli_epi64(lane_counts512(fours), 2));
  total = _mm512_add_epi64(total, _mm512_slli_epi64(lane_counts512(twos), 1));
  total = _mm512_add_epi64(total, lane_counts512(ones));
  return static_cast<uint64_t>(_mm512_reduce_add_epi64(total));
}

}  // namespace

KP_AVX512 uint64_t ld_dosage_product_avx512(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                            const uint64_t* lo_b, size_t words, uint64_t last_mask) {
  return product512(hi_a, lo_a, hi_b, lo_b, words, last_mask);
}

KP_AVX512 void ld_dosage_products_avx512(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                         const uint64_t* lo_b, size_t count, size_t words, uint64_t last_mask,
                                         uint64_t* out) {
  for (size_t r = 0; r < count; ++r)
    out[r] = product512(hi_a, lo_a, hi_b + r * words, lo_b + r * words, words, last_mask);
}

}  // namespace kp::ld

#pragma GCC diagnostic pop
