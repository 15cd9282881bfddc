// Test-only entries over the shared text helpers that take more than one
// value at a time: fixed-point text of many values at a chosen number of
// decimals, and full Unicode upper-casing.
#include <string>

#include "core/text/text.hpp"
#include "py/bind.hpp"

namespace kp::py::textfix {
namespace {

// The fixed-point text of every value, one per line.
std::string fixed_lines(ArrayRef<double, 1> values, int64_t decimals) {
  std::string out;
  for (const double v : values.to_vector()) {
    text::append_fixed(out, v, static_cast<int>(decimals));
    out.push_back('\n');
  }
  return out;
}

const auto kFixed = function(sig("textfix_fixed", arg<ArrayRef<double, 1>>("values"), arg<int64_t>("decimals")),
                             fixed_lines);
const auto kUpper = function(sig("textfix_upper", arg<std::string>("s")),
                             [](std::string s) { return text::utf8_upper(s); });

}  // namespace

KP_EXPORT_FUNCTION(textfix_fixed, kFixed);
KP_EXPORT_FUNCTION(textfix_upper, kUpper);

}  // namespace kp::py::textfix
