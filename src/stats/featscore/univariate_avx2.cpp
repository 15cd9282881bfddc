// AVX2 form of the per-feature sums. Groups of eight rows by eight samples
// are loaded as eight 64-bit words and transposed, so that each sample gives
// one presence byte per feature; a sample's bytes widen into 64-bit lane
// masks that select y (or 0.0) into four-lane accumulators, feature 4a + l of
// a group in lane l of its register a. Each feature's adds still run in
// sample order, so the sums equal the portable form's bit for bit. Blocks of
// up to four groups keep eight accumulator chains in flight.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "stats/featscore/featscore.hpp"

namespace kp::featscore {
namespace {

// Presence bytes (0xff / 0) of rows [0, 8) at samples [i, i + 8): sample j at
// bytes [8j, 8j + 8) of out, row r at byte 8j + r.
__attribute__((target("avx2"))) inline void presence_tile(const int8_t* const* rows, uint64_t i, uint8_t* out) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k) {
    uint64_t w;
    std::memcpy(&w, rows[k] + i, 8);
    r[k] = _mm_cvtsi64_si128(static_cast<long long>(w));
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_store_si128(o + 0, _mm_cmpgt_epi8(_mm_unpacklo_epi32(u0, u2), zero));
  _mm_store_si128(o + 1, _mm_cmpgt_epi8(_mm_unpackhi_epi32(u0, u2), zero));
  _mm_store_si128(o + 2, _mm_cmpgt_epi8(_mm_unpacklo_epi32(u1, u3), zero));
  _mm_store_si128(o + 3, _mm_cmpgt_epi8(_mm_unpackhi_epi32(u1, u3), zero));
}

// 64-bit lane masks of four presence bytes.
__attribute__((target("avx2"))) inline __m256d lane_mask(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_castsi256_pd(_mm256_cvtepi8_epi64(_mm_cvtsi32_si128(v)));
}

// The four sums' registers (register a holds features 4a .. 4a + 3).
struct Acc {
  __m256d s1[8], s0[8], q1[8], q0[8];
};

// Adds samples [0, len) of a chunk of presence bytes (R = 8G per sample) to
// the accumulators, y and yy from the chunk's first sample. Kept out of line
// so that its accumulators live in registers for the whole loop.
template <int G, bool S0, bool Q>
__attribute__((target("avx2"), noinline)) void add_chunk(Acc& acc, const uint8_t* buf, uint64_t len,
                                                         const double* y, const double* yy) {
  constexpr int R = 8 * G;
  __m256d s1_0 = acc.s1[0], s1_1 = acc.s1[1], s1_2 = acc.s1[2], s1_3 = acc.s1[3];
  __m256d s1_4 = acc.s1[4], s1_5 = acc.s1[5], s1_6 = acc.s1[6], s1_7 = acc.s1[7];
  __m256d s0_0 = acc.s0[0], s0_1 = acc.s0[1], s0_2 = acc.s0[2], s0_3 = acc.s0[3];
  __m256d q1_0 = acc.q1[0], q1_1 = acc.q1[1], q0_0 = acc.q0[0], q0_1 = acc.q0[1];
    for (uint64_t s = 0; s < len; ++s) {
      const uint8_t* pb = buf + s * R;
      const __m256d vy = _mm256_broadcast_sd(y + s);
#define KP_S1(a)                                        \
  const __m256d m##a = lane_mask(pb + 4 * a);           \
  s1_##a = _mm256_add_pd(s1_##a, _mm256_and_pd(m##a, vy));
#define KP_S0(a) s0_##a = _mm256_add_pd(s0_##a, _mm256_andnot_pd(m##a, vy));
      KP_S1(0)
      KP_S1(1)
      if constexpr (S0) {
        KP_S0(0)
        KP_S0(1)
      }
      if constexpr (G >= 2) {
        KP_S1(2)
        KP_S1(3)
        if constexpr (S0) {
          KP_S0(2)
          KP_S0(3)
        }
      }
      if constexpr (G >= 4) {
        KP_S1(4)
        KP_S1(5)
        KP_S1(6)
        KP_S1(7)
      }
#undef KP_S1
#undef KP_S0
      if constexpr (Q) {
        const __m256d vq = _mm256_broadcast_sd(yy + s);
        q1_0 = _mm256_add_pd(q1_0, _mm256_and_pd(m0, vq));
        q1_1 = _mm256_add_pd(q1_1, _mm256_and_pd(m1, vq));
        q0_0 = _mm256_add_pd(q0_0, _mm256_andnot_pd(m0, vq));
        q0_1 = _mm256_add_pd(q0_1, _mm256_andnot_pd(m1, vq));
      }
    }
  acc.s1[0] = s1_0, acc.s1[1] = s1_1, acc.s1[2] = s1_2, acc.s1[3] = s1_3;
  acc.s1[4] = s1_4, acc.s1[5] = s1_5, acc.s1[6] = s1_6, acc.s1[7] = s1_7;
  acc.s0[0] = s0_0, acc.s0[1] = s0_1, acc.s0[2] = s0_2, acc.s0[3] = s0_3;
  acc.q1[0] = q1_0, acc.q1[1] = q1_1, acc.q0[0] = q0_0, acc.q0[1] = q0_1;
}

// G groups of eight rows; S0 and Q as the sum kind asks (G = 4: s1 only;
// G = 2: s1 and s0; G = 1: all four).
template <int G, bool S0, bool Q>
__attribute__((target("avx2"))) void sum_groups(SumBlock& b, const double* y, const double* yy, uint64_t n) {
  static_assert((G == 4 && !S0 && !Q) || (G == 2 && S0 && !Q) || (G == 1 && S0 && Q));
  constexpr int R = 8 * G;
  Acc acc;
  for (auto* v : {acc.s1, acc.s0, acc.q1, acc.q0})
    for (int a = 0; a < 8; ++a) v[a] = _mm256_setzero_pd();
  uint64_t c1[R] = {};
  // Samples go in chunks: first every presence tile of the chunk (sample s
  // of the chunk at bytes [R s, R s + R), group g from byte 8g), with the
  // counts; then the sums, which then hold the vector registers alone.
  constexpr uint64_t kChunk = 256;
  alignas(32) uint8_t buf[kChunk * R];
  alignas(16) uint8_t tile[64];
  alignas(16) uint8_t lanes[16];
  uint64_t i = 0;
  while (i + 8 <= n) {
    const uint64_t len = std::min<uint64_t>(kChunk, (n - i) / 8 * 8);
    // the next chunk of every row, while this one is summed (the hardware
    // follows few of the R interleaved streams)
    if (i + len < n)
      for (int k = 0; k < R; ++k)
        for (uint64_t off = 0; off < kChunk; off += 64)
          _mm_prefetch(reinterpret_cast<const char*>(b.rows[k] + i + len + off), _MM_HINT_T0);
    for (int g = 0; g < G; ++g) {
      __m128i count = _mm_setzero_si128();  // rows r in byte lanes r and r + 8; at most 128 per lane
      for (uint64_t t = 0; t < len; t += 8) {
        presence_tile(b.rows + 8 * g, i + t, tile);
        for (int j = 0; j < 8; ++j) std::memcpy(buf + (t + j) * R + 8 * g, tile + 8 * j, 8);
        const auto* v = reinterpret_cast<const __m128i*>(tile);
        for (int j = 0; j < 4; ++j) count = _mm_sub_epi8(count, _mm_load_si128(v + j));
      }
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), count);
      for (int r = 0; r < 8; ++r) c1[8 * g + r] += static_cast<uint64_t>(lanes[r]) + lanes[r + 8];
    }
    add_chunk<G, S0, Q>(acc, buf, len, y + i, Q ? yy + i : nullptr);
    i += len;
  }

  alignas(32) double o[4][32];
  for (int a = 0; a < 8; ++a) {
    _mm256_store_pd(&o[0][4 * a], acc.s1[a]);
    _mm256_store_pd(&o[1][4 * a], acc.s0[a]);
    _mm256_store_pd(&o[2][4 * a], acc.q1[a]);
    _mm256_store_pd(&o[3][4 * a], acc.q0[a]);
  }
  // The last samples one by one, in the portable form's arithmetic.
  for (; i < n; ++i) {
    for (int k = 0; k < R; ++k) {
      const bool p = b.rows[k][i] > 0;
      c1[k] += p;
      o[0][k] += p ? y[i] : 0.0;
      if (S0) o[1][k] += p ? 0.0 : y[i];
      if (Q) {
        o[2][k] += p ? yy[i] : 0.0;
        o[3][k] += p ? 0.0 : yy[i];
      }
    }
  }
  for (int k = 0; k < R; ++k) {
    b.s1[k] = o[0][k];
    b.s0[k] = o[1][k];
    b.q1[k] = o[2][k];
    b.q0[k] = o[3][k];
    b.c1[k] = c1[k];
  }
}

}  // namespace

void sum_block_avx2(SumBlock& b, SumKind kind, const double* y, const double* yy, uint64_t n) {
  static_assert(sum_block_rows(SumKind::S1) == 32 && sum_block_rows(SumKind::S1S0) == 16 &&
                sum_block_rows(SumKind::S1S0Q1Q0) == 8);
  switch (kind) {
    case SumKind::S1:
      return sum_groups<4, false, false>(b, y, yy, n);
    case SumKind::S1S0:
      return sum_groups<2, true, false>(b, y, yy, n);
    case SumKind::S1S0Q1Q0:
      return sum_groups<1, true, true>(b, y, yy, n);
  }
}

}  // namespace kp::featscore
