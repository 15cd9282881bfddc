/*
 * Reads a square kinship matrix from a file into a SquareMatrix of n * n row-major doubles,
 * choosing the NPY reader or the text reader by the path's extension. The NPY path maps the file
 * with MappedFile, checks the magic and version, takes the shape and dtype from the header text
 * with the two field parsers, bounds the payload with overflow-checked arithmetic and decodes each
 * little-endian float with read_le. The text path reads line by line with getline, splits each
 * line with split_line, and requires every row to match the first row's width and the row count to
 * equal that width. Each failure calls fail with a message, and every value must be finite.
 */
#include "math/matrix_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::math {

namespace {

// ---------------------------------------------------------------- helpers

// A read-only mapping of a whole file; unmapped and closed on destruction.
class MappedFile {
 public:
  // Opens the file read-only with close-on-exec, takes its size from fstat and maps the whole file
  // privately; the destructor releases the mapping and the descriptor together.
  explicit MappedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("open NPY failed: " + text::last_os_error_text());
    struct stat st;
    if (::fstat(fd_, &st) != 0) fail(text::last_os_error_text());
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return;  // nothing to map; the header checks report it
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) fail(text::last_os_error_text());
    data_ = static_cast<const uint8_t*>(p);
  }
  ~MappedFile() {
    // data_ is null when the file was empty, so munmap is skipped and only the descriptor is
    // closed.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that one mapping is never unmapped or closed twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Assembles `bytes` little-endian bytes from p, starting at the highest index and shifting left 8
// each step, so {0x34, 0x12} with bytes = 2 gives 0x1234 whatever the host's byte order.
uint64_t read_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, else
  // four. A sequence running past the end is cut to the bytes left, so i never passes s.size().
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + static_cast<size_t>(len) > s.size()) len = static_cast<int>(s.size() - i);
  // The lead byte keeps 7, 5, 4 or 3 payload bits, and each continuation byte adds its low 6 bits:
  // 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

// The first "(" after `from`, then the first ")" after it.
std::vector<uint64_t> parse_npy_shape_field(std::string_view h) {
  // The key may be in single or double quotes; the tuple is the text between the first '(' after
  // the key and the first ')' after that.
  size_t key = h.find("'shape'");
  if (key == std::string_view::npos) key = h.find("\"shape\"");
  if (key == std::string_view::npos) fail("NPY header missing shape field");
  const size_t open = h.find('(', key);
  if (open == std::string_view::npos) fail("NPY header has malformed shape tuple");
  const size_t close = h.find(')', open);
  if (close == std::string_view::npos) fail("NPY header has malformed shape tuple");
  std::string_view tuple = h.substr(open + 1, close - open - 1);
  std::vector<uint64_t> dims;
  size_t start = 0;
  // The tuple is split at commas and blank pieces are dropped, so "(4, 4)" gives [4, 4], "(5,)"
  // gives [5] and "()" gives an empty list, which the caller rejects as rank 0. The <= lets the
  // piece after the last comma be read, and comma + 1 past the end ends the loop.
  while (start <= tuple.size()) {
    size_t comma = tuple.find(',', start);
    if (comma == std::string_view::npos) comma = tuple.size();
    std::string_view piece = text::trim(tuple.substr(start, comma - start));
    if (!piece.empty()) {
      std::optional<uint64_t> d = text::parse_u64(piece);
      if (!d) fail("invalid NPY shape dimension: " + std::string(piece));
      dims.push_back(*d);
    }
    start = comma + 1;
  }
  return dims;
}

enum class NpyFloat { F32, F64 };

// Finds the descr key, skips to the quoted value after its colon and maps that value, trimmed and
// lower-cased, to F32 or F64; only the '<', '|' and '=' byte-order prefixes are accepted.
NpyFloat parse_npy_descr_field(std::string_view h) {
  size_t key = h.find("'descr'");
  if (key == std::string_view::npos) key = h.find("\"descr\"");
  if (key == std::string_view::npos) fail("NPY header missing descr field");
  size_t p = h.find(':', key);
  if (p == std::string_view::npos) fail("NPY header has malformed descr field");
  ++p;
  while (p < h.size() && is_ascii_space(h[p])) ++p;
  if (p >= h.size()) fail("NPY header has empty descr field");
  const char quote = h[p];
  if (quote != '\'' && quote != '"') fail("NPY header has malformed descr quote");
  const size_t end = h.find(quote, p + 1);
  if (end == std::string_view::npos) fail("NPY header has unterminated descr field");
  const std::string v = text::ascii_lower(text::trim(h.substr(p + 1, end - p - 1)));
  if (v == "<f4" || v == "|f4" || v == "=f4") return NpyFloat::F32;
  if (v == "<f8" || v == "|f8" || v == "=f8") return NpyFloat::F64;
  // A big-endian float prefix gets its own message; any other value, such as an integer dtype,
  // falls through to the generic unsupported-dtype failure.
  if (v.compare(0, 3, ">f4") == 0 || v.compare(0, 3, ">f8") == 0) fail("big-endian NPY float dtype is not supported");
  fail("NPY dtype is not supported for eigh: " + v);
}

