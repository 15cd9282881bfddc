// Signed feature hashing of packed rows, the hashed relationship matrices and
// the hashed ZtZ statistics. Every retained row goes to one bucket with one
// sign (a hash of its row number and the seed); a bucket's feature for a
// sample is the signed sum of the sample's values over the bucket's rows, in
// ascending row order, float32. Each bucket is one task, so the features do
// not depend on the thread count. Block loops, progress and the Ctrl+C check
// (after every block) run on the calling thread.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <climits>
#include <cmath>

#include "math/blas.hpp"
#include "stats/packed/packed_common.hpp"

namespace kp::packed {

namespace {

using bedmath::CodeValueTableF32;
using namespace detail;

// signed_hash_run handles 64 buckets per block between progress and Ctrl+C checks;
// signed_hash_kernels_run takes its block size from bucket_block instead.
constexpr uint64_t kHashBucketBlock = 64;  // buckets per block of bed_packed_signed_hash_f32
constexpr const char* kNoRowsLeft = "No SNPs left after signed hashing filters; relax min_maf/max_missing.";

// The checked matrix arrays of a signed-hash call.
struct HashInputs {
  Contig<uint8_t, 2> packed;
  Contig<bool, 1> flip;
  Contig<float, 1> maf;
  // A copy of row_missing made element by element, so a strided array is accepted; when empty,
  // rows are not filtered on missingness.
  std::optional<std::vector<float>> missing;
  uint64_t rows() const { return static_cast<uint64_t>(packed.dim(0)); }
  std::span<const uint8_t> row(uint64_t r) const { return packed.row(static_cast<int64_t>(r)); }
};

// Checks shared by the three functions, in their order: n_samples, n_buckets,
// min_maf, max_missing, width, row_flip / row_maf / row_missing lengths.
HashInputs hash_inputs(const PackedArgs& g, const HashSettings& h) {
  // The order of these checks fixes which message a call with several bad arguments gets.
  check_n_samples(g.n_samples, g.packed);
  if (h.n_buckets == 0) fail("n_buckets must be > 0");
  if (!std::isfinite(h.min_maf) || h.min_maf < 0.0f || h.min_maf > 0.5f)
    fail("min_maf must be finite and in [0, 0.5]");
  if (!std::isfinite(h.max_missing) || h.max_missing < 0.0f || h.max_missing > 1.0f)
    fail("max_missing must be finite and in [0, 1]");
  check_packed_group(g.packed, g.n_samples, g.row_flip, g.row_maf);
  const uint64_t m = static_cast<uint64_t>(g.packed.shape[0]);
  std::optional<std::vector<float>> missing;
  if (h.row_missing) {
    const ArrayRef<float, 1>& a = *h.row_missing;
    missing.emplace(static_cast<size_t>(a.shape[0]));
    for (int64_t i = 0; i < a.shape[0]; ++i) (*missing)[static_cast<size_t>(i)] = a(i);
    // The length is compared only after the copy, so the copy is sized from the argument itself.
    check_length("row_missing", missing->size(), m);
  }
  return HashInputs{Contig<uint8_t, 2>(g.packed), Contig<bool, 1>(g.row_flip), Contig<float, 1>(g.row_maf),
                    std::move(missing)};
}

// Turns checked, contiguous indices into a SampleSelection over n_samples.
SampleSelection selection_of(ArrayRef<int64_t, 1> a, uint64_t n_samples, const char* name) {
  return make_sample_selection(checked_indices(a, n_samples, name), n_samples);
}

// Retained rows grouped by bucket (ascending rows within a bucket, stored
// one after another: bucket b owns rows[offset[b] .. offset[b+1])), with each
// row's sign.
struct Buckets {
  // offset has n_buckets + 1 entries; after fill_buckets, offset[b] is where bucket b's rows start
  // in `rows`.
  std::vector<uint64_t> offset;
  std::vector<uint64_t> rows;
  std::vector<float> sign;  // by matrix row; 0 for dropped rows
  uint64_t retained = 0;
  // count(b0, b1) is the number of retained rows in buckets [b0, b1), which the bodies use as
  // their progress count.
  uint64_t count(uint64_t b) const { return offset[b + 1] - offset[b]; }
  uint64_t count(uint64_t b0, uint64_t b1) const { return offset[b1] - offset[b0]; }
};

// The negated comparisons make NaN fail each test. With standardize, 2p(1 - p) must exceed 1e-12,
// so a row with maf 0 is dropped even when min_maf is 0.
bool row_retained(const HashInputs& in, const HashSettings& h, uint64_t r) {
  const float p = in.maf[r];
  if (!std::isfinite(p) || !(p <= 0.5f) || !(p >= h.min_maf)) return false;
  if (in.missing) {
    const float miss = (*in.missing)[r];
    if (!std::isfinite(miss) || !(miss <= h.max_missing)) return false;
  }
  if (h.standardize) {
    const float v = (p + p) * (1.0f - p);
    if (!std::isfinite(v) || !(v > 1e-12f)) return false;
  }
  return true;
}

// The filter and the hash in one sequential pass over the rows; fails when
// no row is retained.
Buckets fill_buckets(const HashInputs& in, const HashSettings& h) {
  const uint64_t m = in.rows();
  Buckets bk;
  bk.sign.assign(m, 0.0f);
  std::vector<uint64_t> kept, bucket_of;
  // checked_size with 1 raises std::bad_alloc for a bucket count above INT64_MAX/8, which also
  // keeps the + 1 from wrapping.
  bk.offset.assign(checked_size(h.n_buckets, 1) + 1, 0);
  for (uint64_t r = 0; r < m; ++r) {
    if (!row_retained(in, h, r)) continue;
    const BucketSign bs = signed_hash_bucket_sign(r, h.seed, h.n_buckets);
    kept.push_back(r);
    bucket_of.push_back(bs.bucket);
    bk.sign[r] = bs.sign;
    // offset[b + 1] first holds bucket b's row count.
    ++bk.offset[bs.bucket + 1];
  }
  bk.retained = kept.size();
  if (bk.retained == 0) fail(kNoRowsLeft);
  // A prefix sum turns counts into start offsets. Example: counts 2, 0, 1 give offsets 0, 2, 2, 3.
  for (uint64_t b = 0; b < h.n_buckets; ++b) bk.offset[b + 1] += bk.offset[b];
  bk.rows.resize(kept.size());
  std::vector<uint64_t> next(bk.offset.begin(), bk.offset.end() - 1);
  // next[b] is bucket b's write cursor. kept is in ascending row order, so each bucket's rows stay
  // ascending.
  for (size_t i = 0; i < kept.size(); ++i) bk.rows[next[bucket_of[i]]++] = kept[i];
  return bk;
}

// The signed value of each code of row r (value times sign, float32).
CodeValueTableF32 signed_row_table(const HashInputs& in, bool standardize, float sign, uint64_t r) {
  const float maf = in.maf[r];
  const float p = maf < 0.0f ? 0.0f : (maf > 0.5f ? 0.5f : maf);
  const float mu = 2.0f * p;
  CodeValueTableF32 v = bedmath::dosage_table_f32(in.flip[r], mu);
  if (standardize) {
    const float sd = std::sqrt(std::max((1.0f - p) * mu, 1e-12f));
    for (float& x : v) x = (x - mu) / sd;
  }
  return {v[0] * sign, v[1] * sign, v[2] * sign, v[3] * sign};
}

// Adds bucket b's rows into acc for the selection positions [first, first+acc.size()).
void bucket_row(const HashInputs& in, const HashSettings& h, const Buckets& bk, uint64_t b, const SampleSelection& sel,
                size_t first, std::span<float> acc) {
  // Adds the bucket's rows in ascending order into float32 sums. first shifts the window within
  // the selection, so signed_hash_ztz_run can fill one sample block at a time.
  for (uint64_t i = bk.offset[b]; i < bk.offset[b + 1]; ++i) {
    const uint64_t r = bk.rows[i];
    bedmath::accumulate_selected_row_f32(in.row(r), sel, first, signed_row_table(in, h.standardize, bk.sign[r], r),
                                         acc);
  }
}

// Runs per_bucket over [b0, b1) inside par.run, one task per bucket; each task writes only its
// bucket's slice, so results do not depend on the thread count.
template <class F>
void parallel_buckets(const Parallel& par, uint64_t b0, uint64_t b1, F&& per_bucket) {
  par.run([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(b0, b1, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t b = r.begin(); b != r.end(); ++b) per_bucket(b);
    });
  });
}

