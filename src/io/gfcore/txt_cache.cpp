// Delimited numeric text matrices converted once into a float32 NPY cache,
// and the atomic file replacement every derived file goes through.
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/output_file.hpp"
#include "io/gfcore/npy.hpp"
#include "io/gfcore/resolver.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

// Scratch-file writes are gathered into buffers of this size before each write call; the same size
// bounds how large ValueWriter's buffer grows between flushes.
constexpr size_t kWriteBuffer = 8 * 1024;

// Gives the modification time at nanosecond resolution. Returns false when the path cannot be
// stat'ed, for instance when it does not exist, so the caller treats a missing cache as stale.
bool mtime_of(const std::string& path, struct timespec& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}
// Compares seconds first and nanoseconds only on a tie. Equal times are not earlier, so a cache
// written within the same nanosecond as the text still counts as fresh.
bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Loops because write may accept fewer bytes than asked. A write interrupted by a signal (EINTR)
// is retried, and any other error goes to fail with the OS error text.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(text::last_os_error_text());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Buffered little-endian float32 output.
struct ValueWriter {
  int fd;
  std::string buf;
  // Appends the float's four in-memory bytes. It flushes once the buffer reaches kWriteBuffer,
  // which is exactly 2048 values.
  void put(float v) {
    char b[4];
    std::memcpy(b, &v, 4);
    buf.append(b, 4);
    if (buf.size() >= kWriteBuffer) flush();
  }
  void flush() {
    write_all(fd, buf.data(), buf.size());
    buf.clear();
  }
};

// Tokens longer than four bytes cannot match any marker, so they are rejected before the fixed
// four-byte copy. ASCII letters are upper-cased, so "na", "NaN" and "null" all match. The other
// markers are a lone "-" or ".".
bool is_missing_token(std::string_view t) {
  if (t.size() > 4) return false;
  char u[4];
  for (size_t i = 0; i < t.size(); ++i) u[i] = (t[i] >= 'a' && t[i] <= 'z') ? char(t[i] - 32) : t[i];
  std::string_view s(u, t.size());
  return s == "-" || s == "." || s == "NA" || s == "NAN" || s == "NULL";
}

}  // namespace

// Writes `bytes` and then, when copy_from_fd is non-negative, that whole file from offset 0, all
// through OutputFile. The fsync runs before commit so the data is on disk before the file takes
// the final path.
void write_file_atomically(const std::string& path, std::string_view bytes, int copy_from_fd) {
  OutputFile out = OutputFile::create(path);
  write_all(out.fd(), bytes.data(), bytes.size());
  if (copy_from_fd >= 0) {
    // The scratch fd was just written and its offset sits at its end, so it is rewound before
    // being read back.
    if (::lseek(copy_from_fd, 0, SEEK_SET) < 0) fail(text::last_os_error_text());
    std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(copy_from_fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(text::last_os_error_text());
      }
      if (n == 0) break;
      write_all(out.fd(), buf.data(), static_cast<size_t>(n));
    }
  }
  if (::fsync(out.fd()) != 0) fail(text::last_os_error_text());
  out.commit();
}

// A missing or blank delimiter means automatic splitting. The two-character text backslash-t means
// TAB. Otherwise the text must be exactly one code point: "," gives U+002C, and the bytes C3 A9
// give (0x03<<6)|0x29 = U+00E9.
MatrixDelimiter parse_matrix_delimiter(const std::optional<std::string>& text_in) {
  if (!text_in) return std::nullopt;
  std::string_view t = text::trim(*text_in);
  if (t.empty()) return std::nullopt;
  if (t == "\\t") return U'\t';
  // One code point (the text is valid UTF-8: it came from a str).
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  // The sequence width comes from the lead byte alone. If it differs from the trimmed length, as
  // for "ab" or ";;", the text is more than one character and fail is reached.
  size_t w = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : 4;
  if (w == t.size()) {
    char32_t cp;
    if (w == 1) cp = p[0];
    else if (w == 2) cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    else if (w == 3) cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    else cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return cp;
  }
  fail("delimiter must be a single character or \"\\\\t\", got: " + std::string(t));
}

