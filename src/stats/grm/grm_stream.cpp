// Relationship matrices streamed from a PLINK .bed file: per-row statistics,
// serial, parallel and cached block fills, the optional pre-statistics pass,
// and the pipeline that overlaps the next fill with the current product.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "io/npy_write.hpp"
#include "math/bedmath.hpp"
#include "math/grm/grm_accum.hpp"
#include "core/common.hpp"
#include "core/paths.hpp"
#include "stats/grm/grm.hpp"
#include "stats/grm/grm_internal.hpp"

namespace kp::grm {

namespace {

// Saturating add: a sum that would wrap returns UINT64_MAX instead. For example, UINT64_MAX - 1
// plus 5 gives UINT64_MAX, so progress and kept-row counters never wrap back to small values.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// ---------------------------------------------------------------- row statistics

struct RowStat {
  // True when the counted allele frequency p is above 0.5; the row is then scored in the other
  // orientation so that the minor allele is the one counted.
  bool flip = false;
  // Mean dosage per called sample, in the orientation chosen by flip; subtracted from each dosage
  // to centre it.
  float mean = 0.0f;
  // Always 1 under method 1; under method 2 it is 1/sqrt(var), or 0 when var is too small to
  // divide by.
  float scale = 1.0f;
  // 2q(1-q) of the oriented frequency q. Method 1 sums it into the matrix denominator.
  double var = 0.0;
};

// Keep-or-drop of one .bed row from its called count and allele sum, with
// its orientation (count the minor allele), centre and method-2 scale.
std::optional<RowStat> grm_row_stats(uint64_t called, double allele_sum, uint64_t n, int method, float maf_threshold,
                                     float max_missing_rate) {
  // The missing rate is 1 - called/n. For example, n=100 and called=90 give 0.1, which drops the
  // row when max_missing_rate is 0.05.
  const double c = static_cast<double>(called);
  const double missing = 1.0 - c / static_cast<double>(n);
  if (missing > static_cast<double>(max_missing_rate)) return std::nullopt;
  RowStat st;
  // With no called genotypes, a row survives only when the MAF threshold is 0. Its mean and var
  // stay 0 and its scale is 1 for method 1 and 0 for method 2.
  if (called == 0) {
    if (static_cast<double>(maf_threshold) > 0.0) return std::nullopt;
    st.scale = method == 1 ? 1.0f : 0.0f;
    return st;
  }
  const double s = allele_sum;
  // Worked example with c=50 and s=70: p=0.7, so flip is true; q=(100-70)/100=0.3;
  // var=2*0.3*0.7=0.42; mean=(100-70)/50=0.6.
  const double p = s / (2.0 * c);
  st.flip = p > 0.5;
  const double q = st.flip ? (2.0 * c - s) / (2.0 * c) : p;
  const double maf = std::isnan(q) ? 1.0 - q : std::min(q, 1.0 - q);
  if (maf < static_cast<double>(maf_threshold)) return std::nullopt;
  st.var = std::max(0.0, 2.0 * q * (1.0 - q));
  // A variance at or below 1e-12 (a monomorphic row) gets scale 0, so under method 2 that row adds
  // nothing to the product.
  st.scale = method == 1 ? 1.0f : (st.var > 1e-12 ? static_cast<float>(1.0 / std::sqrt(st.var)) : 0.0f);
  st.mean = static_cast<float>((st.flip ? 2.0 * c - s : s) / c);
  return st;
}

// ---------------------------------------------------------------- fills

struct BlockFill {
  // Rows written into the buffer by this fill, packed contiguously at n floats each.
  uint64_t rows = 0;
  // .bed rows passed during this fill, whether kept or dropped; this drives progress.
  uint64_t advanced = 0;
  // Sum of the kept rows' variances. It is filled only under method 1, because method 2 divides by
  // the kept count instead.
  double var_sum = 0.0;
  // True once the source has no more rows. A fill that stops because the block is full leaves it
  // false even at the last row, so the next fill returns 0 rows with at_end set.
  bool at_end = false;
};

// Cached per-row centre, scale and orientation, so that the fill decodes through a lookup table
// without recounting the row.
struct PrestatRow {
  float mean = 0.0f;
  float scale = 0.0f;
  bool flip = false;
};

struct PrestatCache {
  // .bed row indices of the kept rows, in file order, parallel to rows.
  std::vector<uint64_t> keep;
  std::vector<PrestatRow> rows;
  uint64_t kept = 0;
  double var_sum = 0.0;
};

// One run's settings, resolved once in grm_stream_bed_body. source also carries the read cursor
// that the fills advance.
struct StreamConfig {
  gf::BedSource source;
  uint64_t n_samples = 0, n_snps = 0;
  int method = 1;
  float maf_threshold = 0.0f, max_missing_rate = 1.0f;
  uint64_t block_rows = 1, decode_batch_rows = 64;
  uint64_t threads = 1, decode_threads = 1, blas_threads = 1;
  PoolHandle decode_pool;
  Callable progress_callback;
  uint64_t progress_every = 1;
  bool prestat = false, overlap = false, par_decode = false, beta0 = false, stage_timing = false;
  GrmAccumMode mode = GrmAccumMode::Syrk;
};

// Reads one row at a time into the next free n-float slot. A dropped row's slot is reused by the
// next read, so kept rows stay contiguous.
BlockFill fill_serial(StreamConfig& cfg, std::span<float> buf) {
  BlockFill f;
  const uint64_t n = cfg.n_samples;
  for (;;) {
    gf::BedBlockRow r = gf::bed_rows_f32_block(cfg.source, buf.subspan(f.rows * n, n), cfg.method,
                                               cfg.maf_threshold, cfg.max_missing_rate, 1e-12);
    // Every row read counts toward advanced, including the ones the filter drops.
    f.advanced = sat_add(f.advanced, r.advanced);
    if (r.got) {
      ++f.rows;
      if (cfg.method == 1) f.var_sum += r.variance;
      if (f.rows == cfg.block_rows) return f;
    }
    if (r.at_end) {
      f.at_end = true;
      return f;
    }
  }
}

// Decodes batches concurrently, each row straight into slot base+i, then closes the gaps left by
// dropped rows. The loop repeats until the block is full or the file ends.
BlockFill fill_parallel(StreamConfig& cfg, std::span<float> buf) {
  BlockFill f;
  const uint64_t n = cfg.n_samples, n_snps = cfg.n_snps;
  const uint64_t batch = std::max<uint64_t>(cfg.decode_batch_rows, 1);
  std::vector<uint8_t> flags(batch);
  std::vector<double> vars(batch);
  gf::BedSource& src = cfg.source;
  while (f.rows < cfg.block_rows && src.cursor < n_snps) {
    const uint64_t cursor = src.cursor;
    // A batch is bounded by the batch size, the rows left in the file and the free slots. For
    // example, batch 64, block_rows 100 and 80 rows filled give take=20.
    const uint64_t take = std::min({batch, n_snps - cursor, cfg.block_rows - f.rows});
    // The flags and vars arrays are reused across batches, so entries left from the previous batch
    // must be cleared.
    std::fill_n(flags.begin(), take, 0);
    std::fill_n(vars.begin(), take, 0.0);
    const uint64_t base = f.rows;
    run_on(cfg.decode_pool.get(), [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, take), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t i = rr.begin(); i != rr.end(); ++i) {
          bool keep = false;
          double v = 0.0;
          // Each task writes only its own slot and its own flag and variance entries, so the tasks
          // share no written memory.
          gf::standardize_bed_row_at(src, cursor + i, buf.subspan((base + i) * n, n), cfg.method,
                                     cfg.maf_threshold, cfg.max_missing_rate, 1e-12, n, keep, v);
          flags[i] = keep ? 1 : 0;
          vars[i] = v;
        }
      });
    });
    // Stable compaction moves kept rows down over dropped ones. dst never passes base+i, so each
    // copy moves a row to the same or a lower slot and file order is kept.
    uint64_t dst = base;
    for (uint64_t i = 0; i < take; ++i) {
      if (!flags[i]) continue;
      if (base + i != dst) std::memmove(buf.data() + dst * n, buf.data() + (base + i) * n, n * sizeof(float));
      if (cfg.method == 1) f.var_sum += vars[i];
      ++dst;
    }
    // The cursor advances past the whole batch whether its rows were kept or not.
    src.cursor = std::min(cursor + take, n_snps);
    f.advanced = sat_add(f.advanced, take);
    f.rows = dst;
  }
  f.at_end = src.cursor >= n_snps;
  return f;
}

