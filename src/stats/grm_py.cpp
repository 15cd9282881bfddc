// Python entries of the relationship-matrix functions.
#include "py/bind.hpp"
#include "stats/grm.hpp"
#include "stats/ld_errors_py.hpp"

namespace kp::grm {

// Packs the bound arguments into PackedArgs. The three packed entries share it, so its parameter
// order follows KP_GRM_PACKED_SIG.
PackedArgs packed_args(ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> row_flip,
                       ArrayRef<float, 1> row_maf, std::optional<ArrayRef<int64_t, 1>> sample_indices, uint64_t method,
                       uint64_t block_cols, uint64_t threads, Callable cb, uint64_t every) {
  PackedArgs a;
  a.packed = packed;
  a.n_samples = n_samples;
  a.row_flip = row_flip;
  a.row_maf = row_maf;
  a.sample_indices = sample_indices;
  a.method = method;
  a.block_cols = block_cols;
  a.threads = threads;
  a.progress_callback = cb;
  a.progress_every = every;
  return a;
}

// Builds StreamArgs for both stream entries. An absent window is passed on as empty, which makes
// grm_stream_bed_body open the .bed without windowing and allows the two-stage route.
StreamArgs stream_args(std::string prefix, uint64_t method, float maf, float miss, uint64_t bc, uint64_t th, Callable cb,
                       uint64_t every, std::optional<uint64_t> window) {
  StreamArgs a;
  a.prefix = std::move(prefix);
  a.method = method;
  a.maf_threshold = maf;
  a.max_missing_rate = miss;
  a.block_cols = bc;
  a.threads = th;
  a.progress_callback = cb;
  a.progress_every = every;
  a.mmap_window_mb = window;
  return a;
}

}  // namespace kp::grm

