// Register-blocked inner loops of the randomized-SVD products (internal to
// src/stats/rsvd), for a multiplier M whose entries are all finite.
//
// Every output element keeps one float32 accumulator and adds its terms one
// at a time in the order of the rule it serves, each term rounded as a
// product first (no fused multiply-add): the same bits as the plain loops of
// rsvd_kernels.hpp. What changes is only which elements are in flight
// together: several rows share each load of M, so that the adds of
// independent accumulators overlap.
//
// Missing calls are decoded as 0 and multiplied like any other value. With
// M finite that is exact: the product is +0 or -0, and x + (+-0) = x for every
// accumulator, which starts at +0 and so is never -0 (a sum in
// round-to-nearest is -0 only when both terms are).
//
// Columns are padded to lp, a multiple of 4 (M's rows and the accumulators'
// rows have lp entries); blocks of 24, 20, 16, 12, 8 or 4 columns (16, 12, 8
// or 4 in the row rule) are taken from the left. Vectors are GCC vector
// extensions: 8 lanes in ymm registers in the AVX2 instantiation, two SSE
// halves in the portable one.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// Every helper here is inlined into its caller, so no vector crosses a call
// boundary and the warning about the AVX calling convention does not apply
// (it is switched off for the files that include this one, since GCC reports
// it at their end). A scalar operand of a vector product is broadcast to
// every lane.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kp::rsvd::lanes {

