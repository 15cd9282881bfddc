// LD prune of a PLINK fileset into a new fileset: streamed row by row with
// the open windows in memory, or through the in-memory core.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/common.hpp"
#include "core/host.hpp"
#include "core/output_file.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/filter.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "core/text/text.hpp"
#include "math/ld/ld.hpp"
#include "stats/ld/ld.hpp"
#include "stats/ld/ld_files.hpp"
#include "stats/ld/ld_prune_window.hpp"

namespace kp::ld {

namespace {

constexpr size_t kTextBuffer = 262144;
constexpr size_t kBedStreamBuffer = 262144;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string at_path(const std::string& path, const std::string& error) { return path + ": " + error; }

// ---------------------------------------------------------------- files

// Creates the parent directory of `path` (and its missing ancestors).
void create_parent_dir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) fail(text::os_error_text(ec.value()));
}

// A new member of the output fileset `files`, written through a buffer.
gf::BufferedFile create_output(OutputGroup& files, const std::string& path) {
  try {
    return gf::BufferedFile(gf::FileHandle(files.add(path).release()), kTextBuffer);
  } catch (const Error& e) {
    fail(at_path(path, e.what()));
  }
}

void write_to(gf::BufferedFile& f, const std::string& path, std::span<const uint8_t> bytes) {
  try {
    f.write(bytes);
  } catch (const Error& e) {
    fail(at_path(path, e.what()));
  }
}

void close_to(gf::BufferedFile& f, const std::string& path) {
  try {
    f.close();
  } catch (const Error& e) {
    fail(at_path(path, e.what()));
  }
}

std::span<const uint8_t> text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// "{src}.fam" copied byte for byte to "{out}.fam", a member of `files`.
void copy_fam(OutputGroup& files, const std::string& src_prefix, const std::string& out_prefix) {
  const std::string src = src_prefix + ".fam", dst = out_prefix + ".fam";
  auto failure = [&](int err) { fail(src + " -> " + dst + ": " + text::os_error_text(err)); };
  int in;
  do in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  while (in < 0 && errno == EINTR);
  if (in < 0) failure(errno);
  gf::FileHandle src_file(in);
  OutputFile* fam = nullptr;
  try {
    fam = &files.add(dst);
  } catch (const Error& e) {
    fail(src + " -> " + dst + ": " + e.what());
  }
  const int out = fam->fd();
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      failure(errno);
    }
    if (r == 0) break;
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(r - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure(errno);
      }
      done += w;
    }
  }
  if (int err = fam->close()) failure(err);
}

// ---------------------------------------------------------------- pre-scan

// The chromosome and position of every row, so that the streaming pass
// reads the .bim lines only as text.
struct Prescan {
  std::vector<uint32_t> chrom;      // index of each row's chromosome, by first appearance
  std::vector<int64_t> pos;         // position of each row
  std::vector<uint64_t> last_row;   // by chromosome index
  uint64_t rows = 0;
  bool nondecreasing = true;
};

Prescan bim_prescan(const std::string& src_prefix) {
  Prescan p;
  std::unordered_map<std::string, uint32_t> index;
  std::vector<int64_t> previous;  // by chromosome index
  BimLines bim(src_prefix + ".bim");
  std::string line, last_name;
  uint32_t ci = 0;
  while (bim.next(line)) {
    BimRow r = ld_parse_bim_row(line, bim.line_number(), bim.path());
    // Rows mostly come in runs of one chromosome: the last one is tried first.
    bool fresh = false;
    if (p.rows == 0 || r.chrom != last_name) {
      auto it = index.try_emplace(r.chrom, static_cast<uint32_t>(index.size()));
      fresh = it.second;
      ci = it.first->second;
      last_name = std::move(r.chrom);
    }
    if (fresh) {
      previous.push_back(r.pos);
      p.last_row.push_back(0);
    } else {
      if (r.pos < previous[ci]) p.nondecreasing = false;
      previous[ci] = r.pos;
    }
    p.last_row[ci] = p.rows++;
    p.chrom.push_back(ci);
    p.pos.push_back(r.pos);
  }
  if (p.rows == 0) fail("no variant rows in " + bim.path());
  return p;
}

// ---------------------------------------------------------------- streaming engine

