// Plain and pooled-gzip text outputs.
#include "io/gfreader/text_sink.hpp"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "core/common.hpp"
#include "core/text/text.hpp"
#include "io/gfreader/plink_writer.hpp"

namespace kp::gf {

namespace {

[[noreturn]] void fail_os(const Error& e) { throw Error(ErrKind::OS, e.what()); }

// A raw deflate stream at level 6, kept per thread and reset for each piece.
struct DeflateState {
  z_stream z{};
  bool ready = false;
  DeflateState() {
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) ready = true;
  }
  ~DeflateState() {
    if (ready) deflateEnd(&z);
  }
};

// Deflates `len` bytes at `in` into `out` (replacing it), primed with the
// `dict_len` bytes before them and ended by a sync flush, or by the final
// block when `last`.
void deflate_piece(const uint8_t* dict, size_t dict_len, const uint8_t* in, size_t len, bool last,
                   std::string& out) {
  thread_local DeflateState state;
  if (!state.ready) throw std::bad_alloc();
  z_stream& z = state.z;
  if (deflateReset(&z) != Z_OK) throw std::bad_alloc();
  if (dict_len > 0 && deflateSetDictionary(&z, dict, static_cast<uInt>(dict_len)) != Z_OK) {
    throw Error(ErrKind::OS, "gzip dictionary refused");
  }
  out.resize(deflateBound(&z, static_cast<uLong>(len)) + 64);
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(len);
  size_t done = 0;
  const int mode = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    z.avail_out = static_cast<uInt>(out.size() - done);
    const int rc = deflate(&z, mode);
    done = out.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) throw Error(ErrKind::OS, "gzip compression failed");
    const bool complete = last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0);
    if (complete) break;
    out.resize(out.size() * 2);
  }
  out.resize(done);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// One gzip member written from text pieces deflated in parallel (see the
// header). Each full piece becomes a job on the process-wide pool as soon as
// its text is complete; the caller writes finished jobs in order and, when
// too many are in flight, compresses waiting jobs itself until the oldest
// is done. Jobs and their buffers are reused.
class GzipMemberWriter {
 public:
  explicit GzipMemberWriter(BufferedFile file) : file_(std::move(file)) {
    const int workers = std::max(1, tbb::this_task_arena::max_concurrency());
    max_in_flight_ = 2 * static_cast<size_t>(workers) + 2;
    pending_.reserve(kGzipPiece);
    static const uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    try {
      file_.write(std::span<const uint8_t>(kHeader, sizeof kHeader));
    } catch (const Error& e) {
      fail_os(e);
    }
  }
  ~GzipMemberWriter() {
    // Jobs still queued are run by their tasks; wait so that none outlives the writer.
    try {
      group_.wait();
    } catch (...) {
    }
  }

  void write(std::string_view text) {
    check_failed();
    while (!text.empty()) {
      const size_t take = std::min(text.size(), kGzipPiece - pending_.size());
      pending_.append(text.data(), take);
      text.remove_prefix(take);
      if (pending_.size() == kGzipPiece) submit(false);
    }
  }

  void flush() {
    check_failed();
    if (!pending_.empty()) submit(false);
    drain(0);
    try {
      file_.flush();
    } catch (const Error& e) {
      fail_os(e);
    }
  }

  void finish() {
    check_failed();
    submit(true);
    drain(0);
    uint8_t trailer[8];
    put_le32(trailer, crc_);
    put_le32(trailer + 4, static_cast<uint32_t>(total_));
    try {
      file_.write(std::span<const uint8_t>(trailer, sizeof trailer));
      file_.flush();
    } catch (const Error& e) {
      fail_os(e);
    }
  }

 private:
  struct Job {
    std::string text;
    std::string dict;  // up to kGzipWindow bytes of text before `text`
    bool last = false;
    std::string out;
    uint32_t crc = 0;
    std::string failure;
    bool claimed = false;  // under mu_
    bool done = false;     // under mu_
  };

  void check_failed() {
    if (!failure_.empty()) throw Error(ErrKind::OS, failure_);
  }

