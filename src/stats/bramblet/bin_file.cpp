// The rule-input file: header check, stem and sidecar names, sidecar
// searches, the ID sidecar and the streaming writer.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text/text.hpp"
#include "core/values.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::bramblet {

namespace {

// The eight bytes every file starts with: parse_bin_header compares them with memcmp and
// write_header writes them first.
constexpr char kMagic[8] = {'K', 'P', 'B', 'I', 'N', '0', '0', '1'};
// Capacity reserved for the row buffer (1 MiB), raised to one row when a row is larger; append
// flushes before a row would pass the capacity, so the buffer never grows.
constexpr size_t kRowBuffer = size_t{1} << 20;
// Flush threshold of the ID and site text buffers (64 KiB): a buffer is written out once it has
// reached this size, after the line that crossed it was added.
constexpr size_t kSiteBuffer = size_t{1} << 16;

// Builds the value from the last byte down, so p[0] ends up lowest: bytes 34 12 00 00 00 00 00 00
// give 0x1234.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Inverse of le64: byte i takes bits 8i to 8i+7, so 0x1234 is written as 34 12 00 00 00 00 00 00.
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Any stat failure, permission errors included, reads as absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> first_existing(const std::string& stem, std::initializer_list<const char*> suffixes) {
  for (const char* s : suffixes) {
    std::string c = stem + s;
    if (exists(c)) return c;
  }
  return std::nullopt;
}

// Writes all of [p, p + n) to fd, retrying interrupted and short writes;
// the errno of a failure, or -1 for a write that accepted nothing.
int write_fully(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      // An interrupted call wrote nothing, so it is retried with the same pointer and count.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would otherwise loop forever; -1 is told apart from every errno
    // value by write_error_text.
    if (w == 0) return -1;
    // After a short write only the bytes not yet taken are retried.
    c += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}
// The -1 of write_fully gets fixed text; any other value is an errno.
std::string write_error_text(int err) { return err < 0 ? "failed to write whole buffer" : text::os_error_text(err); }

// Seeking to offset 0 first lets one routine write the provisional header at creation and rewrite
// it in finish after the rows; at creation it leaves the position at byte 32, where the rows
// follow.
void write_header(int fd, uint64_t n_rows, uint64_t n_samples) {
  if (::lseek(fd, 0, SEEK_SET) < 0) fail("seek BIN header: " + text::last_os_error_text());
  uint8_t field[8];
  // Field order is the byte layout: magic at 0, n_rows at 8, n_samples at 16, a zero at 24; the
  // names only feed the failure text.
  const std::pair<const char*, uint64_t> fields[] = {{"n_rows", n_rows}, {"n_samples", n_samples}, {"reserved", 0}};
  if (int e = write_fully(fd, kMagic, 8)) fail("write BIN magic: " + write_error_text(e));
  for (const auto& [name, v] : fields) {
    put_le64(field, v);
    if (int e = write_fully(fd, field, 8)) fail(std::string("write BIN ") + name + ": " + write_error_text(e));
  }
}

// A member of the group; "create {path}: {OS text}" on failure.
OutputFile& create_member(OutputGroup& group, const std::string& path) {
  // Folders are made before the group creates the member; a group failure is rethrown with the
  // path in front.
  create_parent_dirs(path);
  try {
    return group.add(path);
  } catch (const Error& e) {
    fail("create " + path + ": " + e.what());
  }
}

}  // namespace

BinHeader parse_bin_header(std::span<const uint8_t> b, uint64_t length, std::string_view prefix_view) {
  const std::string prefix(prefix_view);
  // The span must hold the 24 bytes read below (magic, n_rows, n_samples); the full 32-byte header
  // is checked against the file length.
  if (length < kBinHeaderBytes || b.size() < 24) fail(prefix + ": BIN file too small");
  if (std::memcmp(b.data(), kMagic, 8) != 0) fail(prefix + ": invalid BIN magic (expected KPBIN001)");
  const uint64_t rows = le64(b.data() + 8), samples = le64(b.data() + 16);
  // Zero samples would make row_bytes zero and the division below divide by zero.
  if (samples == 0) fail(prefix + ": n_samples is zero");
  // ceil(samples / 8) without forming samples + 7, which could wrap: 13 samples give 1 + 1 = 2
  // bytes.
  const uint64_t row_bytes = samples / 8 + (samples % 8 != 0);
  // Tests the product before forming it: with row_bytes 2 at most UINT64_MAX / 2 rows pass.
  if (rows > UINT64_MAX / row_bytes) fail(prefix + ": BIN payload size overflow");
  const uint64_t payload = rows * row_bytes;
  if (payload > UINT64_MAX - kBinHeaderBytes) fail(prefix + ": BIN file size overflow");
  const uint64_t need = payload + kBinHeaderBytes;
  // Only a shortfall fails; bytes past the rows are allowed.
  if (length < need)
    fail(prefix + ": BIN payload truncated (have " + std::to_string(length) + ", need at least " +
         std::to_string(need) + ")");
  return BinHeader{rows, samples, row_bytes, kBinHeaderBytes};
}

std::string bin_path_stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // Only a dot inside the last path component counts: "a.d/x" and "dir/.bin" come back unchanged.
  if (dot == std::string::npos || dot <= start) return path;  // no extension, or a leading dot only
  // The extension must be exactly three characters, so "x.bins" keeps its name before any case
  // comparison.
  if (path.size() - dot - 1 != 3) return path;
  if (text::ascii_lower(std::string_view(path).substr(dot + 1)) != "bin") return path;
  return path.substr(0, dot);
}

std::string bin_id_sidecar_path(const std::string& path) { return bin_path_stem(path) + ".bin.id"; }
std::string bin_site_sidecar_path(const std::string& path) { return bin_path_stem(path) + ".bin.site"; }

