// Rank-k updates of a relationship matrix on the processor's tile-matrix
// unit (AMX-BF16), for blocks of decoded genotype rows. Python-free.
//
// A decoded row takes at most three non-zero values, in arithmetic
// progression (the centred or standardised dosages 0, 1, 2), plus 0 for a
// missing call (and possibly for one of the dosages). Each row x is written as
//   x_a = alpha + beta * e_a + gamma * z_a,   e_a in {-1, 0, 1}, z_a in {0, 1},
// with alpha the midpoint of the outer values, z_a = 1 exactly where x_a = 0
// (e_a = 0 there) and gamma = -alpha. Then
//   sum_rows x_a x_b = sum_rows (x_b beta) e_a + (x_b gamma) z_a + x_b alpha,
// a product whose right factors are small integers (exact in bfloat16) and
// whose left factors are float32 values carried exactly as the sum of three
// bfloat16 parts; the tile unit accumulates in float32. Rows with few zero
// values add their z terms one by one instead of as a column; the alpha
// terms are a sum per sample. The result agrees with the float32 rank-k
// update to float32 rounding. Which element sums go where depends on the
// sizes only, never on the threads that run the tiles.
//
// Levels (family "grm_tiles" of core/cpu.hpp): 0 prepares the block with
// portable code, 1 with AVX-512 (the same block, bit for bit), 2 also runs
// the products on the tile unit. Below level 2, or with the emulation
// switched on, the products run through a portable emulation of the unit's
// instruction (slow: for tests on any processor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace kp::grm::amx {

// True when the route runs: it is not switched off, and the processor has
// the tile unit with bfloat16 products and the operating system granted the
// tile state to this process (the first call asks), or the emulation is on.
bool available();

// Switches for tests, each returning its previous setting: set_enabled(false)
// turns the route off, true back on; set_emulation(true) runs the route on
// any processor, with the products emulated.
bool set_enabled(bool on);
bool set_emulation(bool on);

// A block of k float rows of n values (row-major), prepared for the tiles.
struct Block;
struct BlockDeleter {
  void operator()(Block* b) const;
};
using BlockPtr = std::unique_ptr<Block, BlockDeleter>;

// Work split for the parallel steps: `run(parts, f)` calls f(i) for every
// i < parts, on as many threads as it likes, and returns when all are done.
struct Runner {
  virtual ~Runner() = default;
  virtual void run(uint64_t parts, const std::function<void(uint64_t)>& f) = 0;
};

// Prepares the block; null when a row does not have the shape above (the
// caller then takes another route).
BlockPtr prepare(std::span<const float> block, uint64_t k, uint64_t n, Runner& runner);

// For the row-major n x n matrix c, rows [row0, row0 + rows) by columns
// [col0, col0 + cols), elements (i, j) with j <= i only:
//   c(i, j) = sum over the block's rows of x_i x_j  (+ c(i, j) when accumulate).
// Without accumulate c is not read. Any thread; tiles must not overlap.
void accumulate_tile(const Block& b, float* c, uint64_t n, uint64_t row0, uint64_t rows, uint64_t col0,
                     uint64_t cols, bool accumulate);

}  // namespace kp::grm::amx