// keep_cursor indexes the next entry of cache.keep. row_mark is the .bed row position up to which
// progress has already been counted.
struct CacheCursor {
  uint64_t keep_cursor = 0;
  uint64_t row_mark = 0;
};

// Decodes the next up to block_rows cached rows, then reports as advanced the .bed rows passed
// since the previous mark.
BlockFill fill_from_cache(StreamConfig& cfg, std::span<float> buf, const PrestatCache& cache, CacheCursor& cur) {
  BlockFill f;
  const uint64_t n = cfg.n_samples, n_snps = cfg.n_snps;
  // Once every kept row has been used, the remaining .bed rows after the mark are reported in one
  // step and the run ends.
  if (cur.keep_cursor >= cache.kept) {
    f.advanced = n_snps > cur.row_mark ? n_snps - cur.row_mark : 0;
    cur.row_mark = n_snps;
    f.at_end = true;
    return f;
  }
  const uint64_t l = std::min(cfg.block_rows, cache.kept - cur.keep_cursor);
  KP_CHECK(buf.size() >= l * n, "pre-stat keep index out of BED range");
  const gf::BedSource& src = cfg.source;
  auto one = [&](uint64_t i) {
    const uint64_t r = cache.keep[cur.keep_cursor + i];
    // An index past n_snps becomes an empty span, and an empty row is refused with a Panic rather
    // than read.
    std::span<const uint8_t> bytes = r < n_snps ? src.mapped_row(r) : std::span<const uint8_t>();
    if (bytes.empty()) throw Panic("pre-stat keep index out of BED range");
    std::span<float> out = buf.subspan(i * n, n);
    const PrestatRow& st = cache.rows[cur.keep_cursor + i];
    // Each 2-bit genotype code maps through a table built from the cached flip, mean and scale
    // straight to the centred, scaled value.
    bedmath::decode_packed_row_lut_f32(bytes, n, bedmath::packed_byte_code_table(),
                                       bedmath::centered_dosage_table_f32(st.flip, st.mean, st.scale), out);
  };
  if (cfg.par_decode) {
    run_on(cfg.decode_pool.get(), [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, l), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t i = rr.begin(); i != rr.end(); ++i) one(i);
      });
    });
  } else {
    for (uint64_t i = 0; i < l; ++i) one(i);
  }
  cur.keep_cursor += l;
  // While kept rows remain, the mark is one past the last decoded .bed row; after the final block
  // it is n_snps, so trailing dropped rows are counted. Example with keep={3,7,12}, block_rows 2
  // and n_snps 20: the first block advances 8, and the second advances 12 and ends.
  uint64_t mark = n_snps;
  if (cur.keep_cursor < cache.kept) {
    const uint64_t v = cache.keep[cur.keep_cursor - 1] + 1;
    if (v <= n_snps) mark = v;
  }
  f.rows = l;
  f.advanced = mark > cur.row_mark ? mark - cur.row_mark : 0;
  cur.row_mark = mark;
  f.at_end = cur.keep_cursor >= cache.kept;
  return f;
}

