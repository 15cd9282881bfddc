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
#include "core/text/text.hpp"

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
  // Whole bytes still in the bit buffer at the end were not deflate data.
  return ret == ISAL_DECOMP_OK && st.block_state == ISAL_BLOCK_FINISH && st.avail_in == 0 &&
         st.read_in_length < 8 && st.avail_out == 0 && st.crc == crc;
}

constexpr size_t kInputChunk = 1 << 20;      // compressed bytes read at a time
constexpr size_t kKeptInput = 16;            // consumed bytes kept when the input window moves
constexpr size_t kSegmentBytes = 1 << 20;    // a streamed segment
constexpr size_t kSegmentsAhead = 3;         // streamed segments decoded ahead of the reader
constexpr size_t kMaxHeader = 1 << 20;       // longer headers go to the zlib reader
constexpr size_t kMaxBlockOutput = 1 << 20;  // larger BGZF blocks too
constexpr size_t kBlocksPerJob = 64;         // BGZF blocks per run
constexpr size_t kJobsAhead = 6;             // BGZF runs cut ahead of the reader
constexpr unsigned kHelpers = 2;             // threads inflating BGZF runs

// A buffer of decoded bytes: a run of whole BGZF blocks inflated by a helper
// (`in` and `blocks` describe it), or a stretch of a streamed member.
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

// Decoded bytes in file order: a buffer, the stream offset of its first
// byte, and the stream offset below which everything decoded so far is good.
struct Segment {
  std::shared_ptr<BlockJob> job;  // the buffer (a BGZF run, or a stretch of a streamed member)
  const char* data = nullptr;
  size_t len = 0;
  uint64_t base = 0;
  uint64_t ok = 0;
  bool last = false;     // every member read well and this ends the input
  bool unusual = false;  // decoding stopped here: the zlib reader must take over
};

struct GzipInput::Impl {
  int fd = -1;
  ZlibReader zlib;
  bool zlib_on = false;

  // ------------------------------------------------ producer side
  // Compressed input window [in_pos, in_len) of `in`.
  std::vector<uint8_t> in;
  size_t in_pos = 0, in_len = 0;
  bool in_eof = false;
  bool anomaly = false;

  // Streamed members: decoded into `cur` (out_end bytes, stream offset
  // out_base); `ok` is a stream offset as in Segment.
  std::shared_ptr<BlockJob> cur;
  size_t out_end = 0;
  uint64_t out_base = 0, ok = 0;
  bool finished = false;
  enum class Stage { Look, Data, Trailer } stage = Stage::Look;
  uint64_t members = 0;
  uint64_t member_out = 0;
  uint64_t member_start = 0;  // stream offset of the member's first byte
  inflate_state st;
  bool blocks_mode = false;
  bool blocks_input_over = false;  // no more BGZF runs can be cut
  bool blocks_input_bad = false;   // ... because of an unusual or truncated block

  // Threads: helpers inflate BGZF runs (`queue`), or one helper streams
  // members into segments (`ready`).
  std::mutex mu;
  std::condition_variable cv_work, cv_done;
  std::deque<std::shared_ptr<BlockJob>> queue;
  std::deque<std::shared_ptr<BlockJob>> ahead;  // BGZF runs in file order, not yet taken
  std::deque<Segment> ready;                    // streamed segments, not yet taken
  std::vector<std::shared_ptr<BlockJob>> spare;
  std::vector<std::thread> helpers;
  bool stop = false;

  // ------------------------------------------------ consumer side
  std::deque<Segment> segs;  // taken, in order; the front one is being given
  uint64_t given = 0;
  uint64_t pulled_end = 0;  // stream offset after the last segment taken
  uint64_t seen_ok = 0;
  bool seen_last = false, seen_unusual = false;
  bool started = false;

  ~Impl() { stop_helpers(); if (!zlib_on && fd >= 0) ::close(fd); }

