// Python entries of the packed mixed-model scans (FaST-LMM and per-marker
// REML, into arrays or association tables).
#include "py/bind.hpp"
#include "py/stats/packed/packed_py.hpp"
#include "stats/lmm/lmm_scan.hpp"

namespace kp::py {
namespace {

using namespace lmm;

using F = FastLmmPackedArgs;
using FT = FastLmmPackedTsvArgs;
using R = LmmRemlPackedArgs;
using RT = LmmRemlPackedTsvArgs;

// The site columns and the path of a table scan.
template <class S>
auto table_group() {
  return group(KP_ARG(S, chrom), KP_ARG(S, pos), KP_ARG(S, allele0), KP_ARG(S, allele1), KP_ARG(S, out_tsv));
}

// FaST-LMM: the spectrum and the trait.
template <class S>
auto fast_model() {
  return group(packed_group<S>(), KP_ARG(S, u), KP_ARG(S, s), KP_ARG(S, y));
}

const auto kFast = sig<F>("fastlmm_assoc_packed_f32", fast_model<F>(), KP_OPT(F, x), KP_OPT(F, sample_indices),
                          KP_OPT(F, row_indices), KP_DEF(F, low), KP_DEF(F, high), KP_DEF(F, max_iter),
                          KP_DEF(F, tol), KP_DEF(F, tau), KP_DEF(F, threads), KP_DEF(F, model),
                          progress_group<F>(), KP_OPT(F, fixed_lbd), KP_OPT(F, fixed_ml0));

// The table form takes every argument without a default (None where optional).
const auto kFastTsv =
    sig<FT>("fastlmm_assoc_packed_f32_to_tsv", fast_model<FT>(), KP_ARG(FT, x), KP_ARG(FT, sample_indices),
            KP_ARG(FT, low), KP_ARG(FT, high), KP_ARG(FT, max_iter), KP_ARG(FT, tol), KP_ARG(FT, tau),
            KP_ARG(FT, threads), KP_ARG(FT, model), table_group<FT>(), KP_ARG(FT, progress_callback),
            KP_ARG(FT, progress_every), KP_ARG(FT, fixed_lbd), KP_ARG(FT, fixed_ml0), KP_ARG(FT, row_indices));

// REML: the rotated model and U^T.
template <class S>
auto reml_model() {
  return group(packed_group<S>(), KP_ARG(S, s), KP_ARG(S, xcov), KP_ARG(S, y_rot), KP_ARG(S, u_t));
}
// Everything after the selections.
template <class S>
auto reml_options() {
  return group(KP_OPT(S, sample_indices), KP_OPT(S, row_indices), KP_DEF(S, low), KP_DEF(S, high),
               KP_DEF(S, max_iter), KP_DEF(S, tol), KP_DEF(S, threads), KP_DEF(S, model),
               progress_group<S>(), KP_OPT(S, nullml), KP_OPT(S, init_log10_lbd), KP_DEF(S, rotate_block_rows));
}

const auto kReml = sig<R>("lmm_reml_assoc_packed_f32", reml_model<R>(), reml_options<R>());
const auto kRemlTsv =
    sig<RT>("lmm_reml_assoc_packed_f32_to_tsv", reml_model<RT>(), table_group<RT>(), reml_options<RT>());

}  // namespace

KP_EXPORT(function(kFast, &fastlmm_packed_scan));
KP_EXPORT(function(kFastTsv, &fastlmm_packed_scan_to_tsv));
KP_EXPORT(function(kReml, &lmm_reml_packed_scan));
KP_EXPORT(function(kRemlTsv, &lmm_reml_packed_scan_to_tsv));

}  // namespace kp::py
