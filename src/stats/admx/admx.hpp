// Admixture estimation: per-population allele frequencies P (M SNPs x K) and
// per-sample ancestry proportions Q (N samples x K) fitted to genotype codes
// G (M x N uint8, 0..2 copies, 3 missing, any other byte a count). Offers the
// EM step in float64 and float32 (single-pass or column-tiled), the Adam
// moves toward an EM proposal, the Adam-accelerated fit, and the likelihood,
// metric and projection functions. Python-free; every parallel loop runs in
// the pool the caller runs it in (the entries use the process-wide pool).
//
// Fixed orders (the results depend on them, not on vector widths): each dot
// product h = sum_k P[j,k] Q[i,k] runs over k from 0; each row's A[k], B[k]
// sums over samples in ascending order; each sample's C[i,k] sums over the
// rows of one range in ascending order; no fused multiply-add anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>

#include "core/values.hpp"

namespace kp::admx {

using Codes = ArrayRef<uint8_t, 2>;

// ---------------------------------------------------------------- EM steps

// The float32 EM kernel. Does nothing for M = 0 or N = 0; else checks sizes
// (messages "invalid P shape in EM helper", "invalid Q shape in EM helper",
// "invalid EM output buffer size", "invalid EM scratch buffer size"; K = 0
// "K must be at least 1: P and Q have no columns"), writes P_EM and Q_EM and
// leaves n[i] (twice sample i's calls, counted exactly and converted once) in
// `counts` and C[i,k] in `sums`. Runs in the caller's pool. tile_cols >= N: one pass over G, the rows cut into
// T = max_concurrency chunks of ceil(M/T) rows; else a P pass and then tiles
// of tile_cols samples (>= 1). P_EM is the same bit for bit in both.
void em_tiled_f32(const Codes& g, std::span<const float> p, std::span<const float> q, std::span<float> p_em,
                  std::span<float> q_em, std::span<float> counts, std::span<float> sums, uint64_t tile_cols);

struct EmStepIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<double, 2> p;
  ArrayRef<double, 2> q;
};
struct EmStepInplaceIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<double, 2> p;
  ArrayRef<double, 2> q;
  ArrayMut<double, 2> p_em;
  ArrayMut<double, 2> q_em;
};
struct EmStepInplaceF32In {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> p;
  ArrayRef<float, 2> q;
  ArrayMut<float, 2> p_em;
  ArrayMut<float, 2> q_em;
  std::optional<uint64_t> tile_cols{};
};

std::tuple<OwnedArray<double>, OwnedArray<double>> em_step(const EmStepIn& in);
void em_step_inplace(const EmStepInplaceIn& in);
void em_step_inplace_f32(const EmStepInplaceF32In& in);

// ---------------------------------------------------------------- scores

struct LoglikIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<double, 2> p;
  ArrayRef<double, 2> q;
};
struct LoglikF32In {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> p;
  ArrayRef<float, 2> q;
};
struct PairF64In {
  ArrayRef<double, 2> q1;
  ArrayRef<double, 2> q2;
};
struct PairF32In {
  ArrayRef<float, 2> q1;
  ArrayRef<float, 2> q2;
};
struct CodesIn {
  ArrayRef<uint8_t, 2> g;
};
struct MatF32In {
  ArrayRef<float, 2> p;
};
struct MatQF32In {
  ArrayRef<float, 2> q;
};
struct ThreadsIn {
  uint64_t threads{};
};

double loglikelihood(const LoglikIn& in);
double loglikelihood_f32(const LoglikF32In& in);
// The float32 log-likelihood of row-major P and Q (M*K, N*K values).
double loglikelihood_f32_rows(const Codes& g, const float* p, const float* q, uint64_t k);
double kl_divergence(const PairF64In& in);
double rmse_f32(const PairF32In& in);
double rmse_f64(const PairF64In& in);
// Per row: the float32 sum of the called codes over twice their count (an
// exact count), 0 for a row without calls.
OwnedArray<float> allele_frequency(const CodesIn& in);
OwnedArray<float> map_p_f32(const MatF32In& in);
OwnedArray<float> map_q_f32(const MatQF32In& in);
void set_threads(const ThreadsIn& in);

// ---------------------------------------------------------------- Adam

// beta^t by squaring over all 64 bits of t (1 for t = 0).
template <class T>
T power_u64(T beta, uint64_t t) {
  T result = (t & 1) ? beta : T(1);
  T sq = beta;
  for (uint64_t rest = t >> 1; rest != 0; rest >>= 1) {
    sq = sq * sq;
    if (rest & 1) result = result * sq;
  }
  return result;
}

template <class T>
struct AdamIn {
  ArrayRef<T, 2> x0;
  ArrayRef<T, 2> x1;
  ArrayRef<T, 2> m;
  ArrayRef<T, 2> v;
  T alpha{};
  T beta1{};
  T beta2{};
  T epsilon{};
  uint64_t t{};
};
template <class T>
struct AdamInplaceIn {
  ArrayMut<T, 2> x0;
  ArrayRef<T, 2> x1;
  ArrayMut<T, 2> m;
  ArrayMut<T, 2> v;
  T alpha{};
  T beta1{};
  T beta2{};
  T epsilon{};
  uint64_t t{};
};
// The Python names of one member of the family (p or q, with the function's name).
struct AdamNames {
  const char* fn;        // admx_adam_update_p, ...
  const char* x0;        // p0 / q0
  const char* x1;        // p1 / q1
  const char* m;         // m_p / m_q
  const char* v;         // v_p / v_q
  const char* x_new;     // p_new / q_new
  bool rows_sum_to_one;  // the Q renormalisation
};

std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>> adam_update(const AdamIn<double>& in,
                                                                                  const AdamNames& names);
template <class T>
void adam_update_inplace(const AdamInplaceIn<T>& in, const AdamNames& names);

struct OptimizeIn {
  ArrayRef<uint8_t, 2> g;
  ArrayRef<float, 2> p0;
  ArrayRef<float, 2> q0;
  float lr{0.005f};
  float beta1{0.80f};
  float beta2{0.88f};
  float epsilon{1e-8f};
  uint64_t max_iter{1500};
  uint64_t check_every{5};
  float lr_decay{0.5f};
  float min_lr{1e-6f};
  std::optional<uint64_t> tile_cols{};
};
std::tuple<OwnedArray<float>, OwnedArray<float>, double, uint64_t> adam_optimize_f32(const OptimizeIn& in);

// Test hook: the kernel level (0 portable lanes, 1 AVX2 lanes) is the
// "admx_lanes" family of core/cpu.hpp.

}  // namespace kp::admx
