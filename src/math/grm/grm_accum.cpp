// Block sizing, accumulation modes, the timing probe, the accumulators and
// the overlapped step of the relationship-matrix cores.
#include "math/grm/grm_accum.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "core/text/text.hpp"
#include "math/blas.hpp"
#include "math/grm/grm_amx.hpp"
#include "core/values.hpp"

namespace kp::grm {

// Maps each mode to the word that grm_accum_mode accepts. The trailing return covers values
// outside the enum.
const char* accum_mode_name(GrmAccumMode mode) {
  switch (mode) {
    case GrmAccumMode::Auto: return "auto";
    case GrmAccumMode::Syrk: return "syrk";
    case GrmAccumMode::Gemm: return "gemm";
  }
  return "syrk";
}

// Seconds since the steady clock's epoch, as a double. Only the difference between two calls has
// meaning, which is how accumulate_block and the probe use it.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- block sizing

namespace {
// Converts a MiB budget to bytes. A NaN, zero or negative input gives 0, because the negated `b >
// 0` test also catches NaN. Values at or above 2^64 clamp to the uint64 maximum, so the cast
// cannot overflow.
uint64_t bytes_from_mib(double mib) {
  double b = mib * 1024.0 * 1024.0;
  if (!(b > 0.0)) return 0;
  if (b >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(b);
}
}  // namespace

// Worked example at the default 64 MiB: b = 67108864. A scratch of 1,000,000 floats reserves
// 4,000,000 bytes. An n_sel of 10,000 gives 40,000 bytes per row, so rows = 63,108,864 / 40,000 =
// 1577, which is then capped at min(requested, m).
uint64_t grm_block_rows(uint64_t requested, uint64_t m, uint64_t n_sel, uint64_t scratch) {
  uint64_t limit = std::min(requested, m);
  // The exact switch returns the cap without looking at the budget.
  if (env_on("KP_GRM_BLOCK_EXACT", SwitchWords::Plain)) return limit;
  double budget = env_float("KP_GRM_PACKED_BLOCK_TARGET_MB").value_or(64.0);
  // A non-finite or non-positive budget turns the budget off rather than failing.
  if (!(std::isfinite(budget) && budget > 0.0)) return limit;
  uint64_t b = bytes_from_mib(budget);
  if (b == 0) return limit;
  uint64_t reserve;
  // When the reserve overflows or fills the whole budget, there is room for no full row, so the
  // answer is one row rather than zero.
  if (__builtin_mul_overflow(scratch, 4, &reserve)) return 1;
  if (reserve >= b) return 1;
  uint64_t per_row;
  // When n_sel is zero or the row size overflows, no per-row size can be formed, so the cap is
  // returned unchanged.
  if (__builtin_mul_overflow(n_sel, 4, &per_row) || per_row == 0) return limit;
  // At least one row, even when the budget left over is smaller than one row.
  uint64_t rows = std::max<uint64_t>((b - reserve) / per_row, 1);
  return std::min(rows, limit);
}

// The specific variable takes precedence over KP_GRM_ACCUM, and syrk is the default when neither
// is set. A variable that is set but empty, or blank after trimming, selects auto. Matching
// ignores case and surrounding spaces, but the error quotes the raw text.
GrmAccumMode grm_accum_mode(const char* specific_var) {
  auto raw = env_value(specific_var);
  if (!raw) raw = env_value("KP_GRM_ACCUM");
  if (!raw) return GrmAccumMode::Syrk;
  std::string v = text::ascii_lower(text::trim(*raw));
  if (v.empty() || v == "auto") return GrmAccumMode::Auto;
  if (v == "syrk") return GrmAccumMode::Syrk;
  if (v == "gemm") return GrmAccumMode::Gemm;
  fail("unsupported accumulation mode='" + *raw + "', expected one of: auto, syrk, gemm");
}

// ---------------------------------------------------------------- product context

namespace {
// Pools for the product tiles, cached per calling thread apart from the
// shared cache: a run's decode pool may have the same size and works at the
// same time (overlap), so the two must not share an arena.
PoolHandle product_pool(uint64_t threads) {
  // One map per calling thread, keyed by worker count. A pool is created once per count and reused
  // by later contexts on that thread, and it lives as long as the thread does.
  thread_local std::map<uint64_t, PoolHandle> cache;
  auto it = cache.find(threads);
  if (it != cache.end()) return it->second;
  PoolHandle pool = std::make_shared<WorkerPool>(threads);
  cache.emplace(threads, pool);
  return pool;
}
}  // namespace

// The lock_ initialiser takes the process-wide BLAS thread-count mutex, so contexts on different
// threads run one after another until this one is destroyed. Tiling is honoured only under
// OpenBLAS, and helpers are dropped when the context is untiled.
ProductContext::ProductContext(uint64_t blas_threads, bool tiled, uint64_t helpers)
    : lock_(math::blas_threads_mutex()), blas_threads_(std::max<uint64_t>(blas_threads, 1)) {
  openblas_ = !math::blas_is_portable();
  tiled_ = tiled && openblas_;
  helpers_ = tiled_ ? helpers : 0;
  // The pool first: a count it refuses leaves the BLAS count untouched.
  if (tiled_ && blas_threads_ > 1) pool_ = product_pool(blas_threads_);
  if (openblas_) {
    // The count that was in force before; the destructor puts it back.
    saved_ = openblas_get_num_threads();
    use_blas_threads(blas_threads_);
  }
}

ProductContext::~ProductContext() {
  // Restores only when a positive count was saved and this context left a different one in place.
  if (openblas_ && saved_ > 0 && current_ != saved_) openblas_set_num_threads(saved_);
}

void ProductContext::use_blas_threads(uint64_t n) {
  if (!openblas_) return;
  // Clamps to [1, INT_MAX] for the int-typed OpenBLAS call and skips the call when that count is
  // already set. current_ starts at 0, so the first call always sets the count.
  int want = n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(std::max<uint64_t>(n, 1));
  if (want == current_) return;
  openblas_set_num_threads(want);
  current_ = want;
}

// ---------------------------------------------------------------- accumulators

namespace {

// BLAS takes int dimensions, so larger sizes fail the check instead of wrapping.
int as_int(uint64_t v) {
  KP_CHECK(v <= static_cast<uint64_t>(INT_MAX), "GRM product dimension exceeds the BLAS integer range");
  return static_cast<int>(v);
}

struct Tile {
  uint64_t r0, rn, c0, cn;  // rows [r0, r0 + rn) by columns [c0, c0 + cn) of the column-major C
};

// Triangle tiles of the upper half, from n alone (never the worker count, so
// that every element is summed the same way at any thread count): sides of
// n / 6 rounded up to a multiple of 32, at least 256 (at most 21 tiles:
// large enough that each single-threaded product runs near the library's
// full speed, enough of them to keep 8 workers busy), off-diagonal tiles first.
std::vector<Tile> triangle_tiles(uint64_t n) {
  // Example: n = 5000 gives ts = 834, rounded up to 864, and nb = 6. That yields 15 off-diagonal
  // tiles plus 6 diagonal ones, 21 in all. Up to n = 1536 the side stays at 256. Tiles in the last
  // row and column are clipped to n.
  uint64_t ts = (n + 5) / 6;
  ts = (ts + 31) / 32 * 32;
  ts = std::max<uint64_t>(ts, 256);
  const uint64_t nb = (n + ts - 1) / ts;
  std::vector<Tile> tiles;
  // Only bi < bj, so these tiles have rows before columns: strictly above the column-major
  // diagonal. The diagonal tiles are appended after them.
  for (uint64_t bj = 0; bj < nb; ++bj)
    for (uint64_t bi = 0; bi < bj; ++bi)
      tiles.push_back({bi * ts, std::min(ts, n - bi * ts), bj * ts, std::min(ts, n - bj * ts)});
  for (uint64_t b = 0; b < nb; ++b) tiles.push_back({b * ts, std::min(ts, n - b * ts), b * ts, std::min(ts, n - b * ts)});
  return tiles;
}

}  // namespace

// Tiles are claimed in order through the `next` counter by any thread that calls work(). `done`
// counts finished tiles with release ordering, so a waiter that reads it with acquire ordering
// sees every write the finished tiles made.
struct ProductContext::TileJob {
  std::vector<Tile> tiles;
  std::function<void(const Tile&)> run;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  // Takes and runs tiles until none is left.
  void work() {
    for (;;) {
      // Relaxed ordering is enough for claiming: each index goes to exactly one caller, and the
      // results become visible through `done`.
      size_t t = next.fetch_add(1, std::memory_order_relaxed);
      if (t >= tiles.size()) return;
      run(tiles[t]);
      done.fetch_add(1, std::memory_order_release);
    }
  }
};

// The shared pointer is copied under the lock, so the job stays alive even if run_tiles withdraws
// it while this thread is still working. A helper that arrives after the withdrawal finds nothing
// and returns false.
bool ProductContext::help() {
  std::shared_ptr<TileJob> job;
  {
    std::lock_guard<std::mutex> lock(job_mutex_);
    job = active_;
  }
  if (!job) return false;
  job->work();
  return true;
}

// The job is published only when helpers exist. With a pool, each of the blas_threads parallel_for
// slots runs work() until the counter runs out; without a pool, the caller runs every tile itself.
void ProductContext::run_tiles(const std::shared_ptr<TileJob>& job) {
  if (helpers_ > 0) {
    std::lock_guard<std::mutex> lock(job_mutex_);
    active_ = job;
  }
  if (pool_) {
    const size_t workers = static_cast<size_t>(blas_threads_);
    pool_->execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<size_t>(0, workers, 1),
          [&](const tbb::blocked_range<size_t>&) { job->work(); }, tbb::simple_partitioner());
    });
  } else {
    job->work();
  }
  // After withdrawing the job, the caller spins until `done` reaches the tile count, because a
  // helper may still be finishing a tile it claimed. Without this wait, C could be read before
  // that tile is written.
  if (helpers_ > 0) {
    {
      std::lock_guard<std::mutex> lock(job_mutex_);
      active_.reset();
    }
    while (job->done.load(std::memory_order_acquire) < job->tiles.size()) std::this_thread::yield();
  }
}

