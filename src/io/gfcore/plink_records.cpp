// .bim site records and .fam sample IDs.
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "io/gfcore/gfcore.hpp"
#include "io/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

std::vector<SiteRecord> read_bim_sites(const std::string& path) {
  LineReader reader = open_buffered_text_file(path);
  std::vector<SiteRecord> sites;
  std::vector<std::string_view> fields;
  std::string line;
  uint64_t line_no = 0;
  while (next_numbered_text_line(reader, path, line, line_no)) {
    split_whitespace(line, fields);
    if (fields.size() < 6) fail("Malformed BIM line at " + path + ":" + std::to_string(line_no) + ": " + line);
    std::optional<int32_t> pos = text::parse_i32(fields[3]);
    if (!pos) {
      fail("Invalid BIM position at " + path + ":" + std::to_string(line_no) + ": " + std::string(fields[3]));
    }
    SiteRecord rec;
    rec.chrom.assign(fields[0]);
    rec.pos = *pos;
    rec.ref_allele.assign(fields[4]);
    rec.alt_allele.assign(fields[5]);
    sites.push_back(std::move(rec));
  }
  return sites;
}

void append_bim_line(std::string& out, const SiteRecord& site, const std::string& allele1,
                     const std::string& allele2) {
  const std::string pos = std::to_string(site.pos);
  out += site.chrom;
  out += '\t';
  out += site.chrom;
  out += '_';
  out += pos;
  out += "\t0\t";
  out += pos;
  out += '\t';
  out += allele1;
  out += '\t';
  out += allele2;
  out += '\n';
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

}  // namespace

void write_fam_file(const std::string& path, const std::vector<std::string>& sample_ids,
                    std::optional<std::span<const double>> phenotype) {
  KP_CHECK(!phenotype || phenotype->size() == sample_ids.size(), "phenotype length differs from the sample count");
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(text::os_error_text(errno));
  FileHandle file(fd);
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
  if (int err = file.close()) fail(text::os_error_text(err));
}

}  // namespace kp::gf
