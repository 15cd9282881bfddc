// The sample pass of the marker test for a run of packed rows, with the
// samples in blocks. Rows go in tiles of eight (two 4-lane vectors, one lane
// per row); for each block of samples every tile of the run decodes its rows'
// dosages for the block once, then, column chunk by column chunk (as many
// columns as the vector registers hold), every tile adds the block's terms to
// its sums. The block's rows of the design thus stay in the core's cache
// while the whole run goes by, instead of streaming all n rows of it per
// tile. The AVX2 form first copies each of the block's design values into a
// whole vector: loading a vector is much cheaper than broadcasting a value
// from memory on some processors (AMD Zen 3), and the copies cost little
// next to the run's products.
//
// Every lane performs exactly the scalar sequence of glm_marker_test:
// xs_j + x_ij g_i, gg + g_i g_i, gy + y_i g_i, in sample order, each product
// and sum rounded on its own; the sums are stored after a block and reloaded
// for the next, which does not change them. The rows are therefore
// bit-identical to the one-marker test. Builds, chosen at run time: AVX2
// (decoding by blends of the code bits) and portable (SSE2, table decode).
//
// Columns whose values are all 0, 1 or 2 (the intercept, pseudo-QTN dosage
// columns; GlmDesign::count_cols) are counted instead for every row whose
// dosages among the samples are all 0, 1 or 2: each product is then an
// integer of at most 4 and each partial sum an exact integer, so the sum in
// sample order equals the count. From the row's two bit planes (g >= 1,
// g == 2) and the column's (x >= 1, x == 2), sum_i x_i g_i =
// |A & Ax| + |(A & Bx) | (B & Ax)| + 2 |B & Bx| (B within A, Bx within Ax),
// and g'g = |A| + 3 |B|. Such rows go in tiles of their own whose sample pass
// adds only the other columns and g'y; the other rows take every sum from
// the sample pass as before.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "math/bedmath.hpp"
#include "stats/glm/glm.hpp"
#include "stats/glm/glm_scan_util.hpp"

