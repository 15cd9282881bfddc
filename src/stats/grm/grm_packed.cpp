// Relationship matrices from the 2-bit packed matrix: the plain float32 core
// (decoding overlapped with the products), the cores that also return row
// sums and the scale (float32 and float64), and the one-call route from a
// PLINK prefix.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/huge_pages.hpp"

#include "io/gfreader/gfreader.hpp"
#include "math/bedmath.hpp"
#include "math/grm/grm_accum.hpp"
#include "core/common.hpp"
#include "core/selection.hpp"
#include "stats/grm/grm.hpp"
#include "stats/grm/grm_internal.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::grm {

// ---------------------------------------------------------------- shared set-up

bool overlap_switch() {
  // The function-local static reads the variable on first use only; later changes to the
  // environment are ignored.
  static const bool on = env_not_off("KP_GRM_STREAM_OVERLAP", SwitchWords::Plain);
  return on;
}

// Without overlap one decode thread is used. Otherwise the environment value is clamped to [1,
// total]; if it is unset, the thread count scales with total: 12 threads give 3, and 20 give 4.
uint64_t decode_thread_count(uint64_t total, bool overlap) {
  if (!overlap) return 1;
  uint64_t cap = std::max<uint64_t>(total, 1);
  if (auto v = env_count("KP_GRM_DECODE_THREADS")) return std::min(std::max<uint64_t>(*v, 1), cap);
  if (total < 4) return 1;
  if (total < 8) return 2;
  if (total < 16) return total / 4;
  return 4;
}

void check_method(uint64_t method) {
  if (method != 1 && method != 2)
    fail("unsupported method=" + std::to_string(method) + "; expected 1 (centered) or 2 (standardized)");
}

namespace {

// Variances at or below this value count as zero, so their rows get a standardising scale of 0.
constexpr float kEpsF32 = 1e-12f;

// An uninitialised float buffer of `count` values, 2 MiB-aligned and advised
// for huge pages when it spans at least two of them. The decode writes every
// value that a product reads (the k rows of the current block), so no
// zero-filling is needed.
class BlockBuffer {
 public:
  // The element count is checked before it is multiplied by sizeof(float), so the byte size cannot
  // wrap.
  explicit BlockBuffer(size_t count) : size_(count) {
    if (count > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
    // The buffer is released with std::free, so the memory returned by huge_page_alloc must be
    // compatible with free.
    data_.reset(static_cast<float*>(huge_page_alloc(count * sizeof(float))));
  }
  std::span<float> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> data_;
  size_t size_;
};

// Full-set float32 row: centred on 2p (p = clamped row_maf), scaled for
// method 2; missing calls 0. Returns the row's mean 2p.
float decode_full_row_f32(const PackedInput& in, uint64_t r, const bedmath::PackedByteCodeTable& codes,
                          std::span<float> out, float* v_out) {
  // With p = 0.1, the mean is 0.2, v = 0.2 · 0.9 = 0.18, and method 2 scales by 1/sqrt(0.18) ≈
  // 2.357.
  const float p = clamped_maf(in.maf[r]);
  const float mean = 2.0f * p;
  const float v = mean * (1.0f - p);
  float scale = 1.0f;
  // Rows with zero variance are scaled by 0 instead of being divided by zero.
  if (in.method == 2) scale = v > kEpsF32 ? 1.0f / std::sqrt(v) : 0.0f;
  bedmath::decode_packed_row_lut_f32(in.row(r), in.n_samples, codes,
                                     bedmath::centered_dosage_table_f32(in.flip[r], mean, scale), out);
  if (v_out) *v_out = v;
  return mean;
}

// Decodes rows [first, end) into block rows 0.. (n_sel values each), one
// variance value (and row sum) per row, in parallel on `pool` (or the current
// pool). Each row is decoded exactly once.
void decode_block_f32(const PackedInput& in, uint64_t first, uint64_t end, std::span<float> block,
                      std::span<double> var, std::span<double> sums, WorkerPool* pool) {
  if (first >= end) return;
  const uint64_t rows = end - first;
  uint64_t need;
  // The check that rows × n_sel fits in the buffer cannot itself wrap, because the multiplication
  // is overflow-checked.
  if (__builtin_mul_overflow(rows, in.n_sel, &need) || need > block.size()) fail("decode_grm_block: out_block too small");
  if (var.size() < rows) fail("decode_grm_block: out_varsum too small");
  const auto& codes = bedmath::packed_byte_code_table();
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(first, end), [&](const tbb::blocked_range<uint64_t>& rr) {
      std::vector<float> scratch;
      // Scratch holds a whole decoded row of every sample, from which the selected samples are
      // picked; one scratch buffer per task is reused across that task's rows.
      if (!in.full) scratch.assign(in.n_samples, 0.0f);
      for (uint64_t r = rr.begin(); r != rr.end(); ++r) {
        const uint64_t b = r - first;
        std::span<float> out = block.subspan(b * in.n_sel, in.n_sel);
        if (in.full) {
          float v = 0.0f;
          float mean = decode_full_row_f32(in, r, codes, out, &v);
          var[b] = static_cast<double>(v);
          // The plain core passes an empty span for sums, so row sums are skipped there.
          if (!sums.empty()) sums[b] = static_cast<double>(in.n_sel) * static_cast<double>(mean);
        } else {
          // The 2p of the row's clamped maf is passed to the row decoder as its fallback mean.
          const float fallback = 2.0f * clamped_maf(in.maf[r]);
          bedmath::GrmRowTerms t = bedmath::decode_grm_row_centered(in.row(r), in.n_samples, in.flip[r], fallback,
                                                                    kEpsF32, in.method, codes, scratch, in.sel.indices,
                                                                    out);
          var[b] = t.variance_term;
          if (!sums.empty()) sums[b] = t.sum_term;
        }
      }
    });
  };
  if (pool)
    pool->execute(body);
  else
    body();
}

