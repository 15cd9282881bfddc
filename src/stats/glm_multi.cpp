// The sample pass of the marker test for four markers at once: each marker
// is one lane of a 4-wide vector, so every lane performs exactly the scalar
// sequence (xs_j + x_ij g_i, gg + g_i g_i, gy + y_i g_i, in sample order,
// each product and sum rounded on its own) and the results are bit-identical
// to glm_marker_test. The lanes only add independent work per sample, which
// hides the latency of the sequential sums. An AVX2 build of the same body is
// chosen at run time; the portable build runs the same lanes with SSE2.
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "stats/glm.hpp"
#include "stats/glm_scan_util.hpp"

namespace kp::glm {

namespace {

typedef double v4d __attribute__((vector_size(32)));

constexpr size_t kTile = 64;         // samples decoded per tile (a multiple of 4)
constexpr size_t kMaxFixedQ = 12;    // larger covariate counts take the one-marker path

// Float32 rows read with an element stride.
struct F32Tile {
  const float* r[4];
  int64_t stride;
  [[gnu::always_inline]] inline void operator()(uint64_t i0, size_t len, double* buf) const {
    for (size_t t = 0; t < len; ++t) {
      const int64_t off = static_cast<int64_t>(i0 + t) * stride;
      for (int k = 0; k < 4; ++k) buf[4 * t + k] = static_cast<double>(r[k][off]);
    }
  }
};

// Packed rows, every sample in order: whole bytes (tiles start at a multiple of 4).
struct PackedWholeTile {
  const uint8_t* r[4];
  double val[4][4];
  [[gnu::always_inline]] inline void operator()(uint64_t i0, size_t len, double* buf) const {
    const uint64_t b0 = i0 >> 2;
    const size_t nbytes = (len + 3) / 4;
    for (size_t b = 0; b < nbytes; ++b) {
      for (int k = 0; k < 4; ++k) {
        const unsigned byte = r[k][b0 + b];
        double* o = buf + 16 * b + k;
        o[0] = val[k][byte & 3];
        o[4] = val[k][(byte >> 2) & 3];
        o[8] = val[k][(byte >> 4) & 3];
        o[12] = val[k][(byte >> 6) & 3];
      }
    }
  }
};

// Packed rows, a list of samples.
struct PackedListTile {
  const uint8_t* r[4];
  double val[4][4];
  const uint64_t* sel;
  [[gnu::always_inline]] inline void operator()(uint64_t i0, size_t len, double* buf) const {
    for (size_t t = 0; t < len; ++t) {
      const uint64_t s = sel[i0 + t];
      const uint64_t byte = s >> 2;
      const unsigned sh = static_cast<unsigned>((s & 3) << 1);
      for (int k = 0; k < 4; ++k) buf[4 * t + k] = val[k][(r[k][byte] >> sh) & 3];
    }
  }
};

// out: xs lane-major per covariate (out[4j + k]), then gg[4], then gy[4].
template <size_t Q, class Tile>
[[gnu::always_inline]] inline void accumulate4_body(const GlmDesign& d, const Tile& tile, double* out) {
  alignas(32) double buf[kTile * 4 + 12];
  v4d acc[Q > 0 ? Q : 1];
  for (size_t j = 0; j < (Q > 0 ? Q : 1); ++j) acc[j] = v4d{0.0, 0.0, 0.0, 0.0};
  v4d gg = {0.0, 0.0, 0.0, 0.0};
  v4d gy = {0.0, 0.0, 0.0, 0.0};
  const double* x = d.x.data();
  const double* y = d.y.data();
  const uint64_t n = d.n;
  for (uint64_t i0 = 0; i0 < n; i0 += kTile) {
    const size_t len = static_cast<size_t>(n - i0 < kTile ? n - i0 : kTile);
    tile(i0, len, buf);
    const double* xr = x + i0 * Q;
    const double* yr = y + i0;
    for (size_t t = 0; t < len; ++t, xr += Q) {
      v4d g;
      std::memcpy(&g, buf + 4 * t, sizeof g);
      for (size_t j = 0; j < Q; ++j) acc[j] = acc[j] + xr[j] * g;
      gg = gg + g * g;
      gy = gy + yr[t] * g;
    }
  }
  for (size_t j = 0; j < Q; ++j) std::memcpy(out + 4 * j, &acc[j], sizeof(v4d));
  std::memcpy(out + 4 * Q, &gg, sizeof(v4d));
  std::memcpy(out + 4 * Q + 4, &gy, sizeof(v4d));
}

template <size_t Q, class Tile>
void accumulate4_portable(const GlmDesign& d, const Tile& tile, double* out) {
  accumulate4_body<Q>(d, tile, out);
}

template <size_t Q, class Tile>
__attribute__((target("avx2"))) void accumulate4_avx2(const GlmDesign& d, const Tile& tile, double* out) {
  accumulate4_body<Q>(d, tile, out);
}

template <class Tile>
using Accumulate4 = void (*)(const GlmDesign&, const Tile&, double*);

template <class Tile, size_t... Q>
constexpr auto table_of(bool avx2, std::index_sequence<Q...>) {
  return std::array<Accumulate4<Tile>, sizeof...(Q)>{(avx2 ? &accumulate4_avx2<Q, Tile> : &accumulate4_portable<Q, Tile>)...};
}

std::atomic<bool> g_allow_avx2{true};

bool use_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && g_allow_avx2.load(std::memory_order_relaxed);
}

template <class Tile>
Accumulate4<Tile> accumulate4_for(size_t q0) {
  static const auto portable = table_of<Tile>(false, std::make_index_sequence<kMaxFixedQ + 1>{});
  static const auto avx2 = table_of<Tile>(true, std::make_index_sequence<kMaxFixedQ + 1>{});
  return use_avx2() ? avx2[q0] : portable[q0];
}

// Runs the four lanes' remaining steps.
void finish4(const GlmDesign& d, const double* acc, GlmScratch& s, GlmRowLayout layout, double* const out[4]) {
  const size_t q0 = d.q0;
  for (int k = 0; k < 4; ++k) {
    for (size_t j = 0; j < q0; ++j) s.xs[j] = acc[4 * j + k];
    glm_marker_finish(d, s, acc[4 * q0 + k], acc[4 * q0 + 4 + k], layout, out[k]);
  }
}

}  // namespace