namespace {

// Parallel steps of the tile-matrix route, on the context's workers.
struct ContextRunner final : amx::Runner {
  // Adapts the tile-matrix route's parallel steps to run_tiles, carrying each part index in the r0
  // field of an otherwise unused tile.
  explicit ContextRunner(ProductContext& c) : ctx(c) {}
  void run(uint64_t parts, const std::function<void(uint64_t)>& f) override {
    if (parts == 0) return;
    auto job = std::make_shared<ProductContext::TileJob>();
    job->tiles.resize(parts);
    for (uint64_t i = 0; i < parts; ++i) job->tiles[i].r0 = i;
    // f is captured by reference; run_tiles does not return until every part has run, so f
    // outlives every call.
    job->run = [&](const Tile& t) { f(t.r0); };
    ctx.run_tiles(job);
  }
  ProductContext& ctx;
};

void syrk_upper_blas(ProductContext& ctx, uint64_t n, uint64_t k, std::span<const float> block, std::span<float> c,
                     float beta);

// The rank-k update on the tile-matrix unit; false when the route is not
// available or the block's rows are not genotype-shaped.
bool syrk_lower_amx(ProductContext& ctx, uint64_t n, uint64_t k, std::span<const float> block, std::span<float> c,
                    float beta) {
  // Only beta 0 or 1 goes through this route. Any other beta, an empty k or a missing unit goes to
  // BLAS.
  if (k == 0 || !(beta == 0.0f || beta == 1.0f) || !amx::available()) return false;
  // Slices of at most kSliceRows rows keep the prepared codes and panels
  // (about 3 bytes per value) small and in the caches.
  constexpr uint64_t kSliceRows = 2048;
  ContextRunner runner(ctx);
  const std::vector<Tile> tiles = triangle_tiles(n);
  for (uint64_t r0 = 0; r0 < k; r0 += kSliceRows) {
    const uint64_t rows = std::min(kSliceRows, k - r0);
    // Slices are consecutive rows of the row-major block, so slice r0 starts at element r0 * n.
    std::span<const float> slice = block.subspan(r0 * n, rows * n);
    amx::BlockPtr prepared = amx::prepare(slice, rows, n, runner);
    if (!prepared) {
      // Rows that are not genotype-shaped (not-a-number values, say): the
      // first slice hands the whole block to the BLAS route, a later one
      // adds its own rows through it.
      if (r0 == 0) return false;
      syrk_upper_blas(ctx, n, rows, slice, c, 1.0f);
      continue;
    }
    auto job = std::make_shared<ProductContext::TileJob>();
    job->tiles = tiles;
    // Only the first slice of a beta-0 call overwrites C; every later slice adds to it.
    const bool accumulate = beta != 0.0f || r0 > 0;
    job->run = [&](const Tile& t) {
      // Column-major tile rows are row-major columns.
      amx::accumulate_tile(*prepared, c.data(), n, t.c0, t.cn, t.r0, t.rn, accumulate);
    };
    ctx.run_tiles(job);
  }
  return true;
}

}  // namespace

