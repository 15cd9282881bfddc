// Exact integer products with float64 corrections.
#include "math/grm/grm_exact.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <immintrin.h>

#include "core/cpu.hpp"
#include "math/bedmath.hpp"
#include "math/grm/grm_amx.hpp"

namespace kp::grm {

namespace {

// Rows of the integer accumulator between flushes: each entry sums products
// of at most 4, so 2^22 rows keep every partial sum an integer <= 2^24 (exact
// in the float32 form of the tile unit too).
constexpr uint64_t kSingleRowsMax = uint64_t{1} << 22;
// Byte rows per pass over a pair of sample panels: both panels (48 samples
// each) stay in the level-2 cache, the three rows of one side in level 1.
constexpr uint64_t kByteSlice = 4096;
// 32-byte steps summed in 16-bit lanes before they widen: each step adds two
// products of at most 4 to a lane, and 4095 * 8 < 2^15.
constexpr uint64_t kWidenSteps = 4095;
// Rows gathered as bytes before one pass of the byte products (at least a
// block): each pass sums every pair's rows in registers and then adds nine
// sums into the accumulator, so short passes would spend much of their time
// on the ends. n bytes per row, within the n x n int32 of the accumulator
// from n = 1024 up.
constexpr uint64_t kByteRowsGathered = 4096;
// Bytes of rows gathered for one corrections pass.
constexpr uint64_t kPendingBytes = uint64_t{64} << 20;
// Float64 rows gathered before one dense update.
constexpr uint64_t kDenseRowsMax = 512;
// Sample columns per task of the corrections.
constexpr uint64_t kSlab = 512;
// Missing samples per task of the corrections.
constexpr uint64_t kSampleGroup = 512;

// y[b] += g * x[b] for b < w. x holds integers 0..2, so g * x is exact and
// the fused form (AVX2 + FMA) gives the portable sums bit for bit.
void add_scaled_row_portable(double* y, const int8_t* x, double g, uint64_t w) {
  for (uint64_t b = 0; b < w; ++b) y[b] += g * static_cast<double>(x[b]);
}

__attribute__((target("avx2,fma"))) void add_scaled_row_avx2(double* y, const int8_t* x, double g, uint64_t w) {
  const __m256d gv = _mm256_set1_pd(g);
  uint64_t b = 0;
  for (; b + 8 <= w; b += 8) {
    const __m128i x8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + b));
    const __m256d lo = _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(x8));
    const __m256d hi = _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(_mm_srli_si128(x8, 4)));
    _mm256_storeu_pd(y + b, _mm256_fmadd_pd(gv, lo, _mm256_loadu_pd(y + b)));
    _mm256_storeu_pd(y + b + 4, _mm256_fmadd_pd(gv, hi, _mm256_loadu_pd(y + b + 4)));
  }
  for (; b < w; ++b) y[b] += g * static_cast<double>(x[b]);
}

cpu::FamilyLevel g_exact_level("exact_corrections", [](const cpu::Features& f) { return f.avx2 && f.fma ? 1 : 0; },
                               1);

void add_scaled_row(double* y, const int8_t* x, double g, uint64_t w) {
  if (g_exact_level.get() >= 1)
    add_scaled_row_avx2(y, x, g, w);
  else
    add_scaled_row_portable(y, x, g, w);
}

template <class F>
void run_in(WorkerPool* pool, F&& f) {
  if (pool)
    pool->execute(f);
  else
    f();
}

// ---- byte products of three sample rows by three: out[3x + y] = a_x . b_y
// over len bytes (a multiple of 32).

void tile_bytes_portable(const uint8_t* const a[3], const uint8_t* const b[3], uint64_t len, int32_t out[9]) {
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < 3; ++y) {
      const uint8_t* p = a[x];
      const uint8_t* q = b[y];
      int32_t sum = 0;
      for (uint64_t r = 0; r < len; ++r) sum += static_cast<int32_t>(p[r]) * static_cast<int32_t>(q[r]);
      out[3 * x + y] = sum;
    }
}