bool glm_has_four_marker_path(size_t q0) { return q0 <= kMaxFixedQ; }

bool glm_allow_avx2(bool allow) { return g_allow_avx2.exchange(allow); }

void glm_marker_test4_f32(const GlmDesign& d, const float* const rows[4], int64_t stride, GlmScratch& s,
                          GlmRowLayout layout, double* const out[4]) {
  KP_CHECK(glm_has_four_marker_path(d.q0), "four-marker path for this covariate count");
  alignas(32) double acc[4 * (kMaxFixedQ + 2)];
  F32Tile tile{{rows[0], rows[1], rows[2], rows[3]}, stride};
  accumulate4_for<F32Tile>(d.q0)(d, tile, acc);
  finish4(d, acc, s, layout, out);
}

void glm_packed_marker_test4(const GlmDesign& d, const uint8_t* const rows[4], const PackedSamplePlan& sel,
                             const bool flip[4], const float maf[4], GlmScratch& s, GlmRowLayout layout,
                             double* const out[4]) {
  KP_CHECK(glm_has_four_marker_path(d.q0), "four-marker path for this covariate count");
  alignas(32) double acc[4 * (kMaxFixedQ + 2)];
  if (sel.whole) {
    PackedWholeTile tile{{rows[0], rows[1], rows[2], rows[3]}, {}};
    for (int k = 0; k < 4; ++k) packed_row_values(flip[k], maf[k], tile.val[k]);
    accumulate4_for<PackedWholeTile>(d.q0)(d, tile, acc);
  } else {
    PackedListTile tile{{rows[0], rows[1], rows[2], rows[3]}, {}, sel.list.data()};
    for (int k = 0; k < 4; ++k) packed_row_values(flip[k], maf[k], tile.val[k]);
    accumulate4_for<PackedListTile>(d.q0)(d, tile, acc);
  }
  finish4(d, acc, s, layout, out);
}

}  // namespace kp::glm
