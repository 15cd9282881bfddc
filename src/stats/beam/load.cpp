// BitRowMatrix: rule-input rows widened to little-endian 64-bit words.
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text/text.hpp"
#include "io/gfcore/gfcore.hpp"
#include "stats/beam/beam.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::beam {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// The open, mapped and header-checked file.
struct MappedBin {
  gf::FileHandle file;
  gf::ReadOnlyMap map;
  bramblet::BinHeader header;
};

// Opens path read-only and retries the open while a signal interrupts it. Then it maps the whole
// file and parses its header; every failure message starts with prefix.
MappedBin open_bin(const std::string& path, const std::string& prefix) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(prefix + ": failed to open " + path + ": " + text::last_os_error_text());
  MappedBin m;
  m.file = gf::FileHandle(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(prefix + ": failed to mmap " + path + ": " + text::last_os_error_text());
  // A directory can be opened read-only, so it is rejected here with the ENODEV text rather than
  // being passed on to the mapping.
  if (S_ISDIR(st.st_mode)) fail(prefix + ": failed to mmap " + path + ": " + text::os_error_text(ENODEV));
  try {
    m.map = gf::ReadOnlyMap::map(fd, 0, static_cast<uint64_t>(st.st_size));
  } catch (const Error& e) {
    fail(prefix + ": failed to mmap " + path + ": " + e.what());
  }
  m.header = bramblet::parse_bin_header({m.map.data(), static_cast<size_t>(m.map.size())}, m.map.size(), prefix);
  return m;
}

// Source row s of the file into out (row_words words, zero-filled), the bits
// past n_samples cleared.
void widen_row(const MappedBin& m, uint64_t s, uint64_t* out, uint64_t row_words, const std::string& prefix) {
  // The row starts at data_offset + s * row_bytes. Both the product and the row's end are checked
  // for 64-bit overflow before the pointer is formed.
  const uint64_t rb = m.header.row_bytes;
  if (s != 0 && rb > UINT64_MAX / s) fail(prefix + ": row byte offset overflow");
  const uint64_t off = s * rb;
  if (off > UINT64_MAX - m.header.data_offset - rb) fail(prefix + ": row byte end overflow");
  const uint8_t* src = m.map.data() + m.header.data_offset + off;
  // Little-endian words: the row's bytes in order, the missing high bytes of
  // the last word left 0.
  static_assert(std::endian::native == std::endian::little);
  // Copies row_bytes bytes into a buffer the caller zero-filled, so the bytes of the last word
  // past the row stay 0.
  std::memcpy(out, src, static_cast<size_t>(rb));
  const uint64_t tail = m.header.n_samples % 64;
  // E.g. n_samples = 100 gives row_words = 2 and tail = 36, so only the low 36 bits of word 1 are
  // kept.
  if (tail != 0) out[row_words - 1] &= (uint64_t{1} << tail) - 1;
}

}  // namespace

BitRowMatrix load_bin01_as_u64_words(const std::string& path) {
  const std::string prefix = "load_bin01_as_u64_words";
  const MappedBin m = open_bin(path, prefix);
  BitRowMatrix out;
  out.n_samples = m.header.n_samples;
  out.n_rows = m.header.n_rows;
  // Computes ceil(n_samples / 64): 64 samples give 1 word, 65 give 2.
  out.row_words = out.n_samples / 64 + (out.n_samples % 64 != 0);
  // Skipped for zero rows, where the division would be by zero. A file with no rows yields an
  // empty word vector.
  if (out.n_rows != 0 && out.row_words > UINT64_MAX / out.n_rows) fail(prefix + ": n_rows * row_words overflow");
  // Zero-filled up front, as widen_row expects.
  out.words.assign(out.n_rows * out.row_words, 0);
  for (uint64_t r = 0; r < out.n_rows; ++r) widen_row(m, r, out.words.data() + r * out.row_words, out.row_words, prefix);
  return out;
}

BitRowMatrix load_bin01_selected_rows_as_u64_words(const std::string& path, std::span<const uint64_t> row_indices) {
  const std::string prefix = "load_bin01_selected_rows_as_u64_words";
  // Checked before the file is opened. It also guarantees n_rows is nonzero for the overflow
  // division below.
  if (row_indices.empty()) fail(prefix + ": row_indices is empty");
  const MappedBin m = open_bin(path, prefix);
  BitRowMatrix out;
  out.n_samples = m.header.n_samples;
  out.n_rows = row_indices.size();
  out.row_words = out.n_samples / 64 + (out.n_samples % 64 != 0);
  if (out.row_words > UINT64_MAX / out.n_rows) fail(prefix + ": n_rows * row_words overflow");
  // Every index names a row the file holds before the output is allocated:
  // the header's row width is only backed by the file when it has rows (a
  // file of no rows may claim any sample count).
  for (const uint64_t s : row_indices)
    if (s >= m.header.n_rows)
      fail(prefix + ": row index out of range: " + num(s) + " (n_rows=" + num(m.header.n_rows) + ")");
  out.words.assign(out.n_rows * out.row_words, 0);
  for (uint64_t j = 0; j < out.n_rows; ++j)
    widen_row(m, row_indices[j], out.words.data() + j * out.row_words, out.row_words, prefix);
  return out;
}

std::vector<uint64_t> gather_rows_by_indices(std::span<const uint64_t> words, uint64_t row_words,
                                             std::span<const uint64_t> row_indices) {
  const std::string prefix = "gather_rows_by_indices";
  if (row_words == 0) fail(prefix + ": row_words must be > 0");
  // Counts whole rows only: a trailing partial row of words cannot be addressed.
  const uint64_t src_rows = words.size() / row_words;
  // The output size is checked for overflow before allocation. An empty index list gives an empty
  // output.
  if (!row_indices.empty() && row_words > UINT64_MAX / row_indices.size()) fail(prefix + ": output size overflow");
  std::vector<uint64_t> out(row_indices.size() * row_words, 0);
  for (size_t i = 0; i < row_indices.size(); ++i) {
    const uint64_t s = row_indices[i];
    // Each index is checked just before its row is copied. A bad index therefore fails after
    // earlier rows were written to out, which is then discarded with the throw.
    if (s >= src_rows) fail(prefix + ": row index out of range: " + num(s) + " (n_rows=" + num(src_rows) + ")");
    std::memcpy(out.data() + i * row_words, words.data() + s * row_words, row_words * sizeof(uint64_t));
  }
  return out;
}

uint64_t check_bit_matrix_args(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                               const std::string& name) {
  if (n_rows == 0) fail(name + ": n_rows must be > 0");
  if (row_words == 0) fail(name + ": row_words must be > 0");
  if (n_samples == 0) fail(name + ": n_samples must be > 0");
  // The number of words a search reads per row; e.g. n_samples = 130 gives 3. row_words may be
  // larger, and the searches take only the first w words of each row.
  const uint64_t need = n_samples / 64 + (n_samples % 64 != 0);
  if (row_words < need)
    fail(name + ": row_words=" + num(row_words) + " is smaller than required " + num(need) +
         " for n_samples=" + num(n_samples));
  // Checked before n_rows * row_words is formed in the length test below.
  if (row_words > UINT64_MAX / n_rows) fail(name + ": n_rows * row_words overflow");
  if (bits_len < n_rows * row_words)
    fail(name + ": bits length=" + num(bits_len) + " smaller than n_rows*row_words=" + num(n_rows * row_words));
  return need;
}

}  // namespace kp::beam