// ---------------------------------------------------------------- progress

class StreamProgress {
 public:
  // Reports through the callback only when done has grown by at least every since the last report,
  // or when forced. Each report first checks for an interrupt.
  StreamProgress(Callable cb, uint64_t every, uint64_t total) : progress_(cb, 0, total), every_(every), total_(total) {}
  void report(uint64_t done, bool forced) {
    done = std::min(done, total_);
    // sat_add keeps a huge `every` from wrapping and so firing on every call.
    if (!forced && done < sat_add(last_, every_)) return;
    check_interrupt();
    progress_.call(done);
    last_ = done;
  }

 private:
  Progress progress_;
  uint64_t every_, total_, last_ = 0;
};

// First pass: counts called genotypes and the dosage sum for every row and stores stats for the
// kept rows. It reports progress over 0..half; the product pass covers the rest.
PrestatCache prestat_pass(StreamConfig& cfg, StreamProgress& progress) {
  PrestatCache cache;
  const uint64_t n_snps = cfg.n_snps;
  // For example, n_snps=11 gives half=5, and after 4 rows scanned the progress is 4*5/11=1. The
  // 128-bit product cannot overflow.
  const uint64_t half = n_snps >= 1 ? (n_snps - 1) / 2 : 0;
  uint64_t scanned = 0;
  while (auto st = gf::next_bed_row_counts(cfg.source)) {
    scanned = sat_add(scanned, 1);
    // Checks for an interrupt every 16384 rows, in addition to the checks made at each progress
    // report.
    if (scanned % 16384 == 0) check_interrupt();
    uint64_t done = 0;
    if (half != 0)
      done = static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(scanned, n_snps)) * half / n_snps);
    progress.report(done, false);
    auto rs = grm_row_stats(st->called, st->dosage_sum, cfg.n_samples, cfg.method, cfg.maf_threshold,
                            cfg.max_missing_rate);
    if (!rs) continue;
    cache.keep.push_back(st->row);
    cache.rows.push_back({rs->mean, rs->scale, rs->flip});
    cache.kept = sat_add(cache.kept, 1);
    if (cfg.method == 1) cache.var_sum += rs->var;
  }
  progress.report(half, true);
  if (cache.kept == 0) fail("No SNPs remained after pre-stat filtering; GRM is empty.");
  // Method 2 divides by the kept count, so the variance sum is cleared and not used.
  if (cfg.method == 2) cache.var_sum = 0.0;
  return cache;
}

