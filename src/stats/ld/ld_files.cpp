/*
 * Reads the rows of a SNP-major .bed file in order, starting after its three-byte header, and
 * hands out the lines of a .bim file with their line numbers. Each lower-level error is caught and
 * raised again with the file path, and for .bed rows the row number, added to the message.
 * BedRowReader keeps one buffer, with a read position pos_ and a filled length len_. read_row and
 * has_more both draw on refill, which sets eof_ once read returns zero.
 */
#include "stats/ld/ld_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/values.hpp"
#include "core/text/text.hpp"

namespace kp::ld {

namespace {

constexpr const char* kShortRead = "failed to fill whole buffer";

gf::LineReader open_lines(const std::string& path) {
  try {
    return gf::open_buffered_text_file(path);
  } catch (const Error& e) {
    fail(path + ": " + e.what());
  }
}

}  // namespace

BedRowReader::BedRowReader(std::string path, size_t buffer_bytes) : path_(std::move(path)), buf_(buffer_bytes) {
  gf::OpenedBed bed = gf::open_bed_file(
      path_, {path_ + ": ", "", path_ + ": " + kShortRead, path_ + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)"},
      false);
  file_ = std::move(bed.file);
  // The rows follow the header: read on from there.
  if (::lseek(file_.get(), 3, SEEK_SET) != 3) fail(path_ + ": " + text::os_error_text(errno));
}

bool BedRowReader::refill() {
  if (eof_) return false;
  pos_ = 0;
  len_ = 0;
  for (;;) {
    // A read interrupted by a signal (EINTR) is tried again; any other error throws the OS error
    // text without the path, and the public callers add the path.
    ssize_t r = ::read(file_.get(), buf_.data(), buf_.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(text::os_error_text(errno));
    }
    if (r == 0) {
      eof_ = true;
      return false;
    }
    len_ = static_cast<size_t>(r);
    return true;
  }
}

size_t BedRowReader::read_some(uint8_t* dst, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (pos_ == len_) {
      // A large request skips the buffer.
      if (len - done >= buf_.size() && !eof_) {
        ssize_t r = ::read(file_.get(), dst + done, len - done);
        if (r < 0) {
          if (errno == EINTR) continue;
          fail(text::os_error_text(errno));
        }
        if (r == 0) {
          eof_ = true;
          break;
        }
        done += static_cast<size_t>(r);
        continue;
      }
      if (!refill()) break;
    }
    // For example, with an 8-byte buffer, pos_ 6 and 5 bytes requested, take is 2. The loop then
    // refills and copies the remaining 3.
    const size_t take = std::min(len - done, len_ - pos_);
    std::memcpy(dst + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

void BedRowReader::read_row(uint8_t* dst, size_t len, uint64_t row_number) {
  size_t got;
  try {
    got = read_some(dst, len);
  } catch (const Error& e) {
    fail(path_ + ": row " + std::to_string(row_number) + ": " + e.what());
  }
  // got can fall short only when the file ends, because read_some stops early only at end of file.
  if (got < len) fail(path_ + ": row " + std::to_string(row_number) + ": " + kShortRead);
}

bool BedRowReader::has_more() {
  // Bytes still buffered count as more. Otherwise refill runs, which is harmless because pos_
  // equals len_ here and no unread bytes are dropped.
  if (pos_ < len_) return true;
  try {
    return refill();
  } catch (const Error& e) {
    fail(path_ + ": " + e.what());
  }
}

BimLines::BimLines(std::string path) : path_(std::move(path)), reader_(open_lines(path_)) {}

bool BimLines::next(std::string& line) { return gf::next_numbered_text_line(reader_, path_, line, line_no_); }

}  // namespace kp::ld
