// The input table: header columns, the site filters with their counters, the
// chromosome labels and the per-site statistics, in one sequential pass.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "core/text/text.hpp"
#include "core/values.hpp"
#include "stats/bsa/bsa.hpp"

namespace kp::bsa {
namespace {

// Lines of a file through one growing buffer, without their LF; the views
// stay valid until the next call.
class LineReader {
 public:
  // Starts with a 1 MiB buffer; it doubles only when a single unfinished line fills it.
  explicit LineReader(int fd) : fd_(fd), buf_(size_t{1} << 20) {}
  // False at end of input; an I/O failure sets err (errno) and returns false.
  bool next(std::string_view& line, int& err) {
    for (;;) {
      // The search starts at scan_, so bytes already searched are not searched again after more
      // are read.
      if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        line = std::string_view(buf_.data() + begin_, at - begin_);
        begin_ = scan_ = at + 1;
        return true;
      }
      scan_ = end_;
      // At end of input, the rest without a final LF is returned as the last line; nothing left
      // means end.
      if (eof_) {
        if (begin_ == end_) return false;
        line = std::string_view(buf_.data() + begin_, end_ - begin_);
        begin_ = scan_ = end_;
        return true;
      }
      // Compaction runs before growing, so the buffer grows only for a line longer than its
      // current size.
      if (begin_ > 0) {  // keep the partial line at the front
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return false;
      }
      // r == 0 marks end of input; the next loop pass then returns the remaining partial line or
      // ends.
      if (r == 0) eof_ = true;
      end_ += static_cast<size_t>(r);
      total_ += static_cast<uint64_t>(r);
    }
  }
  uint64_t bytes_read() const { return total_; }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0, scan_ = 0, end_ = 0;
  bool eof_ = false;
  uint64_t total_ = 0;
};

// Closes the descriptor when the reader goes out of scope, including when fail throws.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Strips any trailing CR and LF, so CRLF files give the same fields.
std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// 2^63 is exact in a double; it is the first value above int64 max.
constexpr double kTwo63 = 9223372036854775808.0;

// Truncated toward zero and saturated to int64; NaN gives 0.
int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  // Compares with >= because 2^63 itself does not fit in int64.
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The ALT count: the last comma-separated entry of the AD field, 0 when absent.
int64_t alt_count(std::string_view field) {
  field = text::trim(field);
  if (field.empty()) return 0;
  const size_t comma = field.rfind(',');
  if (comma != std::string_view::npos) field.remove_prefix(comma + 1);
  return parse_i64_field(field).value_or(0);
}

struct Columns {
  size_t chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2;
  size_t max() const { return std::max({chrom, pos, dp1, ad1, gq1, dp2, ad2, gq2}); }
};

// A header without tabs is one column; each of the eight names must be present or the run fails
// naming it.
Columns header_columns(std::string_view header, const BsaParams& p) {
  std::unordered_map<std::string, size_t> names;
  size_t i = 0, start = 0;
  for (;;) {
    const size_t tab = header.find('\t', start);
    const std::string_view name = header.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    names[std::string(name)] = i++;  // a repeated name keeps its last column
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  auto column = [&](const std::string& name) {
    auto it = names.find(name);
    if (it == names.end()) fail("missing column: " + name);
    return it->second;
  };
  Columns c;
  c.chrom = column("CHROM");
  c.pos = column("POS");
  c.dp1 = column(p.bulk1 + ".DP");
  c.ad1 = column(p.bulk1 + ".AD");
  c.gq1 = column(p.bulk1 + ".GQ");
  c.dp2 = column(p.bulk2 + ".DP");
  c.ad2 = column(p.bulk2 + ".AD");
  c.gq2 = column(p.bulk2 + ".GQ");
  return c;
}

// The label of a raw CHROM field, remembered for the run of rows that repeat it.
class LabelCache {
 public:
  // Normalises again only when the raw text changes, and then forgets the index so that it is
  // looked up afresh.
  const std::optional<std::string>& label(std::string_view raw) {
    if (!valid_ || raw != raw_) {
      raw_.assign(raw);
      label_ = normalize_chrom_label(raw);
      index_ = kNone;
      valid_ = true;
    }
    return label_;
  }
  // The table index of the current label, adding the chromosome when new.
  size_t index(BsaTable& t) {
    // Called only for kept rows, so a label whose rows are all dropped never enters the table, and
    // chromosome order is that of first kept sites.
    if (index_ == kNone) {
      auto [it, added] = t.index.try_emplace(*label_, t.chroms.size());
      if (added) t.chroms.push_back(BsaChromosome{*label_, {}});
      index_ = it->second;
    }
    return index_;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  bool valid_ = false;
  std::string raw_;
  std::optional<std::string> label_;
  size_t index_ = kNone;
};

}  // namespace

std::optional<int64_t> parse_i64_field(std::string_view field) {
  // Plain digits that cannot overflow: the common case, read directly.
  if (!field.empty() && field.size() <= 18) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < field.size(); ++i) {
      const unsigned d = static_cast<unsigned char>(field[i]) - unsigned{'0'};
      if (d > 9) break;
      v = v * 10 + static_cast<int64_t>(d);
    }
    if (i == field.size()) return v;
  }
  field = text::trim(field);
  if (field.empty()) return std::nullopt;
  // Non-integer text falls back to a decimal: "12.7" gives 12, "-3.9" gives -3, and a magnitude
  // above 2^63 gives none.
  if (auto v = text::parse_i64(field)) return v;
  const auto d = text::parse_f64(field);
  if (!d || !std::isfinite(*d) || std::fabs(*d) > kTwo63) return std::nullopt;
  return saturating_i64(*d);
}