namespace kp::glm {

namespace {

constexpr size_t kTileRows = 8;
// Column chunk sizes: registers hold 2 Q sums, the two dosage vectors and
// two temporaries (16 ymm registers with AVX2), with 4 more sums for g'g and
// g'y in the first chunk (2 for g'y alone). The portable build has 16 xmm
// registers, each vector taking two.
constexpr size_t kMaxQAvx2 = 6, kMaxQSumsAvx2 = 4, kMaxQGyAvx2 = 5;
constexpr size_t kMaxQPortable = 3, kMaxQSumsPortable = 1, kMaxQGyPortable = 1;
constexpr size_t kMaxQ = 6;

typedef double V4 __attribute__((vector_size(32)));

// The sums of one tile: 8 lanes per column (sum[8 j + k] for column j, row
// k), then g'g and g'y (8 lanes each).
//
// Adds samples [0, len) of a block to columns j0 .. j0 + Q - 1 (x: the
// block's first row at column j0, row stride `stride`; ONES: column j0 is
// 1.0 for every sample, added without its product) and to the sums of SUMS
// (0 none, kGy g'y, kGgGy g'g and g'y; y: the block's trait values). g holds
// 8 dosages per sample.
constexpr int kGy = 1, kGgGy = 2;
template <size_t Q, bool ONES, int SUMS>
[[gnu::always_inline]] inline void chunk_body(const double* x, size_t stride, const double* y, const double* g,
                                              size_t len, double* cols, double* sums) {
  V4 a0[Q > 0 ? Q : 1], a1[Q > 0 ? Q : 1];
  for (size_t j = 0; j < Q; ++j) {
    std::memcpy(&a0[j], cols + 8 * j, sizeof(V4));
    std::memcpy(&a1[j], cols + 8 * j + 4, sizeof(V4));
  }
  V4 gg0, gg1, gy0, gy1;
  if constexpr (SUMS == kGgGy) {
    std::memcpy(&gg0, sums, sizeof(V4));
    std::memcpy(&gg1, sums + 4, sizeof(V4));
  }
  if constexpr (SUMS != 0) {
    std::memcpy(&gy0, sums + 8, sizeof(V4));
    std::memcpy(&gy1, sums + 12, sizeof(V4));
  }
  for (size_t t = 0; t < len; ++t, x += stride) {
    V4 g0, g1;
    std::memcpy(&g0, g + 8 * t, sizeof(V4));
    std::memcpy(&g1, g + 8 * t + 4, sizeof(V4));
    for (size_t j = 0; j < Q; ++j) {
      if (ONES && j == 0) {  // 1.0 * g is g exactly
        a0[0] = a0[0] + g0;
        a1[0] = a1[0] + g1;
      } else {
        const double xv = x[j];
        a0[j] = a0[j] + xv * g0;
        a1[j] = a1[j] + xv * g1;
      }
    }
    if constexpr (SUMS == kGgGy) {
      gg0 = gg0 + g0 * g0;
      gg1 = gg1 + g1 * g1;
    }
    if constexpr (SUMS != 0) {
      const double yv = y[t];
      gy0 = gy0 + yv * g0;
      gy1 = gy1 + yv * g1;
    }
  }
  for (size_t j = 0; j < Q; ++j) {
    std::memcpy(cols + 8 * j, &a0[j], sizeof(V4));
    std::memcpy(cols + 8 * j + 4, &a1[j], sizeof(V4));
  }
  if constexpr (SUMS == kGgGy) {
    std::memcpy(sums, &gg0, sizeof(V4));
    std::memcpy(sums + 4, &gg1, sizeof(V4));
  }
  if constexpr (SUMS != 0) {
    std::memcpy(sums + 8, &gy0, sizeof(V4));
    std::memcpy(sums + 12, &gy1, sizeof(V4));
  }
}

// The AVX2 form reads the block's columns already broadcast (xb: per sample
// Q vectors of four copies, then y's copies with SUMS), which loads them
// whole instead of broadcasting each from memory; stride and y are unused.
template <size_t Q, bool ONES, int SUMS>
__attribute__((target("avx2"))) void chunk_avx2_bc(const double* xb, size_t, const double*, const double* g,
                                                   size_t len, double* cols, double* sums) {
  constexpr size_t kStep = 4 * (Q + (SUMS != 0 ? 1 : 0));
  __m256d a0[Q > 0 ? Q : 1], a1[Q > 0 ? Q : 1];
  for (size_t j = 0; j < Q; ++j) {
    a0[j] = _mm256_loadu_pd(cols + 8 * j);
    a1[j] = _mm256_loadu_pd(cols + 8 * j + 4);
  }
  __m256d gg0, gg1, gy0, gy1;
  if constexpr (SUMS == kGgGy) {
    gg0 = _mm256_loadu_pd(sums);
    gg1 = _mm256_loadu_pd(sums + 4);
  }
  if constexpr (SUMS != 0) {
    gy0 = _mm256_loadu_pd(sums + 8);
    gy1 = _mm256_loadu_pd(sums + 12);
  }
  for (size_t t = 0; t < len; ++t, xb += kStep) {
    const __m256d g0 = _mm256_loadu_pd(g + 8 * t), g1 = _mm256_loadu_pd(g + 8 * t + 4);
    for (size_t j = 0; j < Q; ++j) {
      if (ONES && j == 0) {  // 1.0 * g is g exactly
        a0[0] = _mm256_add_pd(a0[0], g0);
        a1[0] = _mm256_add_pd(a1[0], g1);
      } else {
        const __m256d xv = _mm256_load_pd(xb + 4 * j);
        a0[j] = _mm256_add_pd(a0[j], _mm256_mul_pd(xv, g0));
        a1[j] = _mm256_add_pd(a1[j], _mm256_mul_pd(xv, g1));
      }
    }
    if constexpr (SUMS == kGgGy) {
      gg0 = _mm256_add_pd(gg0, _mm256_mul_pd(g0, g0));
      gg1 = _mm256_add_pd(gg1, _mm256_mul_pd(g1, g1));
    }
    if constexpr (SUMS != 0) {
      const __m256d yv = _mm256_load_pd(xb + 4 * Q);
      gy0 = _mm256_add_pd(gy0, _mm256_mul_pd(yv, g0));
      gy1 = _mm256_add_pd(gy1, _mm256_mul_pd(yv, g1));
    }
  }
  for (size_t j = 0; j < Q; ++j) {
    _mm256_storeu_pd(cols + 8 * j, a0[j]);
    _mm256_storeu_pd(cols + 8 * j + 4, a1[j]);
  }
  if constexpr (SUMS == kGgGy) {
    _mm256_storeu_pd(sums, gg0);
    _mm256_storeu_pd(sums + 4, gg1);
  }
  if constexpr (SUMS != 0) {
    _mm256_storeu_pd(sums + 8, gy0);
    _mm256_storeu_pd(sums + 12, gy1);
  }
}

using ChunkFn = void (*)(const double*, size_t, const double*, const double*, size_t, double*, double*);

template <size_t Q, bool ONES, int SUMS>
void chunk_portable(const double* x, size_t stride, const double* y, const double* g, size_t len, double* cols,
                    double* sums) {
  chunk_body<Q, ONES, SUMS>(x, stride, y, g, len, cols, sums);
}

// table[avx2][ones][sums][Q]
template <size_t... Q>
constexpr auto chunk_table(std::index_sequence<Q...>) {
  using Row = std::array<ChunkFn, sizeof...(Q)>;
  using Sums = std::array<Row, 3>;
  return std::array<std::array<Sums, 2>, 2>{{
      {{Sums{Row{&chunk_portable<Q, false, 0>...}, Row{&chunk_portable<Q, false, kGy>...},
             Row{&chunk_portable<Q, false, kGgGy>...}},
        Sums{Row{&chunk_portable<Q, true, 0>...}, Row{&chunk_portable<Q, true, kGy>...},
             Row{&chunk_portable<Q, true, kGgGy>...}}}},
      {{Sums{Row{&chunk_avx2_bc<Q, false, 0>...}, Row{&chunk_avx2_bc<Q, false, kGy>...},
             Row{&chunk_avx2_bc<Q, false, kGgGy>...}},
        Sums{Row{&chunk_avx2_bc<Q, true, 0>...}, Row{&chunk_avx2_bc<Q, true, kGy>...},
             Row{&chunk_avx2_bc<Q, true, kGgGy>...}}}},
  }};
}
constexpr auto kChunks = chunk_table(std::make_index_sequence<kMaxQ + 1>{});

struct Chunk {
  size_t j0, q;
  int sums;
};

// The first chunk takes the sums of `sums` (kGy or kGgGy) and up to max_sums
// columns; the rest of the columns go in chunks of equal size (within one)
// of at most max_q.
std::vector<Chunk> plan_chunks(size_t q0, size_t max_q, size_t max_sums, int sums) {
  std::vector<Chunk> out;
  const size_t first = std::min(q0, max_sums);
  out.push_back({0, first, sums});
  const size_t rest = q0 - first;
  if (rest == 0) return out;
  const size_t passes = (rest + max_q - 1) / max_q;
  for (size_t p = 0, j0 = first; p < passes; ++p) {
    const size_t q = rest / passes + (p < rest % passes ? 1 : 0);
    out.push_back({j0, q, 0});
    j0 += q;
  }
  return out;
}

// Dosages of samples [i0, i0 + len) of the tile's rows: g[8 t + k] for
// sample i0 + t of row k. Whole selection: i0 is a multiple of 32 (4 in the
// portable form); the codes of a last partial byte land past len.
struct TileRows {
  const uint8_t* r[kTileRows];
  double val[kTileRows][4];
};

void decode_whole_portable(const TileRows& tr, uint64_t i0, size_t len, double* g) {
  const uint64_t b0 = i0 >> 2, b1 = (i0 + len + 3) >> 2;
  for (uint64_t b = b0; b < b1; ++b)
    for (size_t k = 0; k < kTileRows; ++k)
      bedmath::decode_packed_byte(tr.r[k][b], tr.val[k], g + 32 * (b - b0) + k, kTileRows);
}

void decode_list(const TileRows& tr, const uint64_t* sel, uint64_t i0, size_t len, double* g) {
  for (size_t t = 0; t < len; ++t) {
    const uint64_t s = sel[i0 + t];
    for (size_t k = 0; k < kTileRows; ++k) g[8 * t + k] = tr.val[k][bedmath::packed_code(tr.r[k], s)];
  }
}

// The 32 samples of one word of four rows (v: one row per lane), the code
// bits of sample t shifted straight to the sign bits (two shifts by constants).
template <size_t... T>
__attribute__((target("avx2"))) [[gnu::always_inline]] inline void decode_word_avx2(__m256i v, const __m256d* tv,
                                                                                   double* g,
                                                                                   std::index_sequence<T...>) {
  (_mm256_storeu_pd(g + 8 * T,
                    _mm256_blendv_pd(
                        _mm256_blendv_pd(tv[0], tv[1], _mm256_castsi256_pd(_mm256_slli_epi64(v, 63 - 2 * T))),
                        _mm256_blendv_pd(tv[2], tv[3], _mm256_castsi256_pd(_mm256_slli_epi64(v, 63 - 2 * T))),
                        _mm256_castsi256_pd(_mm256_slli_epi64(v, 62 - 2 * T)))),
   ...);
}

// The code bits of each sample, shifted to the sign bits, choose among the
// four values of each lane by three blends: value (lo ? v1 : v0) or
// (lo ? v3 : v2) by hi.
__attribute__((target("avx2"))) void decode_whole_avx2(const TileRows& tr, uint64_t bytes_per_row, uint64_t i0,
                                                       size_t len, double* g) {
  __m256d tv[2][4];
  for (size_t h = 0; h < 2; ++h)
    for (size_t c = 0; c < 4; ++c)
      tv[h][c] = _mm256_setr_pd(tr.val[4 * h][c], tr.val[4 * h + 1][c], tr.val[4 * h + 2][c], tr.val[4 * h + 3][c]);
  const uint64_t end = i0 + len;
  for (uint64_t w0 = i0; w0 < end; w0 += 32) {
    const uint64_t byte = w0 >> 2;
    const size_t avail = static_cast<size_t>(std::min<uint64_t>(8, bytes_per_row - byte));
    uint64_t q[kTileRows];
    for (size_t k = 0; k < kTileRows; ++k) {
      q[k] = 0;
      std::memcpy(&q[k], tr.r[k] + byte, avail);
    }
    const size_t cnt = static_cast<size_t>(std::min<uint64_t>(32, end - w0));
    double* gw = g + 8 * (w0 - i0);
    for (size_t h = 0; h < 2; ++h) {
      const __m256i v = _mm256_setr_epi64x(static_cast<long long>(q[4 * h]), static_cast<long long>(q[4 * h + 1]),
                                           static_cast<long long>(q[4 * h + 2]),
                                           static_cast<long long>(q[4 * h + 3]));
      if (cnt == 32)
        decode_word_avx2(v, tv[h], gw + 4 * h, std::make_index_sequence<32>{});
      else
        for (size_t t = 0; t < cnt; ++t) {
          const __m256i vt = _mm256_srli_epi64(v, static_cast<int>(2 * t));
          const __m256d lo = _mm256_castsi256_pd(_mm256_slli_epi64(vt, 63));
          const __m256d hi = _mm256_castsi256_pd(_mm256_slli_epi64(vt, 62));
          _mm256_storeu_pd(gw + 8 * t + 4 * h, _mm256_blendv_pd(_mm256_blendv_pd(tv[h][0], tv[h][1], lo),
                                                                _mm256_blendv_pd(tv[h][2], tv[h][3], lo), hi));
        }
    }
  }
}

// The broadcast columns of one chunk for a block: per sample t, four copies
// of x[t * stride + j] for j < q, then of y[t] when y is given. dst 32-byte aligned.
__attribute__((target("avx2"))) void broadcast_block_avx2(const double* x, size_t stride, size_t q, const double* y,
                                                          size_t len, double* dst) {
  for (size_t t = 0; t < len; ++t, x += stride) {
    for (size_t j = 0; j < q; ++j, dst += 4) _mm256_store_pd(dst, _mm256_set1_pd(x[j]));
    if (y) {
      _mm256_store_pd(dst, _mm256_set1_pd(y[t]));
      dst += 4;
    }
  }
}

// ---------------------------------------------------------------- counted columns

// Which codes count where in a row's planes: per code, all ones when its
// value is >= 1 (plane A), is 2 (plane B), or is none of 0, 1, 2 (bad).
struct PlaneMasks {
  uint64_t one[4], two[4], bad[4];
};

PlaneMasks plane_masks(const double val[4]) {
  PlaneMasks pm;
  for (size_t c = 0; c < 4; ++c) {
    const double v = val[c];
    pm.one[c] = v == 1.0 || v == 2.0 ? ~uint64_t{0} : 0;
    pm.two[c] = v == 2.0 ? ~uint64_t{0} : 0;
    pm.bad[c] = v == 0.0 || v == 1.0 || v == 2.0 ? 0 : ~uint64_t{0};
  }
  return pm;
}

// One word of planes from the low and high code bits of 64 samples (bit t:
// sample t; `valid` the samples that exist). Returns the samples whose value
// is not 0, 1 or 2.
[[gnu::always_inline]] inline uint64_t planes_word(const PlaneMasks& pm, uint64_t lo, uint64_t hi, uint64_t valid,
                                                   uint64_t* a, uint64_t* b) {
  const uint64_t m[4] = {~hi & ~lo & valid, ~hi & lo & valid, hi & ~lo & valid, hi & lo & valid};
  *a = (m[0] & pm.one[0]) | (m[1] & pm.one[1]) | (m[2] & pm.one[2]) | (m[3] & pm.one[3]);
  *b = (m[0] & pm.two[0]) | (m[1] & pm.two[1]) | (m[2] & pm.two[2]) | (m[3] & pm.two[3]);
  return (m[0] & pm.bad[0]) | (m[1] & pm.bad[1]) | (m[2] & pm.bad[2]) | (m[3] & pm.bad[3]);
}

using bedmath::even_bits;

// Word w of a whole packed row of n samples (bytes_per_row = ceil(n / 4)):
// the codes of samples 64 w .. 64 w + 63 as two 64-bit words.
[[gnu::always_inline]] inline void row_codes(const uint8_t* row, uint64_t bytes_per_row, uint64_t w, uint64_t* q) {
  const uint64_t at = 16 * w;
  if (at + 16 <= bytes_per_row) {
    std::memcpy(q, row + at, 16);
  } else {
    q[0] = q[1] = 0;
    std::memcpy(q, row + at, static_cast<size_t>(bytes_per_row - at));
  }
}

inline uint64_t valid_bits(uint64_t n, uint64_t w) {
  return n - 64 * w >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - 64 * w)) - 1;
}