void syrk_upper_f32(ProductContext& ctx, uint64_t n, uint64_t k, std::span<const float> block, std::span<float> c,
                    float beta) {
  // n = 0 returns before the size check. The tile-matrix route is tried first and BLAS is the
  // fallback.
  if (n == 0) return;
  KP_CHECK(block.size() >= n * k && c.size() >= n * n, "GRM rank-k update: buffer too small");
  if (syrk_lower_amx(ctx, n, k, block, c, beta)) return;
  syrk_upper_blas(ctx, n, k, block, c, beta);
}

namespace {

void syrk_upper_blas(ProductContext& ctx, uint64_t n, uint64_t k, std::span<const float> block, std::span<float> c,
                     float beta) {
  const int ni = as_int(n), ki = as_int(k);
  // An untiled context, or k = 0, makes one call on the context's full thread count.
  if (!ctx.tiled() || k == 0) {
    ctx.use_blas_threads(ctx.blas_threads());
    math::ssyrk_upper_col_major(ni, ki, block.first(n * k), ni, c.first(n * n), ni, beta);
    return;
  }
  // Each tile is one BLAS call, so OpenBLAS is pinned to one thread before the tiles spread over
  // the pool.
  ctx.use_blas_threads(1);
  auto job = std::make_shared<ProductContext::TileJob>();
  job->tiles = triangle_tiles(n);
  job->run = [&, ni, ki](const Tile& tile) {
    // Column-major offsets: a_rows starts at sample r0 of A, c_tile at element (r0, c0) of C, and
    // the leading dimension stays n.
    std::span<const float> a_rows = block.subspan(tile.r0);
    std::span<float> c_tile = c.subspan(tile.r0 + tile.c0 * n);
    // A diagonal tile is a small ssyrk on its own upper triangle; an off-diagonal tile is A_r
    // A_c^T through sgemm.
    if (tile.r0 == tile.c0) {
      math::ssyrk_upper_col_major(as_int(tile.rn), ki, a_rows, ni, c_tile, ni, beta);
    } else {
      math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, as_int(tile.rn), as_int(tile.cn), ki,
                            a_rows, ni, block.subspan(tile.c0), ni, beta, c_tile, ni);
    }
  };
  ctx.run_tiles(job);
}

