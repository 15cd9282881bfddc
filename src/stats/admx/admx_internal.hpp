// Pieces shared by the admixture bodies (internal to src/stats/admx).
#pragma once

#include <cstdint>
#include <vector>

#include "stats/admx/admx.hpp"

namespace kp::admx {

inline constexpr const char* kNoPopulations = "K must be at least 1: P and Q have no columns";

// The constants of each precision: the clamp of h, the |d| under which P is
// kept, and the clamp of new P and Q values.
template <class T> struct Bounds;
template <> struct Bounds<float> {
  static constexpr float h_lo = 1e-6f, h_hi = 0.999999f, d_min = 1e-8f, x_lo = 1e-5f, x_hi = 0.99999f;
};
template <> struct Bounds<double> {
  static constexpr double h_lo = 1e-12, h_hi = 0.999999999999, d_min = 1e-14, x_lo = 1e-5, x_hi = 0.99999;
};

// min(max(x, lo), hi): a NaN passes through.
template <class T>
inline T clamp_s(T x, T lo, T hi) {
  x = x < lo ? lo : x;
  return hi < x ? hi : x;
}

// One pass of the EM kernel: row-major P (M x k) and Q (N x k), the samples
// [s0, s1) and, per block of lane-width samples from s0, whether their Q rows
// are all finite. p_em: write the P half (null: Q accumulation only).
template <class T>
struct EmJob {
  const Codes& g;
  const T* p;
  const T* q;
  uint64_t k;
  T* p_em;
  uint64_t s0, s1;
  const uint8_t* q_block_ok;
};

// The accumulators of one range of rows: calls per sample (exact) and the
// C sums laid out [k][wpad] (wpad: the samples rounded up to the lane width).
template <class T>
struct RangeAcc {
  uint64_t wpad = 0;
  std::vector<uint64_t> calls;
  std::vector<T> c;
};

// The EM step on row-major arrays (see em_tiled_f32 for the schedules);
// tile_cols >= 1. Runs for M = 0 or N = 0 too.
template <class T>
void em_core(const Codes& g, const T* p, const T* q, uint64_t k, T* p_em, T* q_em, T* counts, T* sums,
             uint64_t tile_cols);


}  // namespace kp::admx