// The row's planes over the samples into a and b (the words past the
// samples are left alone); false when a sample's dosage is not 0, 1 or 2.
// The portable form unpacks the code bits by shifts and masks, the BMI2 form
// by bit extraction; the list form reads each selected sample's code.
bool row_planes_portable(const uint8_t* row, uint64_t n, const PlaneMasks& pm, uint64_t* a, uint64_t* b) {
  const uint64_t bpr = (n + 3) / 4, words = (n + 63) / 64;
  uint64_t bad = 0;
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t q[2];
    row_codes(row, bpr, w, q);
    const uint64_t lo = even_bits(q[0]) | (even_bits(q[1]) << 32);
    const uint64_t hi = even_bits(q[0] >> 1) | (even_bits(q[1] >> 1) << 32);
    bad |= planes_word(pm, lo, hi, valid_bits(n, w), a + w, b + w);
  }
  return bad == 0;
}

__attribute__((target("bmi2"))) bool row_planes_bmi2(const uint8_t* row, uint64_t n, const PlaneMasks& pm,
                                                     uint64_t* a, uint64_t* b) {
  constexpr uint64_t kEven = 0x5555555555555555ull, kOdd = kEven << 1;
  const uint64_t bpr = (n + 3) / 4, words = (n + 63) / 64;
  uint64_t bad = 0;
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t q[2];
    row_codes(row, bpr, w, q);
    const uint64_t lo = _pext_u64(q[0], kEven) | (_pext_u64(q[1], kEven) << 32);
    const uint64_t hi = _pext_u64(q[0], kOdd) | (_pext_u64(q[1], kOdd) << 32);
    bad |= planes_word(pm, lo, hi, valid_bits(n, w), a + w, b + w);
  }
  return bad == 0;
}

