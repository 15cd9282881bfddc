// Row statistics from frequencies and the two block decoders of the
// prediction solvers, over the row workers of the 2-bit decode family.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cmath>

#include "stats/gs/gs_native.hpp"

namespace kp::gs {

// Rows are independent: each row's mean and inverse sd come from its own maf alone. Both vectors
// start at zero, so any row that is skipped or rejected keeps mean 0 and inverse sd 0.
RowStandardization standardize_rows_from_maf(std::span<const float> row_maf, double std_eps) {
  // A std_eps below 1e-12, including 0 or a negative value, is raised to 1e-12 before the cast to
  // float32. The variance test below therefore always has a positive floor.
  const float eps = static_cast<float>(std::max(std_eps, 1e-12));
  RowStandardization s;
  s.row_mean.assign(row_maf.size(), 0.0f);
  s.row_inv_sd.assign(row_maf.size(), 0.0f);
  for (size_t r = 0; r < row_maf.size(); ++r) {
    const float maf = row_maf[r];
    if (!std::isfinite(maf)) continue;  // no variance: decodes to zeros
    // Out-of-range frequencies are clamped instead of rejected. For example, maf 0.7 becomes p =
    // 0.5, giving mean 1.0, variance 0.5 and inverse sd about 1.414.
    const float p = maf < 0.0f ? 0.0f : (maf > 0.5f ? 0.5f : maf);
    s.row_mean[r] = 2.0f * p;
    float var = 2.0f * p * (1.0f - p);
    if (var < 0.0f) var = 0.0f;
    // The comparison is strict, so a monomorphic row (p = 0, variance 0) stays at inverse sd 0 and
    // is not counted. For example, p = 0.1 gives mean 0.2, variance 0.18, inverse sd about 2.357,
    // and n_effective goes up by one.
    if (var > eps) {
      s.row_inv_sd[r] = 1.0f / std::sqrt(var);
      ++s.n_effective;
    }
  }
  return s;
}

void decode_standardized_packed_block_f32(const StandardizedRows& rows, const SampleSelection& samples,
                                          uint64_t row_start, std::span<float> out,
                                          const bedmath::PackedByteCodeTable& byte_codes, const Parallel* pool) {
  // With no selected samples the call returns before the length check. Even a non-empty `out` is
  // then left untouched without failing.
  const uint64_t s = samples.size();
  if (s == 0) return;
  // The multiple check runs before any write, so a bad length never leaves a half-filled block.
  if (out.size() % s != 0) fail("decode_standardized_packed_block_f32: output length mismatch");
  if (out.empty()) return;
  KP_CHECK(samples.n_source == rows.n_samples, "sample selection of another row width");
  bedmath::StandardizedBlockContext ctx;
  ctx.first_position = row_start;
  ctx.row_list = rows.kept_rows;
  ctx.packed = rows.packed.data();
  ctx.packed_len = rows.packed.size();
  ctx.bytes_per_row = rows.bytes_per_row;
  ctx.row_mean = rows.row_mean;
  ctx.row_inv_sd = rows.row_inv_sd;
  ctx.row_flip = rows.row_flip;
  ctx.whole_row = samples.whole;
  ctx.n_samples = rows.n_samples;
  ctx.byte_codes = &byte_codes;
  // A whole selection passes no index list, so the row decoder reads each packed row straight
  // through. Otherwise it goes through samples.indices, in their order and with their repeats.
  ctx.selection = samples.whole ? nullptr : &samples;
  // This is the number of rows to decode. For example, 12 floats with s = 4 give 3 rows: used rows
  // row_start to row_start + 2.
  const uint64_t n_out = out.size() / s;
  // Row i writes only floats i*s to i*s+s-1. The parallel tasks therefore never share output
  // memory, and the result does not depend on scheduling.
  auto one = [&](uint64_t i) { bedmath::decode_standardized_row_f32(ctx, i, out.subspan(i * s, s)); };
  if (!pool) {
    for (uint64_t i = 0; i < n_out; ++i) one(i);
    return;
  }
  pool->run([&] {
    // A grain of 1 lets TBB split the range down to single rows, which balances the load when rows
    // cost different amounts.
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_out, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) one(i);
    });
  });
}

void decode_raw_block_f64(std::span<const uint8_t> packed, uint64_t bytes_per_row, uint64_t n_samples,
                          std::span<const bool> row_flip, std::span<const float> row_maf,
                          const SampleSelection& samples, const bedmath::PackedByteCodeTable& byte_codes,
                          uint64_t row_start, uint64_t row_end, uint64_t t, std::span<double> out,
                          const Parallel* pool) {
  // An empty row range returns before every check, so t = 0 is accepted there.
  if (row_start >= row_end) return;
  const uint64_t count = row_end - row_start;
  // The overflow test comes before the product. With t = 0 and a non-empty range the product is 0
  // and passes the size test, and the KP_CHECK that follows then rejects it.
  if (t != 0 && count > UINT64_MAX / t) fail("decode_raw_block_f64: out_block too small");
  if (t * count > out.size()) fail("decode_raw_block_f64: out_block too small");
  KP_CHECK(t > 0, "raw decode with an empty output row");
  // Each output row receives `width` values at stride t. When t exceeds width, positions width to
  // t-1 of each row are left as they were.
  const uint64_t width = samples.whole ? n_samples : samples.size();
  KP_CHECK(width <= t, "raw decode row stride below the row width");
  bedmath::RawBlockContext ctx;
  ctx.first_position = row_start;
  ctx.packed = packed.data();
  ctx.packed_len = packed.size();
  ctx.bytes_per_row = bytes_per_row;
  ctx.row_flip = row_flip;
  ctx.row_maf = row_maf;
  ctx.n_samples = n_samples;
  ctx.byte_codes = &byte_codes;
  ctx.selection = samples.whole ? nullptr : &samples;
  // Without a pool, parallel_for runs in whatever TBB arena the caller is in, not serially.
  auto rows = [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      // Row index i is relative to row_start (ctx.first_position), and so is the output slot i*t.
      for (uint64_t i = r.begin(); i != r.end(); ++i) bedmath::decode_raw_row_f64(ctx, i, out.subspan(i * t, width));
    });
  };
  if (pool)
    pool->run(rows);
  else
    rows();
}

}  // namespace kp::gs
