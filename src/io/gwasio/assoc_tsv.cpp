/*
 * Formats association rows and writes the table through a background writer thread. The producer
 * moves text blocks into a bounded Channel, guarded by one mutex and two condition variables. The
 * writer thread creates the OutputFile, writes the header, then writes every block through its own
 * buffer, and leaves its error or abnormal end in the channel. The handle and the thread lambda
 * share the channel, so it lives until both are done. The calls go in order: spawn, send_block any
 * number of times, then complete and commit (or finish), which join the thread before the outcome
 * is read.
 */
#include "io/gwasio/assoc_tsv.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/output_file.hpp"
#include "core/text/text.hpp"

namespace kp::assoc {

namespace {
// The two headers differ only in the trailing plrt column.
constexpr std::string_view kHeaderPlrt = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\tplrt\n";
constexpr std::string_view kHeaderNoPlrt = "chrom\tpos\tallele0\tallele1\tmaf\tbeta\tse\tpwald\n";
constexpr const char* kClosedChannel = "sending on a closed channel";
}  // namespace

std::string_view assoc_tsv_header_text(AssocTsvHeader header) {
  return header == AssocTsvHeader::WithPlrt ? kHeaderPlrt : kHeaderNoPlrt;
}

// A null `plrt` gives 8 columns, matching kHeaderNoPlrt. The caller must pair rows with the header
// of the same width.
void append_assoc_row(std::string& out, std::string_view chrom, int64_t pos, std::string_view allele0,
                      std::string_view allele1, float maf, double beta, double se, double pwald, const double* plrt) {
  out.append(chrom);
  out.push_back('\t');
  text::append_int(out, pos);
  out.push_back('\t');
  out.append(allele0);
  out.push_back('\t');
  out.append(allele1);
  out.push_back('\t');
  text::append_fixed4(out, static_cast<double>(maf));
  out.push_back('\t');
  text::append_fixed4(out, beta);
  out.push_back('\t');
  text::append_fixed4(out, se);
  out.push_back('\t');
  text::append_exp4(out, pwald);
  if (plrt) {
    out.push_back('\t');
    text::append_exp4(out, *plrt);
  }
  out.push_back('\n');
}

namespace detail {

// The bounded channel between one producer and one writer thread, plus the
// writer's outcome (read by the producer only after joining).
struct Channel {
  // Guards the queue and both open flags. The outcome fields are read only after the join.
  std::mutex mu;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<std::string> queue;
  bool sender_open = true;
  bool receiver_open = true;
  // Outcome, written by the writer thread before it ends.
  std::optional<std::string> error;
  bool panicked = false;
  // The table's file, created by the writer thread, committed or removed by
  // the producer after joining.
  OutputFile out;

