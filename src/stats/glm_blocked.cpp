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
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/common.hpp"
#include "stats/glm.hpp"
#include "stats/glm_scan_util.hpp"

namespace kp::glm {

namespace {

constexpr size_t kTileRows = 8;
// Column chunk sizes: registers hold 2 Q sums, the two dosage vectors and
// two temporaries (16 ymm registers with AVX2), with 2 more sums for g'g and
// g'y in the first chunk. The portable build has 16 xmm registers, each
// vector taking two.
constexpr size_t kMaxQAvx2 = 6, kMaxQSumsAvx2 = 4;
constexpr size_t kMaxQPortable = 3, kMaxQSumsPortable = 1;
constexpr size_t kMaxQ = 6;

typedef double V4 __attribute__((vector_size(32)));

// The sums of one tile: 8 lanes per column (sum[8 j + k] for column j, row
// k), then g'g and g'y (8 lanes each).
//
// Adds samples [0, len) of a block to columns j0 .. j0 + Q - 1 (x: the
// block's first row at column j0, row stride `stride`; ONES: column j0 is
// 1.0 for every sample, added without its product) and, with SUMS, to g'g
// and g'y (y: the block's trait values). g holds 8 dosages per sample.
template <size_t Q, bool ONES, bool SUMS>
[[gnu::always_inline]] inline void chunk_body(const double* x, size_t stride, const double* y, const double* g,
                                              size_t len, double* cols, double* sums) {
  V4 a0[Q > 0 ? Q : 1], a1[Q > 0 ? Q : 1];
  for (size_t j = 0; j < Q; ++j) {
    std::memcpy(&a0[j], cols + 8 * j, sizeof(V4));
    std::memcpy(&a1[j], cols + 8 * j + 4, sizeof(V4));
  }
  V4 gg0, gg1, gy0, gy1;
  if constexpr (SUMS) {
    std::memcpy(&gg0, sums, sizeof(V4));
    std::memcpy(&gg1, sums + 4, sizeof(V4));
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
    if constexpr (SUMS) {
      gg0 = gg0 + g0 * g0;
      gg1 = gg1 + g1 * g1;
      const double yv = y[t];
      gy0 = gy0 + yv * g0;
      gy1 = gy1 + yv * g1;
    }
  }
  for (size_t j = 0; j < Q; ++j) {
    std::memcpy(cols + 8 * j, &a0[j], sizeof(V4));
    std::memcpy(cols + 8 * j + 4, &a1[j], sizeof(V4));
  }
  if constexpr (SUMS) {
    std::memcpy(sums, &gg0, sizeof(V4));
    std::memcpy(sums + 4, &gg1, sizeof(V4));
    std::memcpy(sums + 8, &gy0, sizeof(V4));
    std::memcpy(sums + 12, &gy1, sizeof(V4));
  }
}

// The AVX2 form reads the block's columns already broadcast (xb: per sample
// Q vectors of four copies, then y's copies with SUMS), which loads them
// whole instead of broadcasting each from memory; stride and y are unused.
template <size_t Q, bool ONES, bool SUMS>
__attribute__((target("avx2"))) void chunk_avx2_bc(const double* xb, size_t, const double*, const double* g,
                                                   size_t len, double* cols, double* sums) {
  constexpr size_t kStep = 4 * (Q + (SUMS ? 1 : 0));
  __m256d a0[Q > 0 ? Q : 1], a1[Q > 0 ? Q : 1];
  for (size_t j = 0; j < Q; ++j) {
    a0[j] = _mm256_loadu_pd(cols + 8 * j);
    a1[j] = _mm256_loadu_pd(cols + 8 * j + 4);
  }
  __m256d gg0, gg1, gy0, gy1;
  if constexpr (SUMS) {
    gg0 = _mm256_loadu_pd(sums);
    gg1 = _mm256_loadu_pd(sums + 4);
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
    if constexpr (SUMS) {
      gg0 = _mm256_add_pd(gg0, _mm256_mul_pd(g0, g0));
      gg1 = _mm256_add_pd(gg1, _mm256_mul_pd(g1, g1));
      const __m256d yv = _mm256_load_pd(xb + 4 * Q);
      gy0 = _mm256_add_pd(gy0, _mm256_mul_pd(yv, g0));
      gy1 = _mm256_add_pd(gy1, _mm256_mul_pd(yv, g1));
    }
  }
  for (size_t j = 0; j < Q; ++j) {
    _mm256_storeu_pd(cols + 8 * j, a0[j]);
    _mm256_storeu_pd(cols + 8 * j + 4, a1[j]);
  }
  if constexpr (SUMS) {
    _mm256_storeu_pd(sums, gg0);
    _mm256_storeu_pd(sums + 4, gg1);
    _mm256_storeu_pd(sums + 8, gy0);
    _mm256_storeu_pd(sums + 12, gy1);
  }
}

using ChunkFn = void (*)(const double*, size_t, const double*, const double*, size_t, double*, double*);

template <size_t Q, bool ONES, bool SUMS>
void chunk_portable(const double* x, size_t stride, const double* y, const double* g, size_t len, double* cols,
                    double* sums) {
  chunk_body<Q, ONES, SUMS>(x, stride, y, g, len, cols, sums);
}

// table[avx2][ones][sums][Q]
template <size_t... Q>
constexpr auto chunk_table(std::index_sequence<Q...>) {
  using Row = std::array<ChunkFn, sizeof...(Q)>;
  return std::array<std::array<std::array<Row, 2>, 2>, 2>{{
      {{{Row{&chunk_portable<Q, false, false>...}, Row{&chunk_portable<Q, false, true>...}},
        {Row{&chunk_portable<Q, true, false>...}, Row{&chunk_portable<Q, true, true>...}}}},
      {{{Row{&chunk_avx2_bc<Q, false, false>...}, Row{&chunk_avx2_bc<Q, false, true>...}},
        {Row{&chunk_avx2_bc<Q, true, false>...}, Row{&chunk_avx2_bc<Q, true, true>...}}}},
  }};
}
constexpr auto kChunks = chunk_table(std::make_index_sequence<kMaxQ + 1>{});

struct Chunk {
  size_t j0, q;
  bool sums;
};

// The first chunk takes g'g, g'y and up to max_sums columns; the rest of the
// columns go in chunks of equal size (within one) of at most max_q.
std::vector<Chunk> plan_chunks(size_t q0, size_t max_q, size_t max_sums) {
  std::vector<Chunk> out;
  const size_t first = std::min(q0, max_sums);
  out.push_back({0, first, true});
  const size_t rest = q0 - first;
  if (rest == 0) return out;
  const size_t passes = (rest + max_q - 1) / max_q;
  for (size_t p = 0, j0 = first; p < passes; ++p) {
    const size_t q = rest / passes + (p < rest % passes ? 1 : 0);
    out.push_back({j0, q, false});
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

// Samples per block: 96 keeps a chunk's broadcast columns (at most 7 x 96 x
// 32 bytes) in the first-level cache while the tiles of a run go by, and the
// run's decoded dosages (32 tiles x 96 x 64 bytes) in the second.
constexpr size_t kBlock = 96;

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
  const bool avx2 = lvl == 1;
  const size_t q0 = d.q0;
  const uint64_t n = d.n;
  if (block == 0) block = kBlock;
  KP_CHECK(block % 32 == 0 && n > 0, "sample block of the marker run");
  const uint64_t bytes_per_row = sel.whole ? (n + 3) / 4 : 0;
  const size_t width = kTileRows * (q0 + 2);
  const size_t tiles = (count + kTileRows - 1) / kTileRows;
  s.run_sums.assign(tiles * width, 0.0);
  const std::vector<Chunk> chunks = avx2 ? plan_chunks(q0, kMaxQAvx2, kMaxQSumsAvx2)
                                         : plan_chunks(q0, kMaxQPortable, kMaxQSumsPortable);
  // Where each chunk's broadcast columns start in a block (AVX2 form).
  std::vector<size_t> xb_at(chunks.size());
  size_t xb_len = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    xb_at[c] = xb_len;
    xb_len += 4 * block * (chunks[c].q + (chunks[c].sums ? 1 : 0));
  }
  // The dosages of every tile for one block (tile t at t * tile_len), then
  // the broadcast columns, 32-byte aligned.
  const size_t tile_len = kTileRows * (block + 32);
  s.run_tile.resize(tiles * tile_len + (avx2 ? xb_len + 4 : 0));
  double* g_all = s.run_tile.data();
  double* xb = nullptr;
  if (avx2) {
    xb = g_all + tiles * tile_len;
    xb += (4 - (reinterpret_cast<uintptr_t>(xb) / 8) % 4) % 4;
  }
  // The tiles' rows; lanes past the run repeat its last row and are not written.
  auto tile_rows = [&](size_t t, TileRows& tr) {
    for (size_t k = 0; k < kTileRows; ++k) {
      const size_t r = std::min(t * kTileRows + k, count - 1);
      tr.r[k] = rows[r];
      std::copy(val[r], val[r] + 4, tr.val[k]);
    }
  };
  const double* x = d.x.data();
  const double* y = d.y.data();
  TileRows tr;
  for (uint64_t i0 = 0; i0 < n; i0 += block) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(block, n - i0));
    for (size_t t = 0; t < tiles; ++t) {
      double* g = g_all + t * tile_len;
      tile_rows(t, tr);
      if (!sel.whole)
        decode_list(tr, sel.indices.data(), i0, len, g);
      else if (avx2)
        decode_whole_avx2(tr, bytes_per_row, i0, len, g);
      else
        decode_whole_portable(tr, i0, len, g);
      if (sel.whole && t + 1 < tiles) {  // the next tile's bytes of this block
        const uint64_t b0 = i0 >> 2, last = (i0 + len - 1) >> 2;
        for (size_t k = 0; k < kTileRows; ++k) {
          const uint8_t* r = rows[std::min((t + 1) * kTileRows + k, count - 1)];
          __builtin_prefetch(r + b0);
          __builtin_prefetch(r + last);
        }
      }
    }
    if (avx2)
      for (size_t c = 0; c < chunks.size(); ++c)
        broadcast_block_avx2(x + i0 * q0 + chunks[c].j0, q0, chunks[c].q, chunks[c].sums ? y + i0 : nullptr, len,
                             xb + xb_at[c]);
    // Chunk by chunk over all tiles: a chunk's columns stay in cache while the tiles go by.
    for (size_t c = 0; c < chunks.size(); ++c) {
      const Chunk& ch = chunks[c];
      const bool ones = ch.j0 == 0 && ch.q > 0 && d.ones_first;
      const ChunkFn fn = kChunks[avx2][ones][ch.sums][ch.q];
      const double* xc = avx2 ? xb + xb_at[c] : x + i0 * q0 + ch.j0;
      for (size_t t = 0; t < tiles; ++t) {
        double* sums = s.run_sums.data() + t * width;
        fn(xc, q0, y + i0, g_all + t * tile_len, len, sums + kTileRows * ch.j0, sums + kTileRows * q0);
      }
    }
  }
  for (size_t t = 0; t < tiles; ++t) {
    const double* sums = s.run_sums.data() + t * width;
    const size_t real = std::min(kTileRows, count - t * kTileRows);
    for (size_t k = 0; k < real; ++k) {
      for (size_t j = 0; j < q0; ++j) s.xs[j] = sums[kTileRows * j + k];
      glm_marker_finish(d, s, sums[kTileRows * q0 + k], sums[kTileRows * q0 + kTileRows + k], layout,
                        out[t * kTileRows + k]);
    }
  }
}

}  // namespace kp::glm
