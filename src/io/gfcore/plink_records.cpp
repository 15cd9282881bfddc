// .bim site records and .fam sample IDs.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "io/gfcore/gfcore.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

// A mapped .bim is parsed in chunks of about this many bytes (cut after a
// line end); files below kBimParallelBytes are parsed as one chunk.
constexpr size_t kBimChunkBytes = size_t(1) << 20;
constexpr uint64_t kBimParallelBytes = uint64_t(4) << 20;

bool ascii_only(const char* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The first six white-space separated fields of a valid UTF-8 line into f;
// false when it has fewer. ASCII lines are split here, others by
// split_whitespace (Unicode white space).
bool first_six_fields(std::string_view line, std::string_view* f, std::vector<std::string_view>& scratch) {
  if (!ascii_only(line.data(), line.size())) {
    split_whitespace(line, scratch);
    if (scratch.size() < 6) return false;
    for (int k = 0; k < 6; ++k) f[k] = scratch[k];
    return true;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    while (i < n && ascii_space(p[i])) ++i;
    if (i == n) return false;
    const size_t start = i;
    while (i < n && !ascii_space(p[i])) ++i;
    f[k] = line.substr(start, i - start);
  }
  return true;
}

// What went wrong on a .bim line, worded once the line number is known.
struct BimLineFault {
  enum class Kind { None, Utf8, Malformed, Position } kind = Kind::None;
  std::string text;  // the line, or the position field
};

[[noreturn]] void fail_bim_line(const std::string& path, uint64_t line_no, const BimLineFault& f) {
  const std::string at = path + ":" + std::to_string(line_no);
  switch (f.kind) {
    case BimLineFault::Kind::Utf8:
      fail(at + ": stream did not contain valid UTF-8");
    case BimLineFault::Kind::Malformed:
      fail("Malformed BIM line at " + at + ": " + f.text);
    default:
      fail("Invalid BIM position at " + at + ": " + f.text);
  }
}

// One valid UTF-8 line (without its end) at `line_at` of the text into e;
// false with the fault.
bool parse_bim_line(std::string_view line, uint64_t line_at, BimTable::Entry& e,
                    std::vector<std::string_view>& scratch, BimLineFault& fault) {
  std::string_view f[6];
  if (!first_six_fields(line, f, scratch)) {
    fault = {BimLineFault::Kind::Malformed, std::string(line)};
    return false;
  }
  std::optional<int32_t> pos = text::parse_i32(f[3]);
  if (!pos) {
    fault = {BimLineFault::Kind::Position, std::string(f[3])};
    return false;
  }
  auto at = [&](std::string_view v) { return static_cast<uint32_t>(v.data() - line.data()); };
  e.line_at = line_at;
  e.pos = *pos;
  e.chrom_at = at(f[0]);
  e.chrom_len = static_cast<uint32_t>(f[0].size());
  e.ref_at = at(f[4]);
  e.ref_len = static_cast<uint32_t>(f[4].size());
  e.alt_at = at(f[5]);
  e.alt_len = static_cast<uint32_t>(f[5].size());
  return true;
}

// Bit masks of the 64 bytes at p: line ends, white space (space and
// \t..\r), and bytes above 0x7F. Bit i stands for p[i].
struct ByteMasks {
  uint64_t nl, space, high;
};
inline ByteMasks byte_masks64(const char* p) {
  ByteMasks m{0, 0, 0};
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i t = _mm_sub_epi8(b, _mm_set1_epi8(9));
    const __m128i tab_to_cr = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t);
    const __m128i sp = _mm_or_si128(tab_to_cr, _mm_cmpeq_epi8(b, _mm_set1_epi8(' ')));
    const __m128i nl = _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'));
    m.space |= uint64_t(uint16_t(_mm_movemask_epi8(sp))) << (16 * k);
    m.nl |= uint64_t(uint16_t(_mm_movemask_epi8(nl))) << (16 * k);
    m.high |= uint64_t(uint16_t(_mm_movemask_epi8(b))) << (16 * k);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    m.space |= uint64_t(ascii_space(c)) << i;
    m.nl |= uint64_t(c == '\n') << i;
    m.high |= uint64_t(c >= 0x80) << i;
  }
#endif
  return m;
}

