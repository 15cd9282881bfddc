// Python entry of Haseman-Elston heritability.
#include "py/stats/gs/gs_native_py.hpp"
#include "stats/gs/he.hpp"

namespace kp::py {

namespace {

using H = he::HeArgs;

auto he_tuple(const he::HeFit& f) {
  return std::make_tuple(f.sigma_g2, f.sigma_e2, f.h2, f.converged, f.iterations, f.rel_residual, f.n_effective_snps,
                         f.trace_pkp2_raw, f.ypkpy, f.ypy, f.delta, f.trace_pkp2);
}

}  // namespace

KP_EXPORT(gs_function(sig<H>("he_pcg_bed", KP_ARG(H, prefix), KP_ARG(H, train_sample_indices), KP_ARG(H, y_train),
                             KP_OPT(H, site_keep), KP_ARG(H, trace_samples, 32), KP_ARG(H, trace_probe_batch, 64),
                             KP_ARG(H, tol, 1e-6), KP_ARG(H, max_iter, 32), KP_ARG(H, block_rows, 4096),
                             KP_ARG(H, std_eps, 1e-12), KP_ARG(H, use_train_maf, true),
                             KP_ARG(H, exact_trace_debug, false), KP_ARG(H, exact_trace_max_n, 256),
                             KP_ARG(H, threads, 0), KP_ARG(H, seed, 20260512), prediction_payload_group<H>(),
                             KP_OPT(H, x_cov), KP_ARG(H, blas_threads, 0)),
                      [](const H& in) { return he_tuple(he::he_pcg_run(in)); }));

}  // namespace kp::py
