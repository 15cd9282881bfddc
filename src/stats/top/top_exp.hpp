// exp(x) for the softmax sums of the stacking objectives: one scalar form and
// one four-lane AVX2 form of the same operations (no fused multiply-adds), so
// both give the same bits. Within about one ulp of the true value over the
// whole double range: results below 2^-1022 are rounded into subnormals,
// x <= -746 gives +0, x >= 710 gives +inf, a NaN comes back unchanged.
//
// Method: k = round(x / ln 2) by the 1.5 * 2^52 shift, r = x - k ln 2 with
// ln 2 in two parts (k * hi exact for |k| < 2^21), exp(r) = 1 + (r + r^2 q(r))
// with q the Taylor series to r^11 (|r| <= 0.35: truncation below 0.05 ulp)
// evaluated by Estrin's scheme (short dependency chains, so successive calls
// overlap), then the scaling by 2^k: one exact product when
// -1020 <= k <= 1023 (the result is normal), else two, by 2^floor(k/2) and
// 2^(k - floor(k/2)), so that subnormal results are rounded once and 2^1024
// needs no special case. Both give the exact e * 2^k wherever it is normal.
// Measured against an extended-precision exp: at most 0.93 ulp, about 92%
// of results correctly rounded.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kp::top {

namespace expconst {
inline constexpr double kLog2e = 1.4426950408889634;
inline constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // low 21 bits zero
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;
inline constexpr double kLow = -746.0;
inline constexpr double kHigh = 710.0;
// 1/n! for n = 2 .. 13.
inline constexpr double kC[12] = {
    1.0 / 2.0,         1.0 / 6.0,          1.0 / 24.0,          1.0 / 120.0,          1.0 / 720.0,
    1.0 / 5040.0,      1.0 / 40320.0,      1.0 / 362880.0,      1.0 / 3628800.0,      1.0 / 39916800.0,
    1.0 / 479001600.0, 1.0 / 6227020800.0,
};
}  // namespace expconst

// 2^k for an integral k in [-1022, 1023] held as a double.
inline double top_exp_pow2(double k) {
  const double t = k + expconst::kShift;
  uint64_t bits;
  std::memcpy(&bits, &t, sizeof bits);
  bits = (bits << 52) + (uint64_t{1023} << 52);
  double r;
  std::memcpy(&r, &bits, sizeof r);
  return r;
}

inline double top_exp(double x) {
  using namespace expconst;
  if (x != x) return x;
  const double xc = x < kLow ? kLow : (x > kHigh ? kHigh : x);
  const double k = (xc * kLog2e + kShift) - kShift;
  const double r = (xc - k * kLn2Hi) - k * kLn2Lo;
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  double p[6];
  for (int i = 0; i < 6; ++i) p[i] = kC[2 * i] + kC[2 * i + 1] * r;
  const double q0 = p[0] + p[1] * r2, q1 = p[2] + p[3] * r2, q2 = p[4] + p[5] * r2;
  const double q = (q0 + q1 * r4) + q2 * r8;
  const double e = 1.0 + (r + r2 * q);
  if (k >= -1020.0 && k <= 1023.0) return e * top_exp_pow2(k);
  const double k1 = __builtin_floor(k * 0.5);
  const double k2 = k - k1;
  return (e * top_exp_pow2(k1)) * top_exp_pow2(k2);
}

__attribute__((target("avx2"))) inline __m256d top_exp_pow2_avx2(__m256d k) {
  const __m256i t = _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(expconst::kShift)));
  return _mm256_castsi256_pd(
      _mm256_add_epi64(_mm256_slli_epi64(t, 52), _mm256_set1_epi64x(static_cast<int64_t>(uint64_t{1023} << 52))));
}

// The four lanes of top_exp.
__attribute__((target("avx2"))) inline __m256d top_exp_avx2(__m256d x) {
  using namespace expconst;
  const __m256d nan = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
  // min/max give their second operand for a NaN lane; that lane is put back
  // at the end.
  const __m256d xc = _mm256_min_pd(_mm256_max_pd(x, _mm256_set1_pd(kLow)), _mm256_set1_pd(kHigh));
  const __m256d shift = _mm256_set1_pd(kShift);
  const __m256d k = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(xc, _mm256_set1_pd(kLog2e)), shift), shift);
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(xc, _mm256_mul_pd(k, _mm256_set1_pd(kLn2Hi))),
                                  _mm256_mul_pd(k, _mm256_set1_pd(kLn2Lo)));
  const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
  __m256d p[6];
  for (int i = 0; i < 6; ++i)
    p[i] = _mm256_add_pd(_mm256_set1_pd(kC[2 * i]), _mm256_mul_pd(_mm256_set1_pd(kC[2 * i + 1]), r));
  const __m256d q0 = _mm256_add_pd(p[0], _mm256_mul_pd(p[1], r2));
  const __m256d q1 = _mm256_add_pd(p[2], _mm256_mul_pd(p[3], r2));
  const __m256d q2 = _mm256_add_pd(p[4], _mm256_mul_pd(p[5], r2));
  const __m256d q = _mm256_add_pd(_mm256_add_pd(q0, _mm256_mul_pd(q1, r4)), _mm256_mul_pd(q2, r8));
  const __m256d e = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_add_pd(r, _mm256_mul_pd(r2, q)));
  const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(k, _mm256_set1_pd(-1020.0), _CMP_GE_OQ),
                                       _mm256_cmp_pd(k, _mm256_set1_pd(1023.0), _CMP_LE_OQ));
  if (_mm256_movemask_pd(normal) == 15) return _mm256_blendv_pd(_mm256_mul_pd(e, top_exp_pow2_avx2(k)), x, nan);
  const __m256d k1 = _mm256_floor_pd(_mm256_mul_pd(k, _mm256_set1_pd(0.5)));
  const __m256d k2 = _mm256_sub_pd(k, k1);
  const __m256d y = _mm256_mul_pd(_mm256_mul_pd(e, top_exp_pow2_avx2(k1)), top_exp_pow2_avx2(k2));
  return _mm256_blendv_pd(y, x, nan);
}

// out[i] = top_exp(x[i]) for i < n; out may be x.
inline void top_exp_array(const double* x, size_t n, double* out) {
  for (size_t i = 0; i < n; ++i) out[i] = top_exp(x[i]);
}

__attribute__((target("avx2"))) inline void top_exp_array_avx2(const double* x, size_t n, double* out) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, top_exp_avx2(_mm256_loadu_pd(x + i)));
  for (; i < n; ++i) out[i] = top_exp(x[i]);
}

}  // namespace kp::top