  // Deflates one job (any thread); failures are kept in the job.
  static void compress(Job& j) {
    try {
      deflate_piece(reinterpret_cast<const uint8_t*>(j.dict.data()), j.dict.size(),
                    reinterpret_cast<const uint8_t*>(j.text.data()), j.text.size(), j.last, j.out);
      j.crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(j.text.data()),
                                          static_cast<uInt>(j.text.size())));
    } catch (const Error& e) {
      j.failure = e.what();
    } catch (const std::bad_alloc&) {
      j.failure = "out of memory while compressing";
    } catch (const std::exception& e) {
      j.failure = e.what();
    }
  }

  // Claims the oldest unclaimed job and runs it; false when there is none.
  bool run_one() {
    Job* j = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (; next_claim_ < queue_.size(); ++next_claim_) {
        if (!queue_[next_claim_]->claimed) {
          j = queue_[next_claim_].get();
          j->claimed = true;
          ++next_claim_;
          break;
        }
      }
    }
    if (!j) return false;
    compress(*j);
    {
      std::lock_guard<std::mutex> lock(mu_);
      j->done = true;
    }
    done_cv_.notify_all();
    return true;
  }

  // Queues the pending text as the next piece (`last`: the member's end)
  // and advances the primed history.
  void submit(bool last) {
    std::unique_ptr<Job> j;
    if (!spare_.empty()) {
      j = std::move(spare_.back());
      spare_.pop_back();
    } else {
      j = std::make_unique<Job>();
      j->text.reserve(kGzipPiece);
    }
    j->text.swap(pending_);
    pending_.clear();
    j->dict = history_;
    j->last = last;
    j->failure.clear();
    j->claimed = j->done = false;
    if (j->text.size() >= kGzipWindow) {
      history_.assign(j->text, j->text.size() - kGzipWindow, kGzipWindow);
    } else {
      history_ += j->text;
      if (history_.size() > kGzipWindow) history_.erase(0, history_.size() - kGzipWindow);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(j));
    }
    group_.run([this] { run_one(); });
    drain(max_in_flight_);
  }

  // Writes finished jobs in order until at most `keep` are in flight,
  // compressing queued jobs on this thread while the oldest is not done.
  void drain(size_t keep) {
    for (;;) {
      Job* head = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (queue_.empty()) return;
        head = queue_.front().get();
        if (!head->done && queue_.size() <= keep) return;
      }
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mu_);
          if (head->done) break;
        }
        if (run_one()) continue;
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [&] { return head->done; });
      }
      std::unique_ptr<Job> j;
      {
        std::lock_guard<std::mutex> lock(mu_);
        j = std::move(queue_.front());
        queue_.pop_front();
        if (next_claim_ > 0) --next_claim_;
      }
      if (!j->failure.empty()) {
        failure_ = j->failure;
        throw Error(ErrKind::OS, failure_);
      }
      crc_ = static_cast<uint32_t>(crc32_combine(crc_, j->crc, static_cast<z_off_t>(j->text.size())));
      total_ += j->text.size();
      try {
        file_.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(j->out.data()), j->out.size()));
      } catch (const Error& e) {
        failure_ = e.what();
        fail_os(e);
      }
      spare_.push_back(std::move(j));
    }
  }

  BufferedFile file_;
  size_t max_in_flight_ = 4;
  std::string pending_;
  std::string history_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<Job>> queue_;  // in text order; its front is written next
  size_t next_claim_ = 0;                   // queue_ before this index is claimed
  std::vector<std::unique_ptr<Job>> spare_;
  std::string failure_;
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
  tbb::task_group group_;
};

struct TextSink::Plain {
  BufferedFile file;
};

TextSink::TextSink() = default;
TextSink::TextSink(TextSink&&) noexcept = default;
TextSink& TextSink::operator=(TextSink&&) noexcept = default;

TextSink::~TextSink() {
  try {
    finish();
  } catch (...) {
  }
}

TextSink TextSink::create(const std::string& path, bool gzip, size_t buffer) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error(ErrKind::OS, text::os_error_text(errno));
  return create(FileHandle(fd), gzip, buffer);
}

TextSink TextSink::create(FileHandle file, bool gzip, size_t buffer) {
  BufferedFile out(std::move(file), gzip ? size_t{1} << 20 : buffer);
  TextSink s;
  if (gzip) {
    s.gzip_ = std::make_unique<GzipMemberWriter>(std::move(out));
  } else {
    s.plain_ = std::make_unique<Plain>(Plain{std::move(out)});
  }
  return s;
}

void TextSink::write(std::string_view text) {
  if (gzip_) {
    gzip_->write(text);
  } else if (plain_) {
    try {
      plain_->file.write(text);
    } catch (const Error& e) {
      fail_os(e);
    }
  }
}

void TextSink::write_gather(std::span<const std::string_view> texts) {
  if (gzip_) {
    for (std::string_view t : texts) gzip_->write(t);
  } else if (plain_) {
    try {
      plain_->file.write_gather(texts);
    } catch (const Error& e) {
      fail_os(e);
    }
  }
}

void TextSink::flush() {
  if (gzip_) {
    gzip_->flush();
  } else if (plain_) {
    try {
      plain_->file.flush();
    } catch (const Error& e) {
      fail_os(e);
    }
  }
}

void TextSink::finish() {
  std::unique_ptr<Plain> plain = std::move(plain_);
  std::unique_ptr<GzipMemberWriter> gzip = std::move(gzip_);
  if (gzip) gzip->finish();
  if (plain) {
    try {
      plain->file.flush();
    } catch (const Error& e) {
      fail_os(e);
    }
  }
}

}  // namespace kp::gf
