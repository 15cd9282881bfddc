// The centred relationship matrix with statistics from exact integer products.
#include "stats/grm/grm_exact.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "math/grm/grm_accum.hpp"
#include "math/grm/grm_exact.hpp"
#include "stats/grm/grm_internal.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::grm {

// Rows are decoded a block at a time, and each block's means, row sums and variance terms are
// found in parallel; the block then goes to the exact integer product, and the matrix is scaled
// once at the end.
GrmWithStats<double> grm_stats_core_f64_exact(const PackedArgs& args, double dense_share) {
  const PackedInput in = validate(args);
  if (in.method != 1) fail("the exact relationship product takes centred rows (method 1) only");
  const uint64_t m = in.m, n = in.n_sel;
  const SampleSelection& sel = in.sel;
  const Contig<uint8_t, 2>& packed = in.packed;
  const Contig<bool, 1>& flip = in.flip;
  const std::span<const float> maf_v = in.maf.span();

  // Every sample: rows centred on 2p (p the row's maf clamped to [0, 0.5]),
  // the denominator the sum of the finite positive 2p(1 - p) of the
  // unclamped maf. A selection: rows centred on the mean of their called
  // samples, the denominator the sum of their variances over n.
  double scale_acc = sel.whole ? full_set_denominator(in) : 0.0;
  // Without a thread count no pool is made, so run_on runs the statistics loop on the calling
  // thread.
  PoolHandle pool;
  if (args.threads != 0) pool = worker_pool_for_threads(args.threads);
  // The sample count is passed only for a selection; for the whole set the helper receives 0.
  const uint64_t b = grm_block_rows(std::max<uint64_t>(args.block_cols, 1), std::max<uint64_t>(m, 1), n,
                                    sel.whole ? 0 : args.n_samples);
  // By default progress is reported once per block.
  const uint64_t every = args.progress_every != 0 ? args.progress_every : b;

  ProductContext ctx(std::max<uint64_t>(args.threads, 1), true);
  GrmWithStats<double> out;
  out.matrix = OwnedArray<double>::zeros({static_cast<int64_t>(n), static_cast<int64_t>(n)});
  out.row_sums = OwnedArray<double>::zeros({static_cast<int64_t>(m)});
  const double share = dense_share < 0.0 ? kExactDenseMissingShare : dense_share;
  // The dense limit is derived from the missing-call share and n.
  ExactIntegerProduct product(ctx, out.matrix.span(), n, b, m, exact_dense_limit(share, n), pool.get());
  std::vector<float> block(b * n);
  // Each block row gets a list of its missing sample positions; the decode fills these lists and
  // add_block reads them.
  std::vector<std::vector<uint32_t>> missing(b);
  std::vector<double> mean(b), var(b);
  Progress progress(args.progress_callback, 0, m);
  const double nd = static_cast<double>(n);
  const uint64_t bytes_per_row = static_cast<uint64_t>(args.packed.dim(1));
  uint64_t last = 0;
  for (uint64_t s = 0; s < m; s += b) {
    const uint64_t e = std::min(m, s + b), k = e - s;
    decode_integer_block_f32(packed.span(), bytes_per_row, flip.span(), sel, s, e, block, missing, pool.get());
    run_on(pool.get(), [&] {
      // A grain of 16 rows keeps each task large enough to be worth scheduling.
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, k, 16), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t i = rr.begin(); i != rr.end(); ++i) {
          const double p32 = static_cast<double>(clamped_maf(maf_v[s + i]));
          var[i] = 0.0;
          if (sel.whole) {
            mean[i] = 2.0 * p32;
            continue;
          }
          // Sums of integers: exact in any order.
          const float* row = block.data() + i * n;
          double sum = 0.0, sq = 0.0;
          for (uint64_t j = 0; j < n; ++j) {
            const double x = static_cast<double>(row[j]);
            sum += x;
            sq += x * x;
          }
          // Only called samples count toward the mean. Example: n = 4 with one missing call and
          // values 0, 1, 2 gives called = 3, sum = 3, sq = 5, mean = 1 and var = (5 - 3) / 4 =
          // 0.5.
          const uint64_t called = n - missing[i].size();
          if (called > 0) {
            const double cd = static_cast<double>(called);
            mean[i] = sum / cd;
            // The clamp at 0 absorbs a negative result from rounding; dividing by n rather than by
            // called keeps each term on the scale of the whole selection.
            var[i] = std::max(sq - sum * sum / cd, 0.0) / nd;
          } else {
            // A row with no called samples falls back to 2p, and its var stays 0, so it adds
            // nothing to the denominator.
            mean[i] = 2.0 * p32;
          }
        }
      });
    });
    // Each row sum is n times the row's centring mean.
    for (uint64_t i = 0; i < k; ++i) out.row_sums[s + i] = nd * mean[i];
    if (!sel.whole) {
      double block_sum = 0.0;
      for (uint64_t i = 0; i < k; ++i) block_sum += var[i];
      scale_acc += block_sum;
    }
    // Centred rows: t = D - mean at called samples, 0 at missing calls.
    product.add_block(block, k, missing, mean, mean, true);
    uint64_t mark;
    // The next reporting mark saturates instead of wrapping, so a very large progress_every never
    // ends up behind e.
    if (__builtin_add_overflow(last, every, &mark)) mark = UINT64_MAX;
    if (e >= mark || e == m) {
      check_interrupt();
      progress.call(e);
      last = e;
    }
  }
  // This catches both a selection whose rows all had no variance and a whole-set sum that is not
  // positive.
  if (!(std::isfinite(scale_acc) && scale_acc > 0.0)) fail("invalid centered GRM denominator in subset path");
  // The accumulated product is scaled by 1/denominator, and the unscaled denominator is returned
  // as the scale.
  product.finish(1.0 / scale_acc);
  out.scale = scale_acc;
  return out;
}

}  // namespace kp::grm
