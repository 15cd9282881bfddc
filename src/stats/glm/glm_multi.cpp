// The sample pass of the marker test for a group of markers at once: each
// marker is one lane of a vector, so every lane performs exactly the scalar
// sequence (xs_j + x_ij g_i, gg + g_i g_i, gy + y_i g_i, in sample order,
// each product and sum rounded on its own) and the results are bit-identical
// to glm_marker_test. The lanes only add independent work per sample, which
// hides the latency of the sequential sums. Builds, chosen at run time: 8
// lanes with AVX-512F (packed rows of all samples then decoded in registers),
// 4 lanes with AVX2, 4 lanes portable (SSE2).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "stats/glm/glm.hpp"
#include "stats/glm/glm_scan_util.hpp"
#include "core/cpu.hpp"
#include "math/bedmath.hpp"

namespace kp::glm {

namespace {

constexpr size_t kTile = 64;       // samples decoded per tile (a multiple of 4)
// Covariates summed in registers in one sample pass: at most 12 with four
// lanes, 16 with eight (32 vector registers); more go in column chunks.
constexpr size_t kMaxFixedQ = 16;
constexpr size_t kMaxQ4 = 12;
constexpr size_t kMaxLanes = 8;

// Float32 rows read with an element stride.
template <size_t L>
struct F32Tile {
  const float* r[L];
  int64_t stride;
  [[gnu::always_inline]] inline void operator()(uint64_t i0, size_t len, double* buf) const {
    for (size_t t = 0; t < len; ++t) {
      const int64_t off = static_cast<int64_t>(i0 + t) * stride;
      for (size_t k = 0; k < L; ++k) buf[L * t + k] = static_cast<double>(r[k][off]);
    }
  }
};

// Packed rows, every sample in order: whole bytes (tiles start at a multiple
// of 4), lane k of sample t at buf[L t + k]. The padding codes of a last
// partial byte land past the tile and are never read.
template <size_t L>
struct PackedWholeTile {
  const uint8_t* r[L];
  double val[L][4];
  [[gnu::always_inline]] inline void operator()(uint64_t i0, size_t len, double* buf) const {
    const uint64_t b0 = i0 >> 2;
    const size_t nbytes = (len + 3) / 4;
    for (size_t b = 0; b < nbytes; ++b)
      for (size_t k = 0; k < L; ++k) bedmath::decode_packed_byte(r[k][b0 + b], val[k], buf + 4 * L * b + k, L);
  }
};

// Packed rows, every sample in order, each row with its own four values: the
// same decode, with an AVX-512 kernel that decodes in vector registers.
template <size_t L>
struct PackedWholeTableTile : PackedWholeTile<L> {};

// Packed rows, a list of samples.
template <size_t L>
struct PackedListTile {
  const uint8_t* r[L];
  double val[L][4];
  const uint64_t* sel;
  [[gnu::always_inline]] inline void operator()(uint64_t i0, size_t len, double* buf) const {
    for (size_t t = 0; t < len; ++t) {
      const uint64_t s = sel[i0 + t];
      for (size_t k = 0; k < L; ++k) buf[L * t + k] = val[k][bedmath::packed_code(r[k], s)];
    }
  }
};

// The covariate columns one pass accumulates: Q columns from x (row i at
// x + i * stride), `ones` when the first of them is 1.0 for every sample.
struct Cols {
  const double* x;
  size_t stride;
  bool ones;
  bool sums = true;  // also g'g and g'y (the first pass only)
};

template <size_t L>
struct Lanes {
  typedef double type __attribute__((vector_size(8 * L)));
};

// out: xs lane-major per covariate (out[L j + k]), then gg[L], then gy[L]
// (only with SUMS).
template <size_t L, size_t Q, bool SUMS, class Tile>
[[gnu::always_inline]] inline void accumulate_body(const GlmDesign& d, const Cols& cols, const Tile& tile,
                                                   double* out) {
  using V = typename Lanes<L>::type;
  alignas(64) double buf[kTile * L + 4 * L];
  V acc[Q > 0 ? Q : 1];
  V zero;
  for (size_t k = 0; k < L; ++k) zero[k] = 0.0;
  for (size_t j = 0; j < (Q > 0 ? Q : 1); ++j) acc[j] = zero;
  V gg = zero, gy = zero;
  const double* x = cols.x;
  const size_t stride = cols.stride;
  const double* y = d.y.data();
  const uint64_t n = d.n;
  for (uint64_t i0 = 0; i0 < n; i0 += kTile) {
    const size_t len = static_cast<size_t>(n - i0 < kTile ? n - i0 : kTile);
    tile(i0, len, buf);
    const double* xr = x + i0 * stride;
    const double* yr = y + i0;
    for (size_t t = 0; t < len; ++t, xr += stride) {
      V g;
      std::memcpy(&g, buf + L * t, sizeof g);
      for (size_t j = 0; j < Q; ++j) acc[j] = acc[j] + xr[j] * g;
      if constexpr (SUMS) {
        gg = gg + g * g;
        gy = gy + yr[t] * g;
      }
    }
  }
  for (size_t j = 0; j < Q; ++j) std::memcpy(out + L * j, &acc[j], sizeof(V));
  if constexpr (SUMS) {
    std::memcpy(out + L * Q, &gg, sizeof(V));
    std::memcpy(out + L * Q + L, &gy, sizeof(V));
  }
}

template <size_t Q, class Tile>
void accumulate_portable(const GlmDesign& d, const Cols& cols, const Tile& tile, double* out) {
  if (cols.sums)
    accumulate_body<4, Q, true>(d, cols, tile, out);
  else
    accumulate_body<4, Q, false>(d, cols, tile, out);
}

template <size_t Q, class Tile>
__attribute__((target("avx2"))) void accumulate_avx2(const GlmDesign& d, const Cols& cols, const Tile& tile,
                                                     double* out) {
  if (cols.sums)
    accumulate_body<4, Q, true>(d, cols, tile, out);
  else
    accumulate_body<4, Q, false>(d, cols, tile, out);
}

// GCC 12 reports the intrinsics' deliberately undefined pass-through
// operands as "may be used uninitialized".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Eight packed rows with a value table per row: the two bits of each code
// select between the lanes' four values with three blends. Same sums, same
// order as accumulate_body.
// One sample of the eight lanes: the value selected by the code bits (lo,
// hi) of each lane, then the sums.
template <size_t Q, bool ONES, bool SUMS>
struct Table8State {
  __m512d acc[Q > 0 ? Q : 1];
  __m512d gg, gy, t0, t1, t2, t3;
};

template <size_t Q, bool ONES, bool SUMS>
__attribute__((target("avx512f"))) [[gnu::always_inline]] inline void table8_sample(Table8State<Q, ONES, SUMS>& st,
                                                                                   __mmask8 lo, __mmask8 hi,
                                                                                   const double* xr, double yv,
                                                                                   bool ones) {
  const __m512d g =
      _mm512_mask_blend_pd(hi, _mm512_mask_blend_pd(lo, st.t0, st.t1), _mm512_mask_blend_pd(lo, st.t2, st.t3));
  for (size_t j = 0; j < Q; ++j)
    st.acc[j] = _mm512_add_pd(st.acc[j], ones && j == 0 ? g : _mm512_mul_pd(_mm512_set1_pd(xr[j]), g));
  if constexpr (SUMS) {
    st.gg = _mm512_add_pd(st.gg, _mm512_mul_pd(g, g));
    st.gy = _mm512_add_pd(st.gy, _mm512_mul_pd(_mm512_set1_pd(yv), g));
  }
}

template <size_t Q, bool ONES, bool SUMS>
__attribute__((target("avx512f"))) [[gnu::always_inline]] inline void table8_init(Table8State<Q, ONES, SUMS>& st,
                                                                                 const PackedWholeTableTile<8>& tile) {
  const __m512d zero = _mm512_setzero_pd();
  for (size_t j = 0; j < (Q > 0 ? Q : 1); ++j) st.acc[j] = zero;
  st.gg = zero;
  st.gy = zero;
  alignas(64) double tv[4][8];
  for (size_t k = 0; k < 8; ++k)
    for (size_t c = 0; c < 4; ++c) tv[c][k] = tile.val[k][c];
  st.t0 = _mm512_load_pd(tv[0]);
  st.t1 = _mm512_load_pd(tv[1]);
  st.t2 = _mm512_load_pd(tv[2]);
  st.t3 = _mm512_load_pd(tv[3]);
}

// The bytes past the whole 8-byte words, then the sums out.
template <size_t Q, bool ONES, bool SUMS>
__attribute__((target("avx512f"))) [[gnu::always_inline]] inline void table8_finish(
    Table8State<Q, ONES, SUMS>& st, const GlmDesign& d, const PackedWholeTableTile<8>& tile, uint64_t first_byte,
    const double* xr, size_t stride, const double* yr, double* out) {
  const uint64_t n = d.n;
  const uint64_t nbytes = (n + 3) / 4;
  for (uint64_t b = first_byte; b < nbytes; ++b) {
    uint64_t word = 0;
    for (size_t k = 0; k < 8; ++k) word |= static_cast<uint64_t>(tile.r[k][b]) << (8 * k);
    const __m512i bytes = _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<long long>(word)));
    const unsigned count = (b + 1 < nbytes || (n & 3) == 0) ? 4u : static_cast<unsigned>(n & 3);
    for (unsigned s = 0; s < count; ++s, xr += stride, ++yr) {
      const __mmask8 lo = _mm512_test_epi64_mask(bytes, _mm512_set1_epi64(int64_t{1} << (2 * s)));
      const __mmask8 hi = _mm512_test_epi64_mask(bytes, _mm512_set1_epi64(int64_t{2} << (2 * s)));
      table8_sample<Q, ONES, SUMS>(st, lo, hi, xr, *yr, ONES);
    }
  }
  for (size_t j = 0; j < Q; ++j) _mm512_storeu_pd(out + 8 * j, st.acc[j]);
  if constexpr (SUMS) {
    _mm512_storeu_pd(out + 8 * Q, st.gg);
    _mm512_storeu_pd(out + 8 * Q + 8, st.gy);
  }
}

