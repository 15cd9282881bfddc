// Decompressed bytes of a gzip file for the line reader. Python-free.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kp::gf {

// The bytes of every concatenated gzip member of an open file, in spans.
//
// Two engines give the same bytes and the same failures. zlib's gz reader is
// the reference: it is read in 8 KiB requests through a 32 KiB input buffer,
// and its failures are thrown as kp::Error with its own texts ("unexpected
// end of file", "invalid gzip header", zlib's stream messages, OS texts).
// ISA-L's inflate (when the build has it and KELPRA_GZIP_INFLATE is not
// "zlib") reads well-formed members ahead of the reader: files of BGZF blocks
// in runs of blocks on two helper threads, other files member by member on
// one helper thread. It hands out only the bytes the zlib reader is certain
// to hand out too before any failure (the whole 64 KiB inflate batches of
// members decoded without error, cut down to whole 8 KiB requests; every
// byte once the input ended well), and on anything unusual (a corrupt or
// truncated member, an unusual header, a bad check value, a read error) it
// restarts the zlib reader from the start of the file, skips what was
// already handed out, and carries on with it: the bytes and the failure that
// follow are then zlib's own.
class GzipInput {
 public:
  // Takes the descriptor (closed on destruction). Failure: the OS error text,
  // or "out of memory".
  explicit GzipInput(int fd);
  ~GzipInput();
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;

  // The next bytes; empty at the end of the input. The span stays valid until
  // the next call. A failure is thrown as kp::Error and leaves the reader
  // where it stood, so a later call reads on (as the zlib reader does).
  std::span<const char> next();

  // Whether zlib's reader is the engine now (from the start, or since it
  // took over).
  bool on_zlib() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether gzip input goes through ISA-L: built with it, and the environment
// switch KELPRA_GZIP_INFLATE does not say "zlib" (read at each open).
bool gzip_input_uses_isal();

}  // namespace kp::gf
