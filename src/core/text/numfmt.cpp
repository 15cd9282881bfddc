// Number text for files and tables.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/text/text.hpp"

namespace kp::text {
namespace {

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

// The general forms: the exact binary value rounded by the standard library.
void append_fixed_chars(std::string& out, double v, int decimals) {
  // At most 309 integer digits, a sign and a point besides the decimals.
  std::string buf(static_cast<size_t>(decimals) + 320, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  out.append(buf.data(), r.ptr);
}

void append_exp4_chars(std::string& out, double v) {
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

// Fast forms for the common magnitudes, the same digits as the general ones:
// a finite double is m * 2^-s exactly, so the value scaled by a power of ten
// p is the integer m * 10^p over 2^s, and rounding it to an integer (ties to
// the even integer) is exact in 128-bit arithmetic while m * 10^p < 2^128.
// Anything outside those ranges takes the general form.

using u128 = unsigned __int128;

constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

u128 pow10_128(int p) {  // 0 <= p <= 38
  return p < 20 ? u128{kPow10[p]} : u128{kPow10[p - 19]} * kPow10[19];
}

// num / 2^s rounded to an integer, ties to even; 1 <= s <= 127.
u128 shift_round_even(u128 num, int s) {
  const u128 q = num >> s;
  const u128 rem = num - (q << s);
  const u128 half = u128{1} << (s - 1);
  return (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Four digits of v < 10000 at p.
void put4(char* p, unsigned v) {
  std::memcpy(p, kPairs + 2 * (v / 100), 2);
  std::memcpy(p + 2, kPairs + 2 * (v % 100), 2);
}

// Decimal digits of v ending before `end`; returns the first digit.
char* put_uint_back(char* end, uint64_t v) {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// Fixed point with `decimals` digits (at most kFastDecimals) of a finite v
// below 2^49 in magnitude; false for anything else. |v| = m / 2^s with
// m < 2^53 and s >= 4, so the scaled value m * 10^decimals stays below 2^114
// and every s above 127 (subnormals included) rounds to 0.
constexpr int kFastDecimals = 18;

bool append_fixed_fast(std::string& out, double v, int decimals) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased >= 1023 + 49 || decimals > kFastDecimals) return false;
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  const int s = biased == 0 ? 1074 : 1075 - biased;  // >= 4
  const uint64_t m = biased == 0 ? frac : frac | (uint64_t{1} << 52);
  const uint64_t p10 = kPow10[decimals];
  const u128 n = s > 127 ? 0 : shift_round_even(u128{m} * p10, s);
  uint64_t whole, part;  // whole is below 2^49 + 1
  if ((n >> 64) == 0) {  // the common case: one 64-bit division
    const uint64_t n64 = static_cast<uint64_t>(n);
    whole = n64 / p10;
    part = n64 - whole * p10;
  } else {
    whole = static_cast<uint64_t>(n / p10);
    part = static_cast<uint64_t>(n - u128{whole} * p10);
  }
  char buf[80];
  char* end = buf + sizeof buf;
  char* p = end;
  if (decimals == 4) {  // the association tables' form, kept branch-free
    p -= 4;
    put4(p, static_cast<unsigned>(part));
  } else {
    int k = decimals;
    for (; k >= 2; k -= 2) {
      p -= 2;
      std::memcpy(p, kPairs + 2 * (part % 100), 2);
      part /= 100;
    }
    if (k) *--p = static_cast<char>('0' + part);
  }
  if (decimals > 0) *--p = '.';
  char* first = put_uint_back(p, whole);
  if (bits >> 63) *--first = '-';
  out.append(first, end);
  return true;
}

// Finite v that is 0 or of magnitude 1e-18 to 1e5.
bool append_exp4_fast(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool neg = bits >> 63;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0) {
    if (frac != 0) return false;  // subnormal
    out.append(neg ? "-0.0000e0" : "0.0000e0");
    return true;
  }
  const uint64_t m = frac | (uint64_t{1} << 52);
  const int s = 1075 - biased;  // |v| = m / 2^s
  // k: the decimal exponent, floor(log10 |v|); k0 = floor(e2 log10 2) is k or k - 1.
  int k = ((biased - 1023) * 78913) >> 18;
  if (k < -18 || k > 4 || s < 1 || s > 127) return false;
  u128 num = u128{m} * pow10_128(4 - k);
  if ((num >> s) >= 100000) {
    ++k;
    if (k > 4) return false;
    num = u128{m} * pow10_128(4 - k);
  }
  if ((num >> s) < 10000) return false;
  uint64_t d = static_cast<uint64_t>(shift_round_even(num, s));  // 5 digits
  if (d == 100000) {
    d = 10000;
    ++k;
  }
  char buf[16];
  char* p = buf;
  if (neg) *p++ = '-';
  *p++ = static_cast<char>('0' + d / 10000);
  *p++ = '.';
  put4(p, static_cast<unsigned>(d % 10000));
  p += 4;
  *p++ = 'e';
  if (k < 0) {
    *p++ = '-';
    k = -k;
  }
  if (k >= 10) *p++ = static_cast<char>('0' + k / 10);
  *p++ = static_cast<char>('0' + k % 10);
  out.append(buf, p);
  return true;
}

}  // namespace

void append_shortest_decimal(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // Shortest round-trip digits, then placed without an exponent (large
  // values end in zeros rather than in the digits of the exact binary value).
  char buf[64];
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
  std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") {
    out += '0';
    return;
  }
  const int n = static_cast<int>(digits.size());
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

std::string shortest_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string shortest_decimal(double v) {
  std::string s;
  append_shortest_decimal(s, v);
  return s;
}

void append_fixed(std::string& out, double v, int decimals) {
  if (append_non_finite(out, v)) return;
  if (decimals < 0) decimals = 0;
  if (append_fixed_fast(out, v, decimals)) return;
  append_fixed_chars(out, v, decimals);
}

void append_fixed4(std::string& out, double v) { append_fixed(out, v, 4); }

void append_exp4(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  if (append_exp4_fast(out, v)) return;
  append_exp4_chars(out, v);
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
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace kp::text
