// Python entries of the rule-search input: preparation of the rule-input
// file and its cut by sample. Both keep the interpreter lock for the whole
// call. Rejected argument values raise ValueError, every other failure
// RuntimeError carrying the body's message; argument conversion keeps its
// TypeError.
#include "py/bind.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::py {

namespace {

using bramblet::PrepareInputBinArgs;
using bramblet::SubsetBinSamplesArgs;

}  // namespace

KP_EXPORT(function(sig<SubsetBinSamplesArgs>("bramblet_subset_bin_samples", KP_ARG(SubsetBinSamplesArgs, bin_path),
                                             KP_ARG(SubsetBinSamplesArgs, out_bin_path),
                                             KP_ARG(SubsetBinSamplesArgs, sample_indices)),
                   &bramblet::subset_bin_samples)
              .hold_gil());

KP_EXPORT(function(sig<PrepareInputBinArgs>(
                       "bramblet_prepare_input_bin", KP_ARG(PrepareInputBinArgs, input_path),
                       KP_ARG(PrepareInputBinArgs, out_bin_path), KP_DEF(PrepareInputBinArgs, input_kind),
                       KP_DEF(PrepareInputBinArgs, mode), KP_DEF(PrepareInputBinArgs, threads),
                       KP_DEF(PrepareInputBinArgs, maf), KP_DEF(PrepareInputBinArgs, geno),
                       KP_DEF(PrepareInputBinArgs, impute), KP_DEF(PrepareInputBinArgs, het),
                       KP_OPT(PrepareInputBinArgs, sample_ids), KP_OPT(PrepareInputBinArgs, sample_indices)),
                   &bramblet::prepare_input_bin)
              .hold_gil());

}  // namespace kp::py
