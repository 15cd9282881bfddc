// AVX2 form of the per-feature sums and counts. Rows are first packed into
// presence bits (one 64-bit word per row per 64 samples, words of the rows of
// a block side by side), so that four features' words for the same samples
// load as one register. For sample s of a word, shifting the word left by
// 63 - s brings its bit to the sign bit of each lane, which then selects y
// (or 0.0) into the four-lane accumulators, feature 4a + l of a block in lane
// l of register a. Each feature's adds run in sample order, so the sums equal
// the portable form's bit for bit; the samples past n in the last word add
// +0.0 (absent bit, zero-padded y), which leaves a running sum unchanged (a
// running sum that starts at +0.0 is never -0.0).
// The two sums of mean_diff and the four of fisher go through multiply-adds
// instead (see four_sums_quad and two_sums_quad) whenever y (and y^2) scale
// exactly; the select route is their fallback and corr's route.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "stats/featscore/featscore.hpp"

namespace kp::featscore {
namespace {

// Presence bits of samples [64w, 64w + 64) of a row (bits past n zero).
__attribute__((target("avx2,popcnt"))) inline uint64_t presence_word(const int8_t* row, uint64_t n, uint64_t w) {
  const __m256i zero = _mm256_setzero_si256();
  const uint64_t i = 64 * w;
  __m256i a, b;
  if (i + 64 <= n) {
    a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32));
  } else {
    alignas(32) int8_t tail[64] = {};
    std::memcpy(tail, row + i, n - i);
    a = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    b = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail + 32));
  }
  const uint32_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(a, zero)));
  const uint32_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(b, zero)));
  return lo | static_cast<uint64_t>(hi) << 32;
}

// Presence words [w0, w0 + cw) of a row to out[0], out[stride], ...; the
// first `full` of them lie inside the row. Returns their set bits.
__attribute__((target("avx2,popcnt"), always_inline)) inline uint64_t pack_words(const int8_t* row, uint64_t n,
                                                                                 uint64_t w0, uint64_t full,
                                                                                 uint64_t cw, uint64_t* out,
                                                                                 int stride) {
  const __m256i zero = _mm256_setzero_si256();
  const int8_t* p = row + 64 * w0;
  uint64_t c = 0;
#pragma GCC unroll 4
  for (uint64_t w = 0; w < full; ++w, p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const uint32_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(a, zero)));
    const uint32_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(b, zero)));
    const uint64_t word = lo | static_cast<uint64_t>(hi) << 32;
    out[w * static_cast<uint64_t>(stride)] = word;
    c += static_cast<uint64_t>(_mm_popcnt_u64(word));
  }
  for (uint64_t w = full; w < cw; ++w) {
    const uint64_t word = presence_word(row, n, w0 + w);
    out[w * static_cast<uint64_t>(stride)] = word;
    c += static_cast<uint64_t>(_mm_popcnt_u64(word));
  }
  return c;
}

constexpr uint64_t kChunkWords = 32;  // samples per chunk: 2048

// Adds sample s of a word: v[a] holds the words of features 4a .. 4a + 3.
template <int G, bool S0, bool Q, int s>
__attribute__((target("avx2"), always_inline)) inline void add_sample(__m256d* s1, __m256d* s0, __m256d* q1,
                                                                      __m256d* q0, const __m256i* v, __m256d zero,
                                                                      const double* y, const double* yy) {
  const __m256d vy = _mm256_broadcast_sd(y + s);
  __m256d vq = zero;
  if constexpr (Q) vq = _mm256_broadcast_sd(yy + s);
  for (int a = 0; a < G; ++a) {
    const __m256d t = _mm256_castsi256_pd(_mm256_slli_epi64(v[a], 63 - s));
    const __m256d sel = _mm256_blendv_pd(zero, vy, t);
    s1[a] = _mm256_add_pd(s1[a], sel);
    if constexpr (S0) s0[a] = _mm256_add_pd(s0[a], _mm256_xor_pd(vy, sel));
    if constexpr (Q) {
      const __m256d selq = _mm256_blendv_pd(zero, vq, t);
      q1[a] = _mm256_add_pd(q1[a], selq);
      q0[a] = _mm256_add_pd(q0[a], _mm256_xor_pd(vq, selq));
    }
  }
}

