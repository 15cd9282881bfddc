// Python entries of the AND-rule beam searches on a rule-input file (bodies in
// stats/beam/beam.hpp). Each keeps the interpreter lock for the call; a
// body's failure is RuntimeError with its message, argument conversion keeps
// its TypeError.
#include "py/bind.hpp"
#include "stats/beam/beam.hpp"

namespace kp::py {
namespace {

using beam::BinSearchArgs;
using beam::BinSearchContArgs;
using beam::BinSearchContIndicesArgs;
using beam::BinSearchIndicesArgs;

template <class S>
auto all_rows_sig(const char* name) {
  // The whole-file searches take bin_path and y, both required, then max_pick and beam_width,
  // which have defaults.
  return sig<S>(name, KP_ARG(S, bin_path), KP_ARG(S, y), KP_DEF(S, max_pick), KP_DEF(S, beam_width));
}
template <class S>
auto indices_sig(const char* name) {
  // The index form inserts snp_indices as a required third argument, between y and the defaulted
  // max_pick and beam_width.
  return sig<S>(name, KP_ARG(S, bin_path), KP_ARG(S, y), KP_ARG(S, snp_indices), KP_DEF(S, max_pick),
                KP_DEF(S, beam_width));
}

}  // namespace

// with_prose sets the Python-side description of the entry, including the returned pair.
KP_EXPORT(function(all_rows_sig<BinSearchArgs>("beam_search_and_binary_mcc_bin"),
                   &beam::beam_search_and_binary_mcc_bin)
              .hold_gil()
              .with_prose("Run MCC-based AND beam search directly on KPBIN001 (`kp gformat` .bin) input.\n\n"
                          "Returns `(selected_indices, best_score)`."));
// Per its description, the returned indices are global row indices, not positions within
// snp_indices.
KP_EXPORT(function(indices_sig<BinSearchIndicesArgs>("beam_search_and_binary_mcc_bin_indices"),
                   &beam::beam_search_and_binary_mcc_bin_indices)
              .hold_gil()
              .with_prose("Run MCC-based AND beam search on selected row indices from KPBIN001 input.\n\n"
                          "Returns `(selected_indices_global, best_score)`."));
// The continuous search has the same signature as the binary one; only the body and the score
// differ.
KP_EXPORT(function(all_rows_sig<BinSearchContArgs>("beam_search_and_continuous_corr_bin"),
                   &beam::beam_search_and_continuous_corr_bin)
              .hold_gil()
              .with_prose("Run abs-correlation-based AND beam search directly on KPBIN001 (`kp gformat` .bin) "
                          "input.\n\nReturns `(selected_indices, best_score)`, where `best_score = "
                          "max(abs(corr(y, xcombine)))`."));
// This is the index form of the continuous search, registered the same way as the binary index
// form.
KP_EXPORT(function(indices_sig<BinSearchContIndicesArgs>("beam_search_and_continuous_corr_bin_indices"),
                   &beam::beam_search_and_continuous_corr_bin_indices)
              .hold_gil()
              .with_prose("Run abs-correlation-based AND beam search on selected row indices from KPBIN001 "
                          "input.\n\nReturns `(selected_indices_global, best_score)`."));

}  // namespace kp::py
