// One genotype site as the file layer holds it; Python sees it as SiteInfo.
#pragma once

#include <cstdint>
#include <string>

namespace kp {

struct SiteRecord {
  std::string chrom;
  int32_t pos{0};
  std::string ref_allele;  // .bim column 5, the allele of code 00
  std::string alt_allele;  // .bim column 6, the allele dosages count
};

}  // namespace kp
