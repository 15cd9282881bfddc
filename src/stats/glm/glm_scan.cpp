// Dense and packed fixed-effect scans (to arrays and to a table).
#include "stats/glm/glm_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gwasio/assoc_tsv.hpp"
#include "core/common.hpp"
#include "core/paths.hpp"
#include "stats/glm/glm_scan_util.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::glm {

// ---------------------------------------------------------------- shared helpers

std::span<const double> contiguous_y(ArrayRef<double, 1> y) { return y.span(); }

// Compares both dimensions against q0, so a non-square matrix fails as well as a square one of the
// wrong size.
void check_ixx_shape(ArrayRef<double, 2> ixx, size_t q0) {
  if (static_cast<size_t>(ixx.shape[0]) != q0 || static_cast<size_t>(ixx.shape[1]) != q0)
    fail(ErrKind::Runtime, "ixx must be (q0,q0)");
}

// Requires at least q0 + 2 samples, so n - q0 - 1 is at least 1; for example, q0 = 3 needs n of 5
// or more, and n = 4 fails here.
void check_n_vs_q0(uint64_t n, size_t q0) {
  if (n <= q0 + 1)
    fail(ErrKind::Runtime, "n too small: require n > q0+1, got n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
}

std::vector<double> resolve_ixx(std::optional<ArrayRef<double, 2>> ixx, const std::vector<double>& x_row_major,
                                uint64_t n, size_t q0) {
  // With no ixx given, it is computed from the row-major X by QR; a given ixx is shape-checked and
  // then copied, never recomputed.
  if (!ixx) return glm_ixx_from_x_qr_run(x_row_major, n, q0);
  check_ixx_shape(*ixx, q0);
  return ixx->to_vector();
}

// True on every multiple of `every` and at or past the end, so the last block is reported even
// when total is not a multiple. `every` must be nonzero; packed_scan_blocks makes it at least 1.
// With step 64 and every 100, only block ends such as 1600, plus the final end, qualify.
bool progress_point_due(uint64_t done, uint64_t total, uint64_t every) {
  return done % every == 0 || done >= total;
}

void progress_point(Callable cb, uint64_t done, uint64_t total) {
  // The interrupt check runs before the callback, so a pending interrupt stops the scan at a
  // progress point without reporting that point.
  check_interrupt();
  Progress p(cb, 0, total);
  p.call(done);
}

// ---------------------------------------------------------------- dense

OwnedArray<double> glmf32_run(const DenseScanIn& in, GlmRowLayout layout) {
  const auto& y = in.y;
  const auto& x = in.x;
  const auto& ixx = in.ixx;
  const auto& g = in.g;
  const auto& step = in.step;
  const auto& threads = in.threads;
  std::span<const double> ys = contiguous_y(y);
  const uint64_t n = ys.size();
  // X must have one row per sample, in the order of y.
  if (static_cast<uint64_t>(x.shape[0]) != n) fail(ErrKind::Runtime, "X.n_rows must equal len(y)");
  const size_t q0 = static_cast<size_t>(x.shape[1]);
  check_ixx_shape(ixx, q0);
  // G is markers by samples; only the sample count is checked here, and the marker count m is
  // taken from its first dimension.
  if (static_cast<uint64_t>(g.shape[1]) != n) fail(ErrKind::Runtime, "G must be shape (m, n) for float32 fast path");
  // Shapes are checked before glm_design copies X and ixx into owned vectors.
  check_n_vs_q0(n, q0);
  const GlmDesign d = glm_design(ys, x.to_vector(), ixx.to_vector(), q0);
  const size_t m = static_cast<size_t>(g.shape[0]);
  const size_t width = glm_row_width(layout, q0);
  // Left uninitialised: each row is written only by the marker test that handles that marker.
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(m), static_cast<int64_t>(width)});
  Parallel pool(threads);
  double* res = out.data();
  pool.run([&] {
    for_each_block(m, step, [&](size_t start, size_t end) {
      // strides[0] is added to a float pointer, so it counts elements, not bytes.
      auto row_ptr = [&](size_t r) { return g.data + static_cast<int64_t>(r) * g.strides[0]; };
      // The first callback gets a group start r and its width w for the grouped test; the second
      // gets a single row for the one-marker test.
      parallel_row_groups(
          start, end, q0,
          [&](size_t r, size_t w, GlmScratch& s) {
            // Eight slots cover the widest group, since glm_group_width returns 8 or 4.
            const float* rp[8];
            double* outs[8];
            for (size_t k = 0; k < w; ++k) {
              rp[k] = row_ptr(r + k);
              outs[k] = res + (r + k) * width;
            }
            // strides[1] is passed as the element step between samples, so a non-contiguous sample
            // axis is read correctly, e.g. stride 2 reads r[k][2i].
            glm_marker_test_group_f32(d, w, rp, g.strides[1], s, layout, outs);
          },
          [&](size_t r, GlmScratch& s) { glm_marker_test_f32(d, row_ptr(r), g.strides[1], s, layout, res + r * width); });
    });
  });
  return out;
}

