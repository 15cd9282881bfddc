// A float32 .npy matrix mapped whole and read by rows: sequentially from a
// cursor, by range, or one row by index. Values are copied bit for bit.
// Python-free; failures are kp::Error (kind Index for row indexes and seek
// positions out of range, Default otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/gfcore/gfcore.hpp"
#include "core/values.hpp"

namespace kp::gf {

class NpyMmapReader {
 public:
  // "failed to open {}: {}", "failed to mmap {}: {}", the header messages,
  // "NPY row byte size overflow".
  explicit NpyMmapReader(std::string path);

  void reset() { cursor_ = 0; }
  void seek(uint64_t row_index);                       // 0..n_rows
  OwnedArray<float> next_rows(uint64_t max_rows);      // (rows, n_cols), advances
  OwnedArray<float> read_rows(uint64_t start_row, uint64_t max_rows) const;
  OwnedArray<float> get_row(uint64_t row_index) const;  // (n_cols,)

  // Rows from start_row, at most max_rows (clipped), copied; and their count.
  std::vector<float> rows_in_map(uint64_t start_row, uint64_t max_rows, uint64_t& rows) const;

  std::string path;
  uint64_t n_rows = 0;
  uint64_t n_cols = 0;
  uint64_t cursor() const { return cursor_; }

 private:
  ReadOnlyMap map_;
  uint64_t data_offset_ = 0;
  uint64_t row_bytes_ = 0;
  uint64_t cursor_ = 0;
};

// The methods of the NpyMmapReader class, as free functions of the reader.
NpyMmapReader npy_mmap_open(std::string path);
void npy_mmap_reset(NpyMmapReader& r);
void npy_mmap_seek(NpyMmapReader& r, uint64_t row_index);
OwnedArray<float> npy_mmap_next_rows(NpyMmapReader& r, uint64_t max_rows);
OwnedArray<float> npy_mmap_read_rows(NpyMmapReader& r, uint64_t start_row, uint64_t max_rows);
OwnedArray<float> npy_mmap_get_row(NpyMmapReader& r, uint64_t row_index);

}  // namespace kp::gf