__attribute__((target("avx2"))) inline int32_t sum_lanes_avx2(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Unsigned bytes of a by signed bytes of b (both 0..2), pairs summed into
// 16-bit lanes over 32-byte steps [s0, s1), at most kWidenSteps of them. Kept
// out of line: alone, the nine sums and the three rows of a stay in registers.
__attribute__((target("avx2"), noinline)) void sum_steps_avx2(const uint8_t* const a[3], const uint8_t* const b[3],
                                                              uint64_t s0, uint64_t s1, __m256i h[9]) {
  const uint8_t *a0 = a[0], *a1 = a[1], *a2 = a[2], *b0 = b[0], *b1 = b[1], *b2 = b[2];
  __m256i h00 = _mm256_setzero_si256(), h01 = h00, h02 = h00, h10 = h00, h11 = h00, h12 = h00, h20 = h00,
          h21 = h00, h22 = h00;
  for (uint64_t st = s0; st < s1; ++st) {
    const uint64_t o = st * 32;
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + o));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + o));
    const __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a2 + o));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + o));
    h00 = _mm256_add_epi16(h00, _mm256_maddubs_epi16(x0, y));
    h10 = _mm256_add_epi16(h10, _mm256_maddubs_epi16(x1, y));
    h20 = _mm256_add_epi16(h20, _mm256_maddubs_epi16(x2, y));
    y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + o));
    h01 = _mm256_add_epi16(h01, _mm256_maddubs_epi16(x0, y));
    h11 = _mm256_add_epi16(h11, _mm256_maddubs_epi16(x1, y));
    h21 = _mm256_add_epi16(h21, _mm256_maddubs_epi16(x2, y));
    y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b2 + o));
    h02 = _mm256_add_epi16(h02, _mm256_maddubs_epi16(x0, y));
    h12 = _mm256_add_epi16(h12, _mm256_maddubs_epi16(x1, y));
    h22 = _mm256_add_epi16(h22, _mm256_maddubs_epi16(x2, y));
  }
  h[0] = h00, h[1] = h01, h[2] = h02, h[3] = h10, h[4] = h11, h[5] = h12, h[6] = h20, h[7] = h21, h[8] = h22;
}

