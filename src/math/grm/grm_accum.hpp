// Relationship-matrix building blocks shared by the GRM cores: block sizing
// from a memory budget, the accumulation mode (rank-k update or general
// product) and its cached timing probe, the accumulators that add one block
// of rows into the result, the overlapped decode/product step, and the final
// scale-and-mirror. Python-free.
//
// Layout: a block of k rows of n float values, row-major (row r = one SNP's n
// sample values). The BLAS calls see it as the column-major n x k matrix A
// (lda n). The result C is n x n; the accumulators keep its column-major upper
// triangle (= the row-major lower triangle, j <= i at i*n + j).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"

namespace kp::grm {

enum class GrmAccumMode { Auto, Syrk, Gemm };
const char* accum_mode_name(GrmAccumMode mode);  // "auto", "syrk", "gemm"

// Seconds of a monotonic clock.
double monotonic_seconds();

// Rows per decoded block: min(requested, m) within the decode budget
// KP_GRM_PACKED_BLOCK_TARGET_MB (default 64 MiB) after reserving `scratch`
// float32 values; KP_GRM_BLOCK_EXACT bypasses the budget. The sizes alone
// decide (never the thread count): the blocks, and so the sums, are the same
// at any thread count. requested, m >= 1. Never fails.
uint64_t grm_block_rows(uint64_t requested, uint64_t m, uint64_t n_sel, uint64_t scratch);

// The mode from `specific_var`, else KP_GRM_ACCUM, else syrk. Error
// "unsupported accumulation mode='<raw>', expected one of: auto, syrk, gemm".
GrmAccumMode grm_accum_mode(const char* specific_var);

// Where the products of one run execute. Holds the process-wide BLAS
// thread-count lock for its lifetime and restores the saved OpenBLAS count at
// the end. With `tiled` under OpenBLAS, rank-k updates are cut into triangle
// tiles whose layout follows n alone, and general products into the same
// tiles and their mirror images, each a single-threaded product, spread over
// a pool of blas_threads workers (the calling thread takes one slot), so that
// the result does not depend on the thread count. Untiled, each product is
// one call on blas_threads threads. Create and use it on one
// thread only; never hold the interpreter lock while creating it.
//
// Work sharing: with `helpers` > 0, tiles are cut for blas_threads + helpers
// workers, and threads that finished other work (the decode side of an
// overlapped step) may call help() to take tiles of the running update; the
// update returns once every tile is done. The requested thread total is
// never exceeded: helpers only work when their own job is finished.
// One persistent thread that runs the jobs posted to it, one at a time.
// post() starts it on first use; wait() returns once the posted job is done
// and rethrows what it threw. The destructor stops and joins it.
class SideThread {
 public:
  SideThread() = default;
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;
  void post(std::function<void()> job);
  void wait();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_;
  std::exception_ptr error_;
  bool busy_ = false, stop_ = false;
  std::thread thread_;
};

class ProductContext {
 public:
  ProductContext(uint64_t blas_threads, bool tiled, uint64_t helpers = 0);
  ~ProductContext();
  ProductContext(const ProductContext&) = delete;
  ProductContext& operator=(const ProductContext&) = delete;

  uint64_t blas_threads() const { return blas_threads_; }
  bool tiled() const { return tiled_; }
  // OpenBLAS thread count for one call: 1 inside tiles, blas_threads else.
  void use_blas_threads(uint64_t n);
  PoolHandle& pool() { return pool_; }
  uint64_t helpers() const { return helpers_; }
  // Runs tiles of the active update until none is left; false when no
  // update was active. Any thread.
  bool help();

  // The thread of the overlapped steps (grm_overlap_step), kept for the run.
  SideThread& side() { return side_; }

  struct TileJob;
  // Publishes `job` for helpers, runs it here (and on the pool), waits for
  // every tile, withdraws it.
  void run_tiles(const std::shared_ptr<TileJob>& job);

