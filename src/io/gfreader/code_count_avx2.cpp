// AVX2 genotype code counters over whole bytes. Per byte the set low bits,
// set high bits and 11 codes are counted with nibble lookups; the three
// totals give the missing (01), heterozygous (10) and 11 counts.
#include <immintrin.h>

#include <cstdint>

#include "io/gfreader/gfreader.hpp"

namespace kp::gf {

namespace {

// Running 64-bit sums, four per vector, of set low bits, set high bits and 11 codes.
struct Totals {
  __m256i low, high, both;
};

// Per-byte counts of one vector: low bits, high bits, 11 codes (each 0..4).
__attribute__((target("avx2"))) inline void byte_counts(__m256i v, __m256i& low, __m256i& high, __m256i& both) {
  // Bit counts of the values 0..15, repeated in both 128-bit lanes because the byte shuffle looks
  // up within each lane; every index used below is masked to 4 bits.
  const __m256i nibble_pop = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                              0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i m55 = _mm256_set1_epi8(0x55);
  const __m256i m05 = _mm256_set1_epi8(0x05);
  const __m256i m0f = _mm256_set1_epi8(0x0F);
  __m256i lo = _mm256_and_si256(v, m55);
  // The 16-bit shift pulls a bit of the neighbouring byte into bit 7, which the 0x55 mask drops.
  __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 1), m55);
  __m256i bo = _mm256_and_si256(lo, hi);
  // A byte's low bits sit at positions 0, 2, 4, 6: the first lookup counts positions 0 and 2, the
  // second counts 4 and 6 after a shift by 4, giving 0..4 per byte.
  low = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_pop, _mm256_and_si256(v, m05)),
                        _mm256_shuffle_epi8(nibble_pop, _mm256_and_si256(_mm256_srli_epi16(lo, 4), m0f)));
  // High bits at 1 and 3 move to 0 and 2 with the shift by 1, those at 5 and 7 with the shift by
  // 5; the 0x05 mask keeps only them.
  high = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_pop, _mm256_and_si256(_mm256_srli_epi16(v, 1), m05)),
                         _mm256_shuffle_epi8(nibble_pop, _mm256_and_si256(_mm256_srli_epi16(v, 5), m05)));
  both = _mm256_add_epi8(_mm256_shuffle_epi8(nibble_pop, _mm256_and_si256(bo, m0f)),
                         _mm256_shuffle_epi8(nibble_pop, _mm256_and_si256(_mm256_srli_epi16(bo, 4), m0f)));
}

__attribute__((target("avx2"))) inline void add_bytes(Totals& t, __m256i low, __m256i high, __m256i both) {
  const __m256i zero = _mm256_setzero_si256();
  // The sum of absolute differences against zero adds each group of 8 byte counts into a 64-bit
  // lane, so the totals never have to fit in a byte.
  t.low = _mm256_add_epi64(t.low, _mm256_sad_epu8(low, zero));
  t.high = _mm256_add_epi64(t.high, _mm256_sad_epu8(high, zero));
  t.both = _mm256_add_epi64(t.both, _mm256_sad_epu8(both, zero));
}

__attribute__((target("avx2"))) inline uint64_t hsum(__m256i v) {
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// An 11 code sets both bits, so missing is low bits minus 11 codes and het is high bits minus 11
// codes; the tail counts come from the scalar counter.
__attribute__((target("avx2"))) BedCodeCounts finish(const Totals& t, const BedCodeCounts& tail) {
  uint64_t low = hsum(t.low), high = hsum(t.high), both = hsum(t.both);
  BedCodeCounts c;
  c.n_missing = floor_sub(low, both) + tail.n_missing;
  c.n_het = floor_sub(high, both) + tail.n_het;
  c.n_hom_alt = both + tail.n_hom_alt;
  return c;
}

}  // namespace

