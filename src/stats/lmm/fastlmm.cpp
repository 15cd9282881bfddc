/*
 * Validates the low-rank FaST-LMM inputs and runs three entries: a Brent search over log10(lambda)
 * for the null fit, a per-marker REML test on raw marker chunks that are recoded and projected
 * here, and a fixed-ratio test on markers the caller already projected. Each entry checks bounds
 * and sizes in a fixed order, then builds FastLmmSplitData from row-major views or copies. The
 * chunk entries split the markers into TBB ranges inside the call's Parallel pool. Each range owns
 * its scratch and buffers, and every marker's result goes to the row of its own index.
 */
#include "stats/lmm/fastlmm.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "math/lmm/fastlmm.hpp"
#include "math/lmm/lmm.hpp"

namespace kp::lmm {
namespace {

// Markers projected together by one work item.
constexpr size_t kProjectRows = 36;
// The last block is padded up to a multiple of kRowMultiple before projection. Because 36 is such
// a multiple, the padded count never exceeds kProjectRows, so buffers sized for kProjectRows rows
// always hold it.
static_assert(kProjectRows % FastLmmProjection::kRowMultiple == 0);

// The markers of blocks [begin, end) of a chunk, recoded and projected a
// block at a time as the lanes ask for them.
class ChunkBlocks final : public FastLmmMarkerSource {
 public:
  // The buffers are sized once for a full block: g_ holds the recoded rows at n_stride, u1g_ and
  // u2g_ hold their projections at k_stride and n_stride. With pos_ == rows_ == 0, the first
  // next() loads block `begin`.
  ChunkBlocks(const FastLmmProjection& proj, const float* snp, size_t n, size_t m, GeneticModel model, size_t begin,
              size_t end)
      : proj_(proj), snp_(snp), n_(n), m_(m), model_(model), blk_(begin), end_(end),
        g_(kProjectRows * proj.n_stride()), u1g_(kProjectRows * proj.k_stride()), u2g_(kProjectRows * proj.n_stride()) {}

  // Hands out one marker per call and loads the next block of the range once the current one is
  // used up. It returns false when blk_ reaches end_. The pointers view rows of the shared
  // buffers, so they are only good until the next load.
  bool next(size_t& index, const float*& u1g, const float*& u2g) override {
    if (pos_ == rows_) {
      if (blk_ == end_) return false;
      load(blk_++);
    }
    index = r0_ + pos_;
    u1g = u1g_.data() + pos_ * proj_.k_stride();
    u2g = u2g_.data() + pos_ * proj_.n_stride();
    ++pos_;
    return true;
  }

 private:
  // The last block may be short. For example, m = 100 gives blocks of 36, 36 and 28 rows; block 2
  // has r0_ = 72 and rows_ = min(36, 28) = 28, and is projected with its row count rounded up to a
  // multiple of kRowMultiple.
  void load(size_t blk) {
    const size_t np = proj_.n_stride();
    r0_ = blk * kProjectRows;
    rows_ = std::min(kProjectRows, m_ - r0_);
    pos_ = 0;
    // Zeroing first keeps the padding rows, and the columns past n in each n_stride row, at zero
    // instead of leftovers from the previous block.
    std::fill(g_.begin(), g_.end(), 0.0f);
    for (size_t b = 0; b < rows_; ++b) {
      const float* src = snp_ + (r0_ + b) * n_;
      float* dst = g_.data() + b * np;
      for (size_t j = 0; j < n_; ++j) dst[j] = recode_dosage(model_, src[j]);
    }
    constexpr size_t kMult = FastLmmProjection::kRowMultiple;
    proj_.project(g_.data(), (rows_ + kMult - 1) / kMult * kMult, u1g_.data(), u2g_.data());
  }