// One marker held by the streaming engine.
struct PruneRow {
  // The hi, lo and miss planes (W words each), then the .bed bytes as read;
  // null once released.
  std::unique_ptr<uint64_t[]> buf;
  std::string line;  // .bim line without its end
  LdRowStats stats;
  uint64_t local = 0;        // index among its chromosome's markers
  bool pruned = false;
  bool final = false;        // can no longer change
};

// The markers of one chromosome still inside a window, and its window state.
struct Chrom {
  uint64_t count = 0;                // markers seen
  std::vector<int64_t> positions;    // of every marker seen, by local index
  // Rows of local indices first_local, first_local + 1, ... (entries from
  // `head` of `pending` on): a pruned row may be written out (and released)
  // while it is still listed here, so its flag is kept beside the pointer,
  // which is used only while it is clear.
  struct Pending {
    PruneRow* row;
    bool pruned;
  };
  std::vector<Pending> pending;
  size_t head = 0;
  bool empty() const { return head == pending.size(); }
  Pending& at(uint64_t local) { return pending[head + static_cast<size_t>(local - first_local)]; }
  void pop_front() {
    ++head;
    ++first_local;
    if (head == pending.size()) {
      pending.clear();
      head = 0;
    } else if (head >= 4096 && 2 * head >= pending.size()) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  uint64_t first_local = 0;
  uint64_t start = 0;                // window start (local index)
  uint64_t bp = 0;                   // bp pointer (local index)
  PruneWindow window;                // the markers from the window start on that are not pruned
};

class StreamEngine {
 public:
  StreamEngine(const PruneWindows& w, uint64_t n_samples)
      : w_(w),
        n_samples_(n_samples),
        words_(ld_plane_words(n_samples)),
        last_mask_(ld_last_word_mask(n_samples)),
        bytes_per_row_(static_cast<size_t>((n_samples + 3) / 4)),
        w_var_(w.window_variants.value_or(1)) {
    geom_.words = words_;
    geom_.last_mask = last_mask_;
    geom_.n = static_cast<double>(n_samples);
    geom_.threshold = w.r2_threshold * kPruneThresholdFactor;
    geom_.level = tally_.level();
  }

  // A row with its buffer (reused from released rows where there are any)
  // and `line` as its .bim line; `line` is left holding a spare string.
  PruneRow new_row(std::string& line) {
    PruneRow r;
    if (spare_bufs_.empty()) {
      r.buf = std::make_unique_for_overwrite<uint64_t[]>(3 * words_ + (bytes_per_row_ + 7) / 8);
    } else {
      r.buf = std::move(spare_bufs_.back());
      spare_bufs_.pop_back();
    }
    r.line = std::move(line);
    if (spare_lines_.empty()) {
      line = std::string();
    } else {
      line = std::move(spare_lines_.back());
      spare_lines_.pop_back();
    }
    return r;
  }
  uint8_t* raw(PruneRow& r) const { return reinterpret_cast<uint8_t*>(r.buf.get() + 3 * words_); }
  // Planes and statistics of a row whose raw bytes are in place.
  void decode(PruneRow& r) const {
    uint64_t* b = r.buf.get();
    ld_decode_row_planes(raw(r), n_samples_, b, b + words_, b + 2 * words_);
    r.stats = ld_row_stats_planes(b, b + words_, b + 2 * words_, words_, n_samples_);
  }
  // Gives the row's buffer and line back for later rows.
  void release(PruneRow& r) {
    if (r.buf) spare_bufs_.push_back(std::move(r.buf));
    r.line.clear();
    spare_lines_.push_back(std::move(r.line));
    r.line = std::string();
  }

  // Appends row t of chromosome c.
  void add(Chrom& c, PruneRow r) {
    r.local = c.count++;
    rows_.push_back(std::move(r));
    if (c.empty()) c.first_local = rows_.back().local;
    c.pending.push_back({&rows_.back(), false});
  }