// Adds the 64 samples of one word (y from its first sample); bits holds the
// word of feature 4a + l at bits[4a + l].
template <int G, bool S0, bool Q, int... S>
__attribute__((target("avx2"), always_inline)) inline void add_word(__m256d* s1, __m256d* s0, __m256d* q1, __m256d* q0,
                                                                    const uint64_t* bits, const double* y,
                                                                    const double* yy, std::integer_sequence<int, S...>) {
  __m256i v[G];
  for (int a = 0; a < G; ++a) v[a] = _mm256_load_si256(reinterpret_cast<const __m256i*>(bits + 4 * a));
  // A zero the compiler cannot see through: it keeps the blends (one
  // instruction each) instead of turning them into compare-and-mask pairs.
  __m256d zero;
  asm("vxorpd %0, %0, %0" : "=x"(zero));
  (add_sample<G, S0, Q, S>(s1, s0, q1, q0, v, zero, y, yy), ...);
}

// The product route. After a shift that brings samples 4q .. 4q + 3 of a
// word to bits 59 .. 62, masking bit 59 + j leaves in each lane 0 or a power
// of two: 2^-895, 2^-767, 2^-511 or 2 for j = 0 .. 3. The response comes
// multiplied by the inverse power (scale_products), so that the fused
// multiply-add of the two adds exactly y (or +0.0 when the bit is clear) to
// the running sum with one rounding, as the plain add does; the other
// group takes the complementary bit. kProductBits[j] is the mask of sample
// 4q + j in every lane.
alignas(32) constexpr int64_t kProductBits[4][4] = {{1LL << 59, 1LL << 59, 1LL << 59, 1LL << 59},
                                                    {1LL << 60, 1LL << 60, 1LL << 60, 1LL << 60},
                                                    {1LL << 61, 1LL << 61, 1LL << 61, 1LL << 61},
                                                    {1LL << 62, 1LL << 62, 1LL << 62, 1LL << 62}};

// The presence words of G registers (four features each) moved so that
// samples lo .. lo + 3 of the word sit at bits 59 .. 62 (the last quad,
// samples 60 .. 63, by a right shift of one), as the product routes mask them.
template <bool Last, int G>
__attribute__((target("avx2"), always_inline)) inline void shifted_words(const uint64_t* bits, int lo, __m256d* t) {
  const auto* words = reinterpret_cast<const __m256i*>(bits);
  asm("" : "+r"(words));
  if constexpr (Last) {
    for (int g = 0; g < G; ++g) t[g] = _mm256_castsi256_pd(_mm256_srli_epi64(_mm256_load_si256(words + g), 1));
  } else {
    const __m128i c = _mm_cvtsi32_si128(59 - lo);
    for (int g = 0; g < G; ++g) t[g] = _mm256_castsi256_pd(_mm256_sll_epi64(_mm256_load_si256(words + g), c));
  }
}

// The four sums of eight features (two registers), written out so that they
// stay in registers.
struct FourSums {
  __m256d s1a, s1b, s0a, s0b, q1a, q1b, q0a, q0b;
};

