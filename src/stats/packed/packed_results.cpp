// The packed kernels' results as the entries return them.
#include "stats/packed/packed.hpp"

namespace kp::packed {

// Each helper runs one kernel and moves its arrays into a tuple in a fixed field order, which is
// the order the caller unpacks them.
std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>> decode_stats_result(const DecodeStatsArgs& args) {
  DecodeStats r = decode_stats_run(args);
  return {std::move(r.x), std::move(r.row_sum), std::move(r.row_sumsq)};
}

std::tuple<OwnedArray<float>, double, uint64_t> signed_hash_result(const SignedHashArgs& args) {
  SignedHash r = signed_hash_run(args);
  // scale is cast to double for the tuple, and the retained count passes through unchanged.
  return {std::move(r.z), static_cast<double>(r.scale), r.retained};
}

std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, uint64_t>
signed_hash_ztz_result(const HashZtzArgs& args) {
  HashZtz r = signed_hash_ztz_run(args);
  return {std::move(r.ztz), std::move(r.z_sum), std::move(r.z_sq_sum), std::move(r.zty), r.scale, r.retained};
}

std::tuple<OwnedArray<double>, OwnedArray<double>, uint64_t> signed_hash_kernels_result(const HashKernelsArgs& args) {
  HashKernels r = signed_hash_kernels_run(args);
  return {std::move(r.train_grm), std::move(r.test_train_grm), r.retained};
}

}  // namespace kp::packed