bool row_planes_list(const uint8_t* row, const uint64_t* sel, uint64_t n, const PlaneMasks& pm, uint64_t* a,
                     uint64_t* b) {
  const uint64_t words = (n + 63) / 64;
  uint64_t bad = 0;
  for (uint64_t w = 0; w < words; ++w) {
    const uint64_t i0 = 64 * w, len = std::min<uint64_t>(64, n - i0);
    uint64_t lo = 0, hi = 0;
    for (uint64_t t = 0; t < len; ++t) {
      const uint64_t c = bedmath::packed_code(row, sel[i0 + t]);
      lo |= (c & 1) << t;
      hi |= (c >> 1) << t;
    }
    bad |= planes_word(pm, lo, hi, valid_bits(n, w), a + w, b + w);
  }
  return bad == 0;
}

// The counted sums of one row with planes a, b (plane_words words each):
// out[c] for the design's counted column c, then out[nc] = g'g.
void count_sums_portable(const GlmDesign& d, const uint64_t* a, const uint64_t* b, uint64_t* out) {
  const size_t words = d.plane_words, nc = d.count_cols.size();
  for (size_t c = 0; c < nc; ++c) {
    const uint64_t* ax = d.count_planes.data() + 2 * c * words;
    const uint64_t* bx = ax + words;
    uint64_t one = 0, two = 0;
    for (size_t w = 0; w < words; ++w) {
      one += static_cast<uint64_t>(__builtin_popcountll(a[w] & ax[w])) +
             static_cast<uint64_t>(__builtin_popcountll((a[w] & bx[w]) | (b[w] & ax[w])));
      two += static_cast<uint64_t>(__builtin_popcountll(b[w] & bx[w]));
    }
    out[c] = one + 2 * two;
  }
  uint64_t pa = 0, pb = 0;
  for (size_t w = 0; w < words; ++w) {
    pa += static_cast<uint64_t>(__builtin_popcountll(a[w]));
    pb += static_cast<uint64_t>(__builtin_popcountll(b[w]));
  }
  out[nc] = pa + 3 * pb;
}

