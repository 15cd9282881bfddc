// The AVX2 forms of the LD dosage products. Entered only after a run-time
// AVX2 check; compiled for AVX2 function by function.
#include <immintrin.h>

#include "math/ld/ld.hpp"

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

// Gathered products from the squared dosage differences. Per block of four
// words: `differ` (dosages differ: one or two differs) and `apart` (dosages
// 0 and 2: two differs while one does not hold in both), their bits counted
// per byte by nibble look-ups, `apart` through a table of three times the
// nibble counts; a byte gets at most 8 + 24 = 32 per block, so seven blocks
// add up before widening. `keep` masks the samples past n in the last
// block.
constexpr size_t kGatherAhead = 2;

KP_AVX2 inline __m256i diff_bytes(__m256i one_a, __m256i two_a, __m256i one_b, __m256i two_b, __m256i keep) {
  const __m256i table1 = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                          0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i table3 = _mm256_setr_epi8(0, 3, 3, 6, 3, 6, 6, 9, 3, 6, 6, 9, 6, 9, 9, 12,  //
                                          0, 3, 3, 6, 3, 6, 6, 9, 3, 6, 6, 9, 6, 9, 9, 12);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i t2 = _mm256_xor_si256(two_a, two_b);
  const __m256i differ = _mm256_and_si256(_mm256_or_si256(_mm256_xor_si256(one_a, one_b), t2), keep);
  const __m256i apart = _mm256_and_si256(_mm256_andnot_si256(_mm256_and_si256(one_a, one_b), t2), keep);
  const __m256i d = _mm256_add_epi8(
      _mm256_shuffle_epi8(table1, _mm256_and_si256(differ, low4)),
      _mm256_shuffle_epi8(table1, _mm256_and_si256(_mm256_srli_epi16(differ, 4), low4)));
  const __m256i p = _mm256_add_epi8(
      _mm256_shuffle_epi8(table3, _mm256_and_si256(apart, low4)),
      _mm256_shuffle_epi8(table3, _mm256_and_si256(_mm256_srli_epi16(apart, 4), low4)));
  return _mm256_add_epi8(d, p);
}

KP_AVX2 inline void prefetch_row(const LdDosageRow& r, size_t words) {
  const size_t lines = words < 64 ? (words + 7) / 8 : 8;
  for (size_t l = 0; l < lines; ++l) {
    _mm_prefetch(reinterpret_cast<const char*>(r.one + 8 * l), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r.two + 8 * l), _MM_HINT_T0);
  }
}

}  // namespace

KP_AVX2 void ld_dosage_products_gather_avx2(const LdDosageRow& a, const LdDosageRow* rows, size_t count, size_t words,
                                            uint64_t last_mask, uint64_t* out) {
  // Blocks 0 .. plain - 1 are whole and unmasked; the last block (whole, or
  // the 1 to 3 words after the whole ones) is loaded under `lanes` and
  // masked by `keep`.
  const size_t rest = words % 4;
  const size_t plain = rest ? words / 4 : words / 4 - 1;
  const size_t last = 4 * plain;
  const size_t in_last = words - last;  // 1 .. 4
  const __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<int64_t>(in_last)), index);
  const __m256i at_end = _mm256_cmpeq_epi64(_mm256_set1_epi64x(static_cast<int64_t>(in_last - 1)), index);
  const __m256i keep = _mm256_and_si256(
      lanes, _mm256_blendv_epi8(_mm256_set1_epi64x(-1), _mm256_set1_epi64x(static_cast<int64_t>(last_mask)), at_end));
  const __m256i one_a_last = _mm256_maskload_epi64(reinterpret_cast<const long long*>(a.one + last), lanes);
  const __m256i two_a_last = _mm256_maskload_epi64(reinterpret_cast<const long long*>(a.two + last), lanes);
  const __m256i all = _mm256_set1_epi64x(-1);
  for (size_t r = 0; r < count; ++r) {
    if (r + kGatherAhead < count) prefetch_row(rows[r + kGatherAhead], words);
    const LdDosageRow& b = rows[r];
    __m256i acc = _mm256_setzero_si256();
    size_t k = 0;
    while (k < plain) {
      const size_t end = k + 7 < plain ? k + 7 : plain;
      __m256i bytes = _mm256_setzero_si256();
      for (; k < end; ++k)
        bytes = _mm256_add_epi8(bytes, diff_bytes(load(a.one + 4 * k), load(a.two + 4 * k), load(b.one + 4 * k),
                                                  load(b.two + 4 * k), all));
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
    }
    const __m256i one_b = _mm256_maskload_epi64(reinterpret_cast<const long long*>(b.one + last), lanes);
    const __m256i two_b = _mm256_maskload_epi64(reinterpret_cast<const long long*>(b.two + last), lanes);
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(diff_bytes(one_a_last, two_a_last, one_b, two_b, keep), _mm256_setzero_si256()));
    out[r] = (a.sq + b.sq - lane_total(acc)) / 2;
  }
}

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

