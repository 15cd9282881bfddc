// gzip input: zlib's gz reader, and ISA-L's inflate with the zlib reader
// taking over wherever the input is anything but well formed.
#include "io/gfcore/gzip_input.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#ifdef KELPRA_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "core/common.hpp"
#include "core/values.hpp"
#include "io/text/text.hpp"

namespace kp::gf {

namespace {

constexpr unsigned kGzipBuffer = 32 * 1024;   // zlib's input buffer
constexpr size_t kZlibRequest = 8 * 1024;     // bytes asked of gzread at a time
constexpr size_t kZlibBatch = 2 * kGzipBuffer;  // zlib inflates into a buffer of twice its input buffer

// zlib's gz reader over the descriptor, from the descriptor's current offset.
// Owns the descriptor once opened.
struct ZlibReader {
  gzFile gz = nullptr;
  bool checked = false;
  std::vector<char> buf = std::vector<char>(kZlibRequest);

  void open(int fd) {
    gz = gzdopen(fd, "rb");
    if (!gz) {
      int err = errno;
      ::close(fd);
      fail(err ? text::os_error_text(err) : std::string("out of memory"));
    }
    gzbuffer(gz, kGzipBuffer);
  }
  ~ZlibReader() {
    if (gz) gzclose_r(gz);  // closes the descriptor too
  }

  // One request of kZlibRequest bytes; 0 at the end. Throws on failure.
  size_t read() {
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int code = 0;
      const char* msg = gzerror(gz, &code);
      if (code == Z_ERRNO) fail(text::os_error_text(errno));
      fail(msg && *msg ? std::string(msg) : std::string("gzip read error"));
    }
    if (n > 0 && !checked) {
      checked = true;
      if (gzdirect(gz)) fail("invalid gzip header");
    }
    if (n == 0) {
      int code = 0;
      const char* msg = gzerror(gz, &code);
      // Z_BUF_ERROR: the input ended inside a gzip member.
      if (code == Z_BUF_ERROR) fail("unexpected end of file");
      if (code != Z_OK) fail(msg && *msg ? std::string(msg) : std::string("gzip read error"));
    }
    return static_cast<size_t>(n);
  }
};

}  // namespace

bool gzip_input_uses_isal() {
#ifdef KELPRA_HAVE_ISAL
  std::optional<std::string> v = env_lowercase_value("KELPRA_GZIP_INFLATE");
  return !(v && *v == "zlib");
#else
  return false;
#endif
}

#ifdef KELPRA_HAVE_ISAL

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The parts of a gzip member header that this reader accepts: method 8,
// flags among FTEXT, FEXTRA, FNAME, FCOMMENT (no header check value, no
// reserved bits).
struct MemberHeader {
  size_t length = 0;        // header bytes
  int64_t bgzf_block = -1;  // whole block length from a BGZF "BC" subfield
};
enum class HeaderScan { Ok, NeedMore, Unusual };

HeaderScan scan_member_header(const uint8_t* p, size_t n, MemberHeader& h) {
  if (n < 10) return HeaderScan::NeedMore;
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return HeaderScan::Unusual;
  const uint8_t flg = p[3];
  if (flg & ~uint8_t(0x01 | 0x04 | 0x08 | 0x10)) return HeaderScan::Unusual;
  size_t at = 10;
  h.bgzf_block = -1;
  if (flg & 0x04) {
    if (n < at + 2) return HeaderScan::NeedMore;
    const size_t xlen = size_t(p[at]) | (size_t(p[at + 1]) << 8);
    at += 2;
    if (n < at + xlen) return HeaderScan::NeedMore;
    for (size_t k = at; k + 4 <= at + xlen;) {
      const size_t slen = size_t(p[k + 2]) | (size_t(p[k + 3]) << 8);
      if (k + 4 + slen > at + xlen) break;
      if (p[k] == 'B' && p[k + 1] == 'C' && slen == 2)
        h.bgzf_block = int64_t(size_t(p[k + 4]) | (size_t(p[k + 5]) << 8)) + 1;
      k += 4 + slen;
    }
    at += xlen;
  }
  for (uint8_t bit : {uint8_t(0x08), uint8_t(0x10)}) {
    if (!(flg & bit)) continue;
    const void* z = n > at ? std::memchr(p + at, 0, n - at) : nullptr;
    if (!z) return HeaderScan::NeedMore;
    at = static_cast<size_t>(static_cast<const uint8_t*>(z) - p) + 1;
  }
  h.length = at;
  return HeaderScan::Ok;
}

