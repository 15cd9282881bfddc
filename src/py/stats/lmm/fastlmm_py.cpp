// Python entries of the low-rank FaST-LMM functions: each declares its
// body's input struct (stats/fastlmm.hpp) and calls the body.
#include "py/bind.hpp"
#include "stats/lmm/fastlmm.hpp"

namespace kp::py {
namespace {

using namespace lmm;

// The split model every entry starts from: eigenvalues, then the U1 and
// complement parts of the covariates and of the trait.
template <class S>
auto split() {
  return group(KP_ARG(S, s), KP_ARG(S, u1tx), KP_ARG(S, u2tx), KP_ARG(S, u1ty), KP_ARG(S, u2ty));
}
template <class S>
auto bracket() {
  return group(KP_ARG(S, low), KP_ARG(S, high));
}
template <class S>
auto iteration() {
  return group(KP_DEF(S, max_iter), KP_DEF(S, tol));
}

using FN = FastLmmRemlNullArgs;
using FR = FastLmmRemlChunkArgs;
using FA = FastLmmAssocChunkArgs;

}  // namespace

KP_EXPORT(function(sig<FN>("fastlmm_reml_null_f32", split<FN>(), bracket<FN>(), iteration<FN>(),
                           KP_DEF(FN, model)),
                   &fastlmm_reml_null_f32));
KP_EXPORT(function(sig<FR>("fastlmm_reml_chunk_f32", split<FR>(), KP_ARG(FR, snp_chunk), KP_ARG(FR, u1t), bracket<FR>(),
                           iteration<FR>(), KP_DEF(FR, threads), KP_OPT(FR, nullml), KP_DEF(FR, model)),
                   &fastlmm_reml_chunk_f32));
KP_EXPORT(function(sig<FA>("fastlmm_assoc_chunk_f32", split<FA>(), KP_ARG(FA, log10_lbd), KP_ARG(FA, u1tsnp_chunk),
                           KP_ARG(FA, u2tsnp_chunk), KP_DEF(FA, threads), KP_OPT(FA, nullml)),
                   &fastlmm_assoc_chunk_f32));

}  // namespace kp::py