std::string square_error(uint64_t rows, uint64_t cols) {
  return "GRM/kinship matrix must be non-empty square, got (" + std::to_string(rows) + ", " + std::to_string(cols) +
         ")";
}

// Pieces of one trimmed, non-blank line: at tabs, else commas, else runs of
// white space; pieces trimmed, empty ones dropped.
std::vector<std::string_view> split_line(std::string_view line) {
  std::vector<std::string_view> out;
  char sep = 0;
  // The separator is chosen once per line: a line with any tab splits only at tabs, so commas or
  // spaces inside a tab-separated piece stay in that piece. Empty pieces are dropped, so "1,,2"
  // gives two pieces, not three.
  if (line.find('\t') != std::string_view::npos)
    sep = '\t';
  else if (line.find(',') != std::string_view::npos)
    sep = ',';
  if (sep != 0) {
    size_t start = 0;
    while (start <= line.size()) {
      size_t at = line.find(sep, start);
      if (at == std::string_view::npos) at = line.size();
      std::string_view piece = text::trim(line.substr(start, at - start));
      if (!piece.empty()) out.push_back(piece);
      start = at + 1;
    }
    return out;
  }
  // Without tabs or commas, pieces are maximal runs of non-space code points; whole code points
  // are decoded so that whatever text::is_unicode_space counts as space also separates values.
  size_t i = 0, piece_start = 0;
  bool in_piece = false;
  while (i < line.size()) {
    const size_t at = i;
    const char32_t cp = next_code_point(line, i);
    const bool space = text::is_unicode_space(cp);
    if (space && in_piece) {
      // at is the byte offset where the space code point starts, so the piece ends just before it.
      out.push_back(line.substr(piece_start, at - piece_start));
      in_piece = false;
    } else if (!space && !in_piece) {
      piece_start = at;
      in_piece = true;
    }
  }
  if (in_piece) out.push_back(line.substr(piece_start));
  return out;
}

}  // namespace

// Trailing slashes are stripped, keeping a lone "/", and the extension is taken from the final
// component: "dir/K.NPY/" is true, while ".npy", "K.", "." and ".." are false.
bool path_has_npy_extension(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::ascii_lower(name.substr(dot + 1)) == "npy";
}

SquareMatrix read_kinship_npy(const std::string& path) {
  MappedFile f(path);
  const uint8_t* d = f.data();
  const size_t size = f.size();
  // Ten bytes is the smallest v1 preamble: six magic bytes, two version bytes and a two-byte
  // header length. This check also keeps an empty file, whose data pointer is null, away from
  // memcmp.
  if (size < 10) fail("NPY file too small");
  static const uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (std::memcmp(d, kMagic, 6) != 0) fail("invalid NPY magic");
  const unsigned major = d[6], minor = d[7];
  // Versions 1 to 3 are accepted; minor is read only for the message.
  if (major < 1 || major > 3) fail("unsupported NPY version: " + std::to_string(major) + "." + std::to_string(minor));
  size_t header_len, header_off;
  // Version 1 stores the header length in 2 bytes and later versions in 4, so the header starts at
  // byte 10 or 12.
  if (major == 1) {
    header_len = static_cast<size_t>(read_le(d + 8, 2));
    header_off = 10;
  } else {
    if (size < 12) fail("NPY file too small for v2/v3 header");
    header_len = static_cast<size_t>(read_le(d + 8, 4));
    header_off = 12;
  }
  // size >= header_off holds here, so the subtraction cannot wrap.
  if (header_len > size - header_off) fail("NPY header exceeds file size");
  const std::string_view header(reinterpret_cast<const char*>(d + header_off), header_len);
  if (!text::utf8_valid(header)) fail("NPY header is not valid UTF-8");
  // Column-major data is refused; the test matches the key followed by True in single quotes or
  // true in double quotes.
  if (header.find("fortran_order': True") != std::string_view::npos ||
      header.find("fortran_order\": true") != std::string_view::npos)
    fail("fortran_order=True NPY is not supported");
  const std::vector<uint64_t> dims = parse_npy_shape_field(header);
  uint64_t rows, cols;
  // A 1-D shape is read as n x 1, so after the square check only shape (1,) passes. Ranks other
  // than 1 and 2 fail with the dims listed, e.g. "[2, 2, 2]".
  if (dims.size() == 2) {
    rows = dims[0];
    cols = dims[1];
  } else if (dims.size() == 1) {
    rows = dims[0];
    cols = 1;
  } else {
    std::string list = "[";
    for (size_t i = 0; i < dims.size(); ++i) list += (i ? ", " : "") + std::to_string(dims[i]);
    fail("unsupported NPY shape rank: " + list + "]");
  }
  const NpyFloat dtype = parse_npy_descr_field(header);
  // The dtype is parsed before the square check, so an unsupported dtype is reported even for a
  // non-square shape.
  if (rows != cols || rows == 0) fail(square_error(rows, cols));
  uint64_t count, bytes, end;
  // Each step is overflow-checked: a 1000 x 1000 float64 matrix needs 8,000,000 payload bytes
  // ending at data_off + 8,000,000, which must not exceed the file size.
  if (__builtin_mul_overflow(rows, cols, &count)) fail("matrix element count overflow");
  const uint64_t elem = dtype == NpyFloat::F32 ? 4 : 8;
  if (__builtin_mul_overflow(count, elem, &bytes)) fail("matrix payload size overflow");
  const uint64_t data_off = header_off + header_len;
  if (__builtin_add_overflow(data_off, bytes, &end)) fail("matrix payload end overflow");
  if (end > size) fail("NPY data truncated");
  SquareMatrix m;
  m.n = static_cast<size_t>(rows);
  m.values.resize(static_cast<size_t>(count));
  const uint8_t* src = d + data_off;
  // Bits are assembled with read_le and copied into the float type with memcpy, so the result
  // depends neither on host byte order nor on the payload's alignment in the mapping. finite
  // records whether every value passed isfinite, and a single failure follows the decode.
  bool finite = true;
  if (dtype == NpyFloat::F64) {
    for (size_t i = 0; i < m.values.size(); ++i) {
      const uint64_t bits = read_le(src + 8 * i, 8);
      double x;
      std::memcpy(&x, &bits, 8);
      m.values[i] = x;
      finite = finite && std::isfinite(x);
    }
  } else {
    for (size_t i = 0; i < m.values.size(); ++i) {
      const uint32_t bits = static_cast<uint32_t>(read_le(src + 4 * i, 4));
      float x;
      std::memcpy(&x, &bits, 4);
      // Widening float32 to double is exact.
      m.values[i] = static_cast<double>(x);
      finite = finite && std::isfinite(x);
    }
  }
  if (!finite) fail("matrix contains non-finite values");
  return m;
}

