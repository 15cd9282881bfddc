// Plain and pooled-gzip text outputs.
#include "io/gfreader/text_sink.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "core/common.hpp"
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
// header). At most one batch runs in the background; its text, outputs and
// the file belong to it until wait() returns.
class GzipMemberWriter {
 public:
  explicit GzipMemberWriter(BufferedFile file) : file_(std::move(file)) {
    const unsigned workers = std::max(1u, available_processors());
    batch_pieces_ = std::max<size_t>(8, size_t{4} * workers);
    pending_.reserve(batch_pieces_ * kGzipPiece);
    static const uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    try {
      file_.write(std::span<const uint8_t>(kHeader, sizeof kHeader));
    } catch (const Error& e) {
      fail_os(e);
    }
  }
  ~GzipMemberWriter() {
    try {
      group_.wait();
    } catch (...) {
    }
  }

  void write(std::string_view text) {
    check_failed();
    const size_t cap = batch_pieces_ * kGzipPiece;
    while (!text.empty()) {
      const size_t take = std::min(text.size(), cap - pending_.size());
      pending_.append(text.data(), take);
      text.remove_prefix(take);
      if (pending_.size() == cap) launch();
    }
  }

  void flush() {
    wait();
    if (!pending_.empty()) {
      Batch b;
      take_pending(b, false);
      run(b);
    }
    try {
      file_.flush();
    } catch (const Error& e) {
      fail_os(e);
    }
  }

  void finish() {
    wait();
    Batch b;
    take_pending(b, true);
    run(b);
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
  struct Batch {
    std::string text;
    std::string dict;  // up to kGzipWindow bytes of text before `text`
    bool last = false;
    std::vector<std::string> out;
    std::vector<uint32_t> crc;
  };

  void check_failed() {
    if (!failure_.empty()) throw Error(ErrKind::OS, failure_);
  }

  // Waits for the background batch; its failure becomes the writer's.
  void wait() {
    if (!running_) {
      check_failed();
      return;
    }
    running_ = false;
    try {
      group_.wait();
    } catch (const Error& e) {
      failure_ = e.what();
    } catch (const std::bad_alloc&) {
      failure_ = "out of memory while compressing";
    } catch (const std::exception& e) {
      failure_ = e.what();
    }
    check_failed();
  }

  // Moves the pending text into `b` with its primed history and advances the history.
  void take_pending(Batch& b, bool last) {
    b.text.swap(pending_);
    pending_.clear();
    b.dict = history_;
    b.last = last;
    if (b.text.size() >= kGzipWindow) {
      history_.assign(b.text, b.text.size() - kGzipWindow, kGzipWindow);
    } else {
      history_ += b.text;
      if (history_.size() > kGzipWindow) history_.erase(0, history_.size() - kGzipWindow);
    }
  }

  // Starts the full pending batch in the background.
  void launch() {
    wait();
    take_pending(background_, false);  // the finished batch's buffer becomes the next pending one
    running_ = true;
    group_.run([this] { run(background_); });
  }

  // Deflates the pieces of `b` in parallel, then writes them in order.
  void run(Batch& b) {
    const size_t n = b.text.size();
    const size_t pieces = std::max<size_t>(1, (n + kGzipPiece - 1) / kGzipPiece);
    b.out.resize(pieces);
    b.crc.assign(pieces, 0);
    const auto* text = reinterpret_cast<const uint8_t*>(b.text.data());
    auto one = [&](size_t p) {
      const size_t lo = p * kGzipPiece;
      const size_t len = std::min(n - std::min(n, lo), kGzipPiece);
      const uint8_t* dict;
      size_t dict_len;
      if (p == 0) {
        dict = reinterpret_cast<const uint8_t*>(b.dict.data());
        dict_len = b.dict.size();
      } else {
        dict = text + lo - kGzipWindow;
        dict_len = kGzipWindow;
      }
      deflate_piece(dict, dict_len, text + lo, len, b.last && p + 1 == pieces, b.out[p]);
      b.crc[p] = static_cast<uint32_t>(crc32(0L, text + lo, static_cast<uInt>(len)));
    };
    if (pieces == 1) {
      one(0);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t p = r.begin(); p != r.end(); ++p) one(p);
      });
    }
    for (size_t p = 0; p < pieces; ++p) {
      const size_t len = std::min(n - std::min(n, p * kGzipPiece), kGzipPiece);
      crc_ = static_cast<uint32_t>(crc32_combine(crc_, b.crc[p], static_cast<z_off_t>(len)));
      try {
        file_.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.out[p].data()), b.out[p].size()));
      } catch (const Error& e) {
        fail_os(e);
      }
    }
    total_ += n;
  }

  BufferedFile file_;
  size_t batch_pieces_ = 8;
  std::string pending_;
  std::string history_;
  Batch background_;
  bool running_ = false;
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
  BufferedFile file;
  try {
    file = BufferedFile::create(path, gzip ? size_t{1} << 20 : buffer);
  } catch (const Error& e) {
    fail_os(e);
  }
  TextSink s;
  if (gzip) {
    s.gzip_ = std::make_unique<GzipMemberWriter>(std::move(file));
  } else {
    s.plain_ = std::make_unique<Plain>(Plain{std::move(file)});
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