std::optional<std::string> find_id_sidecar(const std::string& path) {
  return first_existing(bin_path_stem(path), {".bin.id", ".id", ".fam"});
}

std::optional<std::string> find_site_sidecar(const std::string& path) {
  return first_existing(bin_path_stem(path), {".bsite", ".site", ".site.tsv", ".site.txt", ".site.csv", ".sites.tsv",
                                              ".sites.txt", ".sites.csv", ".bin.site", ".bim"});
}

void create_parent_dirs(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path with no folder or directly under the root has nothing to create.
  if (slash == std::string::npos || slash == 0) return;
  const std::string parent = path.substr(0, slash);
  // Each prefix ending before a '/' (and the parent itself), shortest first.
  for (size_t at = 1; at <= parent.size(); ++at) {
    // Only positions at a '/' or the end of parent end a prefix: "a/b/c" gives "a", "a/b",
    // "a/b/c"; starting at 1 skips the empty prefix of an absolute path.
    if (at < parent.size() && parent[at] != '/') continue;
    const std::string dir = parent.substr(0, at);
    // A doubled slash gives a prefix ending in '/', such as "a/" for "a//b", which is skipped as
    // the same folder as "a".
    if (dir.empty() || dir.back() == '/') continue;
    if (::mkdir(dir.c_str(), 0777) == 0) continue;
    // errno is saved before stat below can overwrite it.
    const int err = errno;
    struct stat st;
    // EEXIST passes only when the entry is a folder (links followed); a regular file in the way
    // fails with mkdir's text.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The message names the whole parent even when a shorter prefix was the one that failed.
    fail("create parent dir " + parent + ": " + text::os_error_text(err));
  }
}

void write_bin_id_sidecar(OutputGroup& group, const std::string& path, const std::vector<std::string>& ids) {
  const std::string sidecar = bin_id_sidecar_path(path);
  OutputFile& f = create_member(group, sidecar);
  std::string buf;
  buf.reserve(kSiteBuffer);
  // The label goes before the sidecar path in failure text: "write " inside the loop, "flush " at
  // the end; with no IDs the final flush writes nothing and the file stays empty.
  auto flush = [&](const char* what) {
    if (int e = write_fully(f.fd(), buf.data(), buf.size())) fail(std::string(what) + sidecar + ": " + write_error_text(e));
    buf.clear();
  };
  for (const std::string& id : ids) {
    buf += id;
    buf += '\n';
    // An ID longer than the threshold just grows the buffer and is flushed right after.
    if (buf.size() >= kSiteBuffer) flush("write ");
  }
  flush("flush ");
}

BinWriter::BinWriter(OutputGroup& group, const std::string& path, uint64_t n_samples)
    : row_bytes_(n_samples / 8 + (n_samples % 8 != 0)) {
  // The BIN file is created and given its provisional header before the site sidecar is created.
  bin_fd_ = create_member(group, path).fd();
  write_header(bin_fd_, 0, n_samples);
  site_fd_ = create_member(group, bin_site_sidecar_path(path)).fd();
  // At least one row of capacity keeps append's capacity test satisfiable after a flush: 10
  // million samples need 1,250,000 bytes per row, more than the 1 MiB default.
  row_buf_.reserve(std::max<size_t>(kRowBuffer, row_bytes_));
  site_buf_.reserve(kSiteBuffer + 256);
}

BinWriter::~BinWriter() = default;

void BinWriter::flush_rows() {
  if (row_buf_.empty()) return;
  if (int e = write_fully(bin_fd_, row_buf_.data(), row_buf_.size())) fail("write BIN row: " + write_error_text(e));
  row_buf_.clear();
}

void BinWriter::flush_sites(const char* what) {
  if (site_buf_.empty()) return;
  if (int e = write_fully(site_fd_, site_buf_.data(), site_buf_.size())) fail(std::string(what) + write_error_text(e));
  site_buf_.clear();
}

void BinWriter::append(std::span<const uint8_t> bytes, std::string_view chrom, int32_t pos, std::string_view ref,
                       std::string_view alt, std::string_view suffix) {
  // The size check comes before anything is buffered, so a wrong row leaves both buffers
  // untouched.
  if (bytes.size() != row_bytes_)
    fail("encoded row byte mismatch: got " + std::to_string(bytes.size()) + ", expected " +
         std::to_string(row_bytes_));
  if (row_buf_.size() + bytes.size() > row_buf_.capacity()) flush_rows();
  row_buf_.insert(row_buf_.end(), bytes.begin(), bytes.end());
  site_buf_.append(chrom);
  site_buf_ += '\t';
  text::append_int(site_buf_, pos);
  site_buf_ += '\t';
  site_buf_.append(ref);
  site_buf_ += '\t';
  site_buf_.append(alt);
  // The suffix follows alt with no tab in between; the row suffixes such as "|BIN" carry their own
  // separator.
  site_buf_.append(suffix);
  site_buf_ += '\n';
  // The two buffers flush on their own thresholds, so the files are written at different times
  // until finish.
  if (site_buf_.size() >= kSiteBuffer) flush_sites("write BIN site row: ");
  // The count saturates at UINT64_MAX instead of wrapping.
  if (rows_ != UINT64_MAX) ++rows_;
}

// The writer keeps only row_bytes_, so the n_samples written here is the caller's;
// prepare_input_bin passes the same n to the constructor and to finish.
uint64_t BinWriter::finish(uint64_t n_samples) {
  flush_sites("flush BIN site sidecar: ");
  flush_rows();
  write_header(bin_fd_, rows_, n_samples);
  return rows_;
}

}  // namespace kp::bramblet
