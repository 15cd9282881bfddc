// Python entries of the relationship-matrix functions. Failures map as
// RuntimeError unless the body names a kind (ValueError, TypeError, ...);
// Ctrl+C becomes KeyboardInterrupt, an exception of a progress callback
// RuntimeError "TypeName: text".
#include "py/bind.hpp"
#include "stats/grm/grm.hpp"
#include "py/stats/packed/packed_py.hpp"

namespace kp::py {
namespace {

using grm::PackedArgs;
using grm::StreamArgs;
using grm::StreamToNpyArgs;

// The relationship-matrix error mapper.
constexpr ErrorMapper map_grm_error = map_runtime;

// Every entry built here maps body failures through map_grm_error (equal to map_runtime) and turns
// an exception raised by a progress callback into RuntimeError.
template <class S, class B>
auto grm_function(Sig<S> s, B body) {
  return function(std::move(s), body).errors(map_grm_error).callback_errors_as_runtime();
}

// The packed routes' signature.
auto packed_sig(const char* name) {
  using P = PackedArgs;
  // Shared by the three packed routes; the settings after the packed group all have KP_DEF
  // defaults except the optional sample_indices.
  return sig<P>(name, packed_group<P>(), KP_OPT(P, sample_indices), KP_DEF(P, method), KP_DEF(P, block_cols),
                KP_DEF(P, threads), progress_group<P>());
}

// Moves matrix and row_sums into the tuple and copies scale, so Python receives (matrix, row_sums,
// scale).
template <class T>
auto with_stats(grm::GrmWithStats<T> r) {
  return std::make_tuple(std::move(r.matrix), std::move(r.row_sums), r.scale);
}
// Python receives (matrix, n_snps_used, n_samples) in that order.
auto file_result(grm::GrmFileResult r) { return std::make_tuple(std::move(r.matrix), r.n_snps_used, r.n_samples); }

// The file routes' parameters after the prefix (and the output path).
template <class S>
auto file_params() {
  // Shared by the three file routes, which add their own prefix (and output path) before it and
  // mmap_window_mb after it.
  return group(KP_DEF(S, method), threshold_group<S>(), KP_DEF(S, block_cols),
               KP_DEF(S, threads), progress_group<S>());
}

using N = StreamToNpyArgs;
using B = grm::SimBenchArgs;

}  // namespace

// Built with plain function rather than grm_function, so neither map_grm_error nor the
// callback-error rule is attached to it.
KP_EXPORT(function(sig<B>("grm_sim_bench_f32", KP_ARG(B, n_rows), KP_ARG(B, n_samples),
                          KP_DEF_QUIET(B, mode), KP_DEF(B, batch_rows),
                          KP_DEF(B, threads), KP_DEF(B, repeats), KP_DEF(B, seed)),
                   [](const B& in) {
                     // The benchmark's result struct is unpacked field by field into a tuple.
                     grm::SimBenchResult r = grm::grm_sim_bench_body(in);
                     // Six values in a fixed order: best_seconds, gflops, trace, total, threads,
                     // mode.
                     return std::make_tuple(r.best_seconds, r.gflops, r.trace, r.total, r.threads, r.mode);
                   }));
// Here mmap_window_mb is declared with KP_FIXED, whereas the two streaming routes accept it as an
// optional argument.
KP_EXPORT(grm_function(sig<StreamArgs>("grm_packed_bed_f32", KP_ARG(StreamArgs, prefix), file_params<StreamArgs>(),
                                       KP_FIXED(StreamArgs, mmap_window_mb)),
                       [](const StreamArgs& in) { return file_result(grm::grm_packed_bed_body(in)); }));
KP_EXPORT(grm_function(sig<StreamArgs>("grm_stream_bed_f32", KP_ARG(StreamArgs, prefix), file_params<StreamArgs>(),
                                       KP_OPT(StreamArgs, mmap_window_mb)),
                       [](const StreamArgs& in) { return file_result(grm::grm_stream_bed_body(in)); }));
// The body is passed directly, so its return value goes to Python without a tuple adapter.
KP_EXPORT(grm_function(sig<N>("grm_stream_bed_f32_to_npy", KP_ARG(N, prefix), KP_ARG(N, out_npy_path), file_params<N>(),
                              KP_OPT(N, mmap_window_mb)),
                       &grm::grm_stream_bed_to_npy_body));
KP_EXPORT(grm_function(packed_sig("grm_packed_f32"), &grm::grm_packed_core_f32));
// Same arguments as grm_packed_f32; the stats core's result is flattened by with_stats.
KP_EXPORT(grm_function(packed_sig("grm_packed_f32_with_stats"),
                       [](const PackedArgs& in) { return with_stats(grm::grm_stats_core_f32(in)); }));
// Identical to the f32 stats entry except that it calls the f64 core.
KP_EXPORT(grm_function(packed_sig("grm_packed_f64_with_stats"),
                       [](const PackedArgs& in) { return with_stats(grm::grm_stats_core_f64(in)); }));

}  // namespace kp::py