// After every block: the Ctrl+C check (so that a long run between report
// points still stops promptly); at a report point also the callback, when
// one was given.
void after_block(Progress& progress, bool report_point, uint64_t done) {
  // Runs after every block, even one that is not a report point.
  check_interrupt();
  if (report_point) progress.call(done);
}

// (a + a^T) / 2 elementwise in float32 for the n x n row-major matrix,
// widened to float64.
OwnedArray<double> symmetrised_f64(const std::vector<float>& a, uint64_t n) {
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(n), static_cast<int64_t>(n)});
  for (uint64_t i = 0; i < n; ++i) {
    out[i * n + i] = static_cast<double>(a[i * n + i]);
    for (uint64_t j = i + 1; j < n; ++j) {
      // The two float32 values are averaged before widening, so the output is exactly symmetric.
      const float v = (a[i * n + j] + a[j * n + i]) * 0.5f;
      out[i * n + j] = static_cast<double>(v);
      out[j * n + i] = static_cast<double>(v);
    }
  }
  return out;
}

// Fails with the caller's runtime message on wrap. checked_size also limits a size to INT64_MAX/8,
// but fails with std::bad_alloc instead.
uint64_t overflow_checked(uint64_t a, uint64_t b, const char* message) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) fail(message);
  return out;
}

}  // namespace