SquareMatrix read_kinship_text(const std::string& path) {
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) fail("open text matrix failed: " + text::last_os_error_text());
  // Closer frees the getline buffer and closes the stream on every exit, including a throw from
  // fail.
  struct Closer {
    std::FILE* fp;
    char* line = nullptr;
    ~Closer() {
      std::free(line);
      std::fclose(fp);
    }
  } guard{fp};
  std::setvbuf(fp, nullptr, _IOFBF, 8192);
  size_t cap = 0;
  uint64_t line_no = 0, rows = 0;
  size_t width = 0;
  std::vector<double> values;
  for (;;) {
    // errno is cleared so that a read error reports its own cause; if errno is still 0 the message
    // uses EIO.
    errno = 0;
    const ssize_t got = ::getline(&guard.line, &cap, fp);
    // getline returns -1 both at end of file and on error. ferror tells the two apart, and only
    // end of file ends the loop normally.
    if (got < 0) {
      if (std::ferror(fp)) {
        fail("read line " + std::to_string(line_no + 1) + " failed: " + text::os_error_text(errno ? errno : EIO));
      }
      break;
    }
    ++line_no;
    std::string_view raw(guard.line, static_cast<size_t>(got));
    // One trailing "\n" is removed, then one "\r" before it, so CRLF files read like LF files.
    if (!raw.empty() && raw.back() == '\n') {
      raw.remove_suffix(1);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
    if (!text::utf8_valid(raw)) fail("read line " + std::to_string(line_no) + " failed: stream did not contain valid UTF-8");
    const std::string_view line = text::trim(raw);
    // Blank or all-space lines are skipped and are not counted as rows, though line_no still
    // counts them for messages.
    if (line.empty()) continue;
    const std::vector<std::string_view> pieces = split_line(line);
    if (pieces.empty()) continue;
    for (std::string_view piece : pieces) {
      std::optional<double> v = text::parse_f64(piece);
      if (!v) fail("invalid float at line " + std::to_string(line_no) + ": " + std::string(piece));
      if (!std::isfinite(*v)) fail("non-finite value at line " + std::to_string(line_no) + ": " + std::string(piece));
      values.push_back(*v);
    }
    // The first non-blank row fixes the width, and each later row must match it: rows of 3, 3 and
    // 2 pieces fail at the third.
    if (rows == 0) {
      width = pieces.size();
    } else if (pieces.size() != width) {
      fail("text matrix row width mismatch at line " + std::to_string(line_no) + ": got " +
           std::to_string(pieces.size()) + ", expected " + std::to_string(width));
    }
    ++rows;
  }
  // Rows must equal width: 3 rows of 3 pieces give n = 3 with 9 values in row order.
  if (rows == 0) fail("text matrix is empty");
  if (rows != width) fail(square_error(rows, width));
  size_t nn;
  if (__builtin_mul_overflow(width, width, &nn)) fail("text matrix size overflow");
  // This holds because each counted row pushed exactly width values.
  KP_CHECK(values.size() == nn, "text matrix: value count differs from rows * width");
  SquareMatrix m;
  m.n = width;
  m.values = std::move(values);
  return m;
}

SquareMatrix read_kinship_matrix_file(const std::string& path) {
  return path_has_npy_extension(path) ? read_kinship_npy(path) : read_kinship_text(path);
}

}  // namespace kp::math
