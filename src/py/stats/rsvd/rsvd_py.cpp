// Python entries of the randomized SVD. The in-memory products keep the
// interpreter lock for the whole call and run in the process-wide pool
// (Parallel(0)); rsvd_packed_subset releases it for its core and takes it
// back only for its Ctrl+C checks. Failures are RuntimeError (TypeError for a
// strided sample_indices, ValueError for an n_samples its packed rows cannot
// hold, KeyboardInterrupt for Ctrl+C).
#include "core/common.hpp"
#include "py/bind.hpp"
#include "stats/rsvd/rsvd.hpp"

namespace kp::py {
namespace {

namespace rs = kp::rsvd;

// The body run in the process-wide pool, the lock held throughout.
template <class S, class F>
auto pooled_function(Sig<S> s, F f) {
  return function(std::move(s), [f](const S& in) { return Parallel(0).run([&] { return f(in); }); }).hold_gil();
}

using Ao = rs::AOmegaIn;
using AoI = rs::AOmegaInplaceIn;
using AtI = rs::AtOmegaInplaceIn;
using Pw = rs::PowerStepIn;
using Ps = rs::PackedSubsetIn;
using St = rs::StreamIn;

// The arguments of both streaming functions.
auto stream_args() {
  return group(KP_ARG(St, genotype_path), KP_ARG(St, k), KP_DEF(St, seed), KP_DEF(St, power), KP_DEF(St, tol),
               KP_DEF(St, snps_only), KP_DEF(St, maf), KP_DEF(St, missing_rate), KP_OPT(St, delimiter),
               KP_DEF(St, mmap_window_mb));
}
auto stream_result(rs::StreamOut r) { return std::make_tuple(std::move(r.eigvals), std::move(r.eigvecs)); }

}  // namespace

KP_EXPORT(pooled_function(sig<Ao>("admx_multiply_at_omega", KP_ARG(Ao, g), KP_ARG(Ao, omega), KP_ARG(Ao, f)),
                          &rs::multiply_at_omega));
KP_EXPORT(pooled_function(sig<Ao>("admx_multiply_a_omega", KP_ARG(Ao, g), KP_ARG(Ao, omega), KP_ARG(Ao, f)),
                          &rs::multiply_a_omega));
KP_EXPORT(pooled_function(sig<AtI>("admx_multiply_at_omega_inplace", KP_ARG(AtI, g), KP_ARG(AtI, omega),
                                   KP_ARG(AtI, f), KP_ARG(AtI, out), KP_OPT(AtI, tile_cols)),
                          &rs::multiply_at_omega_inplace));
KP_EXPORT(pooled_function(sig<AoI>("admx_multiply_a_omega_inplace", KP_ARG(AoI, g), KP_ARG(AoI, omega),
                                   KP_ARG(AoI, f), KP_ARG(AoI, out)),
                          &rs::multiply_a_omega_inplace));
KP_EXPORT(pooled_function(sig<Pw>("admx_rsvd_power_step_inplace", KP_ARG(Pw, g), KP_ARG(Pw, omega), KP_ARG(Pw, f),
                                  KP_ARG(Pw, y_out), KP_ARG(Pw, g_small_out), KP_OPT(Pw, tile_cols)),
                          &rs::power_step_inplace));
KP_EXPORT(pooled_function(sig<St>("admx_rsvd_stream", stream_args()),
                          [](const St& in) { return stream_result(rs::rsvd_stream(in)); }));
KP_EXPORT(pooled_function(sig<St>("admx_rsvd_stream_sample", stream_args()),
                          [](const St& in) { return stream_result(rs::rsvd_stream_sample(in)); }));
KP_EXPORT(function(sig<Ps>("rsvd_packed_subset", KP_ARG(Ps, packed), KP_ARG(Ps, n_samples), KP_ARG(Ps, k),
                           KP_OPT(Ps, sample_indices), KP_DEF(Ps, seed), KP_DEF(Ps, power), KP_DEF(Ps, tol)),
                   [](const Ps& in) {
                     rs::PackedSubsetOut r = rs::packed_subset(in);
                     return std::make_tuple(std::move(r.eigvals), std::move(r.eigvecs), std::move(r.row_maf),
                                            std::move(r.row_flip));
                   }));

}  // namespace kp::py
