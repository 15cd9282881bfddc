// Text outputs of the genotype writers and of conversion: a plain file, or
// one gzip member compressed in parallel. Python-free.
//
// The gzip form cuts the text into pieces of kGzipPiece bytes counted from
// the start or from the last flush, and deflates each piece (level 6, raw
// stream) on its own, primed with the kGzipWindow bytes of text before it and
// ended by a sync flush (the last piece of the member by the final block);
// the pieces' outputs are concatenated in order under one gzip header and one
// trailer whose CRC-32 combines theirs. One zlib stream compresses this kind
// of text at a few tens of MB/s, so the pieces of a batch run on the
// process-wide pool while the caller formats the next batch. The bytes
// depend only on the text and on where flush() was called, never on the
// number of workers.
//
// Failures are kp::Error of kind OS carrying the I/O error's display text
// ("<description> (os error N)"). A failure of a background batch is
// reported by the next write, flush or finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "io/gfcore/gfcore.hpp"

namespace kp::gf {

inline constexpr size_t kGzipPiece = size_t{1} << 20;   // text bytes per deflate piece
inline constexpr size_t kGzipWindow = size_t{32} << 10;  // primed history of a piece

class GzipMemberWriter;

// Where a text writer's bytes go. Not thread-safe; one owner.
class TextSink {
 public:
  TextSink();
  ~TextSink();  // finishes an unfinished sink, dropping any failure
  TextSink(TextSink&&) noexcept;
  TextSink& operator=(TextSink&&) noexcept;

  // Creates (or truncates) `path`, mode 0666 before the umask; gzip output
  // when `gzip`. `buffer` is the plain form's write buffer (texts longer than
  // it go straight to the file). Failure: kind OS, the OS error text alone.
  static TextSink create(const std::string& path, bool gzip, size_t buffer = 8192);
  // The same over a file opened for writing (a whole-file output's
  // temporary, see core/output_file.hpp); the sink owns and closes it.
  static TextSink create(FileHandle file, bool gzip, size_t buffer = 8192);

  void write(std::string_view text);
  // Writes `texts` in order, as write() would one by one (the plain form
  // hands them to the file without copying them).
  void write_gather(std::span<const std::string_view> texts);
  // Everything written so far reaches the file (gzip: compressed and ended by
  // a sync flush, so that a reader decodes it all; no trailer).
  void flush();
  // Flushes, ends a gzip member (final block and trailer) and closes the
  // file. The sink is empty afterwards, also when finishing failed.
  void finish();
  explicit operator bool() const { return plain_ != nullptr || gzip_ != nullptr; }

 private:
  struct Plain;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<GzipMemberWriter> gzip_;
};

}  // namespace kp::gf
