// Genotype-by-vector products and cross-relationship times alpha over the
// packed rows. Both walk the rows in blocks: the block's rows are decoded in
// parallel into one float32 buffer (column j of the n_sel x J column-major
// matrix is block row j), then one or two single-precision products run on
// the calling thread, then the Ctrl+C check. Memory: 4 * block * n_sel bytes
// for the block buffer besides inputs and result.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "math/blas.hpp"
#include "stats/packed/packed_common.hpp"

namespace kp::packed {

namespace {

using bedmath::CodeValueTableF32;
using namespace detail;

// Chooses how row_table maps each 2-bit code to a value. Only the mode entry selects Additive or
// Dominance; the other walks use Raw.
enum class Coding { Raw, Additive, Dominance };

// Four values per row, indexed by the 2-bit code (00, 01 missing, 10, 11).
CodeValueTableF32 row_table(Coding coding, bool flip, float maf) {
  switch (coding) {
    case Coding::Raw:
      // Raw hands 2 * maf to the table unclamped. A maf of 0.7 gives 1.4, and a maf outside [0, 1]
      // passes straight through.
      return bedmath::dosage_table_f32(flip, 2.0f * maf);
    case Coding::Additive: {
      // Additive clamps maf to [0, 1] first and keeps NaN as NaN. For example, maf 1.3 gives c = 1
      // and 2.0 for the table, where Raw would give 2.6.
      const float c = std::isnan(maf) ? maf : std::clamp(maf, 0.0f, 1.0f);
      return bedmath::dosage_table_f32(flip, 2.0f * c);
    }
    case Coding::Dominance: {
      const float c = std::isnan(maf) ? maf : std::clamp(maf, 0.0f, 1.0f);
      // Dominance ignores flip. Codes 00 and 11 give 0, code 10 gives 1, and a missing cell gets
      // 2c(1 - c); for c = 0.25 that is 0.375.
      return {0.0f, (2.0f * c) * (1.0f - c), 1.0f, 0.0f};
    }
  }
  // Reached only for a Coding value outside the three enumerators, and the table is then
  // value-initialised.
  return {};
}

// The checked inputs of one walk.
struct Walk {
  // Holds one row of bytes per SNP row, read through row(); flip and maf are indexed by the same
  // row number.
  Contig<uint8_t, 2> packed;
  Contig<bool, 1> flip;
  Contig<float, 1> maf;
  SampleSelection sel;
  // The number of rows decoded per step, already clamped by clamp_block.
  uint64_t block = 1;
  uint64_t rows() const { return static_cast<uint64_t>(packed.dim(0)); }
};

// block = min(max(block_rows, 1), max(m, 1)), kept within the product's
// 32-bit dimensions.
uint64_t clamp_block(uint64_t block_rows, uint64_t m) {
  // For example, block_rows 0 with m 10 gives 1, and block_rows 4096 with m 10 gives 10. m 0 still
  // gives 1, so this factor of the buffer size is never zero.
  uint64_t b = std::min(std::max<uint64_t>(block_rows, 1), std::max<uint64_t>(m, 1));
  // The block count becomes J, an int argument of the single-precision products, so it is capped
  // at INT_MAX.
  return std::min<uint64_t>(b, INT_MAX);
}

void check_product_selection(const SampleSelection& sel) {
  // The selection size becomes the int k or n of the products, so a longer list is refused here
  // instead of being cast.
  if (sel.size() > static_cast<uint64_t>(INT_MAX))
    fail("sample_indices has " + std::to_string(sel.size()) + " entries; the single-precision product takes at most " +
         std::to_string(INT_MAX));
}

// The block walk: decode each block's rows in parallel, run step(s, J, block
// values) on the calling thread, then check for Ctrl+C.
template <class Step>
void packed_row_blocks(const Walk& w, Coding coding, const Parallel& par, Step&& step) {
  const uint64_t m = w.rows();
  const uint64_t n_sel = w.sel.size();
  // One buffer is reused for all blocks and sized for a full block. checked_size throws
  // std::bad_alloc instead of letting block * n_sel wrap.
  std::vector<float> buf(checked_size(w.block, n_sel));
  for (uint64_t s = 0; s < m; s += w.block) {
    // The last block may be short. With m 10000 and block 4096 the steps are s = 0, 4096 and 8192,
    // with J = 4096, 4096 and 1808.
    const uint64_t J = std::min(w.block, m - s);
    par.run([&] {
      // Each j writes only its own n_sel-float slice starting at j * n_sel, so the parallel bodies
      // never write the same floats; the grain size is 1.
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, J, 1), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t j = r.begin(); j != r.end(); ++j) {
          const uint64_t row = s + j;
          bedmath::decode_selected_row_f32(w.packed.row(static_cast<int64_t>(row)), w.sel,
                                           row_table(coding, w.flip[row], w.maf[row]),
                                           std::span<float>(buf.data() + j * n_sel, n_sel));
        }
      });
    });
    // Only the first J * n_sel floats are passed, so a short last block never exposes stale rows
    // left from the previous block.
    step(s, J, std::span<const float>(buf.data(), J * n_sel));
    // Ctrl+C is checked once per block, after that block's step, so an interrupt is seen between
    // blocks.
    check_interrupt();
  }
}

