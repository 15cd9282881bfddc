// Four-site likelihood kernels: the portable loops and their AVX2 form (one
// register per state, one lane per site: the same operations per lane).
#include <immintrin.h>

#include <limits>

#include "core/cpu.hpp"
#include "math/lane_ln.hpp"
#include "stats/mltree/lanes.hpp"

namespace kp::mltree::lanes {

namespace {

// Starting value of the maximum scans, so any finite product replaces it; a lane whose four
// products are all NaN keeps it, and its m comes out as -inf.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Scalar reference of the combine kernel, one pass per lane b. It reads element (state i, lane b)
// at index 4 * i + b of each 16-double block and writes out and m in the same layout.
void combine_portable(const double* el, const double* vl, const double* er, const double* vr, double* out,
                      double* m) {
  for (size_t b = 0; b < kLanes; ++b) {
    // Per-lane transition factors: el[b] = 0.6 gives fl = 0.1, and a one-hot left vector (1, 0, 0,
    // 0) then gives sl = 0.1, so state A's left factor is 0.1 + 0.6 = 0.7 and each other state's
    // is 0.1.
    const double fl = 0.25 - 0.25 * el[b], fr = 0.25 - 0.25 * er[b];
    // The sum is grouped as ((A + C) + G) + T, the same grouping as the AVX2 adds, so both levels
    // round alike.
    const double sl = fl * (((vl[b] + vl[4 + b]) + vl[8 + b]) + vl[12 + b]);
    const double sr = fr * (((vr[b] + vr[4 + b]) + vr[8 + b]) + vr[12 + b]);
    double p[4];
    for (int i = 0; i < 4; ++i) p[i] = (sl + el[b] * vl[4 * i + b]) * (sr + er[b] * vr[4 * i + b]);
    double mx = kNegInf;
    for (int i = 0; i < 4; ++i)
      if (p[i] > mx) mx = p[i];
    // Dividing by the lane's maximum leaves its largest entry at exactly 1: p = (0.7, 0.1, 0.1,
    // 0.1) gives out = (1, 1/7, 1/7, 1/7) and m = 0.7.
    for (int i = 0; i < 4; ++i) out[4 * i + b] = p[i] / mx;
    m[b] = mx;
  }
}

// Transposes four per-lane float vectors into state-major doubles: src[b][i] lands at soa[4 * i +
// b].
void load_portable(const float* const* src, double* soa) {
  for (size_t b = 0; b < kLanes; ++b)
    for (int i = 0; i < 4; ++i) soa[4 * i + b] = static_cast<double>(src[b][i]);
}

void store_portable(double* soa, float* const* dst, size_t nb) {
  for (size_t b = 0; b < kLanes; ++b)
    for (int i = 0; i < 4; ++i) {
      // Writing the rounded float back keeps soa equal, bit for bit, to what is stored. Lanes at
      // or beyond nb are rounded too but are not written to dst.
      const float x = static_cast<float>(soa[4 * i + b]);
      soa[4 * i + b] = static_cast<double>(x);
      if (b < nb) dst[b][i] = x;
    }
}

// One state of the product: (sl + eL * a) * (sr + eR * b).
__attribute__((target("avx2"))) inline __m256d product(__m256d sl, __m256d eL, __m256d a, __m256d sr, __m256d eR,
                                                       __m256d b) {
  return _mm256_mul_pd(_mm256_add_pd(sl, _mm256_mul_pd(eL, a)), _mm256_add_pd(sr, _mm256_mul_pd(eR, b)));
}

// Vector form of combine_portable: register k holds state k for all four lanes, so each scalar
// step becomes one packed operation with the same grouping and order.
__attribute__((target("avx2"))) void combine_avx2(const double* el, const double* vl, const double* er,
                                                  const double* vr, double* out, double* m) {
  const __m256d q = _mm256_set1_pd(0.25);
  const __m256d eL = _mm256_loadu_pd(el), eR = _mm256_loadu_pd(er);
  const __m256d l0 = _mm256_loadu_pd(vl), l1 = _mm256_loadu_pd(vl + 4), l2 = _mm256_loadu_pd(vl + 8),
                l3 = _mm256_loadu_pd(vl + 12);
  const __m256d r0 = _mm256_loadu_pd(vr), r1 = _mm256_loadu_pd(vr + 4), r2 = _mm256_loadu_pd(vr + 8),
                r3 = _mm256_loadu_pd(vr + 12);
  const __m256d sl = _mm256_mul_pd(_mm256_sub_pd(q, _mm256_mul_pd(q, eL)),
                                   _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(l0, l1), l2), l3));
  const __m256d sr = _mm256_mul_pd(_mm256_sub_pd(q, _mm256_mul_pd(q, eR)),
                                   _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(r0, r1), r2), r3));
  const __m256d p0 = product(sl, eL, l0, sr, eR, r0), p1 = product(sl, eL, l1, sr, eR, r1),
                p2 = product(sl, eL, l2, sr, eR, r2), p3 = product(sl, eL, l3, sr, eR, r3);
  // max_pd(p, mx) is (p > mx ? p : mx): the scalar scan, NaN skipped.
  __m256d mx = _mm256_set1_pd(kNegInf);
  mx = _mm256_max_pd(p0, mx);
  mx = _mm256_max_pd(p1, mx);
  mx = _mm256_max_pd(p2, mx);
  mx = _mm256_max_pd(p3, mx);
  _mm256_storeu_pd(out, _mm256_div_pd(p0, mx));
  _mm256_storeu_pd(out + 4, _mm256_div_pd(p1, mx));
  _mm256_storeu_pd(out + 8, _mm256_div_pd(p2, mx));
  _mm256_storeu_pd(out + 12, _mm256_div_pd(p3, mx));
  _mm256_storeu_pd(m, mx);
}