// The same counts four words at a time: bytes counted by nibble lookups,
// summed as bytes over at most 7 steps (at most 32 per byte and step), then
// widened.
__attribute__((target("avx2"))) [[gnu::always_inline]] inline __m256i byte_counts(__m256i v, __m256i lut,
                                                                                  __m256i low) {
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(v, low)),
                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

__attribute__((target("avx2"))) [[gnu::always_inline]] inline uint64_t lane_total(__m256i v) {
  return static_cast<uint64_t>(_mm256_extract_epi64(v, 0)) + static_cast<uint64_t>(_mm256_extract_epi64(v, 1)) +
         static_cast<uint64_t>(_mm256_extract_epi64(v, 2)) + static_cast<uint64_t>(_mm256_extract_epi64(v, 3));
}

__attribute__((target("avx2"))) void count_sums_avx2(const GlmDesign& d, const uint64_t* a, const uint64_t* b,
                                                     uint64_t* out) {
  const size_t words = d.plane_words, nc = d.count_cols.size();
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                       2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i zero = _mm256_setzero_si256();
  for (size_t c = 0; c < nc; ++c) {
    const uint64_t* ax = d.count_planes.data() + 2 * c * words;
    const uint64_t* bx = ax + words;
    __m256i acc = zero;
    for (size_t w = 0; w < words;) {
      __m256i part = zero;
      for (const size_t stop = std::min(words, w + 28); w < stop; w += 4) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w));
        const __m256i xa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ax + w));
        const __m256i xb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bx + w));
        const __m256i two = byte_counts(_mm256_and_si256(vb, xb), lut, low);
        part = _mm256_add_epi8(part, _mm256_add_epi8(byte_counts(_mm256_and_si256(va, xa), lut, low),
                                                     byte_counts(_mm256_or_si256(_mm256_and_si256(va, xb),
                                                                              _mm256_and_si256(vb, xa)), lut, low)));
        part = _mm256_add_epi8(part, _mm256_add_epi8(two, two));
      }
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(part, zero));
    }
    out[c] = lane_total(acc);
  }
  __m256i acc = zero;
  for (size_t w = 0; w < words;) {
    __m256i part = zero;
    for (const size_t stop = std::min(words, w + 28); w < stop; w += 4) {
      const __m256i pb = byte_counts(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + w)), lut, low);
      part = _mm256_add_epi8(part, byte_counts(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w)), lut, low));
      part = _mm256_add_epi8(part, _mm256_add_epi8(pb, _mm256_add_epi8(pb, pb)));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(part, zero));
  }
  out[nc] = lane_total(acc);
}