template <size_t Q, bool ONES, bool SUMS>
__attribute__((target("avx512f"))) [[gnu::always_inline]] inline void accumulate_table8_avx512(
    const GlmDesign& d, const Cols& cols, const PackedWholeTableTile<8>& tile, double* out) {
  Table8State<Q, ONES, SUMS> st;
  table8_init(st, tile);
  const double* xr = cols.x;
  const size_t stride = cols.stride;
  const double* yr = d.y.data();
  // Whole 8-byte words (32 samples) of the eight rows: one 64-bit lane per
  // row, the code bits of each sample tested in place.
  const uint64_t words = d.n / 32;
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t q[8];
    for (size_t k = 0; k < 8; ++k) std::memcpy(&q[k], tile.r[k] + 8 * w, 8);
    const __m512i lanes = _mm512_loadu_si512(q);
    for (unsigned byte = 0; byte < 8; ++byte) {
      const __m512i bytes = _mm512_srli_epi64(lanes, 8 * byte);
      for (unsigned s = 0; s < 4; ++s, xr += stride, ++yr) {
        const __mmask8 lo = _mm512_test_epi64_mask(bytes, _mm512_set1_epi64(int64_t{1} << (2 * s)));
        const __mmask8 hi = _mm512_test_epi64_mask(bytes, _mm512_set1_epi64(int64_t{2} << (2 * s)));
        table8_sample<Q, ONES, SUMS>(st, lo, hi, xr, *yr, ONES);
      }
    }
  }
  table8_finish(st, d, tile, 8 * words, xr, stride, yr, out);
}