// The common line: ASCII, shorter than 64 bytes, six fields, a position of
// at most nine digits without a sign. `space` marks its white space (bit i
// for line[i]). False leaves the line to parse_bim_line.
inline bool parse_short_bim_line(const char* line, unsigned len, uint64_t space, uint64_t line_at,
                                 BimTable::Entry& e) {
  const uint64_t in_line = (uint64_t(1) << len) - 1;
  const uint64_t sp = (space & in_line) | ~in_line;  // past the end counts as white space
  uint64_t word = ~sp;
  uint32_t at[6], width[6];
  for (int k = 0; k < 6; ++k) {
    if (word == 0) return false;
    const unsigned start = static_cast<unsigned>(__builtin_ctzll(word));
    const unsigned end = start + static_cast<unsigned>(__builtin_ctzll(sp >> start));
    at[k] = start;
    width[k] = end - start;
    word &= ~((uint64_t(1) << end) - 1);
  }
  if (width[3] > 9) return false;
  int32_t pos = 0;
  for (uint32_t i = 0; i < width[3]; ++i) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(line[at[3] + i])) - '0';
    if (d > 9) return false;
    pos = pos * 10 + static_cast<int32_t>(d);
  }
  e.line_at = line_at;
  e.pos = pos;
  e.chrom_at = at[0];
  e.chrom_len = width[0];
  e.ref_at = at[4];
  e.ref_len = width[4];
  e.alt_at = at[5];
  e.alt_len = width[5];
  return true;
}

}  // namespace

SiteRecord BimTable::record(size_t i) const {
  SiteRecord r;
  r.chrom.assign(chrom(i));
  r.pos = pos(i);
  r.ref_allele.assign(ref_allele(i));
  r.alt_allele.assign(alt_allele(i));
  return r;
}

