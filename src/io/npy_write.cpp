// .npy writer for float32 matrices, written beside the target and renamed.
#include "io/npy_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::io {

std::string npy_v1_header_f32(uint64_t rows, uint64_t cols) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  while (dict.size() % 16 != 5) dict.push_back(' ');
  dict.push_back('\n');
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

std::atomic<uint64_t> g_temp_counter{0};

// Writes all of [p, p + len) or returns the errno of the failure.
int write_all(int fd, const char* p, uint64_t len) {
  while (len > 0) {
    size_t chunk = len > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(len);
    ssize_t w = ::write(fd, p, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    len -= static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

void write_npy_f32_matrix(const std::string& path, std::span<const float> data, uint64_t n) {
  uint64_t want;
  if (__builtin_mul_overflow(n, n, &want) || data.size() != want)
    fail("write_npy_f32_matrix: data length mismatch, got " + std::to_string(data.size()) + ", expected " +
         std::to_string(n * n));
  const std::string header = npy_v1_header_f32(n, n);

  // A unique name in the target's folder: the rename then stays on one file system.
  std::string dir, base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = path.substr(0, slash + 1);
    base = path.substr(slash + 1);
  }
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "." + base + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(g_temp_counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail("create npy file failed: " + text::last_os_error_text());

  auto abandon = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(what + text::os_error_text(err));
  };
  if (int err = write_all(fd, header.data(), header.size())) abandon("write npy header failed: ", err);
  if (int err = write_all(fd, reinterpret_cast<const char*>(data.data()), want * sizeof(float)))
    abandon("write npy payload failed: ", err);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("close npy file failed: " + text::os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    fail("rename npy file failed: " + text::os_error_text(err));
  }
}

}  // namespace kp::io
