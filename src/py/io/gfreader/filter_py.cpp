// Python entries of the PLINK-to-PLINK filters: bed_filter_stream_to_plink_vexo,
// bed_filter_to_plink_vexo, bed_mmap_filter_to_plink_vexo.
#include "io/gfreader/filter.hpp"
#include "py/io/gfreader/selection_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

// The arguments of the three filters (each takes the ones its declaration binds).
struct FilterIn : QualityThresholds, gf::BedFilterSelection {
  // The first two arguments of every filter route. paths() makes both required.
  std::string src_prefix, out_prefix;
  bool fill_missing{false};
  std::optional<std::string> model;
  std::optional<float> het_threshold;
  float het{0.0f};  // bed_mmap_filter_to_plink_vexo's het_threshold (not optional)
  // block_rows and parallel are passed only to bed_mmap_filter_to_plink. The other two routes fix
  // them through no_blocks().
  uint64_t block_rows{8192};
  bool parallel{true};
};
using F = FilterIn;

auto paths() { return group(KP_ARG(F, src_prefix), KP_ARG(F, out_prefix)); }
// The site and sample selection, for the routes that take none.
auto no_selection() {
  return group(KP_FIXED(F, sample_ids), KP_FIXED(F, snp_sites), KP_FIXED(F, bim_range), KP_FIXED(F, chr_keys),
               KP_FIXED(F, bp_min), KP_FIXED(F, bp_max), KP_FIXED(F, ranges));
}
// The mmap route's block parameters, for the routes that take none.
auto no_blocks() { return group(KP_FIXED(F, het), KP_FIXED(F, block_rows), KP_FIXED(F, parallel)); }

// Passes neither fill_missing nor any selection, and returns (written, scanned, samples). Its
// Python signature fixes every parameter it does not use.
auto filter_stream(const F& in) {
  gf::BedStreamFilterCounts r = gf::bed_filter_stream_to_plink(in.src_prefix, in.out_prefix, in.maf_threshold,
                                                               in.max_missing_rate, in.model, in.het_threshold);
  return std::make_tuple(r.written, r.scanned, r.samples);
}

// The only route that hands on a selection: `in` itself is passed as its BedFilterSelection base.
// Returns (written, selected_sites, samples).
auto filter(const F& in) {
  gf::BedFilterCounts r = gf::bed_filter_to_plink(in.src_prefix, in.out_prefix, in.maf_threshold, in.max_missing_rate,
                                                  in.fill_missing, in.model, in.het_threshold, in);
  return std::make_tuple(r.written, r.selected_sites, r.samples);
}

// Passes the plain float het rather than the optional het_threshold, and adds the block count as a
// fourth tuple element.
auto mmap_filter(const F& in) {
  gf::BedMmapFilterCounts r = gf::bed_mmap_filter_to_plink(in.src_prefix, in.out_prefix, in.maf_threshold,
                                                           in.max_missing_rate, in.het, in.block_rows, in.parallel);
  return std::make_tuple(r.written, r.scanned, r.samples, r.blocks);
}

}  // namespace

// The streaming entry takes only the paths, the thresholds and the model group. The fill flag, the
// block parameters and the selection are all fixed.
KP_EXPORT(function(sig<F>("bed_filter_stream_to_plink_vexo", paths(), threshold_group(), model_group<F>(),
                          KP_FIXED(F, fill_missing), no_blocks(), no_selection()),
                   filter_stream));
// fill_missing takes its default of false. chr_keys, bp_min, bp_max and ranges arrive through
// site_range_group.
KP_EXPORT(function(sig<F>("bed_filter_to_plink_vexo", paths(), threshold_group(),
                          KP_DEF(F, fill_missing), model_group<F>(), KP_OPT(F, sample_ids), KP_OPT(F, snp_sites),
                          KP_OPT(F, bim_range), site_range_group<F>(), no_blocks()),
                   filter));
// The member het is exposed under the Python name "het_threshold", while the optional
// het_threshold member and model are fixed. This way the Python keyword stays the same across
// routes, but this route takes a plain float defaulting to 0.
KP_EXPORT(function(sig<F>("bed_mmap_filter_to_plink_vexo", paths(), threshold_group(),
                          def<&F::het>("het_threshold"), KP_DEF(F, block_rows), KP_DEF(F, parallel),
                          KP_FIXED(F, fill_missing), KP_FIXED(F, model), KP_FIXED(F, het_threshold), no_selection()),
                   mmap_filter));

}  // namespace kp::py