bool cpu_has_bmi2() { return cpu::features().bmi2; }

// Samples per block: 96 keeps a chunk's broadcast columns (at most 7 x 96 x
// 32 bytes) in the first-level cache while the tiles of a run go by, and the
// run's decoded dosages (32 tiles x 96 x 64 bytes) in the second.
constexpr size_t kBlock = 96;

// One blocked run of markers through the sample blocks: the counted pass,
// the tile plan, the block sums and the finish, each a step below. The
// scratch's run buffers hold the state between steps.
class BlockedRun {
 public:
  BlockedRun(const GlmDesign& d, size_t count, const uint8_t* const* rows, const SampleSelection& sel,
             const double (*val)[4], GlmScratch& s, bool avx2, size_t block)
      : d_(d), count_(count), rows_(rows), sel_(sel), val_(val), s_(s), avx2_(avx2), block_(block), q0_(d.q0),
        n_(d.n), nc_(d.count_cols.size()), nf_(q0_ - nc_), bytes_per_row_(sel.whole ? (n_ + 3) / 4 : 0) {
    fcols_.reserve(nf_);
    for (size_t j = 0, c = 0; j < q0_; ++j) {
      if (c < nc_ && d.count_cols[c] == j)
        ++c;
      else
        fcols_.push_back(static_cast<uint32_t>(j));
    }
  }

  // The counted columns' sums and g'g of every row whose dosages allow them;
  // those rows (order[0, counted)) go first, the others keep every sum in
  // the sample pass.
  void count_rows() {
    GlmScratch& s = s_;
    s.run_order.resize(count_);
    s.run_counts.resize(count_ * (nc_ + 1));
    s.run_planes.assign(2 * d_.plane_words, 0);
    uint64_t* pa = s.run_planes.data();
    uint64_t* pb = pa + d_.plane_words;
    size_t counted = 0, back = count_;
    const bool bmi2 = avx2_ && cpu_has_bmi2();
    for (size_t k = 0; k < count_; ++k) {
      const PlaneMasks pm = plane_masks(val_[k]);
      const bool ok = !sel_.whole ? row_planes_list(rows_[k], sel_.indices.data(), n_, pm, pa, pb)
                      : bmi2      ? row_planes_bmi2(rows_[k], n_, pm, pa, pb)
                                  : row_planes_portable(rows_[k], n_, pm, pa, pb);
      if (!ok) {
        s.run_order[--back] = static_cast<uint32_t>(k);
        continue;
      }
      uint64_t* cs = s.run_counts.data() + k * (nc_ + 1);
      if (avx2_)
        count_sums_avx2(d_, pa, pb, cs);
      else
        count_sums_portable(d_, pa, pb, cs);
      s.run_order[counted++] = static_cast<uint32_t>(k);
    }
    std::reverse(s.run_order.begin() + static_cast<std::ptrdiff_t>(counted), s.run_order.end());
    order_ = s.run_order.data();
    counted_ = counted;
  }

