// Writing a float32 matrix as a NumPy .npy file (format version 1.0, C
// order, little-endian "<f4", data on a 16-byte boundary). Python-free.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kp::io {

// The version-1.0 header of an (rows, cols) float32 C-order array: magic,
// version, header length and the padded dictionary text ending in '\n', so
// that the data starts at a multiple of 16 bytes. Error
// "npy header too long for v1.0 format" when it cannot fit.
std::string npy_v1_header_f32(uint64_t rows, uint64_t cols);

// Writes the n x n matrix `data` (n^2 values, row-major) to `path` through a
// temporary file in the same folder, renamed over `path` only when every
// write and the close succeeded; on failure the temporary is removed and an
// existing file at `path` is left as it was. New files get mode 0666 less
// the umask. Failures (kp::Error): "write_npy_f32_matrix: data length
// mismatch, got <len>, expected <n^2>", "create npy file failed: <os text>",
// "npy header too long for v1.0 format", "write npy header failed: <os text>",
// "write npy payload failed: <os text>", "close npy file failed: <os text>",
// "rename npy file failed: <os text>".
void write_npy_f32_matrix(const std::string& path, std::span<const float> data, uint64_t n);

}  // namespace kp::io
