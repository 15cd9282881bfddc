// Python entries of the mixed-model functions on eigen-rotated data: each
// declares its body's input struct (stats/lmm.hpp) and calls the body.
#include "py/bind.hpp"
#include "stats/lmm.hpp"

namespace kp::py {
namespace {

using namespace lmm;

// The eigenvalues, rotated covariates and rotated trait every test starts from.
template <class S>
auto rotated() {
  // The first three parameters of every entry in this file except the rotation entry, in the
  // positional order s, xcov, y_rot.
  return group(arg<&S::s>("s"), arg<&S::xcov>("xcov"), arg<&S::y_rot>("y_rot"));
}
// The REML search: its bracket on log10(lambda), then the chunk and the iteration limits.
template <class S>
auto bracket() {
  // Neither bound has a default, so low and high are required by every REML entry here. The packed
  // scans, by contrast, default them to -5 and 5.
  return group(arg<&S::low>("low"), arg<&S::high>("high"));
}
template <class S>
auto iteration() {
  // Shared by the null and per-chunk REML entries: max_iter defaults to 50 and tol to 1e-2.
  return group(arg<&S::max_iter>("max_iter", 50), arg<&S::tol>("tol", 1e-2));
}

using RN = LmmRemlNullArgs;
using ML = MlLoglikeNullArgs;
using RC = LmmRemlChunkArgs;
using AC = LmmAssocChunkArgs;
using RS = LmmRemlChunkFromSnpArgs;
using AS = LmmAssocChunkFromSnpArgs;
using RO = LmmRotateArgs;

}  // namespace

// The null REML entry is built without .hold_gil(), unlike ml_loglike_null_f32 and the rotation
// entry.
KP_EXPORT_FUNCTION(fn_lmm_reml_null_f32, function(sig<RN>("lmm_reml_null_f32", rotated<RN>(), bracket<RN>(),
                                                          iteration<RN>()),
                                                  &lmm_reml_null_f32));
// Takes a fixed log10_lbd instead of a bracket, so no search parameters appear.
KP_EXPORT_FUNCTION(fn_ml_loglike_null_f32,
                   function(sig<ML>("ml_loglike_null_f32", rotated<ML>(), arg<&ML::log10_lbd>("log10_lbd")),
                            &ml_loglike_null_f32)
                       .hold_gil());
// The chunk comes between the bracket and the iteration limits. threads defaults to 0, and nullml
// may be omitted.
KP_EXPORT_FUNCTION(fn_lmm_reml_chunk_f32,
                   function(sig<RC>("lmm_reml_chunk_f32", rotated<RC>(), bracket<RC>(),
                                    arg<&RC::g_rot_chunk>("g_rot_chunk"), iteration<RC>(),
                                    arg<&RC::threads>("threads", 0), opt<&RC::nullml>("nullml")),
                            &lmm_reml_chunk_f32));
KP_EXPORT_FUNCTION(fn_lmm_assoc_chunk_f32,
                   function(sig<AC>("lmm_assoc_chunk_f32", rotated<AC>(), arg<&AC::log10_lbd>("log10_lbd"),
                                    arg<&AC::g_rot_chunk>("g_rot_chunk"), arg<&AC::threads>("threads", 0),
                                    opt<&AC::nullml>("nullml")),
                            &lmm_assoc_chunk_f32));
// Takes raw SNPs plus u_t instead of a pre-rotated chunk. rotate_block_rows defaults to 256 here,
// while the association counterpart below uses 512.
KP_EXPORT_FUNCTION(fn_lmm_reml_chunk_from_snp_f32,
                   function(sig<RS>("lmm_reml_chunk_from_snp_f32", rotated<RS>(), bracket<RS>(),
                                    arg<&RS::snp_chunk>("snp_chunk"), arg<&RS::u_t>("u_t"), iteration<RS>(),
                                    arg<&RS::threads>("threads", 0), opt<&RS::nullml>("nullml"),
                                    arg<&RS::rotate_block_rows>("rotate_block_rows", 256)),
                            &lmm_reml_chunk_from_snp_f32));
// Has no bracket or iteration group, because log10_lbd is given. Its rotate_block_rows default is
// 512.
KP_EXPORT_FUNCTION(fn_lmm_assoc_chunk_from_snp_f32,
                   function(sig<AS>("lmm_assoc_chunk_from_snp_f32", rotated<AS>(), arg<&AS::log10_lbd>("log10_lbd"),
                                    arg<&AS::snp_chunk>("snp_chunk"), arg<&AS::u_t>("u_t"),
                                    arg<&AS::threads>("threads", 0), opt<&AS::nullml>("nullml"),
                                    arg<&AS::rotate_block_rows>("rotate_block_rows", 512)),
                            &lmm_assoc_chunk_from_snp_f32));
// The one f64 entry in this file. It takes u_t, x and y directly instead of the rotated group, and
// threads defaults to 0.
KP_EXPORT_FUNCTION(fn_lmm_rotate_x_y_with_ut_f64,
                   function(sig<RO>("lmm_rotate_x_y_with_ut_f64", arg<&RO::u_t>("u_t"), arg<&RO::x>("x"),
                                    arg<&RO::y>("y"), arg<&RO::threads>("threads", 0)),
                            &lmm_rotate_x_y_with_ut_f64)
                       .hold_gil());

}  // namespace kp::py
