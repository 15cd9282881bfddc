// UTF-8 checks, Unicode white space, trimming and ASCII case folding.
#include <cstdint>
#include <cstring>

#include "core/text/text.hpp"

namespace kp::text {
namespace {

// Decodes the code point at s[i]; returns its length, 0 when invalid.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  // The lambda reads bytes as unsigned, so the mask tests below see values from 0 to 255 rather
  // than negative chars.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  // The lead byte fixes the sequence length and gives the top payload bits. min is the smallest
  // code point that needs this length, so an overlong form is rejected below: 0xC1 0x81 decodes to
  // 0x41, which is below 0x80, so the result is 0.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and the UTF-16 surrogate range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Fast path over ASCII runs, 16 bytes at a time.
    while (i + 16 <= s.size()) {
      uint64_t a, b;
      std::memcpy(&a, s.data() + i, 8);
      std::memcpy(&b, s.data() + i + 8, 8);
      // The two 8-byte loads go through memcpy, so alignment does not matter. One mask test checks
      // the high bit of all 16 bytes, and the loop stops at the first block that holds a non-ASCII
      // byte.
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    char32_t cp;
    // Each multi-byte sequence must decode, and one bad sequence makes the whole string invalid.
    size_t n = decode_at(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Also covers the run of spaces from U+2000 to U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  // Printable ASCII at both ends: nothing to trim.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F; };
  // When both ends are printable ASCII, neither end can be white space, so no decoding is done.
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  size_t lo = 0;
  while (lo < s.size()) {
    char32_t cp;
    size_t n = decode_at(s, lo, cp);
    // Invalid bytes stop the scan and are kept, not trimmed.
    if (n == 0 || !is_unicode_space(cp)) break;
    lo += n;
  }
  size_t hi = s.size();
  while (hi > lo) {
    // Step back to the start of the last code point.
    size_t start = hi - 1;
    while (start > lo && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    size_t n = decode_at(s, start, cp);
    // start + n != hi means the bytes from start are not exactly one code point ending at hi, for
    // example stray continuation bytes. Trimming stops there.
    if (n == 0 || start + n != hi || !is_unicode_space(cp)) break;
    hi = start;
  }
  return s.substr(lo, hi - lo);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kp::text