__attribute__((target("avx2"))) BedCodeCounts count_bed_row_codes_avx2(const uint8_t* bytes, size_t len) {
  Totals t{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  __m256i lo, hi, bo;
  // Four vectors (128 bytes) per step, then single vectors, then the POPCNT counter for under 32
  // bytes: len = 200 gives one 128-byte step, two 32-byte steps and an 8-byte tail.
  for (; i + 128 <= len; i += 128) {
    for (int k = 0; k < 4; ++k) {
      byte_counts(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32 * k)), lo, hi, bo);
      add_bytes(t, lo, hi, bo);
    }
  }
  for (; i + 32 <= len; i += 32) {
    byte_counts(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), lo, hi, bo);
    add_bytes(t, lo, hi, bo);
  }
  BedCodeCounts tail = count_bed_row_codes_popcnt(bytes + i, len - i);
  return finish(t, tail);
}

__attribute__((target("avx2"))) BedCodeCounts count_bed_row_codes_avx2_unrolled(const uint8_t* bytes, size_t len) {
  Totals t{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  if (len >= 256) {
    // Per-byte counts of eight vectors (256 bytes) are summed in 8-bit lanes and widened by a
    // single SAD per block.
    for (; i + 256 <= len; i += 256) {
      // Prefetches 1024 bytes ahead only while that point is still inside the row.
      if (i + 1024 < len) _mm_prefetch(reinterpret_cast<const char*>(bytes + i + 1024), _MM_HINT_T0);
      __m256i acc_lo = _mm256_setzero_si256(), acc_hi = _mm256_setzero_si256(), acc_bo = _mm256_setzero_si256();
      for (int k = 0; k < 8; ++k) {  // at most 8 * 4 = 32 per byte lane
        __m256i lo, hi, bo;
        byte_counts(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32 * k)), lo, hi, bo);
        acc_lo = _mm256_add_epi8(acc_lo, lo);
        acc_hi = _mm256_add_epi8(acc_hi, hi);
        acc_bo = _mm256_add_epi8(acc_bo, bo);
      }
      add_bytes(t, acc_lo, acc_hi, acc_bo);
    }
  }
  // Totals of the whole 256-byte blocks; the rest, under 256 bytes, goes to the plain AVX2
  // counter, so len = 600 gives two blocks and then 88 bytes handled there.
  BedCodeCounts head = finish(t, BedCodeCounts{});
  BedCodeCounts rest = count_bed_row_codes_avx2(bytes + i, len - i);
  return BedCodeCounts{head.n_missing + rest.n_missing, head.n_het + rest.n_het, head.n_hom_alt + rest.n_hom_alt};
}

}  // namespace kp::gf

namespace kp::gf {

// 64 bytes (256 codes) per step: the low and high bits of each 2-bit code
// counted with the vector population count. The same counts as the other
// forms.
__attribute__((target("avx512f,avx512bw,avx512vpopcntdq"))) BedCodeCounts count_bed_row_codes_avx512(
    const uint8_t* bytes, size_t len) {
  const __m512i low_bits = _mm512_set1_epi8(0x55);
  __m512i n_lo = _mm512_setzero_si512(), n_hi = _mm512_setzero_si512(), n_both = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    const __m512i v = _mm512_loadu_si512(bytes + i);
    const __m512i lo = _mm512_and_si512(v, low_bits);
    // The 64-bit shift moves the lowest bit of each byte into bit 7 of the byte below, which the
    // 0x55 mask clears.
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi64(v, 1), low_bits);
    n_lo = _mm512_add_epi64(n_lo, _mm512_popcnt_epi64(lo));
    n_hi = _mm512_add_epi64(n_hi, _mm512_popcnt_epi64(hi));
    n_both = _mm512_add_epi64(n_both, _mm512_popcnt_epi64(_mm512_and_si512(lo, hi)));
  }
  // Lane sums reduced to scalars; 11 codes are counted in both lo and hi, so subtracting both
  // gives missing and het.
  const uint64_t lo = static_cast<uint64_t>(_mm512_reduce_add_epi64(n_lo));
  const uint64_t hi = static_cast<uint64_t>(_mm512_reduce_add_epi64(n_hi));
  const uint64_t both = static_cast<uint64_t>(_mm512_reduce_add_epi64(n_both));
  BedCodeCounts rest = count_bed_row_codes_popcnt(bytes + i, len - i);
  return BedCodeCounts{lo - both + rest.n_missing, hi - both + rest.n_het, both + rest.n_hom_alt};
}

}  // namespace kp::gf