namespace kp::py {
using grm::packed_args;
using grm::stream_args;
namespace {

// Shared signature of the packed entries: method 1, block_cols 65536, threads 0 and progress_every
// 0 by default; sample_indices and the callback are optional.
#define KP_GRM_PACKED_SIG(name)                                                                                  \
  sig(name, arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"), arg<ArrayRef<bool, 1>>("row_flip"), \
      arg<ArrayRef<float, 1>>("row_maf"), opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("method", 1), \
      arg<uint64_t>("block_cols", 65536), arg<uint64_t>("threads", 0), opt<Callable>("progress_callback"),      \
      arg<uint64_t>("progress_every", 0))

// Returns only the matrix from the packed core.
const auto kGrmPackedF32 =
    function(KP_GRM_PACKED_SIG("grm_packed_f32"),
             [](ArrayRef<uint8_t, 2> p, uint64_t ns, ArrayRef<bool, 1> fl, ArrayRef<float, 1> maf,
                std::optional<ArrayRef<int64_t, 1>> idx, uint64_t method, uint64_t bc, uint64_t th, Callable cb,
                uint64_t every) {
               return grm::grm_packed_core_f32(packed_args(p, ns, fl, maf, idx, method, bc, th, cb, every));
             })
        .errors(ld::map_ld_error)
        .callback_errors_as_runtime();

// Returns a tuple of the float32 matrix, its row sums and the scale.
const auto kGrmPackedF32Stats =
    function(KP_GRM_PACKED_SIG("grm_packed_f32_with_stats"),
             [](ArrayRef<uint8_t, 2> p, uint64_t ns, ArrayRef<bool, 1> fl, ArrayRef<float, 1> maf,
                std::optional<ArrayRef<int64_t, 1>> idx, uint64_t method, uint64_t bc, uint64_t th, Callable cb,
                uint64_t every) {
               auto r = grm::grm_stats_core_f32(packed_args(p, ns, fl, maf, idx, method, bc, th, cb, every));
               return std::make_tuple(std::move(r.matrix), std::move(r.row_sums), r.scale);
             })
        .errors(ld::map_ld_error)
        .callback_errors_as_runtime();

// The same tuple as the float32 stats entry, from the float64 core.
const auto kGrmPackedF64Stats =
    function(KP_GRM_PACKED_SIG("grm_packed_f64_with_stats"),
             [](ArrayRef<uint8_t, 2> p, uint64_t ns, ArrayRef<bool, 1> fl, ArrayRef<float, 1> maf,
                std::optional<ArrayRef<int64_t, 1>> idx, uint64_t method, uint64_t bc, uint64_t th, Callable cb,
                uint64_t every) {
               auto r = grm::grm_stats_core_f64(packed_args(p, ns, fl, maf, idx, method, bc, th, cb, every));
               return std::make_tuple(std::move(r.matrix), std::move(r.row_sums), r.scale);
             })
        .errors(ld::map_ld_error)
        .callback_errors_as_runtime();

// Reads a PLINK prefix through the packed route. The defaults are MAF 0.02 and missing rate 0.05,
// and it returns the matrix with the counts of SNPs used and samples.
const auto kGrmPackedBedF32 =
    function(sig("grm_packed_bed_f32", arg<std::string>("prefix"), arg<uint64_t>("method", 1),
                 arg<float>("maf_threshold", 0.02, "0.02"), arg<float>("max_missing_rate", 0.05, "0.05"),
                 arg<uint64_t>("block_cols", 65536), arg<uint64_t>("threads", 0), opt<Callable>("progress_callback"),
                 arg<uint64_t>("progress_every", 0)),
             [](std::string prefix, uint64_t method, float maf, float miss, uint64_t bc, uint64_t th, Callable cb,
                uint64_t every) {
               auto r = grm::grm_packed_bed_body(prefix, method, maf, miss, bc, th, cb, every);
               return std::make_tuple(std::move(r.matrix), r.n_snps_used, r.n_samples);
             })
        .errors(ld::map_ld_error)
        .callback_errors_as_runtime();

// Streams the .bed directly. Thread count 0 means all processors and progress_every 0 means one
// report per block. Passing mmap_window_mb selects a windowed source, which turns off parallel
// decode, prestat and the two-stage route.
const auto kGrmStreamBedF32 =
    function(sig("grm_stream_bed_f32", arg<std::string>("prefix"), arg<uint64_t>("method", 1),
                 arg<float>("maf_threshold", 0.02, "0.02"), arg<float>("max_missing_rate", 0.05, "0.05"),
                 arg<uint64_t>("block_cols", 65536), arg<uint64_t>("threads", 0), opt<Callable>("progress_callback"),
                 arg<uint64_t>("progress_every", 0), opt<uint64_t>("mmap_window_mb")),
             [](std::string prefix, uint64_t method, float maf, float miss, uint64_t bc, uint64_t th, Callable cb,
                uint64_t every, std::optional<uint64_t> window) {
               auto r = grm::grm_stream_bed_body(stream_args(std::move(prefix), method, maf, miss, bc, th, cb, every,
                                                             window));
               return std::make_tuple(std::move(r.matrix), r.n_snps_used, r.n_samples);
             })
        .errors(ld::map_ld_error)
        .callback_errors_as_runtime();

// Passes the output path with the stream arguments and returns the counts of SNPs used and
// samples.
const auto kGrmStreamBedF32ToNpy =
    function(sig("grm_stream_bed_f32_to_npy", arg<std::string>("prefix"), arg<std::string>("out_npy_path"),
                 arg<uint64_t>("method", 1), arg<float>("maf_threshold", 0.02, "0.02"),
                 arg<float>("max_missing_rate", 0.05, "0.05"), arg<uint64_t>("block_cols", 65536),
                 arg<uint64_t>("threads", 0), opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0),
                 opt<uint64_t>("mmap_window_mb")),
             [](std::string prefix, std::string out, uint64_t method, float maf, float miss, uint64_t bc, uint64_t th,
                Callable cb, uint64_t every, std::optional<uint64_t> window) {
               return grm::grm_stream_bed_to_npy_body(
                   stream_args(std::move(prefix), method, maf, miss, bc, th, cb, every, window), out);
             })
        .errors(ld::map_ld_error)
        .callback_errors_as_runtime();

// Benchmark entry with a fixed default seed, 3 repeats and 1024-row batches. Unlike the other
// entries it has no error mapping and no callback setting.
const auto kGrmSimBenchF32 =
    function(sig("grm_sim_bench_f32", arg<uint64_t>("n_rows"), arg<uint64_t>("n_samples"),
                 arg<std::string>("mode", "threadsat_reduce", "..."), arg<uint64_t>("batch_rows", 1024),
                 arg<uint64_t>("threads", 0), arg<uint64_t>("repeats", 3),
                 arg<uint64_t>("seed", 1311768467463790320ull)),
             [](uint64_t n_rows, uint64_t n_samples, std::string mode, uint64_t batch_rows, uint64_t threads,
                uint64_t repeats, uint64_t seed) {
               auto r = grm::grm_sim_bench_body(n_rows, n_samples, mode, batch_rows, threads, repeats, seed);
               return std::make_tuple(r.best_seconds, r.gflops, r.trace, r.total, r.threads, r.mode);
             });

#undef KP_GRM_PACKED_SIG

}  // namespace

// Exports each entry under its fn_ name; the order of exports does not affect the entries.
KP_EXPORT_FUNCTION(fn_grm_sim_bench_f32, kGrmSimBenchF32);
KP_EXPORT_FUNCTION(fn_grm_packed_bed_f32, kGrmPackedBedF32);
KP_EXPORT_FUNCTION(fn_grm_stream_bed_f32, kGrmStreamBedF32);
KP_EXPORT_FUNCTION(fn_grm_stream_bed_f32_to_npy, kGrmStreamBedF32ToNpy);
KP_EXPORT_FUNCTION(fn_grm_packed_f32, kGrmPackedF32);
KP_EXPORT_FUNCTION(fn_grm_packed_f32_with_stats, kGrmPackedF32Stats);
KP_EXPORT_FUNCTION(fn_grm_packed_f64_with_stats, kGrmPackedF64Stats);

}  // namespace kp::py