// One BGZF block inflated on its own: the deflate data must end exactly
// before the trailer and give exactly the trailer's length and CRC.
bool inflate_block(const uint8_t* data, size_t len, uint32_t crc, char* out, size_t out_len) {
  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_GZIP_NO_HDR;
  st.next_in = const_cast<uint8_t*>(data);
  st.avail_in = static_cast<uint32_t>(len);
  st.next_out = reinterpret_cast<uint8_t*>(out);
  st.avail_out = static_cast<uint32_t>(out_len);
  const int ret = isal_inflate(&st);
  return ret == ISAL_DECOMP_OK && st.block_state == ISAL_BLOCK_FINISH && st.avail_in == 0 && st.avail_out == 0 &&
         st.crc == crc;
}

constexpr size_t kInputChunk = 1 << 20;
constexpr size_t kMaxHeader = 1 << 20;       // longer headers go to the zlib reader
constexpr size_t kMaxBlockOutput = 1 << 20;  // larger BGZF blocks too
constexpr size_t kBlocksPerJob = 64;
constexpr size_t kJobsAhead = 6;
constexpr unsigned kHelpers = 2;

// A run of whole BGZF blocks, inflated by a helper.
struct BlockJob {
  std::vector<uint8_t> in;
  struct Block {
    size_t data_at, data_len, out_at, out_len;
    uint32_t crc;
  };
  std::vector<Block> blocks;
  std::vector<char> out;
  size_t good = 0;     // leading blocks inflated well
  bool done = false;
};

}  // namespace

struct GzipInput::Impl {
  int fd = -1;
  bool isal = false;
  ZlibReader zlib;
  bool zlib_on = false;

  // Compressed input window [in_pos, in_len) of `in`.
  std::vector<uint8_t> in;
  size_t in_pos = 0, in_len = 0;
  bool in_eof = false;

  // Decoded bytes [out_give, out_end) of `out`; the stream offset of out[0]
  // is out_base. Bytes below `ok` (a stream offset) came from whole batches
  // of good members.
  std::vector<char> out;
  size_t out_give = 0, out_end = 0;
  uint64_t out_base = 0, ok = 0, given = 0;
  bool finished = false;  // every member read well: everything may be given

  // Streaming state of the member being read.
  enum class Stage { Look, Data, Trailer } stage = Stage::Look;
  uint64_t members = 0;
  uint64_t member_out = 0;
  inflate_state st;
  bool blocks_mode = false;

