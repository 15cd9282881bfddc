// Python entry of rrBLUP genomic prediction.
#include "py/stats/gs/gs_native_py.hpp"
#include "py/stats/packed/packed_py.hpp"

namespace kp::py {

void gs_error_to_pyerr(const Error& e) { set_error(e.kind, e.what(), ErrKind::Runtime); }

namespace {

using R = gs::RrblupArgs;

auto rrblup_tuple(gs::RrblupResult r) {
  return std::make_tuple(std::move(r.train_pred), std::move(r.test_pred), r.trainvar_h2, r.converged, r.iterations,
                         r.rel_residual, r.n_poly, r.h2_lambda, r.mean_diag, std::move(r.beta));
}

using M = gs::PackedMtmArgs;
using Q = gs::FarmcpuQArgs;
using G = gs::GblupArgs;

auto gblup_tuple(gs::GblupResult r) {
  return std::make_tuple(std::move(r.train_pred), std::move(r.test_pred), r.h2, r.delta, r.ml_loglik, r.reml_loglik,
                         std::move(r.label), r.eig_seconds, r.n_rows, r.sigma_g2, r.sigma_e2, std::move(r.effect));
}

}  // namespace

KP_EXPORT(gs_function(sig<R>("rrblup_pcg_bed", KP_ARG(R, prefix), KP_ARG(R, train_sample_indices), KP_ARG(R, y_train),
                             KP_OPT(R, test_sample_indices), KP_OPT(R, train_pred_local_indices), KP_OPT(R, site_keep),
                             KP_ARG(R, lambda_value, 10000.0), KP_ARG(R, tol, 1e-4), KP_ARG(R, max_iter, 100),
                             KP_ARG(R, block_rows, 4096), KP_ARG(R, std_eps, 1e-12), KP_ARG(R, threads, 0),
                             progress_group<R>(), KP_ARG(R, compute_trainvar, false), prediction_payload_group<R>(),
                             KP_ARG(R, blas_threads, 0)),
                      [](const R& in) { return rrblup_tuple(gs::rrblup_pcg_run(in)); }));

KP_EXPORT(gs_function(sig<G>("gblup_reml_packed_bed", KP_ARG(G, prefix), KP_ARG(G, train_sample_indices),
                             KP_ARG(G, y_train), KP_OPT(G, test_sample_indices), KP_OPT(G, train_pred_local_indices),
                             KP_OPT(G, site_keep), KP_ARG(G, g_eps, 1e-8), KP_ARG(G, low, -6.0), KP_ARG(G, high, 6.0),
                             KP_ARG(G, max_iter, 50), KP_ARG(G, tol, 1e-4), KP_ARG(G, block_rows, 4096),
                             KP_ARG(G, threads, 0), KP_ARG(G, return_variance_components, false),
                             KP_ARG(G, estimate_only, false), KP_ARG(G, return_effect, false)),
                      [](const G& in) { return gblup_tuple(gs::gblup_reml_run(in)); }));
KP_EXPORT(gs_function(sig<M>("packed_mtm_f64", packed_group<M>(), KP_OPT(M, sample_indices),
                             KP_ARG(M, block_rows, 2048), KP_ARG(M, threads, 0), progress_group<M>()),
                      &gs::packed_mtm_run));
KP_EXPORT(gs_function(sig<Q>("farmcpu_q_packed_grm_pca_f32", packed_group<Q>(), KP_ARG(Q, qdim),
                             KP_OPT(Q, sample_indices), KP_ARG(Q, method, 1), KP_ARG(Q, block_cols, 2048),
                             KP_ARG(Q, threads, 0), progress_group<Q>()),
                      [](const Q& in) {
                        gs::FarmcpuQResult r = gs::farmcpu_q_grm_pca_run(in);
                        return std::make_tuple(std::move(r.grm), std::move(r.q), std::move(r.label), r.seconds);
                      }));

}  // namespace kp::py
