// The products with the centred 2-bit packed matrix that the packed-subset
// decomposition and the packed mode of the streaming decomposition share
// (internal to src/stats/rsvd). Rows are read in place: logical row r is the
// packed row rows[r] (r itself without a row list), list position t is sample
// samples[t] (t itself without a sample list). A[r][t] = v - (maf[r] + maf[r])
// in float32, v the genotype value 0, 1, 2 of codes 00, 10, 11 (2 - that when
// flip[r]); a missing call (01) adds nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace kp::rsvd {

struct PackedCentred {
  const uint8_t* base;             // row bytes at base + physical row * b
  uint64_t b;                      // bytes per row
  const uint64_t* rows = nullptr;  // physical row of each logical row; nullptr: identity
  uint64_t m = 0;                  // logical rows
  const uint64_t* samples = nullptr;  // sample of each list position; nullptr: identity
  uint64_t n = 0;                  // list positions
  const float* maf = nullptr;      // per logical row
  const uint8_t* flip = nullptr;   // per logical row
  const uint8_t* row(uint64_t r) const { return base + (rows ? rows[r] : r) * b; }
};

// Y = A * M (m x l, row-major), M n x l row-major. Rows in tiles of 512, each
// output row one sequential sum over t ascending (independent of the pool).
// With check_ctrl_c, the interrupt check runs before each tile (on the calling
// thread). Both products run their loops on the process-wide pool.
std::vector<float> packed_centred_a_m(const PackedCentred& a, const float* mm, uint64_t l, bool check_ctrl_c);
// Y = A^T * M (n x l), M m x l row-major. The list positions in chunks of
// min(max(tile, 1), n); within a chunk the rows are a parallel fold whose
// pieces sum their rows in ascending order into their own accumulators, then
// joined pairwise (last bits depend on the split). With check_ctrl_c, the
// interrupt check runs before each chunk.
std::vector<float> packed_centred_at_m(const PackedCentred& a, const float* mm, uint64_t l, uint64_t tile,
                                       bool check_ctrl_c);

}  // namespace kp::rsvd