std::optional<std::string> normalize_chrom_label(std::string_view field) {
  std::string up = text::utf8_upper(text::trim(field));
  std::string_view s = up;
  // "chr 1" gives "1" and "ChrX" gives "X"; a numeric rest such as "01" or "1.5" then becomes "1".
  if (s.size() >= 3 && s.substr(0, 3) == "CHR") s = text::trim(s.substr(3));
  if (s.empty() || s == "NA" || s == "NAN" || s == "NULL") return std::nullopt;
  if (const auto v = text::parse_f64(s)) {
    std::string out;
    text::append_int(out, saturating_i64(*v));
    return out;
  }
  return std::string(s);
}

double bsa_g_statistic(int64_t ad1, int64_t dp1, int64_t ad2, int64_t dp2) {
  // The differences on the integers, exactly, then converted.
  const double alt1 = static_cast<double>(ad1);
  // The difference is taken in 128 bits so that no int64 pair overflows; a negative REF count is
  // clamped to 0.
  const double ref1 = static_cast<double>(std::max<__int128>(__int128{dp1} - ad1, 0));
  const double alt2 = static_cast<double>(ad2);
  const double ref2 = static_cast<double>(std::max<__int128>(__int128{dp2} - ad2, 0));
  const double total = ((alt1 + ref1) + ref2) + alt2;
  // The negated comparison also catches a NaN total.
  if (!(total > 0)) return std::numeric_limits<double>::quiet_NaN();
  // The 1e-10 added to the divisor and the 1e-10 floors on observed and expected counts keep every
  // log argument finite and positive, so an empty cell adds only a tiny term.
  const double d = total + 1e-10;
  const double t1 = alt1 + ref1, t2 = alt2 + ref2, a = alt1 + alt2, r = ref1 + ref2;
  const double e_ref1 = std::max(t1 * r / d, 1e-10);
  const double e_alt1 = std::max(t1 * a / d, 1e-10);
  const double e_ref2 = std::max(r * t2 / d, 1e-10);
  const double e_alt2 = std::max(a * t2 / d, 1e-10);
  const double o_ref1 = std::max(ref1, 1e-10), o_alt1 = std::max(alt1, 1e-10);
  const double o_ref2 = std::max(ref2, 1e-10), o_alt2 = std::max(alt2, 1e-10);
  // G = 2 * sum of O * ln(O / E) over the four cells, added in a fixed order.
  return 2.0 * (((o_ref1 * std::log(o_ref1 / e_ref1) + o_alt1 * std::log(o_alt1 / e_alt1)) +
                 o_ref2 * std::log(o_ref2 / e_ref2)) +
                o_alt2 * std::log(o_alt2 / e_alt2));
}

