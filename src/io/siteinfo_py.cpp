// SiteInfo: one genotype site as a read-only Python value.
#include "py/bind.hpp"

namespace kp::py {
namespace {

// The constructor takes the four fields in declaration order and stores them exactly as given.
const auto kSiteInfoNew = ctor<SiteRecord>(
    sig("SiteInfo", arg<std::string>("chrom"), arg<int32_t>("pos"), arg<std::string>("ref_allele"),
        arg<std::string>("alt_allele")),
    [](std::string chrom, int32_t pos, std::string ref, std::string alt) {
      return SiteRecord{std::move(chrom), pos, std::move(ref), std::move(alt)};
    });

}  // namespace

// Only getters are bound, so a SiteInfo's fields cannot be changed from Python once it is built.
KP_EXPORT_CLASS(cls_site_info, class_def<SiteRecord>("SiteInfo")
                                   .init<kSiteInfoNew>()
                                   .get<&SiteRecord::chrom>("chrom")
                                   .get<&SiteRecord::pos>("pos")
                                   .get<&SiteRecord::ref_allele>("ref_allele")
                                   .get<&SiteRecord::alt_allele>("alt_allele"));

}  // namespace kp::py
