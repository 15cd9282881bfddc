// The signed hash and the float32 Gram accumulation. The AVX2 form lives
// beside the portable one and is picked per call from the processor; both do
// the same float32 operations in the same order, so their values agree bit
// for bit.
#include "math/packed_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/cpu.hpp"
#include "math/rng.hpp"
#include "core/values.hpp"

namespace kp::packed {

namespace {

// ---------------------------------------------------------------- Gram tiles

constexpr uint64_t kTileI = 4;
// A tile is kTileI rows by kTileJ columns; 16 columns fill two 8-float AVX2 registers per row in
// gram_tile_avx2.
constexpr uint64_t kTileJ = 16;

// The Gram tiles' level: 0 portable, 1 AVX2 (the same values).
cpu::FamilyLevel g_gram_level("gram_f32", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// One output tile: rows i0 .. i0+ni-1, columns j0 .. j0+nj-1. Each element's
// sum starts at 0 and adds a*b over p in ascending order, then goes into c.
// `symmetric`: only the elements with j >= i are written.
template <bool Full>
__attribute__((always_inline)) inline void gram_tile(const float* a, uint64_t n_a, const float* b, uint64_t n_b,
                                                     uint64_t k, uint64_t i0, uint64_t ni, uint64_t j0, uint64_t nj,
                                                     float* c, bool symmetric) {
  // The tile's sums are kept in s, so each element of c is read and written once per call. The
  // Full form has fixed bounds, and the other form stops at ni and nj for edge tiles.
  float s[kTileI][kTileJ] = {};
  if constexpr (Full) {
    for (uint64_t p = 0; p < k; ++p) {
      const float* ap = a + p * n_a + i0;
      const float* bp = b + p * n_b + j0;
      for (uint64_t ii = 0; ii < kTileI; ++ii) {
        const float av = ap[ii];
        for (uint64_t jj = 0; jj < kTileJ; ++jj) s[ii][jj] += av * bp[jj];
      }
    }
  } else {
    for (uint64_t p = 0; p < k; ++p) {
      const float* ap = a + p * n_a + i0;
      const float* bp = b + p * n_b + j0;
      for (uint64_t ii = 0; ii < ni; ++ii) {
        const float av = ap[ii];
        for (uint64_t jj = 0; jj < nj; ++jj) s[ii][jj] += av * bp[jj];
      }
    }
  }
  // In a symmetric tile that straddles the diagonal, elements with j < i are skipped, which leaves
  // the lower triangle of c untouched.
  for (uint64_t ii = 0; ii < ni; ++ii) {
    const uint64_t i = i0 + ii;
    for (uint64_t jj = 0; jj < nj; ++jj) {
      const uint64_t j = j0 + jj;
      if (symmetric && j < i) continue;
      c[i * n_b + j] += s[ii][jj];
    }
  }
}

// Full 4 x 16 tile with AVX2: eight 8-lane sums, one multiply then one add
// per term in ascending p, exactly as gram_tile<true>.
__attribute__((target("avx2"))) inline void gram_tile_avx2(const float* a, uint64_t n_a, const float* b,
                                                           uint64_t n_b, uint64_t k, uint64_t i0, uint64_t j0,
                                                           float* c, bool symmetric) {
  // Each p loads the 16 b values once for all four rows and broadcasts one a value per row.
  // Separate multiply and add intrinsics follow the portable loop's multiply-then-add per term.
  __m256 s[kTileI][2];
  for (uint64_t ii = 0; ii < kTileI; ++ii) s[ii][0] = s[ii][1] = _mm256_setzero_ps();
  for (uint64_t p = 0; p < k; ++p) {
    const float* ap = a + p * n_a + i0;
    const float* bp = b + p * n_b + j0;
    const __m256 b0 = _mm256_loadu_ps(bp), b1 = _mm256_loadu_ps(bp + 8);
    for (uint64_t ii = 0; ii < kTileI; ++ii) {
      const __m256 av = _mm256_broadcast_ss(ap + ii);
      s[ii][0] = _mm256_add_ps(s[ii][0], _mm256_mul_ps(av, b0));
      s[ii][1] = _mm256_add_ps(s[ii][1], _mm256_mul_ps(av, b1));
    }
  }
  // Symmetric rows start their column tiles at it, so only the first tile of a row block can hold
  // j < i. For example, with i0 = 8 and j0 = 8, row 10 skips columns 8 and 9. The sums are spilled
  // to t and written one by one.
  if (symmetric && j0 < i0 + kTileI) {  // a diagonal tile: only j >= i
    float t[kTileI][kTileJ];
    for (uint64_t ii = 0; ii < kTileI; ++ii) {
      _mm256_storeu_ps(t[ii], s[ii][0]);
      _mm256_storeu_ps(t[ii] + 8, s[ii][1]);
    }
    for (uint64_t ii = 0; ii < kTileI; ++ii)
      for (uint64_t jj = 0; jj < kTileJ; ++jj)
        if (j0 + jj >= i0 + ii) c[(i0 + ii) * n_b + j0 + jj] += t[ii][jj];
    return;
  }
  // Off-diagonal full tiles add their sums into c with unaligned loads and stores.
  for (uint64_t ii = 0; ii < kTileI; ++ii) {
    float* cr = c + (i0 + ii) * n_b + j0;
    _mm256_storeu_ps(cr, _mm256_add_ps(_mm256_loadu_ps(cr), s[ii][0]));
    _mm256_storeu_ps(cr + 8, _mm256_add_ps(_mm256_loadu_ps(cr + 8), s[ii][1]));
  }
}

template <bool Avx2>
__attribute__((always_inline)) inline void gram_rows_body(const float* a, uint64_t n_a, const float* b, uint64_t n_b,
                                                          uint64_t k, uint64_t i0, uint64_t i1, float* c,
                                                          bool symmetric) {
  // Walks row tiles from i0 to i1 and, for each one, column tiles across b; symmetric starts the
  // columns at it, skipping tiles that lie wholly below the diagonal. Only full 4 x 16 tiles take
  // the AVX2 path, and edge tiles use the scalar code in both forms.
  for (uint64_t it = i0; it < i1; it += kTileI) {
    const uint64_t ni = std::min(kTileI, i1 - it);
    const uint64_t jstart = symmetric ? it : 0;
    for (uint64_t jt = jstart; jt < n_b; jt += kTileJ) {
      const uint64_t nj = std::min(kTileJ, n_b - jt);
      if constexpr (Avx2) {
        if (ni == kTileI && nj == kTileJ) {
          gram_tile_avx2(a, n_a, b, n_b, k, it, jt, c, symmetric);
          continue;
        }
      }
      if (ni == kTileI && nj == kTileJ)
        gram_tile<true>(a, n_a, b, n_b, k, it, ni, jt, nj, c, symmetric);
      else
        gram_tile<false>(a, n_a, b, n_b, k, it, ni, jt, nj, c, symmetric);
    }
  }
}

void gram_rows_portable(const float* a, uint64_t n_a, const float* b, uint64_t n_b, uint64_t k, uint64_t i0,
                        uint64_t i1, float* c, bool symmetric) {
  gram_rows_body<false>(a, n_a, b, n_b, k, i0, i1, c, symmetric);
}

// Compiled for AVX2 so the inlined body and gram_tile_avx2 can use its instructions; it is called
// only when the level check allows.
__attribute__((target("avx2"))) void gram_rows_avx2(const float* a, uint64_t n_a, const float* b, uint64_t n_b,
                                                    uint64_t k, uint64_t i0, uint64_t i1, float* c, bool symmetric) {
  gram_rows_body<true>(a, n_a, b, n_b, k, i0, i1, c, symmetric);
}

// ---------------------------------------------------------------- hash

using math::splitmix64_mix;

}  // namespace

void gram_accumulate_f32(std::span<const float> a, uint64_t n_a, std::span<const float> b, uint64_t n_b, uint64_t k,
                         std::span<float> c, bool symmetric, bool allow_avx2) {
  // The spans must cover the stated shapes, and symmetric needs the same block for both operands.
  KP_CHECK(a.size() >= k * n_a && b.size() >= k * n_b && c.size() >= n_a * n_b, "Gram operand shorter than its shape");
  KP_CHECK(!symmetric || (n_a == n_b && a.data() == b.data()), "symmetric Gram of two different blocks");
  if (n_a == 0 || n_b == 0) return;
  const bool avx2 = allow_avx2 && g_gram_level.get() >= 1;
  // Work is split into whole row tiles: n_a = 10 gives 3 tiles, and the range holding tile 2
  // handles rows 8 and 9 only. Each task writes only its own rows of c, so no two tasks touch the
  // same element.
  const uint64_t tiles = (n_a + kTileI - 1) / kTileI;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, tiles, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    const uint64_t i0 = r.begin() * kTileI, i1 = std::min(n_a, r.end() * kTileI);
    if (avx2)
      gram_rows_avx2(a.data(), n_a, b.data(), n_b, k, i0, i1, c.data(), symmetric);
    else
      gram_rows_portable(a.data(), n_a, b.data(), n_b, k, i0, i1, c.data(), symmetric);
  });
}

// Bucket and sign come from two separate mixes of the scaled row. The bucket is mixed from seed ^
// h; the sign is the low bit of a mix of h rotated left by 17 and an offset seed. The result
// depends only on row, seed and n_buckets.
BucketSign signed_hash_bucket_sign(uint64_t row, uint64_t seed, uint64_t n_buckets) {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ULL;
  constexpr uint64_t C = 0x517cc1b727220a95ULL;
  const uint64_t h = row * K;
  const uint64_t bucket = splitmix64_mix((seed ^ h) + K) % n_buckets;
  const uint64_t rot = (h << 17) | (h >> 47);
  const uint64_t t = splitmix64_mix((rot ^ (seed + C)) + K);
  return {bucket, (t & 1) ? -1.0f : 1.0f};
}

}  // namespace kp::packed
