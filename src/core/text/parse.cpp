// Strict number parsing: the whole text is the number, nothing around it.
#include <charconv>
#include <cmath>
#include <limits>

#include "core/text/text.hpp"

namespace kp::text {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class T>
std::optional<T> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  const uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if (neg) {
    if (mag > max_pos + 1) return std::nullopt;
    return static_cast<T>(-static_cast<int64_t>(mag - 1) - 1);
  }
  if (mag > max_pos) return std::nullopt;
  return static_cast<T>(mag);
}

}  // namespace

std::optional<int32_t> parse_i32(std::string_view s) { return parse_signed<int32_t>(s); }
std::optional<int64_t> parse_i64(std::string_view s) { return parse_signed<int64_t>(s); }

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  // Only words start with a letter; numbers need no lower-cased copy.
  const bool word = (s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z';
  const std::string low = word ? ascii_lower(s) : std::string();
  double v;
  if (word && (low == "inf" || low == "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (word && low == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits, at most one point, at least one digit, optional exponent. The
    // scan also gathers the significant digits (up to 19) and the power of
    // ten for the exact short form below.
    size_t i = 0, digits = 0, sig = 0;
    uint64_t mant = 0;
    int64_t scale = 0;  // value = mant * 10^(scale + exponent)
    auto take = [&](char c, bool fraction) {
      ++digits;
      if (sig == 0 && c == '0') {
        if (fraction) --scale;
        return;
      }
      if (sig < 19) {
        mant = mant * 10 + static_cast<uint64_t>(c - '0');
        if (fraction) --scale;
      } else if (!fraction) {
        ++scale;
      }
      ++sig;
    };
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') take(s[i++], false);
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') take(s[i++], true);
    }
    if (digits == 0) return std::nullopt;
    int64_t exponent = 0;
    bool exponent_small = true;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      bool eneg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
      size_t ed = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        else exponent_small = false;
        ++i, ++ed;
      }
      if (ed == 0) return std::nullopt;
      if (eneg) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;
    // Exact short form: at most 19 significant digits whose integer is below
    // 2^53 and a power of ten up to 22 are both exact doubles, so one
    // multiplication or division rounds once, as a full conversion does.
    static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const int64_t e10 = scale + exponent;
    if (exponent_small && sig <= 19 && mant <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      const double m = static_cast<double>(mant);
      v = e10 >= 0 ? m * kPow10[e10] : m / kPow10[-e10];
      return neg ? -v : v;
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, as the usual parsers do.
      bool big = false;
      size_t e = s.find_first_of("eE");
      if (e == std::string_view::npos || s[e + 1] != '-') big = true;
      v = big ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

std::optional<float> parse_f32(std::string_view s) {
  // Parse in single precision directly so that rounding happens once.
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto d = parse_f64(s);
  if (!d) return std::nullopt;
  if (!std::isfinite(*d)) return static_cast<float>(*d);
  float f;
  auto r = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) return static_cast<float>(*d);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return neg ? -f : f;
}

}  // namespace kp::text