// The masks of the 32 samples of one 8-byte word of the eight rows (q[k]:
// row k): byte 2s of `masks` holds the low code bit of sample s in the eight
// rows (bit k for row k), byte 2s + 1 the high one. Two forms, the same
// bytes: the byte permute with the affine bit transform, and a portable one.
__attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"))) inline void word_masks_gfni(const uint64_t* q,
                                                                                      uint8_t* masks) {
  alignas(64) static constexpr uint8_t kIndex[64] = {
      // output qword q, byte r <- input qword 7 - r, byte q
      56, 48, 40, 32, 24, 16, 8,  0, 57, 49, 41, 33, 25, 17, 9,  1, 58, 50, 42, 34, 26, 18,
      10, 2,  59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36, 28, 20, 12, 4,  61, 53, 45, 37,
      29, 21, 13, 5,  62, 54, 46, 38, 30, 22, 14, 6,  63, 55, 47, 39, 31, 23, 15, 7};
  const __m512i index = _mm512_load_si512(kIndex);
  const __m512i bit_of_byte = _mm512_set1_epi64(static_cast<int64_t>(0x8040201008040201ull));
  const __m512i rows = _mm512_permutexvar_epi8(index, _mm512_loadu_si512(q));
  _mm512_storeu_si512(masks, _mm512_gf2p8affine_epi64_epi8(bit_of_byte, rows, 0));
}

}  // namespace

void glm_word_masks_portable(const uint64_t* q, uint8_t* masks) {
  for (unsigned s = 0; s < 32; ++s) {
    const unsigned byte = s / 4;
    unsigned lo = 0, hi = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned code = bedmath::kPackedByteCodes[static_cast<uint8_t>(q[k] >> (8 * byte))][s % 4];
      lo |= (code & 1u) << k;
      hi |= (code >> 1) << k;
    }
    masks[2 * s] = static_cast<uint8_t>(lo);
    masks[2 * s + 1] = static_cast<uint8_t>(hi);
  }
}

