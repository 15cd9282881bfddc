// Rows of a resolved matrix input read straight out of its map.
#include <cstring>

#include "io/gfcore/resolver.hpp"

namespace kp::gf {

// Row `row` starts at data_offset + row*row_bytes in the map. Out-of-range rows, overflowing
// offsets, rows past the map's end and row sizes that do not fit the sample count all return false
// instead of failing.
bool parse_txt_matrix_chunk(const GenotypeInput& in, uint64_t row, RowRecord& out) {
  if (row >= in.n_rows || row >= in.sites.size()) return false;
  if (in.row_bytes != 0 && row > (UINT64_MAX - in.data_offset) / in.row_bytes) return false;
  const uint64_t start = in.data_offset + row * in.row_bytes;
  if (start > UINT64_MAX - in.row_bytes) return false;
  if (in.map.data() == nullptr && in.row_bytes != 0) return false;
  if (start + in.row_bytes > in.map.size()) return false;
  const uint8_t* p = in.map.data() + start;
  if (in.is_bin) {
    if (in.n_samples > in.row_bytes * 8) return false;
    out.values.resize(in.n_samples);
    // Bits are read least significant first: sample k is bit k%8 of byte k/8, so sample 9 is bit 1
    // of byte 1.
    for (uint64_t k = 0; k < in.n_samples; ++k) out.values[k] = ((p[k / 8] >> (k % 8)) & 1) ? 1.0f : 0.0f;
  } else {
    // Float rows must hold exactly 4 bytes per sample, which are copied raw in host byte order.
    if (in.row_bytes / 4 != in.n_samples) return false;
    out.values.resize(in.n_samples);
    if (in.n_samples) std::memcpy(out.values.data(), p, in.n_samples * 4);
  }
  out.site = in.sites[row];
  return true;
}

}  // namespace kp::gf