  const FastLmmProjection& proj_;
  const float* snp_;
  size_t n_, m_;
  GeneticModel model_;
  size_t blk_, end_;
  std::vector<float> g_, u1g_, u2g_;
  size_t r0_ = 0, rows_ = 0, pos_ = 0;
};

// NaN bounds are refused as well.
void check_bounds(double low, double high) {
  if (!(low < high)) fail("low must be < high");
}

// k == n is accepted; only more eigenpairs than samples fails.
void check_components(size_t k, size_t n) {
  if (k > n)
    fail("more eigenpairs than samples: k=" + std::to_string(k) + " eigenvalues in s, n=" + std::to_string(n) +
         " samples in u2ty");
}

// The size checks both REML entries share, in their order: "empty s" to
// "u2tx rows must equal len(u2ty)".
struct Sizes {
  size_t k, n, p;
};
Sizes check_split_sizes(const ArrayRef<double, 1>& s, const ArrayRef<double, 2>& u1tx, const ArrayRef<double, 2>& u2tx,
                        const ArrayRef<double, 1>& u1ty, const ArrayRef<double, 1>& u2ty) {
  const size_t k = static_cast<size_t>(s.dim(0));
  const size_t n = static_cast<size_t>(u2ty.dim(0));
  const size_t p = static_cast<size_t>(u1tx.dim(1));
  if (k == 0) fail("empty s");
  if (static_cast<size_t>(u1tx.dim(0)) != k) fail("u1tx rows must equal len(s)");
  if (static_cast<size_t>(u1ty.dim(0)) != k) fail("u1ty len must equal len(s)");
  if (p == 0) fail("u1tx must have at least 1 column");
  if (static_cast<size_t>(u2tx.dim(1)) != p) fail("u1tx and u2tx must have same column count");
  if (static_cast<size_t>(u2tx.dim(0)) != n) fail("u2tx rows must equal len(u2ty)");
  return {k, n, p};
}

// The inputs in row-major order (copied when the caller's are not).
struct SplitInputs {
  // The Contig members own any row-major copy, so the pointers that data() hands to
  // FastLmmSplitData::build point into storage this object keeps alive.
  Contig<double, 1> s, u1ty, u2ty;
  Contig<double, 2> u1tx, u2tx;
  SplitInputs(const ArrayRef<double, 1>& s_, const ArrayRef<double, 2>& u1tx_, const ArrayRef<double, 2>& u2tx_,
              const ArrayRef<double, 1>& u1ty_, const ArrayRef<double, 1>& u2ty_)
      : s(s_), u1ty(u1ty_), u2ty(u2ty_), u1tx(u1tx_), u2tx(u2tx_) {}
  FastLmmSplitData data(const Sizes& z) const {
    return FastLmmSplitData::build(s.data(), u1tx.data(), u2tx.data(), u1ty.data(), u2ty.data(), z.k, z.n, z.p);
  }
};

}  // namespace

std::tuple<double, double, double> fastlmm_reml_null_f32(const FastLmmRemlNullArgs& a) {
  check_bounds(a.low, a.high);
  (void)parse_genetic_model(a.model);
  const Sizes z = check_split_sizes(a.s, a.u1tx, a.u2tx, a.u1ty, a.u2ty);
  check_components(z.k, z.n);
  // The null fit needs n > p; the per-marker tests, which add the marker as a column, need n > p +
  // 1.
  if (z.n <= z.p) fail("n must be > p");
  const SplitInputs in(a.s, a.u1tx, a.u2tx, a.u1ty, a.u2ty);
  const FastLmmSplitData data = in.data(z);
  FastLmmScratch scratch;
  const FastLmmNullFit fit = brent_fastlmm_log10_lambda(data, scratch, a.low, a.high, a.tol, a.max_iter);
  if (fit.valid_points == 0)
    fail("FaST-LMM REML null fit: no variance ratio in [low, high] could be evaluated (a trait without variation "
         "or eigenvalues with s_i + lambda <= 0)");
  // fit.x is the optimum on the log10 scale, so lambda = 10^x; the REML log-likelihood is returned
  // as -fit.cost.
  return {std::pow(10.0, fit.x), fit.ml, -fit.cost};
}

OwnedArray<double> fastlmm_reml_chunk_f32(const FastLmmRemlChunkArgs& a) {
  check_bounds(a.low, a.high);
  const GeneticModel model = parse_genetic_model(a.model);
  const Sizes z = check_split_sizes(a.s, a.u1tx, a.u2tx, a.u1ty, a.u2ty);
  // u1t is the (k, n) matrix the projection multiplies each recoded marker row by.
  if (static_cast<size_t>(a.u1t.dim(0)) != z.k || static_cast<size_t>(a.u1t.dim(1)) != z.n)
    fail("u1t must have shape (k, n) where k=len(s), n=len(u2ty)");
  if (static_cast<size_t>(a.snp_chunk.dim(1)) != z.n) fail("snp_chunk must have shape (m, n) where n=len(u2ty)");
  check_components(z.k, z.n);
  if (!(z.n > z.p + 1)) fail("n must be > p+1");
  const size_t m = static_cast<size_t>(a.snp_chunk.dim(0));
  OwnedArray<double> out =
      OwnedArray<double>::zeros({static_cast<int64_t>(m), a.nullml ? 4 : 3});
  const Parallel par = Parallel::per_call(a.threads);

  const SplitInputs in(a.s, a.u1tx, a.u2tx, a.u1ty, a.u2ty);
  const FastLmmSplitData data = in.data(z);
  const Contig<float, 2> snp(a.snp_chunk);
  const Contig<float, 2> u1t(a.u1t);
  const FastLmmProjection proj(u1t.data(), z.k, z.n);
  const FastLmmRemlSettings st{a.low, a.high, a.tol, a.max_iter, a.nullml};
  const size_t cols = a.nullml ? 4 : 3;
  // Rounds up to whole blocks: m = 100 gives 3 blocks, m = 0 gives none and leaves every output
  // row at zero.
  const size_t blocks = (m + kProjectRows - 1) / kProjectRows;
  std::vector<FastLmmSnpResult> results(m);
  par.run([&] {
    // Grain 1 lets a range be a single block. Each range builds its own ChunkBlocks and scratch,
    // so no buffers are shared between tasks; results is indexed by the chunk row that ChunkBlocks
    // reports.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
      ChunkBlocks src(proj, snp.data(), z.n, m, model, range.begin(), range.end());
      FastLmmSnpScratch scratch;
      fastlmm_reml_snps(data, src, st, scratch, results.data());
    });
  });
  double* res = out.data();
  // Row i of out starts at i * cols; plrt is written only when nullml is given, which is also when
  // out has 4 columns.
  for (size_t i = 0; i < m; ++i) {
    const FastLmmSnpResult& r = results[i];
    double* row = res + i * cols;
    row[0] = r.beta;
    row[1] = r.se;
    row[2] = r.p;
    if (cols == 4) row[3] = r.plrt;
  }
  return out;
}