void gemm_full_f32(ProductContext& ctx, uint64_t n, uint64_t k, std::span<const float> block, std::span<float> c,
                   float beta) {
  if (n == 0) return;
  KP_CHECK(block.size() >= n * k && c.size() >= n * n, "GRM general product: buffer too small");
  const int ni = as_int(n), ki = as_int(k);
  if (!ctx.tiled() || k == 0) {
    ctx.use_blas_threads(ctx.blas_threads());
    math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, ni, ni, ki, block.first(n * k), ni,
                          block.first(n * k), ni, beta, c.first(n * n), ni);
    return;
  }
  // The whole square in the tiles of the triangle and their mirror images,
  // each a single-threaded product: the same sums at any thread count.
  ctx.use_blas_threads(1);
  auto job = std::make_shared<ProductContext::TileJob>();
  // Each off-diagonal tile also gets its mirror. With n = 5000, 21 triangle tiles (6 on the
  // diagonal) become 36 tiles covering the whole square.
  for (const Tile& t : triangle_tiles(n)) {
    job->tiles.push_back(t);
    if (t.r0 != t.c0) job->tiles.push_back({t.c0, t.cn, t.r0, t.rn});
  }
  job->run = [&, ni, ki](const Tile& tile) {
    math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, as_int(tile.rn), as_int(tile.cn), ki,
                          block.subspan(tile.r0), ni, block.subspan(tile.c0), ni, beta,
                          c.subspan(tile.r0 + tile.c0 * n), ni);
  };
  ctx.run_tiles(job);
}