// ---------------------------------------------------------------- QR inverse

OwnedArray<double> glm_ixx_from_x_qr_body(ArrayRef<double, 1> y, ArrayRef<double, 2> x) {
  std::span<const double> ys = contiguous_y(y);
  // y is used only for its length; the inverse depends on X alone.
  if (static_cast<uint64_t>(x.shape[0]) != ys.size())
    fail(ErrKind::Runtime, "x rows must equal len(y): rows=" + std::to_string(x.shape[0]) +
                               ", len(y)=" + std::to_string(ys.size()));
  const size_t q0 = static_cast<size_t>(x.shape[1]);
  std::vector<double> ixx = glm_ixx_from_x_qr_run(x.to_vector(), ys.size(), q0);
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(q0), static_cast<int64_t>(q0)});
  // The copy is guarded because q0 = 0 gives an empty vector and a 0 by 0 result, with nothing to
  // copy.
  if (!ixx.empty()) std::memcpy(out.data(), ixx.data(), ixx.size() * sizeof(double));
  return out;
}

// ---------------------------------------------------------------- packed

bedmath::CodeValueTableF64 glm_packed_dosage_table(bool flip, float maf) {
  // The value passed as miss is twice the frequency: maf 0.1 gives 0.2.
  double miss = 2.0 * static_cast<double>(maf);
  // The negated test also catches NaN, so NaN, zero or a negative maf all give 0.
  if (!(miss > 0.0)) miss = 0.0;
  return bedmath::dosage_table_f64(flip, miss);
}

void glm_packed_marker_test(const GlmDesign& d, const uint8_t* row, const SampleSelection& sel, bool flip, float maf,
                            GlmScratch& s, GlmRowLayout layout, double* out) {
  glm_packed_table_marker_test(d, row, sel, glm_packed_dosage_table(flip, maf).data(), s, layout, out);
}

void glm_packed_table_marker_test(const GlmDesign& d, const uint8_t* row, const SampleSelection& sel,
                                  const double val_in[4], GlmScratch& s, GlmRowLayout layout, double* out) {
  // The four values are copied into a local array, which the per-sample lambdas capture by
  // reference.
  const double val[4] = {val_in[0], val_in[1], val_in[2], val_in[3]};
  // With the whole selection, design sample i is packed sample i; otherwise it is packed sample
  // k[i].
  if (sel.whole) {
    glm_marker_test(d, [row, &val](uint64_t i) { return val[bedmath::packed_code(row, i)]; }, s, layout, out);
  } else {
    const uint64_t* k = sel.indices.data();
    glm_marker_test(d, [row, &val, k](uint64_t i) { return val[bedmath::packed_code(row, k[i])]; }, s, layout, out);
  }
}

