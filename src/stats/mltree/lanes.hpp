// Four-site kernels of the likelihood walks (internal to stats/mltree).
//
// A block holds four sites (lanes) in state-major order: v[state * 4 + lane].
// Each lane's arithmetic is exactly the one-site form: the transition
// (0.25 - 0.25e) * (((v_A + v_C) + v_G) + v_T) + e * v_i of each child, their
// product, its largest entry m scanned A, C, G, T ignoring NaN (starting from
// -inf), and the product divided by m. Levels: 1 AVX2, 0 portable; the same
// bits either way.
#pragma once

#include <cstddef>

namespace kp::mltree::lanes {

inline constexpr size_t kLanes = 4;

struct Kernels {
  // out = product / m per lane, m[lane] = largest entry. When m is not
  // finite and positive the lane's out is meaningless (callers drop it).
  void (*combine)(const double* el, const double* vl, const double* er, const double* vr, double* out, double* m);
  // soa = the four-float vectors src[0..3] (one per lane), widened.
  void (*load_f32)(const float* const* src, double* soa);
  // Rounds soa to float in place and writes lanes < nb to dst[lane].
  void (*store_f32)(double* soa, float* const* dst, size_t nb);
  // acc[i mod 4] += ln(max(v A[i] + u B[i], floor)) for i < n (NaN takes the
  // floor); the logarithm is the lane logarithm of math/lane_ln.hpp (under 1
  // ulp), identical at both levels.
  void (*sum_ln_lik)(const double* A, const double* B, size_t n, double v, double u, double floor, double* acc);
  // out[i] = ln(x[i]) for the four lanes (the same logarithm).
  void (*ln4)(const double* x, double* out);
};

// The kernels of the family's current level.
const Kernels& kernels();
// The family's current level (1 AVX2, 0 portable), for kernels kept beside
// their callers.
int level();

}  // namespace kp::mltree::lanes
