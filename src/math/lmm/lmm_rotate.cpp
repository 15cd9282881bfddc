// Rotation of raw marker rows by U^T: out[i][j] = sum over k of g[i][k] u_t[j][k]
// (and, at the end, of a float64 design and trait).
//
// Every output element is one chain of float32 fused multiply-adds over k in
// ascending order from 0, so the bits do not depend on the level, on how the
// work is cut into tasks, or on the blocking below. The portable form is that
// chain with std::fmaf.
//
// The vector forms compute tiles of MR rows by W columns of `out` (AVX-512:
// 8 x 48, AVX2: 6 x 16) held in MR x W/lanes registers, so a tile's rows load
// and store contiguously. Per k a tile loads its W values of u_t from a packed
// panel (W rows of u_t transposed, k-major) and broadcasts each row's value of
// g straight from g. The work is cut by sizes only into tasks of kTaskRows
// rows by kTaskCols columns. A task walks k in blocks of kBlockK: it packs
// its columns' panels for the block once (they stay in L2 for every row of
// the task) and runs each group of MR rows against all its panels while that
// group's slice of g stays in L1. A chain that spans several k blocks is
// parked in `out` between blocks (float32 to float32, so nothing changes).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/values.hpp"
#include "math/lmm/lmm.hpp"

namespace kp::lmm {
namespace {

constexpr size_t kTaskRows = 256;  // rows of g per task
constexpr size_t kTaskCols = 96;   // columns of out per task (a multiple of every W)
constexpr size_t kBlockK = 384;    // k values per block
constexpr size_t kMaxTile = 8 * 48;  // values of the largest tile

// ---------------------------------------------------------------- portable

void rotate_task_portable(const float* g, size_t n, const float* u_t, float* out, size_t i0, size_t i1, size_t j0,
                          size_t j1) {
  for (size_t i = i0; i < i1; ++i) {
    const float* gi = g + i * n;
    for (size_t j = j0; j < j1; ++j) {
      const float* uj = u_t + j * n;
      float acc = 0.0f;
      for (size_t k = 0; k < n; ++k) acc = std::fmaf(gi[k], uj[k], acc);
      out[i * n + j] = acc;
    }
  }
}

// ---------------------------------------------------------------- vector forms

// 8 x 8 transpose: dst[i * ldd + r] = src[r * lds + i].
__attribute__((target("avx2"))) void transpose8(const float* src, size_t lds, float* dst, size_t ldd) {
  __m256 a[8], b[8];
  for (int r = 0; r < 8; ++r) a[r] = _mm256_loadu_ps(src + r * lds);
  for (int r = 0; r < 8; r += 2) {
    b[r] = _mm256_unpacklo_ps(a[r], a[r + 1]);
    b[r + 1] = _mm256_unpackhi_ps(a[r], a[r + 1]);
  }
  for (int r = 0; r < 8; r += 4) {
    a[r] = _mm256_shuffle_ps(b[r], b[r + 2], _MM_SHUFFLE(1, 0, 1, 0));
    a[r + 1] = _mm256_shuffle_ps(b[r], b[r + 2], _MM_SHUFFLE(3, 2, 3, 2));
    a[r + 2] = _mm256_shuffle_ps(b[r + 1], b[r + 3], _MM_SHUFFLE(1, 0, 1, 0));
    a[r + 3] = _mm256_shuffle_ps(b[r + 1], b[r + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(dst + i * ldd, _mm256_permute2f128_ps(a[i], a[4 + i], 0x20));
    _mm256_storeu_ps(dst + (4 + i) * ldd, _mm256_permute2f128_ps(a[i], a[4 + i], 0x31));
  }
}

// Packs rows [j, j + cols) x k in [k0, k0 + kl) of u_t as a k-major panel of
// width W (columns beyond `cols` are 0): panel[k * W + c] = u_t[(j + c) * n + k0 + k],
// 8 x 8 blocks at a time. Runs at the vector levels only (AVX2 at least).
void pack_panel(const float* u_t, size_t n, size_t j, size_t cols, size_t k0, size_t kl, size_t W, float* panel) {
  const float* src = u_t + j * n + k0;
  size_t c = 0;
  for (; c + 8 <= cols; c += 8) {
    size_t k = 0;
    for (; k + 8 <= kl; k += 8) transpose8(src + c * n + k, n, panel + k * W + c, W);
    for (; k < kl; ++k)
      for (size_t cc = c; cc < c + 8; ++cc) panel[k * W + cc] = src[cc * n + k];
  }
  for (; c < W; ++c) {
    if (c < cols) {
      for (size_t k = 0; k < kl; ++k) panel[k * W + c] = src[c * n + k];
    } else {
      for (size_t k = 0; k < kl; ++k) panel[k * W + c] = 0.0f;
    }
  }
}

// One tile: rows r < MR of g (stride ldg, from the block's first k) against a
// panel of kl values of k and NV vectors of columns, into out (stride ldo).
// First starts the chains at 0, else they continue from out.
template <int MR, int NV, bool First>
__attribute__((target("avx512f"))) void micro_avx512(const float* g, size_t ldg, const float* panel, size_t kl,
                                                      float* out, size_t ldo) {
  constexpr int W = 16 * NV;
  __m512 acc[MR][NV];
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = First ? _mm512_setzero_ps() : _mm512_loadu_ps(out + r * ldo + 16 * v);
#pragma GCC unroll 2
  for (size_t k = 0; k < kl; ++k) {
    __m512 b[NV];
    for (int v = 0; v < NV; ++v) b[v] = _mm512_loadu_ps(panel + k * W + 16 * v);
    for (int r = 0; r < MR; ++r) {
      const __m512 a = _mm512_set1_ps(g[r * ldg + k]);
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(out + r * ldo + 16 * v, acc[r][v]);
}

template <int MR, int NV, bool First>
__attribute__((target("avx2,fma"))) void micro_avx2(const float* g, size_t ldg, const float* panel, size_t kl,
                                                    float* out, size_t ldo) {
  constexpr int W = 8 * NV;
  __m256 acc[MR][NV];
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = First ? _mm256_setzero_ps() : _mm256_loadu_ps(out + r * ldo + 8 * v);
#pragma GCC unroll 2
  for (size_t k = 0; k < kl; ++k) {
    __m256 b[NV];
    for (int v = 0; v < NV; ++v) b[v] = _mm256_loadu_ps(panel + k * W + 8 * v);
    for (int r = 0; r < MR; ++r) {
      const __m256 a = _mm256_set1_ps(g[r * ldg + k]);
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(a, b[v], acc[r][v]);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(out + r * ldo + 8 * v, acc[r][v]);
}

using MicroFn = void (*)(const float*, size_t, const float*, size_t, float*, size_t);

// A level's tiles: W columns, up to MR rows; start[m - 1] and cont[m - 1] run
// m rows in the first k block and in later ones.
struct Form {
  size_t W;
  size_t MR;
  MicroFn start[8], cont[8];
};

template <int NV, bool First>
struct Avx512Tiles {
  template <int MR>
  static constexpr MicroFn fn = &micro_avx512<MR, NV, First>;
};
template <int NV, bool First>
struct Avx2Tiles {
  template <int MR>
  static constexpr MicroFn fn = &micro_avx2<MR, NV, First>;
};

template <template <int, bool> class T, int NV, size_t... M>
constexpr Form make_form(size_t W, std::index_sequence<M...>) {
  return Form{W, sizeof...(M), {T<NV, true>::template fn<int(M) + 1>...}, {T<NV, false>::template fn<int(M) + 1>...}};
}

constexpr Form kAvx512 = make_form<Avx512Tiles, 3>(48, std::make_index_sequence<8>{});
constexpr Form kAvx2 = make_form<Avx2Tiles, 2>(16, std::make_index_sequence<6>{});
static_assert(kTaskCols % 48 == 0 && kTaskCols % 16 == 0);


// Rows [i0, i1) x columns [j0, j1) of out, at one vector level. `panels`
// holds kTaskCols x kBlockK values.
void rotate_task_vector(const Form& f, const float* g, size_t n, const float* u_t, float* out, size_t i0, size_t i1,
                        size_t j0, size_t j1, float* panels) {
  const size_t W = f.W, MR = f.MR;
  const size_t np = (j1 - j0 + W - 1) / W;
  alignas(64) float edge[kMaxTile];
  for (size_t k0 = 0; k0 < n; k0 += kBlockK) {
    const size_t kl = std::min(kBlockK, n - k0);
    const MicroFn* micro = k0 == 0 ? f.start : f.cont;
    for (size_t p = 0; p < np; ++p)
      pack_panel(u_t, n, j0 + p * W, std::min(W, j1 - j0 - p * W), k0, kl, W, panels + p * W * kl);
    for (size_t r0 = i0; r0 < i1; r0 += MR) {
      const size_t mr = std::min(MR, i1 - r0);
      const float* gr = g + r0 * n + k0;
      for (size_t p = 0; p < np; ++p) {
        const float* panel = panels + p * W * kl;
        const size_t jb = j0 + p * W, cols = std::min(W, j1 - jb);
        float* o = out + r0 * n + jb;
        if (cols == W) {
          micro[mr - 1](gr, n, panel, kl, o, n);
          continue;
        }
        // Last columns: the tile runs on a copy, then its valid columns go back.
        if (k0 != 0)
          for (size_t r = 0; r < mr; ++r) std::copy(o + r * n, o + r * n + cols, edge + r * W);
        micro[mr - 1](gr, n, panel, kl, edge, W);
        for (size_t r = 0; r < mr; ++r) std::copy(edge + r * W, edge + r * W + cols, o + r * n);
      }
    }
  }
}

}  // namespace

void rotate_marker_block(const float* g, size_t t, size_t n, const float* u_t, float* out, size_t workers) {
  if (n == 0 || t == 0) return;
  const int level = lmm_level();
  const Form* form = level >= 2 ? &kAvx512 : level == 1 ? &kAvx2 : nullptr;
  const size_t col_tasks = (n + kTaskCols - 1) / kTaskCols;
  const size_t tasks = (t + kTaskRows - 1) / kTaskRows * col_tasks;
  auto run = [&](size_t begin, size_t end) {
    std::unique_ptr<float[]> panels;
    if (form) panels.reset(new float[kTaskCols * kBlockK]);
    for (size_t task = begin; task < end; ++task) {
      const size_t i0 = task / col_tasks * kTaskRows, i1 = std::min(t, i0 + kTaskRows);
      const size_t j0 = task % col_tasks * kTaskCols, j1 = std::min(n, j0 + kTaskCols);
      if (form)
        rotate_task_vector(*form, g, n, u_t, out, i0, i1, j0, j1, panels.get());
      else
        rotate_task_portable(g, n, u_t, out, i0, i1, j0, j1);
    }
  };
  if (workers < 2 || tasks == 1) {
    run(0, tasks);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tasks, 1),
                    [&](const tbb::blocked_range<size_t>& r) { run(r.begin(), r.end()); });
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
