// Buffered output files of the PLINK writers (.bed, .bim) and their shared
// flush step. Python-free.
//
// Failures are thrown as kp::Error carrying the I/O error's display text
// ("<description> (os error N)", or "failed to write the buffered data" for a
// write that accepted no byte); callers add a path where their messages want one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/gfcore/gfcore.hpp"
#include "core/values.hpp"

namespace kp::gf {

// A file written through a fixed-capacity buffer. Writes that do not fit are
// preceded by a flush; a write larger than the capacity goes straight to the
// file. After a failed flush the unwritten bytes stay buffered (in order) and
// the writer stays usable: the next flush tries them again. Not thread-safe.
class BufferedFile {
 public:
  BufferedFile() = default;
  BufferedFile(FileHandle file, size_t capacity);
  BufferedFile(BufferedFile&&) noexcept = default;
  BufferedFile& operator=(BufferedFile&&) noexcept = default;

  // Creates (or truncates) `path` for writing, mode 0666 before the umask.
  // Failure: kp::Error with the OS error text alone.
  static BufferedFile create(const std::string& path, size_t capacity);

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view text) { write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
  // The buffered bytes, then `texts` in order, straight from their memory
  // (writev, no copy). A failure leaves the file as far as written.
  void write_gather(std::span<const std::string_view> texts);
  // Pushes every buffered byte to the file (write retried on EINTR). The
  // file is neither synchronised nor closed.
  void flush();
  // Flushes, then closes the file; a failed close is thrown like a failed
  // write. The writer is closed afterwards, also when flushing failed.
  void close();

  size_t buffered() const { return len_; }

 private:
  void write_all(const uint8_t* p, size_t n);  // drops from the front of the buffer as it goes

  FileHandle file_;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
};

// The flush step of the PLINK stream writer: the .bed writer first, then the
// .bim writer; the first failure is thrown as kp::Error of kind OS (the .bim
// buffer is then left untouched). Both writers stay open.
void flush_writers(BufferedFile& bed, BufferedFile& bim);

}  // namespace kp::gf