// Checks the inputs, builds the buckets, fills Z one block of buckets at a time, then divides Z by
// the root mean squared column norm.
SignedHash signed_hash_run(const SignedHashArgs& args) {
  const PackedArgs& g = args;
  const HashSettings& h = args;
  const auto& sample_indices = args.sample_indices;
  HashInputs in = hash_inputs(g, h);
  const SampleSelection sel = sample_indices ? selection_of(*sample_indices, g.n_samples, "sample_indices")
                                             : whole_sample_selection(g.n_samples);
  if (sel.size() == 0) fail("sample_indices must not be empty");
  const uint64_t k = sel.size();
  // The overflow check comes before fill_buckets, so an oversized output fails with this message
  // before any failure for having no rows left.
  const uint64_t z_size = overflow_checked(h.n_buckets, k, "hashed output size overflow");
  Parallel par(h.threads);

  Buckets bk = fill_buckets(in, h);
  (void)checked_size(z_size, 1);
  OwnedArray<float> z = OwnedArray<float>::zeros({static_cast<int64_t>(h.n_buckets), static_cast<int64_t>(k)});
  // By default progress is reported about every 1/200 of the retained rows: 1000 retained rows
  // give 5.
  const uint64_t every = h.progress_every > 0 ? h.progress_every : std::max<uint64_t>(1, bk.retained / 200);
  Progress progress(h.progress_callback, 0, bk.retained);
  uint64_t done = 0, last = 0;
  for (uint64_t b0 = 0; b0 < h.n_buckets; b0 += kHashBucketBlock) {
    const uint64_t b1 = std::min(h.n_buckets, b0 + kHashBucketBlock);
    parallel_buckets(par, b0, b1, [&](uint64_t b) {
      bucket_row(in, h, bk, b, sel, 0, std::span<float>(z.data() + b * k, k));
    });
    done += bk.count(b0, b1);
    // saturating_add keeps a huge `every` from wrapping. Example: every 5 and last 0, and a block
    // covering 64 rows reaches done 64, so progress is reported and last becomes 64.
    const bool report_point = done == bk.retained || done >= saturating_add(last, every);
    if (report_point) last = done;
    after_block(progress, report_point, done);
  }

  // Mean squared column norm: per position, the float64 sum of its squared
  // values over the buckets, then the positions in order.
  constexpr uint64_t kTile = 1024;
  double total = 0.0;
  std::vector<double> inner(kTile);
  // Positions are taken in tiles of 1024, so inner holds one float64 sum per position of the tile.
  for (uint64_t j0 = 0; j0 < k; j0 += kTile) {
    const uint64_t nj = std::min(kTile, k - j0);
    std::fill(inner.begin(), inner.begin() + static_cast<ptrdiff_t>(nj), 0.0);
    for (uint64_t b = 0; b < h.n_buckets; ++b) {
      const float* zr = z.data() + b * k + j0;
      for (uint64_t j = 0; j < nj; ++j) {
        const double v = static_cast<double>(zr[j]);
        inner[j] += v * v;
      }
    }
    for (uint64_t j = 0; j < nj; ++j) total += inner[j];
  }
  // Example: total 200 over k 50 gives sqrt(4) = 2, and halving every entry leaves a mean squared
  // column norm of 1. A zero or non-finite scale leaves Z unchanged and reports 1.
  float scale = static_cast<float>(std::sqrt(total / static_cast<double>(k)));
  if (std::isfinite(scale) && scale > 0.0f) {
    const float inv = 1.0f / scale;
    for (uint64_t i = 0; i < z.size(); ++i) z[i] *= inv;
  } else {
    scale = 1.0f;
  }
  return SignedHash{std::move(z), scale, bk.retained};
}