// Formats one number into a 64-byte buffer; snprintf truncates longer output.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// ---------------------------------------------------------------- pipeline

struct PipelineResult {
  OwnedArray<float> grm;
  // Number of rows that entered the product, returned as n_snps_used.
  uint64_t eff_m = 0;
};

// One run of the streamed pipeline: fills of two alternating buffers, each
// block's product (overlapped with the next fill when the run has threads to
// spare), the progress points, then the scale and the timing line.
class StreamPipeline {
 public:
  // overlap_on_ requires the overlap switch, more than one thread and block_rows below n_snps, so
  // that a second block is possible.
  explicit StreamPipeline(StreamConfig& cfg)
      : cfg_(cfg),
        n_(cfg.n_samples),
        n_snps_(cfg.n_snps),
        overlap_on_(cfg.overlap && cfg.threads > 1 && cfg.block_rows < cfg.n_snps),
        // With overlap the decode side takes product tiles once its fill is done.
        ctx_(cfg.blas_threads, true, overlap_on_ ? cfg.decode_threads : 0),
        progress_(cfg.progress_callback, cfg.progress_every, cfg.n_snps),
        half_(cfg.n_snps >= 1 ? (cfg.n_snps - 1) / 2 : 0) {}

  PipelineResult run() {
    const double start = monotonic_seconds();
    PipelineResult res;
    // Left uninitialised; the first product is flagged through `first` in run_blocks, and scale()
    // then fills the upper triangle.
    res.grm = OwnedArray<float>::uninit({static_cast<int64_t>(n_), static_cast<int64_t>(n_)});
    // Two buffers of block_rows*n floats each: one is filled while the other feeds the product,
    // and they swap after each block.
    buf_[0].assign(cfg_.block_rows * n_, 0.0f);
    buf_[1].assign(cfg_.block_rows * n_, 0.0f);
    std::span<float> c = res.grm.span();
    run_blocks(c);
    scale(c);
    if (cfg_.stage_timing) report_timing(monotonic_seconds() - start);
    // Forces the final report at n_snps. done_value stays at or below n_snps-1 during the run, so
    // only this report reaches the total.
    progress_.report(n_snps_, true);
    res.eff_m = kept_total_;
    return res;
  }

