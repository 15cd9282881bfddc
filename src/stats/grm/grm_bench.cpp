// The timed product benchmark on a seeded synthetic matrix: column tiles of
// single-threaded products over the pool, or batched multi-threaded products.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/text/text.hpp"
#include "math/blas.hpp"
#include "math/grm/grm_accum.hpp"
#include "math/rng.hpp"
#include "core/common.hpp"
#include "stats/grm/grm.hpp"
#include "stats/grm/grm_internal.hpp"

namespace kp::grm {

namespace {

// Value (r, j) of the synthetic matrix: a SplitMix64 finaliser of the seed
// mixed with both indices, mapped to [-1, 1).
float synthetic_value(uint64_t seed, uint64_t r, uint64_t j) {
  // Both indices are multiplied by fixed odd constants and XORed into the seed before mixing, so
  // each (seed, r, j) triple gives its own value and the same seed always rebuilds the same
  // matrix.
  const uint64_t z = math::splitmix64_mix(seed ^ (r * 0x9E3779B97F4A7C15ull) ^ (j * 0xBF58476D1CE4E5B9ull));
  // The top 53 bits of the mixed word times 2^-53 give u in [0, 1), so 2u - 1 lies in [-1, 1).
  const double u = static_cast<double>(z >> 11) * 0x1p-53;
  return static_cast<float>(2.0 * u - 1.0);
}

// Only a finite, strictly positive value is accepted; an unset, NaN, infinite, zero or negative
// setting counts as absent so the caller falls through to its next choice.
std::optional<double> usable_mib(const char* name) {
  auto v = env_float(name);
  if (v && std::isfinite(*v) && *v > 0.0) return v;
  return std::nullopt;
}

}  // namespace

SimBenchResult grm_sim_bench_body(const SimBenchArgs& args) {
  const auto& [n_rows, n_samples, mode, batch_rows, threads, repeats, seed] = args;
  if (n_rows == 0 || n_samples == 0) fail("n_rows and n_samples must both be > 0");
  const std::string m = text::ascii_lower(text::trim(mode));
  bool tiles_mode;
  // Three spellings select column tiles and two select batched products; any other mode string
  // fails before any memory is sized.
  if (m == "threadsat_reduce" || m == "threadsat" || m == "reduce")
    tiles_mode = true;
  else if (m == "serial_sgemm" || m == "serial")
    tiles_mode = false;
  else
    fail("unsupported mode='" + mode + "', expected one of: serial_sgemm, threadsat_reduce");
  // The products take 32-bit dimensions; a larger size is refused before
  // anything is sized from it (n_rows * P then cannot wrap).
  constexpr uint64_t kMaxDim = std::numeric_limits<int32_t>::max();
  if (n_rows > kMaxDim || n_samples > kMaxDim)
    fail(ErrKind::Value, "n_rows and n_samples must be at most " + std::to_string(kMaxDim) + ", got n_rows=" +
                             std::to_string(n_rows) + ", n_samples=" + std::to_string(n_samples));
  const uint64_t P = n_samples;

  // The batch byte budget comes from the first usable of the two variables, else 512 MiB.
  double mib = 512.0;
  if (auto v = usable_mib("KP_GRM_SIM_BATCH_TARGET_MB"))
    mib = *v;
  else if (auto w = usable_mib("KP_GRM_SIM_L3_HALF_MB"))
    mib = *w;
  const double bytes_d = mib * 1024.0 * 1024.0;
  // A double at or above 2^64 cannot be cast to uint64_t, so it saturates to UINT64_MAX instead.
  const uint64_t budget = bytes_d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bytes_d);
  uint64_t per_row;
  if (__builtin_mul_overflow(P, 4, &per_row)) per_row = UINT64_MAX;
  const uint64_t budget_rows = budget / per_row;
  // A batch is at least 64 rows and at least as many as the budget holds, capped at n_rows.
  // Example: P = 10000 gives 40000 bytes per row, and 512 MiB / 40000 = 13421 rows, so batch =
  // min(n_rows, max(batch_rows, 13421)).
  const uint64_t batch = std::min(n_rows, std::max({batch_rows, uint64_t{1}, budget_rows, uint64_t{64}}));

  PoolHandle pool;
  uint64_t count;
  if (threads != 0) {
    pool = worker_pool_for_threads(threads);
    count = pool->threads();
  } else {
    count = std::max(available_processors(), 1u);
  }

  uint64_t tile;
  if (auto t = env_count("KP_GRM_SIM_TILE_COLS"); t && *t >= 1)
    tile = std::min(P, *t);
  else
    tile = std::min({uint64_t{1024}, P, std::max<uint64_t>(64, (P + 2 * count - 1) / (2 * count))});