bool glm_word_masks_gfni(const uint64_t* q, uint8_t* masks) {
  const cpu::Features& f = cpu::features();
  if (!(f.avx512f && f.avx512bw && f.avx512vbmi && f.gfni)) return false;
  word_masks_gfni(q, masks);
  return true;
}

namespace {

// The eight-lane sums with the masks of all 32 samples of a word made at
// once (word_masks_gfni), then loaded, not computed, per sample.
template <size_t Q, bool ONES, bool SUMS>
__attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"))) void accumulate_table8_gfni(
    const GlmDesign& d, const Cols& cols, const PackedWholeTableTile<8>& tile, double* out) {
  Table8State<Q, ONES, SUMS> st;
  table8_init(st, tile);
  const double* xr = cols.x;
  const size_t stride = cols.stride;
  const double* yr = d.y.data();
  const uint64_t words = d.n / 32;
  alignas(64) uint8_t masks[64];
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t q[8];
    for (size_t k = 0; k < 8; ++k) std::memcpy(&q[k], tile.r[k] + 8 * w, 8);
    word_masks_gfni(q, masks);
    for (unsigned s = 0; s < 32; ++s, xr += stride, ++yr)
      table8_sample<Q, ONES, SUMS>(st, masks[2 * s], masks[2 * s + 1], xr, *yr, ONES);
  }
  table8_finish(st, d, tile, 8 * words, xr, stride, yr, out);
}

#pragma GCC diagnostic pop

template <class Tile>
using AccumulateFn = void (*)(const GlmDesign&, const Cols&, const Tile&, double*);

// Vector level: 0 portable, 1 AVX2, 2 AVX-512F, 3 AVX-512F with the byte
// permute and the affine bit transform (masks made a word at a time).
cpu::FamilyLevel g_level(
    "glm_lanes",
    [](const cpu::Features& f) {
      if (!f.avx512f) return f.avx2 ? 1 : 0;
      return f.avx512bw && f.avx512vbmi && f.gfni ? 3 : 2;
    },
    3);

int level() { return g_level.get(); }

template <size_t Q, class Tile>
__attribute__((target("avx512f"))) void accumulate_avx512(const GlmDesign& d, const Cols& cols, const Tile& tile,
                                                         double* out) {
  if constexpr (std::is_same_v<Tile, PackedWholeTableTile<8>>) {
    const bool gfni = level() >= 3;
    if (!cols.sums && gfni)  // a later column chunk: the first one has the ones column and the sums
      accumulate_table8_gfni<Q, false, false>(d, cols, tile, out);
    else if (!cols.sums)
      accumulate_table8_avx512<Q, false, false>(d, cols, tile, out);
    else if (gfni && cols.ones)
      accumulate_table8_gfni<Q, true, true>(d, cols, tile, out);
    else if (gfni)
      accumulate_table8_gfni<Q, false, true>(d, cols, tile, out);
    else if (cols.ones)
      accumulate_table8_avx512<Q, true, true>(d, cols, tile, out);
    else
      accumulate_table8_avx512<Q, false, true>(d, cols, tile, out);
  } else if (cols.sums) {
    accumulate_body<8, Q, true>(d, cols, tile, out);
  } else {
    accumulate_body<8, Q, false>(d, cols, tile, out);
  }
}

template <class Tile, size_t... Q>
constexpr auto table_of(int lvl, std::index_sequence<Q...>) {
  if constexpr (sizeof(Tile::r) / sizeof(Tile::r[0]) == 8)
    return std::array<AccumulateFn<Tile>, sizeof...(Q)>{&accumulate_avx512<Q, Tile>...};
  else
    return std::array<AccumulateFn<Tile>, sizeof...(Q)>{
        (lvl == 1 ? &accumulate_avx2<Q, Tile> : &accumulate_portable<Q, Tile>)...};
}

