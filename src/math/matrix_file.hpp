// Square relationship (kinship) matrices read from a file into n * n doubles,
// row-major. The form follows the extension of the final path component:
// "npy" in any case is a NumPy .npy file (versions 1 to 3, C order,
// little-endian float32 or float64, read through a memory map, float32
// widened); anything else, no extension included, is text split per line at
// tabs, else commas, else runs of white space. Every value must be finite.
// Failures throw kp::Error with the message to report; nothing stays open.
// Python-free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kp::math {

struct SquareMatrix {
  size_t n = 0;
  std::vector<double> values;  // n * n, row-major
};

// `path` is used as given (the caller trims it).
SquareMatrix read_kinship_matrix_file(const std::string& path);

// The pieces of a .npy reader, exposed for their own tests.
SquareMatrix read_kinship_npy(const std::string& path);
SquareMatrix read_kinship_text(const std::string& path);
// True when the final component's extension (text after its last dot, a
// leading dot alone not counting) is "npy" in any letter case.
bool path_has_npy_extension(const std::string& path);

}  // namespace kp::math