namespace {

// Failures from the packed checks are reported as runtime errors.
constexpr ErrKind kGlmKind = ErrKind::Runtime;

void check_selection_length(uint64_t got, uint64_t n) {
  // The selected samples must match y one to one, in count.
  if (got != n)
    fail(ErrKind::Runtime, "sample_indices length mismatch: got " + std::to_string(got) +
                               ", expected len(y)=" + std::to_string(n));
}

// The one marker loop of the packed scans: markers in blocks of `step` (at
// least 1), each block's markers tested in parallel (groups of the design's
// width, then one at a time). Marker i reads row_of(i) and writes its row of
// results at out_of(start, i); after each block, done(start, end) and then
// the progress point run on the calling thread.
template <class RowOf, class OutOf, class Done>
void packed_scan_blocks(Parallel& pool, const GlmDesign& d, uint64_t m, uint64_t step, const SampleSelection& sel,
                        std::span<const bool> flips, std::span<const float> mafs, GlmRowLayout layout,
                        Callable progress, uint64_t progress_every, RowOf row_of, OutOf out_of, Done done) {
  // An unset progress_every reports once per block; step 0 gives every = 1, which keeps the modulo
  // in progress_point_due defined.
  const uint64_t every = progress_every ? progress_every : std::max<uint64_t>(step, 1);
  pool.run([&] {
    for_each_block(m, step, [&](size_t start, size_t end) {
      parallel_row_groups(
          start, end, d.q0,
          [&](size_t i, size_t w, GlmScratch& s) {
            const uint8_t* rp[8];
            bool fl[8];
            float mf[8];
            double* outs[8];
            for (size_t k = 0; k < w; ++k) {
              // flips and mafs are indexed by marker position i, the same index that is passed to
              // row_of and out_of.
              rp[k] = row_of(i + k);
              fl[k] = flips[i + k];
              mf[k] = mafs[i + k];
              outs[k] = out_of(start, i + k);
            }
            glm_packed_marker_test_group(d, w, rp, sel, fl, mf, s, layout, outs);
          },
          [&](size_t i, GlmScratch& s) {
            glm_packed_marker_test(d, row_of(i), sel, flips[i], mafs[i], s, layout, out_of(start, i));
          });
      // done runs before the progress point, so a block's results are handed on before that block
      // is reported as done.
      done(start, end);
      // With no callback, there is neither a progress report nor an interrupt check.
      if (progress && progress_point_due(end, m, every)) progress_point(progress, end, m);
    });
  });
}

}  // namespace

OwnedArray<double> glmf32_packed_run(const PackedScanIn& in, GlmRowLayout layout) {
  const auto& y = in.y;
  const auto& x = in.x;
  const auto& ixx = in.ixx;
  const auto& packed = in.packed;
  const auto& n_samples = in.n_samples;
  const auto& row_flip = in.row_flip;
  const auto& row_maf = in.row_maf;
  const auto& sample_indices = in.sample_indices;
  const auto& step = in.step;
  const auto& threads = in.threads;
  const Callable progress = in.progress_callback;
  const uint64_t progress_every = in.progress_every;
  packed::check_n_samples(n_samples, packed, kGlmKind);
  std::span<const double> ys = contiguous_y(y);
  packed::check_width(packed, n_samples, kGlmKind);
  // flips and mafs must be contiguous spans, one entry per packed row.
  std::span<const bool> flips = row_flip.span();  // TypeError when strided
  std::span<const float> mafs = row_maf.span();
  const uint64_t m = static_cast<uint64_t>(packed.shape[0]);
  packed::check_length("row_flip", flips.size(), m, kGlmKind);
  packed::check_length("row_maf", mafs.size(), m, kGlmKind);
  const SampleSelection sel = sample_selection_from_array(sample_indices, n_samples, "sample_indices");
  const uint64_t n = ys.size();
  // The selection's length must equal len(y), the same rule as in the TSV scan.
  check_selection_length(sel.size(), n);
  if (static_cast<uint64_t>(x.shape[0]) != n) fail(ErrKind::Runtime, "X.n_rows must equal len(y)");
  const size_t q0 = static_cast<size_t>(x.shape[1]);
  check_ixx_shape(ixx, q0);
  check_n_vs_q0(n, q0);
  // Unlike the TSV scan, ixx is required here and is only shape-checked.
  const GlmDesign d = glm_design(ys, x.to_vector(), ixx.to_vector(), q0);
  // Rows are read through a contiguous 2-D view, so each marker is one byte row.
  const Contig<uint8_t, 2> rows(packed);
  auto packed_row = [&](size_t r) { return rows.row(static_cast<int64_t>(r)).data(); };
  const size_t width = glm_row_width(layout, q0);
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(m), static_cast<int64_t>(width)});
  Parallel pool(threads);
  double* res = out.data();
  packed_scan_blocks(
      pool, d, m, step, sel, flips, mafs, layout, progress, progress_every, packed_row,
      [&](size_t, size_t r) { return res + r * width; }, [](size_t, size_t) {});
  return out;
}

