// Row access to a mapped float32 .npy matrix.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/gfcore/npy.hpp"
#include "io/gfreader/npy_mmap.hpp"
#include "core/text/text.hpp"

namespace kp::gf {

// Opens the file read-only and retries only when the open call is interrupted by a signal (EINTR).
// The descriptor goes into FileHandle f, and the whole file length, taken from fstat, is mapped.
// The header is then parsed from the mapped bytes rather than read from the descriptor.
NpyMmapReader::NpyMmapReader(std::string p) : path(std::move(p)) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("failed to open " + path + ": " + text::last_os_error_text());
  FileHandle f(fd);
  struct stat st;
  // A failed fstat is reported with the "failed to mmap" message, not the open one, because the
  // size is only needed for the mapping.
  if (::fstat(fd, &st) != 0) fail("failed to mmap " + path + ": " + text::last_os_error_text());
  try {
    map_ = ReadOnlyMap::map(fd, 0, static_cast<uint64_t>(st.st_size));
  } catch (const Error& e) {
    // A mapping error is rethrown with the path in front, so it carries the constructor's "failed
    // to mmap {}: {}" form.
    fail("failed to mmap " + path + ": " + e.what());
  }
  NpyHeader h = read_npy_f32_header(map_.bytes());
  // Bounds cols so that row_bytes_ = 4 * cols stays below UINT64_MAX; at the limit cols = 2^62 - 1
  // gives 2^64 - 4.
  if (h.cols > (uint64_t{1} << 62) - 1) fail("NPY row byte size overflow");
  n_rows = h.rows;
  n_cols = h.cols;
  data_offset_ = h.data_offset;
  row_bytes_ = 4 * h.cols;
}

void NpyMmapReader::seek(uint64_t row_index) {
  // row_index == n_rows is accepted and parks the cursor at the end, after which next_rows returns
  // zero rows; only indexes beyond that fail, with kind Index.
  if (row_index > n_rows)
    fail(ErrKind::Index, "row_index out of range: " + std::to_string(row_index) + " > n_rows=" + std::to_string(n_rows));
  cursor_ = row_index;
}

std::vector<float> NpyMmapReader::rows_in_map(uint64_t start_row, uint64_t max_rows, uint64_t& rows) const {
  // rows is zeroed first so that every early return, and every throw, leaves the caller's count at
  // 0.
  rows = 0;
  if (start_row > n_rows)
    fail("start_row out of range: " + std::to_string(start_row) + " > n_rows=" + std::to_string(n_rows));
  if (max_rows == 0 || start_row == n_rows) return {};
  // Clips to n_rows and also covers start_row + max_rows overflowing; for example n_rows = 10,
  // start_row = 8, max_rows = 5 gives stop 10 and count 2.
  const uint64_t stop = (max_rows > UINT64_MAX - start_row) ? n_rows : std::min(start_row + max_rows, n_rows);
  const uint64_t count = stop - start_row;
  // Each overflow test comes before the arithmetic it guards (start byte, span, end byte). With
  // zero columns row_bytes_ is 0, so the products are 0 and the division tests are skipped.
  if (row_bytes_ != 0 && start_row > (UINT64_MAX - data_offset_) / row_bytes_) fail("NPY byte offset overflow");
  const uint64_t start = data_offset_ + start_row * row_bytes_;
  if (row_bytes_ != 0 && count > UINT64_MAX / row_bytes_) fail("NPY row span overflow");
  const uint64_t span = count * row_bytes_;
  if (span > UINT64_MAX - start) fail("NPY end byte overflow");
  const uint64_t end = start + span;
  // A file shorter than its header claims fails here instead of reading past the mapping.
  if (end > map_.size())
    fail("NPY slice exceeds mmap length: end_byte=" + std::to_string(end) + ", mmap_len=" + std::to_string(map_.size()));
  if (n_cols != 0 && count > UINT64_MAX / n_cols) fail("NPY output size overflow");
  // count * n_cols floats occupy exactly span bytes, because row_bytes_ = 4 * n_cols.
  std::vector<float> out(count * n_cols);
  if (span) std::memcpy(out.data(), map_.data() + start, span);
  rows = count;
  return out;
}

namespace {
// Wraps the copied floats as a (rows, cols) array; v holds rows * cols values as produced by
// rows_in_map.
OwnedArray<float> shaped(const std::vector<float>& v, uint64_t rows, uint64_t cols) {
  OwnedArray<float> a = OwnedArray<float>::uninit({static_cast<int64_t>(rows), static_cast<int64_t>(cols)});
  if (!v.empty()) std::memcpy(a.data(), v.data(), v.size() * sizeof(float));
  return a;
}
}  // namespace

OwnedArray<float> NpyMmapReader::next_rows(uint64_t max_rows) {
  uint64_t rows;
  std::vector<float> v = rows_in_map(cursor_, max_rows, rows);
  // Advances the cursor by the rows actually returned, so repeated calls walk the file and return
  // empty arrays once the cursor reaches n_rows.
  cursor_ = (rows > UINT64_MAX - cursor_) ? UINT64_MAX : cursor_ + rows;
  return shaped(v, rows, n_cols);
}

// Leaves the cursor untouched. A start_row past n_rows fails with kind Default here, unlike seek,
// which uses kind Index.
OwnedArray<float> NpyMmapReader::read_rows(uint64_t start_row, uint64_t max_rows) const {
  uint64_t rows;
  std::vector<float> v = rows_in_map(start_row, max_rows, rows);
  return shaped(v, rows, n_cols);
}

OwnedArray<float> NpyMmapReader::get_row(uint64_t row_index) const {
  // Uses >= rather than seek's >, so n_rows itself is out of range for a single row; every failure
  // here has kind Index.
  if (row_index >= n_rows)
    fail(ErrKind::Index, "row_index out of range: " + std::to_string(row_index) + " >= n_rows=" + std::to_string(n_rows));
  if (row_bytes_ != 0 && row_index > (UINT64_MAX - data_offset_) / row_bytes_)
    fail(ErrKind::Index, "NPY row offset overflow");
  const uint64_t start = data_offset_ + row_index * row_bytes_;
  if (row_bytes_ > UINT64_MAX - start) fail(ErrKind::Index, "NPY row end overflow");
  const uint64_t end = start + row_bytes_;
  if (end > map_.size())
    fail(ErrKind::Index,
         "NPY row exceeds mmap length: end=" + std::to_string(end) + ", mmap_len=" + std::to_string(map_.size()));
  // Returns a one-dimensional (n_cols,) array, unlike the two-dimensional results of next_rows and
  // read_rows.
  OwnedArray<float> a = OwnedArray<float>::uninit({static_cast<int64_t>(n_cols)});
  if (row_bytes_) std::memcpy(a.data(), map_.data() + start, row_bytes_);
  return a;
}

// Each free function forwards to the member of the same name on the given reader.
NpyMmapReader npy_mmap_open(std::string path) { return NpyMmapReader(std::move(path)); }
void npy_mmap_reset(NpyMmapReader& r) { r.reset(); }
void npy_mmap_seek(NpyMmapReader& r, uint64_t row_index) { r.seek(row_index); }
OwnedArray<float> npy_mmap_next_rows(NpyMmapReader& r, uint64_t max_rows) { return r.next_rows(max_rows); }
OwnedArray<float> npy_mmap_read_rows(NpyMmapReader& r, uint64_t start_row, uint64_t max_rows) {
  return r.read_rows(start_row, max_rows);
}
OwnedArray<float> npy_mmap_get_row(NpyMmapReader& r, uint64_t row_index) { return r.get_row(row_index); }

}  // namespace kp::gf
