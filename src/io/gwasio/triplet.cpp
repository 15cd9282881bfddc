// The association-table column loader.
#include "io/gwasio/triplet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gfcore/gfcore.hpp"
#include "core/text/text.hpp"

namespace kp::gwasio {

namespace {

constexpr size_t kBlock = size_t{1} << 20;

// Lines of a plain or gzip file, read in large blocks; each line is a view
// into the block (or into a carry buffer when it crosses blocks), without
// its "\n". Failures throw the error text alone.
class BlockLines {
 public:
  explicit BlockLines(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw Error(text::os_error_text(errno));
    if (gf::fd_is_gzip(fd_, path)) {
      gz_ = gzdopen(fd_, "rb");
      if (!gz_) {
        ::close(fd_);
        fd_ = -1;
        throw Error("out of memory");
      }
      fd_ = -1;
      gzbuffer(gz_, 32 * 1024);
    }
    buf_.resize(kBlock);
  }
  ~BlockLines() {
    if (gz_) gzclose_r(gz_);
    if (fd_ >= 0) ::close(fd_);
  }
  BlockLines(const BlockLines&) = delete;
  BlockLines& operator=(const BlockLines&) = delete;

  // A plain file's descriptor (-1 for gzip) and the byte offset at which the
  // line after the last one next() handed out starts.
  int plain_fd() const { return fd_; }
  uint64_t next_offset() const { return buf_start_ + pos_; }

