// Row flip masks and row decoding for selected samples. Each output row is one
// task of a parallel loop (never split between threads); tasks write only
// their own rows.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cmath>

#include "io/gfreader/gfreader.hpp"
#include "stats/packed/packed_common.hpp"

namespace kp::packed {

namespace {

using namespace detail;

// Runs per_row(i) for each i in [0, n) through tbb::parallel_for with a grain of one, so every
// output row is its own task; per_row runs concurrently and must write only what belongs to index
// i.
template <class F>
void parallel_rows(uint64_t n, F&& per_row) {
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) per_row(i);
  });
}

}  // namespace

// Counts the codes of each row and flags it when the second allele's count over twice the called
// count exceeds one half. Example: 10 samples with 2 missing, 3 heterozygous and 3 homozygous
// second-allele calls give called 8 and alt 9, and 9/16 = 0.5625 is above one half, so the result
// is true. A row with no called sample gives false without dividing by zero.
OwnedArray<bool> row_flip_mask_run(ArrayRef<uint8_t, 2> packed, uint64_t n_samples) {
  // check_n_samples rejects zero and any count that does not fit the width before check_width
  // compares against the exact row length.
  check_n_samples(n_samples, packed);
  check_width(packed, n_samples);
  const Contig<uint8_t, 2> pk(packed);
  const uint64_t m = static_cast<uint64_t>(pk.dim(0));
  OwnedArray<bool> out = OwnedArray<bool>::uninit({static_cast<int64_t>(m)});
  parallel_rows(m, [&](uint64_t r) {
    const gf::BedCodeCounts c = gf::count_bed_row_codes(pk.row(static_cast<int64_t>(r)), n_samples);
    const uint64_t called = n_samples - c.n_missing;
    const uint64_t alt = c.n_het + 2 * c.n_hom_alt;
    out[r] = called > 0 && static_cast<double>(alt) / (2.0 * static_cast<double>(called)) > 0.5;
  });
  return out;
}

// Decodes the listed rows for the selection into row i of an R x k float32 array, one task per
// output row. The per-row arrays are read as spans, so strided row_flip or row_maf fail here.
OwnedArray<float> decode_rows_run(const DecodeRowsArgs& args) {
  const PackedArgs& g = args;
  const auto& row_indices = args.row_indices;
  const auto& sample_indices = args.sample_indices;
  check_n_samples(g.n_samples, g.packed);
  check_width(g.packed, g.n_samples);
  std::span<const bool> flip = g.row_flip.span();  // TypeError when strided
  std::span<const float> maf = g.row_maf.span();
  const uint64_t m = static_cast<uint64_t>(g.packed.shape[0]);
  check_length("row_flip", flip.size(), m);
  check_length("row_maf", maf.size(), m);
  const std::vector<uint64_t> rows = checked_indices(row_indices, m, "row_indices");
  const SampleSelection sel = sample_selection_from_array(sample_indices, g.n_samples, "sample_indices");
  const Contig<uint8_t, 2> pk(g.packed);
  const uint64_t R = rows.size(), k = sel.size();
  (void)checked_size(R, k);
  OwnedArray<float> out = OwnedArray<float>::zeros({static_cast<int64_t>(R), static_cast<int64_t>(k)});
  parallel_rows(R, [&](uint64_t i) {
    const uint64_t r = rows[i];
    // Missing calls decode to q: a maf of 0.15 gives 0.3.
    float q = 2.0f * maf[r];
    if (!(q >= 0.0f)) q = 0.0f;  // below 0 or NaN
    bedmath::decode_selected_row_f32(pk.row(static_cast<int64_t>(r)), sel, bedmath::dosage_table_f32(flip[r], q),
                                     std::span<float>(out.data() + i * k, k));
  });
  return out;
}

// Decodes every packed row rather than a chosen list. row_flip and row_maf go through Contig, so
// strided arrays are accepted. The missing value 2 * maf is not clamped, and an empty index list
// fails.
DecodeStats decode_stats_run(const DecodeStatsArgs& args) {
  const PackedArgs& g = args;
  const auto& sample_indices = args.sample_indices;
  const auto& threads = args.threads;
  check_n_samples(g.n_samples, g.packed);
  check_width(g.packed, g.n_samples);
  const uint64_t m = static_cast<uint64_t>(g.packed.shape[0]);
  const Contig<bool, 1> flip(g.row_flip);
  const Contig<float, 1> maf(g.row_maf);
  check_length("row_flip", flip.size(), m);
  check_length("row_maf", maf.size(), m);
  const std::vector<uint64_t> samples = checked_indices(sample_indices, g.n_samples, "sample_indices");
  if (samples.empty()) fail("sample_indices must not be empty");
  const Contig<uint8_t, 2> pk(g.packed);
  // parallel_rows runs inside par.run below, so the rows go to the pool that `threads` selects.
  Parallel par(threads);

  const uint64_t k = samples.size();
  (void)checked_size(m, k);
  DecodeStats out{OwnedArray<double>::zeros({static_cast<int64_t>(m), static_cast<int64_t>(k)}),
                  OwnedArray<double>::zeros({static_cast<int64_t>(m)}),
                  OwnedArray<double>::zeros({static_cast<int64_t>(m)})};
  par.run([&] {
    parallel_rows(m, [&](uint64_t r) {
      const bedmath::CodeValueTableF64 table =
          bedmath::dosage_table_f64(flip[r], 2.0 * static_cast<double>(maf[r]));
      // Decoded and summed in one pass: the two sums are chains of
      // dependent adds, which the decode work fills.
      const uint8_t* row = pk.row(static_cast<int64_t>(r)).data();
      double* dst = out.x.data() + r * k;
      double s = 0.0, sq = 0.0;
      for (uint64_t j = 0; j < k; ++j) {
        // packed_code takes the 2-bit code of sample samples[j] from the row, and the table turns
        // that code into its dosage under the row's flip and missing value.
        const double v = table[bedmath::packed_code(row, samples[j])];
        dst[j] = v;
        s += v;
        sq += v * v;
      }
      out.row_sum[r] = s;
      out.row_sumsq[r] = sq;
    });
  });
  return out;
}

}  // namespace kp::packed