__attribute__((target("avx2"))) void load_avx2(const float* const* src, double* soa) {
  __m128 a = _mm_loadu_ps(src[0]), b = _mm_loadu_ps(src[1]), c = _mm_loadu_ps(src[2]), d = _mm_loadu_ps(src[3]);
  // The transpose turns the four lane rows into four state rows, so each widened row is one state
  // across lanes, matching load_portable's layout.
  _MM_TRANSPOSE4_PS(a, b, c, d);
  _mm256_storeu_pd(soa, _mm256_cvtps_pd(a));
  _mm256_storeu_pd(soa + 4, _mm256_cvtps_pd(b));
  _mm256_storeu_pd(soa + 8, _mm256_cvtps_pd(c));
  _mm256_storeu_pd(soa + 12, _mm256_cvtps_pd(d));
}

__attribute__((target("avx2"))) void store_avx2(double* soa, float* const* dst, size_t nb) {
  __m128 a = _mm256_cvtpd_ps(_mm256_loadu_pd(soa)), b = _mm256_cvtpd_ps(_mm256_loadu_pd(soa + 4)),
         c = _mm256_cvtpd_ps(_mm256_loadu_pd(soa + 8)), d = _mm256_cvtpd_ps(_mm256_loadu_pd(soa + 12));
  // The float-rounded values go back into soa before the transpose, as store_portable does.
  _mm256_storeu_pd(soa, _mm256_cvtps_pd(a));
  _mm256_storeu_pd(soa + 4, _mm256_cvtps_pd(b));
  _mm256_storeu_pd(soa + 8, _mm256_cvtps_pd(c));
  _mm256_storeu_pd(soa + 12, _mm256_cvtps_pd(d));
  _MM_TRANSPOSE4_PS(a, b, c, d);
  const __m128 rows[4] = {a, b, c, d};
  // Only the first nb rows are written, so dst needs nb valid pointers.
  for (size_t k = 0; k < nb; ++k) _mm_storeu_ps(dst[k], rows[k]);
}

// The same vector operations at both levels (compiled for SSE2 pairs or for
// AVX2), so each lane's bits agree.
using D4 = lmm::Lanes<4>::D;

