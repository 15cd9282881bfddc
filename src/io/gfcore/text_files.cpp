// Line readers over plain and gzip files, white-space splitting and the
// .fam sample counter.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/gzip_input.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

// Read window for plain files; gzip input brings its own chunks.
constexpr size_t kLineBuffer = 256 * 1024;

}  // namespace

// pread at explicit offsets leaves the file offset at 0, so the chosen reader still starts at the
// first byte.
bool fd_is_gzip(int fd, const std::string& path) {
  unsigned char magic[2];
  size_t got = 0;
  while (got < 2) {
    const ssize_t n = ::pread(fd, magic + got, 2 - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE) {
      // Not readable at an offset (a pipe): the name decides.
      const size_t slash = path.find_last_of('/');
      const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
      const size_t dot = name.find_last_of('.');
      // The name must end in ".gz" in any case, and a bare ".gz" name (dot at index 0) does not
      // count.
      return dot != std::string_view::npos && dot != 0 && text::ascii_lower(name.substr(dot + 1)) == "gz";
    }
    if (n <= 0) return false;  // short, or unreadable: the plain reader meets the error itself
    got += static_cast<size_t>(n);
  }
  // 0x1f 0x8b are the two gzip magic bytes.
  return magic[0] == 0x1f && magic[1] == 0x8b;
}

std::string display_to_string(int errnum) { return text::os_error_text(errnum); }

// The window [data + pos, data + len) points into buf for plain files, or into the span from
// gz->next(). Either way it is valid only until the next fill.
struct LineReader::Impl {
  int fd = -1;
  std::unique_ptr<GzipInput> gz;
  std::vector<char> buf;
  const char* data = nullptr;
  size_t pos = 0;
  size_t len = 0;
  bool eof = false;

  ~Impl() {
    // With gzip, the descriptor belongs to GzipInput.
    if (!gz && fd >= 0) ::close(fd);  // the gzip input closes its own
  }

  // Refills the window; false at the end of the input. Throws on failure.
  bool fill() {
    if (eof) return false;
    pos = 0;
    len = 0;
    if (gz) {
      std::span<const char> got = gz->next();
      // An empty chunk ends the stream. eof stays set, so later calls return false without reading
      // again.
      if (got.empty()) {
        eof = true;
        return false;
      }
      data = got.data();
      len = got.size();
      return true;
    }
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(text::os_error_text(errno));
      }
      if (n == 0) {
        eof = true;
        return false;
      }
      data = buf.data();
      len = static_cast<size_t>(n);
      return true;
    }
  }
};

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

// Pieces of the window are appended until a newline appears, refilling as needed. One trailing
// '\r' is dropped so CRLF files read like LF files.
bool LineReader::next_line(std::string& line) {
  line.clear();
  Impl& s = *impl_;
  bool any = false;
  for (;;) {
    if (s.pos >= s.len) {
      if (!s.fill()) break;
    }
    const char* start = s.data + s.pos;
    size_t avail = s.len - s.pos;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl) {
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start);
      line.append(start, take);
      s.pos += take + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.append(start, avail);
    s.pos = s.len;
    // Records that bytes were taken without a newline, so a final unterminated line is still
    // returned. An empty input returns false.
    any = true;
  }
  // The last line without a line end.
  return any;
}

bool LineReader::next_text_line(std::string& line) {
  if (!next_line(line)) return false;
  if (!text::utf8_valid(line)) fail("stream did not contain valid UTF-8");
  return true;
}

// Fast path: when the whole line sits in the current window, it returns a view into the window
// that lasts only until the next read. Otherwise next_line copies into spill, starting from the
// same pos, so the partial tail of the window is kept.
bool LineReader::next_text_line_view(std::string_view& line, std::string& spill) {
  Impl& s = *impl_;
  const char* start = s.data + s.pos;
  const size_t avail = s.len - s.pos;
  const void* nl = avail > 0 ? std::memchr(start, '\n', avail) : nullptr;
  if (nl) {
    size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start);
    s.pos += take + 1;
    if (take > 0 && start[take - 1] == '\r') --take;
    line = std::string_view(start, take);
  } else {
    if (!next_line(spill)) return false;
    line = spill;
  }
  if (!text::utf8_valid(line)) fail("stream did not contain valid UTF-8");
  return true;
}

LineReader open_buffered_text_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::os_error_text(errno));
  auto impl = std::make_unique<LineReader::Impl>();
  // Detection is by content, or by name on pipes; the descriptor then belongs to the chosen
  // reader.
  if (fd_is_gzip(fd, path)) {
    impl->gz = std::make_unique<GzipInput>(fd);
  } else {
    impl->fd = fd;
    impl->buf.resize(kLineBuffer);
  }
  return LineReader(std::move(impl));
}

// line_no counts the lines returned and only grows on success. A failure is reported with the path
// and the number of the line being read; a failure on the third line gives "path:3: ...".
bool next_numbered_text_line(LineReader& lines, const std::string& path, std::string& line, uint64_t& line_no) {
  bool got;
  try {
    got = lines.next_text_line(line);
  } catch (const Error& e) {
    fail(path + ":" + std::to_string(line_no + 1) + ": " + e.what());
  }
  if (got) ++line_no;
  return got;
}

bool next_numbered_text_line(LineReader& lines, const std::string& path, std::string_view& line, std::string& spill,
                             uint64_t& line_no) {
  bool got;
  try {
    got = lines.next_text_line_view(line, spill);
  } catch (const Error& e) {
    fail(path + ":" + std::to_string(line_no + 1) + ": " + e.what());
  }
  if (got) ++line_no;
  return got;
}

// Counts non-blank lines of "{prefix}.fam"; a file with no such lines is an error.
uint64_t count_fam_samples(const std::string& prefix) {
  LineReader reader = open_buffered_text_file(prefix + ".fam");
  std::string line;
  uint64_t n = 0;
  while (reader.next_text_line(line)) {
    if (!text::trim(line).empty()) ++n;
  }
  if (n == 0) fail("FAM contains zero samples");
  return n;
}

// width is the UTF-8 sequence length at i. A byte that does not start valid UTF-8 counts as one
// byte, and its raw value is tested as a code point. ASCII separators are ' ' and 0x09 to 0x0D.
bool field_space_at(const unsigned char* p, size_t n, size_t i, size_t& width) {
  char32_t cp;
  width = lead_code_point(p, n, i, cp);
  if (width == 0) {
    cp = p[i];  // not valid UTF-8: the byte itself
    width = 1;
  }
  return (cp < 0x80) ? (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) : text::is_unicode_space(cp);
}

// Runs of white space separate fields; leading and trailing space give no empty fields. Example: "
// a\t b " gives "a" and "b".
void split_whitespace(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  size_t n = line.size();
  size_t i = 0;
  size_t start = 0;
  bool in_field = false;
  while (i < n) {
    size_t width;
    if (field_space_at(p, n, i, width)) {
      if (in_field) {
        fields.push_back(line.substr(start, i - start));
        in_field = false;
      }
    } else if (!in_field) {
      start = i;
      in_field = true;
    }
    i += width;
  }
  if (in_field) fields.push_back(line.substr(start));
}

}  // namespace kp::gf
