// .npy writer for float32 matrices, written beside the target and renamed.
#include "io/npy_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/output_file.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::io {

// The dictionary is padded to 5 mod 16 before its '\n', making its length 6 mod 16. The 10 bytes
// of magic, version and length then bring the total to a multiple of 16; for example, 69 + 1 = 70
// and 10 + 70 = 80.
std::string npy_v1_header_f32(uint64_t rows, uint64_t cols) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  while (dict.size() % 16 != 5) dict.push_back(' ');
  dict.push_back('\n');
  // The length is stored in the two little-endian bytes pushed below, so it cannot exceed 65535.
  if (dict.size() > 65535) fail("npy header too long for v1.0 format");
  std::string out = "\x93NUMPY";
  out.push_back('\x01');
  out.push_back('\x00');
  out.push_back(static_cast<char>(dict.size() & 0xFF));
  out.push_back(static_cast<char>((dict.size() >> 8) & 0xFF));
  out += dict;
  return out;
}

namespace {

// Writes all of [p, p + len) or returns the errno of the failure.
int write_all(int fd, const char* p, uint64_t len) {
  while (len > 0) {
    // Each write call is capped at 1 GiB; short writes loop until every byte has gone.
    size_t chunk = len > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(len);
    ssize_t w = ::write(fd, p, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that returns 0 makes no progress, so it is reported as EIO rather than looping
    // forever.
    if (w == 0) return EIO;
    p += w;
    len -= static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

void write_npy_f32_matrix(const std::string& path, std::span<const float> data, uint64_t n) {
  uint64_t want;
  // The product is checked for overflow so that a huge n cannot wrap to a count that happens to
  // equal the data length.
  if (__builtin_mul_overflow(n, n, &want) || data.size() != want)
    fail("write_npy_f32_matrix: data length mismatch, got " + std::to_string(data.size()) + ", expected " +
         std::to_string(n * n));
  const std::string header = npy_v1_header_f32(n, n);

  OutputFile out;
  try {
    out = OutputFile::create(path);
  } catch (const Error& e) {
    fail(std::string("create npy file failed: ") + e.what());
  }
  if (int err = write_all(out.fd(), header.data(), header.size())) fail("write npy header failed: " + text::os_error_text(err));
  if (int err = write_all(out.fd(), reinterpret_cast<const char*>(data.data()), want * sizeof(float)))
    fail("write npy payload failed: " + text::os_error_text(err));
  // Close errors are checked before commit, so a failed close stops before the rename.
  if (int err = out.close()) fail("close npy file failed: " + text::os_error_text(err));
  try {
    out.commit();
  } catch (const Error& e) {
    fail(std::string("rename npy file failed: ") + e.what());
  }
}

}  // namespace kp::io
