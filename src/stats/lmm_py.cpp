// Python entries of the mixed-model functions on eigen-rotated data: each
// fills its body's input struct and calls the body (stats/lmm.hpp).
#include "py/bind.hpp"
#include "stats/lmm.hpp"

namespace kp::py {
namespace {

using F64v = ArrayRef<double, 1>;
using F64m = ArrayRef<double, 2>;
using F32m = ArrayRef<float, 2>;

// Fits the null model once: the braced list passes its arguments by position, so their order must
// match the field order of the body's input struct, and low and high have no defaults here, unlike
// max_iter (50) and tol (1e-2).
const auto kLmmRemlNull =
    function(sig("lmm_reml_null_f32", arg<F64v>("s"), arg<F64m>("xcov"), arg<F64v>("y_rot"), arg<double>("low"),
                 arg<double>("high"), arg<uint64_t>("max_iter", 50), arg<double>("tol", 1e-2)),
             [](F64v s, F64m xcov, F64v y_rot, double low, double high, uint64_t max_iter, double tol) {
               return lmm::lmm_reml_null_f32({s, xcov, y_rot, low, high, max_iter, tol});
             });

// Evaluates the null log-likelihood at one given log10_lbd, with no search. It is marked hold_gil,
// as only kLmmRotate also is.
const auto kMlLoglikeNull =
    function(sig("ml_loglike_null_f32", arg<F64v>("s"), arg<F64m>("xcov"), arg<F64v>("y_rot"),
                 arg<double>("log10_lbd")),
             [](F64v s, F64m xcov, F64v y_rot, double log10_lbd) {
               return lmm::ml_loglike_null_f32({s, xcov, y_rot, log10_lbd});
             })
        .hold_gil();

// Refits the ratio for every row of an already-rotated marker chunk. nullml is declared with opt,
// so Python may omit it and the body receives an empty std::optional.
const auto kLmmRemlChunk = function(
    sig("lmm_reml_chunk_f32", arg<F64v>("s"), arg<F64m>("xcov"), arg<F64v>("y_rot"), arg<double>("low"),
        arg<double>("high"), arg<F32m>("g_rot_chunk"), arg<uint64_t>("max_iter", 50), arg<double>("tol", 1e-2),
        arg<uint64_t>("threads", 0), opt<double>("nullml")),
    [](F64v s, F64m xcov, F64v y_rot, double low, double high, F32m g, uint64_t max_iter, double tol,
       uint64_t threads, std::optional<double> nullml) {
      // threads and nullml come last in this braced list, matching their place in the Python
      // signature.
      return lmm::lmm_reml_chunk_f32({s, xcov, y_rot, low, high, g, max_iter, tol, threads, nullml});
    });

// Tests every row of a rotated chunk at one fixed log10_lbd instead of searching between low and
// high.
const auto kLmmAssocChunk = function(
    sig("lmm_assoc_chunk_f32", arg<F64v>("s"), arg<F64m>("xcov"), arg<F64v>("y_rot"), arg<double>("log10_lbd"),
        arg<F32m>("g_rot_chunk"), arg<uint64_t>("threads", 0), opt<double>("nullml")),
    [](F64v s, F64m xcov, F64v y_rot, double log10_lbd, F32m g, uint64_t threads, std::optional<double> nullml) {
      return lmm::lmm_assoc_chunk_f32({s, xcov, y_rot, log10_lbd, g, threads, nullml});
    });

// Like lmm_reml_chunk_f32, but takes raw snp_chunk rows with u_t and rotates them inside the body,
// rotate_block_rows (default 256) rows at a time.
const auto kLmmRemlChunkFromSnp = function(
    sig("lmm_reml_chunk_from_snp_f32", arg<F64v>("s"), arg<F64m>("xcov"), arg<F64v>("y_rot"), arg<double>("low"),
        arg<double>("high"), arg<F32m>("snp_chunk"), arg<F32m>("u_t"), arg<uint64_t>("max_iter", 50),
        arg<double>("tol", 1e-2), arg<uint64_t>("threads", 0), opt<double>("nullml"),
        arg<uint64_t>("rotate_block_rows", 256)),
    [](F64v s, F64m xcov, F64v y_rot, double low, double high, F32m snp, F32m u_t, uint64_t max_iter, double tol,
       uint64_t threads, std::optional<double> nullml, uint64_t block) {
      return lmm::lmm_reml_chunk_from_snp_f32(
          {s, xcov, y_rot, low, high, snp, u_t, max_iter, tol, threads, nullml, block});
    });

// The fixed-ratio counterpart of the entry above; its rotate_block_rows defaults to 512, not 256.
const auto kLmmAssocChunkFromSnp = function(
    sig("lmm_assoc_chunk_from_snp_f32", arg<F64v>("s"), arg<F64m>("xcov"), arg<F64v>("y_rot"),
        arg<double>("log10_lbd"), arg<F32m>("snp_chunk"), arg<F32m>("u_t"), arg<uint64_t>("threads", 0),
        opt<double>("nullml"), arg<uint64_t>("rotate_block_rows", 512)),
    [](F64v s, F64m xcov, F64v y_rot, double log10_lbd, F32m snp, F32m u_t, uint64_t threads,
       std::optional<double> nullml, uint64_t block) {
      return lmm::lmm_assoc_chunk_from_snp_f32({s, xcov, y_rot, log10_lbd, snp, u_t, threads, nullml, block});
    });

// Rotates the covariates x and the trait y by the float32 u_t and returns float64 results.
const auto kLmmRotate =
    function(sig("lmm_rotate_x_y_with_ut_f64", arg<F32m>("u_t"), arg<F64m>("x"), arg<F64v>("y"),
                 arg<uint64_t>("threads", 0)),
             [](F32m u_t, F64m x, F64v y, uint64_t threads) {
               return lmm::lmm_rotate_x_y_with_ut_f64({u_t, x, y, threads});
             })
        .hold_gil();

}  // namespace

// Each export binds one Python-facing symbol to one of the seven function objects above; an entry
// missing here would not be exported.
KP_EXPORT_FUNCTION(fn_lmm_reml_null_f32, kLmmRemlNull);
KP_EXPORT_FUNCTION(fn_ml_loglike_null_f32, kMlLoglikeNull);
KP_EXPORT_FUNCTION(fn_lmm_reml_chunk_f32, kLmmRemlChunk);
KP_EXPORT_FUNCTION(fn_lmm_assoc_chunk_f32, kLmmAssocChunk);
KP_EXPORT_FUNCTION(fn_lmm_reml_chunk_from_snp_f32, kLmmRemlChunkFromSnp);
KP_EXPORT_FUNCTION(fn_lmm_assoc_chunk_from_snp_f32, kLmmAssocChunkFromSnp);
KP_EXPORT_FUNCTION(fn_lmm_rotate_x_y_with_ut_f64, kLmmRotate);

}  // namespace kp::py