// Float64 rows of the statistics core: the same rules in double precision.
void decode_block_f64(const PackedInput& in, uint64_t first, uint64_t end, std::span<double> block,
                      std::span<double> var, std::span<double> sums, WorkerPool* pool) {
  if (first >= end) return;
  const auto& codes = bedmath::packed_byte_code_table();
  const double n = static_cast<double>(in.n_sel);
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(first, end), [&](const tbb::blocked_range<uint64_t>& rr) {
      std::vector<double> scratch;
      if (!in.full) scratch.assign(in.n_samples, 0.0);
      for (uint64_t r = rr.begin(); r != rr.end(); ++r) {
        const uint64_t b = r - first;
        std::span<double> out = block.subspan(b * in.n_sel, in.n_sel);
        const bool flip = in.flip[r];
        const double p32 = static_cast<double>(clamped_maf(in.maf[r]));
        if (in.full) {
          const double mean = 2.0 * p32;
          const double v = (1.0 - p32) * mean;
          double scale = 1.0;
          if (in.method == 2) scale = v > 1e-12 ? 1.0 / std::sqrt(v) : 0.0;
          bedmath::decode_packed_row_lut_f64(in.row(r), in.n_samples, codes,
                                             bedmath::centered_dosage_table_f64(flip, mean, scale), out);
          // The full-set denominator is taken from full_set_denominator, so per-row variance terms
          // stay 0 here.
          var[b] = 0.0;
          // Unlike the float32 decode, this path always writes sums, so the caller must pass at
          // least one slot per row.
          sums[b] = n * mean;
        } else {
          // Raw dosages are decoded into scratch; a negative value marks a missing call, as the x
          // >= 0.0 test below shows.
          bedmath::decode_packed_row_lut_f64(in.row(r), in.n_samples, codes, bedmath::raw_dosage_table_f64(flip),
                                             scratch);
          uint64_t c = 0;
          double s = 0.0, q = 0.0;
          for (uint64_t i = 0; i < in.n_sel; ++i) {
            double x = scratch[in.sel.indices[i]];
            out[i] = x;
            if (x >= 0.0) {
              ++c;
              s += x;
              q += x * x;
            }
          }
          double mean, vterm = 0.0, v = 0.0;
          if (c > 0) {
            const double cd = static_cast<double>(c);
            mean = s / cd;
            // Example: selected values 0, 2, 1 and one missing call with n = 4 give c = 3, s = 3,
            // q = 5, mean 1, vterm = (5 - 3) / 4 = 0.5, ph = 0.5, v = 0.5, and a method 2 scale of
            // 1/sqrt(0.5) ≈ 1.414.
            vterm = std::max(q - s * s / cd, 0.0) / n;
            const double ph = std::clamp(mean / 2.0, 0.0, 1.0);
            v = std::max(2.0 * ph * (1.0 - ph), 0.0);
          } else {
            mean = 2.0 * p32;
          }
          double scale = 1.0;
          if (in.method == 2) scale = v > 1e-12 ? 1.0 / std::sqrt(v) : 0.0;
          for (uint64_t i = 0; i < in.n_sel; ++i) {
            double x = out[i];
            // A missing call takes the row mean and so becomes 0 after centring.
            out[i] = ((x >= 0.0 ? x : mean) - mean) * scale;
          }
          // Only method 1 adds the observed variance term to the denominator; method 2 divides by
          // m instead.
          var[b] = in.method == 1 ? vterm : 0.0;
          sums[b] = n * mean;
        }
      }
    });
  };
  if (pool)
    pool->execute(body);
  else
    body();
}