template <bool Last>
__attribute__((target("avx2,fma"), always_inline)) inline void four_sums_quad(FourSums& f, const uint64_t* bits, int lo,
                                                                              const double* ys, const double* yys) {
  // The words are read again for every quad (hoisting them out of the word's
  // loop only spills them), so that the eight sums, the two shifted words,
  // y, y^2 and one mask fit the sixteen registers.
  __m256d t[2];
  shifted_words<Last, 2>(bits, lo, t);
  const __m256d ta = t[0], tb = t[1];
  // One sample per step, written out so that the compiler cannot spread the
  // steps over more registers than it has: each step is the same eight
  // multiply-adds (x * y + sum, one rounding each) in the same order.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    __m256d vy, vq, x;
    asm("vbroadcastsd %[y], %[vy]\n\t"
        "vbroadcastsd %[q], %[vq]\n\t"
        "vandpd %[bit], %[ta], %[x]\n\t"
        "vfmadd231pd %[vy], %[x], %[s1a]\n\t"
        "vfmadd231pd %[vq], %[x], %[q1a]\n\t"
        "vxorpd %[bit], %[x], %[x]\n\t"
        "vfmadd231pd %[vy], %[x], %[s0a]\n\t"
        "vfmadd231pd %[vq], %[x], %[q0a]\n\t"
        "vandpd %[bit], %[tb], %[x]\n\t"
        "vfmadd231pd %[vy], %[x], %[s1b]\n\t"
        "vfmadd231pd %[vq], %[x], %[q1b]\n\t"
        "vxorpd %[bit], %[x], %[x]\n\t"
        "vfmadd231pd %[vy], %[x], %[s0b]\n\t"
        "vfmadd231pd %[vq], %[x], %[q0b]"
        : [s1a] "+x"(f.s1a), [q1a] "+x"(f.q1a), [s0a] "+x"(f.s0a), [q0a] "+x"(f.q0a), [s1b] "+x"(f.s1b),
          [q1b] "+x"(f.q1b), [s0b] "+x"(f.s0b), [q0b] "+x"(f.q0b), [vy] "=&x"(vy), [vq] "=&x"(vq), [x] "=&x"(x)
        : [ta] "x"(ta), [tb] "x"(tb), [bit] "m"(kProductBits[j]), [y] "m"(ys[lo + j]), [q] "m"(yys[lo + j]));
  }
}

__attribute__((target("avx2,fma"), always_inline)) inline void four_sums_word(FourSums& out, const uint64_t* bits,
                                                                              const double* ys, const double* yys) {
  FourSums f = out;
  for (int lo = 0; lo < 60; lo += 4) four_sums_quad<false>(f, bits, lo, ys, yys);
  four_sums_quad<true>(f, bits, 60, ys, yys);
  out = f;
}

// The two sums of sixteen features (four registers) by the product route:
// the same masked powers of two as four_sums_quad, each one multiplying y
// alone. A sample then costs two logic operations and two multiply-adds per
// register (and a quarter of a shift) where the select route spends a shift,
// a blend, a xor and two adds: fewer vector operations, which is what bounds
// these loops.
struct TwoSums {
  __m256d s1a, s1b, s1c, s1d, s0a, s0b, s0c, s0d;
};

template <bool Last>
__attribute__((target("avx2,fma"), always_inline)) inline void two_sums_quad(TwoSums& f, const uint64_t* bits, int lo,
                                                                             const double* ys) {
  __m256d t[4];
  shifted_words<Last, 4>(bits, lo, t);
  const __m256d ta = t[0], tb = t[1], tc = t[2], td = t[3];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    __m256d vy, x, z;
    asm("vbroadcastsd %[y], %[vy]\n\t"
        "vandpd %[bit], %[ta], %[x]\n\t"
        "vandpd %[bit], %[tb], %[z]\n\t"
        "vfmadd231pd %[vy], %[x], %[s1a]\n\t"
        "vfmadd231pd %[vy], %[z], %[s1b]\n\t"
        "vxorpd %[bit], %[x], %[x]\n\t"
        "vxorpd %[bit], %[z], %[z]\n\t"
        "vfmadd231pd %[vy], %[x], %[s0a]\n\t"
        "vfmadd231pd %[vy], %[z], %[s0b]\n\t"
        "vandpd %[bit], %[tc], %[x]\n\t"
        "vandpd %[bit], %[td], %[z]\n\t"
        "vfmadd231pd %[vy], %[x], %[s1c]\n\t"
        "vfmadd231pd %[vy], %[z], %[s1d]\n\t"
        "vxorpd %[bit], %[x], %[x]\n\t"
        "vxorpd %[bit], %[z], %[z]\n\t"
        "vfmadd231pd %[vy], %[x], %[s0c]\n\t"
        "vfmadd231pd %[vy], %[z], %[s0d]"
        : [s1a] "+x"(f.s1a), [s1b] "+x"(f.s1b), [s1c] "+x"(f.s1c), [s1d] "+x"(f.s1d), [s0a] "+x"(f.s0a),
          [s0b] "+x"(f.s0b), [s0c] "+x"(f.s0c), [s0d] "+x"(f.s0d), [vy] "=&x"(vy), [x] "=&x"(x), [z] "=&x"(z)
        : [ta] "x"(ta), [tb] "x"(tb), [tc] "x"(tc), [td] "x"(td), [bit] "m"(kProductBits[j]), [y] "m"(ys[lo + j]));
  }
}