 private:
  // The source is the prestat cache when prestat is on, otherwise parallel or serial decode.
  BlockFill fill(std::span<float> b) {
    if (cfg_.prestat) {
      if (!cache_) fail("missing pre-stat cache");
      return fill_from_cache(cfg_, b, *cache_, ccur_);
    }
    return cfg_.par_decode ? fill_parallel(cfg_, b) : fill_serial(cfg_, b);
  }

  // The progress value after the rows consumed so far.
  uint64_t done_value() const {
    // With prestat, the second half of the range tracks kept rows. For example, n_snps=11, half=5,
    // K=4 and 2 rows kept give 5+2*5/4=7.
    if (cfg_.prestat) {
      if (half_ >= n_snps_ - 1) return half_;
      const uint64_t K = std::max<uint64_t>(cache_ ? cache_->kept : 1, 1);
      const uint64_t part = static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(kept_total_, K)) *
                                                  (n_snps_ - 1 - half_) / K);
      return sat_add(half_, part);
    }
    // Without prestat, the value is rows_consumed*(n_snps-1)/n_snps; for example, 5 of 10 rows
    // gives 4.
    if (n_snps_ < 2) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(rows_consumed_, n_snps_)) * (n_snps_ - 1) /
                                 n_snps_);
  }

  // The prestat pass and the first fill are timed as decode. Each loop step then multiplies the
  // current buffer and fills the other one.
  void run_blocks(std::span<float> c) {
    int cur = 0;
    BlockFill fc;
    {
      double t0 = monotonic_seconds();
      if (cfg_.prestat) cache_ = prestat_pass(cfg_, progress_);
      fc = fill(buf_[0]);
      decode_s_ += monotonic_seconds() - t0;
    }
    bool first = true;
    for (;;) {
      check_interrupt();
      // A fill with no kept rows only moves progress, then refills the same buffer, since nothing
      // in it is waiting for a product.
      if (fc.rows == 0) {
        rows_consumed_ = sat_add(rows_consumed_, fc.advanced);
        progress_.report(done_value(), fc.at_end);
        if (fc.at_end) break;
        double t0 = monotonic_seconds();
        fc = fill(buf_[cur]);
        decode_s_ += monotonic_seconds() - t0;
        continue;
      }
      const int other = 1 - cur;
      BlockFill fn;
      // The next fill runs in `job` during the product. It writes buf_[other], while the product
      // reads buf_[cur].
      if (overlap_on_ && !fc.at_end) {
        auto job = [&]() -> double {
          double t0 = monotonic_seconds();
          if (cfg_.prestat && !cache_) throw Panic("missing pre-stat cache");
          fn = fill(buf_[other]);
          return monotonic_seconds() - t0;
        };
        OverlapTimes t = grm_overlap_step(ctx_, c, buf_[cur], fc.rows, n_, cfg_.mode, first, cfg_.beta0, job,
                                          "stream decode worker thread panicked", cfg_.decode_pool.get());
        product_s_ += t.product;
        decode_s_ += t.decode;
      } else {
        product_s_ += accumulate_block(ctx_, c, buf_[cur], fc.rows, n_, cfg_.mode, first, cfg_.beta0);
        // Without overlap the next fill runs after the product, so both steps use the same threads
        // in turn.
        if (!fc.at_end) {
          double t0 = monotonic_seconds();
          fn = fill(buf_[other]);
          decode_s_ += monotonic_seconds() - t0;
        }
      }
      // Counters change only after the block's product, so progress reflects rows already
      // multiplied.
      rows_consumed_ = sat_add(rows_consumed_, fc.advanced);
      kept_total_ = sat_add(kept_total_, fc.rows);
      first = false;
      if (cfg_.method == 1) denom_ += fc.var_sum;
      progress_.report(done_value(), fc.at_end);
      if (fc.at_end) break;
      cur = other;
      fc = fn;
    }
  }

  // The denominator's checks, then the scale and the mirror.
  void scale(std::span<float> c) {
    // Method 1 divides by the sum of 2p(1-p). Cached fills leave var_sum at 0, so the prestat
    // route takes the sum from the cache. Method 2 divides by the kept count; for example, 1000
    // rows gives a scale of 1/1000.
    if (kept_total_ == 0) fail("No SNPs remained after filtering; GRM is empty.");
    if (cfg_.method == 1) {
      if (cfg_.prestat) denom_ = cache_->var_sum;
      if (!(std::isfinite(denom_) && denom_ > 0.0)) fail("invalid centered GRM denominator: sum(2p(1-p)) <= 0");
    } else {
      denom_ = static_cast<double>(kept_total_);
    }
    const float d32 = static_cast<float>(denom_);
    // Checks again after narrowing to float, since a finite double can become infinite in float.
    if (!(std::isfinite(d32) && d32 > 0.0f)) fail("invalid GRM scale factor");
    scale_mirror_lower_f32(c, n_, 1.0f / d32, worker_pool_for_threads(cfg_.threads).get());
  }

  void report_timing(double total) const {
    // Overlapped decode and product times can add up to more than wall time, so other is clamped
    // at 0.
    const double other_s = std::max(0.0, total - decode_s_ - product_s_);
    auto pct = [&](double x) { return fmt("%.1f", total > 0.0 ? 100.0 * x / total : 0.0); };
    std::string line = "GRM stream timing: decode=" + fmt("%.3f", decode_s_) + "s (" + pct(decode_s_) + "%), gemm=" +
                       fmt("%.3f", product_s_) + "s (" + pct(product_s_) + "%), other=" + fmt("%.3f", other_s) +
                       "s (" + pct(other_s) + "%), total=" + fmt("%.3f", total) +
                       "s, row_step=" + std::to_string(cfg_.block_rows) +
                       ", decode_batch_rows=" + std::to_string(cfg_.decode_batch_rows) +
                       ", n_samples=" + std::to_string(n_) + ", eff_m=" + std::to_string(kept_total_) +
                       ", threads_total=" + std::to_string(cfg_.threads) +
                       ", decode_threads=" + std::to_string(cfg_.decode_threads) +
                       ", blas_threads=" + std::to_string(cfg_.blas_threads) +
                       ", overlap=" + (overlap_on_ ? "on" : "off") + ", par_decode=" + (cfg_.par_decode ? "on" : "off") +
                       ", accum=" + accum_mode_name(cfg_.mode) + ", prestat_core=" + (cfg_.prestat ? "on" : "off") +
                       "\n";
    std::fputs(line.c_str(), stderr);
  }

  StreamConfig& cfg_;
  const uint64_t n_, n_snps_;
  const bool overlap_on_;
  ProductContext ctx_;
  StreamProgress progress_;
  const uint64_t half_;
  std::vector<float> buf_[2];
  std::optional<PrestatCache> cache_;
  CacheCursor ccur_;
  double decode_s_ = 0.0, product_s_ = 0.0, denom_ = 0.0;
  uint64_t rows_consumed_ = 0, kept_total_ = 0;
};