  // Clears queued blocks and wakes every waiting sender, so a blocked send_block throws instead of
  // waiting forever.
  void drop_receiver() {
    std::lock_guard<std::mutex> lock(mu);
    receiver_open = false;
    queue.clear();
    not_full.notify_all();
  }
  // Next block; nothing once every sender is gone and the queue is drained.
  std::optional<std::string> receive() {
    std::unique_lock<std::mutex> lock(mu);
    // After the sender closes, blocks still queued are delivered first; nullopt comes only when
    // the queue is empty.
    not_empty.wait(lock, [&] { return !queue.empty() || !sender_open; });
    if (queue.empty()) return std::nullopt;
    std::string b = std::move(queue.front());
    queue.pop_front();
    // One slot freed, so one waiting sender is woken.
    not_full.notify_one();
    return b;
  }
};

}  // namespace detail

namespace {

// Writes all of [p, p+len) to fd; the error text on failure.
std::optional<std::string> write_all(int fd, const char* p, size_t len) {
  // Retries partial writes and EINTR. A zero-byte write is an error, so the loop cannot spin.
  while (len > 0) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return text::last_os_error_text();
    }
    if (w == 0) return std::string("failed to write whole buffer");
    p += w;
    len -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

// The writer thread body: creates the table under a temporary name beside
// `path` (kept in ch.out for the producer to commit) and returns its
// create/write/flush message or nothing.
std::optional<std::string> writer_body(detail::Channel& ch, const std::string& path, AssocTsvHeader header,
                                       size_t cap) {
  // A create failure drops the receiver, so the producer's next send fails instead of blocking.
  try {
    ch.out = OutputFile::create(path);
  } catch (const Error& e) {
    ch.drop_receiver();
    return "create " + path + ": " + e.what();
  }
  const int fd = ch.out.fd();
  // The receiver is dropped before the check, so a producer waiting on a full queue is woken.
  if (cap == 0) {
    ch.drop_receiver();
    KP_CHECK(false, "association-table writer buffer of zero bytes");
  }
  // An allocation failure drops the receiver and is rethrown; spawn's catch then marks the writer
  // as panicked.
  std::unique_ptr<char[]> buf;
  try {
    buf.reset(new char[cap]);
  } catch (...) {
    ch.drop_receiver();
    throw;
  }
  size_t used = 0;
  // Appends bytes through the buffer; direct write when they alone fill it.
  auto put = [&](const char* p, size_t len) -> std::optional<std::string> {
    if (len == 0) return std::nullopt;
    if (len <= cap - used) {
      std::memcpy(buf.get() + used, p, len);
      used += len;
      return std::nullopt;
    }
    if (used > 0) {
      if (auto e = write_all(fd, buf.get(), used)) return e;
      used = 0;
    }
    if (len >= cap) return write_all(fd, p, len);
    std::memcpy(buf.get(), p, len);
    used = len;
    return std::nullopt;
  };
  std::string_view head = assoc_tsv_header_text(header);
  std::optional<std::string> err = put(head.data(), head.size());
  // Stops at the first error, and later blocks are then discarded.
  while (!err) {
    std::optional<std::string> block = ch.receive();
    if (!block) break;
    err = put(block->data(), block->size());
  }
  // From here on, any send fails.
  ch.drop_receiver();
  if (err) return "write " + path + ": " + *err;
  if (used > 0) {
    if (auto e = write_all(fd, buf.get(), used)) return "flush " + path + ": " + *e;
  }
  // Close returns a nonzero error number on failure.
  if (int e = ch.out.close()) return "flush " + path + ": " + text::os_error_text(e);
  return std::nullopt;
}

}  // namespace

// The path is copied into path_ before the lambda moves it, so error messages can still name it.
// Any exception escaping writer_body marks the writer as panicked.
AssocTsvWriterHandle AssocTsvWriterHandle::spawn(std::string path, AssocTsvHeader header, size_t buffer_bytes) {
  AssocTsvWriterHandle h;
  h.ch_ = std::make_shared<detail::Channel>();
  h.path_ = path;
  std::shared_ptr<detail::Channel> ch = h.ch_;
  try {
    h.thread_ = std::thread([ch, path = std::move(path), header, buffer_bytes]() {
      try {
        ch->error = writer_body(*ch, path, header, buffer_bytes);
      } catch (...) {
        ch->panicked = true;
        ch->drop_receiver();
      }
    });
  } catch (const std::system_error& e) {
    throw Error(ErrKind::Runtime, "failed to start the table writer thread for " + h.path_ + ": " + e.what());
  }
  return h;
}

// The source is marked finished so its destructor does not try to join the moved thread.
AssocTsvWriterHandle::AssocTsvWriterHandle(AssocTsvWriterHandle&& o) noexcept
    : ch_(std::move(o.ch_)), thread_(std::move(o.thread_)), path_(std::move(o.path_)), finished_(o.finished_) {
  o.finished_ = true;
}

// Joins without reporting an outcome unless close_and_join already ran.
AssocTsvWriterHandle::~AssocTsvWriterHandle() {
  if (!finished_) close_and_join();
}

// ch_ is null only in a default-made handle. Queued blocks are still written after this.
void AssocTsvWriterHandle::close() {
  if (!ch_) return;
  std::lock_guard<std::mutex> lock(ch_->mu);
  ch_->sender_open = false;
  ch_->not_empty.notify_all();
}

// finished_ is set first, so the destructor will not join again.
void AssocTsvWriterHandle::close_and_join() {
  finished_ = true;
  close();
  if (thread_.joinable()) thread_.join();
}

// Waits while the queue holds kAssocTsvChannelCapacity blocks and the writer is alive. A writer
// that stopped turns the send into AssocTsvSendFailed.
void AssocTsvWriterHandle::send_block(AssocTsvBlock block) {
  std::unique_lock<std::mutex> lock(ch_->mu);
  KP_CHECK(ch_->sender_open, "association-table block sent after the table was closed");
  ch_->not_full.wait(lock, [&] { return !ch_->receiver_open || ch_->queue.size() < kAssocTsvChannelCapacity; });
  if (!ch_->receiver_open) throw AssocTsvSendFailed("writer queue send failed for " + path_ + ": " + kClosedChannel);
  ch_->queue.push_back(std::move(block.text));
  ch_->not_empty.notify_one();
}

// Joins first, so error and panicked are safely visible. A panic wins, then the producer's
// failure, then the writer's error. Any of these removes the temporary file.
void AssocTsvWriterHandle::complete(std::exception_ptr producer_failure) {
  close_and_join();
  try {
    if (ch_->panicked) throw Error(ErrKind::Runtime, "writer thread panicked for " + path_);
    if (producer_failure) {
      // A failed send only says that the writer stopped; its own message says why.
      if (ch_->error) {
        try {
          // Rethrown only to test its type; any other failure type falls through and is rethrown
          // unchanged below.
          std::rethrow_exception(producer_failure);
        } catch (const AssocTsvSendFailed&) {
          throw Error(ErrKind::Runtime, *ch_->error);
        } catch (...) {
        }
      }
      std::rethrow_exception(producer_failure);
    }
    if (ch_->error) throw Error(ErrKind::Runtime, *ch_->error);
  } catch (...) {
    ch_->out.discard();
    throw;
  }
}

// finished_ is set by any join, so call this only after complete returned without throwing.
void AssocTsvWriterHandle::commit() {
  KP_CHECK(finished_, "association table committed before it was complete");
  try {
    ch_->out.commit();
  } catch (const Error& e) {
    throw Error(ErrKind::Runtime, "rename to " + path_ + ": " + e.what());
  }
}

// Safe to call on a handle whose channel is null.
void AssocTsvWriterHandle::discard() noexcept {
  if (ch_) ch_->out.discard();
}

// commit is reached only when complete did not throw.
void AssocTsvWriterHandle::finish(std::exception_ptr producer_failure) {
  complete(producer_failure);
  commit();
}

}  // namespace kp::assoc
