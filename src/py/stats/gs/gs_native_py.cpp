// Python entry of rrBLUP genomic prediction.
#include "py/stats/gs/gs_native_py.hpp"
#include "py/stats/packed/packed_py.hpp"

namespace kp::py {

// Declared in gs_native_py.hpp; gs_function installs it as the error mapper, so every entry built
// with gs_function in this file and in he_py.cpp reports failures through it, with
// ErrKind::Runtime passed as the third argument.
void gs_error_to_pyerr(const Error& e) { set_error(e.kind, e.what(), ErrKind::Runtime); }

namespace {

using R = gs::RrblupArgs;

// Moves the prediction arrays and beta into the tuple and copies the scalars; the ten positions
// are the order Python unpacks.
auto rrblup_tuple(gs::RrblupResult r) {
  return std::make_tuple(std::move(r.train_pred), std::move(r.test_pred), r.trainvar_h2, r.converged, r.iterations,
                         r.rel_residual, r.n_poly, r.h2_lambda, r.mean_diag, std::move(r.beta));
}

using M = gs::PackedMtmArgs;
using Q = gs::FarmcpuQArgs;
using G = gs::GblupArgs;

// Builds a twelve-value tuple, moving train_pred, test_pred, label and effect and copying the rest
// in this order.
auto gblup_tuple(gs::GblupResult r) {
  return std::make_tuple(std::move(r.train_pred), std::move(r.test_pred), r.h2, r.delta, r.ml_loglik, r.reml_loglik,
                         std::move(r.label), r.eig_seconds, r.n_rows, r.sigma_g2, r.sigma_e2, std::move(r.effect));
}

}  // namespace

// prefix, train_sample_indices and y_train are required; the prediction payload group comes after
// the progress group and compute_trainvar, and blas_threads is last.
KP_EXPORT(gs_function(sig<R>("rrblup_pcg_bed", KP_ARG(R, prefix), KP_ARG(R, train_sample_indices), KP_ARG(R, y_train),
                             KP_OPT(R, test_sample_indices), KP_OPT(R, train_pred_local_indices), KP_OPT(R, site_keep),
                             KP_DEF(R, lambda_value), KP_DEF(R, tol), KP_DEF(R, max_iter),
                             KP_DEF(R, block_rows), KP_DEF(R, std_eps), KP_DEF(R, threads),
                             progress_group<R>(), KP_DEF(R, compute_trainvar), prediction_payload_group<R>(),
                             KP_DEF(R, blas_threads)),
                      [](const R& in) { return rrblup_tuple(gs::rrblup_pcg_run(in)); }));

// Unlike rrblup_pcg_bed, this signature has no progress group and no prediction payload group.
KP_EXPORT(gs_function(sig<G>("gblup_reml_packed_bed", KP_ARG(G, prefix), KP_ARG(G, train_sample_indices),
                             KP_ARG(G, y_train), KP_OPT(G, test_sample_indices), KP_OPT(G, train_pred_local_indices),
                             KP_OPT(G, site_keep), KP_DEF(G, g_eps), KP_DEF(G, low), KP_DEF(G, high),
                             KP_DEF(G, max_iter), KP_DEF(G, tol), KP_DEF(G, block_rows),
                             KP_DEF(G, threads), KP_DEF(G, return_variance_components),
                             KP_DEF(G, estimate_only), KP_DEF(G, return_effect)),
                      [](const G& in) { return gblup_tuple(gs::gblup_reml_run(in)); }));
// dense_missing_share is declared with KP_FIXED rather than KP_DEF; the body is bound without an
// adapter.
KP_EXPORT(gs_function(sig<M>("packed_mtm_f64", packed_group<M>(), KP_OPT(M, sample_indices),
                             KP_DEF(M, block_rows), KP_DEF(M, threads), progress_group<M>(),
                             KP_FIXED(M, dense_missing_share)),
                      &gs::packed_mtm_run));
// qdim is required and comes right after the packed group.
KP_EXPORT(gs_function(sig<Q>("farmcpu_q_packed_grm_pca_f32", packed_group<Q>(), KP_ARG(Q, qdim),
                             KP_OPT(Q, sample_indices), KP_DEF(Q, method), KP_DEF(Q, block_cols),
                             KP_DEF(Q, threads), progress_group<Q>()),
                      [](const Q& in) {
                        gs::FarmcpuQResult r = gs::farmcpu_q_grm_pca_run(in);
                        // Returns (grm, q, label, seconds), with the arrays and label moved.
                        return std::make_tuple(std::move(r.grm), std::move(r.q), std::move(r.label), r.seconds);
                      }));

}  // namespace kp::py
