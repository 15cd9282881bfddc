// Full Unicode upper-casing of UTF-8 text from the generated table.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text/text.hpp"

namespace kp::text {
namespace {

// One source code point and up to three upper-case code points; unused slots are zero and are
// skipped when written out.
struct UpperRow {
  char32_t cp;
  char32_t up[3];
};

// utf8_upper looks rows up with lower_bound, so the rows must stay sorted by cp.
constexpr UpperRow kUpper[] = {
#include "core/text/upper_table.inc"
};

static_assert(std::size(kUpper) > 1000, "the generated upper-case table is missing");

// Writes one code point as 1 to 4 UTF-8 bytes by its range. For example, U+00DF becomes 0xC3 (0xC0
// | 3) then 0x9F (0x80 | 0x1F).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string utf8_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      out += (c0 >= 'a' && c0 <= 'z') ? static_cast<char>(c0 - 'a' + 'A') : static_cast<char>(c0);
      ++i;
      continue;
    }
    // Valid UTF-8 by contract: the lead byte gives the length.
    const size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) {  // not UTF-8 after all: the rest as it is
      out.append(s.substr(i));
      break;
    }
    // Lead-byte payload, then six bits from each continuation byte: C3 9F gives (3 << 6) | 0x1F =
    // 0xDF.
    char32_t cp = len == 2 ? (c0 & 0x1F) : len == 3 ? (c0 & 0x0F) : (c0 & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const auto* row = std::lower_bound(std::begin(kUpper), std::end(kUpper), cp,
                                       [](const UpperRow& r, char32_t c) { return r.cp < c; });
    // A match writes each nonzero mapped code point, so one input character can become up to
    // three.
    if (row != std::end(kUpper) && row->cp == cp) {
      for (char32_t u : row->up)
        if (u) append_utf8(out, u);
    } else {
      // Code points without a row keep their original bytes unchanged.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace kp::text
