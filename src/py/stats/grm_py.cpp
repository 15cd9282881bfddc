// Python entries of the relationship-matrix functions. Failures map as
// RuntimeError unless the body names a kind (ValueError, TypeError, ...);
// Ctrl+C becomes KeyboardInterrupt, an exception of a progress callback
// RuntimeError "TypeName: text".
#include "py/bind.hpp"
#include "stats/grm.hpp"
#include "py/stats/packed_py.hpp"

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
  // Defaults: method 1, block_cols 65536, threads 0; sample_indices may be omitted or passed as
  // None.
  return sig<P>(name, packed_group<P>(), opt<&P::sample_indices>("sample_indices"), arg<&P::method>("method", 1),
                arg<&P::block_cols>("block_cols", 65536), arg<&P::threads>("threads", 0), progress_group<P>());
}

// Moves matrix and row_sums into the tuple and copies scale, giving Python (matrix, row_sums,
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
  // Defaults: method 1, block_cols 65536, threads 0; the threshold group is given 0.02 and 0.05 as
  // its two defaults.
  return group(arg<&S::method>("method", 1), threshold_group<S>(0.02, 0.05), arg<&S::block_cols>("block_cols", 65536),
               arg<&S::threads>("threads", 0), progress_group<S>());
}

using N = StreamToNpyArgs;
using B = grm::SimBenchArgs;

}  // namespace

// Built with plain function, not grm_function, so its failures skip map_grm_error and the
// callback-error rule; batch_rows defaults to 1024, repeats to 3 and threads to 0.
KP_EXPORT_FUNCTION(fn_grm_sim_bench_f32,
                   function(sig<B>("grm_sim_bench_f32", arg<&B::n_rows>("n_rows"), arg<&B::n_samples>("n_samples"),
                                   arg<&B::mode>("mode", "threadsat_reduce", "..."),
                                   arg<&B::batch_rows>("batch_rows", 1024), arg<&B::threads>("threads", 0),
                                   arg<&B::repeats>("repeats", 3), arg<&B::seed>("seed", 1311768467463790320ull)),
                            [](const B& in) {
                              // The benchmark's result struct is unpacked field by field.
                              grm::SimBenchResult r = grm::grm_sim_bench_body(in);
                              // The returned tuple order is best_seconds, gflops, trace, total,
                              // threads, mode.
                              return std::make_tuple(r.best_seconds, r.gflops, r.trace, r.total, r.threads, r.mode);
                            }));
// This route declares no mmap_window_mb parameter, unlike the two streaming routes below it.
KP_EXPORT_FUNCTION(fn_grm_packed_bed_f32,
                   grm_function(sig<StreamArgs>("grm_packed_bed_f32", arg<&StreamArgs::prefix>("prefix"),
                                                file_params<StreamArgs>()),
                                [](const StreamArgs& in) { return file_result(grm::grm_packed_bed_body(in)); }));
// Same as the packed-BED route, with an optional mmap_window_mb added after the file parameters.
KP_EXPORT_FUNCTION(fn_grm_stream_bed_f32,
                   grm_function(sig<StreamArgs>("grm_stream_bed_f32", arg<&StreamArgs::prefix>("prefix"),
                                                file_params<StreamArgs>(),
                                                opt<&StreamArgs::mmap_window_mb>("mmap_window_mb")),
                                [](const StreamArgs& in) { return file_result(grm::grm_stream_bed_body(in)); }));
// The output path comes right after the prefix; the body is bound directly, so its return value is
// converted as is.
KP_EXPORT_FUNCTION(fn_grm_stream_bed_f32_to_npy,
                   grm_function(sig<N>("grm_stream_bed_f32_to_npy", arg<&N::prefix>("prefix"),
                                       arg<&N::out_npy_path>("out_npy_path"), file_params<N>(),
                                       opt<&N::mmap_window_mb>("mmap_window_mb")),
                                &grm::grm_stream_bed_to_npy_body));
// The core is bound without an adapter, like the npy route.
KP_EXPORT_FUNCTION(fn_grm_packed_f32, grm_function(packed_sig("grm_packed_f32"), &grm::grm_packed_core_f32));
// The stats core's struct is flattened into a three-tuple by with_stats.
KP_EXPORT_FUNCTION(fn_grm_packed_f32_with_stats,
                   grm_function(packed_sig("grm_packed_f32_with_stats"),
                                [](const PackedArgs& in) { return with_stats(grm::grm_stats_core_f32(in)); }));
// Identical to the f32 stats entry except that it calls the f64 core.
KP_EXPORT_FUNCTION(fn_grm_packed_f64_with_stats,
                   grm_function(packed_sig("grm_packed_f64_with_stats"),
                                [](const PackedArgs& in) { return with_stats(grm::grm_stats_core_f64(in)); }));

}  // namespace kp::py