// The 16-bit sums widen into 32 bits every kWidenSteps steps; the lanes of
// the first eight sums are added up together (pairwise horizontal adds).
__attribute__((target("avx2"))) void tile_bytes_avx2(const uint8_t* const a[3], const uint8_t* const b[3],
                                                     uint64_t len, int32_t out[9]) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i w[9], h[9];
  const uint64_t steps = len / 32;
  for (uint64_t s0 = 0; s0 < steps; s0 += kWidenSteps) {
    sum_steps_avx2(a, b, s0, std::min(steps, s0 + kWidenSteps), h);
    for (int i = 0; i < 9; ++i) {
      const __m256i wide = _mm256_madd_epi16(h[i], ones);
      w[i] = s0 == 0 ? wide : _mm256_add_epi32(w[i], wide);
    }
  }
  if (steps == 0)
    for (auto& v : w) v = _mm256_setzero_si256();
  const __m256i q0 = _mm256_hadd_epi32(_mm256_hadd_epi32(w[0], w[1]), _mm256_hadd_epi32(w[2], w[3]));
  const __m256i q1 = _mm256_hadd_epi32(_mm256_hadd_epi32(w[4], w[5]), _mm256_hadd_epi32(w[6], w[7]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(_mm256_castsi256_si128(q0), _mm256_extracti128_si256(q0, 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                   _mm_add_epi32(_mm256_castsi256_si128(q1), _mm256_extracti128_si256(q1, 1)));
  out[8] = sum_lanes_avx2(w[8]);
}

cpu::FamilyLevel g_byte_level("exact_byte_products", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// Rows [r0, r1) of samples [s0, s1): t[s * stride + r] = ints[r * n + s].
void bytes_by_sample_portable(const float* ints, uint64_t n, uint8_t* t, uint64_t stride, uint64_t r0, uint64_t r1,
                              uint64_t s0, uint64_t s1) {
  for (uint64_t r = r0; r < r1; ++r) {
    const float* src = ints + r * n;
    for (uint64_t s = s0; s < s1; ++s) t[s * stride + r] = static_cast<uint8_t>(src[s]);
  }
}

// The same for eight rows from r0 by eight samples from s0: the rows'
// values of one sample make one 8-byte word.
__attribute__((target("avx2"))) void bytes_by_sample_8x8_avx2(const float* ints, uint64_t n, uint8_t* t,
                                                              uint64_t stride, uint64_t r0, uint64_t s0) {
  const float* src = ints + r0 * n + s0;
  __m256i lo = _mm256_cvttps_epi32(_mm256_loadu_ps(src));
  __m256i hi = _mm256_cvttps_epi32(_mm256_loadu_ps(src + 4 * n));
  for (int r = 1; r < 4; ++r) {
    lo = _mm256_or_si256(lo, _mm256_slli_epi32(_mm256_cvttps_epi32(_mm256_loadu_ps(src + r * n)), 8 * r));
    hi = _mm256_or_si256(hi, _mm256_slli_epi32(_mm256_cvttps_epi32(_mm256_loadu_ps(src + (r + 4) * n)), 8 * r));
  }
  // Samples 0, 1, 4, 5 and 2, 3, 6, 7: rows 0..3 in the low half of each word.
  const __m256i a = _mm256_unpacklo_epi32(lo, hi), b = _mm256_unpackhi_epi32(lo, hi);
  uint8_t* d = t + s0 * stride + r0;
  const auto put = [](uint8_t* at, int64_t v) { std::memcpy(at, &v, 8); };
  put(d, _mm256_extract_epi64(a, 0));
  put(d + stride, _mm256_extract_epi64(a, 1));
  put(d + 2 * stride, _mm256_extract_epi64(b, 0));
  put(d + 3 * stride, _mm256_extract_epi64(b, 1));
  put(d + 4 * stride, _mm256_extract_epi64(a, 2));
  put(d + 5 * stride, _mm256_extract_epi64(a, 3));
  put(d + 6 * stride, _mm256_extract_epi64(b, 2));
  put(d + 7 * stride, _mm256_extract_epi64(b, 3));
}

// The block's float rows (k x n, integers 0..2) as sample rows of bytes from
// column col0: t[s * stride + col0 + r] for r < k and s < n.
void bytes_by_sample(const float* ints, uint64_t k, uint64_t n, uint8_t* t, uint64_t stride, uint64_t col0,
                     WorkerPool* pool) {
  constexpr uint64_t kGroup = 64, kRows = 32;
  const uint64_t groups = (n + kGroup - 1) / kGroup;
  t += col0;
  const bool avx2 = g_byte_level.get() >= 1;
  run_in(pool, [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, groups, 1), [&](const tbb::blocked_range<uint64_t>& gr) {
      for (uint64_t g = gr.begin(); g != gr.end(); ++g) {
        const uint64_t s0 = g * kGroup, s1 = std::min(n, s0 + kGroup);
        if (!avx2) {
          bytes_by_sample_portable(ints, n, t, stride, 0, k, s0, s1);
        } else {
          const uint64_t k8 = k / 8 * 8, s8 = s0 + (s1 - s0) / 8 * 8;
          for (uint64_t r0 = 0; r0 < k8; r0 += kRows)
            for (uint64_t s = s0; s < s8; s += 8)
              for (uint64_t r = r0; r < std::min(k8, r0 + kRows); r += 8)
                bytes_by_sample_8x8_avx2(ints, n, t, stride, r, s);
          bytes_by_sample_portable(ints, n, t, stride, k8, k, s0, s8);
          bytes_by_sample_portable(ints, n, t, stride, 0, k, s8, s1);
        }
      }
    });
  });
}

}  // namespace