// The gathered products in blocks of eight words, as in the AVX2 form.
KP_AVX512 inline __m512i diff_bytes512(__m512i one_a, __m512i two_a, __m512i one_b, __m512i two_b, __m512i keep) {
  const __m512i table1 = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
  const __m512i table3 = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 3, 3, 6, 3, 6, 6, 9, 3, 6, 6, 9, 6, 9, 9, 12));
  const __m512i low4 = _mm512_set1_epi8(0x0f);
  const __m512i t2 = _mm512_xor_si512(two_a, two_b);
  const __m512i differ = _mm512_and_si512(_mm512_or_si512(_mm512_xor_si512(one_a, one_b), t2), keep);
  const __m512i apart = _mm512_and_si512(_mm512_andnot_si512(_mm512_and_si512(one_a, one_b), t2), keep);
  const __m512i d = _mm512_add_epi8(
      _mm512_shuffle_epi8(table1, _mm512_and_si512(differ, low4)),
      _mm512_shuffle_epi8(table1, _mm512_and_si512(_mm512_srli_epi16(differ, 4), low4)));
  const __m512i p = _mm512_add_epi8(
      _mm512_shuffle_epi8(table3, _mm512_and_si512(apart, low4)),
      _mm512_shuffle_epi8(table3, _mm512_and_si512(_mm512_srli_epi16(apart, 4), low4)));
  return _mm512_add_epi8(d, p);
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

namespace kp::ld {

KP_AVX512 void ld_dosage_products_gather_avx512(const LdDosageRow& a, const LdDosageRow* rows, size_t count,
                                                size_t words, uint64_t last_mask, uint64_t* out) {
  const size_t rest = words % 8;
  const size_t plain = rest ? words / 8 : words / 8 - 1;
  const size_t last = 8 * plain;
  const unsigned in_last = static_cast<unsigned>(words - last);  // 1 .. 8
  const __mmask8 lanes = static_cast<__mmask8>((1u << in_last) - 1u);
  const __m512i keep = _mm512_maskz_mov_epi64(
      lanes, _mm512_mask_set1_epi64(_mm512_set1_epi64(-1), static_cast<__mmask8>(1u << (in_last - 1)),
                                    static_cast<int64_t>(last_mask)));
  const __m512i one_a_last = _mm512_maskz_loadu_epi64(lanes, a.one + last);
  const __m512i two_a_last = _mm512_maskz_loadu_epi64(lanes, a.two + last);
  const __m512i all = _mm512_set1_epi64(-1);
  for (size_t r = 0; r < count; ++r) {
    if (r + kGatherAhead < count) prefetch_row(rows[r + kGatherAhead], words);
    const LdDosageRow& b = rows[r];
    __m512i acc = _mm512_setzero_si512();
    size_t k = 0;
    while (k < plain) {
      const size_t end = k + 7 < plain ? k + 7 : plain;
      __m512i bytes = _mm512_setzero_si512();
      for (; k < end; ++k)
        bytes = _mm512_add_epi8(bytes, diff_bytes512(_mm512_loadu_si512(a.one + 8 * k), _mm512_loadu_si512(a.two + 8 * k),
                                                     _mm512_loadu_si512(b.one + 8 * k),
                                                     _mm512_loadu_si512(b.two + 8 * k), all));
      acc = _mm512_add_epi64(acc, _mm512_sad_epu8(bytes, _mm512_setzero_si512()));
    }
    const __m512i one_b = _mm512_maskz_loadu_epi64(lanes, b.one + last);
    const __m512i two_b = _mm512_maskz_loadu_epi64(lanes, b.two + last);
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(diff_bytes512(one_a_last, two_a_last, one_b, two_b, keep),
                                                _mm512_setzero_si512()));
    out[r] = (a.sq + b.sq - static_cast<uint64_t>(_mm512_reduce_add_epi64(acc))) / 2;
  }
}

}  // namespace kp::ld

#pragma GCC diagnostic pop