  void stop_helpers() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    cv_work.notify_all();
    cv_done.notify_all();
    for (std::thread& t : helpers) t.join();
    helpers.clear();
  }

  std::shared_ptr<BlockJob> fresh_job() {
    std::lock_guard<std::mutex> lk(mu);
    if (spare.empty()) return std::make_shared<BlockJob>();
    std::shared_ptr<BlockJob> job = std::move(spare.back());
    spare.pop_back();
    job->in.clear();
    job->blocks.clear();
    job->good = 0;
    job->done = false;
    return job;
  }

  // ---------------------------------------------------------------- input

  // At least `need` bytes in the window unless the file ends first; returns
  // the bytes available. A read error stops decoding (the zlib reader then
  // meets it itself).
  size_t want_input(size_t need) {
    while (in_len - in_pos < need && !in_eof) {
      if (in_pos > kKeptInput) {
        // Keep a few bytes before in_pos: the inflater may hand back the
        // whole bytes it read past the end of a member.
        const size_t drop = in_pos - kKeptInput;
        std::memmove(in.data(), in.data() + drop, in_len - drop);
        in_len -= drop;
        in_pos -= drop;
      }
      if (in.size() < std::max(need, kInputChunk) + in_len) in.resize(std::max(need, kInputChunk) + in_len);
      ssize_t n;
      do {
        n = ::read(fd, in.data() + in_len, in.size() - in_len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        anomaly = true;
        return in_len - in_pos;
      }
      if (n == 0) in_eof = true;
      in_len += static_cast<size_t>(n);
    }
    return in_len - in_pos;
  }

  // Reads the first member's header: BGZF files go block by block.
  bool first_member_is_bgzf() {
    MemberHeader h;
    for (size_t need = 10;;) {
      size_t have = want_input(need);
      if (anomaly) return false;
      HeaderScan s = scan_member_header(in.data() + in_pos, have, h);
      if (s != HeaderScan::NeedMore || have < need || need > kMaxHeader) return s == HeaderScan::Ok && h.bgzf_block > 0;
      need = have + 1;
    }
  }

  // ---------------------------------------------------------------- streaming (helper thread)

  // Reads one member header at the window.
  void start_member() {
    if (want_input(2) < 2 || in[in_pos] != 0x1f || in[in_pos + 1] != 0x8b) {
      // Bytes after a member that do not start another are ignored, as the
      // zlib reader does; anything else about the first member is its call.
      if (members == 0 || anomaly) anomaly = true;
      else finished = true;
      return;
    }
    MemberHeader h;
    for (size_t need = 10;;) {
      size_t have = want_input(need);
      if (anomaly) return;
      HeaderScan s = scan_member_header(in.data() + in_pos, have, h);
      if (s == HeaderScan::Ok) break;
      if (s == HeaderScan::Unusual || have < need || need > kMaxHeader) {
        anomaly = true;
        return;
      }
      need = have + 1;
    }
    in_pos += h.length;
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP_NO_HDR;
    member_out = 0;
    member_start = out_base + out_end;
    stage = Stage::Data;
  }

  // Inflates what the input and the room of `cur` allow. After a call
  // without error, the whole 64 KiB batches of the member decoded so far
  // count as good (the zlib reader fails a batch only for an error inside it).
  void inflate_some() {
    for (;;) {
      if (in_pos == in_len) {
        want_input(1);
        if (anomaly) return;
      }
      const size_t room = cur->out.size() - out_end;
      const size_t in_before = in_pos;
      st.next_in = in.data() + in_pos;
      st.avail_in = static_cast<uint32_t>(std::min<size_t>(in_len - in_pos, UINT32_MAX));
      st.next_out = reinterpret_cast<uint8_t*>(cur->out.data() + out_end);
      st.avail_out = static_cast<uint32_t>(room);
      const int ret = isal_inflate(&st);
      const size_t produced = room - st.avail_out;
      in_pos = static_cast<size_t>(st.next_in - in.data());
      out_end += produced;
      member_out += produced;
      if (ret != ISAL_DECOMP_OK) {
        anomaly = true;
        return;
      }
      if (st.block_state == ISAL_BLOCK_FINISH) {
        // The whole bytes left in the bit buffer follow the deflate data.
        const size_t back = static_cast<size_t>(st.read_in_length) / 8;
        if (back > in_pos) {
          anomaly = true;
          return;
        }
        in_pos -= back;
        stage = Stage::Trailer;
        return;
      }
      ok = std::max(ok, member_start + member_out / kZlibBatch * kZlibBatch);
      if (st.avail_out == 0) return;  // the segment is full
      if (in_pos == in_len && in_eof) {  // truncated
        anomaly = true;
        return;
      }
      if (produced == 0 && in_pos == in_before && in_pos < in_len) {  // no progress
        anomaly = true;
        return;
      }
    }
  }

  void read_trailer() {
    if (want_input(8) < 8) {
      anomaly = true;
      return;
    }
    const uint8_t* t = in.data() + in_pos;
    if (le32(t) != st.crc || le32(t + 4) != static_cast<uint32_t>(member_out)) {
      anomaly = true;
      return;
    }
    in_pos += 8;
    ok = out_base + out_end;
    ++members;
    stage = Stage::Look;
  }

  void stream_loop() {
    for (;;) {
      cur = fresh_job();
      if (cur->out.size() < kSegmentBytes) cur->out.resize(kSegmentBytes);
      out_end = 0;
      while (!finished && !anomaly && out_end < cur->out.size()) {
        switch (stage) {
          case Stage::Look:
            start_member();
            break;
          case Stage::Data:
            inflate_some();
            break;
          case Stage::Trailer:
            read_trailer();
            break;
        }
      }
      Segment seg{cur, cur->out.data(), out_end, out_base, ok, finished, anomaly};
      out_base += out_end;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv_work.wait(lk, [&] { return stop || ready.size() < kSegmentsAhead; });
        if (stop) return;
        ready.push_back(std::move(seg));
      }
      cv_done.notify_all();
      if (finished || anomaly) return;
    }
  }

  // ---------------------------------------------------------------- BGZF runs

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
  // left. An unusual or truncated block ends the cutting.
  std::shared_ptr<BlockJob> cut_job() {
    if (blocks_input_over) return nullptr;
    std::shared_ptr<BlockJob> job = fresh_job();
    size_t out_total = 0;
    while (job->blocks.size() < kBlocksPerJob) {
      if (want_input(2) < 2 || in[in_pos] != 0x1f || in[in_pos + 1] != 0x8b) {
        // The end, or bytes after a member that do not start another: those
        // are ignored, as the zlib reader does. A read error is unusual.
        if (anomaly) blocks_input_bad = true;
        blocks_input_over = true;
        break;
      }
      MemberHeader h;
      size_t have = want_input(512);
      HeaderScan s = scan_member_header(in.data() + in_pos, have, h);
      if (anomaly || s != HeaderScan::Ok || h.bgzf_block < 0 || static_cast<size_t>(h.bgzf_block) < h.length + 8 ||
          want_input(static_cast<size_t>(h.bgzf_block)) < static_cast<size_t>(h.bgzf_block) || anomaly) {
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
    if (job->out.size() < out_total) job->out.resize(out_total);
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

  // ---------------------------------------------------------------- consumer

  void start() {
    started = true;
    if (!first_member_is_bgzf()) {
      helpers.emplace_back([this] { stream_loop(); });
      return;
    }
    blocks_mode = true;
    for (unsigned i = 0; i < kHelpers; ++i) helpers.emplace_back([this] { helper_loop(); });
  }

  // Takes the next segment in; false when there is none.
  bool pull() {
    Segment seg;
    if (blocks_mode) {
      keep_jobs_ahead();
      if (ahead.empty()) {
        if (blocks_input_bad) seen_unusual = true;
        else seen_last = true;
        return false;
      }
      std::shared_ptr<BlockJob> job = std::move(ahead.front());
      ahead.pop_front();
      {
        std::unique_lock<std::mutex> lk(mu);
        cv_done.wait(lk, [&] { return job->done; });
      }
      const bool whole = job->good == job->blocks.size();
      seg.len = whole ? job->blocks.back().out_at + job->blocks.back().out_len : job->blocks[job->good].out_at;
      seg.data = job->out.data();
      seg.base = pulled_end;
      seg.ok = seg.base + seg.len;
      seg.unusual = !whole;
      seg.job = std::move(job);
      if (!whole) ahead.clear();
      keep_jobs_ahead();
      if (whole && ahead.empty() && blocks_input_over) {
        if (blocks_input_bad) seg.unusual = true;
        else seg.last = true;
      }
    } else {
      std::unique_lock<std::mutex> lk(mu);
      cv_done.wait(lk, [&] { return !ready.empty(); });
      seg = std::move(ready.front());
      ready.pop_front();
      lk.unlock();
      cv_work.notify_all();
    }
    pulled_end = seg.base + seg.len;
    seen_ok = std::max(seen_ok, seg.ok);
    seen_last = seen_last || seg.last;
    seen_unusual = seen_unusual || seg.unusual;
    segs.push_back(std::move(seg));
    return true;
  }

  uint64_t releasable() const {
    if (seen_last) return pulled_end;
    return seen_ok / kZlibRequest * kZlibRequest;
  }

  void recycle(Segment& s) {
    std::lock_guard<std::mutex> lk(mu);
    if (s.job) spare.push_back(std::move(s.job));
  }

  // Restart zlib's reader at the start of the file and skip what was given.
  void hand_to_zlib() {
    stop_helpers();
    segs.clear();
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
    in = {};
    spare.clear();
    ahead.clear();
    queue.clear();
    ready.clear();
  }

  std::span<const char> next() {
    if (zlib_on) return {zlib.buf.data(), zlib.read()};
    if (!started) start();
    for (;;) {
      // Drop the front segments given in full (the caller is done with them).
      while (!segs.empty() && given >= segs.front().base + segs.front().len &&
             (segs.size() > 1 || segs.front().len == 0 || seen_last || seen_unusual)) {
        recycle(segs.front());
        segs.pop_front();
      }
      const uint64_t upto = releasable();
      for (Segment& s : segs) {
        const uint64_t end = std::min(s.base + s.len, upto);
        if (given >= s.base && given < end) {
          const size_t from = static_cast<size_t>(given - s.base);
          const size_t n = static_cast<size_t>(end - given);
          given = end;
          return {s.data + from, n};
        }
      }
      if (seen_last) return {};
      if (!seen_unusual && pull()) continue;
      if (seen_last) continue;  // the end: give what is left
      hand_to_zlib();
      return {zlib.buf.data(), zlib.read()};
    }
  }
};

#else  // without ISA-L: the zlib reader alone

struct GzipInput::Impl {
  ZlibReader zlib;
  std::span<const char> next() { return {zlib.buf.data(), zlib.read()}; }
};

#endif

GzipInput::GzipInput(int fd) : impl_(std::make_unique<Impl>()) {
#ifdef KELPRA_HAVE_ISAL
  if (gzip_input_uses_isal()) {
    impl_->fd = fd;
    return;
  }
  impl_->zlib_on = true;
#endif
  impl_->zlib.open(fd);
}

GzipInput::~GzipInput() = default;

std::span<const char> GzipInput::next() { return impl_->next(); }

bool GzipInput::on_zlib() const {
#ifdef KELPRA_HAVE_ISAL
  return impl_->zlib_on;
#else
  return true;
#endif
}

}  // namespace kp::gf