// C's row-major lower triangle = (first ? T : C + T).
template <class T>
void add_lower(std::span<T> c, const std::vector<T>& t, uint64_t n, bool first) {
  // Rows in grains of 64. Only j <= i is touched, so the rest of c keeps its contents. The
  // temporary's column-major upper triangle is exactly this row-major lower triangle.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 64), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) {
      T* ci = c.data() + i * n;
      const T* ti = t.data() + i * n;
      if (first)
        for (uint64_t j = 0; j <= i; ++j) ci[j] = ti[j];
      else
        for (uint64_t j = 0; j <= i; ++j) ci[j] += ti[j];
    }
  });
}

}  // namespace

void ssyrk_accumulate_f32(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k,
                          uint64_t n, bool first_block, bool beta0) {
  // Without beta0 the product writes straight into c, using beta 0 on the first block.
  if (!beta0) {
    syrk_upper_f32(ctx, n, k, block, c, first_block ? 0.0f : 1.0f);
    return;
  }
  // Costs n * n floats per call. Entries of c above the row-major diagonal are never written.
  std::vector<float> t(n * n, 0.0f);
  syrk_upper_f32(ctx, n, k, block, t, 0.0f);
  add_lower(c, t, n, first_block);
}

void sgemm_accumulate_f32(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k,
                          uint64_t n, bool first_block, bool beta0) {
  if (!beta0) {
    gemm_full_f32(ctx, n, k, block, c, first_block ? 0.0f : 1.0f);
    return;
  }
  std::vector<float> t(n * n, 0.0f);
  gemm_full_f32(ctx, n, k, block, t, 0.0f);
  add_lower(c, t, n, first_block);
}

void dsyrk_accumulate_f64(std::span<double> c, std::span<const double> a, uint64_t k, uint64_t n, bool first_block,
                          bool beta0, std::vector<double>* scratch) {
  if (n == 0) return;
  KP_CHECK(c.size() >= n * n && a.size() >= n * k, "GRM float64 rank-k update: buffer too small");
  const int ni = as_int(n), ki = as_int(k);
  if (!beta0) {
    math::dsyrk_upper_col_major(ni, ki, a.first(n * k), ni, c.first(n * n), ni, first_block ? 0.0 : 1.0);
    return;
  }
  std::vector<double> own;
  // The caller's scratch is reused when given; assign resizes and zeroes it on every call.
  std::vector<double>& t = scratch ? *scratch : own;
  t.assign(n * n, 0.0);
  math::dsyrk_upper_col_major(ni, ki, a.first(n * k), ni, t, ni, 0.0);
  // Column-major i <= j, the same memory as the row-major lower triangle. This path always adds
  // whatever first_block is, so c has to start at zero.
  for (uint64_t j = 0; j < n; ++j)
    for (uint64_t i = 0; i <= j; ++i) c[i + j * n] += t[i + j * n];
}

// ---------------------------------------------------------------- probe

