// Python entries of the packed mixed-model scans (FaST-LMM and per-marker
// REML, into arrays or association tables).
#include "py/bind.hpp"
#include "py/stats/packed_py.hpp"
#include "stats/lmm_scan.hpp"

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
  // The per-site columns and the output path. kFastTsv places them right after the model and
  // covariate settings, while kRemlTsv places them between the model and the options.
  return group(arg<&S::chrom>("chrom"), arg<&S::pos>("pos"), arg<&S::allele0>("allele0"),
               arg<&S::allele1>("allele1"), arg<&S::out_tsv>("out_tsv"));
}

// FaST-LMM: the spectrum and the trait.
template <class S>
auto fast_model() {
  // The packed genotype parameters come first, followed by the eigenvectors u, the eigenvalues s
  // and the trait y.
  return group(packed_group<S>(), arg<&S::u>("u"), arg<&S::s>("s"), arg<&S::y>("y"));
}

// The array form gives defaults to low (-5.0), high (5.0), max_iter (50), tol (1e-2), tau (0.0),
// threads (0) and model ("add"). x, the index selections, fixed_lbd and fixed_ml0 may be omitted.
const auto kFast = sig<F>(
    "fastlmm_assoc_packed_f32", fast_model<F>(), opt<&F::x>("x"), opt<&F::sample_indices>("sample_indices"),
    opt<&F::row_indices>("row_indices"), arg<&F::low>("low", -5.0), arg<&F::high>("high", 5.0),
    arg<&F::max_iter>("max_iter", 50), arg<&F::tol>("tol", 1e-2), arg<&F::tau>("tau", 0.0),
    arg<&F::threads>("threads", 0), arg<&F::model>("model", "add"), progress_group<F>(),
    opt<&F::fixed_lbd>("fixed_lbd"), opt<&F::fixed_ml0>("fixed_ml0"));

// The table form takes every argument without a default (None where optional).
const auto kFastTsv = sig<FT>(
    "fastlmm_assoc_packed_f32_to_tsv", fast_model<FT>(), arg<&FT::x>("x"), arg<&FT::sample_indices>("sample_indices"),
    arg<&FT::low>("low"), arg<&FT::high>("high"), arg<&FT::max_iter>("max_iter"), arg<&FT::tol>("tol"),
    arg<&FT::tau>("tau"), arg<&FT::threads>("threads"), arg<&FT::model>("model"), table_group<FT>(),
    arg<&FT::progress_callback>("progress_callback"), arg<&FT::progress_every>("progress_every"),
    arg<&FT::fixed_lbd>("fixed_lbd"), arg<&FT::fixed_ml0>("fixed_ml0"), arg<&FT::row_indices>("row_indices"));

// REML: the rotated model and U^T.
template <class S>
auto reml_model() {
  // Unlike fast_model, this takes the already rotated covariates and trait together with u_t,
  // after the packed parameters.
  return group(packed_group<S>(), arg<&S::s>("s"), arg<&S::xcov>("xcov"), arg<&S::y_rot>("y_rot"),
               arg<&S::u_t>("u_t"));
}
// Everything after the selections.
template <class S>
auto reml_options() {
  // Shared by the array and table REML entries, so both keep the same defaults: low -5.0, high
  // 5.0, max_iter 50, tol 1e-2, threads 0, model "add" and rotate_block_rows 256. nullml and
  // init_log10_lbd may be omitted.
  return group(opt<&S::sample_indices>("sample_indices"), opt<&S::row_indices>("row_indices"),
               arg<&S::low>("low", -5.0), arg<&S::high>("high", 5.0), arg<&S::max_iter>("max_iter", 50),
               arg<&S::tol>("tol", 1e-2), arg<&S::threads>("threads", 0), arg<&S::model>("model", "add"),
               progress_group<S>(), opt<&S::nullml>("nullml"), opt<&S::init_log10_lbd>("init_log10_lbd"),
               arg<&S::rotate_block_rows>("rotate_block_rows", 256));
}

// The array form has no table columns, so reml_options follows the model directly.
const auto kReml = sig<R>("lmm_reml_assoc_packed_f32", reml_model<R>(), reml_options<R>());
// The table columns sit between the model and the defaulted options, so every column is required
// positionally before any option.
const auto kRemlTsv =
    sig<RT>("lmm_reml_assoc_packed_f32_to_tsv", reml_model<RT>(), table_group<RT>(), reml_options<RT>());

}  // namespace

// None of the four scan entries requests .hold_gil().
KP_EXPORT_FUNCTION(fn_fastlmm_assoc_packed_f32, function(kFast, &fastlmm_packed_scan));
KP_EXPORT_FUNCTION(fn_fastlmm_assoc_packed_f32_to_tsv, function(kFastTsv, &fastlmm_packed_scan_to_tsv));
KP_EXPORT_FUNCTION(fn_lmm_reml_assoc_packed_f32, function(kReml, &lmm_reml_packed_scan));
KP_EXPORT_FUNCTION(fn_lmm_reml_assoc_packed_f32_to_tsv, function(kRemlTsv, &lmm_reml_packed_scan_to_tsv));

}  // namespace kp::py
