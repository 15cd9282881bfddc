// Folder stats/lmm: mixed models (numeric cores in math/lmm/: lmm, fastlmm, aireml, rotation).
//   lmm.hpp        rotated-data fits and per-marker tests
//   fastlmm.hpp    low-rank FaST-LMM fits and tests
//   aireml.hpp     AI-REML variance components
//   lmm_scan.hpp   FaST-LMM and REML scans over the packed matrix, into arrays or tables
// Python (entries in py/stats/lmm/): lmm_reml_null_f32, ml_loglike_null_f32, lmm_reml_chunk_f32,
//   lmm_assoc_chunk_f32, lmm_reml_chunk_from_snp_f32, lmm_assoc_chunk_from_snp_f32,
//   lmm_rotate_x_y_with_ut_f64 (lmm_py.cpp); fastlmm_reml_null_f32, fastlmm_reml_chunk_f32,
//   fastlmm_assoc_chunk_f32 (fastlmm_py.cpp); ai_reml_null_f64, ai_reml_multi_f64 (aireml_py.cpp);
//   fastlmm_assoc_packed_f32[_to_tsv], lmm_reml_assoc_packed_f32[_to_tsv] (lmm_scan_py.cpp).
//
// Bodies of the mixed-model entries on eigen-rotated data: the REML null fit
// and the null ML, per-marker tests on rotated chunks (REML refit per marker,
// or one fixed ratio), the same tests from raw chunks rotated block by block,
// and the rotation of covariates and trait. Each body takes one input struct
// whose fields carry the names of the Python parameters; the numeric core is
// math/lmm.hpp. Failures: kp::Error, RuntimeError unless the kind says
// otherwise (TypeError for a non-contiguous s, y_rot or y). Results never
// depend on `threads` or `rotate_block_rows`. Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "core/values.hpp"

namespace kp::lmm {

struct LmmRemlNullArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  double low{0};
  double high{0};
  uint64_t max_iter{50};
  double tol{1e-2};
};
// (lambda, ml, reml) at the REML optimum over log10(lambda) in [low, high].
// Fails when no point of the interval could be evaluated.
std::tuple<double, double, double> lmm_reml_null_f32(const LmmRemlNullArgs& a);

struct MlLoglikeNullArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  double log10_lbd{0};
};
// The null model's ML log-likelihood at log10_lbd, -1e8 when it fails.
double ml_loglike_null_f32(const MlLoglikeNullArgs& a);

struct LmmRemlChunkArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  double low{0};
  double high{0};
  ArrayRef<float, 2> g_rot_chunk;
  uint64_t max_iter{50};
  double tol{1e-2};
  uint64_t threads{0};
  std::optional<double> nullml;
};
// (m, 3) or, with nullml, (m, 4): beta, se, p [, plrt] per rotated marker row,
// the ratio refitted for every marker.
OwnedArray<double> lmm_reml_chunk_f32(const LmmRemlChunkArgs& a);

struct LmmAssocChunkArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  double log10_lbd{0};
  ArrayRef<float, 2> g_rot_chunk;
  uint64_t threads{0};
  std::optional<double> nullml;
};
// As lmm_reml_chunk_f32 at the one ratio 10^log10_lbd.
OwnedArray<double> lmm_assoc_chunk_f32(const LmmAssocChunkArgs& a);

struct LmmRemlChunkFromSnpArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  double low{0};
  double high{0};
  ArrayRef<float, 2> snp_chunk;
  ArrayRef<float, 2> u_t;
  uint64_t max_iter{50};
  double tol{1e-2};
  uint64_t threads{0};
  std::optional<double> nullml;
  uint64_t rotate_block_rows{256};
};
// lmm_reml_chunk_f32 on the raw rows of snp_chunk rotated by u_t, block by block.
OwnedArray<double> lmm_reml_chunk_from_snp_f32(const LmmRemlChunkFromSnpArgs& a);

struct LmmAssocChunkFromSnpArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  double log10_lbd{0};
  ArrayRef<float, 2> snp_chunk;
  ArrayRef<float, 2> u_t;
  uint64_t threads{0};
  std::optional<double> nullml;
  uint64_t rotate_block_rows{512};
};
// lmm_assoc_chunk_f32 on the raw rows of snp_chunk rotated by u_t, block by block.
OwnedArray<double> lmm_assoc_chunk_from_snp_f32(const LmmAssocChunkFromSnpArgs& a);

struct LmmRotateArgs {
  ArrayRef<float, 2> u_t;
  ArrayRef<double, 2> x;
  ArrayRef<double, 1> y;
  uint64_t threads{0};
};
// The per-marker tests' refusal of a rotated model that is not finite:
// "{arg} contains non-finite values" for s, xcov, then y_rot (any strides).
// A NaN there would make every marker look unassociated (p = 1) where the
// null fits refuse it; marker values keep their own NaN rules.
void check_finite_rotated(ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y_rot,
                          ErrKind kind = ErrKind::Default);

// (u_t x, u_t y) in float64 with float64 sums in ascending sample order:
// shapes (n, p) and (n, 1).
std::tuple<OwnedArray<double>, OwnedArray<double>> lmm_rotate_x_y_with_ut_f64(const LmmRotateArgs& a);

}  // namespace kp::lmm