BsaSites bsa_read_filter_sites(const BsaParams& p) {
  Fd in{::open(p.input_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail("failed to open input " + p.input_path + ": " + text::last_os_error_text());
  LineReader reader(in.fd);

  std::string_view line;
  int err = 0;
  // A file without even one line fails as empty; a read error fails with its OS text.
  if (!reader.next(line, err)) {
    if (err) fail("failed to read header: " + text::os_error_text(err));
    fail("input file is empty");
  }
  if (!text::utf8_valid(line)) fail("failed to read header: line 1 is not valid UTF-8");
  const Columns col = header_columns(strip_line_end(line), p);
  const size_t last_col = col.max();

  BsaSites out;
  BsaCounters& n = out.counters;
  BsaTable& table = out.table;
  LabelCache labels;
  // One view per field up to the last used column, reused for every row.
  std::vector<std::string_view> f(last_col + 1);
  const double rf = p.ref_allele_freq;
  uint64_t line_no = 1;
  for (;;) {
    if (!reader.next(line, err)) {
      if (err) fail("failed to read input line: " + text::os_error_text(err));
      break;
    }
    ++line_no;
    if (!text::utf8_valid(line)) fail("failed to read input line: line " + std::to_string(line_no) + " is not valid UTF-8");
    line = strip_line_end(line);
    // Whitespace-only lines are skipped and not counted in input_rows; line_no still advances for
    // them.
    if (text::trim(line).empty()) continue;
    ++n.input_rows;

    // The fields up to the last column used; the rest are not looked at.
    size_t k = 0, start = 0;
    // k ends as the number of fields seen, capped at last_col + 1: with last_col = 7, a line of 7
    // fields leaves k = 7 and the row is dropped below.
    for (; k <= last_col; ++k) {
      size_t end = start;  // fields are short: a plain scan beats memchr
      while (end < line.size() && line[end] != '\t') ++end;
      f[k] = line.substr(start, end - start);
      if (end == line.size()) {
        ++k;
        break;
      }
      start = end + 1;
    }
    if (k <= last_col) {
      ++n.columns_available;
      continue;
    }

    // Unparseable DP or GQ fields count as 0, so they fail the minimums whenever these are
    // positive.
    const int64_t dp1 = parse_i64_field(f[col.dp1]).value_or(0);
    const int64_t dp2 = parse_i64_field(f[col.dp2]).value_or(0);
    const int64_t gq1 = parse_i64_field(f[col.gq1]).value_or(0);
    const int64_t gq2 = parse_i64_field(f[col.gq2]).value_or(0);
    // Sums and differences of depths in 128 bits: any int64 depths compare exactly.
    const __int128 dp_sum = __int128{dp1} + dp2;
    const __int128 dp_diff = __int128{dp1} - dp2;
    // Each row is counted only at the first stage it fails, which is what lets bsa_filter_stats
    // subtract the counts in this order.
    if (dp1 < p.min_dp) {
      ++n.min_dp_bulk1;
      continue;
    }
    if (dp2 < p.min_dp) {
      ++n.min_dp_bulk2;
      continue;
    }
    if (gq1 < p.min_gq) {
      ++n.min_gq_bulk1;
      continue;
    }
    if (gq2 < p.min_gq) {
      ++n.min_gq_bulk2;
      continue;
    }
    if (dp_sum < p.total_dp_min) {
      ++n.total_dp_min;
      continue;
    }
    if (dp_sum > p.total_dp_max) {
      ++n.total_dp_max;
      continue;
    }
    if ((dp_diff < 0 ? -dp_diff : dp_diff) > p.depth_difference) {
      ++n.depth_difference;
      continue;
    }
    // AD is parsed only for rows that passed every depth filter.
    const int64_t ad1 = alt_count(f[col.ad1]);
    const int64_t ad2 = alt_count(f[col.ad2]);
    // A depth below 1 (possible only with min_dp below 1) has no SNP index:
    // the row counts under its bulk's depth stage so that the stages add up.
    if (dp1 < 1) {
      ++n.min_dp_bulk1;
      continue;
    }
    if (dp2 < 1) {
      ++n.min_dp_bulk2;
      continue;
    }
    const double idx1 = static_cast<double>(ad1) / static_cast<double>(dp1);
    const double idx2 = static_cast<double>(ad2) / static_cast<double>(dp2);
    // Drops sites where both bulks lean the same way: with rf = 0.3, indices 0.1 and 0.2 are
    // dropped, while 0.1 and 0.5 are kept.
    if ((idx1 < rf && idx2 < rf) || (idx1 > 1 - rf && idx2 > 1 - rf)) {
      ++n.ref_allele_freq;
      continue;
    }
    // The label is checked late, so an invalid CHROM is counted only for rows that passed every
    // statistic filter.
    if (!labels.label(f[col.chrom])) {
      ++n.valid_chr;
      continue;
    }
    const auto pos = text::parse_f64(text::trim(f[col.pos]));
    if (!pos || !std::isfinite(*pos)) {
      ++n.valid_pos;
      continue;
    }
    const double delta = idx2 - idx1;
    // sqrt(2 * delta^2), that is |delta| * sqrt(2): delta = 0.5 gives about 0.707.
    const double ed = std::sqrt((delta + delta) * delta);
    const double g = bsa_g_statistic(ad1, dp1, ad2, dp2);
    // The chromosome is added to the table only now, at its first kept site.
    table.chroms[labels.index(table)].sites.push_back(BsaSite{*pos, idx1, idx2, delta, ed, g});
    ++n.kept_rows;
  }
  return out;
}

BsaFilterStats bsa_filter_stats(const BsaCounters& c) {
  BsaFilterStats s;
  s.reserve(13);
  s.emplace_back("input_rows", c.input_rows, 0);
  const std::pair<const char*, uint64_t> stages[] = {
      {"columns_available", c.columns_available}, {"min_dp_bulk1", c.min_dp_bulk1},
      {"min_dp_bulk2", c.min_dp_bulk2},           {"min_gq_bulk1", c.min_gq_bulk1},
      {"min_gq_bulk2", c.min_gq_bulk2},           {"total_dp_min", c.total_dp_min},
      {"total_dp_max", c.total_dp_max},           {"depth_difference", c.depth_difference},
      {"ref_allele_freq", c.ref_allele_freq},     {"valid_chr", c.valid_chr},
      {"valid_pos", c.valid_pos}};
  // Each stage reports the rows left after it; min keeps remaining from wrapping below 0. With 10
  // input rows, 2 short rows and 3 failing min_dp_bulk1, the entries are (columns_available, 8, 2)
  // and (min_dp_bulk1, 5, 3).
  uint64_t remaining = c.input_rows;
  for (const auto& [name, count] : stages) {
    const uint64_t dropped = std::min(count, remaining);
    remaining -= dropped;
    s.emplace_back(name, remaining, dropped);
  }
  // The last entry carries kept_rows directly, with 0 dropped.
  s.emplace_back("kept_rows", c.kept_rows, 0);
  return s;
}

}  // namespace kp::bsa
