// Buffered output files and the PLINK writer flush.
#include "io/gfreader/plink_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/text/text.hpp"

namespace kp::gf {

// A zero capacity becomes one byte. With capacity 1, only a one-byte write into an empty buffer is
// buffered; anything larger goes straight to the file.
BufferedFile::BufferedFile(FileHandle file, size_t capacity) : file_(std::move(file)), buf_(capacity ? capacity : 1) {}

BufferedFile BufferedFile::create(const std::string& path, size_t capacity) {
  int fd;
  do {
    // open is retried while a signal interrupts it. O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::os_error_text(errno));
  return BufferedFile(FileHandle(fd), capacity);
}

void BufferedFile::write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(file_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(text::os_error_text(errno));
    }
    // A write that accepts zero bytes fails instead of looping forever on the same data.
    if (w == 0) fail("failed to write the buffered data");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void BufferedFile::flush() {
  if (len_ == 0) return;
  size_t done = 0;
  try {
    while (done < len_) {
      ssize_t w = ::write(file_.get(), buf_.data() + done, len_ - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(text::os_error_text(errno));
      }
      if (w == 0) fail("failed to write the buffered data");
      // done grows only by bytes the kernel accepted, so on failure the catch block knows exactly
      // which prefix reached the file. Example: len_ is 10, 4 bytes are written, then an error
      // occurs; the last 6 bytes move to the front and len_ becomes 6.
      done += static_cast<size_t>(w);
    }
  } catch (...) {
    // Keep what was not written, in order, for the next attempt.
    if (done > 0) std::memmove(buf_.data(), buf_.data() + done, len_ - done);
    len_ -= done;
    throw;
  }
  len_ = 0;
}

void BufferedFile::close() {
  if (!file_) return;
  try {
    flush();
  } catch (...) {
    // A failed flush still closes the descriptor and drops the buffered bytes, so the writer ends
    // closed either way. The flush error is the one rethrown.
    file_.close();
    len_ = 0;
    throw;
  }
  if (int err = file_.close()) fail(text::os_error_text(err));
}

void BufferedFile::write(std::span<const uint8_t> bytes) {
  // Only a write that overflows the free space flushes; one that exactly fills it is buffered.
  // With capacity 8 and 5 bytes held, a 4-byte write flushes the 5 and is then buffered, while 8
  // or more bytes flush and then go straight to the file.
  if (bytes.size() > buf_.size() - len_) {
    flush();
    if (bytes.size() >= buf_.size()) {
      write_all(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
}

void BufferedFile::write_gather(std::span<const std::string_view> texts) {
  // Flushing first keeps the buffered bytes ahead of the gathered texts in the file.
  flush();
  std::vector<iovec> iov;
  size_t next = 0;  // first text not yet in iov
  size_t skip = 0;  // bytes of iov.front() already written
  for (;;) {
    // Refill the vector from the texts left, up to IOV_MAX entries.
    while (iov.size() < IOV_MAX && next < texts.size()) {
      // Empty texts are skipped so that none takes one of the IOV_MAX slots. writev only reads
      // through iov_base, whose type lacks const.
      if (!texts[next].empty()) iov.push_back({const_cast<char*>(texts[next].data()), texts[next].size()});
      ++next;
    }
    if (iov.empty()) return;
    // The partial offset from the previous round is applied after the refill, so the front entry
    // resumes where the kernel stopped.
    iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + skip;
    iov.front().iov_len -= skip;
    skip = 0;
    ssize_t w = ::writev(file_.get(), iov.data(), static_cast<int>(iov.size()));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(text::os_error_text(errno));
    }
    if (w == 0) fail("failed to write the buffered data");
    size_t done = static_cast<size_t>(w), drop = 0;
    while (drop < iov.size() && done >= iov[drop].iov_len) done -= iov[drop++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(drop));
    skip = done;
  }
}

void flush_writers(BufferedFile& bed, BufferedFile& bim) {
  try {
    bed.flush();
    bim.flush();
  } catch (const Error& e) {
    // Failures of either writer are rethrown with kind OS and the same message text.
    throw Error(ErrKind::OS, e.what());
  }
}

}  // namespace kp::gf