void add_byte_products(std::span<const uint8_t> t, uint64_t n, uint64_t stride, uint64_t length,
                       std::span<int32_t> c, WorkerPool* pool, int form, uint64_t slice_bytes) {
  if (n == 0 || length == 0) return;
  constexpr uint64_t P = kBytePanelSamples;
  const uint64_t panels = (n + P - 1) / P;
  KP_CHECK(length % 32 == 0 && length <= stride && t.size() >= panels * P * stride && c.size() >= n * n,
           "byte products: buffers too small");
  if (slice_bytes == 0) slice_bytes = kByteSlice;
  KP_CHECK(slice_bytes % 32 == 0, "byte products: slice not a multiple of 32");
  if (form < 0) form = g_byte_level.get();
  auto tile = form >= 1 ? tile_bytes_avx2 : tile_bytes_portable;
  const uint64_t tasks = panels * (panels + 1) / 2;
  const uint8_t* base = t.data();
  int32_t* out = c.data();
  run_in(pool, [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, tasks, 1), [&](const tbb::blocked_range<uint64_t>& tr) {
      for (uint64_t task = tr.begin(); task != tr.end(); ++task) {
        // Task -> panels (pi, pj), pj <= pi, row by row of the lower triangle.
        uint64_t pi = static_cast<uint64_t>((std::sqrt(8.0 * static_cast<double>(task) + 1.0) - 1.0) / 2.0);
        while (pi * (pi + 1) / 2 > task) --pi;
        while ((pi + 1) * (pi + 2) / 2 <= task) ++pi;
        const uint64_t pj = task - pi * (pi + 1) / 2;
        const uint64_t i0 = pi * P, i1 = std::min(n, i0 + P), j0 = pj * P;
        for (uint64_t r0 = 0; r0 < length; r0 += slice_bytes) {
          const uint64_t len = std::min(slice_bytes, length - r0);
          for (uint64_t i = i0; i < i1; i += 3) {
            const uint8_t* a[3] = {base + i * stride + r0, base + (i + 1) * stride + r0, base + (i + 2) * stride + r0};
            const uint64_t j1 = pi == pj ? i + 3 : j0 + P;
            for (uint64_t j = j0; j < j1; j += 3) {
              const uint8_t* b[3] = {base + j * stride + r0, base + (j + 1) * stride + r0,
                                     base + (j + 2) * stride + r0};
              int32_t sums[9];
              tile(a, b, len, sums);
              for (uint64_t x = 0; x < 3 && i + x < n; ++x) {
                int32_t* row = out + (i + x) * n;
                for (uint64_t y = 0; y < 3 && j + y <= i + x; ++y) row[j + y] += sums[3 * x + y];
              }
            }
          }
        }
      }
    });
  });
}

void decode_integer_block_f32(std::span<const uint8_t> packed, uint64_t bytes_per_row, std::span<const bool> flip,
                              const SampleSelection& sel, uint64_t first, uint64_t end, std::span<float> out,
                              std::span<std::vector<uint32_t>> missing, WorkerPool* pool) {
  if (first >= end) return;
  const uint64_t n = sel.size(), k = end - first;
  KP_CHECK(n < (uint64_t{1} << 32), "integer decode: too many samples");
  KP_CHECK(out.size() >= k * n && missing.size() >= k, "integer decode: output too small");
  KP_CHECK(bytes_per_row > 0 && end <= packed.size() / bytes_per_row && end <= flip.size(),
           "integer decode: rows outside the matrix");
  run_in(pool, [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, k, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) {
        const uint64_t q = first + i;
        std::span<float> dst = out.subspan(i * n, n);
        bedmath::decode_selected_row_f32(packed.subspan(q * bytes_per_row, bytes_per_row), sel,
                                         bedmath::dosage_table_f32(flip[q], -1.0f), dst);
        std::vector<uint32_t>& miss = missing[i];
        miss.clear();
        for (uint64_t b = 0; b < n; ++b)
          if (dst[b] < 0.0f) {
            miss.push_back(static_cast<uint32_t>(b));
            dst[b] = 0.0f;
          }
      }
    });
  });
}

uint64_t exact_dense_limit(double share, uint64_t n) {
  if (!(share > 0.0)) return 0;
  if (share >= 1.0) return n;
  return static_cast<uint64_t>(share * static_cast<double>(n));
}

ExactIntegerProduct::ExactIntegerProduct(ProductContext& ctx, std::span<double> c, uint64_t n, uint64_t block_rows,
                                         uint64_t total_rows, uint64_t dense_limit, WorkerPool* pool)
    : ctx_(ctx), c_(c), n_(n), dense_limit_(dense_limit), pool_(pool), tiles_(amx::available()) {
  KP_CHECK(c.size() >= n * n, "exact product: result too small");
  if (tiles_)
    single_.assign(n * n, 0.0f);
  else
    counts_.assign(n * n, 0);
  const uint64_t gather = std::max(std::min(std::max<uint64_t>(block_rows, 1), total_rows),
                                   std::min(kByteRowsGathered, total_rows));
  byte_stride_ = (std::max<uint64_t>(gather, 1) + 31) / 32 * 32;
  dense_cap_ = std::min<uint64_t>(std::max<uint64_t>(block_rows, 1), kDenseRowsMax);
  rank_one_.assign(n, 0.0);
  missing_shift_.assign(n, 0.0);
  // Up to kPendingBytes of rows (at least one block) per corrections pass.
  const uint64_t padded = (n + kSlab - 1) / kSlab * kSlab;
  pending_cap_ = std::max<uint64_t>(std::max<uint64_t>(block_rows, 1), kPendingBytes / std::max<uint64_t>(padded, 1));
  pending_cap_ = std::max<uint64_t>(std::min(pending_cap_, total_rows), 1);
  pending_offset_.assign(1, 0);
}