// Rows whose lines to fetch while a chunk is summed: line w0 + w of each
// row, for words w < count.
struct Ahead {
  const int8_t* const* rows;
  uint64_t w0, count;
};

__attribute__((always_inline)) inline void fetch_ahead(const Ahead& a, int rows, uint64_t w) {
  if (w < a.count)
    for (int k = 0; k < rows; ++k)
      _mm_prefetch(reinterpret_cast<const char*>(a.rows[k] + 64 * (a.w0 + w)), _MM_HINT_T1);
}

// The product route over the cw words of a chunk (eight rows side by
// side); the sums stay in registers from word to word.
__attribute__((target("avx2,fma"), noinline)) void four_sums_chunk(FourSums& f, const uint64_t* bits, uint64_t cw,
                                                                   const double* ys, const double* yys,
                                                                   const Ahead& ahead) {
  constexpr int R = 8;
  FourSums g = f;
  for (uint64_t w = 0; w < cw; ++w) {
    fetch_ahead(ahead, R, w);
    four_sums_word(g, bits + w * R, ys + 64 * w, yys + 64 * w);
  }
  f = g;
}

// The two-sum product route over the cw words of a chunk (sixteen rows).
__attribute__((target("avx2,fma"), noinline)) void two_sums_chunk(TwoSums& f, const uint64_t* bits, uint64_t cw,
                                                                  const double* ys, const Ahead& ahead) {
  constexpr int R = 16;
  TwoSums g = f;
  for (uint64_t w = 0; w < cw; ++w) {
    fetch_ahead(ahead, R, w);
    const uint64_t* wb = bits + w * R;
    const double* wy = ys + 64 * w;
    for (int lo = 0; lo < 60; lo += 4) two_sums_quad<false>(g, wb, lo, wy);
    two_sums_quad<true>(g, wb, 60, wy);
  }
  f = g;
}

