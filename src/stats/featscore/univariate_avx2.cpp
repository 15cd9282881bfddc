// AVX2 form of the per-feature sums: eight rows by eight samples are loaded
// as eight 64-bit words and transposed, so that each sample gives one byte per
// feature; its presence masks select y (or 0.0) into four-lane accumulators,
// feature k in lane k % 4 of register k / 4. Every feature's adds still run
// in sample order, so the sums equal the portable form's bit for bit.
#include <immintrin.h>

#include <cstring>

#include "stats/featscore/featscore.hpp"

namespace kp::featscore {

namespace {

struct Acc {
  __m256d s1a, s1b, s0a, s0b, q1a, q1b, q0a, q0b;
};

// One sample: `present` holds 0xff or 0 per byte, this sample's eight
// features from byte `at` (0 or 8) on.
__attribute__((target("avx2"))) inline void add_sample(Acc& a, __m128i present, int at, double v, double vv,
                                                       bool with_s0, bool with_q) {
  const __m128i lo4 = at == 0 ? present : _mm_srli_si128(present, 8);
  const __m128i hi4 = at == 0 ? _mm_srli_si128(present, 4) : _mm_srli_si128(present, 12);
  const __m256d ma = _mm256_castsi256_pd(_mm256_cvtepi8_epi64(lo4));
  const __m256d mb = _mm256_castsi256_pd(_mm256_cvtepi8_epi64(hi4));
  const __m256d vy = _mm256_set1_pd(v);
  a.s1a = _mm256_add_pd(a.s1a, _mm256_and_pd(ma, vy));
  a.s1b = _mm256_add_pd(a.s1b, _mm256_and_pd(mb, vy));
  if (with_s0) {
    a.s0a = _mm256_add_pd(a.s0a, _mm256_andnot_pd(ma, vy));
    a.s0b = _mm256_add_pd(a.s0b, _mm256_andnot_pd(mb, vy));
  }
  if (with_q) {
    const __m256d vq = _mm256_set1_pd(vv);
    a.q1a = _mm256_add_pd(a.q1a, _mm256_and_pd(ma, vq));
    a.q1b = _mm256_add_pd(a.q1b, _mm256_and_pd(mb, vq));
    a.q0a = _mm256_add_pd(a.q0a, _mm256_andnot_pd(ma, vq));
    a.q0b = _mm256_add_pd(a.q0b, _mm256_andnot_pd(mb, vq));
  }
}

}  // namespace

__attribute__((target("avx2"))) void sum_block_avx2(SumBlock& b, SumKind kind, const double* y, const double* yy,
                                                    uint64_t n) {
  static_assert(kSumBlock == 8, "eight rows per transposed tile");
  Acc a;
  a.s1a = a.s1b = a.s0a = a.s0b = a.q1a = a.q1b = a.q0a = a.q0b = _mm256_setzero_pd();
  // per byte lane: present samples since the last flush (feature k in lanes k
  // and k + 8, even and odd samples)
  __m128i count = _mm_setzero_si128();
  uint64_t c1[kSumBlock] = {};
  const __m128i zero = _mm_setzero_si128();
  const bool with_s0 = kind != SumKind::S1;
  const bool with_q = kind == SumKind::S1S0Q1Q0;
  alignas(16) uint8_t lanes[16];

  uint64_t i = 0;
  unsigned pending = 0;  // tiles since the last flush (each adds at most 4 per lane)
  for (; i + 8 <= n; i += 8) {
    __m128i r[8];
    for (int k = 0; k < 8; ++k) {
      uint64_t w;
      std::memcpy(&w, b.rows[k] + i, 8);
      r[k] = _mm_cvtsi64_si128(static_cast<long long>(w));
    }
    const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
    const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
    // v[j]: samples i + 2j and i + 2j + 1, eight feature bytes each
    const __m128i v[4] = {_mm_cmpgt_epi8(_mm_unpacklo_epi32(u0, u2), zero),
                          _mm_cmpgt_epi8(_mm_unpackhi_epi32(u0, u2), zero),
                          _mm_cmpgt_epi8(_mm_unpacklo_epi32(u1, u3), zero),
                          _mm_cmpgt_epi8(_mm_unpackhi_epi32(u1, u3), zero)};
    for (int j = 0; j < 4; ++j) {
      count = _mm_sub_epi8(count, v[j]);
      const uint64_t s = i + 2 * static_cast<uint64_t>(j);
      add_sample(a, v[j], 0, y[s], with_q ? yy[s] : 0.0, with_s0, with_q);
      add_sample(a, v[j], 8, y[s + 1], with_q ? yy[s + 1] : 0.0, with_s0, with_q);
    }
    if (++pending == 60) {
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
      for (int k = 0; k < kSumBlock; ++k) c1[k] += static_cast<uint64_t>(lanes[k]) + lanes[k + 8];
      count = _mm_setzero_si128();
      pending = 0;
    }
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
  for (int k = 0; k < kSumBlock; ++k) c1[k] += static_cast<uint64_t>(lanes[k]) + lanes[k + 8];

  alignas(32) double o[4][kSumBlock];
  _mm256_store_pd(&o[0][0], a.s1a);
  _mm256_store_pd(&o[0][4], a.s1b);
  _mm256_store_pd(&o[1][0], a.s0a);
  _mm256_store_pd(&o[1][4], a.s0b);
  _mm256_store_pd(&o[2][0], a.q1a);
  _mm256_store_pd(&o[2][4], a.q1b);
  _mm256_store_pd(&o[3][0], a.q0a);
  _mm256_store_pd(&o[3][4], a.q0b);
  // The last samples one by one, in the portable form's arithmetic.
  for (; i < n; ++i) {
    const double v = y[i];
    for (int k = 0; k < kSumBlock; ++k) {
      const bool p = b.rows[k][i] > 0;
      c1[k] += p;
      o[0][k] += p ? v : 0.0;
      if (with_s0) o[1][k] += p ? 0.0 : v;
      if (with_q) {
        o[2][k] += p ? yy[i] : 0.0;
        o[3][k] += p ? 0.0 : yy[i];
      }
    }
  }
  for (int k = 0; k < kSumBlock; ++k) {
    b.s1[k] = o[0][k];
    b.s0[k] = o[1][k];
    b.q1[k] = o[2][k];
    b.q0[k] = o[3][k];
    b.c1[k] = c1[k];
  }
}

}  // namespace kp::featscore
