// Selected-sample decode and accumulation, the signed hash and the float32
// Gram accumulation. The AVX2 forms live beside the portable ones and are
// picked per call from the processor; both do the same float32 operations in
// the same order, so their values agree bit for bit.
#include "math/packed_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "math/rng.hpp"
#include "core/values.hpp"

namespace kp::packed {

namespace {

uint64_t row_bytes(uint64_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0); }

// ---------------------------------------------------------------- accumulation

void add_bytes_portable(const uint8_t* row, size_t full_bytes, const float* table, float* acc) {
  const auto& codes = bedmath::packed_byte_code_table();
  for (size_t q = 0; q < full_bytes; ++q) {
    const auto& c = codes[row[q]];
    float* a = acc + 4 * q;
    a[0] += table[c[0]];
    a[1] += table[c[1]];
    a[2] += table[c[2]];
    a[3] += table[c[3]];
  }
}

void add_subset_portable(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t n,
                         const float* table, float* acc) {
  for (size_t i = 0; i < n; ++i) acc[i] += table[(row[byte_index[i]] >> (shift[i] & 7)) & 3];
}

__attribute__((target("avx2"))) inline __m256 table_vector(const float* t) {
  return _mm256_setr_ps(t[0], t[1], t[2], t[3], t[0], t[1], t[2], t[3]);
}

// Two bytes (8 samples) per step: lane k gets the code of sample k in its low
// bits and vpermilps picks that table entry; then one float32 add per lane.
__attribute__((target("avx2"))) size_t add_bytes_avx2(const uint8_t* row, size_t full_bytes, const float* table,
                                                      float* acc) {
  const __m256 tbl = table_vector(table);
  const __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  size_t q = 0;
  for (; q + 2 <= full_bytes; q += 2) {
    uint32_t pair = static_cast<uint32_t>(row[q]) | (static_cast<uint32_t>(row[q + 1]) << 8);
    __m256 v = _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(pair)), shifts));
    float* a = acc + 4 * q;
    _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), v));
  }
  return q;
}

__attribute__((target("avx2"))) size_t add_subset_avx2(const uint8_t* row, const uint64_t* bi, const uint8_t* shift,
                                                       size_t n, const float* table, float* acc) {
  const __m256 tbl = table_vector(table);
  const __m256i seven = _mm256_set1_epi32(7);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t* b = bi + i;
    __m256i bytes = _mm256_setr_epi32(row[b[0]], row[b[1]], row[b[2]], row[b[3]], row[b[4]], row[b[5]], row[b[6]],
                                      row[b[7]]);
    uint64_t sh8;
    std::memcpy(&sh8, shift + i, 8);
    __m256i sh = _mm256_and_si256(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(sh8))), seven);
    __m256 v = _mm256_permutevar_ps(tbl, _mm256_srlv_epi32(bytes, sh));
    _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_loadu_ps(acc + i), v));
  }
  return i;
}

// ---------------------------------------------------------------- Gram tiles

constexpr uint64_t kTileI = 4;
constexpr uint64_t kTileJ = 16;

// One output tile: rows i0 .. i0+ni-1, columns j0 .. j0+nj-1. Each element's
// sum starts at 0 and adds a*b over p in ascending order, then goes into c.
// `symmetric`: only the elements with j >= i are written.
template <bool Full>
__attribute__((always_inline)) inline void gram_tile(const float* a, uint64_t n_a, const float* b, uint64_t n_b,
                                                     uint64_t k, uint64_t i0, uint64_t ni, uint64_t j0, uint64_t nj,
                                                     float* c, bool symmetric) {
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

__attribute__((target("avx2"))) void gram_rows_avx2(const float* a, uint64_t n_a, const float* b, uint64_t n_b,
                                                    uint64_t k, uint64_t i0, uint64_t i1, float* c, bool symmetric) {
  gram_rows_body<true>(a, n_a, b, n_b, k, i0, i1, c, symmetric);
}

// ---------------------------------------------------------------- hash

using math::splitmix64_mix;

}  // namespace

