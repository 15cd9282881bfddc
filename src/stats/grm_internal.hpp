// Pieces shared by the relationship-matrix routes (packed, prefix, stream).
#pragma once

#include <cstdint>

#include "io/gfreader/gfreader.hpp"
#include "core/common.hpp"
#include "stats/grm.hpp"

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

// The packed core over a prepared matrix (all samples, no selection).
GrmFileResult packed_matrix_grm(const gf::PackedGenotypeMatrix& pm, uint64_t method, uint64_t block_cols,
                                uint64_t threads, Callable progress, uint64_t progress_every);

}  // namespace kp::grm