namespace {
std::mutex g_probe_mutex;
// A function-local static, accessed only while holding g_probe_mutex.
std::map<std::pair<uint64_t, uint64_t>, GrmAccumMode>& probe_cache() {
  static std::map<std::pair<uint64_t, uint64_t>, GrmAccumMode> cache;
  return cache;
}
// An unset variable, or a value of zero, falls back to the default.
uint64_t count_or(const char* name, uint64_t def) {
  auto v = env_count(name);
  return (v && *v > 0) ? *v : def;
}
}  // namespace

GrmAccumMode probe_grm_accum_backend(ProductContext& ctx, std::span<const float> block, uint64_t k, uint64_t n) {
  if (k == 0 || n == 0) return GrmAccumMode::Syrk;
  if (n < count_or("KP_GRM_ACCUM_GEMM_MIN_N", 1024)) return GrmAccumMode::Syrk;
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    // The cache key is the full (n, k), not the probe sizes, so every block of that shape reuses
    // one decision.
    auto it = probe_cache().find({n, k});
    if (it != probe_cache().end()) return it->second;
  }
  uint64_t pn = count_or("KP_GRM_ACCUM_PROBE_N", n);
  if (pn > n) pn = n;
  uint64_t pk = count_or("KP_GRM_ACCUM_PROBE_K", k);
  if (pk > k) pk = k;
  uint64_t repeats = count_or("KP_GRM_ACCUM_PROBE_REPEATS", 2);
  KP_CHECK(block.size() >= n * k, "GRM probe: block too small");
  std::vector<float> probe(pk * pn, 0.0f);
  // Copies the top-left corner: the first pk rows and their first pn samples, packed with row
  // stride pn.
  for (uint64_t i = 0; i < pk; ++i) std::copy_n(block.data() + i * n, pn, probe.data() + i * pn);
  std::vector<float> out(pn * pn, 0.0f);
  double t_syrk = std::numeric_limits<double>::infinity();
  double t_gemm = std::numeric_limits<double>::infinity();
  // Each mode keeps its fastest repeat. repeats is at least 1, because count_or rejects zero, so
  // both times end finite.
  for (uint64_t r = 0; r < repeats; ++r) {
    double t0 = monotonic_seconds();
    syrk_upper_f32(ctx, pn, pk, probe, out, 0.0f);
    t_syrk = std::min(t_syrk, monotonic_seconds() - t0);
  }
  for (uint64_t r = 0; r < repeats; ++r) {
    double t0 = monotonic_seconds();
    gemm_full_f32(ctx, pn, pk, probe, out, 0.0f);
    t_gemm = std::min(t_gemm, monotonic_seconds() - t0);
  }
  // Example: with t_syrk = 1.0 s, gemm wins only below 0.9 s. A measured gemm time of zero keeps
  // syrk.
  GrmAccumMode choice = (t_gemm > 0.0 && t_gemm < 0.9 * t_syrk) ? GrmAccumMode::Gemm : GrmAccumMode::Syrk;
  // The lock is released while timing, so two threads may probe the same shape; the later store
  // wins.
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  probe_cache()[{n, k}] = choice;
  return choice;
}

double accumulate_block(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k, uint64_t n,
                        GrmAccumMode& mode, bool first_block, bool beta0) {
  double t0 = monotonic_seconds();
  // mode is a reference, so the first auto block settles the mode for the caller's later blocks.
  if (mode == GrmAccumMode::Auto) mode = probe_grm_accum_backend(ctx, block, k, n);
  if (mode == GrmAccumMode::Gemm)
    sgemm_accumulate_f32(ctx, c, block, k, n, first_block, beta0);
  else
    ssyrk_accumulate_f32(ctx, c, block, k, n, first_block, beta0);
  return monotonic_seconds() - t0;
}