  // The window starts of chromosome c that can be decided now.
  void advance(Chrom& c, bool last) {
    while (c.start < c.count) {
      uint64_t j;
      if (w_.window_bp) {
        const int64_t p0 = c.positions[c.start];
        int64_t limit;
        if (__builtin_add_overflow(p0, *w_.window_bp, &limit)) limit = std::numeric_limits<int64_t>::max();
        j = std::max(c.start + 1, c.bp);
        while (j < c.count && c.positions[j] <= limit) ++j;
        c.bp = j;
        if (j == c.count && !last) return;
      } else {
        const uint64_t cap = sat_add(c.start, w_var_);
        if (c.count < cap && !last) return;
        j = std::min(c.count, cap);
      }
      if (j >= c.start + 2) {
        c.window.drop_before(c.start);
        for (uint64_t q = c.window.end(); q < j; ++q) {
          const PruneRow& r = *c.at(q).row;
          const uint64_t* b = r.buf.get();
          c.window.add(q, b, b + words_, b + 2 * words_, r.stats, geom_);
        }
        c.window.passes(c.start, j, geom_, tally_, [&](uint64_t pos) { remove(c, pos); });
      }
      c.start = sat_add(c.start, w_.step);
      finalize_front(c);
    }
  }

  // Rows ahead of the window start, and pruned rows, at the front of the
  // pending list become final and leave it.
  void finalize_front(Chrom& c) {
    while (!c.empty()) {
      const Chrom::Pending& f = c.pending[c.head];
      if (!f.pruned) {
        if (!f.row->final && f.row->local >= c.start) break;
        f.row->final = true;
      }
      c.pop_front();
    }
  }

  void finish_chrom(Chrom& c) {
    for (size_t i = c.head; i < c.pending.size(); ++i)
      if (!c.pending[i].pruned) c.pending[i].row->final = true;
    c.pending.clear();
    c.head = 0;
    c.window.clear();
  }

  // Writes and releases the leading final rows.
  void flush(gf::BufferedFile& bed, const std::string& bed_path, gf::BufferedFile& bim, const std::string& bim_path) {
    while (!rows_.empty() && rows_.front().final) {
      PruneRow& r = rows_.front();
      if (!r.pruned) {
        write_to(bed, bed_path, std::span<const uint8_t>(raw(r), bytes_per_row_));
        r.line.push_back('\n');
        write_to(bim, bim_path, text_bytes(r.line));
        kept_ = sat_add(kept_, 1);
        release(r);
      }
      rows_.pop_front();
      ++base_;
    }
  }

  bool all_flushed(uint64_t n_rows) const { return rows_.empty() && base_ == n_rows; }
  uint64_t kept() const { return kept_; }
  ProductTally& tally() { return tally_; }

 private:
  // Prunes the marker of local index pos of chromosome c: its row is
  // final and gives its buffer and line back.
  void remove(Chrom& c, uint64_t pos) {
    Chrom::Pending& f = c.at(pos);
    f.pruned = true;
    PruneRow& r = *f.row;
    r.pruned = true;
    r.final = true;
    release(r);
  }