void ExactIntegerProduct::flush_dense() {
  if (dense_count_ == 0) return;
  // One BLAS thread: the sums then do not depend on the thread count.
  ctx_.use_blas_threads(1);
  dsyrk_accumulate_f64(c_, {dense_.data(), dense_count_ * n_}, dense_count_, n_, false, false);
  dense_count_ = 0;
}

void ExactIntegerProduct::flush_single() {
  run_byte_products();
  if (single_rows_ == 0) return;
  double* c = c_.data();
  const float* s = single_.data();
  int32_t* counts = counts_.data();
  const bool tiles = tiles_;
  const uint64_t n = n_;
  run_in(pool_, [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 64), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) {
        if (tiles) {
          for (uint64_t j = 0; j <= i; ++j) c[i * n + j] += static_cast<double>(s[i * n + j]);
          continue;
        }
        for (uint64_t j = 0; j <= i; ++j) c[i * n + j] += static_cast<double>(counts[i * n + j]);
        std::fill(counts + i * n, counts + i * n + i + 1, 0);
      }
    });
  });
  single_rows_ = 0;
}

void ExactIntegerProduct::add_products(std::span<const float> ints, uint64_t k) {
  const uint64_t n = n_;
  if (tiles_) {
    syrk_upper_f32(ctx_, n, k, ints.first(k * n), single_, single_rows_ == 0 ? 0.0f : 1.0f);
    return;
  }
  if (gathered_ + k > byte_stride_) run_byte_products();
  if (by_sample_.empty()) {
    // Zero rows past n, and past each sample's gathered rows.
    const uint64_t n_pad = (n + kBytePanelSamples - 1) / kBytePanelSamples * kBytePanelSamples;
    by_sample_.assign(n_pad * byte_stride_, 0);
  }
  bytes_by_sample(ints.data(), k, n, by_sample_.data(), byte_stride_, gathered_, pool_);
  gathered_ += k;
}

void ExactIntegerProduct::run_byte_products() {
  if (gathered_ == 0) return;
  const uint64_t n = n_, stride = byte_stride_, length = (gathered_ + 31) / 32 * 32;
  uint8_t* t = by_sample_.data();
  // Bytes up to the 32-byte step may hold rows of an earlier pass.
  if (length > gathered_)
    for (uint64_t s = 0; s < n; ++s) std::fill(t + s * stride + gathered_, t + s * stride + length, uint8_t{0});
  add_byte_products(by_sample_, n, stride, length, counts_, pool_);
  gathered_ = 0;
}