// The sums of the lanes into acc (width (q0 + 2) values, layout of
// accumulate_body). More covariates than one pass holds go in passes over
// column chunks of equal size (within one), each a full sample pass with its
// sums in registers: every sum keeps its order, so the results do not change.
template <template <size_t> class TileT>
void run_tile_4or8(const GlmDesign& d, size_t width, auto&& make_tile, double* acc) {
  auto run = [&](const Cols& cols, size_t q, double* out) {
    if (width == 8) {
      static const auto t8 = table_of<TileT<8>>(2, std::make_index_sequence<kMaxFixedQ + 1>{});
      t8[q](d, cols, make_tile(std::integral_constant<size_t, 8>{}), out);
    } else {
      static const auto t4p = table_of<TileT<4>>(0, std::make_index_sequence<kMaxQ4 + 1>{});
      static const auto t4a = table_of<TileT<4>>(1, std::make_index_sequence<kMaxQ4 + 1>{});
      (level() >= 1 ? t4a : t4p)[q](d, cols, make_tile(std::integral_constant<size_t, 4>{}), out);
    }
  };
  const size_t q0 = d.q0;
  const size_t most = width == 8 ? kMaxFixedQ : kMaxQ4;
  if (q0 <= most) {
    run(Cols{d.x.data(), q0, d.ones_first}, q0, acc);
    return;
  }
  const size_t passes = (q0 + most - 1) / most;
  alignas(64) double part[kMaxLanes * (kMaxFixedQ + 2)];
  for (size_t p = 0, j0 = 0; p < passes; ++p) {
    const size_t q = q0 / passes + (p < q0 % passes ? 1 : 0);
    run(Cols{d.x.data() + j0, q0, j0 == 0 && d.ones_first, j0 == 0}, q, part);
    std::copy(part, part + width * q, acc + width * j0);
    if (j0 == 0) std::copy(part + width * q, part + width * (q + 2), acc + width * q0);
    j0 += q;
  }
}

// Runs the lanes' remaining steps.
void finish_lanes(const GlmDesign& d, size_t width, const double* acc, GlmScratch& s, GlmRowLayout layout,
                  double* const* out) {
  const size_t q0 = d.q0;
  for (size_t k = 0; k < width; ++k) {
    for (size_t j = 0; j < q0; ++j) s.xs[j] = acc[width * j + k];
    glm_marker_finish(d, s, acc[width * q0 + k], acc[width * q0 + width + k], layout, out[k]);
  }
}

void check_group(const GlmDesign& d, size_t width) {
  KP_CHECK(width == 4 || (width == 8 && level() >= 2), "marker group width");
}

}  // namespace

size_t glm_group_width(size_t q0) { return level() >= 2 ? 8 : 4; }

int glm_vector_level_cap(int cap) { return g_level.set_cap(cap); }

int glm_vector_level() { return level(); }

void glm_marker_test_group_f32(const GlmDesign& d, size_t width, const float* const* rows, int64_t stride,
                               GlmScratch& s, GlmRowLayout layout, double* const* out) {
  check_group(d, width);
  double* acc = s.lanes.data();
  run_tile_4or8<F32Tile>(
      d, width,
      [&](auto lanes) {
        constexpr size_t L = decltype(lanes)::value;
        F32Tile<L> t{};
        for (size_t k = 0; k < L; ++k) t.r[k] = rows[k];
        t.stride = stride;
        return t;
      },
      acc);
  finish_lanes(d, width, acc, s, layout, out);
}

void glm_packed_marker_test_group(const GlmDesign& d, size_t width, const uint8_t* const* rows,
                                  const SampleSelection& sel, const bool* flip, const float* maf, GlmScratch& s,
                                  GlmRowLayout layout, double* const* out) {
  check_group(d, width);
  double val[kMaxLanes][4];
  for (size_t k = 0; k < width; ++k) {
    const bedmath::CodeValueTableF64 t = glm_packed_dosage_table(flip[k], maf[k]);
    std::copy(t.begin(), t.end(), val[k]);
  }
  glm_packed_table_marker_test_group(d, width, rows, sel, val, s, layout, out);
}

void glm_packed_table_marker_test_group(const GlmDesign& d, size_t width, const uint8_t* const* rows,
                                        const SampleSelection& sel, const double (*val)[4], GlmScratch& s,
                                        GlmRowLayout layout, double* const* out) {
  check_group(d, width);
  double* acc = s.lanes.data();
  auto fill = [&](auto& t) {
    for (size_t k = 0; k < sizeof(t.r) / sizeof(t.r[0]); ++k) {
      t.r[k] = rows[k];
      for (size_t c = 0; c < 4; ++c) t.val[k][c] = val[k][c];
    }
  };
  if (sel.whole) {
    run_tile_4or8<PackedWholeTableTile>(
        d, width,
        [&](auto lanes) {
          PackedWholeTableTile<decltype(lanes)::value> t{};
          fill(t);
          return t;
        },
        acc);
  } else {
    run_tile_4or8<PackedListTile>(
        d, width,
        [&](auto lanes) {
          PackedListTile<decltype(lanes)::value> t{};
          fill(t);
          t.sel = sel.indices.data();
          return t;
        },
        acc);
  }
  finish_lanes(d, width, acc, s, layout, out);
}

}  // namespace kp::glm
