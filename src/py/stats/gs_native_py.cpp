// Python entry of rrBLUP genomic prediction.
#include "py/stats/gs_native_py.hpp"

namespace kp::py {

// gs_function installs this as the error mapper; ErrKind::Runtime is passed as the third argument
// to set_error.
void gs_error_to_pyerr(const Error& e) { set_error(e.kind, e.what(), ErrKind::Runtime); }

namespace {

using R = gs::RrblupArgs;

// Moves the prediction arrays and beta and copies the scalars into a ten-value tuple in Python's
// unpacking order.
auto rrblup_tuple(gs::RrblupResult r) {
  return std::make_tuple(std::move(r.train_pred), std::move(r.test_pred), r.trainvar_h2, r.converged, r.iterations,
                         r.rel_residual, r.n_poly, r.h2_lambda, r.mean_diag, std::move(r.beta));
}

}  // namespace

// Defaults: lambda_value 10000.0, tol 1e-4, max_iter 100, block_rows 4096, std_eps 1e-12, threads
// 0, blas_threads 0, compute_trainvar false.
KP_EXPORT_FUNCTION(
    fn_rrblup_pcg_bed,
    gs_function(sig<R>("rrblup_pcg_bed", arg<&R::prefix>("prefix"), arg<&R::train_sample_indices>("train_sample_indices"),
                       arg<&R::y_train>("y_train"), opt<&R::test_sample_indices>("test_sample_indices"),
                       opt<&R::train_pred_local_indices>("train_pred_local_indices"), opt<&R::site_keep>("site_keep"),
                       arg<&R::lambda_value>("lambda_value", 10000.0), arg<&R::tol>("tol", 1e-4),
                       arg<&R::max_iter>("max_iter", 100), arg<&R::block_rows>("block_rows", 4096),
                       arg<&R::std_eps>("std_eps", 1e-12), arg<&R::threads>("threads", 0),
                       progress_group<R>(), arg<&R::compute_trainvar>("compute_trainvar", false),
                       prediction_payload_group<R>(), arg<&R::blas_threads>("blas_threads", 0)),
                [](const R& in) { return rrblup_tuple(gs::rrblup_pcg_run(in)); }));

}  // namespace kp::py
