// The response of the rule search and the feature scores: its name, and the
// checks of y shared by rule evaluation, the scans and the feature scores.
// Python-free; failures are kp::Error of kind Value with the message the
// Python function raises.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kp::bramblet {

enum class ResponseKind { Binary, Continuous };

// Trimmed of Unicode white space, ASCII letters lower-cased; "b", "bin",
// "binary" or "c", "cont", "continuous". Anything else fails with
// "response must be 'binary' or 'continuous'".
ResponseKind parse_response_kind(std::string_view text);

// One byte 0/1 per value. The first bad value fails: non-finite with
// "binary y contains non-finite value at index <i>", any other value
// with "binary response requires y in {0,1}; got y[<i>]=<value>".
std::vector<uint8_t> prepare_binary_y(std::span<const double> y);

// The first non-finite value fails with
// "continuous y contains non-finite value at index <i>".
void check_continuous_y(std::span<const double> y);

}  // namespace kp::bramblet
