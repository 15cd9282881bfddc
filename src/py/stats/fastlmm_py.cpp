// Python entries of the low-rank FaST-LMM functions: each declares its
// body's input struct (stats/fastlmm.hpp) and calls the body.
#include "py/bind.hpp"
#include "stats/fastlmm.hpp"

namespace kp::py {
namespace {

using namespace lmm;

// The split model every entry starts from: eigenvalues, then the U1 and
// complement parts of the covariates and of the trait.
template <class S>
auto split() {
  return group(arg<&S::s>("s"), arg<&S::u1tx>("u1tx"), arg<&S::u2tx>("u2tx"), arg<&S::u1ty>("u1ty"),
               arg<&S::u2ty>("u2ty"));
}
template <class S>
auto bracket() {
  return group(arg<&S::low>("low"), arg<&S::high>("high"));
}
template <class S>
auto iteration() {
  return group(arg<&S::max_iter>("max_iter", 50), arg<&S::tol>("tol", 1e-2));
}

using FN = FastLmmRemlNullArgs;
using FR = FastLmmRemlChunkArgs;
using FA = FastLmmAssocChunkArgs;

}  // namespace

KP_EXPORT_FUNCTION(fn_fastlmm_reml_null_f32,
                   function(sig<FN>("fastlmm_reml_null_f32", split<FN>(), bracket<FN>(), iteration<FN>(),
                                    arg<&FN::model>("model", "add")),
                            &fastlmm_reml_null_f32));
KP_EXPORT_FUNCTION(fn_fastlmm_reml_chunk_f32,
                   function(sig<FR>("fastlmm_reml_chunk_f32", split<FR>(), arg<&FR::snp_chunk>("snp_chunk"),
                                    arg<&FR::u1t>("u1t"), bracket<FR>(), iteration<FR>(),
                                    arg<&FR::threads>("threads", 0), opt<&FR::nullml>("nullml"),
                                    arg<&FR::model>("model", "add")),
                            &fastlmm_reml_chunk_f32));
KP_EXPORT_FUNCTION(fn_fastlmm_assoc_chunk_f32,
                   function(sig<FA>("fastlmm_assoc_chunk_f32", split<FA>(), arg<&FA::log10_lbd>("log10_lbd"),
                                    arg<&FA::u1tsnp_chunk>("u1tsnp_chunk"), arg<&FA::u2tsnp_chunk>("u2tsnp_chunk"),
                                    arg<&FA::threads>("threads", 0), opt<&FA::nullml>("nullml")),
                            &fastlmm_assoc_chunk_f32));

}  // namespace kp::py