[[gnu::always_inline]] inline void sum_ln_lik_any(const double* A, const double* B, size_t n, double v, double u,
                                                  double floor, double* acc) {
  const D4 V = lmm::splat<D4>(v), U = lmm::splat<D4>(u), F = lmm::splat<D4>(floor);
  // acc is added to, not overwritten, so the caller's four partial sums carry across calls.
  // Element i goes to lane i mod 4 because every block starts at a multiple of 4.
  D4 s = lmm::load<D4>(acc);
  size_t i = 0;
  // The main loop takes two independent four-site blocks per step. A remaining run of 4 to 7 sites
  // goes to the next loop, and 1 to 3 sites go to the padded block.
  for (; i + 8 <= n; i += 8) {
    D4 x0 = V * lmm::load<D4>(A + i) + U * lmm::load<D4>(B + i);
    D4 x1 = V * lmm::load<D4>(A + i + 4) + U * lmm::load<D4>(B + i + 4);
    x0 = x0 > F ? x0 : F;  // NaN compares false
    x1 = x1 > F ? x1 : F;
    const auto r0 = lmm::ln_reduce<4>(x0);
    const auto r1 = lmm::ln_reduce<4>(x1);
    s += lmm::ln_finish<4>(x0, r0);
    s += lmm::ln_finish<4>(x1, r1);
  }
  for (; i + 4 <= n; i += 4) {
    D4 x = V * lmm::load<D4>(A + i) + U * lmm::load<D4>(B + i);
    x = x > F ? x : F;
    s += lmm::ln_lanes<4>(x);
  }
  if (i < n) {
    // With n = 6, the eight-site loop is skipped and the four-site loop covers sites 0..3. This
    // block loads sites 4 and 5 into lanes 0 and 1, while lanes 2 and 3 keep the 1.0 placeholders
    // with keep = 0.
    double a[4] = {1.0, 1.0, 1.0, 1.0}, b[4] = {1.0, 1.0, 1.0, 1.0}, keep[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t k = 0; i + k < n; ++k) a[k] = A[i + k], b[k] = B[i + k], keep[k] = 1.0;
    D4 x = V * lmm::load<D4>(a) + U * lmm::load<D4>(b);
    x = x > F ? x : F;
    const D4 y = lmm::ln_lanes<4>(x);
    // Selecting rather than multiplying by keep makes a padded lane add exactly 0, even when its
    // logarithm is infinite or NaN.
    s += lmm::load<D4>(keep) > lmm::splat<D4>(0.0) ? y : lmm::splat<D4>(0.0);
  }
  lmm::store(acc, s);
}

void sum_ln_lik_portable(const double* A, const double* B, size_t n, double v, double u, double floor, double* acc) {
  sum_ln_lik_any(A, B, n, v, u, floor, acc);
}
__attribute__((target("avx2"))) void sum_ln_lik_avx2(const double* A, const double* B, size_t n, double v, double u,
                                                     double floor, double* acc) {
  sum_ln_lik_any(A, B, n, v, u, floor, acc);
}
// Four logarithms of one block, using the same lane logarithm as sum_ln_lik.
void ln4_portable(const double* x, double* out) { lmm::store(out, lmm::ln_lanes<4>(lmm::load<D4>(x))); }
__attribute__((target("avx2"))) void ln4_avx2(const double* x, double* out) {
  lmm::store(out, lmm::ln_lanes<4>(lmm::load<D4>(x)));
}

// Level 1: AVX2; level 0: portable.
cpu::FamilyLevel g_level("tree_ml", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// Entries follow the field order of Kernels: combine, load_f32, store_f32, sum_ln_lik, ln4.
constexpr Kernels kPortable{combine_portable, load_portable, store_portable, sum_ln_lik_portable, ln4_portable};
constexpr Kernels kAvx2{combine_avx2, load_avx2, store_avx2, sum_ln_lik_avx2, ln4_avx2};

}  // namespace

// The family level is read on each call, so a level change applies to the next kernels() call; any
// level of 1 or more picks AVX2.
const Kernels& kernels() { return g_level.get() >= 1 ? kAvx2 : kPortable; }
// Clamped to 0 or 1 by the same test as kernels(), so the two always agree.
int level() { return g_level.get() >= 1 ? 1 : 0; }

}  // namespace kp::mltree::lanes
