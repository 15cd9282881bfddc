// Bodies of the low-rank FaST-LMM entries: the REML null fit, the per-marker
// REML test on raw marker chunks (projected on U1 here) and the fixed-ratio
// test on chunks the caller projected. Inputs as in math/fastlmm.hpp: s (k
// eigenvalues), u1tx = U1^T X (k x p), u2tx = (I - U1 U1^T) X (n x p), u1ty,
// u2ty likewise for the trait. More eigenpairs than samples (k > n) is
// refused. Failures: kp::Error, RuntimeError unless the kind says otherwise.
// Results never depend on `threads`. Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/values.hpp"

namespace kp::lmm {

struct FastLmmRemlNullArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> u1tx;
  ArrayRef<double, 2> u2tx;
  ArrayRef<double, 1> u1ty;
  ArrayRef<double, 1> u2ty;
  double low{0};
  double high{0};
  uint64_t max_iter{50};
  double tol{1e-2};
  std::string model{"add"};
};
// (lambda, ml, reml) at the REML optimum over log10(lambda) in [low, high].
// Fails when no point of the interval could be evaluated.
std::tuple<double, double, double> fastlmm_reml_null_f32(const FastLmmRemlNullArgs& a);

struct FastLmmRemlChunkArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> u1tx;
  ArrayRef<double, 2> u2tx;
  ArrayRef<double, 1> u1ty;
  ArrayRef<double, 1> u2ty;
  ArrayRef<float, 2> snp_chunk;
  ArrayRef<float, 2> u1t;
  double low{0};
  double high{0};
  uint64_t max_iter{50};
  double tol{1e-2};
  uint64_t threads{0};
  std::optional<double> nullml;
  std::string model{"add"};
};
// (m, 3) or, with nullml, (m, 4): beta, se, p [, plrt] per raw marker row,
// recoded by `model`, projected in float32 and with the ratio refitted.
OwnedArray<double> fastlmm_reml_chunk_f32(const FastLmmRemlChunkArgs& a);

struct FastLmmAssocChunkArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> u1tx;
  ArrayRef<double, 2> u2tx;
  ArrayRef<double, 1> u1ty;
  ArrayRef<double, 1> u2ty;
  double log10_lbd{0};
  ArrayRef<float, 2> u1tsnp_chunk;
  ArrayRef<float, 2> u2tsnp_chunk;
  uint64_t threads{0};
  std::optional<double> nullml;
};
// As fastlmm_reml_chunk_f32 on projected markers at the one ratio
// 10^log10_lbd; the 2-D inputs must be C-ordered.
OwnedArray<double> fastlmm_assoc_chunk_f32(const FastLmmAssocChunkArgs& a);

}  // namespace kp::lmm