  bool next(std::string_view& line) {
    if (carry_owned_) {
      carry_.clear();
      carry_owned_ = false;
    }
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl) {
          const size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start);
          pos_ += take + 1;
          if (carry_.empty()) {
            line = std::string_view(start, take);
          } else {
            carry_.append(start, take);
            line = carry_;
            carry_owned_ = true;
          }
          return true;
        }
        carry_.append(start, len_ - pos_);
        pos_ = len_;
      }
      if (!fill()) {
        if (carry_.empty()) return false;
        line = carry_;
        carry_owned_ = true;
        return true;
      }
    }
  }

  // Whole lines that follow what next() handed out, at least `want` bytes
  // of them unless the input ends first; every line but perhaps the input's
  // last ends with "\n". False when nothing is left.
  bool next_block(std::string& out, size_t want) {
    if (carry_owned_) {
      carry_.clear();
      carry_owned_ = false;
    }
    out.reserve(want + buf_.size());
    out.assign(carry_);
    carry_.clear();
    out.append(buf_.data() + pos_, len_ - pos_);
    pos_ = len_;
    for (;;) {
      const size_t nl = out.rfind('\n');
      if (nl != std::string::npos && out.size() >= want) {
        carry_.assign(out, nl + 1, std::string::npos);
        out.resize(nl + 1);
        return true;
      }
      if (!fill()) return !out.empty();
      out.append(buf_.data(), len_);
      pos_ = len_;
    }
  }

 private:
  bool fill() {
    if (eof_) return false;
    buf_start_ += len_;
    pos_ = len_ = 0;
    if (gz_) {
      const int n = gzread(gz_, buf_.data(), static_cast<unsigned>(buf_.size()));
      int code = 0;
      if (n < 0) {
        const char* msg = gzerror(gz_, &code);
        if (code == Z_ERRNO) throw Error(text::os_error_text(errno));
        throw Error(msg && *msg ? msg : "gzip read error");
      }
      if (n > 0 && !checked_) {
        checked_ = true;
        if (gzdirect(gz_)) throw Error("invalid gzip header");
      }
      if (n == 0) {
        const char* msg = gzerror(gz_, &code);
        if (code == Z_BUF_ERROR) throw Error("unexpected end of file");
        if (code != Z_OK) throw Error(msg && *msg ? msg : "gzip read error");
        eof_ = true;
        return false;
      }
      len_ = static_cast<size_t>(n);
      return true;
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(text::os_error_text(errno));
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_ = -1;
  gzFile gz_ = nullptr;
  bool checked_ = false;
  bool eof_ = false;
  std::string buf_;
  uint64_t buf_start_ = 0;  // offset of buf_[0] in the (decoded) input
  size_t pos_ = 0, len_ = 0;
  std::string carry_;
  bool carry_owned_ = false;  // carry_ was handed out as a line
};

// Reads up to `len` bytes at `offset` into `out` (appended), fewer only at
// the end of the file. Failures throw the OS error text.
void pread_append(int fd, uint64_t offset, size_t len, std::string& out) {
  const size_t at = out.size();
  out.resize(at + len);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out.data() + at + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(at + got);
      throw Error(text::os_error_text(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(at + got);
}

// The lines of a plain file that start in [lo, hi), read with pread into
// `buf` (the line that crosses hi is read to its end); `data_start` is
// where the first data line starts. Returns the view of those lines.
std::string_view read_lines_starting_in(int fd, uint64_t data_start, uint64_t lo, uint64_t hi, std::string& buf) {
  buf.clear();
  const uint64_t from = lo > data_start ? lo - 1 : lo;
  pread_append(fd, from, static_cast<size_t>(hi - from), buf);
  size_t start = 0;
  if (lo > data_start) {
    const void* nl = buf.empty() ? nullptr : std::memchr(buf.data(), '\n', buf.size());
    if (!nl) return {};
    start = static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    if (from + start >= hi) return {};
  }
  if (buf.size() < hi - from) return std::string_view(buf).substr(start);  // the file ended early
  constexpr size_t kMore = size_t{64} << 10;
  size_t scanned = buf.size();
  while (buf.empty() || buf.back() != '\n') {
    const size_t before = buf.size();
    pread_append(fd, from + before, kMore, buf);
    if (buf.size() == before) break;  // end of file
    const void* nl = std::memchr(buf.data() + scanned, '\n', buf.size() - scanned);
    scanned = buf.size();
    if (nl) {
      buf.resize(static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1);
      break;
    }
  }
  return std::string_view(buf).substr(start);
}

// No byte has its high bit set (eight bytes at a time).
bool ascii_only(std::string_view s) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

enum class Delim { Tab, Comma, Space };

// The first `limit` fields of a tab- or comma-separated line (all of them
// when there are fewer); white-space lines are split whole.
void split_upto(std::string_view line, Delim d, size_t limit, std::vector<std::string_view>& fields) {
  if (d == Delim::Space) {
    gf::split_whitespace(line, fields);
    return;
  }
  // Fields are short: a plain byte loop beats a library search per field.
  const char c = d == Delim::Tab ? '\t' : ',';
  fields.clear();
  const char* p = line.data();
  const char* end = p + line.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p != c) continue;
    fields.push_back(std::string_view(start, static_cast<size_t>(p - start)));
    start = p + 1;
    if (fields.size() == limit) return;
  }
  fields.push_back(std::string_view(start, static_cast<size_t>(end - start)));
}

void split(std::string_view line, Delim d, std::vector<std::string_view>& fields) {
  if (d == Delim::Space) {
    gf::split_whitespace(line, fields);
    return;
  }
  const char c = d == Delim::Tab ? '\t' : ',';
  fields.clear();
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(c, start);
    if (at == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// A header field as candidates are compared with it.
std::string normalise_header_field(std::string_view f) {
  f = text::trim(f);
  f = strip_char(f, '"');
  f = strip_char(f, '\'');
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (f.substr(0, kBom.size()) == kBom) f.remove_prefix(kBom.size());
  return text::ascii_lower(f);
}

// Index of the column the candidates pick, if any.
std::optional<size_t> match_column(const std::vector<std::string>& normalised, const std::vector<std::string>& cands) {
  for (const std::string& c : cands) {
    const std::string low = text::ascii_lower(c);
    for (size_t i = 0; i < normalised.size(); ++i) {
      if (normalised[i] == low) return i;
    }
  }
  return std::nullopt;
}

// The line without trailing CR/LF characters, trimmed of white space.
std::string_view prepare(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return text::trim(line);
}

// The next line of the file into `line`, checked as UTF-8; false at the end.
bool next_checked_line(BlockLines& lines, const std::string& path, std::string_view& line) {
  try {
    if (!lines.next(line)) return false;
  } catch (const Error& e) {
    fail("failed to read " + path + ": " + e.what());
  }
  if (!ascii_only(line) && !text::utf8_valid(line)) {
    fail("failed to read " + path + ": stream did not contain valid UTF-8");
  }
  return true;
}

// The header line's choices: its delimiter, the three columns and their
// names as written.
struct TripletColumns {
  Delim delim = Delim::Space;
  size_t ci = 0, pi = 0, qi = 0;
  std::string chrom_name, pos_name, p_name;
  size_t last() const { return std::max(ci, std::max(pi, qi)); }
};

// Reads up to the first line (not empty, not "##") of at least three fields
// where every candidate list finds a column.
TripletColumns find_header(BlockLines& lines, const TripletArgs& in) {
  std::vector<std::string_view> fields;
  std::vector<std::string> normalised;
  std::string_view raw;
  while (next_checked_line(lines, in.path, raw)) {
    const std::string_view line = prepare(raw);
    if (line.empty() || line.substr(0, 2) == "##") continue;
    const Delim delim = line.find('\t') != std::string_view::npos  ? Delim::Tab
                        : line.find(',') != std::string_view::npos ? Delim::Comma
                                                                   : Delim::Space;
    split(line, delim, fields);
    if (fields.size() < 3) continue;
    normalised.clear();
    for (std::string_view f : fields) normalised.push_back(normalise_header_field(f));
    const auto c = match_column(normalised, in.chrom_candidates);
    const auto p = match_column(normalised, in.pos_candidates);
    const auto q = match_column(normalised, in.p_candidates);
    if (!c || !p || !q) continue;
    TripletColumns cols;
    cols.delim = delim;
    cols.ci = *c;
    cols.pi = *p;
    cols.qi = *q;
    cols.chrom_name.assign(text::trim(fields[cols.ci]));
    cols.pos_name.assign(text::trim(fields[cols.pi]));
    cols.p_name.assign(text::trim(fields[cols.qi]));
    return cols;
  }
  fail("Cannot detect required columns (chrom/pos/pvalue) from header.");
}

// The rows of one piece of the data: chromosome texts first seen in it,
// each row's text index, position and p-value.
struct Piece {
  std::vector<std::string> texts;  // chromosome texts first seen in this piece
  std::vector<uint32_t> index;     // into texts
  std::vector<double> pos, p;
  bool bad_text = false;
  std::string read_error;  // a failed read of a plain file's piece
};

// Parses the whole lines of `text` into `out`: comment and short lines, an
// empty chromosome, a position that is not finite and a p-value outside
// (0, 1] are skipped; a line that is not UTF-8 marks the piece bad.
void parse_piece(std::string_view text, const TripletColumns& cols, Piece& out) {
  const size_t need = cols.last();
  std::vector<std::string_view> f;
  out.texts.clear();
  out.index.clear();
  out.pos.clear();
  out.p.clear();
  out.bad_text = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string_view raw = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!ascii_only(raw) && !text::utf8_valid(raw)) {
      out.bad_text = true;
      return;
    }
    const std::string_view line = prepare(raw);
    if (line.empty() || line[0] == '#') continue;
    split_upto(line, cols.delim, need + 1, f);
    if (f.size() <= need) continue;
    const std::string_view chrom = text::trim(f[cols.ci]);
    if (chrom.empty()) continue;
    const std::optional<double> pos = text::parse_f64(text::trim(f[cols.pi]));
    if (!pos || !std::isfinite(*pos)) continue;
    const std::optional<double> p = text::parse_f64(text::trim(f[cols.qi]));
    if (!p || !(*p > 0.0) || !(*p <= 1.0)) continue;
    if (out.texts.empty() || out.texts[out.index.back()] != chrom) {
      size_t k = 0;
      while (k < out.texts.size() && out.texts[k] != chrom) ++k;
      if (k == out.texts.size()) out.texts.emplace_back(chrom);
      out.index.push_back(static_cast<uint32_t>(k));
    } else {
      out.index.push_back(out.index.back());
    }
    out.pos.push_back(*pos);
    out.p.push_back(*p);
  }
}

constexpr size_t kLinesBlock = size_t{16} << 20, kPiece = size_t{256} << 10;

void check_piece(const Piece& pc, const std::string& path) {
  if (!pc.read_error.empty()) fail("failed to read " + path + ": " + pc.read_error);
  if (pc.bad_text) fail("failed to read " + path + ": stream did not contain valid UTF-8");
}

// A plain file's data after the header, cut by byte ranges that each worker
// reads itself (pread on fd), parsed on the process-wide pool.
std::vector<Piece> parse_plain_pieces(int fd, uint64_t start, const TripletColumns& cols, const std::string& path) {
  std::vector<Piece> pieces;
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("failed to read " + path + ": " + text::last_os_error_text());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= start) return pieces;
  pieces.resize(static_cast<size_t>((size - start + kPiece - 1) / kPiece));
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    std::string buf;
    for (size_t k = r.begin(); k != r.end(); ++k) {
      const uint64_t lo = start + k * kPiece;
      try {
        parse_piece(read_lines_starting_in(fd, start, lo, std::min(size, lo + kPiece), buf), cols, pieces[k]);
      } catch (const Error& e) {
        pieces[k].read_error = e.what();
      }
    }
  });
  for (const Piece& pc : pieces) check_piece(pc, path);
  return pieces;
}