typedef float v8 __attribute__((vector_size(32)));
typedef float v4 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline v4 load4(const float* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline void store4(float* p, v4 v) { std::memcpy(p, &v, sizeof v); }

inline uint64_t padded_cols(uint64_t l) { return (l + 3) / 4 * 4; }

inline bool all_finite(const float* p, uint64_t len) {
  bool ok = true;
  for (uint64_t i = 0; i < len; ++i) ok &= std::isfinite(p[i]);
  return ok;
}

// M (rows x l, row r at m + r * rs (any sign), unit column stride) as rows of
// lp entries with zeros in the padding: M itself when that is its layout,
// else a copy in `store`.
inline const float* padded_rows(const float* m, uint64_t rows, uint64_t l, uint64_t lp, std::vector<float>& store,
                                int64_t rs) {
  if (lp == l && (rs == static_cast<int64_t>(l) || rows <= 1)) return m;
  store.assign(rows * lp, 0.0f);
  for (uint64_t r = 0; r < rows; ++r)
    std::memcpy(store.data() + r * lp, m + static_cast<int64_t>(r) * rs, l * sizeof(float));
  return store.data();
}

// Row rule, R rows at once over columns [c0, c0 + 8*N8 + 4*N4):
// y_i[c] <- sum over t in [0, nt) of M[t][c] * x_i[t], added to what y_i holds
// (first: from +0). m points at M's row 0 (lp entries a row).
template <int R, int N8, int N4>
[[gnu::always_inline]] inline void row_block(const float* const* x, uint64_t nt, const float* m, uint64_t lp,
                                             uint64_t c0, float* const* y, bool first) {
  v8 a8[R][N8 > 0 ? N8 : 1];
  v4 a4[R][N4 > 0 ? N4 : 1];
  for (int i = 0; i < R; ++i) {
    for (int g = 0; g < N8; ++g) a8[i][g] = first ? v8{} : load8(y[i] + c0 + 8 * g);
    for (int g = 0; g < N4; ++g) a4[i][g] = first ? v4{} : load4(y[i] + c0 + 8 * N8 + 4 * g);
  }
  const float* o = m + c0;
  for (uint64_t t = 0; t < nt; ++t, o += lp) {
    v8 o8[N8 > 0 ? N8 : 1];
    v4 o4[N4 > 0 ? N4 : 1];
    for (int g = 0; g < N8; ++g) o8[g] = load8(o + 8 * g);
    for (int g = 0; g < N4; ++g) o4[g] = load4(o + 8 * N8 + 4 * g);
    for (int i = 0; i < R; ++i) {
      const float s = x[i][t];
      for (int g = 0; g < N8; ++g) a8[i][g] = o8[g] * s + a8[i][g];
      for (int g = 0; g < N4; ++g) a4[i][g] = o4[g] * s + a4[i][g];
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int g = 0; g < N8; ++g) store8(y[i] + c0 + 8 * g, a8[i][g]);
    for (int g = 0; g < N4; ++g) store4(y[i] + c0 + 8 * N8 + 4 * g, a4[i][g]);
  }
}

// Accumulator rule, R rows at once over columns [c0, c0 + 8*N8 + 4*N4): for
// each position d in [0, cnt), acc[d][c] <- M_i[c] * x_i[d] + acc[d][c] for
// i = 0 .. R-1 in order (mrow[i] points at M's row of row i).
template <int R, int N8, int N4>
[[gnu::always_inline]] inline void acc_block(const float* const* x, uint64_t cnt, const float* const* mrow,
                                             uint64_t lp, uint64_t c0, float* acc) {
  v8 m8[R][N8 > 0 ? N8 : 1];
  v4 m4[R][N4 > 0 ? N4 : 1];
  for (int i = 0; i < R; ++i) {
    for (int g = 0; g < N8; ++g) m8[i][g] = load8(mrow[i] + c0 + 8 * g);
    for (int g = 0; g < N4; ++g) m4[i][g] = load4(mrow[i] + c0 + 8 * N8 + 4 * g);
  }
  float* a = acc + c0;
  for (uint64_t d = 0; d < cnt; ++d, a += lp) {
    v8 s8[N8 > 0 ? N8 : 1];
    v4 s4[N4 > 0 ? N4 : 1];
    for (int g = 0; g < N8; ++g) s8[g] = load8(a + 8 * g);
    for (int g = 0; g < N4; ++g) s4[g] = load4(a + 8 * N8 + 4 * g);
    for (int i = 0; i < R; ++i) {
      const float s = x[i][d];
      for (int g = 0; g < N8; ++g) s8[g] = m8[i][g] * s + s8[g];
      for (int g = 0; g < N4; ++g) s4[g] = m4[i][g] * s + s4[g];
    }
    for (int g = 0; g < N8; ++g) store8(a + 8 * g, s8[g]);
    for (int g = 0; g < N4; ++g) store4(a + 8 * N8 + 4 * g, s4[g]);
  }
}

// Calls f.template operator()<N8, N4>(c0) for the column blocks of lp as
// the row rule takes them: blocks of 16, then one of 12, 8 or 4. Four rows
// then keep at most 8 accumulators and 2 vectors of M in registers, where
// wider blocks spill an accumulator inside the loop.
template <class F>
[[gnu::always_inline]] inline void for_row_col_blocks(uint64_t lp, F&& f) {
  uint64_t c0 = 0;
  for (; lp - c0 >= 16; c0 += 16) f.template operator()<2, 0>(c0);
  switch (lp - c0) {
    case 12: f.template operator()<1, 1>(c0); break;
    case 8: f.template operator()<1, 0>(c0); break;
    case 4: f.template operator()<0, 1>(c0); break;
    default: break;
  }
}

// The column blocks as the accumulator rule takes them: 24 at a time, then
// one of 20, 16, 12, 8 or 4 (M's vectors may go to the stack there: they
// are only read, and a wider block passes fewer times over the accumulators).
template <class F>
[[gnu::always_inline]] inline void for_col_blocks(uint64_t lp, F&& f) {
  uint64_t c0 = 0;
  for (; lp - c0 >= 24; c0 += 24) f.template operator()<3, 0>(c0);
  switch (lp - c0) {
    case 20: f.template operator()<2, 1>(c0); break;
    case 16: f.template operator()<2, 0>(c0); break;
    case 12: f.template operator()<1, 1>(c0); break;
    case 8: f.template operator()<1, 0>(c0); break;
    case 4: f.template operator()<0, 1>(c0); break;
    default: break;
  }
}

// Row rule over R rows (R = 4, or 1 for a remainder) for positions
// [t0, t0 + cnt): decode(i, t0, cnt, buf) writes row i's values of the
// positions; y_i gets x_i^T M over them, from +0 when `first`.
template <int R, class Decode>
[[gnu::always_inline]] inline void row_group_seg(uint64_t t0, uint64_t cnt, uint64_t seg, bool first, Decode&& decode,
                                                 const float* m, uint64_t lp, float* const* y, float* buf) {
  const float* x[R];
  for (int i = 0; i < R; ++i) {
    x[i] = buf + static_cast<uint64_t>(i) * seg;
    decode(i, t0, cnt, buf + static_cast<uint64_t>(i) * seg);
  }
  const float* mt = m + t0 * lp;
  for_row_col_blocks(lp, [&]<int N8, int N4>(uint64_t c0) { row_block<R, N8, N4>(x, cnt, mt, lp, c0, y, first); });
}

// Rows [r0, r1) of Y = A * M into y (rows of lp entries; M nt x lp): the
// positions in segments of `seg`, each segment of M taken by up to
// kSegGroups groups of four rows in turn while it is in the first-level
// cache, then single rows over all positions. decode_row(r, t0, cnt, buf)
// writes row r's values of positions [t0, t0 + cnt); buf holds 4 * seg.
constexpr uint64_t kSegGroups = 4;
template <class DecodeRow>
[[gnu::always_inline]] inline void rows_times(uint64_t nt, uint64_t seg, uint64_t r0, uint64_t r1,
                                              DecodeRow&& decode_row, const float* m, uint64_t lp, float* y,
                                              float* buf) {
  uint64_t r = r0;
  while (r1 - r >= 4) {
    const uint64_t groups = std::min(kSegGroups, (r1 - r) / 4);
    for (uint64_t t0 = 0; t0 < nt || t0 == 0; t0 += seg) {
      const uint64_t cnt = nt - t0 < seg ? nt - t0 : seg;
      for (uint64_t gi = 0; gi < groups; ++gi) {
        const uint64_t rg = r + 4 * gi;
        float* ys[4] = {y + rg * lp, y + (rg + 1) * lp, y + (rg + 2) * lp, y + (rg + 3) * lp};
        auto dec = [&](int i, uint64_t s0, uint64_t c, float* x) { decode_row(rg + i, s0, c, x); };
        row_group_seg<4>(t0, cnt, seg, t0 == 0, dec, m, lp, ys, buf);
      }
      if (nt == 0) break;
    }
    r += 4 * groups;
  }
  for (; r < r1; ++r) {
    float* ys[1] = {y + r * lp};
    auto dec = [&](int, uint64_t s0, uint64_t c, float* x) { decode_row(r, s0, c, x); };
    for (uint64_t t0 = 0; t0 < nt || t0 == 0; t0 += seg) {
      const uint64_t cnt = nt - t0 < seg ? nt - t0 : seg;
      row_group_seg<1>(t0, cnt, seg, t0 == 0, dec, m, lp, ys, buf);
      if (nt == 0) break;
    }
  }
}

// Accumulator rule over R rows for positions [0, cnt): decode(i, buf) writes
// row i's values of the positions.
template <int R, class Decode>
[[gnu::always_inline]] inline void acc_group(uint64_t cnt, Decode&& decode, const float* const* mrow, uint64_t lp,
                                             float* acc, float* buf, uint64_t buf_stride) {
  const float* x[R];
  for (int i = 0; i < R; ++i) {
    x[i] = buf + static_cast<uint64_t>(i) * buf_stride;
    decode(i, buf + static_cast<uint64_t>(i) * buf_stride);
  }
  for_col_blocks(lp, [&]<int N8, int N4>(uint64_t c0) { acc_block<R, N8, N4>(x, cnt, mrow, lp, c0, acc); });
}

// A fold over rows [0, m) whose grouping depends on m and len alone: the
// rows are cut into at most 32 pieces of whole groups of four (at least 64
// rows each, fewer pieces when their accumulators would pass 2^24 floats in
// all); body(r0, r1, acc) sums its piece into its own zeroed accumulator of
// len floats, the pieces in parallel on the caller's pool; then out[e] is the
// sum of the pieces' acc[e] from the first piece to the last. So the result is
// the same bits on every run and at every pool size.
template <class Body>
void fixed_fold(uint64_t m, uint64_t len, Body&& body, float* out) {
  if (len == 0) return;
  uint64_t pieces = std::min<uint64_t>(32, std::max<uint64_t>(1, m / 64));
  pieces = std::min<uint64_t>(pieces, std::max<uint64_t>(1, (uint64_t(1) << 24) / len));
  const uint64_t rows = ((m + pieces - 1) / pieces + 3) / 4 * 4;
  pieces = rows == 0 ? 1 : (m + rows - 1) / rows;
  if (pieces <= 1) {
    std::fill(out, out + len, 0.0f);
    body(uint64_t{0}, m, out);
    return;
  }
  std::vector<float> acc(pieces * len, 0.0f);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, pieces, 1), [&](const tbb::blocked_range<uint64_t>& pr) {
    for (uint64_t p = pr.begin(); p != pr.end(); ++p)
      body(p * rows, std::min(m, (p + 1) * rows), acc.data() + p * len);
  });
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, len, 4096), [&](const tbb::blocked_range<uint64_t>& er) {
    for (uint64_t e = er.begin(); e != er.end(); ++e) {
      float s = acc[e];
      for (uint64_t p = 1; p < pieces; ++p) s = s + acc[p * len + e];
      out[e] = s;
    }
  });
}

}  // namespace kp::rsvd::lanes