  // Tiles [0, tiles_c) hold the counted rows, the rest the others; lanes past
  // a set repeat its last row and are not written. Full plan: every column
  // with g'g and g'y, on x itself. Counted plan: the columns of fcols with
  // g'y, on the block's copy of those columns.
  void plan() {
    GlmScratch& s = s_;
    tiles_c_ = (counted_ + kTileRows - 1) / kTileRows;
    tiles_ = tiles_c_ + (count_ - counted_ + kTileRows - 1) / kTileRows;
    width_c_ = kTileRows * (nf_ + 2);
    width_f_ = kTileRows * (q0_ + 2);
    s.run_sums.assign(tile_sums(tiles_), 0.0);
    chunks_f_ = avx2_ ? plan_chunks(q0_, kMaxQAvx2, kMaxQSumsAvx2, kGgGy)
                      : plan_chunks(q0_, kMaxQPortable, kMaxQSumsPortable, kGgGy);
    chunks_c_ = avx2_ ? plan_chunks(nf_, kMaxQAvx2, kMaxQGyAvx2, kGy)
                      : plan_chunks(nf_, kMaxQPortable, kMaxQGyPortable, kGy);
    any_f_ = tiles_ > tiles_c_;
    any_c_ = tiles_c_ > 0;
    // Where each chunk's broadcast columns start in a block (AVX2 form).
    xb_at_f_.assign(chunks_f_.size(), 0);
    xb_at_c_.assign(chunks_c_.size(), 0);
    size_t xb_len = 0;
    for (size_t c = 0; any_f_ && c < chunks_f_.size(); ++c) {
      xb_at_f_[c] = xb_len;
      xb_len += 4 * block_ * (chunks_f_[c].q + (chunks_f_[c].sums != 0 ? 1 : 0));
    }
    for (size_t c = 0; any_c_ && c < chunks_c_.size(); ++c) {
      xb_at_c_[c] = xb_len;
      xb_len += 4 * block_ * (chunks_c_[c].q + (chunks_c_[c].sums != 0 ? 1 : 0));
    }
    // The dosages of every tile for one block (tile t at t * tile_len), then
    // the broadcast columns, 32-byte aligned.
    tile_len_ = kTileRows * (block_ + 32);
    s.run_tile.resize(tiles_ * tile_len_ + (avx2_ ? xb_len + 4 : 0));
    g_all_ = s.run_tile.data();
    if (avx2_) {
      xb_ = g_all_ + tiles_ * tile_len_;
      xb_ += (4 - (reinterpret_cast<uintptr_t>(xb_) / 8) % 4) % 4;
    }
    if (any_c_) s.run_cols.resize(block_ * nf_);
    xf_ = s.run_cols.data();
  }

  // The sums of every tile over the samples of each block in turn.
  void sum_blocks() {
    for (uint64_t i0 = 0; i0 < n_; i0 += block_) sum_block(i0, static_cast<size_t>(std::min<uint64_t>(block_, n_ - i0)));
  }

  // Each real row's statistics from its tile's sums (and its counts), then
  // the run's Student-t p-values in one go.
  void finish(GlmRowLayout layout, double* const* out) {
    GlmScratch& s = s_;
    for (size_t t = 0; t < tiles_; ++t) {
      const double* sums = s.run_sums.data() + tile_sums(t);
      const size_t first = t < tiles_c_ ? t * kTileRows : counted_ + (t - tiles_c_) * kTileRows;
      const size_t real = std::min(kTileRows, (t < tiles_c_ ? counted_ : count_) - first);
      for (size_t k = 0; k < real; ++k) {
        const size_t r = order_[first + k];
        if (t < tiles_c_) {
          const uint64_t* cs = s.run_counts.data() + r * (nc_ + 1);
          for (size_t c = 0; c < nc_; ++c) s.xs[d_.count_cols[c]] = static_cast<double>(cs[c]);
          for (size_t f = 0; f < nf_; ++f) s.xs[fcols_[f]] = sums[kTileRows * f + k];
          glm_marker_finish(d_, s, static_cast<double>(cs[nc_]), sums[kTileRows * nf_ + kTileRows + k], layout,
                            out[r], true);
        } else {
          for (size_t j = 0; j < q0_; ++j) s.xs[j] = sums[kTileRows * j + k];
          glm_marker_finish(d_, s, sums[kTileRows * q0_ + k], sums[kTileRows * q0_ + kTileRows + k], layout, out[r],
                            true);
        }
      }
    }
    student_t_pvalues_each(s.defer_t.size(), s.defer_df.data(), s.defer_t.data(), s.defer_dst.data());
    s.defer_t.clear();
    s.defer_df.clear();
    s.defer_dst.clear();
  }

 private:
  size_t tile_sums(size_t t) const {
    return t < tiles_c_ ? t * width_c_ : tiles_c_ * width_c_ + (t - tiles_c_) * width_f_;
  }
  size_t tile_row(size_t t, size_t k) const {
    if (t < tiles_c_) return order_[std::min(t * kTileRows + k, counted_ - 1)];
    return order_[std::min(counted_ + (t - tiles_c_) * kTileRows + k, count_ - 1)];
  }
  void tile_rows(size_t t, TileRows& tr) const {
    for (size_t k = 0; k < kTileRows; ++k) {
      const size_t r = tile_row(t, k);
      tr.r[k] = rows_[r];
      std::copy(val_[r], val_[r] + 4, tr.val[k]);
    }
  }

