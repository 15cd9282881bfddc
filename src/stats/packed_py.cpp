// Python entries of the packed-matrix kernels: products with per-sample
// vectors, cross-relationship times alpha, row flip masks, row decoding and
// signed feature hashing.
#include "py/bind.hpp"
#include "stats/packed.hpp"

namespace kp::py {
namespace {

using packed::HashSettings;
using packed::PackedArgs;

// The signed-hash bodies: an exception raised by the progress callback (or by
// a signal handler other than Ctrl+C's) ends the call with RuntimeError
// "TypeName: text"; a Ctrl+C stays KeyboardInterrupt.
template <class F>
auto callback_errors_to_runtime(F&& body) {
  // The body runs inside the try; only PythonErrorPending is translated, and any other exception
  // passes through unchanged.
  try {
    return body();
  } catch (const PythonErrorPending&) {
    std::string text;
    {
      // The pending Python error can be inspected only while the interpreter lock is held, so the
      // lock is reacquired for this block alone.
      GilReacquire lock;
      // The bare throw rethrows the original PythonErrorPending. This keeps a KeyboardInterrupt,
      // or a marker with no Python error set, as it was.
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;
      // The text is taken while the lock is held, and the Error below is thrown only after
      // GilReacquire has gone out of scope.
      text = take_python_error_text();
    }
    // The Error of kind Runtime carries the formatted text of the Python exception that was
    // pending.
    throw Error(ErrKind::Runtime, text);
  }
}

// The three hashing entries share this helper, so each fills HashSettings the same way. Every
// argument is copied as given, and nothing is checked here.
HashSettings hash_settings(uint64_t n_buckets, uint64_t seed, std::optional<ArrayRef<float, 1>> row_missing,
                           float min_maf, float max_missing, bool standardize, uint64_t threads, Callable cb,
                           uint64_t every) {
  HashSettings h;
  h.n_buckets = n_buckets;
  h.seed = seed;
  h.row_missing = row_missing;
  h.min_maf = min_maf;
  h.max_missing = max_missing;
  h.standardize = standardize;
  h.threads = threads;
  h.progress_callback = cb;
  h.progress_every = every;
  return h;
}

// Each entry pairs a signature, whose names and defaults are the Python keywords, with a lambda
// taking the arguments in the same order. This one and kDecodeRows are the only entries marked
// hold_gil.
const auto kRowFlipMask = function(sig("bed_packed_row_flip_mask", arg<ArrayRef<uint8_t, 2>>("packed"),
                                       arg<uint64_t>("n_samples")),
                                   [](ArrayRef<uint8_t, 2> packed, uint64_t n_samples) {
                                     return packed::row_flip_mask_run(packed, n_samples);
                                   })
                              .hold_gil();

// row_indices is required, and sample_indices is optional and reaches decode_rows_run as a
// std::optional.
const auto kDecodeRows =
    function(sig("bed_packed_decode_rows_f32", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
                 arg<ArrayRef<int64_t, 1>>("row_indices"), arg<ArrayRef<bool, 1>>("row_flip"),
                 arg<ArrayRef<float, 1>>("row_maf"), opt<ArrayRef<int64_t, 1>>("sample_indices")),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<int64_t, 1> rows, ArrayRef<bool, 1> flip,
                ArrayRef<float, 1> maf, std::optional<ArrayRef<int64_t, 1>> samples) {
               // PackedArgs groups packed, n_samples, row_flip and row_maf in that order; every
               // entry below builds it the same way.
               return packed::decode_rows_run(PackedArgs{packed, n, flip, maf}, rows, samples);
             })
        .hold_gil();

const auto kDecodeStats =
    function(sig("bed_packed_decode_stats_f64", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
                 arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
                 arg<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("threads", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                ArrayRef<int64_t, 1> samples, uint64_t threads) {
               // The three arrays are moved into the tuple as x, row_sum and row_sumsq, the same
               // order decode_stats_result uses.
               packed::DecodeStats r = packed::decode_stats_run(PackedArgs{packed, n, flip, maf}, samples, threads);
               return std::make_tuple(std::move(r.x), std::move(r.row_sum), std::move(r.row_sumsq));
             });

// The defaults are min_maf 0, max_missing 1, standardize true, threads 0 and progress_every 0. The
// seed default is a fixed constant, so calls that omit seed all hash with the same seed.
const auto kSignedHash =
    function(sig("bed_packed_signed_hash_f32", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
                 arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"), arg<uint64_t>("n_buckets"),
                 arg<uint64_t>("seed", 20260428), opt<ArrayRef<int64_t, 1>>("sample_indices"),
                 opt<ArrayRef<float, 1>>("row_missing"), arg<float>("min_maf", 0.0), arg<float>("max_missing", 1.0),
                 arg<bool>("standardize", true), arg<uint64_t>("threads", 0), opt<Callable>("progress_callback"),
                 arg<uint64_t>("progress_every", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                uint64_t n_buckets, uint64_t seed, std::optional<ArrayRef<int64_t, 1>> samples,
                std::optional<ArrayRef<float, 1>> row_missing, float min_maf, float max_missing, bool standardize,
                uint64_t threads, Callable cb, uint64_t every) {
               // The kernel runs inside this wrapper, so an exception raised by progress_callback
               // during hashing surfaces as RuntimeError.
               return callback_errors_to_runtime([&] {
                 packed::SignedHash r = packed::signed_hash_run(
                     PackedArgs{packed, n, flip, maf}, samples,
                     hash_settings(n_buckets, seed, row_missing, min_maf, max_missing, standardize, threads, cb, every));
                 // scale is widened to double, and retained is returned as the kernel gave it.
                 return std::make_tuple(std::move(r.z), static_cast<double>(r.scale), r.retained);
               });
             });

// Unlike kSignedHash, this entry requires a training list and y_train and has no general
// sample_indices. sample_block defaults to 1024.
const auto kSignedHashZtz =
    function(sig("bed_packed_signed_hash_ztz_stats_f64", arg<ArrayRef<uint8_t, 2>>("packed"),
                 arg<uint64_t>("n_samples"), arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
                 arg<uint64_t>("n_buckets"), arg<ArrayRef<int64_t, 1>>("train_sample_indices"),
                 arg<ArrayRef<double, 1>>("y_train"), arg<uint64_t>("seed", 20260428),
                 opt<ArrayRef<float, 1>>("row_missing"), arg<float>("min_maf", 0.0), arg<float>("max_missing", 1.0),
                 arg<bool>("standardize", true), arg<uint64_t>("threads", 0), arg<uint64_t>("sample_block", 1024),
                 opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                uint64_t n_buckets, ArrayRef<int64_t, 1> train, ArrayRef<double, 1> y, uint64_t seed,
                std::optional<ArrayRef<float, 1>> row_missing, float min_maf, float max_missing, bool standardize,
                uint64_t threads, uint64_t sample_block, Callable cb, uint64_t every) {
               return callback_errors_to_runtime([&] {
                 // sample_block is passed beside the settings, not through HashSettings.
                 packed::HashZtz r = packed::signed_hash_ztz_run(
                     PackedArgs{packed, n, flip, maf}, train, y,
                     hash_settings(n_buckets, seed, row_missing, min_maf, max_missing, standardize, threads, cb, every),
                     sample_block);
                 // Six results are returned, in the order ztz, z_sum, z_sq_sum, zty, scale and
                 // retained.
                 return std::make_tuple(std::move(r.ztz), std::move(r.z_sum), std::move(r.z_sq_sum), std::move(r.zty),
                                        r.scale, r.retained);
               });
             });

// train_sample_indices is required and test_sample_indices is optional; bucket_block defaults to
// 64.
const auto kSignedHashKernels =
    function(sig("bed_packed_signed_hash_kernels_f64", arg<ArrayRef<uint8_t, 2>>("packed"),
                 arg<uint64_t>("n_samples"), arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
                 arg<uint64_t>("n_buckets"), arg<ArrayRef<int64_t, 1>>("train_sample_indices"),
                 opt<ArrayRef<int64_t, 1>>("test_sample_indices"), arg<uint64_t>("seed", 20260428),
                 opt<ArrayRef<float, 1>>("row_missing"), arg<float>("min_maf", 0.0), arg<float>("max_missing", 1.0),
                 arg<bool>("standardize", true), arg<uint64_t>("threads", 0), arg<uint64_t>("bucket_block", 64),
                 opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                uint64_t n_buckets, ArrayRef<int64_t, 1> train, std::optional<ArrayRef<int64_t, 1>> test,
                uint64_t seed, std::optional<ArrayRef<float, 1>> row_missing, float min_maf, float max_missing,
                bool standardize, uint64_t threads, uint64_t bucket_block, Callable cb, uint64_t every) {
               return callback_errors_to_runtime([&] {
                 // bucket_block is passed beside the settings, like sample_block in the ZtZ entry.
                 packed::HashKernels r = packed::signed_hash_kernels_run(
                     PackedArgs{packed, n, flip, maf}, train, test,
                     hash_settings(n_buckets, seed, row_missing, min_maf, max_missing, standardize, threads, cb, every),
                     bucket_block);
                 return std::make_tuple(std::move(r.train_grm), std::move(r.test_train_grm), r.retained);
               });
             });

// This entry takes no callback and is not wrapped in callback_errors_to_runtime. block_rows
// defaults to 4096 and threads to 0.
const auto kCrossGrmAlpha =
    function(sig("cross_grm_times_alpha_packed_f64", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
                 arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
                 arg<ArrayRef<int64_t, 1>>("sample_indices"), arg<ArrayRef<double, 1>>("m_alpha"),
                 arg<ArrayRef<double, 1>>("m_mean"), arg<double>("alpha_sum"), arg<double>("mean_sq"),
                 arg<double>("mean_malpha"), arg<double>("m_var_sum"), arg<uint64_t>("block_rows", 4096),
                 arg<uint64_t>("threads", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                ArrayRef<int64_t, 1> samples, ArrayRef<double, 1> m_alpha, ArrayRef<double, 1> m_mean,
                double alpha_sum, double mean_sq, double mean_malpha, double m_var_sum, uint64_t block_rows,
                uint64_t threads) {
               // The four scalars go into CrossGrmScalars in the order alpha_sum, mean_sq,
               // mean_malpha, m_var_sum. The kernel refuses any non-finite one and an m_var_sum of
               // 0 or below.
               return packed::cross_grm_alpha_run(PackedArgs{packed, n, flip, maf}, samples, m_alpha, m_mean,
                                                  packed::CrossGrmScalars{alpha_sum, mean_sq, mean_malpha, m_var_sum},
                                                  block_rows, threads);
             });

const auto kMalpha =
    function(sig("packed_malpha_f64", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
                 arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
                 arg<ArrayRef<int64_t, 1>>("sample_indices"), arg<ArrayRef<double, 1>>("alpha"),
                 arg<uint64_t>("block_rows", 4096), arg<uint64_t>("threads", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                ArrayRef<int64_t, 1> samples, ArrayRef<double, 1> alpha, uint64_t block_rows, uint64_t threads) {
               // The plain entry has no mode, and its kernel decodes with the unclamped Raw
               // coding.
               return packed::packed_malpha_run(PackedArgs{packed, n, flip, maf}, samples, alpha, block_rows, threads);
             });

// mode defaults to "a", the additive coding. Any other string must be one of the names parse_mode
// accepts, in any letter case.
const auto kMalphaMode =
    function(sig("packed_malpha_mode_f64", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
                 arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
                 arg<ArrayRef<int64_t, 1>>("sample_indices"), arg<ArrayRef<double, 1>>("alpha"),
                 arg<std::string>("mode", "a"), arg<uint64_t>("block_rows", 4096), arg<uint64_t>("threads", 0)),
             [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
                ArrayRef<int64_t, 1> samples, ArrayRef<double, 1> alpha, std::string mode, uint64_t block_rows,
                uint64_t threads) {
               return packed::packed_malpha_mode_run(PackedArgs{packed, n, flip, maf}, samples, alpha, mode,
                                                     block_rows, threads);
             });

}  // namespace

// Each entry object is exported under a fn_ name matching the Python name in its signature.
KP_EXPORT_FUNCTION(fn_bed_packed_row_flip_mask, kRowFlipMask);
KP_EXPORT_FUNCTION(fn_bed_packed_decode_rows_f32, kDecodeRows);
KP_EXPORT_FUNCTION(fn_bed_packed_decode_stats_f64, kDecodeStats);
KP_EXPORT_FUNCTION(fn_bed_packed_signed_hash_f32, kSignedHash);
KP_EXPORT_FUNCTION(fn_bed_packed_signed_hash_ztz_stats_f64, kSignedHashZtz);
KP_EXPORT_FUNCTION(fn_bed_packed_signed_hash_kernels_f64, kSignedHashKernels);
KP_EXPORT_FUNCTION(fn_cross_grm_times_alpha_packed_f64, kCrossGrmAlpha);
KP_EXPORT_FUNCTION(fn_packed_malpha_f64, kMalpha);
KP_EXPORT_FUNCTION(fn_packed_malpha_mode_f64, kMalphaMode);

}  // namespace kp::py