void ExactIntegerProduct::add_block(std::span<float> ints, uint64_t k, std::span<const std::vector<uint32_t>> missing,
                                    std::span<const double> shift, std::span<const double> gap, bool with_shift) {
  const uint64_t n = n_;
  if (k == 0 || n == 0) return;
  KP_CHECK(ints.size() >= k * n && missing.size() >= k && shift.size() >= k && gap.size() >= k,
           "exact product: block buffers too small");
  // Rows with many missing calls: their float64 values go to the dense
  // route and their integer row is cleared.
  std::vector<uint8_t> dense(k, 0);
  for (uint64_t i = 0; i < k; ++i) {
    if (missing[i].size() <= dense_limit_) continue;
    dense[i] = 1;
    if (dense_.empty()) dense_.assign(dense_cap_ * n, 0.0);
    if (dense_count_ == dense_cap_) flush_dense();
    float* row = ints.data() + i * n;
    double* out = dense_.data() + dense_count_ * n;
    const double s = shift[i], fill = gap[i] - shift[i];
    for (uint64_t b = 0; b < n; ++b) out[b] = static_cast<double>(row[b]) - s;
    for (uint32_t b : missing[i]) out[b] = fill;
    std::fill(row, row + n, 0.0f);
    ++dense_count_;
    ++dense_total_;
  }

  // The integer product.
  if (single_rows_ + k > kSingleRowsMax) flush_single();
  add_products(ints, k);
  single_rows_ += k;

  // Rows for the corrections (those with a shift or a missing call), kept as
  // bytes until enough have gathered: each pass reads and writes all of Y.
  if (with_shift) any_shift_ = true;
  std::vector<uint64_t> take;
  for (uint64_t i = 0; i < k; ++i)
    if (!dense[i] && (with_shift || !missing[i].empty())) take.push_back(i);
  if (take.empty()) return;
  if (pending_bytes_.empty()) pending_bytes_.resize(((n + kSlab - 1) / kSlab) * pending_cap_ * kSlab);
  uint64_t done = 0;
  while (done < take.size()) {
    const uint64_t room = pending_cap_ - pending_rows_, count = std::min<uint64_t>(room, take.size() - done);
    const uint64_t base = pending_rows_;
    int8_t* bytes = pending_bytes_.data();
    run_in(pool_, [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, 16), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t t = rr.begin(); t != rr.end(); ++t) {
          const float* src = ints.data() + take[done + t] * n;
          for (uint64_t b0 = 0; b0 < n; b0 += kSlab) {
            int8_t* dst = bytes + ((b0 / kSlab) * pending_cap_ + base + t) * kSlab;
            const uint64_t w = std::min(n - b0, kSlab);
            for (uint64_t b = 0; b < w; ++b) dst[b] = static_cast<int8_t>(src[b0 + b]);
          }
        }
      });
    });
    for (uint64_t t = 0; t < count; ++t) {
      const uint64_t i = take[done + t];
      pending_shift_.push_back(with_shift ? shift[i] : 0.0);
      pending_gap_.push_back(gap[i]);
      pending_missing_.insert(pending_missing_.end(), missing[i].begin(), missing[i].end());
      pending_offset_.push_back(pending_missing_.size());
    }
    pending_rows_ += count;
    done += count;
    if (pending_rows_ == pending_cap_) run_corrections();
  }
}