// A gzip stream's data after the header, inflated here in blocks of whole
// lines that are cut into pieces parsed on the process-wide pool.
std::vector<Piece> parse_stream_pieces(BlockLines& lines, const TripletColumns& cols, const std::string& path) {
  std::vector<Piece> pieces;
  std::string block;
  std::vector<std::string_view> spans;
  for (;;) {
    bool got;
    try {
      got = lines.next_block(block, kLinesBlock);
    } catch (const Error& e) {
      fail("failed to read " + path + ": " + e.what());
    }
    if (!got) break;
    spans.clear();
    for (size_t at = 0; at < block.size();) {
      size_t end = std::min(block.size(), at + kPiece);
      if (end < block.size()) {
        const size_t nl = block.find('\n', end);
        end = nl == std::string::npos ? block.size() : nl + 1;
      }
      spans.push_back(std::string_view(block).substr(at, end - at));
      at = end;
    }
    const size_t base = pieces.size();
    pieces.resize(base + spans.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, spans.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k != r.end(); ++k) parse_piece(spans[k], cols, pieces[base + k]);
    });
    for (size_t k = base; k < pieces.size(); ++k) check_piece(pieces[k], path);
  }
  return pieces;
}

// Joins the pieces in file order: chromosome texts numbered in order of
// first appearance, then the pieces' rows copied to their places in parallel.
GwasTriplet join_pieces(const std::vector<Piece>& pieces, TripletColumns cols) {
  TextColumn chroms;
  std::unordered_map<std::string, uint32_t> seen;
  std::vector<std::vector<uint32_t>> global(pieces.size());
  std::vector<size_t> first_row(pieces.size() + 1, 0);
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& pc = pieces[k];
    global[k].resize(pc.texts.size());
    for (size_t t = 0; t < pc.texts.size(); ++t) {
      auto [it, fresh] = seen.try_emplace(pc.texts[t], static_cast<uint32_t>(chroms.texts.size()));
      if (fresh) chroms.texts.push_back(pc.texts[t]);
      global[k][t] = it->second;
    }
    first_row[k + 1] = first_row[k] + pc.pos.size();
  }
  const size_t rows = first_row.back();
  std::vector<double> positions(rows), pvalues(rows);
  chroms.index.resize(rows);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t k = r.begin(); k != r.end(); ++k) {
      const Piece& pc = pieces[k];
      const size_t at = first_row[k];
      for (size_t i = 0; i < pc.index.size(); ++i) chroms.index[at + i] = global[k][pc.index[i]];
      std::copy(pc.pos.begin(), pc.pos.end(), positions.begin() + static_cast<ptrdiff_t>(at));
      std::copy(pc.p.begin(), pc.p.end(), pvalues.begin() + static_cast<ptrdiff_t>(at));
    }
  });
  if (chroms.index.empty()) fail("No valid SNP rows after filtering (pos/pvalue).");
  return GwasTriplet(std::move(chroms), std::move(positions), std::move(pvalues), std::move(cols.chrom_name),
                     std::move(cols.pos_name), std::move(cols.p_name));
}

}  // namespace

GwasTriplet load_gwas_triplet(const TripletArgs& in) {
  const std::string& path = in.path;
  std::optional<BlockLines> lines;
  try {
    lines.emplace(path);
  } catch (const Error& e) {
    fail("failed to open " + path + ": " + e.what());
  }
  TripletColumns cols = find_header(*lines, in);
  // Data rows: pieces of whole lines parsed on the process-wide pool, in file order.
  const int fd = lines->plain_fd();
  const std::vector<Piece> pieces =
      fd >= 0 ? parse_plain_pieces(fd, lines->next_offset(), cols, path) : parse_stream_pieces(*lines, cols, path);
  return join_pieces(pieces, std::move(cols));
}

}  // namespace kp::gwasio