// For each block of buckets, builds the train and test features and centres both on the training
// mean of each bucket. It sums the training variances into V and adds the block's products into
// the float32 matrices, which are finally divided by V.
HashKernels signed_hash_kernels_run(const HashKernelsArgs& args) {
  const PackedArgs& g = args;
  const HashSettings& h = args;
  const auto& train_sample_indices = args.train_sample_indices;
  const auto& test_sample_indices = args.test_sample_indices;
  const auto& bucket_block = args.bucket_block;
  HashInputs in = hash_inputs(g, h);
  const SampleSelection train = selection_of(train_sample_indices, g.n_samples, "train_sample_indices");
  if (train.size() == 0) fail("train_sample_indices must not be empty");
  // With no test indices the test selection is empty, so ns is 0 and test_train_grm has shape (0,
  // nt).
  SampleSelection test = make_sample_selection({}, g.n_samples);
  if (test_sample_indices) test = selection_of(*test_sample_indices, g.n_samples, "test_sample_indices");
  Parallel par(h.threads);

  Buckets bk = fill_buckets(in, h);
  const uint64_t nt = train.size(), ns = test.size();
  const uint64_t train_size = overflow_checked(nt, nt, "train_grm allocation overflow");
  const uint64_t test_size = overflow_checked(ns, nt, "test_train_grm allocation overflow");
  std::vector<float> train_grm(checked_size(train_size, 1), 0.0f);
  std::vector<float> test_grm(checked_size(test_size, 1), 0.0f);

  // A bucket_block of 0 is treated as 1.
  const uint64_t B = std::max<uint64_t>(bucket_block, 1);
  const float nt32 = static_cast<float>(nt);
  const uint64_t every = h.progress_every > 0 ? h.progress_every : std::max<uint64_t>(1, bk.retained / 200);
  Progress progress(h.progress_callback, 0, bk.retained);
  uint64_t done = 0, last = 0;
  double V = 0.0;
  for (uint64_t b0 = 0; b0 < h.n_buckets; b0 += B) {
    // The end is computed as b0 plus the remaining count, so b0 + B is never formed and cannot
    // wrap.
    const uint64_t b1 = b0 + std::min(B, h.n_buckets - b0);
    const uint64_t bk_n = b1 - b0;
    std::vector<float> tb(checked_size(overflow_checked(bk_n, nt, "train block allocation overflow"), 1), 0.0f);
    std::vector<float> var(bk_n, 0.0f);
    std::vector<float> sb;
    if (ns > 0) sb.assign(checked_size(overflow_checked(bk_n, ns, "test block allocation overflow"), 1), 0.0f);
    parallel_buckets(par, b0, b1, [&](uint64_t b) {
      const uint64_t lb = b - b0;
      std::span<float> trow(tb.data() + lb * nt, nt);
      bucket_row(in, h, bk, b, train, 0, trow);
      std::span<float> srow;
      if (ns > 0) {
        srow = std::span<float>(sb.data() + lb * ns, ns);
        bucket_row(in, h, bk, b, test, 0, srow);
      }
      float sum = 0.0f;
      for (float v : trow) sum += v;
      const float mean = sum / nt32;
      float sq = 0.0f;
      for (float& v : trow) {
        v -= mean;
        sq += v * v;
      }
      // This is the population variance (divided by nt) of the bucket's centred training features.
      var[lb] = sq / nt32;
      // Test features are centred on the training mean. srow is empty when there are no test
      // samples, so this loop does nothing.
      for (float& v : srow) v -= mean;
    });
    double block_var = 0.0;
    // Bucket variances are summed in float64 in bucket order on the calling thread, so V does not
    // depend on the thread count.
    for (float v : var) block_var += static_cast<double>(v);
    par.run([&] {
      gram_accumulate_f32(tb, nt, tb, nt, bk_n, train_grm, true);
      if (ns > 0) gram_accumulate_f32(sb, ns, tb, nt, bk_n, test_grm, false);
    });
    done += bk.count(b0, b1);
    const bool report_point = done == bk.retained || done >= saturating_add(last, every);
    if (report_point) last = done;
    after_block(progress, report_point, done);
    V += block_var;
  }
  // V is zero when every bucket's feature is constant across the training samples; this check runs
  // only after all blocks are done.
  if (!(std::isfinite(V) && V > 0.0)) fail("Invalid hashed GBLUP denominator (sum(var)<=0).");
  // The product filled the upper triangle; each lower element is the same
  // sum in the same order, so it is the mirror image.
  for (uint64_t i = 0; i < nt; ++i)
    for (uint64_t j = i + 1; j < nt; ++j) train_grm[j * nt + i] = train_grm[i * nt + j];
  // Both matrices are divided by the same summed variance, in float32.
  const float scale = static_cast<float>(1.0 / V);
  for (float& v : train_grm) v *= scale;
  for (float& v : test_grm) v *= scale;

  HashKernels out;
  // After the mirror both halves are equal, so symmetrising only widens the values to float64.
  out.train_grm = symmetrised_f64(train_grm, nt);
  out.test_train_grm = OwnedArray<double>::uninit({static_cast<int64_t>(ns), static_cast<int64_t>(nt)});
  for (uint64_t i = 0; i < test_size; ++i) out.test_train_grm[i] = static_cast<double>(test_grm[i]);
  out.retained = bk.retained;
  return out;
}

