// Python entry of Haseman-Elston heritability.
#include "py/stats/gs_native_py.hpp"
#include "stats/he.hpp"

namespace kp::py {

namespace {

using H = he::HeArgs;

// The tuple order is the Python return order. For example, index 2 is h2, index 3 is converged and
// index 11 is trace_pkp2. Reordering the fields here breaks callers that unpack by position.
auto he_tuple(const he::HeFit& f) {
  return std::make_tuple(f.sigma_g2, f.sigma_e2, f.h2, f.converged, f.iterations, f.rel_residual, f.n_effective_snps,
                         f.trace_pkp2_raw, f.ypkpy, f.ypy, f.delta, f.trace_pkp2);
}

}  // namespace

// site_keep and x_cov are opt, so both may be left out. Every other setting after y_train has a
// default; for example, tol is 1e-6 with at most 32 iterations. The seed default is a fixed
// number, so repeated calls with the same inputs use the same seed. The lambda runs the fit and
// turns it into the tuple above.
KP_EXPORT_FUNCTION(
    fn_he_pcg_bed,
    gs_function(sig<H>("he_pcg_bed", arg<&H::prefix>("prefix"), arg<&H::train_sample_indices>("train_sample_indices"),
                       arg<&H::y_train>("y_train"), opt<&H::site_keep>("site_keep"),
                       arg<&H::trace_samples>("trace_samples", 32), arg<&H::trace_probe_batch>("trace_probe_batch", 64),
                       arg<&H::tol>("tol", 1e-6), arg<&H::max_iter>("max_iter", 32),
                       arg<&H::block_rows>("block_rows", 4096), arg<&H::std_eps>("std_eps", 1e-12),
                       arg<&H::use_train_maf>("use_train_maf", true),
                       arg<&H::exact_trace_debug>("exact_trace_debug", false),
                       arg<&H::exact_trace_max_n>("exact_trace_max_n", 256), arg<&H::threads>("threads", 0),
                       arg<&H::seed>("seed", 20260512), prediction_payload_group<H>(), opt<&H::x_cov>("x_cov"),
                       arg<&H::blas_threads>("blas_threads", 0)),
                [](const H& in) { return he_tuple(he::he_pcg_run(in)); }));

}  // namespace kp::py
