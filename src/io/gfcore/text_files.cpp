// Line readers over plain and gzip files, white-space splitting and the
// .fam sample counter.
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "io/gfcore/gfcore.hpp"
#include "io/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

constexpr size_t kLineBuffer = 8 * 1024;
constexpr unsigned kGzipBuffer = 32 * 1024;

bool ends_with_gz_extension(const std::string& path) {
  // The extension of the final name: the text after its last '.', when that
  // dot is not the name's first character.
  size_t slash = path.find_last_of('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "gz";
}

}  // namespace

std::string display_to_string(int errnum) { return text::os_error_text(errnum); }

struct LineReader::Impl {
  int fd = -1;
  gzFile gz = nullptr;
  bool gz_checked = false;
  std::string buf;
  size_t pos = 0;
  size_t len = 0;
  bool eof = false;

  ~Impl() {
    if (gz) gzclose_r(gz);  // closes the descriptor too
    else if (fd >= 0) ::close(fd);
  }

  // Refills the buffer; false at the end of the input. Throws on failure.
  bool fill() {
    if (eof) return false;
    pos = 0;
    len = 0;
    if (gz) {
      int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
      if (n < 0) {
        int code = 0;
        const char* msg = gzerror(gz, &code);
        if (code == Z_ERRNO) fail(text::os_error_text(errno));
        fail(msg && *msg ? std::string(msg) : std::string("gzip read error"));
      }
      if (n > 0 && !gz_checked) {
        gz_checked = true;
        if (gzdirect(gz)) fail("invalid gzip header");
      }
      if (n == 0) {
        int code = 0;
        const char* msg = gzerror(gz, &code);
        // Z_BUF_ERROR: the input ended inside a gzip member.
        if (code == Z_BUF_ERROR) fail("unexpected end of file");
        if (code != Z_OK) fail(msg && *msg ? std::string(msg) : std::string("gzip read error"));
        eof = true;
        return false;
      }
      len = static_cast<size_t>(n);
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
      len = static_cast<size_t>(n);
      return true;
    }
  }
};

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

bool LineReader::next_line(std::string& line) {
  line.clear();
  Impl& s = *impl_;
  bool any = false;
  for (;;) {
    if (s.pos >= s.len) {
      if (!s.fill()) break;
    }
    const char* start = s.buf.data() + s.pos;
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

LineReader open_buffered_text_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::os_error_text(errno));
  auto impl = std::make_unique<LineReader::Impl>();
  if (ends_with_gz_extension(path)) {
    impl->gz = gzdopen(fd, "rb");
    if (!impl->gz) {
      int err = errno;
      ::close(fd);
      fail(err ? text::os_error_text(err) : std::string("out of memory"));
    }
    gzbuffer(impl->gz, kGzipBuffer);
    impl->buf.resize(kLineBuffer);
  } else {
    impl->fd = fd;
    impl->buf.resize(kLineBuffer);
  }
  return LineReader(std::move(impl));
}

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

void split_whitespace(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  size_t n = line.size();
  size_t i = 0;
  size_t start = 0;
  bool in_field = false;
  while (i < n) {
    char32_t cp;
    size_t width = lead_code_point(p, n, i, cp);
    if (width == 0) {
      cp = p[i];  // not valid UTF-8: the byte itself
      width = 1;
    }
    bool space = (cp < 0x80) ? (cp == ' ' || (cp >= 0x09 && cp <= 0x0D)) : text::is_unicode_space(cp);
    if (space) {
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
