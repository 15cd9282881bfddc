// Python entries of the packed-matrix kernels: products with per-sample
// vectors, cross-relationship times alpha, row flip masks, row decoding and
// signed feature hashing.
#include "py/bind.hpp"
#include "stats/packed/packed.hpp"
#include "py/stats/packed/packed_py.hpp"

namespace kp::py {
namespace {

using namespace packed;

// The signed-hash settings after the bucket count; the three hashes place
// their sample arguments differently.
template <class S>
auto hash_filters() {
  // row_missing may be left out entirely, while min_maf, max_missing, standardize and threads fall
  // back to their declared defaults. All three hash entries list these five in this one order, so
  // their keyword names and positions match.
  return group(KP_OPT(S, row_missing), KP_DEF(S, min_maf), KP_DEF(S, max_missing),
               KP_DEF(S, standardize), KP_DEF(S, threads));
}
// This is kept apart from hash_filters because each hash puts seed in a different place: after
// n_buckets in the f32 hash, after y_train in the ztz statistics, and after test_sample_indices in
// the kernels.
template <class S>
auto seed_arg() {
  return KP_DEF(S, seed);
}
// This pair closes the cross-relationship signature and both malpha signatures.
template <class S>
auto block_rows_threads() {
  return group(KP_DEF(S, block_rows), KP_DEF(S, threads));
}

using H = SignedHashArgs;
using Z = HashZtzArgs;
using K = HashKernelsArgs;
using C = CrossGrmArgs;
using M = MalphaArgs;
using D = DecodeRowsArgs;
using DS = DecodeStatsArgs;

// This auto function has two returns, and they must deduce one type, so sig<M> yields the same
// type whatever arguments follow. The two malpha entries differ only in how mode appears.
auto malpha_sig(const char* name, bool mode) {
  if (mode)
    return sig<M>(name, packed_group<M>(), KP_ARG(M, sample_indices), KP_ARG(M, alpha), KP_DEF(M, mode),
                  block_rows_threads<M>());
  // Without mode, the mode field is listed only through KP_FIXED, after block_rows and threads,
  // and not as a defaulted caller argument.
  return sig<M>(name, packed_group<M>(), KP_ARG(M, sample_indices), KP_ARG(M, alpha), block_rows_threads<M>(),
                KP_FIXED(M, mode));
}

}  // namespace

// There is no argument struct here, only a two-dimensional byte array and a sample count. They go
// to row_flip_mask_run with the lock held.
KP_EXPORT(function(sig("bed_packed_row_flip_mask", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples")),
                   &row_flip_mask_run)
              .hold_gil());
// The packed fields are listed one by one rather than through packed_group, and sample_indices is
// optional here.
KP_EXPORT(function(sig<D>("bed_packed_decode_rows_f32", KP_ARG(D, packed), KP_ARG(D, n_samples), KP_ARG(D, row_indices),
                          KP_ARG(D, row_flip), KP_ARG(D, row_maf), KP_OPT(D, sample_indices)),
                   &decode_rows_run)
              .hold_gil());
// Unlike the two entries above, this one does not ask for hold_gil.
KP_EXPORT(function(sig<DS>("bed_packed_decode_stats_f64", packed_group<DS>(), KP_ARG(DS, sample_indices),
                           KP_DEF(DS, threads)),
                   &decode_stats_result));
// The three hashes share callback_errors_as_runtime and progress_group. Only this one makes
// sample_indices optional.
KP_EXPORT(function(sig<H>("bed_packed_signed_hash_f32", packed_group<H>(), KP_ARG(H, n_buckets), seed_arg<H>(),
                          KP_OPT(H, sample_indices), hash_filters<H>(), progress_group<H>()),
                   &signed_hash_result)
              .callback_errors_as_runtime());
KP_EXPORT(function(sig<Z>("bed_packed_signed_hash_ztz_stats_f64", packed_group<Z>(), KP_ARG(Z, n_buckets),
                          KP_ARG(Z, train_sample_indices), KP_ARG(Z, y_train), seed_arg<Z>(), hash_filters<Z>(),
                          KP_DEF(Z, sample_block), progress_group<Z>()),
                   &signed_hash_ztz_result)
              .callback_errors_as_runtime());
// test_sample_indices may be omitted, and bucket_block takes its declared default.
KP_EXPORT(function(sig<K>("bed_packed_signed_hash_kernels_f64", packed_group<K>(), KP_ARG(K, n_buckets),
                          KP_ARG(K, train_sample_indices), KP_OPT(K, test_sample_indices), seed_arg<K>(),
                          hash_filters<K>(), KP_DEF(K, bucket_block), progress_group<K>()),
                   &signed_hash_kernels_result)
              .callback_errors_as_runtime());
KP_EXPORT(function(sig<C>("cross_grm_times_alpha_packed_f64", packed_group<C>(), KP_ARG(C, sample_indices),
                          KP_ARG(C, m_alpha), KP_ARG(C, m_mean), KP_ARG(C, alpha_sum), KP_ARG(C, mean_sq),
                          KP_ARG(C, mean_malpha), KP_ARG(C, m_var_sum), block_rows_threads<C>()),
                   &cross_grm_alpha_run));
KP_EXPORT(function(malpha_sig("packed_malpha_f64", false), &packed_malpha_run));
KP_EXPORT(function(malpha_sig("packed_malpha_mode_f64", true), &packed_malpha_mode_run));

}  // namespace kp::py