BimTable read_bim_table(const std::string& path) {
  BimTable t;
  auto by_lines = [&] {
    // Line by line through the shared line reader; the kept text is each
    // line followed by "\n".
    LineReader reader = open_buffered_text_file(path);
    std::vector<BimTable::Entry> entries;
    std::vector<std::string_view> scratch;
    std::string line;
    uint64_t line_no = 0;
    BimLineFault fault;
    while (next_numbered_text_line(reader, path, line, line_no)) {
      if (line.size() > UINT32_MAX) fail("Malformed BIM line at " + path + ":" + std::to_string(line_no) + ": " + line);
      BimTable::Entry e;
      if (!parse_bim_line(line, t.owned_.size(), e, scratch, fault)) fail_bim_line(path, line_no, fault);
      entries.push_back(e);
      t.owned_ += line;
      t.owned_ += '\n';
    }
    t.n_ = entries.size();
    t.entries_.reset(new BimTable::Entry[t.n_]);
    std::copy(entries.begin(), entries.end(), t.entries_.get());
    t.text_ = t.owned_.data();
    return std::move(t);
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::os_error_text(errno));
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || fd_is_gzip(fd, path)) {
    file.close();
    return by_lines();
  }
  try {
    t.map_ = ReadOnlyMap::map(fd, 0, static_cast<uint64_t>(st.st_size));
  } catch (const Error&) {
    return by_lines();
  }
  file.close();
  const char* data = reinterpret_cast<const char*>(t.map_.data());
  const size_t n = static_cast<size_t>(t.map_.size());
  (void)::madvise(const_cast<uint8_t*>(t.map_.data()), n, MADV_WILLNEED);

  // Chunks of whole lines, cut by size alone.
  std::vector<size_t> cuts{0};
  const size_t step = n >= kBimParallelBytes ? kBimChunkBytes : n;
  while (cuts.back() < n) {
    size_t c = cuts.back() + step;
    if (c >= n) {
      c = n;
    } else {
      const void* nl = std::memchr(data + c, '\n', n - c);
      c = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : n;
    }
    cuts.push_back(c);
  }
  const size_t chunks = cuts.size() - 1;
  auto each_chunk = [&](auto&& body) {
    if (chunks == 1) {
      body(size_t(0));
      return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t c = r.begin(); c != r.end(); ++c) body(c);
    });
  };

  // Lines per chunk: every chunk but the last ends with a line end.
  std::vector<uint64_t> first_line(chunks + 1, 0);
  each_chunk([&](size_t c) {
    const char* p = data + cuts[c];
    const size_t len = cuts[c + 1] - cuts[c];
    uint64_t k = static_cast<uint64_t>(std::count(p, p + len, '\n'));
    if (len > 0 && p[len - 1] != '\n') ++k;
    first_line[c + 1] = k;
  });
  for (size_t c = 0; c < chunks; ++c) first_line[c + 1] += first_line[c];
  t.n_ = static_cast<size_t>(first_line[chunks]);
  t.entries_.reset(new BimTable::Entry[t.n_]);  // filled by the chunks below
  {
    // A large table takes huge pages where the system gives them on request:
    // fewer faults while the chunks fill it.
    advise_huge_pages(t.entries_.get(), t.n_ * sizeof(BimTable::Entry));
  }
  t.text_ = data;

  // Each chunk parses its lines in order and stops at its first fault; the
  // fault of the earliest chunk is the first of the file.
  std::vector<BimLineFault> faults(chunks);
  std::vector<uint64_t> fault_line(chunks, 0);
  BimTable::Entry* entries = t.entries_.get();
  each_chunk([&](size_t c) {
    std::vector<std::string_view> scratch;
    uint64_t k = first_line[c];
    const size_t base = cuts[c];
    const size_t len = cuts[c + 1] - base;
    const char* p = data + base;
    char tail[64];
    size_t at = 0;
    while (at < len) {
      // Short ASCII lines from the byte masks of the 64 bytes at their start.
      const size_t left = len - at;
      const char* w = p + at;
      if (left < 64) {
        std::memcpy(tail, w, left);
        std::memset(tail + left, '\n', 64 - left);
        w = tail;
      }
      const ByteMasks m = byte_masks64(w);
      if (m.nl != 0) {
        const unsigned end = static_cast<unsigned>(__builtin_ctzll(m.nl));
        const unsigned line_len = static_cast<unsigned>(std::min<size_t>(end, left));
        if ((m.high & ((uint64_t(1) << line_len) - 1)) == 0 &&
            parse_short_bim_line(w, line_len, m.space, base + at, entries[k])) {
          ++k;
          at += static_cast<size_t>(line_len) + 1;
          continue;
        }
      }
      // Any other line: cut at its end, checked and split in full.
      const void* nl = std::memchr(p + at, '\n', left);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) : len;
      size_t line_len = end - at;
      if (nl && line_len > 0 && p[end - 1] == '\r') --line_len;
      const std::string_view line(p + at, line_len);
      bool good;
      if (line.size() > UINT32_MAX) {
        faults[c] = {BimLineFault::Kind::Malformed, std::string(line)};
        good = false;
      } else if (!ascii_only(line.data(), line.size()) && !text::utf8_valid(line)) {
        faults[c].kind = BimLineFault::Kind::Utf8;
        good = false;
      } else {
        good = parse_bim_line(line, base + at, entries[k], scratch, faults[c]);
      }
      if (!good) {
        fault_line[c] = k + 1;
        break;
      }
      ++k;
      at = nl ? end + 1 : len;
    }
  });
  for (size_t c = 0; c < chunks; ++c)
    if (faults[c].kind != BimLineFault::Kind::None) fail_bim_line(path, fault_line[c], faults[c]);
  return t;
}

std::vector<SiteRecord> read_bim_sites(const std::string& path) {
  const BimTable t = read_bim_table(path);
  std::vector<SiteRecord> sites;
  sites.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) sites.push_back(t.record(i));
  return sites;
}

void append_bim_line(std::string& out, std::string_view chrom, int32_t pos, std::string_view allele1,
                     std::string_view allele2) {
  char p[16];
  const size_t pos_len = static_cast<size_t>(std::to_chars(p, p + sizeof p, pos).ptr - p);
  const size_t at = out.size();
  out.resize(at + 2 * chrom.size() + 2 * pos_len + allele1.size() + allele2.size() + 8);
  char* w = out.data() + at;
  auto put = [&](const char* src, size_t len) {
    std::memcpy(w, src, len);
    w += len;
  };
  put(chrom.data(), chrom.size());
  *w++ = '\t';
  put(chrom.data(), chrom.size());
  *w++ = '_';
  put(p, pos_len);
  put("\t0\t", 3);
  put(p, pos_len);
  *w++ = '\t';
  put(allele1.data(), allele1.size());
  *w++ = '\t';
  put(allele2.data(), allele2.size());
  *w++ = '\n';
}

