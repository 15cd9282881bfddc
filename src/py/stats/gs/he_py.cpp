// Python entry of Haseman-Elston heritability.
#include "py/stats/gs/gs_native_py.hpp"
#include "stats/gs/he.hpp"

namespace kp::py {

namespace {

using H = he::HeArgs;

// Takes the fit by const reference, so every field is copied into the twelve-value tuple in the
// order Python unpacks.
auto he_tuple(const he::HeFit& f) {
  return std::make_tuple(f.sigma_g2, f.sigma_e2, f.h2, f.converged, f.iterations, f.rel_residual, f.n_effective_snps,
                         f.trace_pkp2_raw, f.ypkpy, f.ypy, f.delta, f.trace_pkp2);
}

}  // namespace

// Failures go through gs_error_to_pyerr via gs_function; the optional x_cov comes after the
// prediction payload group, and blas_threads is last.
KP_EXPORT(gs_function(sig<H>("he_pcg_bed", KP_ARG(H, prefix), KP_ARG(H, train_sample_indices), KP_ARG(H, y_train),
                             KP_OPT(H, site_keep), KP_DEF(H, trace_samples), KP_DEF(H, trace_probe_batch),
                             KP_DEF(H, tol), KP_DEF(H, max_iter), KP_DEF(H, block_rows),
                             KP_DEF(H, std_eps), KP_DEF(H, use_train_maf),
                             KP_DEF(H, exact_trace_debug), KP_DEF(H, exact_trace_max_n),
                             KP_DEF(H, threads), KP_DEF(H, seed), prediction_payload_group<H>(),
                             KP_OPT(H, x_cov), KP_DEF(H, blas_threads)),
                      [](const H& in) { return he_tuple(he::he_pcg_run(in)); }));

}  // namespace kp::py