// Walks the training samples in blocks of L. For each block it builds all nb bucket features, adds
// their sums, squares and products with y in float64, and adds their Gram product into the float32
// ztz. Everything is then scaled by the root-mean-square feature length.
HashZtz signed_hash_ztz_run(const HashZtzArgs& args) {
  const PackedArgs& g = args;
  const HashSettings& h = args;
  const auto& train_sample_indices = args.train_sample_indices;
  const auto& y_train = args.y_train;
  const auto& sample_block = args.sample_block;
  HashInputs in = hash_inputs(g, h);
  const SampleSelection train = selection_of(train_sample_indices, g.n_samples, "train_sample_indices");
  if (train.size() == 0) fail("train_sample_indices must not be empty");
  const uint64_t nt = train.size();
  const Contig<double, 1> y(y_train);
  check_length("y_train", y.size(), nt);
  // The product below takes int dimensions, so the bucket count must fit in an int.
  if (h.n_buckets > static_cast<uint64_t>(INT_MAX))
    fail("n_buckets must be at most " + std::to_string(INT_MAX) + " for the hashed ZtZ product");
  Parallel par(h.threads);

  Buckets bk = fill_buckets(in, h);
  const uint64_t nb = h.n_buckets;
  std::vector<float> ztz(checked_size(nb, nb), 0.0f);
  std::vector<double> z_sum(nb, 0.0), z_sq(nb, 0.0), zty(nb, 0.0);
  // The sample block is kept within [1, INT_MAX] so that it fits the product's int dimension.
  const uint64_t L = std::min<uint64_t>(std::max<uint64_t>(sample_block, 1), INT_MAX);
  // Progress counts training samples here; by default every block is a report point.
  const uint64_t every = h.progress_every > 0 ? h.progress_every : L;
  Progress progress(h.progress_callback, 0, nt);
  uint64_t last = 0;
  for (uint64_t s0 = 0; s0 < nt; s0 += L) {
    const uint64_t lp = std::min(L, nt - s0);
    std::vector<float> blk(checked_size(nb, lp), 0.0f);
    parallel_buckets(par, 0, nb, [&](uint64_t b) {
      // first = s0 places the block's lp selection positions at the start of each bucket's slice.
      bucket_row(in, h, bk, b, train, s0, std::span<float>(blk.data() + b * lp, lp));
    });
    for (uint64_t b = 0; b < nb; ++b) {
      double sz = 0.0, szy = 0.0, szz = 0.0;
      const float* zb = blk.data() + b * lp;
      for (uint64_t j = 0; j < lp; ++j) {
        const double zv = static_cast<double>(zb[j]);
        const double yv = y[s0 + j];
        sz += zv;
        szy += zv * yv;
        szz += zv * zv;
      }
      z_sum[b] += sz;
      zty[b] += szy;
      z_sq[b] += szz;
    }
    const int n = static_cast<int>(nb), kk = static_cast<int>(lp);
    // blk is nb x lp row-major, which is the column-major lp x nb matrix with leading dimension
    // lp. Transposing the first operand gives the nb x nb Z^T Z over this block's samples into
    // ztz.
    math::sgemm_col_major(math::kColMajor, math::kTrans, math::kNoTrans, n, n, kk, blk, kk, blk, kk, 1.0f, ztz, n);
    const uint64_t done = s0 + lp;
    // The last block is always a report point; the saturating add keeps s0 + L from wrapping.
    const bool report_point = saturating_add(s0, L) >= nt || done >= saturating_add(last, every);
    after_block(progress, report_point, done);
    if (report_point) last = done;
  }

  double a = 0.0;
  for (double v : z_sq) a += v;
  a /= static_cast<double>(nt);
  // a is the mean over training samples of a feature vector's squared length. Example: squared
  // sums totalling 400 over 100 samples give a = 4 and s = 2, so z_sum and zty are halved and
  // z_sq_sum and ztz are quartered. A zero or non-finite result leaves s at 1.
  double s = std::sqrt(a);
  if (a == 0.0 || !std::isfinite(s)) s = 1.0;
  const double inv = 1.0 / s;
  for (uint64_t b = 0; b < nb; ++b) {
    z_sum[b] *= inv;
    zty[b] *= inv;
    z_sq[b] *= inv * inv;
  }
  const float inv2 = static_cast<float>(inv * inv);
  for (float& v : ztz) v *= inv2;

  HashZtz out;
  // The float32 ztz is averaged with its transpose and widened to float64.
  out.ztz = symmetrised_f64(ztz, nb);
  out.z_sum = OwnedArray<double>::from_vector(z_sum);
  out.z_sq_sum = OwnedArray<double>::from_vector(z_sq);
  out.zty = OwnedArray<double>::from_vector(zty);
  out.scale = s;
  out.retained = bk.retained;
  return out;
}

}  // namespace kp::packed