void append_bim_line(std::string& out, const SiteRecord& site, const std::string& allele1,
                     const std::string& allele2) {
  append_bim_line(out, site.chrom, site.pos, allele1, allele2);
}

std::vector<std::string> read_fam_sample_ids(const std::string& prefix) {
  LineReader reader = open_buffered_text_file(prefix + ".fam");
  std::vector<std::string> ids;
  std::vector<std::string_view> fields;
  std::string line;
  while (reader.next_text_line(line)) {
    split_whitespace(line, fields);
    if (fields.size() < 2) fail("Malformed FAM line: " + line);
    ids.emplace_back(fields[1]);
  }
  return ids;
}

namespace {

// Buffered writer over a file descriptor; the first failure sticks.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { buf_.reserve(kCap); }
  void put(std::string_view s) {
    if (buf_.size() + s.size() > kCap) flush();
    if (s.size() > kCap) {
      write_all(s.data(), s.size());
    } else {
      buf_.append(s);
    }
  }
  void flush() {
    if (!buf_.empty()) write_all(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  static constexpr size_t kCap = 8 * 1024;
  void write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(text::os_error_text(errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  int fd_;
  std::string buf_;
};

// The ID in double quotes, with backslash, quote and control characters
// escaped (\t, \n, \r, \xNN) and white space other than the plain space as
// \uXXXX, so that a message shows what splits it.
std::string quoted_id(std::string_view id) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  std::string q = "\"";
  for (size_t i = 0, width = 0; i < id.size(); i += width) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      char32_t cp = 0;
      const bool space = field_space_at(p, id.size(), i, width);
      if (space && lead_code_point(p, id.size(), i, cp) != 0) {
        q += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) q += kHex[(cp >> shift) & 15];
      } else {
        q.append(id.substr(i, width));
      }
      continue;
    }
    width = 1;
    switch (c) {
      case '\\': q += "\\\\"; break;
      case '"': q += "\\\""; break;
      case '\t': q += "\\t"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 15];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

}  // namespace

void check_sample_id(std::string_view id, SampleIdField field) {
  if (field == SampleIdField::TabColumn) {
    if (id.find_first_of("\t\n\r") != std::string_view::npos) {
      fail(ErrKind::Value, "sample ID " + quoted_id(id) +
                               " contains a tab, newline or carriage return: it would not stay one column of the "
                               "tab-separated header");
    }
    return;
  }
  if (id.empty()) fail(ErrKind::Value, "sample ID \"\" is empty: its .fam line would be a field short");
  const auto* p = reinterpret_cast<const unsigned char*>(id.data());
  for (size_t i = 0, width = 0; i < id.size(); i += width) {
    if (field_space_at(p, id.size(), i, width)) {
      fail(ErrKind::Value, "sample ID " + quoted_id(id) + " contains white space: it would not stay one field of "
                                                           "its .fam line");
    }
  }
}

void check_sample_ids(const std::vector<std::string>& ids, SampleIdField field) {
  for (const std::string& id : ids) check_sample_id(id, field);
}

void write_fam_lines(int fd, const std::vector<std::string>& sample_ids,
                     std::optional<std::span<const double>> phenotype) {
  KP_CHECK(!phenotype || phenotype->size() == sample_ids.size(), "phenotype length differs from the sample count");
  check_sample_ids(sample_ids, SampleIdField::FamField);
  FdWriter out(fd);
  std::string row;
  for (size_t i = 0; i < sample_ids.size(); ++i) {
    row.clear();
    row += sample_ids[i];
    row += '\t';
    row += sample_ids[i];
    row += "\t0\t0\t0\t";
    text::append_shortest_decimal(row, phenotype ? (*phenotype)[i] : -9.0);
    row += '\n';
    out.put(row);
  }
  out.flush();
}

void write_fam_file(const std::string& path, const std::vector<std::string>& sample_ids,
                    std::optional<std::span<const double>> phenotype) {
  KP_CHECK(!phenotype || phenotype->size() == sample_ids.size(), "phenotype length differs from the sample count");
  check_sample_ids(sample_ids, SampleIdField::FamField);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::os_error_text(errno));
  FileHandle file(fd);
  write_fam_lines(fd, sample_ids, phenotype);
  if (int err = file.close()) fail(text::os_error_text(err));
}

}  // namespace kp::gf