void ExactIntegerProduct::run_corrections() {
  const uint64_t n = n_, k = pending_rows_;
  if (k == 0) return;

  const int8_t* d8 = pending_bytes_.data();
  const double* shift = pending_shift_.data();
  const double* gap = pending_gap_.data();
  const uint32_t* miss = pending_missing_.data();
  const uint64_t* off = pending_offset_.data();  // row i: miss[off[i] .. off[i + 1])
  bool with_shift = false;
  for (uint64_t i = 0; i < k; ++i) {
    if (shift[i] != 0.0) with_shift = true;
    shift_sq_ += shift[i] * shift[i];
  }

  // Shift terms: rank_one_ += shift_i * D_i, by sample column, rows in order.
  if (with_shift) {
    double* a = rank_one_.data();
    const uint64_t chunks = (n + kSlab - 1) / kSlab;
    run_in(pool_, [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<uint64_t>& cr) {
        for (uint64_t ch = cr.begin(); ch != cr.end(); ++ch) {
          const uint64_t b0 = ch * kSlab, w = std::min(n, b0 + kSlab) - b0;
          const int8_t* slab_rows = d8 + ch * pending_cap_ * kSlab;
          for (uint64_t i = 0; i < k; ++i) add_scaled_row(a + b0, slab_rows + i * kSlab, shift[i], w);
        }
      });
    });
  }

  // Missing-call terms. For each sample, the rows where it is missing, in
  // order (a counting sort of the lists).
  std::vector<uint64_t> start(n + 1, 0);
  for (uint64_t q = 0; q < off[k]; ++q) ++start[miss[q] + 1];
  for (uint64_t b = 0; b < n; ++b) start[b + 1] += start[b];
  if (start[n] > 0) {
    std::vector<uint32_t> rows(start[n]);
    {
      std::vector<uint64_t> at(start.begin(), start.end() - 1);
      for (uint64_t i = 0; i < k; ++i)
        for (uint64_t q = off[i]; q < off[i + 1]; ++q) rows[at[miss[q]]++] = static_cast<uint32_t>(i);
    }
    double* c = c_.data();
    const uint64_t slabs = (n + kSlab - 1) / kSlab, groups = (n + kSampleGroup - 1) / kSampleGroup;
    // first[slab * k + i]: the first of row i's missing calls at or past the slab.
    std::vector<uint64_t> first(slabs * k);
    run_in(pool_, [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, k, 64), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t i = rr.begin(); i != rr.end(); ++i) {
          uint64_t q = off[i];
          for (uint64_t sl = 0; sl < slabs; ++sl) {
            while (q < off[i + 1] && miss[q] < sl * kSlab) ++q;
            first[sl * k + i] = q;
          }
        }
      });
    });
    // Y[a, :] += g_i D_i + (g_i^2 / 2) e_i, a slab of columns at a time (the
    // slab of the rows stays in the caches while its Y segments are
    // updated); the -g_i shift_i of every column goes to missing_shift_[a].
    run_in(pool_, [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, slabs * groups, 1),
                        [&](const tbb::blocked_range<uint64_t>& tr) {
        for (uint64_t t = tr.begin(); t != tr.end(); ++t) {
          const uint64_t slab = t / groups, group = t % groups;
          const uint64_t b0 = slab * kSlab, b1 = std::min(n, b0 + kSlab), w = b1 - b0;
          const uint64_t a0 = group * kSampleGroup, a1 = std::min(n, a0 + kSampleGroup);
          for (uint64_t am = a0; am < a1; ++am) {
            if (start[am] == start[am + 1]) continue;
            double* y = c + am * n + b0;
            const int8_t* slab_rows = d8 + slab * pending_cap_ * kSlab;
            for (uint64_t p = start[am]; p < start[am + 1]; ++p) {
              const uint64_t i = rows[p];
              const double g = gap[i];
              // The next rows of this sample come from scattered places of the slab.
              // So do their lists of missing calls.
              if (p + 2 < start[n]) {
                const char* next = reinterpret_cast<const char*>(slab_rows + rows[p + 2] * kSlab);
                for (uint64_t line = 0; line < kSlab; line += 64) __builtin_prefetch(next + line);
                __builtin_prefetch(miss + first[slab * k + rows[p + 2]]);
              }
              if (p + 6 < start[n]) __builtin_prefetch(&first[slab * k + rows[p + 6]]);
              add_scaled_row(y, slab_rows + i * kSlab, g, w);
              const double half = g * (g / 2.0);
              for (uint64_t q = first[slab * k + i]; q < off[i + 1] && miss[q] < b1; ++q) y[miss[q] - b0] += half;
              if (am >= b0 && am < b1) y[am - b0] += half;
              if (slab == 0) missing_shift_[am] += g * shift[i];
            }
          }
        }
      });
    });
  }
  pending_rows_ = 0;
  pending_shift_.clear();
  pending_gap_.clear();
  pending_missing_.clear();
  pending_offset_.assign(1, 0);
}

void ExactIntegerProduct::finish(double scale) {
  run_corrections();
  flush_dense();
  run_byte_products();
  const uint64_t n = n_;
  double* c = c_.data();
  const float* s = single_.data();
  const int32_t* counts = counts_.data();
  const bool tiles = tiles_;
  const bool fold_single = single_rows_ > 0;
  for (uint64_t i = 0; i < n; ++i) rank_one_[i] += missing_shift_[i];
  const double* a = rank_one_.data();
  const double b = shift_sq_;
  const bool shifted = any_shift_;
  run_in(pool_, [&] {
    for_lower_tiles(n, [&](uint64_t i, uint64_t j0, uint64_t jend, bool diagonal) {
      double* row = c + i * n;
      for (uint64_t j = j0; j < jend; ++j) {
        double v = row[j] + c[j * n + i];
        if (fold_single) v = (tiles ? static_cast<double>(s[i * n + j]) : counts[i * n + j]) + v;
        if (shifted) v = ((v + b) - a[i]) - a[j];
        v *= scale;
        row[j] = v;
        c[j * n + i] = v;
      }
      if (diagonal) {
        double v = row[i];
        if (fold_single) v = (tiles ? static_cast<double>(s[i * n + i]) : counts[i * n + i]) + v;
        if (shifted) v = (v + b) - 2.0 * a[i];
        row[i] = v * scale;
      }
    });
  });
  single_rows_ = 0;
}

}  // namespace kp::grm
