// Number text for files and tables.
#include <charconv>
#include <cmath>
#include <cstring>

#include "io/text/text.hpp"

namespace kp::text {
namespace {

// Writes "NaN", "inf" or "-inf" and returns true for a non-finite value; the sign of a NaN is not
// shown.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_shortest_decimal(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // Shortest round-trip digits, then placed without an exponent (large
  // values end in zeros rather than in the digits of the exact binary value).
  char buf[64];
  // Gives the shortest round-trip digits. For example, 123.45 becomes "1.2345e+02", which yields
  // digits "12345" and exp10 2, and prints as "123" "." "45".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(r.ptr - p)));
  std::string digits;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits += *q;
  int exp10 = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero prints as "0", or as "-0" for -0.0, since the minus sign was already written.
  if (digits == "0") {
    out += '0';
    return;
  }
  const int n = static_cast<int>(digits.size());
  // For example, 0.00012 becomes "1.2e-04", so digits is "12" and exp10 is -4, which prints as
  // "0." plus three zeros plus "12", giving 0.00012.
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp10 + 1), std::string::npos);
  }
}

std::string shortest_decimal(double v) {
  std::string s;
  append_shortest_decimal(s, v);
  return s;
}

void append_fixed4(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // A fixed-notation double can need over 300 integer digits, plus the 4 decimals and a sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  out.append(buf, r.ptr);
}

void append_exp4(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 4);
  // "d.dddde-05" -> "d.dddde-5": no plus sign, no leading zeros in the exponent.
  char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  out.append(buf, e + 1);
  const char* p = e + 1;
  if (*p == '-') {
    out += '-';
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  while (p + 1 < r.ptr && *p == '0') ++p;
  out.append(p, static_cast<size_t>(r.ptr - p));
}

std::string fixed4(double v) {
  std::string s;
  append_fixed4(s, v);
  return s;
}

std::string exp4(double v) {
  std::string s;
  append_exp4(s, v);
  return s;
}

void append_int(std::string& out, int64_t v) {
  // 24 bytes hold any int64, whose longest form is 20 characters including the sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace kp::text