SampleSelection make_selection(std::vector<uint64_t> indices, uint64_t n_samples) {
  SampleSelection s;
  s.n_samples = n_samples;
  s.identity = indices.size() == n_samples;
  for (size_t i = 0; s.identity && i < indices.size(); ++i) s.identity = indices[i] == i;
  for (uint64_t v : indices) KP_CHECK(v < n_samples, "selected sample outside the row");
  s.subset = bedmath::make_packed_sample_subset(indices);
  s.indices = std::move(indices);
  return s;
}

void decode_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel,
                             const bedmath::CodeValueTableF32& table, std::span<float> dst) {
  KP_CHECK(dst.size() >= sel.size(), "decode destination shorter than the selection");
  if (sel.identity) {
    bedmath::decode_packed_row_lut_f32(row, sel.n_samples, bedmath::packed_byte_code_table(), table, dst);
  } else if (sel.size() >= 32 && bedmath::bed_subset_simd_enabled() && bedmath::cpu_has_avx2()) {
    bedmath::decode_packed_subset_lut_f32(row, sel.subset, table, dst);
  } else {
    bedmath::decode_packed_subset_lut_f32_portable(row, sel.subset, table, dst);
  }
}

void accumulate_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel, size_t first,
                                 const bedmath::CodeValueTableF32& table, std::span<float> acc, bool allow_avx2) {
  const size_t n = acc.size();
  KP_CHECK(first <= sel.size() && n <= sel.size() - first, "accumulation range past the selection");
  KP_CHECK(row.size() >= row_bytes(sel.n_samples), "packed row shorter than its samples");
  const bool avx2 = allow_avx2 && bedmath::cpu_has_avx2();
  if (sel.identity && first % 4 == 0) {
    const uint8_t* r = row.data() + first / 4;
    const size_t full = n / 4;
    size_t q = avx2 ? add_bytes_avx2(r, full, table.data(), acc.data()) : 0;
    add_bytes_portable(r + q, full - q, table.data(), acc.data() + 4 * q);
    if (n % 4) {
      const auto& c = bedmath::packed_byte_code_table()[r[full]];
      for (size_t k = 0; k < n % 4; ++k) acc[4 * full + k] += table[c[k]];
    }
    return;
  }
  const uint64_t* bi = sel.subset.byte_index.data() + first;
  const uint8_t* sh = sel.subset.shift.data() + first;
  size_t i = avx2 ? add_subset_avx2(row.data(), bi, sh, n, table.data(), acc.data()) : 0;
  add_subset_portable(row.data(), bi + i, sh + i, n - i, table.data(), acc.data() + i);
}

void gram_accumulate_f32(std::span<const float> a, uint64_t n_a, std::span<const float> b, uint64_t n_b, uint64_t k,
                         std::span<float> c, bool symmetric, bool allow_avx2) {
  KP_CHECK(a.size() >= k * n_a && b.size() >= k * n_b && c.size() >= n_a * n_b, "Gram operand shorter than its shape");
  KP_CHECK(!symmetric || (n_a == n_b && a.data() == b.data()), "symmetric Gram of two different blocks");
  if (n_a == 0 || n_b == 0) return;
  const bool avx2 = allow_avx2 && bedmath::cpu_has_avx2();
  const uint64_t tiles = (n_a + kTileI - 1) / kTileI;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, tiles, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    const uint64_t i0 = r.begin() * kTileI, i1 = std::min(n_a, r.end() * kTileI);
    if (avx2)
      gram_rows_avx2(a.data(), n_a, b.data(), n_b, k, i0, i1, c.data(), symmetric);
    else
      gram_rows_portable(a.data(), n_a, b.data(), n_b, k, i0, i1, c.data(), symmetric);
  });
}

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
