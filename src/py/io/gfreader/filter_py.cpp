// Python entries of the PLINK-to-PLINK filters: bed_filter_stream_to_plink_vexo,
// bed_filter_to_plink_vexo, bed_mmap_filter_to_plink_vexo.
#include "io/gfreader/filter.hpp"
#include "py/io/gfreader/selection_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

// The arguments of the three filters (each takes the ones its declaration binds).
struct FilterIn : QualityThresholds, gf::BedFilterSelection {
  std::string src_prefix, out_prefix;
  bool fill_missing;
  std::optional<std::string> model;
  std::optional<float> het_threshold;
  float het;  // bed_mmap_filter_to_plink_vexo's het_threshold (not optional)
  uint64_t block_rows;
  bool parallel;
};
using F = FilterIn;

auto paths() { return group(KP_ARG(F, src_prefix), KP_ARG(F, out_prefix)); }

auto filter_stream(const F& in) {
  gf::BedStreamFilterCounts r = gf::bed_filter_stream_to_plink(in.src_prefix, in.out_prefix, in.maf_threshold,
                                                               in.max_missing_rate, in.model, in.het_threshold);
  return std::make_tuple(r.written, r.scanned, r.samples);
}

auto filter(const F& in) {
  gf::BedFilterCounts r = gf::bed_filter_to_plink(in.src_prefix, in.out_prefix, in.maf_threshold, in.max_missing_rate,
                                                  in.fill_missing, in.model, in.het_threshold, in);
  return std::make_tuple(r.written, r.selected_sites, r.samples);
}

auto mmap_filter(const F& in) {
  gf::BedMmapFilterCounts r = gf::bed_mmap_filter_to_plink(in.src_prefix, in.out_prefix, in.maf_threshold,
                                                           in.max_missing_rate, in.het, in.block_rows, in.parallel);
  return std::make_tuple(r.written, r.scanned, r.samples, r.blocks);
}

}  // namespace

KP_EXPORT(function(sig<F>("bed_filter_stream_to_plink_vexo", paths(), threshold_group(0.0, 1.0), model_group<F>()),
                   filter_stream));
KP_EXPORT(function(sig<F>("bed_filter_to_plink_vexo", paths(), threshold_group(0.0, 1.0),
                          KP_ARG(F, fill_missing, false), model_group<F>(), KP_OPT(F, sample_ids), KP_OPT(F, snp_sites),
                          KP_OPT(F, bim_range), site_range_group<F>()),
                   filter));
KP_EXPORT(function(sig<F>("bed_mmap_filter_to_plink_vexo", paths(), threshold_group(0.0, 1.0),
                          arg<&F::het>("het_threshold", 0.0), KP_ARG(F, block_rows, 8192), KP_ARG(F, parallel, true)),
                   mmap_filter));

}  // namespace kp::py