OwnedArray<double> fastlmm_assoc_chunk_f32(const FastLmmAssocChunkArgs& a) {
  // Takes s, u1ty and u2ty as spans and reads the 2-D arrays through their raw data pointers, with
  // no copies, which is why those must be C-ordered.
  const std::span<const double> s = a.s.span();
  const std::span<const double> u1ty = a.u1ty.span();
  const std::span<const double> u2ty = a.u2ty.span();
  const size_t k = s.size(), n = u2ty.size(), p = static_cast<size_t>(a.u1tx.dim(1));
  if (k == 0) fail("empty s");
  if (static_cast<size_t>(a.u1tx.dim(0)) != k) fail("u1tx rows must equal len(s)");
  if (u1ty.size() != k) fail("u1ty len must equal len(s)");
  if (static_cast<size_t>(a.u2tx.dim(1)) != p) fail("u1tx/u2tx must have same column count");
  if (static_cast<size_t>(a.u2tx.dim(0)) != n) fail("u2ty len must equal u2tx rows");
  if (static_cast<size_t>(a.u1tsnp_chunk.dim(1)) != k) fail("u1tsnp_chunk must be (m, k)");
  if (static_cast<size_t>(a.u2tsnp_chunk.dim(1)) != n) fail("u2tsnp_chunk must be (m, n)");
  if (a.u1tsnp_chunk.dim(0) != a.u2tsnp_chunk.dim(0)) fail("u1tsnp_chunk and u2tsnp_chunk must have same row count");
  check_components(k, n);
  if (n <= p + 1) fail("n must be > p+1");
  if (!a.u1tx.is_c_contiguous()) fail("u1tx must be contiguous (C-order)");
  if (!a.u2tx.is_c_contiguous()) fail("u2tx must be contiguous (C-order)");
  if (!a.u1tsnp_chunk.is_c_contiguous()) fail("u1tsnp_chunk must be contiguous (C-order)");
  if (!a.u2tsnp_chunk.is_c_contiguous()) fail("u2tsnp_chunk must be contiguous (C-order)");
  // For example, log10_lbd = 400 overflows to infinity and is refused; a NaN log10_lbd fails the
  // same check.
  const double lambda = std::pow(10.0, a.log10_lbd);
  if (!(std::isfinite(lambda) && lambda > 0.0)) fail("invalid log10_lbd");
  // Every s[i] + lambda must be positive, so later divisions by it have a positive denominator.
  for (size_t i = 0; i < k; ++i)
    if (s[i] + lambda <= 0.0) fail("non-positive s[i]+lbd");
  const size_t m = static_cast<size_t>(a.u1tsnp_chunk.dim(0));
  OwnedArray<double> out = OwnedArray<double>::zeros({static_cast<int64_t>(m), a.nullml ? 4 : 3});
  const Parallel par(a.threads);

  const FastLmmSplitData data =
      FastLmmSplitData::build(s.data(), a.u1tx.data, a.u2tx.data, u1ty.data(), u2ty.data(), k, n, p);
  // The null-model terms depend only on lambda, so they are built once and shared by every marker.
  const FastLmmFixedTerms fixed = FastLmmFixedTerms::build(data, lambda);
  const size_t cols = a.nullml ? 4 : 3;
  const float* q = a.u1tsnp_chunk.data;
  const float* h = a.u2tsnp_chunk.data;
  double* res = out.data();
  par.run([&] {
    // Marker i reads row i of each projected chunk (offsets i * k and i * n) and writes its own
    // output row at i * cols, so ranges never overlap.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, m), [&](const tbb::blocked_range<size_t>& range) {
      FastLmmAssocScratch scratch;
      for (size_t i = range.begin(); i < range.end(); ++i)
        fastlmm_assoc_snp_kernel(data, fixed, q + i * k, h + i * n, a.nullml, scratch, res + i * cols);
    });
  });
  return out;
}

}  // namespace kp::lmm
