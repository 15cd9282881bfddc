// Python entries of the packed bit-vector scores (bodies in
// stats/score/score.hpp). Each keeps the interpreter lock for the call; a
// body's failure is RuntimeError with its message, argument conversion keeps
// its TypeError.
#include "py/bind.hpp"
#include "stats/score/score.hpp"

namespace kp::py {
namespace {

using score::BinaryBatchArgs;
using score::BinaryScoreArgs;
using score::ContBatchArgs;
using score::ContScoreArgs;

// (y, bits, n_samples=None), the signature of every scorer.
template <class S>
auto score_sig(const char* name) {
  return sig<S>(name, fn_name<&S::fn>(), KP_ARG(S, y), KP_ARG(S, bits), KP_OPT(S, n_samples));
}

}  // namespace

KP_EXPORT(function(score_sig<BinaryScoreArgs>("score_binary_ba"), &score::score_binary_ba_body).hold_gil());
KP_EXPORT(function(score_sig<BinaryScoreArgs>("score_binary_mcc"), &score::score_binary_mcc_body).hold_gil());
KP_EXPORT(function(score_sig<BinaryBatchArgs>("score_binary_ba_mcc_batch"), &score::score_binary_ba_mcc_batch_body)
              .hold_gil());
KP_EXPORT(function(score_sig<ContScoreArgs>("score_cont_mean_diff"), &score::score_cont_mean_diff_body).hold_gil());
KP_EXPORT(function(score_sig<ContScoreArgs>("score_cont_corr"), &score::score_cont_corr_body).hold_gil());
KP_EXPORT(function(score_sig<ContBatchArgs>("score_cont_mean_diff_corr_batch"),
                   &score::score_cont_mean_diff_corr_batch_body)
              .hold_gil());

}  // namespace kp::py
