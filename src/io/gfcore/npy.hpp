// Float32 NumPy .npy files: header checks on a file's bytes (versions 1 to 3,
// little-endian or byte-order-free float32, C order, rank 1 or 2) and the
// version 1.0 header of a new (rows, cols) file. Python-free; failures are
// kp::Error with the message to report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kp::gf {

struct NpyHeader {
  uint64_t rows = 0;
  uint64_t cols = 0;         // 1 for a rank-1 shape
  uint64_t data_offset = 0;  // 10 + L (version 1) or 12 + L
};

// Checks `bytes` (the whole file, usually a read-only map) and never reads
// past them. Messages, first failure wins: "NPY file too small", "invalid NPY
// magic", "NPY file too small for v2/v3 header", "unsupported NPY version:
// {}.{}", "NPY header exceeds file size", the UTF-8 decoding text, "NPY dtype
// is not float32", "fortran_order=True NPY is not supported", the shape
// messages, "NPY data size overflow", "NPY file size overflow", "NPY data
// truncated". Bytes after the data are allowed.
NpyHeader read_npy_f32_header(std::span<const uint8_t> bytes);

// (rows, cols) of the header text's shape tuple; (n, 1) for rank 1.
// "NPY header missing shape field", "NPY header has malformed shape tuple",
// "invalid NPY shape dimension: {}", "unsupported NPY shape rank: {}".
std::pair<uint64_t, uint64_t> parse_npy_shape(std::string_view header);

// The complete version 1.0 preamble of a (rows, cols) float32 C-order file,
// padded with spaces and "\n" so that its length is a multiple of 16.
// "NPY header too large for v1.0" when the header text exceeds 65535 bytes.
std::string npy_f32_header_bytes(uint64_t rows, uint64_t cols);

// The decoding error of text that is not valid UTF-8 ("invalid utf-8 sequence
// of {} bytes from index {}" / "incomplete utf-8 byte sequence from index {}"),
// or an empty string for valid text.
std::string utf8_error_text(std::string_view s);

}  // namespace kp::gf