  // X: n_rows rows of P centred values (generation is not timed).
  std::vector<float> x(n_rows * P);
  // Each row is centred on its own mean so the timed product uses centred data; rows are
  // independent, so the fill splits over rows.
  run_on(pool.get(), [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_rows), [&](const tbb::blocked_range<uint64_t>& rr) {
      for (uint64_t r = rr.begin(); r != rr.end(); ++r) {
        float* row = x.data() + r * P;
        float sum = 0.0f;
        for (uint64_t j = 0; j < P; ++j) {
          row[j] = synthetic_value(seed, r, j);
          sum += row[j];
        }
        const float mean = sum / static_cast<float>(P);
        for (uint64_t j = 0; j < P; ++j) row[j] -= mean;
      }
    });
  });
  // Column q of the P×P result starts at q * P, so each tile owns a contiguous slice and tiles
  // never write the same element.
  std::vector<float> c(P * P, 0.0f);
  const int Pi = static_cast<int>(std::min<uint64_t>(P, INT32_MAX));
  KP_CHECK(P <= INT32_MAX && n_rows <= INT32_MAX, "benchmark dimension exceeds the BLAS integer range");
  const bool portable = math::blas_is_portable();

  SimBenchResult res;
  res.best_seconds = std::numeric_limits<double>::infinity();
  const uint64_t reps = std::max<uint64_t>(repeats, 1);
  // At least one repetition runs, even when repeats is 0.
  for (uint64_t rep = 0; rep < reps; ++rep) {
    const double t0 = monotonic_seconds();
    if (tiles_mode) {
      ProductContext ctx(1, false);
      const uint64_t ntiles = (P + tile - 1) / tile;
      run_on(pool.get(), [&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, ntiles, 1), [&](const tbb::blocked_range<uint64_t>& rr) {
          for (uint64_t ti = rr.begin(); ti != rr.end(); ++ti) {
            const uint64_t c0 = ti * tile, w = std::min(tile, P - c0);
            if (!portable) {
              // A is x read column-major as P×n_rows (column k is row k of x), and B starts at
              // column c0, so C(a, b) = sum over k of x[k*P + a] * x[k*P + c0 + b], written into
              // columns c0..c0+w.
              math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, Pi, static_cast<int>(w),
                                    static_cast<int>(n_rows), x, Pi, std::span<const float>(x).subspan(c0), Pi, 0.0f,
                                    std::span<float>(c).subspan(c0 * P), Pi);
            } else {
              // This computes the same sums into the same layout as the BLAS call, one element at
              // a time.
              for (uint64_t b = 0; b < w; ++b)
                for (uint64_t a = 0; a < P; ++a) {
                  float s = 0.0f;
                  for (uint64_t k = 0; k < n_rows; ++k) s += x[k * P + a] * x[k * P + c0 + b];
                  c[(c0 + b) * P + a] = s;
                }
            }
          }
        });
      });
    } else {
      ProductContext ctx(threads != 0 ? threads : count, false);
      // The first batch uses beta 0 and overwrites c, and later batches add with beta 1. Example:
      // n_rows = 30000 and batch = 13421 give batches of 13421, 13421 and 3158 rows.
      for (uint64_t s = 0; s < n_rows; s += batch) {
        const uint64_t w = std::min(batch, n_rows - s);
        math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, Pi, Pi, static_cast<int>(w),
                              std::span<const float>(x).subspan(s * P), Pi, std::span<const float>(x).subspan(s * P),
                              Pi, s == 0 ? 0.0f : 1.0f, c, Pi);
      }
    }
    const double elapsed = monotonic_seconds() - t0;
    // Trace and total are taken only from the fastest repetition, from the matrix that repetition
    // left in c.
    if (elapsed < res.best_seconds) {
      res.best_seconds = elapsed;
      double tr = 0.0, tot = 0.0;
      for (uint64_t i = 0; i < P; ++i) tr += static_cast<double>(c[i * P + i]);
      for (float v : c) tot += static_cast<double>(v);
      res.trace = tr;
      res.total = tot;
    }
  }
  // The flop count covers every multiply-add of the full P×P product: 2 · n_rows · P².
  const double flops = 2.0 * static_cast<double>(n_rows) * static_cast<double>(P) * static_cast<double>(P);
  // GFLOPS stays 0 when the best time is not a positive finite number, which avoids dividing by
  // zero.
  res.gflops = (std::isfinite(res.best_seconds) && res.best_seconds > 0.0) ? flops / res.best_seconds / 1e9 : 0.0;
  res.threads = count;
  res.mode = tiles_mode ? "threadsat_reduce" : "serial_sgemm";
  return res;
}

}  // namespace kp::grm
