// Python entries of the PLINK-to-PLINK filters: bed_filter_stream_to_plink_vexo,
// bed_filter_to_plink_vexo, bed_mmap_filter_to_plink_vexo.
#include "io/gfreader/filter.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using SiteArg = std::tuple<std::string, int32_t>;
using RangeArg = std::tuple<std::string, int32_t, int32_t>;

// Builds a ChromRange from the tuple's three elements in order, so the Python (chrom, start, end)
// order must match ChromRange's member order.
gf::ChromRange chrom_range(const RangeArg& r) { return {std::get<0>(r), std::get<1>(r), std::get<2>(r)}; }

// Binding for the streamed filter: maf 0.0 and missing rate 1.0 are the defaults, and model and
// het_threshold passed as None arrive as empty optionals, so the library's own defaults apply
// (model None means "add").
const auto kFilterStream =
    function(sig("bed_filter_stream_to_plink_vexo", arg<std::string>("src_prefix"), arg<std::string>("out_prefix"),
                 arg<float>("maf_threshold", 0.0), arg<float>("max_missing_rate", 1.0), opt<std::string>("model"),
                 opt<float>("het_threshold")),
             [](std::string src, std::string out, float maf, float missing, std::optional<std::string> model,
                std::optional<float> het) {
               gf::BedStreamFilterCounts r = gf::bed_filter_stream_to_plink(std::move(src), std::move(out), maf,
                                                                            missing, model, het);
               return std::make_tuple(r.written, r.scanned, r.samples);
             });

// Every selection argument may be None, which leaves that member of BedFilterSelection unset.
// fill_missing is forwarded so that bed_filter_to_plink can refuse it with its own error.
const auto kFilter = function(
    sig("bed_filter_to_plink_vexo", arg<std::string>("src_prefix"), arg<std::string>("out_prefix"),
        arg<float>("maf_threshold", 0.0), arg<float>("max_missing_rate", 1.0), arg<bool>("fill_missing", false),
        opt<std::string>("model"), opt<float>("het_threshold"), opt<std::vector<std::string>>("sample_ids"),
        opt<std::vector<SiteArg>>("snp_sites"), opt<RangeArg>("bim_range"), opt<std::vector<std::string>>("chr_keys"),
        opt<int32_t>("bp_min"), opt<int32_t>("bp_max"), opt<std::vector<RangeArg>>("ranges")),
    [](std::string src, std::string out, float maf, float missing, bool fill, std::optional<std::string> model,
       std::optional<float> het, std::optional<std::vector<std::string>> sample_ids,
       std::optional<std::vector<SiteArg>> snp_sites, std::optional<RangeArg> bim_range,
       std::optional<std::vector<std::string>> chr_keys, std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
       std::optional<std::vector<RangeArg>> ranges) {
      gf::BedFilterSelection sel;
      sel.sample_ids = std::move(sample_ids);
      // The optional is engaged before the loop, so an empty Python list stays distinct from None.
      if (snp_sites) {
        sel.snp_sites.emplace();
        for (const auto& s : *snp_sites) sel.snp_sites->push_back({std::get<0>(s), std::get<1>(s)});
      }
      if (bim_range) sel.bim_range = chrom_range(*bim_range);
      sel.chr_keys = std::move(chr_keys);
      sel.bp_min = bp_min;
      sel.bp_max = bp_max;
      // Same engaged-before-filling step as for snp_sites: an empty ranges list must reach the
      // filter as an empty list, which selects no site, and not as None.
      if (ranges) {
        sel.ranges.emplace();
        for (const auto& r : *ranges) sel.ranges->push_back(chrom_range(r));
      }
      gf::BedFilterCounts r =
          gf::bed_filter_to_plink(std::move(src), std::move(out), maf, missing, fill, model, het, sel);
      // The second element is selected_sites, not a scanned count as in the other two bindings.
      return std::make_tuple(r.written, r.selected_sites, r.samples);
    });

// The het_threshold default of 0.0 keeps the heterozygosity band off, since the mmap filter
// applies it only when the threshold is above 0. A block_rows of 0 is treated as 1.
const auto kMmapFilter = function(
    sig("bed_mmap_filter_to_plink_vexo", arg<std::string>("src_prefix"), arg<std::string>("out_prefix"),
        arg<float>("maf_threshold", 0.0), arg<float>("max_missing_rate", 1.0), arg<float>("het_threshold", 0.0),
        arg<uint64_t>("block_rows", 8192), arg<bool>("parallel", true)),
    [](std::string src, std::string out, float maf, float missing, float het, uint64_t block_rows, bool parallel) {
      gf::BedMmapFilterCounts r =
          gf::bed_mmap_filter_to_plink(std::move(src), std::move(out), maf, missing, het, block_rows, parallel);
      // Four values, with the block count last.
      return std::make_tuple(r.written, r.scanned, r.samples, r.blocks);
    });

}  // namespace

// Each binding is exported under the Python name given in its sig.
KP_EXPORT_FUNCTION(fn_bed_filter_stream_to_plink_vexo, kFilterStream);
KP_EXPORT_FUNCTION(fn_bed_filter_to_plink_vexo, kFilter);
KP_EXPORT_FUNCTION(fn_bed_mmap_filter_to_plink_vexo, kMmapFilter);

}  // namespace kp::py
