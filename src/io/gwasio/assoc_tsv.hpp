// The association table every table-writing scan produces, and the writer
// thread that puts it on disk while the scan computes the next block.
//
// Table: one header line, then one row per marker, fields separated by one
// TAB, every line ended by one LF: chrom, pos, allele0, allele1, maf (4
// decimals), beta, se (4 decimals), pwald and, in 9-column tables, plrt
// (exponent form, 4 decimals); "NaN", "inf", "-inf" for non-finite values.
//
// Producer side:
//   auto h = AssocTsvWriterHandle::spawn(path, AssocTsvHeader::WithPlrt, kAssocTsvBuffer64M);
//   for each block: format rows with append_assoc_row into an AssocTsvBlock
//     (AssocTsvBlockFormatter spreads that over the workers), h.send_block(std::move(b));
//   h.finish(outcome)   // on every exit path; see run_assoc_tsv_producer
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/values.hpp"

namespace kp::assoc {

enum class AssocTsvHeader { WithPlrt, WithoutPlrt };

inline constexpr size_t kAssocTsvBuffer64M = size_t{64} << 20;
inline constexpr size_t kAssocTsvBuffer16M = size_t{16} << 20;
inline constexpr size_t kAssocTsvChannelCapacity = 4;
inline constexpr size_t kAssocTsvBytesPerRow = 96;

// "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald[\tplrt]\n"
std::string_view assoc_tsv_header_text(AssocTsvHeader header);

// The rows of one block of consecutive markers, every row ending in LF.
struct AssocTsvBlock {
  std::string text;
  // A fresh block pre-sized for `rows` rows.
  static AssocTsvBlock with_rows(size_t rows) {
    AssocTsvBlock b;
    b.text.reserve(rows * kAssocTsvBytesPerRow);
    return b;
  }
};

// Appends one row: chrom, pos, allele0, allele1, maf, beta, se, pwald and,
// when `plrt` is given, plrt; then LF. Texts are copied byte for byte.
void append_assoc_row(std::string& out, std::string_view chrom, int64_t pos, std::string_view allele0,
                      std::string_view allele1, float maf, double beta, double se, double pwald, const double* plrt);

// Formats the rows of a block on the workers of the running task arena:
// the rows are cut into pieces of kPieceRows rows, each piece is formatted
// into a buffer of its own (kept for the next block), and the pieces are
// joined in row order into one fresh block. The bytes are those of a serial
// loop over the rows. One formatter per scan, used by its controlling thread.
class AssocTsvBlockFormatter {
 public:
  static constexpr size_t kPieceRows = 256;

  // row(out, i) appends the line of row i (0 <= i < rows) to out; it runs
  // on pool workers, concurrently for different rows.
  template <class RowFn>
  AssocTsvBlock format(size_t rows, RowFn&& row) {
    AssocTsvBlock block = AssocTsvBlock::with_rows(rows);
    if (rows == 0) return block;
    const size_t n_pieces = (rows + kPieceRows - 1) / kPieceRows;
    if (pieces_.size() < n_pieces) pieces_.resize(n_pieces);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t p = r.begin(); p != r.end(); ++p) {
        std::string& out = pieces_[p];
        out.clear();
        const size_t end = p + 1 < n_pieces ? (p + 1) * kPieceRows : rows;
        for (size_t i = p * kPieceRows; i < end; ++i) row(out, i);
      }
    });
    size_t total = 0;
    for (size_t p = 0; p < n_pieces; ++p) total += pieces_[p].size();
    if (total > block.text.capacity()) block.text.reserve(total);
    for (size_t p = 0; p < n_pieces; ++p) block.text.append(pieces_[p]);
    return block;
  }

 private:
  std::vector<std::string> pieces_;
};

namespace detail {
struct Channel;
}

// The producer's handle of one open table: the sending end of a bounded
// channel (4 blocks), the writer thread and the path. The writer puts the
// table under a temporary name beside the path; only a committed table
// replaces the file at the path, so a failed scan leaves an earlier table as
// it was. A handle that is destroyed unfinished closes the channel and joins
// the thread, dropping its outcome and removing the temporary.
class AssocTsvWriterHandle {
 public:
  // Starts the writer thread (it creates the file itself; no wait). Failure to
  // start a thread: Error "failed to start the table writer thread for {path}: {reason}".
  static AssocTsvWriterHandle spawn(std::string path, AssocTsvHeader header, size_t buffer_bytes);

  AssocTsvWriterHandle(AssocTsvWriterHandle&&) noexcept;
  AssocTsvWriterHandle& operator=(AssocTsvWriterHandle&&) = delete;
  AssocTsvWriterHandle(const AssocTsvWriterHandle&) = delete;
  ~AssocTsvWriterHandle();

  // Moves a block into the channel, waiting while 4 blocks wait. Throws
  // AssocTsvSendFailed when the writer has stopped.
  void send_block(AssocTsvBlock block);

  // Ends the table early: drops the sending end, so that the writer puts its
  // last bytes on disk while the producer releases what it no longer needs;
  // finish then joins. No block may be sent after it.
  void close();

  // Ends the table (drops the sending end), joins the writer and combines the
  // outcomes: writer ended abnormally -> "writer thread panicked for {path}";
  // producer failed -> its failure rethrown (but a failed send yields to the
  // writer's own create/write message, which says why it stopped); writer
  // failed -> its create/write/flush message; else the table is complete and
  // waits for commit(). On failure the table's temporary file is removed.
  void complete(std::exception_ptr producer_failure);
  // Renames the complete table over `path` (see core/output_file.hpp).
  // Failure: "rename to {path}: {OS error text}".
  void commit();
  // Removes the table's temporary file (a complete table that a companion
  // table's failure makes void).
  void discard() noexcept;
  // complete(), then commit().
  void finish(std::exception_ptr producer_failure);

  const std::string& path() const { return path_; }

 private:
  AssocTsvWriterHandle() = default;
  void close_and_join();
  std::shared_ptr<detail::Channel> ch_;
  std::thread thread_;
  std::string path_;
  bool finished_ = false;
};

// The error a send reports when the writer has stopped:
// "writer queue send failed for {path}: sending on a closed channel".
struct AssocTsvSendFailed : Error {
  explicit AssocTsvSendFailed(std::string msg) : Error(ErrKind::Runtime, std::move(msg)) {}
};

// Runs produce(handle) between spawn and finish, finishing on every path.
template <class F>
void run_assoc_tsv_producer(const std::string& path, AssocTsvHeader header, size_t buffer_bytes, F&& produce) {
  AssocTsvWriterHandle h = AssocTsvWriterHandle::spawn(path, header, buffer_bytes);
  std::exception_ptr failure;
  try {
    produce(h);
  } catch (...) {
    failure = std::current_exception();
  }
  h.finish(failure);
}

}  // namespace kp::assoc
