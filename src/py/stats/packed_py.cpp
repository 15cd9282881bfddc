// Python entries of the packed-matrix kernels: products with per-sample
// vectors, cross-relationship times alpha, row flip masks, row decoding and
// signed feature hashing.
#include "py/bind.hpp"
#include "stats/packed.hpp"
#include "py/stats/packed_py.hpp"

namespace kp::py {
namespace {

using namespace packed;

// The signed-hash settings after the bucket count; the three hashes place
// their sample arguments differently.
template <class S>
auto hash_filters() {
  // row_missing may be omitted. The defaults are min_maf 0.0, max_missing 1.0, standardize true
  // and threads 0, and all three hash signatures list them in this order, so the keywords line up
  // across them.
  return group(opt<&S::row_missing>("row_missing"), arg<&S::min_maf>("min_maf", 0.0),
               arg<&S::max_missing>("max_missing", 1.0), arg<&S::standardize>("standardize", true),
               arg<&S::threads>("threads", 0));
}
// This is separate from hash_filters because each hash places seed elsewhere: after n_buckets in
// the f32 hash, after y_train in the ztz statistics, and after test_sample_indices in the kernels.
// All three share this one default.
template <class S>
auto seed_arg() {
  return arg<&S::seed>("seed", 20260428);
}
// block_rows defaults to 4096 and threads to 0. This pair closes the cross-relationship signature
// and both malpha signatures.
template <class S>
auto block_rows_threads() {
  return group(arg<&S::block_rows>("block_rows", 4096), arg<&S::threads>("threads", 0));
}

using H = SignedHashArgs;
using Z = HashZtzArgs;
using K = HashKernelsArgs;
using C = CrossGrmArgs;
using M = MalphaArgs;
using D = DecodeRowsArgs;
using DS = DecodeStatsArgs;

// The two returns of this auto function must deduce one type, so sig<M> gives the same type for
// either argument list.
auto malpha_sig(const char* name, bool mode) {
  // The mode entry takes mode with default "a", placed before block_rows and threads.
  if (mode)
    return sig<M>(name, packed_group<M>(), arg<&M::sample_indices>("sample_indices"), arg<&M::alpha>("alpha"),
                  arg<&M::mode>("mode", "a"), block_rows_threads<M>());
  // The plain entry has no mode argument at all.
  return sig<M>(name, packed_group<M>(), arg<&M::sample_indices>("sample_indices"), arg<&M::alpha>("alpha"),
                block_rows_threads<M>());
}

}  // namespace

// Each KP_EXPORT_FUNCTION names the registered object first. This entry takes no argument struct,
// only a two-dimensional byte array and a sample count, and it keeps the lock.
KP_EXPORT_FUNCTION(fn_bed_packed_row_flip_mask,
                   function(sig("bed_packed_row_flip_mask", arg<ArrayRef<uint8_t, 2>>("packed"),
                                arg<uint64_t>("n_samples")),
                            &row_flip_mask_run)
                       .hold_gil());
// The packed fields are listed one by one here rather than through packed_group. sample_indices
// comes last and may be omitted.
KP_EXPORT_FUNCTION(fn_bed_packed_decode_rows_f32,
                   function(sig<D>("bed_packed_decode_rows_f32", arg<&D::packed>("packed"),
                                   arg<&D::n_samples>("n_samples"), arg<&D::row_indices>("row_indices"),
                                   arg<&D::row_flip>("row_flip"), arg<&D::row_maf>("row_maf"),
                                   opt<&D::sample_indices>("sample_indices")),
                            &decode_rows_run)
                       .hold_gil());
// threads defaults to 0. No hold_gil is asked for, unlike the two entries above.
KP_EXPORT_FUNCTION(fn_bed_packed_decode_stats_f64,
                   function(sig<DS>("bed_packed_decode_stats_f64", packed_group<DS>(),
                                    arg<&DS::sample_indices>("sample_indices"), arg<&DS::threads>("threads", 0)),
                            &decode_stats_result));
// sample_indices is optional only in this hash. The ztz and kernel entries require
// train_sample_indices instead.
KP_EXPORT_FUNCTION(fn_bed_packed_signed_hash_f32,
                   function(sig<H>("bed_packed_signed_hash_f32", packed_group<H>(), arg<&H::n_buckets>("n_buckets"),
                                   seed_arg<H>(), opt<&H::sample_indices>("sample_indices"), hash_filters<H>(),
                                   progress_group<H>()),
                            &signed_hash_result)
                       .callback_errors_as_runtime());
// sample_block defaults to 1024 and comes after the hash filters, before the progress arguments.
KP_EXPORT_FUNCTION(fn_bed_packed_signed_hash_ztz_stats_f64,
                   function(sig<Z>("bed_packed_signed_hash_ztz_stats_f64", packed_group<Z>(),
                                   arg<&Z::n_buckets>("n_buckets"), arg<&Z::train_sample_indices>("train_sample_indices"),
                                   arg<&Z::y_train>("y_train"), seed_arg<Z>(), hash_filters<Z>(),
                                   arg<&Z::sample_block>("sample_block", 1024), progress_group<Z>()),
                            &signed_hash_ztz_result)
                       .callback_errors_as_runtime());
// test_sample_indices may be omitted, and bucket_block defaults to 64.
KP_EXPORT_FUNCTION(fn_bed_packed_signed_hash_kernels_f64,
                   function(sig<K>("bed_packed_signed_hash_kernels_f64", packed_group<K>(),
                                   arg<&K::n_buckets>("n_buckets"), arg<&K::train_sample_indices>("train_sample_indices"),
                                   opt<&K::test_sample_indices>("test_sample_indices"), seed_arg<K>(),
                                   hash_filters<K>(), arg<&K::bucket_block>("bucket_block", 64), progress_group<K>()),
                            &signed_hash_kernels_result)
                       .callback_errors_as_runtime());
// The caller supplies the six precomputed terms, m_alpha through m_var_sum, along with the packed
// group and the sample indices.
KP_EXPORT_FUNCTION(fn_cross_grm_times_alpha_packed_f64,
                   function(sig<C>("cross_grm_times_alpha_packed_f64", packed_group<C>(),
                                   arg<&C::sample_indices>("sample_indices"), arg<&C::m_alpha>("m_alpha"),
                                   arg<&C::m_mean>("m_mean"), arg<&C::alpha_sum>("alpha_sum"),
                                   arg<&C::mean_sq>("mean_sq"), arg<&C::mean_malpha>("mean_malpha"),
                                   arg<&C::m_var_sum>("m_var_sum"), block_rows_threads<C>()),
                            &cross_grm_alpha_run));
KP_EXPORT_FUNCTION(fn_packed_malpha_f64, function(malpha_sig("packed_malpha_f64", false), &packed_malpha_run));
KP_EXPORT_FUNCTION(fn_packed_malpha_mode_f64,
                   function(malpha_sig("packed_malpha_mode_f64", true), &packed_malpha_mode_run));

}  // namespace kp::py