  const PruneWindows& w_;
  uint64_t n_samples_;
  size_t words_;
  uint64_t last_mask_;
  size_t bytes_per_row_;
  std::vector<std::unique_ptr<uint64_t[]>> spare_bufs_;
  std::vector<std::string> spare_lines_;
  uint64_t w_var_;
  PruneGeometry geom_;
  std::deque<PruneRow> rows_;  // file rows base_, base_ + 1, ... not yet flushed
  uint64_t base_ = 0;
  uint64_t kept_ = 0;
  ProductTally tally_;
};

std::pair<uint64_t, uint64_t> stream_worker(const std::string& src, const std::string& out, const PruneWindows& w,
                                            const Prescan& pre, const ProgressArgs& progress_args) {
  if (w.window_bp && !pre.nondecreasing)
    fail("streaming packed prune requires BIM positions to be nondecreasing within each chromosome");
  const uint64_t n_samples = gf::read_fam_sample_ids(src).size();
  const uint64_t n_rows = pre.rows;
  if (n_samples == 0 || n_rows == 0) fail("empty PLINK input (no samples or no SNPs)");
  const size_t bytes_per_row = static_cast<size_t>((n_samples + 3) / 4);
  const std::string out_bed = out + ".bed", out_bim = out + ".bim";
  create_parent_dir(out_bed);
  BedRowReader bed_in(src + ".bed", kBedStreamBuffer);
  BimLines bim_in(src + ".bim");
  OutputGroup files;
  gf::BufferedFile bed = create_output(files, out_bed);
  gf::BufferedFile bim = create_output(files, out_bim);
  write_to(bed, out_bed, gf::kBedMagic);

  const uint64_t every =
      progress_args.progress_every > 0 ? progress_args.progress_every : std::max(w.step, n_rows / 200);
  Progress progress(progress_args.progress_callback, 0, n_rows);
  if (progress.active()) {
    check_interrupt();
    progress.call(0);
  }
  uint64_t reported = 0;

  StreamEngine engine(w, n_samples);
  std::vector<Chrom> chroms(pre.last_row.size());
  std::string line;
  for (uint64_t t = 0; t < n_rows; ++t) {
    if (!bim_in.next(line)) fail(bim_in.path() + ": unexpected EOF at variant row " + std::to_string(t + 1));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const uint32_t ci = pre.chrom[t];
    const bool last = pre.last_row[ci] == t;
    Chrom& c = chroms[ci];
    c.positions.push_back(pre.pos[t]);

    PruneRow r = engine.new_row(line);
    bed_in.read_row(engine.raw(r), bytes_per_row, t + 1);
    engine.decode(r);
    engine.add(c, std::move(r));
    engine.finalize_front(c);
    engine.advance(c, last);
    engine.finalize_front(c);
    if (last) {
      engine.finish_chrom(c);
      c = Chrom();
    }
    engine.flush(bed, out_bed, bim, out_bim);

    const uint64_t done = t + 1;
    if (done == n_rows || done >= sat_add(reported, every)) {
      check_interrupt();
      if (progress.active()) progress.call(done);
      reported = done;
    }
  }
  if (bed_in.has_more())
    fail(bed_in.path() + ": payload size mismatch, found extra bytes after " + std::to_string(n_rows) + " SNP rows");
  if (bim_in.next(line)) fail(bim_in.path() + ": contains more rows than expected (" + std::to_string(n_rows) + ")");
  for (Chrom& c : chroms) engine.finish_chrom(c);
  engine.flush(bed, out_bed, bim, out_bim);
  if (!engine.all_flushed(n_rows)) fail("streaming prune finished with unflushed rows");
  close_to(bed, out_bed);
  close_to(bim, out_bim);
  copy_fam(files, src, out);
  files.commit();
  return {engine.kept(), n_rows};
}

// ---------------------------------------------------------------- in-memory engine

struct BimTable {
  std::vector<std::string> lines;  // trimmed
  std::vector<int64_t> positions;
  std::vector<int32_t> codes;
};

BimTable read_bim_table(const std::string& src) {
  BimTable t;
  std::map<std::string, int32_t, std::less<>> codes;
  BimLines bim(src + ".bim");
  std::string line;
  std::vector<std::string_view> fields;
  while (bim.next(line)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    gf::split_whitespace(trimmed, fields);
    const std::string at = bim.path() + ":" + std::to_string(bim.line_number()) + ": ";
    if (fields.size() < 4) fail(at + "malformed BIM row (need >=4 columns)");
    std::optional<int64_t> pos = text::parse_i64(fields[3]);
    if (!pos) fail(at + "invalid POS column '" + std::string(fields[3]) + "'");
    auto it = codes.find(fields[0]);
    if (it == codes.end()) {
      const int32_t next = static_cast<int32_t>(std::min<size_t>(codes.size(), std::numeric_limits<int32_t>::max()));
      it = codes.emplace(std::string(fields[0]), next).first;
    }
    t.codes.push_back(it->second);
    t.positions.push_back(*pos);
    t.lines.emplace_back(trimmed);
  }
  if (t.lines.empty()) fail("no variant rows in " + bim.path());
  return t;
}

std::vector<uint8_t> read_bed_payload(const std::string& src, uint64_t n_samples, uint64_t n_rows) {
  const std::string path = src + ".bed";
  gf::OpenedBed bed = gf::open_bed_file(
      path,
      {path + ": ", "", path + ": invalid BED header", path + ": unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)"},
      false);
  const uint64_t bpr = (n_samples + 3) / 4;
  uint64_t expected;
  if (__builtin_mul_overflow(n_rows, bpr, &expected)) expected = UINT64_MAX;
  const uint64_t got = bed.file_len - 3;
  if (got != expected)
    fail(path + ": payload size mismatch, got " + std::to_string(got) + ", expected " + std::to_string(expected) +
         " (n_snps=" + std::to_string(n_rows) + ", n_samples=" + std::to_string(n_samples) + ")");
  std::vector<uint8_t> data(got);
  for (uint64_t done = 0; done < got;) {
    const ssize_t r = ::pread(bed.file.get(), data.data() + done, got - done, static_cast<off_t>(3 + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(at_path(path, text::os_error_text(errno)));
    }
    if (r == 0) fail(at_path(path, "failed to fill whole buffer"));
    done += static_cast<uint64_t>(r);
  }
  return data;
}

std::pair<uint64_t, uint64_t> write_plink(const std::string& src, const std::string& out,
                                          const std::vector<uint8_t>& keep, const std::vector<uint8_t>& payload,
                                          uint64_t bytes_per_row, const std::vector<std::string>& lines,
                                          OutputGroup* pending) {
  const uint64_t n_rows = lines.size();
  if (keep.size() != n_rows)
    fail("keep mask length mismatch: keep=" + std::to_string(keep.size()) + ", bim_rows=" + std::to_string(n_rows));
  if (payload.size() != n_rows * bytes_per_row)
    fail("bed payload mismatch: got " + std::to_string(payload.size()) + ", expected " +
         std::to_string(n_rows * bytes_per_row));
  const std::string out_bed = out + ".bed", out_bim = out + ".bim";
  create_parent_dir(out_bed);
  OutputGroup files;
  gf::BufferedFile bed = create_output(files, out_bed);
  write_to(bed, out_bed, gf::kBedMagic);
  gf::BufferedFile bim = create_output(files, out_bim);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n_rows; ++i) {
    if (!keep[i]) continue;
    write_to(bed, out_bed, std::span<const uint8_t>(payload).subspan(i * bytes_per_row, bytes_per_row));
    write_to(bim, out_bim, text_bytes(lines[i]));
    write_to(bim, out_bim, text_bytes("\n"));
    ++kept;
  }
  close_to(bed, out_bed);
  close_to(bim, out_bim);
  copy_fam(files, src, out);
  // With a progress report still owed, the complete fileset waits for it.
  if (pending) *pending = std::move(files);
  else files.commit();
  return {kept, n_rows};
}

std::pair<uint64_t, uint64_t> in_memory_engine(const std::string& src, const std::string& out,
                                               const PruneWindows& w, uint64_t threads, OutputGroup* pending) {
  const BimTable bim = read_bim_table(src);
  const uint64_t n_samples = gf::read_fam_sample_ids(src).size();
  const uint64_t n_rows = bim.lines.size();
  if (n_samples == 0 || n_rows == 0) fail("empty PLINK input (no samples or no SNPs)");
  const std::vector<uint8_t> payload = read_bed_payload(src, n_samples, n_rows);
  const uint64_t bpr = (n_samples + 3) / 4;
  const std::vector<uint8_t> keep =
      ld_prune_maf_priority_core(payload, n_rows, bpr, n_samples, bim.codes, bim.positions, w, threads);
  return write_plink(src, out, keep, payload, bpr, bim.lines, pending);
}

}  // namespace

StreamPruneResult ld_prune_stream_run(const StreamPruneArgs& in) {
  const std::string src = ld_plink_prefix(in.src_prefix);
  const std::string out = ld_plink_prefix(in.out_prefix);
  if (src.empty() || out.empty()) fail("src_prefix/out_prefix must not be empty");
  const PruneWindows windows{in.window_bp, in.window_variants, in.step_variants, in.r2_threshold};
  ld_prune_validate_args(windows);
  gf::refuse_output_over_source(src, out);

  std::optional<Prescan> pre;
  try {
    pre = bim_prescan(src);
  } catch (const Error&) {
    pre.reset();
  }
  StreamPruneResult res;
  if (pre && (!windows.window_bp || pre->nondecreasing)) {
    std::tie(res.kept, res.total) = stream_worker(src, out, windows, *pre, in);
    return res;
  }
  if (in.progress_callback) res.closing_report = std::make_unique<ClosingReport>(ClosingReport{in.progress_callback, {}});
  std::tie(res.kept, res.total) =
      in_memory_engine(src, out, windows, in.threads, res.closing_report ? &res.closing_report->files : nullptr);
  return res;
}

}  // namespace kp::ld
