// Site selection arguments as they arrive from Python (plain tuples),
// converted to the reader's own types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "io/gfreader/gfreader.hpp"

namespace kp::gf {

// (chromosome, start, end) and (chromosome, position).
using RangeTuple = std::tuple<std::string, int32_t, int32_t>;
using SiteTuple = std::tuple<std::string, int32_t>;

inline std::optional<ChromRange> chrom_range(const std::optional<RangeTuple>& r) {
  if (!r) return std::nullopt;
  return ChromRange{std::get<0>(*r), std::get<1>(*r), std::get<2>(*r)};
}

inline std::optional<std::vector<ChromRange>> chrom_ranges(const std::optional<std::vector<RangeTuple>>& rs) {
  if (!rs) return std::nullopt;
  std::vector<ChromRange> out;
  for (const auto& r : *rs) out.push_back({std::get<0>(r), std::get<1>(r), std::get<2>(r)});
  return out;
}

inline std::optional<std::vector<ChromPos>> chrom_positions(const std::optional<std::vector<SiteTuple>>& ss) {
  if (!ss) return std::nullopt;
  std::vector<ChromPos> out;
  for (const auto& s : *ss) out.push_back({std::get<0>(s), std::get<1>(s)});
  return out;
}

}  // namespace kp::gf
