// The rule search's loaders: the rule-input file read whole into memory and
// its rows widened to 64-bit words.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text/text.hpp"
#include "io/gfcore/gfcore.hpp"
#include "stats/bramblet/bramblet.hpp"
#include "stats/rulescan/rulescan.hpp"

namespace kp::rulescan {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The whole file read into memory (not zero-filled first); "{prefix}:
// failed to read {path}: {OS text}" on failure.
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> span() const { return {data.get(), size}; }
};

FileBytes read_whole(const std::string& path, const std::string& prefix) {
  auto failed = [&](int err) { fail(prefix + ": failed to read " + path + ": " + text::os_error_text(err)); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failed(errno);
  gf::FileHandle f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) failed(errno);
  size_t cap = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  FileBytes out{std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(cap, 1)), 0};
  for (;;) {
    // A full buffer is probed with a small read before it grows, so a file
    // whose size fstat gave is read straight into place.
    uint8_t probe[4096];
    const bool full = out.size == cap;
    const ssize_t r = full ? ::read(fd, probe, sizeof probe) : ::read(fd, out.data.get() + out.size, cap - out.size);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed(errno);
    }
    if (r == 0) break;
    if (full) {
      cap = std::max<size_t>(cap * 2, 1 << 16);
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
      std::memcpy(grown.get(), out.data.get(), out.size);
      std::memcpy(grown.get() + out.size, probe, static_cast<size_t>(r));
      out.data = std::move(grown);
    }
    out.size += static_cast<size_t>(r);
  }
  return out;
}

uint64_t words_for(uint64_t n) { return n / 64 + (n % 64 != 0); }

// Source row s into out (row_words words, zero-filled), the bits past
// n_samples cleared.
void widen_row(const FileBytes& file, const bramblet::BinHeader& h, uint64_t s, uint64_t* out,
               uint64_t row_words, const std::string& prefix) {
  const uint64_t rb = h.row_bytes;
  if (s != 0 && rb > UINT64_MAX / s) fail(prefix + ": row byte offset overflow");
  const uint64_t off = s * rb;
  if (off > UINT64_MAX - h.data_offset - rb) fail(prefix + ": row byte end overflow");
  if (row_words != 0 && s > UINT64_MAX / row_words) fail(prefix + ": row word offset overflow");
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out, file.data.get() + h.data_offset + off, static_cast<size_t>(rb));
  const uint64_t tail = h.n_samples % 64;
  if (tail != 0) out[row_words - 1] &= (uint64_t{1} << tail) - 1;
}

}  // namespace

BitRowMatrix load_bin01_as_u64_words(const std::string& path) {
  const std::string prefix = "bramblet::load_bin01_as_u64_words";
  const FileBytes file = read_whole(path, prefix);
  const bramblet::BinHeader h = bramblet::parse_bin_header(file.span(), file.size, prefix);
  BitRowMatrix m;
  m.n_rows = h.n_rows;
  m.n_samples = h.n_samples;
  m.row_words = words_for(h.n_samples);
  if (m.n_rows != 0 && m.row_words > UINT64_MAX / m.n_rows) fail(prefix + ": n_rows * row_words overflow");
  m.words.assign(m.n_rows * m.row_words, 0);
  for (uint64_t r = 0; r < m.n_rows; ++r) widen_row(file, h, r, m.words.data() + r * m.row_words, m.row_words, prefix);
  return m;
}

BitRowMatrix load_bin01_selected_rows_as_u64_words(const std::string& path, std::span<const uint64_t> rows) {
  const std::string prefix = "bramblet::load_bin01_selected_rows_as_u64_words";
  const FileBytes file = read_whole(path, prefix);
  const bramblet::BinHeader h = bramblet::parse_bin_header(file.span(), file.size, prefix);
  BitRowMatrix m;
  m.n_rows = rows.size();
  m.n_samples = h.n_samples;
  m.row_words = words_for(h.n_samples);
  if (m.n_rows != 0 && m.row_words > UINT64_MAX / m.n_rows) fail(prefix + ": n_rows * row_words overflow");
  // Every index names a row the file holds before the output is allocated:
  // the header's row width is only backed by the file when it has rows (a
  // file of no rows may claim any sample count).
  for (const uint64_t s : rows)
    if (s >= h.n_rows) fail(prefix + ": row index out of range: " + num(s) + " (n_rows=" + num(h.n_rows) + ")");
  m.words.assign(m.n_rows * m.row_words, 0);
  for (uint64_t j = 0; j < m.n_rows; ++j)
    widen_row(file, h, rows[j], m.words.data() + j * m.row_words, m.row_words, prefix);
  return m;
}

std::vector<uint64_t> gather_rows_by_indices(std::span<const uint64_t> words, uint64_t row_words,
                                             std::span<const uint64_t> rows) {
  KP_CHECK(row_words > 0, "bramblet::gather_rows_by_indices: row_words is 0");
  const uint64_t src_rows = words.size() / row_words;
  std::vector<uint64_t> out(rows.size() * row_words, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t s = rows[i];
    if (s >= src_rows)
      fail("bramblet::gather_rows_by_indices: row index out of range: " + num(s) + " >= " + num(src_rows));
    std::memcpy(out.data() + i * row_words, words.data() + s * row_words, row_words * sizeof(uint64_t));
  }
  return out;
}

}  // namespace kp::rulescan