SideThread::~SideThread() {
  // A thread that was never started has nothing to stop. stop_ is set under the lock so the loop's
  // wait predicate sees it.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SideThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes only for a stop or a posted job. Stop is tested first, so a job still pending at
    // destruction never runs.
    cv_.wait(lock, [&] { return stop_ || (busy_ && job_); });
    if (stop_) return;
    // The job is moved out and the lock released while it runs, so post() and wait() are not
    // blocked. Any exception is kept for wait().
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // The error is stored before busy_ clears, both under the lock, so the waiter that wakes sees
    // the job's error.
    error_ = error;
    busy_ = false;
    cv_.notify_all();
  }
}

void SideThread::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One job at a time: posting while a job runs fails the check. The thread is started only
    // after the job is in place.
    KP_CHECK(!busy_, "side thread: a job is already running");
    job_ = std::move(job);
    error_ = nullptr;
    busy_ = true;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void SideThread::wait() {
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when nothing is running. The error is taken and cleared, so a second wait
    // does not rethrow it.
    cv_.wait(lock, [&] { return !busy_; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

OverlapTimes grm_overlap_step(ProductContext& ctx, std::span<float> c, std::span<const float> block, uint64_t k,
                              uint64_t n, GrmAccumMode& mode, bool first_block, bool beta0,
                              const std::function<double()>& decode_job, const char* panic_message,
                              WorkerPool* helper_pool) {
  double decode_seconds = 0.0;
  std::atomic<bool> product_done{false};
  // Helpers poll: help() runs tiles of whichever update is active. When none is active they sleep
  // 50 microseconds and retry, until the product is marked done.
  auto help_loop = [&] {
    while (!product_done.load(std::memory_order_acquire))
      if (!ctx.help()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  // The decode job, then help with the product's tiles.
  ctx.side().post([&] {
    decode_seconds = decode_job();
    // With no helpers configured, the side thread stops after decoding.
    if (ctx.helpers() == 0) return;
    if (helper_pool && helper_pool->threads() > 1) {
      const size_t workers = helper_pool->threads();
      helper_pool->execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, workers, 1), [&](const tbb::blocked_range<size_t>&) { help_loop(); },
            tbb::simple_partitioner());
      });
    } else {
      help_loop();
    }
  });
  OverlapTimes times;
  try {
    times.product = accumulate_block(ctx, c, block, k, n, mode, first_block, beta0);
  } catch (...) {
    product_done.store(true, std::memory_order_release);
    try {
      ctx.side().wait();
    } catch (...) {
    }
    throw;
  }
  // After a product that succeeds, the flag ends the help loop. A kp::Error or bad_alloc from the
  // side thread passes through, and anything else becomes Error(panic_message).
  product_done.store(true, std::memory_order_release);
  try {
    ctx.side().wait();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw Error(panic_message);
  }
  times.decode = decode_seconds;
  return times;
}

// ---------------------------------------------------------------- scale and mirror

namespace {
template <class T>
void scale_mirror(std::span<T> c, uint64_t n, T inv, WorkerPool* pool) {
  // Each strictly-lower entry is scaled once and written to its mirror; the diagonal is scaled
  // once through the flag. The tiles of for_lower_tiles do not overlap, and neither do their
  // mirrors, so parallel tasks never write the same entry.
  KP_CHECK(c.size() >= n * n, "GRM mirror: matrix too small");
  T* d = c.data();
  auto body = [&] {
    for_lower_tiles(n, [&](uint64_t i, uint64_t j0, uint64_t jend, bool diagonal) {
      T* row = d + i * n;
      for (uint64_t j = j0; j < jend; ++j) {
        T v = row[j] * inv;
        row[j] = v;
        d[j * n + i] = v;
      }
      if (diagonal) row[i] *= inv;
    });
  };
  // With a pool, the walk runs inside its arena; otherwise it runs in the current one.
  if (pool)
    pool->execute(body);
  else
    body();
}
}  // namespace

void scale_mirror_lower_f32(std::span<float> c, uint64_t n, float inv, WorkerPool* pool) {
  scale_mirror<float>(c, n, inv, pool);
}
void scale_mirror_lower_f64(std::span<double> c, uint64_t n, double inv, WorkerPool* pool) {
  scale_mirror<double>(c, n, inv, pool);
}

}  // namespace kp::grm