// Tokens are maximal runs of non-separator code points, so separators in a row never produce empty
// tokens. In automatic mode "1,,2" gives "1" and "2".
void split_matrix_line(std::string_view line, MatrixDelimiter delimiter, std::vector<std::string_view>& tokens) {
  tokens.clear();
  bool auto_mode = !delimiter;
  char32_t d = delimiter.value_or(0);
  // A white-space delimiter adds nothing, because every white space already separates. Clearing d
  // leaves splitting on white space alone.
  if (!auto_mode && (d == '\t' || d == '\n' || d == '\f' || d == '\r' || d == ' ')) d = 0;  // white space only
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  size_t i = 0, start = 0;
  bool in_tok = false;
  while (i < n) {
    char32_t cp;
    size_t w = lead_code_point(p, n, i, cp);
    // A byte that does not start a valid sequence is taken as one U+FFFD. That is never a
    // separator, so it stays inside a token.
    if (w == 0) {
      cp = 0xFFFD;
      w = 1;
    }
    bool sep = (cp < 0x80 ? (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) : text::is_unicode_space(cp)) ||
               (auto_mode ? (cp == ',' || cp == ';') : (d != 0 && cp == d));
    if (sep) {
      if (in_tok) tokens.push_back(line.substr(start, i - start));
      in_tok = false;
    } else if (!in_tok) {
      start = i;
      in_tok = true;
    }
    i += w;
  }
  if (in_tok) tokens.push_back(line.substr(start));
}

// Returns (rows, cols) of the cache. A reused cache reports its own header shape. A rebuilt one
// reports the counted rows and n_cols.
std::pair<uint64_t, uint64_t> txt_matrix_to_npy_cache(const std::string& txt_path, const std::string& npy_path,
                                                      MatrixDelimiter delimiter, uint64_t n_cols) {
  // Reuse a cache that is not older than the text and has a valid header.
  struct timespec t_npy, t_txt;
  if (mtime_of(npy_path, t_npy) && mtime_of(txt_path, t_txt) && !earlier(t_npy, t_txt)) {
    int fd = ::open(npy_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(text::last_os_error_text());
    FileHandle fh(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) fail(text::last_os_error_text());
    ReadOnlyMap map = ReadOnlyMap::map(fd, 0, static_cast<uint64_t>(st.st_size));
    try {
      NpyHeader h = read_npy_f32_header(map.bytes());
      return {h.rows, h.cols};
    } catch (const Error&) {
      // An unreadable cache is rebuilt.
    }
  }

  // Blank lines, and lines that split into no tokens, are skipped without counting as rows. Every
  // other line must have exactly n_cols tokens.
  LineReader lines = open_buffered_text_file(txt_path);
  // The values go to a scratch file first (never committed: removed on
  // every path); the header needs the row count.
  OutputFile raw = OutputFile::create(npy_path + ".raw");
  ValueWriter out{raw.fd(), {}};
  // The extra 64 bytes cover the append that reaches the flush threshold, so the buffer does not
  // reallocate.
  out.buf.reserve(kWriteBuffer + 64);
  std::string line;
  std::vector<std::string_view> tokens;
  uint64_t line_no = 0, rows = 0;
  while (next_numbered_text_line(lines, txt_path, line, line_no)) {
    std::string_view t = text::trim(line);
    if (t.empty()) continue;
    split_matrix_line(t, delimiter, tokens);
    if (tokens.empty()) continue;
    if (tokens.size() != n_cols)
      fail("column count mismatch at " + txt_path + ":" + std::to_string(line_no) + ": expected " +
           std::to_string(n_cols) + ", got " + std::to_string(tokens.size()));
    for (std::string_view tok : tokens) {
      if (is_missing_token(tok)) {
        // Missing markers are stored as -9.0, the missing value the genotype readers use.
        out.put(-9.0f);
        continue;
      }
      std::optional<float> v = text::parse_f32(tok);
      if (!v)
        fail("invalid float at " + txt_path + ":" + std::to_string(line_no) + " -> invalid float token: " +
             std::string(tok));
      out.put(*v);
    }
    ++rows;
  }
  // Writes the tail of the last partial buffer, so the scratch file holds all rows×n_cols values
  // before its length is used.
  out.flush();
  if (rows == 0) fail("no numeric matrix rows found in " + txt_path);
  // The header now knows the row count. It is written first and the scratch values are appended
  // after it, giving one complete NPY file at npy_path.
  write_file_atomically(npy_path, npy_f32_header_bytes(rows, n_cols), raw.fd());
  return {rows, n_cols};
}

}  // namespace kp::gf