// G registers of four features; S0 and Q as the sum kind asks (G = 8: s1
// only; G = 4: s1 and s0; G = 2: all four).
// P: the product route (two or four sums; y and yy then hold the scaled
// values).
template <int G, bool S0, bool Q, bool P>
__attribute__((target("avx2,fma,popcnt"), noinline)) void sum_groups(SumBlock& b, const double* y, const double* yy,
                                                                     uint64_t n) {
  static_assert((G == 8 && !S0 && !Q) || (G == 4 && S0 && !Q) || (G == 2 && S0 && Q));
  constexpr int R = 4 * G;
  __m256d s1[G], s0[G], q1[G], q0[G];
  for (int a = 0; a < G; ++a) s1[a] = s0[a] = q1[a] = q0[a] = _mm256_setzero_pd();
  uint64_t c1[R] = {};
  alignas(32) uint64_t bits[kChunkWords * R];
  const uint64_t nw = (n + 63) / 64;
  for (uint64_t w0 = 0; w0 < nw; w0 += kChunkWords) {
    const uint64_t cw = std::min(kChunkWords, nw - w0);
    const uint64_t full = std::min(cw, (n - 64 * w0) / 64);  // words of 64 samples inside the row
    for (int k = 0; k < R; ++k)
      c1[k] += pack_words(b.rows[k], n, w0, full, cw, bits + k, R);
    // While this chunk is summed, the next one comes into cache: the same
    // words of the next rows when this is the block's last chunk, else the
    // next words of these rows (one 64-byte line per row per word).
    const bool last = w0 + cw >= nw;
    const Ahead ahead{last ? b.ahead : b.rows, last ? 0 : w0 + cw,
                      last ? std::min(kChunkWords, nw) : std::min(kChunkWords, nw - w0 - cw)};
    const uint64_t i0 = 64 * w0;
    if constexpr (P && !Q) {
      TwoSums f{s1[0], s1[1], s1[2], s1[3], s0[0], s0[1], s0[2], s0[3]};
      two_sums_chunk(f, bits, cw, y + i0, ahead);
      s1[0] = f.s1a, s1[1] = f.s1b, s1[2] = f.s1c, s1[3] = f.s1d;
      s0[0] = f.s0a, s0[1] = f.s0b, s0[2] = f.s0c, s0[3] = f.s0d;
    } else if constexpr (P) {
      FourSums f{s1[0], s1[1], s0[0], s0[1], q1[0], q1[1], q0[0], q0[1]};
      four_sums_chunk(f, bits, cw, y + i0, yy + i0, ahead);
      s1[0] = f.s1a, s1[1] = f.s1b, s0[0] = f.s0a, s0[1] = f.s0b;
      q1[0] = f.q1a, q1[1] = f.q1b, q0[0] = f.q0a, q0[1] = f.q0b;
    } else {
      for (uint64_t w = 0; w < cw; ++w) {
        fetch_ahead(ahead, R, w);
        add_word<G, S0, Q>(s1, s0, q1, q0, bits + w * R, y + i0 + 64 * w, Q ? yy + i0 + 64 * w : nullptr,
                           std::make_integer_sequence<int, 64>{});
      }
    }
  }
  alignas(32) double o[4][R];
  for (int a = 0; a < G; ++a) {
    _mm256_store_pd(&o[0][4 * a], s1[a]);
    _mm256_store_pd(&o[1][4 * a], s0[a]);
    _mm256_store_pd(&o[2][4 * a], q1[a]);
    _mm256_store_pd(&o[3][4 * a], q0[a]);
  }
  for (int k = 0; k < R; ++k) {
    b.s1[k] = o[0][k];
    b.s0[k] = S0 ? o[1][k] : 0.0;
    b.q1[k] = Q ? o[2][k] : 0.0;
    b.q0[k] = Q ? o[3][k] : 0.0;
    b.c1[k] = c1[k];
  }
}

}  // namespace

void sum_block_avx2(SumBlock& b, SumKind kind, const double* y, const double* yy, const double* ys,
                    const double* yys, uint64_t n) {
  static_assert(sum_block_rows(SumKind::S1) == 32 && sum_block_rows(SumKind::S1S0) == 16 &&
                sum_block_rows(SumKind::S1S0Q1Q0) == 8);
  switch (kind) {
    case SumKind::S1:
      return sum_groups<8, false, false, false>(b, y, yy, n);
    case SumKind::S1S0:
      if (ys != nullptr) return sum_groups<4, true, false, true>(b, ys, yy, n);
      return sum_groups<4, true, false, false>(b, y, yy, n);
    case SumKind::S1S0Q1Q0:
      if (ys != nullptr && yys != nullptr) return sum_groups<2, true, true, true>(b, ys, yys, n);
      return sum_groups<2, true, true, false>(b, y, yy, n);
  }
}

bool scale_products(const double* v, uint64_t len, double* out) {
  static constexpr double kScale[4] = {0x1p895, 0x1p767, 0x1p511, 0x1p-1};
  static constexpr double kBack[4] = {0x1p-895, 0x1p-767, 0x1p-511, 0x1p1};
  bool exact = true;
  for (uint64_t i = 0; i < len; ++i) {
    const double s = v[i] * kScale[i & 3];
    out[i] = s;
    exact &= std::isfinite(s) && s * kBack[i & 3] == v[i];
  }
  return exact;
}

__attribute__((target("avx2,popcnt"))) void count_row_avx2(const int8_t* row, const uint64_t* ybits, uint64_t n,
                                                            uint64_t& c1, uint64_t& tp) {
  uint64_t c = 0, t = 0;
  const uint64_t nw = (n + 63) / 64;
  for (uint64_t w = 0; w < nw; ++w) {
    const uint64_t word = presence_word(row, n, w);
    c += static_cast<uint64_t>(_mm_popcnt_u64(word));
    t += static_cast<uint64_t>(_mm_popcnt_u64(word & ybits[w]));
  }
  c1 = c;
  tp = t;
}

}  // namespace kp::featscore
