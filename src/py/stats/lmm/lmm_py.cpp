// Python entries of the mixed-model functions on eigen-rotated data: each
// declares its body's input struct (stats/lmm.hpp) and calls the body.
#include "py/bind.hpp"
#include "stats/lmm/lmm.hpp"

namespace kp::py {
namespace {

using namespace lmm;

// The eigenvalues, rotated covariates and rotated trait every test starts from.
template <class S>
auto rotated() {
  return group(KP_ARG(S, s), KP_ARG(S, xcov), KP_ARG(S, y_rot));
}
// The REML search: its bracket on log10(lambda), then the chunk and the iteration limits.
template <class S>
auto bracket() {
  return group(KP_ARG(S, low), KP_ARG(S, high));
}
template <class S>
auto iteration() {
  return group(KP_DEF(S, max_iter), KP_DEF(S, tol));
}

using RN = LmmRemlNullArgs;
using ML = MlLoglikeNullArgs;
using RC = LmmRemlChunkArgs;
using AC = LmmAssocChunkArgs;
using RS = LmmRemlChunkFromSnpArgs;
using AS = LmmAssocChunkFromSnpArgs;
using RO = LmmRotateArgs;

}  // namespace

KP_EXPORT(function(sig<RN>("lmm_reml_null_f32", rotated<RN>(), bracket<RN>(), iteration<RN>()), &lmm_reml_null_f32));
KP_EXPORT(
    function(sig<ML>("ml_loglike_null_f32", rotated<ML>(), KP_ARG(ML, log10_lbd)), &ml_loglike_null_f32).hold_gil());
KP_EXPORT(function(sig<RC>("lmm_reml_chunk_f32", rotated<RC>(), bracket<RC>(), KP_ARG(RC, g_rot_chunk), iteration<RC>(),
                           KP_DEF(RC, threads), KP_OPT(RC, nullml)),
                   &lmm_reml_chunk_f32));
KP_EXPORT(function(sig<AC>("lmm_assoc_chunk_f32", rotated<AC>(), KP_ARG(AC, log10_lbd), KP_ARG(AC, g_rot_chunk),
                           KP_DEF(AC, threads), KP_OPT(AC, nullml)),
                   &lmm_assoc_chunk_f32));
KP_EXPORT(function(sig<RS>("lmm_reml_chunk_from_snp_f32", rotated<RS>(), bracket<RS>(), KP_ARG(RS, snp_chunk),
                           KP_ARG(RS, u_t), iteration<RS>(), KP_DEF(RS, threads), KP_OPT(RS, nullml),
                           KP_DEF(RS, rotate_block_rows)),
                   &lmm_reml_chunk_from_snp_f32));
KP_EXPORT(function(sig<AS>("lmm_assoc_chunk_from_snp_f32", rotated<AS>(), KP_ARG(AS, log10_lbd), KP_ARG(AS, snp_chunk),
                           KP_ARG(AS, u_t), KP_DEF(AS, threads), KP_OPT(AS, nullml),
                           KP_DEF(AS, rotate_block_rows)),
                   &lmm_assoc_chunk_from_snp_f32));
KP_EXPORT(function(sig<RO>("lmm_rotate_x_y_with_ut_f64", KP_ARG(RO, u_t), KP_ARG(RO, x), KP_ARG(RO, y),
                           KP_DEF(RO, threads)),
                   &lmm_rotate_x_y_with_ut_f64)
              .hold_gil());

}  // namespace kp::py