  // Samples [i0, i0 + len): every tile's dosages decoded, the block's
  // columns copied (and broadcast), then chunk by chunk over the tiles of
  // each plan, so that a chunk's columns stay in cache while the tiles go by.
  void sum_block(uint64_t i0, size_t len) {
    GlmScratch& s = s_;
    const double* x = d_.x.data();
    const double* y = d_.y.data();
    const size_t q0 = q0_, nf = nf_;
    TileRows tr;
    for (size_t t = 0; t < tiles_; ++t) {
      double* g = g_all_ + t * tile_len_;
      tile_rows(t, tr);
      if (!sel_.whole)
        decode_list(tr, sel_.indices.data(), i0, len, g);
      else if (avx2_)
        decode_whole_avx2(tr, bytes_per_row_, i0, len, g);
      else
        decode_whole_portable(tr, i0, len, g);
      if (sel_.whole && t + 1 < tiles_) {  // the next tile's bytes of this block
        const uint64_t b0 = i0 >> 2, last = (i0 + len - 1) >> 2;
        for (size_t k = 0; k < kTileRows; ++k) {
          const uint8_t* r = rows_[tile_row(t + 1, k)];
          __builtin_prefetch(r + b0);
          __builtin_prefetch(r + last);
        }
      }
    }
    if (any_c_)
      for (size_t t = 0; t < len; ++t)
        for (size_t f = 0; f < nf; ++f) xf_[t * nf + f] = x[(i0 + t) * q0 + fcols_[f]];
    if (avx2_) {
      for (size_t c = 0; any_f_ && c < chunks_f_.size(); ++c)
        broadcast_block_avx2(x + i0 * q0 + chunks_f_[c].j0, q0, chunks_f_[c].q,
                             chunks_f_[c].sums != 0 ? y + i0 : nullptr, len, xb_ + xb_at_f_[c]);
      for (size_t c = 0; any_c_ && c < chunks_c_.size(); ++c)
        broadcast_block_avx2(xf_ + chunks_c_[c].j0, nf, chunks_c_[c].q, chunks_c_[c].sums != 0 ? y + i0 : nullptr,
                             len, xb_ + xb_at_c_[c]);
    }
    for (size_t c = 0; any_c_ && c < chunks_c_.size(); ++c) {
      const Chunk& ch = chunks_c_[c];
      const bool ones = ch.q > 0 && fcols_[ch.j0] == 0 && d_.ones_first;
      const ChunkFn fn = kChunks[avx2_][ones][ch.sums][ch.q];
      const double* xc = avx2_ ? xb_ + xb_at_c_[c] : xf_ + ch.j0;
      for (size_t t = 0; t < tiles_c_; ++t) {
        double* sums = s.run_sums.data() + tile_sums(t);
        fn(xc, nf, y + i0, g_all_ + t * tile_len_, len, sums + kTileRows * ch.j0, sums + kTileRows * nf);
      }
    }
    for (size_t c = 0; any_f_ && c < chunks_f_.size(); ++c) {
      const Chunk& ch = chunks_f_[c];
      const bool ones = ch.j0 == 0 && ch.q > 0 && d_.ones_first;
      const ChunkFn fn = kChunks[avx2_][ones][ch.sums][ch.q];
      const double* xc = avx2_ ? xb_ + xb_at_f_[c] : x + i0 * q0 + ch.j0;
      for (size_t t = tiles_c_; t < tiles_; ++t) {
        double* sums = s.run_sums.data() + tile_sums(t);
        fn(xc, q0, y + i0, g_all_ + t * tile_len_, len, sums + kTileRows * ch.j0, sums + kTileRows * q0);
      }
    }
  }

  const GlmDesign& d_;
  const size_t count_;
  const uint8_t* const* rows_;
  const SampleSelection& sel_;
  const double (*val_)[4];
  GlmScratch& s_;
  const bool avx2_;
  const size_t block_, q0_;
  const uint64_t n_;
  const size_t nc_, nf_;
  const uint64_t bytes_per_row_;
  std::vector<uint32_t> fcols_;  // the columns left to the sample pass of counted rows
  // count_rows
  const uint32_t* order_ = nullptr;
  size_t counted_ = 0;
  // plan
  size_t tiles_c_ = 0, tiles_ = 0, width_c_ = 0, width_f_ = 0, tile_len_ = 0;
  std::vector<Chunk> chunks_f_, chunks_c_;
  bool any_f_ = false, any_c_ = false;
  std::vector<size_t> xb_at_f_, xb_at_c_;
  double* g_all_ = nullptr;
  double* xb_ = nullptr;
  double* xf_ = nullptr;
};

}  // namespace

void glm_packed_table_marker_test_run(const GlmDesign& d, size_t count, const uint8_t* const* rows,
                                      const SampleSelection& sel, const double (*val)[4], GlmScratch& s,
                                      GlmRowLayout layout, double* const* out, size_t block) {
  if (count == 0) return;
  const int lvl = glm_vector_level();
  if (lvl >= 2) {
    const size_t w = glm_group_width(d.q0);
    size_t k = 0;
    for (; k + w <= count; k += w) glm_packed_table_marker_test_group(d, w, rows + k, sel, val + k, s, layout, out + k);
    for (; k < count; ++k) glm_packed_table_marker_test(d, rows[k], sel, val[k], s, layout, out[k]);
    return;
  }
  if (block == 0) block = kBlock;
  KP_CHECK(block % 32 == 0 && d.n > 0 && d.plane_words * 64 >= d.n, "sample block of the marker run");
  BlockedRun run(d, count, rows, sel, val, s, lvl == 1, block);
  run.count_rows();
  run.plan();
  run.sum_blocks();
  run.finish(layout, out);
}

}  // namespace kp::glm
