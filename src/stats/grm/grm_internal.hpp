// Pieces shared by the relationship-matrix routes (packed, prefix, stream).
#pragma once

#include <cstdint>
#include <span>

#include "io/gfreader/gfreader.hpp"
#include "core/common.hpp"
#include "core/selection.hpp"
#include "core/values.hpp"
#include "stats/grm/grm.hpp"

namespace kp::grm {

// Runs f inside `pool`, or on the calling thread when there is none.
template <class F>
void run_on(WorkerPool* pool, F&& f) {
  if (pool)
    pool->execute(f);
  else
    f();
}

// KP_GRM_STREAM_OVERLAP, read once per process: off for 0/no/off/false.
bool overlap_switch();
// Decode threads of a run with `total` threads: 1 without overlap, else
// KP_GRM_DECODE_THREADS (0 counts as 1, capped at total) or 1/2/total div 4/4.
uint64_t decode_thread_count(uint64_t total, bool overlap);
// "unsupported method=<m>; expected 1 (centered) or 2 (standardized)".
void check_method(uint64_t method);

// Validated inputs of a packed core: the caller's arrays read by logical
// index (copied once where strided) and the checked sample selection.
struct PackedInput {
  uint64_t m = 0, n_samples = 0, n_sel = 0;
  int method = 1;
  SampleSelection sel;
  bool full = false;  // every sample in order
  Contig<uint8_t, 2> packed;
  Contig<bool, 1> flip;
  Contig<float, 1> maf;

  std::span<const uint8_t> row(uint64_t r) const { return packed.row(static_cast<int64_t>(r)); }
};

// Checks the arguments of a packed core (sample count, method, the packed
// group, a non-empty selection) and reads them.
PackedInput validate(const PackedArgs& a);

// Sum of the finite positive 2p(1-p) terms, p = row_maf unclamped; the
// centred matrix's denominator over every sample.
double full_set_denominator(const PackedInput& in);

// A row's maf clamped to [0, 0.5], the frequency its centring uses.
inline float clamped_maf(float maf) {
  float p = maf;
  if (p < 0.0f) p = 0.0f;
  if (p > 0.5f) p = 0.5f;
  return p;
}

// The packed core over a prepared matrix (all samples, no selection).
GrmFileResult packed_matrix_grm(const gf::PackedGenotypeMatrix& pm, uint64_t method, uint64_t block_cols,
                                uint64_t threads, Callable progress, uint64_t progress_every);

}  // namespace kp::grm
