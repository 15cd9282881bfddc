// Python entries of rule evaluation and the rule scans by region groups and
// chromosome windows (bodies in stats/rulescan/rulescan.hpp). Each keeps the
// interpreter lock for the whole call. The bramblet_* functions raise
// ValueError for rejected argument values and response checks and
// RuntimeError for the rest; the beam_scan_* functions RuntimeError for every
// failure of their bodies. Argument conversion keeps its TypeError.
#include "py/bind.hpp"
#include "stats/rulescan/rulescan.hpp"

namespace kp::py {
namespace {

using rulescan::BinaryWindowScanArgs;
using rulescan::ContWindowScanArgs;
using rulescan::EvalRuleArgs;
using rulescan::ScanGroupsArgs;
using rulescan::ScanWindowsArgs;

// The mask goes back as bytes.
std::tuple<double, uint64_t, Bytes> eval_rule_bin(EvalRuleArgs a) {
  // This unpacks the score, the support count and the mask that rulescan::eval_rule_bin returns.
  auto [score, support, mask] = rulescan::eval_rule_bin(a);
  // The mask is moved into Bytes, so Python receives it as a bytes object next to two plain
  // numbers.
  return {score, support, Bytes{std::move(mask)}};
}

// Both beam_scan entries use this builder, so their parameters match: bin_path and y, then
// max_pick, beam_width, extension, an optional step and return_window_results. Unlike
// bramblet_scan_windows_bin, they take no response and no enforce_feature_exclusion.
template <class S>
auto window_scan_sig(const char* name) {
  return sig<S>(name, KP_ARG(S, bin_path), KP_ARG(S, y), KP_DEF(S, max_pick), KP_DEF(S, beam_width),
                KP_DEF(S, extension), KP_OPT(S, step), KP_DEF(S, return_window_results));
}


}  // namespace

// bin_path, y and snp_indices are required. response is the only argument with a default.
KP_EXPORT(function(sig<EvalRuleArgs>("bramblet_eval_rule_bin", KP_ARG(EvalRuleArgs, bin_path), KP_ARG(EvalRuleArgs, y),
                                     KP_ARG(EvalRuleArgs, snp_indices), KP_DEF(EvalRuleArgs, response)),
                   &eval_rule_bin)
              .hold_gil());

// groups is required and comes right after y_train. Every search setting after it has a declared
// default.
KP_EXPORT(function(sig<ScanGroupsArgs>("bramblet_scan_groups_bin", KP_ARG(ScanGroupsArgs, bin_path),
                                       KP_ARG(ScanGroupsArgs, y_train), KP_ARG(ScanGroupsArgs, groups),
                                       KP_DEF(ScanGroupsArgs, response), KP_DEF(ScanGroupsArgs, max_pick),
                                       KP_DEF(ScanGroupsArgs, beam_width),
                                       KP_DEF(ScanGroupsArgs, enforce_feature_exclusion)),
                   &rulescan::scan_groups_bin)
              .hold_gil());

// These are the same settings as the group scan, with extension and an optional step in place of
// groups. All but bin_path and y_train take defaults.
KP_EXPORT(function(sig<ScanWindowsArgs>("bramblet_scan_windows_bin", KP_ARG(ScanWindowsArgs, bin_path),
                                        KP_ARG(ScanWindowsArgs, y_train), KP_DEF(ScanWindowsArgs, response),
                                        KP_DEF(ScanWindowsArgs, max_pick), KP_DEF(ScanWindowsArgs, beam_width),
                                        KP_DEF(ScanWindowsArgs, extension), KP_OPT(ScanWindowsArgs, step),
                                        KP_DEF(ScanWindowsArgs, enforce_feature_exclusion)),
                   &rulescan::scan_windows_bin)
              .hold_gil());

// with_prose attaches the text below as the Python function's description. The work is done by
// rulescan::scan_windows_binary_mcc_bin with the lock held.
KP_EXPORT(function(window_scan_sig<BinaryWindowScanArgs>("beam_scan_windows_binary_mcc_bin"),
                   &rulescan::scan_windows_binary_mcc_bin)
              .hold_gil()
              .with_prose("Run MCC-based AND beam search over chromosome windows derived from site metadata.\n\n"
                          "Window construction and scanning stay in native code to avoid Python-side per-site "
                          "object conversion and per-window dispatch overhead.\n\n"
                          "Returns:\n"
                          "- selected indices on global BIN row space\n"
                          "- best score\n"
                          "- best window chrom/start/end and candidate count\n"
                          "- number of non-empty windows evaluated\n"
                          "- optional per-window summaries when `return_window_results=true`"));

// This uses the same signature builder as the binary scan, instantiated with ContWindowScanArgs,
// with its own body and description.
KP_EXPORT(function(window_scan_sig<ContWindowScanArgs>("beam_scan_windows_continuous_corr_bin"),
                   &rulescan::scan_windows_continuous_corr_bin)
              .hold_gil()
              .with_prose("Run abs-correlation-based AND beam search over chromosome windows.\n\n"
                          "Returns:\n"
                          "- selected indices on global BIN row space\n"
                          "- best score (abs corr)\n"
                          "- best window chrom/start/end and candidate count\n"
                          "- number of non-empty windows evaluated\n"
                          "- optional per-window summaries when `return_window_results=true`"));

}  // namespace kp::py