  // BGZF helpers.
  std::mutex mu;
  std::condition_variable cv_work, cv_done;
  std::deque<std::shared_ptr<BlockJob>> queue;   // waiting for a helper
  std::deque<std::shared_ptr<BlockJob>> ahead;   // in file order, not yet taken
  std::vector<std::thread> helpers;
  bool stop = false;
  bool blocks_input_over = false;  // no more jobs can be cut
  bool blocks_input_bad = false;   // ... because of an unusual or truncated block

  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv_work.notify_all();
    for (std::thread& t : helpers) t.join();
    if (!zlib_on && fd >= 0) ::close(fd);
  }

  // ---------------------------------------------------------------- input

  // At least `need` bytes in the window unless the file ends first; returns
  // the bytes available.
  size_t want_input(size_t need) {
    while (in_len - in_pos < need && !in_eof) {
      if (in_pos > 0) {
        std::memmove(in.data(), in.data() + in_pos, in_len - in_pos);
        in_len -= in_pos;
        in_pos = 0;
      }
      if (in.size() < std::max(need, kInputChunk) + in_len) in.resize(std::max(need, kInputChunk) + in_len);
      ssize_t n;
      do {
        n = ::read(fd, in.data() + in_len, in.size() - in_len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return handover_now(), 0;
      if (n == 0) in_eof = true;
      in_len += static_cast<size_t>(n);
    }
    return in_len - in_pos;
  }

  // ---------------------------------------------------------------- handover

  bool anomaly = false;
  void handover_now() { anomaly = true; }

  // Restart zlib's reader at the start of the file and skip what was given.
  void hand_to_zlib() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv_work.notify_all();
    for (std::thread& t : helpers) t.join();
    helpers.clear();
    if (::lseek(fd, 0, SEEK_SET) < 0) fail(text::os_error_text(errno));
    zlib_on = true;
    const int f = fd;
    fd = -1;
    zlib.open(f);
    KP_CHECK(given % kZlibRequest == 0, "gzip handover off a request boundary");
    for (uint64_t skipped = 0; skipped < given;) {
      size_t n = zlib.read();
      if (n != kZlibRequest) fail("gzip input changed while it was read");
      skipped += n;
    }
    in.clear();
    in.shrink_to_fit();
    out.clear();
    out.shrink_to_fit();
  }

  // ---------------------------------------------------------------- output

  void make_room(size_t need) {
    if (out.size() - out_end >= need) return;
    if (out_give > 0) {
      std::memmove(out.data(), out.data() + out_give, out_end - out_give);
      out_base += out_give;
      out_end -= out_give;
      out_give = 0;
    }
    if (out.size() - out_end < need) out.resize(out_end + std::max(need, size_t(4) << 20));
  }

  // Stream offset up to which bytes may be given now.
  uint64_t releasable() const {
    return finished ? out_base + out_end : ok / kZlibRequest * kZlibRequest;
  }

  // ---------------------------------------------------------------- streaming

  // Reads one member header at the window; false at the end of the input.
  bool start_member() {
    if (want_input(2) < 2 || in[in_pos] != 0x1f || in[in_pos + 1] != 0x8b) {
      // Bytes after a member that do not start another are ignored, as the
      // zlib reader does; anything else about the first member is its call.
      if (members == 0 || anomaly) return handover_now(), false;
      finished = true;
      return false;
    }
    MemberHeader h;
    for (size_t need = 10;;) {
      size_t have = want_input(need);
      if (anomaly) return false;
      HeaderScan s = scan_member_header(in.data() + in_pos, have, h);
      if (s == HeaderScan::Ok) break;
      if (s == HeaderScan::Unusual || have < need || need > kMaxHeader) return handover_now(), false;
      need = have + 1;
    }
    if (members == 0 && h.bgzf_block > 0) {
      blocks_mode = true;
      start_helpers();
      return true;
    }
    in_pos += h.length;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP_NO_HDR;
    member_out = 0;
    stage = Stage::Data;
    return true;
  }

  // Inflates up to the end of the current 64 KiB batch or the member.
  void inflate_batch() {
    for (;;) {
      const size_t room = kZlibBatch - static_cast<size_t>(member_out % kZlibBatch);
      make_room(room);
      if (in_pos == in_len) {
        want_input(1);
        if (anomaly) return;
      }
      const size_t in_before = in_pos;
      st.next_in = in.data() + in_pos;
      st.avail_in = static_cast<uint32_t>(std::min<size_t>(in_len - in_pos, UINT32_MAX));
      st.next_out = reinterpret_cast<uint8_t*>(out.data() + out_end);
      st.avail_out = static_cast<uint32_t>(room);
      const int ret = isal_inflate(&st);
      const size_t produced = room - st.avail_out;
      in_pos = static_cast<size_t>(st.next_in - in.data());
      out_end += produced;
      member_out += produced;
      if (ret != ISAL_DECOMP_OK) return handover_now();
      if (st.block_state == ISAL_BLOCK_FINISH) {
        stage = Stage::Trailer;
        return;
      }
      if (st.avail_out == 0) {
        ok = out_base + out_end;  // a whole batch
        return;
      }
      if (in_pos == in_len && in_eof) return handover_now();  // truncated
      if (produced == 0 && in_pos == in_before && in_pos < in_len) return handover_now();  // no progress
    }
  }

  void read_trailer() {
    if (want_input(8) < 8) return handover_now();
    const uint8_t* t = in.data() + in_pos;
    if (le32(t) != st.crc || le32(t + 4) != static_cast<uint32_t>(member_out)) return handover_now();
    in_pos += 8;
    ok = out_base + out_end;
    ++members;
    stage = Stage::Look;
  }

  // ---------------------------------------------------------------- BGZF blocks

  void start_helpers() {
    for (unsigned i = 0; i < kHelpers; ++i) helpers.emplace_back([this] { helper_loop(); });
  }

  void helper_loop() {
    for (;;) {
      std::shared_ptr<BlockJob> job;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv_work.wait(lk, [&] { return stop || !queue.empty(); });
        if (stop) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      size_t good = 0;
      for (const BlockJob::Block& b : job->blocks) {
        if (!inflate_block(job->in.data() + b.data_at, b.data_len, b.crc, job->out.data() + b.out_at, b.out_len))
          break;
        ++good;
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        job->good = good;
        job->done = true;
      }
      cv_done.notify_all();
    }
  }

  // Cuts the next run of whole blocks from the input; nullptr when none is
  // left. An unusual or truncated block ends the cutting (blocks_input_over):
  // the zlib reader takes it on once the blocks before it are given.
  std::shared_ptr<BlockJob> cut_job() {
    if (blocks_input_over) return nullptr;
    auto job = std::make_shared<BlockJob>();
    size_t out_total = 0;
    while (job->blocks.size() < kBlocksPerJob) {
      if (want_input(2) < 2 || in[in_pos] != 0x1f || in[in_pos + 1] != 0x8b) {
        // The end, or bytes after a member that do not start another: those
        // are ignored, as the zlib reader does.
        blocks_input_over = true;
        break;
      }
      MemberHeader h;
      size_t have = want_input(512);
      HeaderScan s = scan_member_header(in.data() + in_pos, have, h);
      if (s != HeaderScan::Ok || h.bgzf_block < 0 || static_cast<size_t>(h.bgzf_block) < h.length + 8 ||
          want_input(static_cast<size_t>(h.bgzf_block)) < static_cast<size_t>(h.bgzf_block)) {
        blocks_input_bad = true;
        blocks_input_over = true;
        break;
      }
      const size_t blen = static_cast<size_t>(h.bgzf_block);
      const uint8_t* p = in.data() + in_pos;
      const uint32_t crc = le32(p + blen - 8), isize = le32(p + blen - 4);
      if (isize > kMaxBlockOutput) {
        blocks_input_bad = true;
        blocks_input_over = true;
        break;
      }
      const size_t at = job->in.size();
      job->in.insert(job->in.end(), p + h.length, p + blen - 8);
      job->blocks.push_back({at, blen - 8 - h.length, out_total, isize, crc});
      out_total += isize;
      in_pos += blen;
      ++members;
    }
    if (job->blocks.empty()) return nullptr;
    job->out.resize(out_total);
    return job;
  }

  void keep_jobs_ahead() {
    while (ahead.size() < kJobsAhead) {
      std::shared_ptr<BlockJob> job = cut_job();
      if (!job) return;
      {
        std::lock_guard<std::mutex> lk(mu);
        queue.push_back(job);
      }
      cv_work.notify_one();
      ahead.push_back(std::move(job));
    }
  }

  // Takes the next job's bytes in; false when no job is left.
  bool take_job() {
    keep_jobs_ahead();
    if (ahead.empty()) {
      if (blocks_input_bad || anomaly) anomaly = true;
      else finished = true;
      return false;
    }
    std::shared_ptr<BlockJob> job = std::move(ahead.front());
    ahead.pop_front();
    {
      std::unique_lock<std::mutex> lk(mu);
      cv_done.wait(lk, [&] { return job->done; });
    }
    const size_t good_bytes =
        job->good == job->blocks.size() ? job->out.size() : job->blocks[job->good].out_at;
    make_room(good_bytes);
    std::memcpy(out.data() + out_end, job->out.data(), good_bytes);
    out_end += good_bytes;
    ok = out_base + out_end;
    if (job->good != job->blocks.size()) {
      anomaly = true;
      ahead.clear();
    }
    keep_jobs_ahead();
    return true;
  }

  // ---------------------------------------------------------------- giving

  // Decodes until something can be given, the input ends or the zlib reader
  // must take over.
  void advance() {
    while (!finished && !anomaly && releasable() <= given) {
      if (blocks_mode) {
        take_job();
        continue;
      }
      switch (stage) {
        case Stage::Look:
          start_member();
          break;
        case Stage::Data:
          inflate_batch();
          break;
        case Stage::Trailer:
          read_trailer();
          break;
      }
    }
  }

  std::span<const char> next() {
    if (zlib_on) return {zlib.buf.data(), zlib.read()};
    advance();
    const uint64_t upto = releasable();
    if (upto > given) {
      const size_t from = static_cast<size_t>(given - out_base);
      const size_t n = static_cast<size_t>(upto - given);
      out_give = from + n;
      given = upto;
      return {out.data() + from, n};
    }
    if (finished) return {};
    KP_CHECK(anomaly, "gzip input stalled");
    hand_to_zlib();
    return {zlib.buf.data(), zlib.read()};
  }
};

#else  // without ISA-L: the zlib reader alone

struct GzipInput::Impl {
  int fd = -1;
  bool isal = false;
  ZlibReader zlib;
  std::span<const char> next() { return {zlib.buf.data(), zlib.read()}; }
};

#endif

GzipInput::GzipInput(int fd) : impl_(std::make_unique<Impl>()) {
#ifdef KELPRA_HAVE_ISAL
  if (gzip_input_uses_isal()) {
    impl_->fd = fd;
    impl_->isal = true;
    return;
  }
  impl_->zlib_on = true;
#endif
  impl_->zlib.open(fd);
}

GzipInput::~GzipInput() = default;

std::span<const char> GzipInput::next() { return impl_->next(); }

}  // namespace kp::gf
