// convert_genotypes, merge_genotypes and their statistics classes
// PyConvertStats and PyMergeStats (bodies in io/gmerge/gmerge.hpp).
#include "io/gmerge/gmerge.hpp"
#include "py/bind.hpp"

namespace kp::py {

using gmerge::ConvertArgs;
using gmerge::ConvertStats;
using gmerge::MergeArgs;
using gmerge::MergeOutcome;
using gmerge::MergeStats;

// Turns a ConvertStats value into an instance of the Python class registered for that type by
// moving the value in.
template <>
struct ToPy<ConvertStats> {
  static PyObject* convert(ConvertStats s) { return wrap_instance(std::move(s)); }
};

// The statistics, after one RuntimeWarning for skipped sites whose chromosome
// and position had been written already.
template <>
struct ToPy<MergeOutcome> {
  // Only the stats reach Python. The skipped-site count appears only inside the warning text, for
  // example "merge_genotypes skipped 3 site record(s) …" when the count is 3.
  static PyObject* convert(MergeOutcome r) {
    if (r.skipped_written_sites > 0) {
      const std::string msg = "merge_genotypes skipped " + std::to_string(r.skipped_written_sites) +
                              " site record(s) whose chromosome and position were already written "
                              "(for example the further records of a split multi-allelic site)";
      // PyErr_WarnEx returns a negative value when the warning filters turn the warning into an
      // exception. Returning nullptr then raises that exception, and no stats object is returned.
      if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) < 0) return nullptr;
    }
    return wrap_instance(std::move(r.stats));
  }
};

namespace {

// input and out are required. out_fmt, progress_callback, sample_ids and sample_indices are None
// unless given, and the remaining parameters take their declared defaults.
const auto kConvert = sig<ConvertArgs>(
    "convert_genotypes", KP_ARG(ConvertArgs, input), KP_ARG(ConvertArgs, out), KP_OPT(ConvertArgs, out_fmt),
    KP_OPT(ConvertArgs, progress_callback), KP_DEF(ConvertArgs, progress_every), KP_DEF(ConvertArgs, threads),
    KP_DEF(ConvertArgs, snps_only), KP_DEF(ConvertArgs, maf), KP_DEF(ConvertArgs, geno),
    KP_DEF(ConvertArgs, impute), KP_DEF(ConvertArgs, model), KP_DEF(ConvertArgs, het),
    KP_OPT(ConvertArgs, sample_ids), KP_OPT(ConvertArgs, sample_indices));

// inputs and out are required, and out_fmt is optional. sample_prefix, maf and geno take their
// declared defaults.
const auto kMerge =
    sig<MergeArgs>("merge_genotypes", KP_ARG(MergeArgs, inputs), KP_ARG(MergeArgs, out), KP_OPT(MergeArgs, out_fmt),
                   KP_DEF(MergeArgs, sample_prefix), KP_DEF(MergeArgs, maf), KP_DEF(MergeArgs, geno));

// Builds a dict whose keys match the read-only getters of PyConvertStats one for one. take() hands
// the finished dict out as the method's result.
Ref convert_dict(ConvertStats& s) {
  Dict d;
  d.set("input", s.input).set("out_fmt", s.out_fmt).set("out", s.out).set("n_samples", s.n_samples);
  d.set("n_sites_seen", s.n_sites_seen).set("n_sites_written", s.n_sites_written);
  d.set("n_sites_dropped_multiallelic", s.n_sites_dropped_multiallelic);
  d.set("n_sites_dropped_non_snp", s.n_sites_dropped_non_snp);
  return d.take();
}

// Same pattern as convert_dict. The per-input fields and sample_counts go in as stored in
// MergeStats, one entry per input.
Ref merge_dict(MergeStats& s) {
  Dict d;
  d.set("n_inputs", s.n_inputs).set("out_fmt", s.out_fmt).set("out", s.out).set("sample_counts", s.sample_counts);
  d.set("n_samples_total", s.n_samples_total).set("n_sites_written", s.n_sites_written);
  d.set("n_sites_union_seen", s.n_sites_union_seen);
  d.set("n_sites_dropped_multiallelic", s.n_sites_dropped_multiallelic);
  d.set("n_sites_dropped_non_snp", s.n_sites_dropped_non_snp);
  d.set("n_sites_dropped_maf", s.n_sites_dropped_maf).set("n_sites_dropped_geno", s.n_sites_dropped_geno);
  d.set("per_input_present_sites", s.per_input_present_sites);
  d.set("per_input_unaligned_sites", s.per_input_unaligned_sites);
  d.set("per_input_absent_sites", s.per_input_absent_sites);
  return d.take();
}

// as_dict is the only method on either statistics class. Everything else is a read-only getter.
const auto kConvertDict = method<ConvertStats>(sig("as_dict"), &convert_dict);
const auto kMergeDict = method<MergeStats>(sig("as_dict"), &merge_dict);

}  // namespace

// The getter names are identical to the as_dict keys, so attribute access and the dict give the
// same fields.
KP_EXPORT_CLASS(cls_py_convert_stats,
                class_def<ConvertStats>("PyConvertStats")
                    .def<kConvertDict>()
                    .get<&ConvertStats::input>("input")
                    .get<&ConvertStats::out_fmt>("out_fmt")
                    .get<&ConvertStats::out>("out")
                    .get<&ConvertStats::n_samples>("n_samples")
                    .get<&ConvertStats::n_sites_seen>("n_sites_seen")
                    .get<&ConvertStats::n_sites_written>("n_sites_written")
                    .get<&ConvertStats::n_sites_dropped_multiallelic>("n_sites_dropped_multiallelic")
                    .get<&ConvertStats::n_sites_dropped_non_snp>("n_sites_dropped_non_snp"));
KP_EXPORT_CLASS(cls_py_merge_stats, class_def<MergeStats>("PyMergeStats")
                                        .def<kMergeDict>()
                                        .get<&MergeStats::n_inputs>("n_inputs")
                                        .get<&MergeStats::out_fmt>("out_fmt")
                                        .get<&MergeStats::out>("out")
                                        .get<&MergeStats::sample_counts>("sample_counts")
                                        .get<&MergeStats::n_samples_total>("n_samples_total")
                                        .get<&MergeStats::n_sites_written>("n_sites_written")
                                        .get<&MergeStats::n_sites_union_seen>("n_sites_union_seen")
                                        .get<&MergeStats::n_sites_dropped_multiallelic>("n_sites_dropped_multiallelic")
                                        .get<&MergeStats::n_sites_dropped_non_snp>("n_sites_dropped_non_snp")
                                        .get<&MergeStats::n_sites_dropped_maf>("n_sites_dropped_maf")
                                        .get<&MergeStats::n_sites_dropped_geno>("n_sites_dropped_geno")
                                        .get<&MergeStats::per_input_present_sites>("per_input_present_sites")
                                        .get<&MergeStats::per_input_unaligned_sites>("per_input_unaligned_sites")
                                        .get<&MergeStats::per_input_absent_sites>("per_input_absent_sites"));

// Both entries bind the gmerge functions directly, with no wrapping lambda and no hold_gil call.
KP_EXPORT(function(kConvert, &gmerge::convert_genotypes));
KP_EXPORT(function(kMerge, &gmerge::merge_genotypes));

}  // namespace kp::py
