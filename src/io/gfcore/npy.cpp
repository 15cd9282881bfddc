// Float32 .npy headers: reading from a file's bytes, writing version 1.0.
#include <cstring>
#include <string>

#include "io/gfcore/npy.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {
constexpr uint8_t kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Bounds rows*cols so that the byte count, times 4, still fits in 64 bits: (2^62-1)*4 < 2^64.
constexpr uint64_t kMaxElements = (uint64_t{1} << 62) - 1;
}  // namespace

// Returns an empty string for valid UTF-8, otherwise a message with the start index of the first
// bad sequence. The narrowed lo/hi ranges reject overlong forms (after E0 and F0), surrogates
// (after ED) and code points above U+10FFFF (after F4).
std::string utf8_error_text(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) w = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      w = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      w = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // The lead byte itself is invalid here: a stray continuation byte, C0/C1, or F5 and above.
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (size_t k = 1; k < w; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      unsigned char c = p[i + k];
      bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += w;
  }
  return {};
}

// Finds the shape key in single or double quotes and splits the text between the next '(' and ')'
// on commas. Empty pieces are ignored, so "(5,)" is rank 1 and gives (5,1). Rank 0 and ranks above
// 2 fail.
std::pair<uint64_t, uint64_t> parse_npy_shape(std::string_view h) {
  size_t key = h.find("'shape'");
  if (key == std::string_view::npos) key = h.find("\"shape\"");
  if (key == std::string_view::npos) fail("NPY header missing shape field");
  size_t open = h.find('(', key);
  if (open == std::string_view::npos) fail("NPY header has malformed shape tuple");
  size_t close = h.find(')', open + 1);
  if (close == std::string_view::npos) fail("NPY header has malformed shape tuple");
  std::string_view inner = h.substr(open + 1, close - open - 1);
  uint64_t dims[2] = {0, 0};
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    size_t comma = inner.find(',', pos);
    std::string_view piece =
        text::trim(inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) {
      std::optional<uint64_t> d = text::parse_u64(piece);
      if (!d) fail("invalid NPY shape dimension: " + std::string(piece));
      if (count < 2) dims[count] = *d;
      ++count;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (count == 1) return {dims[0], 1};
  if (count == 2) return {dims[0], dims[1]};
  fail("unsupported NPY shape rank: " + std::to_string(count));
}

NpyHeader read_npy_f32_header(std::span<const uint8_t> b) {
  const uint64_t size = b.size();
  if (size < 10) fail("NPY file too small");
  if (std::memcmp(b.data(), kNpyMagic, 6) != 0) fail("invalid NPY magic");
  // Layout: 6 magic bytes, major and minor version, then a little-endian header length of 2 bytes
  // (v1) or 4 bytes (v2/v3), then the header text. The data starts right after the text.
  const unsigned major = b[6], minor = b[7];
  uint64_t len, start;
  if (major == 1) {
    len = uint64_t(b[8]) | (uint64_t(b[9]) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (size < 12) fail("NPY file too small for v2/v3 header");
    len = uint64_t(b[8]) | (uint64_t(b[9]) << 8) | (uint64_t(b[10]) << 16) | (uint64_t(b[11]) << 24);
    start = 12;
  } else {
    fail("unsupported NPY version: " + std::to_string(major) + "." + std::to_string(minor));
  }
  // Written as a subtraction so the check cannot overflow; size >= start was already ensured
  // above.
  if (len > size - start) fail("NPY header exceeds file size");
  std::string_view h(reinterpret_cast<const char*>(b.data() + start), len);
  std::string bad = utf8_error_text(h);
  if (!bad.empty()) fail(bad);
  // The dtype test is a substring search, so only headers with exactly this quoting and spacing
  // match.
  if (h.find("descr': '<f4'") == std::string_view::npos && h.find("descr': '|f4'") == std::string_view::npos &&
      h.find("descr\": \"<f4\"") == std::string_view::npos && h.find("descr\": \"|f4\"") == std::string_view::npos)
    fail("NPY dtype is not float32");
  if (h.find("fortran_order': True") != std::string_view::npos ||
      h.find("fortran_order\": true") != std::string_view::npos)
    fail("fortran_order=True NPY is not supported");
  auto [rows, cols] = parse_npy_shape(h);
  if (cols != 0 && rows > kMaxElements / cols) fail("NPY data size overflow");
  // For example, 3 rows by 4 columns need 48 data bytes. Bytes past the data are allowed and
  // ignored.
  const uint64_t bytes = rows * cols * 4;
  const uint64_t offset = start + len;
  if (bytes > UINT64_MAX - offset) fail("NPY file size overflow");
  if (size < offset + bytes) fail("NPY data truncated");
  return NpyHeader{rows, cols, offset};
}

// Builds a v1.0 header whose total size (10 prefix bytes, padded text and the newline) is a
// multiple of 16.
std::string npy_f32_header_bytes(uint64_t rows, uint64_t cols) {
  std::string text = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  // For a 60-byte text, pad = 9, and 10 + 69 + 1 = 80 bytes.
  size_t pad = (16 - ((text.size() + 16 - 5) % 16)) % 16;  // (5 - len) mod 16
  text.append(pad, ' ');
  // Keeps the text plus its newline within the 2-byte length field's maximum of 65535.
  if (text.size() > 65534) fail("NPY header too large for v1.0");
  text.push_back('\n');
  std::string out(reinterpret_cast<const char*>(kNpyMagic), 6);
  out.push_back('\x01');
  out.push_back('\x00');
  out.push_back(static_cast<char>(text.size() & 0xFF));
  out.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
  out += text;
  return out;
}

}  // namespace kp::gf
