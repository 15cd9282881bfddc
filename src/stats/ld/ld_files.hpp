// File access shared by the LD routes: the sequential .bed row reader and
// the .bim line source. Python-free; failures are kp::Error messages that
// name the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/gfcore/gfcore.hpp"

namespace kp::ld {

// Reads a SNP-major .bed file from its start through a buffer of the given
// size. The constructor opens it and checks the three magic bytes. Failures:
// "{path}: {error}" (open, header read), "{path}: unsupported BED header
// (expect SNP-major 0x6C 0x1B 0x01)"; a short read's error text is "failed
// to fill whole buffer".
class BedRowReader {
 public:
  BedRowReader(std::string path, size_t buffer_bytes);
  // Exactly len bytes into dst; failure "{path}: row {row_number}: {error}".
  void read_row(uint8_t* dst, size_t len, uint64_t row_number);
  // True when at least one more byte follows; failure "{path}: {error}".
  bool has_more();
  const std::string& path() const { return path_; }

 private:
  // Bytes read into dst (fewer only at the end of the file); throws the OS error text.
  size_t read_some(uint8_t* dst, size_t len);
  bool refill();

  std::string path_;
  gf::FileHandle file_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// The lines of a .bim file, numbered from 1. Failures: "{path}: {error}"
// (open), "{path}:{line}: {error}" (read, text that is not UTF-8).
class BimLines {
 public:
  explicit BimLines(std::string path);
  // The next line without its end ("\n", or "\r\n"); false at the end.
  bool next(std::string& line);
  uint64_t line_number() const { return line_no_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  gf::LineReader reader_;
  uint64_t line_no_ = 0;
};

}  // namespace kp::ld
