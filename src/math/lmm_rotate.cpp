// Rotation of raw marker rows by U^T: out[i][j] = sum over k of g[i][k] u_t[j][k]
// (and, at the end, of a float64 design and trait).
//
// Every output element is one chain of float32 fused multiply-adds over k in
// ascending order from 0, so the bits do not depend on the level, on how the
// rows are split into tasks, or on the blocking below. The vector forms hold
// the chains of 16 (AVX2) or 32 (AVX-512) rows and NR columns in registers:
// per k they load the rows' values from a packed panel (row group transposed,
// k-major) and broadcast NR values of u_t, one per column. A chain that spans
// several k blocks is parked in `out` between blocks (float32 to float32, so
// nothing changes). The portable form is the same chain with std::fmaf.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/values.hpp"
#include "math/lmm.hpp"

namespace kp::lmm {
namespace {

constexpr size_t kRowGroup = 64;   // rows packed at once
constexpr size_t kBlockK = 2048;   // k values packed at once
constexpr size_t kMinColumns = 96;  // narrowest column range of a task

// ---------------------------------------------------------------- portable

void rotate_rows_portable(const float* g, size_t rows, size_t n, const float* u_t, float* out, size_t j_begin,
                          size_t j_end) {
  for (size_t i = 0; i < rows; ++i) {
    const float* gi = g + i * n;
    for (size_t j = j_begin; j < j_end; ++j) {
      const float* uj = u_t + j * n;
      float acc = 0.0f;
      for (size_t k = 0; k < n; ++k) acc = std::fmaf(gi[k], uj[k], acc);
      out[i * n + j] = acc;
    }
  }
}

// ---------------------------------------------------------------- vector forms

// The tile of a micro-kernel, column-major: chain (row r, column c) at
// tile[c * R + r] with R = rows of the tile.

// Packs rows [r0, r0 + rows) x k in [k0, k0 + kl) of g as a k-major panel of
// width W (rows beyond `rows` are 0): panel[k * W + r].
void pack_panel(const float* g, size_t n, size_t r0, size_t rows, size_t k0, size_t kl, size_t W, float* panel) {
  for (size_t k = 0; k < kl; ++k) {
    float* dst = panel + k * W;
    for (size_t r = 0; r < W; ++r) dst[r] = r < rows ? g[(r0 + r) * n + k0 + k] : 0.0f;
  }
}

template <int NR, int NV>
__attribute__((target("avx512f"))) void micro_avx512(const float* panel, const float* u, size_t ldu, size_t kl,
                                                      float* tile, bool first) {
  constexpr int R = 16 * NV;
  __m512 acc[NR][NV];
  for (int c = 0; c < NR; ++c)
    for (int v = 0; v < NV; ++v) acc[c][v] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(tile + c * R + 16 * v);
  for (size_t k = 0; k < kl; ++k) {
    __m512 a[NV];
    for (int v = 0; v < NV; ++v) a[v] = _mm512_loadu_ps(panel + k * R + 16 * v);
    for (int c = 0; c < NR; ++c) {
      const __m512 b = _mm512_set1_ps(u[c * ldu + k]);
      for (int v = 0; v < NV; ++v) acc[c][v] = _mm512_fmadd_ps(a[v], b, acc[c][v]);
    }
  }
  for (int c = 0; c < NR; ++c)
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(tile + c * R + 16 * v, acc[c][v]);
}

template <int NR, int NV>
__attribute__((target("avx2,fma"))) void micro_avx2(const float* panel, const float* u, size_t ldu, size_t kl,
                                                    float* tile, bool first) {
  constexpr int R = 8 * NV;
  __m256 acc[NR][NV];
  for (int c = 0; c < NR; ++c)
    for (int v = 0; v < NV; ++v) acc[c][v] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(tile + c * R + 8 * v);
  for (size_t k = 0; k < kl; ++k) {
    __m256 a[NV];
    for (int v = 0; v < NV; ++v) a[v] = _mm256_loadu_ps(panel + k * R + 8 * v);
    for (int c = 0; c < NR; ++c) {
      const __m256 b = _mm256_set1_ps(u[c * ldu + k]);
      for (int v = 0; v < NV; ++v) acc[c][v] = _mm256_fmadd_ps(a[v], b, acc[c][v]);
    }
  }
  for (int c = 0; c < NR; ++c)
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(tile + c * R + 8 * v, acc[c][v]);
}

using MicroFn = void (*)(const float*, const float*, size_t, size_t, float*, bool);

// A level's micro-kernels: W rows per vector; wide (NV = 2) and narrow
// (NV = 1) tiles of NR columns, and one-column tiles for the last columns.
struct Form {
  size_t W;
  size_t NR;
  MicroFn wide, narrow, wide1, narrow1;
};

const Form kAvx512{16, 12, &micro_avx512<12, 2>, &micro_avx512<12, 1>, &micro_avx512<1, 2>, &micro_avx512<1, 1>};
const Form kAvx2{8, 6, &micro_avx2<6, 2>, &micro_avx2<6, 1>, &micro_avx2<1, 2>, &micro_avx2<1, 1>};

// Rows [0, rows) x columns [j_begin, j_end) of the result into out, at one vector level.
void rotate_rows_vector(const Form& f, const float* g, size_t rows, size_t n, const float* u_t, float* out,
                        size_t j_begin, size_t j_end) {
  const size_t W = f.W;
  const size_t kb = std::min(n, kBlockK);
  std::vector<float> panel(kRowGroup * kb);
  std::vector<float> tile(f.NR * 2 * W);
  for (size_t r0 = 0; r0 < rows; r0 += kRowGroup) {
    const size_t rg = std::min(kRowGroup, rows - r0);
    for (size_t k0 = 0; k0 < n; k0 += kb) {
      const size_t kl = std::min(kb, n - k0);
      const bool first = k0 == 0;
      // Sub-panels of 2W rows (W for a short last one), each packed k-major.
      for (size_t s0 = 0; s0 < rg; s0 += 2 * W) {
        const size_t sr = std::min(2 * W, rg - s0);
        const size_t R = sr > W ? 2 * W : W;
        pack_panel(g, n, r0 + s0, sr, k0, kl, R, panel.data() + s0 * kl);
      }
      for (size_t j0 = j_begin; j0 < j_end; j0 += f.NR) {
        const size_t nr = std::min(f.NR, j_end - j0);
        for (size_t s0 = 0; s0 < rg; s0 += 2 * W) {
          const size_t sr = std::min(2 * W, rg - s0);
          const bool wide = sr > W;
          const size_t R = wide ? 2 * W : W;
          const float* pp = panel.data() + s0 * kl;
          float* o = out + (r0 + s0) * n;
          // Each column group: bring the parked chains in, run, park them.
          auto run = [&](size_t c0, size_t nc, MicroFn fn) {
            if (!first)
              for (size_t c = 0; c < nc; ++c)
                for (size_t r = 0; r < sr; ++r) tile[c * R + r] = o[r * n + j0 + c0 + c];
            fn(pp, u_t + (j0 + c0) * n + k0, n, kl, tile.data(), first);
            for (size_t c = 0; c < nc; ++c)
              for (size_t r = 0; r < sr; ++r) o[r * n + j0 + c0 + c] = tile[c * R + r];
          };
          if (nr == f.NR) {
            run(0, nr, wide ? f.wide : f.narrow);
          } else {
            for (size_t c = 0; c < nr; ++c) run(c, 1, wide ? f.wide1 : f.narrow1);
          }
        }
      }
    }
  }
}

void rotate_rows(const float* g, size_t rows, size_t n, const float* u_t, float* out, size_t j_begin, size_t j_end) {
  const int level = lmm_level();
  if (level >= 2)
    rotate_rows_vector(kAvx512, g, rows, n, u_t, out, j_begin, j_end);
  else if (level == 1)
    rotate_rows_vector(kAvx2, g, rows, n, u_t, out, j_begin, j_end);
  else
    rotate_rows_portable(g, rows, n, u_t, out, j_begin, j_end);
}

}  // namespace

void rotate_marker_block(const float* g, size_t t, size_t n, const float* u_t, float* out, size_t workers) {
  if (n == 0 || t == 0) return;
  // Tasks: row chunks of one packed row group by column ranges, about two
  // tasks per worker; a column range keeps its rows of u_t hot for all its rows.
  const size_t row_chunks = (t + kRowGroup - 1) / kRowGroup;
  const size_t want = 2 * std::max<size_t>(workers, 1);
  size_t col_chunks = std::max<size_t>(1, (want + row_chunks - 1) / row_chunks);
  col_chunks = std::min(col_chunks, std::max<size_t>(1, n / kMinColumns));
  if (workers < 2 || row_chunks * col_chunks == 1) {
    rotate_rows(g, t, n, u_t, out, 0, n);
    return;
  }
  const size_t cols = (n + col_chunks - 1) / col_chunks;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, row_chunks * col_chunks, 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t task = r.begin(); task < r.end(); ++task) {
                        const size_t r0 = (task / col_chunks) * kRowGroup;
                        const size_t j0 = (task % col_chunks) * cols;
                        if (j0 >= n) continue;
                        rotate_rows(g + r0 * n, std::min(kRowGroup, t - r0), n, u_t, out + r0 * n, j0,
                                    std::min(n, j0 + cols));
                      }
                    });
}

void rotate_design_f64(const float* u_t, size_t n, const double* x, size_t p, const double* y, double* x_rot,
                       double* y_rot) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<double> acc(p + 1);
    for (size_t row = r.begin(); row < r.end(); ++row) {
      std::fill(acc.begin(), acc.end(), 0.0);
      const float* ur = u_t + row * n;
      for (size_t j = 0; j < n; ++j) {
        const double uj = static_cast<double>(ur[j]);
        const double* xr = x + j * p;
        for (size_t c = 0; c < p; ++c) acc[c] += uj * xr[c];
        acc[p] += uj * y[j];
      }
      std::copy(acc.begin(), acc.begin() + static_cast<ptrdiff_t>(p), x_rot + row * p);
      y_rot[row] = acc[p];
    }
  });
}

}  // namespace kp::lmm