// Checks 1 to 7 shared by the two products (mode aside), in their order.
Walk product_walk(const PackedArgs& g, ArrayRef<int64_t, 1> sample_indices, uint64_t block_rows) {
  check_n_samples(g.n_samples, g.packed);
  check_packed_group(g.packed, g.n_samples, g.row_flip, g.row_maf, {.rows_required = true});
  const uint64_t m = static_cast<uint64_t>(g.packed.shape[0]);
  // Indices are checked against n_samples, and the empty list is refused separately on the next
  // line.
  std::vector<uint64_t> idx = checked_indices(sample_indices, g.n_samples, "sample_indices");
  if (idx.empty()) fail("sample_indices must not be empty");
  return Walk{Contig<uint8_t, 2>(g.packed), Contig<bool, 1>(g.row_flip), Contig<float, 1>(g.row_maf),
              make_sample_selection(std::move(idx), g.n_samples), clamp_block(block_rows, m)};
}

OwnedArray<double> malpha(const PackedArgs& g, ArrayRef<int64_t, 1> sample_indices, ArrayRef<double, 1> alpha,
                          Coding coding, uint64_t block_rows, uint64_t threads) {
  Walk w = product_walk(g, sample_indices, block_rows);
  const uint64_t n_sel = w.sel.size();
  // alpha has one entry per selected sample, in list order, not one per sample of the file.
  if (static_cast<uint64_t>(alpha.shape[0]) != n_sel)
    fail("alpha length mismatch: got " + std::to_string(alpha.shape[0]) + ", expected " + std::to_string(n_sel) +
         " (len(sample_indices))");
  Parallel par(threads);
  check_product_selection(w.sel);
  const Contig<double, 1> alpha64(alpha);
  std::vector<float> alpha32(n_sel);
  // alpha is rounded to float32 once, before the walk, to feed the single-precision product.
  for (uint64_t i = 0; i < n_sel; ++i) alpha32[i] = static_cast<float>(alpha64[i]);

  const uint64_t m = w.rows();
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(m)});
  // Holds one block's results; each step uses only its first J entries.
  std::vector<float> prod(w.block);
  const int k = static_cast<int>(n_sel);
  packed_row_blocks(w, coding, par, [&](uint64_t s, uint64_t J, std::span<const float> blk) {
    std::fill(prod.begin(), prod.begin() + static_cast<ptrdiff_t>(J), 0.0f);
    // blk is n_sel x J column-major with leading dimension k = n_sel. Transposed it is J x n_sel;
    // times alpha32 (n_sel x 1) it gives prod[j], the sum over selected samples of row s+j's
    // decoded value times alpha. Beta 0 overwrites prod.
    math::sgemm_col_major(math::kColMajor, math::kTrans, math::kNoTrans, static_cast<int>(J), 1, k, blk, k, alpha32, k,
                          0.0f, std::span<float>(prod.data(), J), static_cast<int>(J));
    // Each block fills out[s .. s+J-1], so after the walk all m entries are written, widened back
    // to double.
    for (uint64_t j = 0; j < J; ++j) out[s + j] = static_cast<double>(prod[j]);
  });
  return out;
}

// Only ASCII capitals are lowered, so "A", "Add" and "DOMINANCE" are accepted. Raw is never chosen
// here.
Coding parse_mode(const std::string& mode) {
  std::string m = mode;
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (m == "a" || m == "add" || m == "additive") return Coding::Additive;
  if (m == "d" || m == "dom" || m == "dominance") return Coding::Dominance;
  fail("mode must be one of {'a','additive','d','dominance'}");
}

}  // namespace

OwnedArray<double> packed_malpha_run(const MalphaArgs& args) {
  const PackedArgs& g = args;
  const auto& sample_indices = args.sample_indices;
  const auto& alpha = args.alpha;
  const auto& block_rows = args.block_rows;
  const auto& threads = args.threads;
  // The plain entry uses Raw, so each row's maf goes into the table unclamped.
  return malpha(g, sample_indices, alpha, Coding::Raw, block_rows, threads);
}