uint64_t glmf32_packed_assoc_to_tsv_run(const PackedTsvIn& in) {
  const auto& y = in.y;
  const auto& x = in.x;
  const auto& ixx = in.ixx;
  const auto& packed = in.packed;
  const auto& n_samples = in.n_samples;
  const auto& row_flip = in.row_flip;
  const auto& row_maf = in.row_maf;
  const auto& sample_indices = in.sample_indices;
  const auto& step = in.step;
  const auto& threads = in.threads;
  const auto& chrom = in.chrom;
  const auto& pos = in.pos;
  const auto& allele0 = in.allele0;
  const auto& allele1 = in.allele1;
  const auto& out_tsv = in.out_tsv;
  const auto& row_indices = in.row_indices;
  const Callable progress = in.progress_callback;
  const uint64_t progress_every = in.progress_every;
  // Refuses an out_tsv path that names any of the mapped input files, before anything is read or
  // written.
  refuse_output_over_inputs("out_tsv", out_tsv,
                            InputFiles().mapped(y).mapped(x).mapped(ixx).mapped(packed).mapped(row_flip).mapped(row_maf)
                                .mapped(sample_indices).mapped(row_indices));
  packed::check_n_samples(n_samples, packed, kGlmKind);
  std::span<const double> ys = contiguous_y(y);
  packed::check_width(packed, n_samples, kGlmKind);
  std::span<const bool> flips = row_flip.span();  // TypeError when strided
  std::span<const float> mafs = row_maf.span();
  const uint64_t packed_rows = static_cast<uint64_t>(packed.shape[0]);
  std::optional<std::vector<uint64_t>> row_list;
  // row_indices picks packed rows by position in the list; m becomes the list length, and flips,
  // mafs and the TSV metadata are indexed by list position, not by packed row.
  if (row_indices) row_list = index_list_from_array(row_indices->span(), packed_rows, "row_indices");
  const uint64_t m = row_list ? row_list->size() : packed_rows;
  packed::check_length("row_flip", flips.size(), m, kGlmKind);
  packed::check_length("row_maf", mafs.size(), m, kGlmKind);
  if (chrom.size() != m || pos.size() != m || allele0.size() != m || allele1.size() != m)
    fail(ErrKind::Runtime, "TSV metadata length mismatch: rows=" + std::to_string(m) +
                               ", chrom=" + std::to_string(chrom.size()) + ", pos=" + std::to_string(pos.size()) +
                               ", allele0=" + std::to_string(allele0.size()) +
                               ", allele1=" + std::to_string(allele1.size()));
  const SampleSelection sel = sample_selection_from_array(sample_indices, n_samples, "sample_indices");
  const uint64_t n = ys.size();
  check_selection_length(sel.size(), n);
  if (static_cast<uint64_t>(x.shape[0]) != n) fail(ErrKind::Runtime, "X.n_rows must equal len(y)");
  const size_t q0 = static_cast<size_t>(x.shape[1]);
  check_n_vs_q0(n, q0);
  std::vector<double> xr = x.to_vector();
  // ixx is optional here; when absent it is computed from X by QR before the design is built.
  std::vector<double> ixx_v = resolve_ixx(ixx, xr, n, q0);
  Parallel pool(threads);
  const GlmDesign d = glm_design(ys, std::move(xr), std::move(ixx_v), q0);
  const Contig<uint8_t, 2> rows(packed);

  const uint64_t stepw = std::max<uint64_t>(step, 1);
  // Four doubles per marker for one block: step 1000 with m = 10 gives 40 values, and m = 0 still
  // gives 4. The buffer is reused by every block.
  std::vector<double> res(4 * std::min<uint64_t>(stepw, std::max<uint64_t>(m, 1)));
  // List position i maps to a packed row through row_list when one is given.
  auto packed_row = [&](size_t i) { return rows.row(static_cast<int64_t>(row_list ? (*row_list)[i] : i)).data(); };
  assoc::AssocTsvBlockFormatter formatter;
  assoc::run_assoc_tsv_producer(out_tsv, assoc::AssocTsvHeader::WithPlrt, assoc::kAssocTsvBuffer64M,
                                [&](assoc::AssocTsvWriterHandle& h) {
    packed_scan_blocks(
        pool, d, m, stepw, sel, flips, mafs, GlmRowLayout::SnpWithLrt, progress, progress_every, packed_row,
        [&](size_t start, size_t i) { return res.data() + 4 * (i - start); },
        [&](size_t start, size_t end) {
          // Each block is formatted and sent as one unit once all its markers are done, in block
          // order.
          h.send_block(formatter.format(end - start, [&](std::string& out, size_t k) {
            const size_t i = start + k;
            const double* r = res.data() + 4 * k;
            // The SnpWithLrt row gives three values, passed by value, and a pointer to the fourth;
            // mafs[i] is the input frequency, not a recomputed one.
            assoc::append_assoc_row(out, chrom[i], pos[i], allele0[i], allele1[i], mafs[i], r[0], r[1], r[2], &r[3]);
          }));
        });
  });
  // Returns the number of markers written, which is the selected row count.
  return m;
}

}  // namespace kp::glm
