/*
 * Turns a response name into a ResponseKind and checks a y vector against it. Binary y becomes one
 * byte per value and fails at the first value that is non-finite or not exactly 0 or 1. Continuous
 * y is only scanned for non-finite values. Every failure is an Error of kind Value.
 */
#include "stats/bramblet/response.hpp"

#include <cmath>
#include <string>

#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::bramblet {

ResponseKind parse_response_kind(std::string_view text) {
  // Matching is exact after trimming and lower-casing, so " BIN " is accepted but "bina" fails.
  const std::string t = text::ascii_lower(text::trim(text));
  if (t == "b" || t == "bin" || t == "binary") return ResponseKind::Binary;
  if (t == "c" || t == "cont" || t == "continuous") return ResponseKind::Continuous;
  throw Error("response must be 'binary' or 'continuous'", ErrKind::Value);
}

std::vector<uint8_t> prepare_binary_y(std::span<const double> y) {
  std::vector<uint8_t> out(y.size());
  for (size_t i = 0; i < y.size(); ++i) {
    const double v = y[i];
    if (!std::isfinite(v))
      throw Error("binary y contains non-finite value at index " + std::to_string(i), ErrKind::Value);
    if (v == 0.0) {
      out[i] = 0;
    } else if (v == 1.0) {
      out[i] = 1;
    } else {
      throw Error("binary response requires y in {0,1}; got y[" + std::to_string(i) + "]=" + text::shortest_decimal(v),
                  ErrKind::Value);
    }
  }
  return out;
}

void check_continuous_y(std::span<const double> y) {
  for (size_t i = 0; i < y.size(); ++i)
    if (!std::isfinite(y[i]))
      throw Error("continuous y contains non-finite value at index " + std::to_string(i), ErrKind::Value);
}

}  // namespace kp::bramblet