OwnedArray<double> packed_malpha_mode_run(const MalphaArgs& args) {
  const PackedArgs& g = args;
  const auto& sample_indices = args.sample_indices;
  const auto& alpha = args.alpha;
  const auto& mode = args.mode;
  const auto& block_rows = args.block_rows;
  const auto& threads = args.threads;
  // The mode is parsed before malpha runs any check, so a bad mode fails ahead of any shape or
  // index error.
  const Coding coding = parse_mode(mode);
  return malpha(g, sample_indices, alpha, coding, block_rows, threads);
}

OwnedArray<double> cross_grm_alpha_run(const CrossGrmArgs& args) {
  const PackedArgs& g = args;
  const CrossGrmScalars& sc = args;
  const auto& sample_indices = args.sample_indices;
  const auto& m_alpha = args.m_alpha;
  const auto& m_mean = args.m_mean;
  const auto& block_rows = args.block_rows;
  const auto& threads = args.threads;
  // These checks run in a different order from product_walk: the scalars are tested before the
  // packed group and the index list.
  check_n_samples(g.n_samples, g.packed);
  // The negated form also rejects NaN for m_var_sum, which becomes the divisor below.
  if (!(std::isfinite(sc.m_var_sum) && sc.m_var_sum > 0.0))
    fail("m_var_sum must be finite and > 0 for compact cross-GRM prediction");
  if (!std::isfinite(sc.alpha_sum) || !std::isfinite(sc.mean_sq) || !std::isfinite(sc.mean_malpha))
    fail("alpha_sum/mean_sq/mean_malpha must be finite");
  check_packed_group(g.packed, g.n_samples, g.row_flip, g.row_maf, {.rows_required = true});
  const uint64_t m = static_cast<uint64_t>(g.packed.shape[0]);
  // m_alpha and m_mean have one entry per SNP row (length m), unlike malpha's per-sample alpha.
  check_length("m_alpha", static_cast<uint64_t>(m_alpha.shape[0]), m);
  check_length("m_mean", static_cast<uint64_t>(m_mean.shape[0]), m);
  std::vector<uint64_t> idx = checked_indices(sample_indices, g.n_samples, "sample_indices");
  if (idx.empty()) fail("sample_indices must not be empty");
  Parallel par(threads);
  // This is the same Walk that product_walk builds, with the block clamped against m.
  Walk w{Contig<uint8_t, 2>(g.packed), Contig<bool, 1>(g.row_flip), Contig<float, 1>(g.row_maf),
         make_sample_selection(std::move(idx), g.n_samples), clamp_block(block_rows, m)};
  check_product_selection(w.sel);

  const uint64_t n_sel = w.sel.size();
  const Contig<double, 1> ma(m_alpha), mm(m_mean);
  // Both per-row vectors are rounded to float32 once, and each step reads the J-entry slice at
  // offset s.
  std::vector<float> ma32(m), mm32(m);
  for (uint64_t r = 0; r < m; ++r) {
    ma32[r] = static_cast<float>(ma[r]);
    mm32[r] = static_cast<float>(mm[r]);
  }
  std::vector<double> u(n_sel, 0.0), wsum(n_sel, 0.0);
  std::vector<float> v1(n_sel), v2(n_sel);
  const int n = static_cast<int>(n_sel);
  packed_row_blocks(w, Coding::Raw, par, [&](uint64_t s, uint64_t J, std::span<const float> blk) {
    std::fill(v1.begin(), v1.end(), 0.0f);
    std::fill(v2.begin(), v2.end(), 0.0f);
    const int k = static_cast<int>(J);
    // blk, not transposed, is n_sel x J, so v1[i] is the sum over the block's rows r of value[r,
    // i] * m_alpha[r]. The second call does the same with m_mean into v2.
    math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kNoTrans, n, 1, k, blk, n,
                          std::span<const float>(ma32.data() + s, J), k, 0.0f, v1, n);
    math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kNoTrans, n, 1, k, blk, n,
                          std::span<const float>(mm32.data() + s, J), k, 0.0f, v2, n);
    // The per-block float32 results are summed across blocks in double, so u[i] and wsum[i] end as
    // totals over all m rows.
    for (uint64_t i = 0; i < n_sel; ++i) {
      u[i] += static_cast<double>(v1[i]);
      wsum[i] += static_cast<double>(v2[i]);
    }
  });

  // For example, mean_sq 0.5, alpha_sum 2 and mean_malpha 0.25 give c = 0.75. With u 3, wsum 1 and
  // m_var_sum 2, the sample's value is ((3 - 2) + 0.75) / 2 = 0.875.
  const double c = sc.mean_sq * sc.alpha_sum - sc.mean_malpha;
  const double inv = 1.0 / sc.m_var_sum;
  // The result is a column of n_sel x 1, with one entry per selected sample in list order.
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(n_sel), 1});
  for (uint64_t i = 0; i < n_sel; ++i) out[i] = ((u[i] - wsum[i] * sc.alpha_sum) + c) * inv;
  return out;
}

}  // namespace kp::packed