PipelineResult grm_stream_pipeline(StreamConfig& cfg) { return StreamPipeline(cfg).run(); }

// Converts MiB to bytes. An absent, non-finite or non-positive value yields `def`, and very large
// values saturate. For example, 1.5 gives 1572864.
uint64_t budget_bytes(std::optional<double> mib, uint64_t def) {
  if (!mib || !(std::isfinite(*mib) && *mib > 0.0)) return def;
  double b = *mib * 1048576.0;
  if (b >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(b);
}

}  // namespace

// ---------------------------------------------------------------- body

GrmFileResult grm_stream_bed_body(const StreamArgs& a) {
  check_method(a.method);
  float maf = a.maf_threshold, miss = a.max_missing_rate;
  // Clamps MAF to [0, 0.5] and the missing rate to [0, 1]. NaN passes both comparisons unchanged
  // and is left to the check below.
  if (maf > 0.5f) maf = 0.5f;
  if (maf < 0.0f) maf = 0.0f;
  if (miss > 1.0f) miss = 1.0f;
  if (miss < 0.0f) miss = 0.0f;
  // NaN thresholds are refused here as on the packed route.
  gf::check_quality_thresholds({.maf = maf, .max_missing = miss});

  // The two-stage route runs only when no mmap window is given and the switch is on. It builds the
  // packed filtered matrix first and then uses the packed core.
  if (!a.mmap_window_mb && env_on("KP_GRM_STREAM_TWO_STAGE", SwitchWords::Plain)) {
    gf::PackedGenotypeMatrix pm = gf::prepare_packed_arrays(a.prefix, false, maf, miss, 0.0f);
    const uint64_t rows = static_cast<uint64_t>(pm.packed.shape()[0]);
    if (rows == 0) fail("No SNPs remained after packed BED filtering; GRM is empty.");
    if (pm.row_maf.size() != rows || pm.row_flip.size() != rows)
      fail("packed BED metadata length mismatch: packed_rows=" + std::to_string(rows) +
           ", maf=" + std::to_string(pm.row_maf.size()) + ", row_flip=" + std::to_string(pm.row_flip.size()));
    return packed_matrix_grm(pm, a.method, a.block_cols, a.threads, a.progress_callback, a.progress_every);
  }

  StreamConfig cfg;
  cfg.source = gf::open_bed_for_ld(a.prefix, a.mmap_window_mb);
  const bool windowed = cfg.source.windowed;
  cfg.n_samples = cfg.source.n_samples;
  cfg.n_snps = cfg.source.n_snps;
  if (cfg.n_samples == 0) fail("BED sample count is zero.");
  if (cfg.n_snps == 0) fail("BED SNP count is zero.");
  const uint64_t n = cfg.n_samples, n_snps = cfg.n_snps;
  cfg.method = static_cast<int>(a.method);
  cfg.maf_threshold = maf;
  cfg.max_missing_rate = miss;
  // A thread count of 0 means all available processors, and at least 1.
  cfg.threads = a.threads != 0 ? a.threads : std::max(available_processors(), 1u);
  cfg.overlap = overlap_switch();
  // A windowed source decodes on one thread and never in parallel.
  cfg.decode_threads = windowed ? 1 : decode_thread_count(cfg.threads, cfg.overlap);
  if (windowed) {
    cfg.par_decode = false;
  } else {
    const Tristate v = env_switch("KP_GRM_STREAM_PAR_DECODE", SwitchWords::Plain);
    if (v != Tristate::Undecided) {
      cfg.par_decode = v == Tristate::On;
    } else {
      // Without an explicit switch, parallel decode turns on at 2048 samples or more, or at a
      // count set in the environment.
      uint64_t min_samples = 2048;
      if (auto c = env_count("KP_GRM_STREAM_PAR_DECODE_MIN_SAMPLES"); c && *c > 0) min_samples = *c;
      cfg.par_decode = n >= min_samples;
    }
  }
  if (cfg.par_decode) {
    // With overlap, the product gets the threads the decoder leaves, and at least 1. For example,
    // 8 threads with 2 decode threads leave 6.
    const uint64_t rest = cfg.threads > cfg.decode_threads ? cfg.threads - cfg.decode_threads : 0;
    cfg.blas_threads = std::max<uint64_t>(1, cfg.overlap ? rest : cfg.threads);
    // A pool is made only for 2 or more decode threads; run_on runs inline when there is no pool.
    if (cfg.decode_threads < 2)
      cfg.decode_threads = 1;
    else
      cfg.decode_pool = worker_pool_for_threads(cfg.decode_threads);
  } else {
    // threads is at least 1 here, so threads-1 cannot wrap; overlap reserves one thread for the
    // serial fill.
    cfg.blas_threads = std::max<uint64_t>(1, cfg.overlap ? cfg.threads - 1 : cfg.threads);
    cfg.decode_threads = 1;
  }

  uint64_t b = std::max<uint64_t>(a.block_cols, 1);
  if (env_on("KP_GRM_STREAM_BLOCK_EXACT", SwitchWords::Plain)) {
    cfg.block_rows = std::min(b, n_snps);
  } else if (auto v = env_count("KP_GRM_STREAM_BLOCK_ROWS"); v && *v > 0) {
    cfg.block_rows = std::min(*v, n_snps);
  } else {
    // The default budget is 1 GiB at 8 bytes per sample per row. For example, n=10000 gives 13421
    // rows, which is then capped by block_cols, max_rows (default 65536) and n_snps.
    b = std::min(b, n_snps);
    const uint64_t budget = budget_bytes(env_float("KP_GRM_STREAM_BLOCK_TARGET_MB"), 1073741824ull);
    if (budget != 0) {
      uint64_t div;
      // An overflowing n*8 becomes UINT64_MAX, so the budget division yields 0 and the block size
      // falls back to 1 row.
      if (__builtin_mul_overflow(n, 8, &div)) div = UINT64_MAX;
      const uint64_t rows = std::max<uint64_t>(1, budget / div);
      uint64_t max_rows = 65536;
      if (auto mr = env_count("KP_GRM_STREAM_BLOCK_MAX_ROWS"); mr && *mr > 0) max_rows = *mr;
      cfg.block_rows = std::min(n_snps, std::max<uint64_t>(1, std::min({b, rows, max_rows})));
    } else {
      cfg.block_rows = b;
    }
  }
  if (auto v = env_count("KP_GRM_STREAM_DECODE_BATCH_ROWS"); v && *v > 0) {
    cfg.decode_batch_rows = std::min(*v, cfg.block_rows);
  } else {
    // By default, 32 MiB at 4 bytes per sample; for example, n=10000 gives 838 rows. The result is
    // then clamped to 64..4096 rows and to block_rows.
    const uint64_t bytes = budget_bytes(env_float("KP_GRM_STREAM_DECODE_BATCH_MB"), 33554432ull);
    uint64_t div;
    if (__builtin_mul_overflow(n, 4, &div)) div = UINT64_MAX;
    const uint64_t rows = bytes / div;
    cfg.decode_batch_rows = std::min({uint64_t{4096}, cfg.block_rows, std::max<uint64_t>(64, rows)});
  }
  cfg.progress_callback = a.progress_callback;
  // A progress_every of 0 reports once per block.
  cfg.progress_every = a.progress_every != 0 ? a.progress_every : cfg.block_rows;
  cfg.beta0 = env_on("KP_GRM_PACKED_CBLAS_BETA0", SwitchWords::Plain);
  cfg.mode = grm_accum_mode("KP_GRM_STREAM_ACCUM");
  // Prestat requires a non-windowed source and needs the variable both set and not off; an unset
  // variable leaves it off.
  cfg.prestat = !windowed && env_value("KP_GRM_STREAM_PRESTAT_CORE").has_value() &&
                env_not_off("KP_GRM_STREAM_PRESTAT_CORE", SwitchWords::Plain);
  cfg.stage_timing = env_flag_true("KP_GRM_STREAM_STAGE_TIMING");

  PipelineResult r = grm_stream_pipeline(cfg);
  GrmFileResult out;
  out.matrix = std::move(r.grm);
  out.n_snps_used = r.eff_m;
  out.n_samples = n;
  return out;
}

// ---------------------------------------------------------------- .npy output

std::tuple<uint64_t, uint64_t> grm_stream_bed_to_npy_body(const StreamToNpyArgs& args) {
  const std::string& out_npy_path = args.out_npy_path;
  // Refuses an output path that names a file of the PLINK fileset, taking the prefix both with its
  // suffix cut and as given. The check runs before any compute, so a bad path fails early and the
  // inputs are not overwritten.
  const InputFiles inputs = InputFiles().plink_fileset(gf::cut_plink_suffix(args.prefix)).plink_fileset(args.prefix);
  if (inputs.find(out_npy_path))
    fail("out_npy_path names an input file of this call: " + out_npy_path);
  GrmFileResult r = grm_stream_bed_body(args);
  io::write_npy_f32_matrix(out_npy_path, r.matrix.span(), r.n_samples);
  return {r.n_snps_used, r.n_samples};
}

}  // namespace kp::grm