// Between blocks: Ctrl+C check, then the callback (done, total).
void progress_point(Progress& progress, uint64_t done) {
  check_interrupt();
  progress.call(done);
}

// The denominator is narrowed to float first, so a value that overflows float fails here as
// infinite.
float checked_scale(double denominator) {
  float s = static_cast<float>(denominator);
  if (!(std::isfinite(s) && s > 0.0f)) fail("invalid GRM scale factor");
  return s;
}

// The output is bounded by the 64-byte buffer; longer text is cut off by snprintf.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- plain core

OwnedArray<float> grm_packed_core_f32(const PackedArgs& args) {
  PackedInput in = validate(args);
  const uint64_t m = in.m, n = in.n_sel;
  double denominator = 0.0;
  // For a selection the denominator is accumulated block by block from the decoded variance terms.
  if (in.method == 1 && in.full) denominator = full_set_denominator(in);

  const uint64_t total_threads = args.threads != 0 ? args.threads : std::max(available_processors(), 1u);
  const bool overlap = overlap_switch();
  const uint64_t decode_threads = decode_thread_count(total_threads, overlap);
  // Example: 12 threads with overlap give 3 decode threads and 9 BLAS threads, and without overlap
  // all 12 are BLAS threads.
  const uint64_t blas_threads =
      overlap ? std::max<uint64_t>(total_threads > decode_threads ? total_threads - decode_threads : 0, 1)
              : std::max<uint64_t>(total_threads, 1);
  PoolHandle decode_pool = worker_pool_for_threads(decode_threads);
  const uint64_t block_rows = grm_block_rows(std::max<uint64_t>(args.block_cols, 1), std::max<uint64_t>(m, 1), n,
                                             in.full ? 0 : in.n_samples);
  // The budget only appears in the timing line below; it does not size anything here.
  const double budget_mb = env_float("KP_GRM_PACKED_BLOCK_TARGET_MB").value_or(64.0);
  const bool stage_timing = env_flag_true("KP_GRM_PACKED_STAGE_TIMING");
  const uint64_t step = args.progress_every != 0 ? args.progress_every : block_rows;
  const bool beta0 = env_on("KP_GRM_PACKED_CBLAS_BETA0", SwitchWords::Plain);
  GrmAccumMode mode = grm_accum_mode("KP_GRM_PACKED_ACCUM");

  // The run.
  const bool overlap_on = overlap && total_threads > 1 && block_rows < m;
  // The threads that the BLAS count leaves to decoding help with the
  // products: in an overlapped step once the next block is decoded, in the
  // other steps (the last block, a single block) from the start. The product
  // of every step thus runs on all the threads of the call.
  const uint64_t helpers = total_threads > blas_threads ? total_threads - blas_threads : 0;
  ProductContext ctx(blas_threads, true, helpers);
  PoolHandle all_pool = worker_pool_for_threads(total_threads);
  const double start = monotonic_seconds();
  OwnedArray<float> result = OwnedArray<float>::uninit({static_cast<int64_t>(n), static_cast<int64_t>(n)});
  // The second buffer only when there is a second block; each as large as
  // the largest block it will hold.
  const uint64_t rows0 = std::min(m, block_rows), rows1 = m > block_rows ? std::min(m - block_rows, block_rows) : 0;
  uint64_t len0, len1;
  // If a buffer's byte size would wrap, allocation is refused.
  if (__builtin_mul_overflow(rows0, n, &len0) || __builtin_mul_overflow(rows1, n, &len1)) throw std::bad_alloc();
  BlockBuffer buf[2] = {BlockBuffer(len0), BlockBuffer(len1)};
  std::vector<double> var[2] = {std::vector<double>(rows0, 0.0), std::vector<double>(rows1, 0.0)};
  Progress progress(args.progress_callback, 0, m);

  double decode_s = 0.0, product_s = 0.0;
  uint64_t s = 0, e = std::min(m, block_rows);
  int cur = 0;
  {
    // Nothing else runs yet: the first block decodes on every thread.
    double t0 = monotonic_seconds();
    decode_block_f32(in, s, e, buf[cur].span(), var[cur], {}, all_pool.get());
    decode_s += monotonic_seconds() - t0;
  }
  bool first = true;
  uint64_t last = 0;
  std::span<float> c = result.span();
  // The buffers alternate: buf[cur] holds the block being multiplied while buf[other] receives the
  // next block, and the two are swapped at the end of each pass.
  for (;;) {
    const uint64_t k = e - s;
    const uint64_t ne = std::min(m, e + block_rows);
    const int other = 1 - cur;
    std::span<const float> block = buf[cur].span();
    if (overlap_on && e < m) {
      auto job = [&]() -> double {
        double t0 = monotonic_seconds();
        decode_block_f32(in, e, ne, buf[other].span(), var[other], {}, decode_pool.get());
        return monotonic_seconds() - t0;
      };
      // The next block's decode runs as the job alongside this block's product, and both stage
      // times come back separately.
      OverlapTimes t = grm_overlap_step(ctx, c, block, k, n, mode, first, beta0, job,
                                        "decode worker thread panicked", decode_pool.get());
      product_s += t.product;
      decode_s += t.decode;
    } else if (ctx.helpers() > 0 && e >= m) {
      // The last (or only) block: nothing to decode, the helpers join at once.
      OverlapTimes t = grm_overlap_step(ctx, c, block, k, n, mode, first, beta0, [] { return 0.0; },
                                        "decode worker thread panicked", decode_pool.get());
      product_s += t.product;
    } else {
      // Without overlap the steps run in sequence: the product first, then the next block's decode
      // into the other buffer.
      product_s += accumulate_block(ctx, c, block, k, n, mode, first, beta0);
      if (e < m) {
        double t0 = monotonic_seconds();
        decode_block_f32(in, e, ne, buf[other].span(), var[other], {}, decode_pool.get());
        decode_s += monotonic_seconds() - t0;
      }
    }
    // var[cur] still holds this block's terms, because the decode just started wrote only
    // var[other].
    if (in.method == 1 && !in.full)
      for (uint64_t i = 0; i < k; ++i) denominator += var[cur][i];
    first = false;
    uint64_t mark;
    if (__builtin_add_overflow(last, step, &mark)) mark = UINT64_MAX;
    if (e >= mark || e == m) {
      progress_point(progress, e);
      last = e;
    }
    if (e >= m) break;
    cur = other;
    s = e;
    e = ne;
  }

  if (in.method == 1) {
    if (!(std::isfinite(denominator) && denominator > 0.0)) fail("invalid centered GRM denominator in subset path");
  } else {
    // Method 2 rows are standardised, so the matrix is divided by the row count m.
    denominator = static_cast<double>(m);
  }
  const float sc = checked_scale(denominator);
  scale_mirror_lower_f32(c, n, 1.0f / sc, all_pool.get());

  if (stage_timing) {
    const double wall = monotonic_seconds() - start;
    // Decode and product times that together exceed the wall time count as overlap. Example: wall
    // 10 s, decode 4 s and product 8 s give other = 0 and overlap = 2 s.
    const double other_s = std::max(wall - decode_s - product_s, 0.0);
    const double over_s = std::max(decode_s + product_s - wall, 0.0);
    auto pct = [&](double x) { return fmt("%.1f", wall > 0.0 ? 100.0 * x / wall : 0.0); };
    std::string line = "GRM stage timing: decode=" + fmt("%.3f", decode_s) + "s (" + pct(decode_s) +
                       "%), gemm=" + fmt("%.3f", product_s) + "s (" + pct(product_s) + "%), other=" +
                       fmt("%.3f", other_s) + "s (" + pct(other_s) + "%), overlap=" + fmt("%.3f", over_s) + "s (" +
                       pct(over_s) + "%), total=" + fmt("%.3f", wall) + "s, row_step=" + std::to_string(block_rows) +
                       ", block_target_mb=" + fmt("%.1f", budget_mb) + ", n_samples=" + std::to_string(n) +
                       ", full_sample=" + (in.full ? "yes" : "no") + ", threads_total=" +
                       std::to_string(total_threads) + ", decode_threads=" + std::to_string(decode_threads) +
                       ", blas_threads=" + std::to_string(blas_threads) + ", overlap=" + (overlap_on ? "on" : "off") +
                       ", accum=" + accum_mode_name(mode) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

// ---------------------------------------------------------------- cores with statistics

namespace {

// Decoding and the product run in sequence block by block; each block's row sums are copied out
// and, for a centred selection, its variance terms are added to the denominator before the next
// block overwrites the buffers.
template <class T>
GrmWithStats<T> stats_core(const PackedArgs& args) {
  PackedInput in = validate(args);
  const uint64_t m = in.m, n = in.n_sel;
  double scale_acc = 0.0;
  if (in.method == 1 && in.full) scale_acc = full_set_denominator(in);
  PoolHandle pool;
  if (args.threads != 0) pool = worker_pool_for_threads(args.threads);
  const uint64_t b = grm_block_rows(std::max<uint64_t>(args.block_cols, 1), std::max<uint64_t>(m, 1), n,
                                    in.full ? 0 : in.n_samples);
  const bool beta0 = env_on("KP_GRM_PACKED_CBLAS_BETA0", SwitchWords::Plain);
  const uint64_t every = args.progress_every != 0 ? args.progress_every : b;

  constexpr bool kF32 = std::is_same_v<T, float>;
  ProductContext ctx(std::max<uint64_t>(args.threads, 1), kF32);
  GrmWithStats<T> out;
  // beta0 adds every block into G, so G starts at zero.
  out.matrix = beta0 ? OwnedArray<T>::zeros({static_cast<int64_t>(n), static_cast<int64_t>(n)})
                     : OwnedArray<T>::uninit({static_cast<int64_t>(n), static_cast<int64_t>(n)});
  out.row_sums = OwnedArray<double>::zeros({static_cast<int64_t>(m)});
  // Every row of the block buffer is zero-filled once; later decodes overwrite the first k rows.
  std::vector<T> block(b * n, T(0));
  std::vector<double> var(b), sums(b);
  Progress progress(args.progress_callback, 0, m);
  std::span<T> g = out.matrix.span();
  uint64_t last = 0;
  for (uint64_t s = 0; s < m; s += b) {
    const uint64_t e = std::min(m, s + b), k = e - s;
    // The statistics are cleared for each block, so a short last block leaves no stale values in
    // the unused slots.
    std::fill(var.begin(), var.end(), 0.0);
    std::fill(sums.begin(), sums.end(), 0.0);
    if constexpr (kF32) {
      decode_block_f32(in, s, e, block, var, sums, pool.get());
      if (beta0) {
        // With beta0 each block's product is computed with beta 0 into a fresh zeroed n×n buffer,
        // and only its upper triangle is added into G.
        std::vector<float> t(n * n, 0.0f);
        syrk_upper_f32(ctx, n, k, block, t, 0.0f);
        for (uint64_t j = 0; j < n; ++j)
          for (uint64_t i = 0; i <= j; ++i) g[i + j * n] += t[i + j * n];
      } else {
        // The first block overwrites the uninitialised G with beta 0, and later blocks add with
        // beta 1.
        syrk_upper_f32(ctx, n, k, block, g, s == 0 ? 0.0f : 1.0f);
      }
    } else {
      decode_block_f64(in, s, e, block, var, sums, pool.get());
      dsyrk_accumulate_f64(g, block, k, n, s == 0, beta0);
    }
    if (in.method == 1 && !in.full) {
      double block_sum = 0.0;
      for (uint64_t i = 0; i < k; ++i) block_sum += var[i];
      scale_acc += block_sum;
    }
    // Exactly k sums are copied, to row_sums starting at row s.
    std::copy_n(sums.begin(), k, out.row_sums.data() + s);
    uint64_t mark;
    if (__builtin_add_overflow(last, every, &mark)) mark = UINT64_MAX;
    if (e >= mark || e == m) {
      progress_point(progress, e);
      last = e;
    }
  }
  double S;
  if (in.method == 1) {
    S = scale_acc;
    if (!(std::isfinite(S) && S > 0.0)) fail("invalid centered GRM denominator in subset path");
  } else {
    S = static_cast<double>(m);
  }
  T inv;
  if constexpr (kF32) {
    inv = 1.0f / checked_scale(S);
  } else {
    if (!(S > 0.0)) fail("invalid GRM scale factor");
    inv = 1.0 / S;
  }
  // The upper column-major triangle is the lower row-major one.
  if constexpr (kF32)
    scale_mirror_lower_f32(g, n, inv, pool.get());
  else
    scale_mirror_lower_f64(g, n, inv, pool.get());
  // The returned scale is the double denominator itself, not its float-rounded form.
  out.scale = S;
  return out;
}

}  // namespace

GrmWithStats<float> grm_stats_core_f32(const PackedArgs& args) { return stats_core<float>(args); }
GrmWithStats<double> grm_stats_core_f64(const PackedArgs& args) { return stats_core<double>(args); }

// ---------------------------------------------------------------- from a PLINK prefix

template <class T, int N>
ArrayRef<T, N> view_of(const OwnedArray<T>& a) {
  ArrayRef<T, N> v;
  v.data = a.data();
  int64_t stride = 1;
  // Strides are built row-major from the last axis back. Example: shape {1000, 250} gives strides
  // {250, 1}, counted in elements.
  for (int i = N - 1; i >= 0; --i) {
    v.shape[i] = a.shape()[static_cast<size_t>(i)];
    v.strides[i] = stride;
    stride *= v.shape[i];
  }
  return v;
}

GrmFileResult packed_matrix_grm(const gf::PackedGenotypeMatrix& pm, uint64_t method, uint64_t block_cols,
                                uint64_t threads, Callable progress, uint64_t progress_every) {
  PackedArgs a;
  a.packed = view_of<uint8_t, 2>(pm.packed);
  a.n_samples = pm.n_samples;
  a.row_flip = view_of<bool, 1>(pm.row_flip);
  a.row_maf = view_of<float, 1>(pm.row_maf);
  a.method = method;
  a.block_cols = block_cols;
  a.threads = threads;
  a.progress_callback = progress;
  a.progress_every = progress_every;
  GrmFileResult r;
  r.matrix = grm_packed_core_f32(a);
  // The SNP count reported is the number of rows in the prepared matrix.
  r.n_snps_used = static_cast<uint64_t>(pm.packed.shape()[0]);
  r.n_samples = pm.n_samples;
  return r;
}

GrmFileResult grm_packed_bed_body(const StreamArgs& args) {
  const auto& [prefix, method, maf_threshold, max_missing_rate, block_cols, threads, progress, progress_every,
               mmap_window_mb] = args;
  float maf = maf_threshold, miss = max_missing_rate;
  // Both thresholds are clamped before preparation: the maf threshold to [0, 0.5] and the missing
  // rate to [0, 1].
  if (maf > 0.5f) maf = 0.5f;
  if (maf < 0.0f) maf = 0.0f;
  if (miss > 1.0f) miss = 1.0f;
  if (miss < 0.0f) miss = 0.0f;
  gf::PackedGenotypeMatrix pm = gf::prepare_packed_arrays(prefix, false, maf, miss, 0.0f);
  return packed_matrix_grm(pm, method, block_cols, threads, progress, progress_every);
}

// ---------------------------------------------------------------- validated inputs

PackedInput validate(const PackedArgs& a) {
  PackedInput in;
  // Checks run in order: sample count, then method, then the packed group, and only then is the
  // selection read.
  packed::check_n_samples(a.n_samples, a.packed);
  check_method(a.method);
  packed::check_packed_group(a.packed, a.n_samples, a.row_flip, a.row_maf, {.rows_required = true});
  in.method = static_cast<int>(a.method);
  in.n_samples = a.n_samples;
  in.m = static_cast<uint64_t>(a.packed.dim(0));
  in.sel = sample_selection_from_array(a.sample_indices, a.n_samples, "sample_indices");
  // An empty selection fails here, before any buffer is sized from n_sel.
  if (in.sel.indices.empty()) fail("sample_indices must not be empty");
  in.n_sel = in.sel.size();
  in.full = in.sel.whole;
  in.packed = Contig<uint8_t, 2>(a.packed);
  in.flip = Contig<bool, 1>(a.row_flip);
  in.maf = Contig<float, 1>(a.row_maf);
  return in;
}

// Terms use the unclamped maf, and NaN or non-positive terms are skipped. Example: p = 0.7 adds
// 0.42, while p = 1.2 gives -0.48 and is dropped.
double full_set_denominator(const PackedInput& in) {
  double d = 0.0;
  for (uint64_t r = 0; r < in.m; ++r) {
    double p = static_cast<double>(in.maf[r]);
    double t = p * 2.0 * (1.0 - p);
    if (std::isfinite(t) && t > 0.0) d += t;
  }
  if (!(std::isfinite(d) && d > 0.0)) fail("invalid centered GRM denominator: sum(2p(1-p)) <= 0");
  return d;
}

}  // namespace kp::grm