 private:
  std::mutex job_mutex_;
  std::shared_ptr<TileJob> active_;
  uint64_t helpers_ = 0;
  std::unique_lock<std::mutex> lock_;
  uint64_t blas_threads_;
  bool tiled_;
  bool openblas_;
  int saved_ = 0;
  int current_ = 0;
  PoolHandle pool_;
  SideThread side_;  // last: joined before the members it may use go
};

// Upper triangle of the column-major C (ldc n) <- A A^T + beta C, A = block.
// Same terms as one ssyrk call; tiles change only the BLAS blocking.
void syrk_upper_f32(ProductContext& ctx, uint64_t n, uint64_t k, std::span<const float> block, std::span<float> c,
                    float beta);

// Adds a block into C. first_block: beta 0 (C need not be initialised),
// else beta 1. beta0: through a zeroed n x n temporary, touching only the
// lower row-major triangle of C (first_block: copy, else add).
void ssyrk_accumulate_f32(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k,
                          uint64_t n, bool first_block, bool beta0);
// The same with the full square A A^T (one general product).
void sgemm_accumulate_f32(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k,
                          uint64_t n, bool first_block, bool beta0);
// Float64 rank-k update of the column-major upper triangle of c (c_len >= n^2):
// beta0 off: dsyrk with beta 0 (first block) or 1; beta0 on: through a zeroed
// temporary whose upper triangle is added (c must start at zero). `scratch`,
// when given, is that temporary (resized and cleared here), so a caller
// looping over blocks allocates it once.
void dsyrk_accumulate_f64(std::span<double> c, std::span<const double> a, uint64_t k, uint64_t n, bool first_block,
                          bool beta0, std::vector<double>* scratch = nullptr);

// Settles auto for an (n, k) block: syrk below KP_GRM_ACCUM_GEMM_MIN_N
// (default 1024); else a cached choice, or a timed probe (gemm only when more
// than 10% faster) whose result is cached for the process.
GrmAccumMode probe_grm_accum_backend(ProductContext& ctx, std::span<const float> block, uint64_t k, uint64_t n);

// Accumulates the current block by `mode` (settling auto first) while
// `decode_job` runs on a second thread; returns (product s, decode s). The
// job returns its own elapsed seconds or throws; a kp::Error from it passes
// through, anything else becomes Error(panic_message). The second thread is
// the context's side thread, kept for the whole run. After its job it (with
// the threads of helper_pool, when given) helps with the product's tiles
// (ctx.help()) until the product is done.
struct OverlapTimes {
  double product = 0.0;
  double decode = 0.0;
};
OverlapTimes grm_overlap_step(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k,
                              uint64_t n, GrmAccumMode& mode, bool first_block, bool beta0,
                              const std::function<double()>& decode_job, const char* panic_message,
                              WorkerPool* helper_pool = nullptr);

// Accumulate one block by mode (settling auto); returns product seconds.
double accumulate_block(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k, uint64_t n,
                        GrmAccumMode& mode, bool first_block, bool beta0);

// C (n x n) whose row-major lower triangle is valid becomes the symmetric
// matrix scaled by inv: C(i,j) = C(j,i) = C(i,j) * inv for j <= i. Runs on
// the given pool (null: the current one).
void scale_mirror_lower_f32(std::span<float> c, uint64_t n, float inv, WorkerPool* pool);
void scale_mirror_lower_f64(std::span<double> c, uint64_t n, double inv, WorkerPool* pool);

// Walks the lower triangle of an n x n row-major matrix in 64 x 64 tiles, the
// rows of tiles in parallel on the current arena. For each row i of a tile
// whose columns are [j0, j1) it calls f(i, j0, jend, diagonal): the entries
// j0 <= j < jend = min(j1, i) lie strictly below the diagonal, and
// `diagonal` tells whether (i, i) falls in the tile. Every entry on or below
// the diagonal is visited once, and a tile's rows in order.
template <class F>
void for_lower_tiles(uint64_t n, F&& f) {
  constexpr uint64_t B = 64;
  const uint64_t nb = (n + B - 1) / B;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, nb, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t bi = r.begin(); bi != r.end(); ++bi) {
      const uint64_t i0 = bi * B, i1 = std::min(n, i0 + B);
      for (uint64_t bj = 0; bj <= bi; ++bj) {
        const uint64_t j0 = bj * B, j1 = std::min(n, j0 + B);
        for (uint64_t i = i0; i < i1; ++i) f(i, j0, std::min(j1, i), i >= j0 && i < j1);
      }
    }
  });
}

}  // namespace kp::grm
