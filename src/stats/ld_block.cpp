// r² matrices of the markers in position ranges of a PLINK fileset.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "core/common.hpp"
#include "core/host.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "io/text/text.hpp"
#include "math/bedmath.hpp"
#include "math/blas.hpp"
#include "math/ld.hpp"
#include "stats/ld.hpp"
#include "stats/ld_files.hpp"

namespace kp::ld {

// ---------------------------------------------------------------- fileset text

std::string ld_plink_prefix(std::string_view bfile) { return gf::plink_prefix_from_path(bfile); }

// Strips a leading "chr" in any letter case (the `| 0x20` folds an ASCII capital to lower case),
// so "Chr1", "CHR1" and "1" all give the key "1"; a name shorter than three characters is kept
// whole.
std::string ld_chrom_key(std::string_view chrom) {
  if (chrom.size() >= 3 && (chrom[0] | 0x20) == 'c' && (chrom[1] | 0x20) == 'h' && (chrom[2] | 0x20) == 'r')
    chrom.remove_prefix(3);
  return std::string(chrom);
}

// Returns the chromosome (first field) and position (fourth field) of one BIM line. Every failure
// message starts with path:line, and it fails on a blank line, fewer than four fields, or a POS
// that does not parse as an integer.
BimRow ld_parse_bim_row(std::string_view line, uint64_t line_number, const std::string& path) {
  auto at = [&] { return path + ":" + std::to_string(line_number) + ": "; };
  const std::string_view t = text::trim(line);
  if (t.empty()) fail(at() + "empty BIM row");
  // The first four fields; ASCII lines are split here, others by the shared
  // splitter (which knows the other Unicode white space).
  std::string_view f[4];
  size_t found = 0;
  bool ascii = true;
  // One byte at 0x80 or above sends the whole line to the shared splitter.
  for (unsigned char c : t) ascii &= c < 0x80;
  if (ascii) {
    // ASCII white space: the space and 0x09 to 0x0D (tab, line feed, vertical tab, form feed,
    // carriage return).
    auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    const size_t n = t.size();
    // Stops after the fourth field, so later columns are never scanned; "1 rs1 0 12345 A G" gives
    // {"1", "rs1", "0", "12345"}.
    for (size_t i = 0; i < n && found < 4;) {
      while (i < n && space(static_cast<unsigned char>(t[i]))) ++i;
      if (i == n) break;
      const size_t start = i;
      while (i < n && !space(static_cast<unsigned char>(t[i]))) ++i;
      f[found++] = t.substr(start, i - start);
    }
  } else {
    std::vector<std::string_view> fields;
    gf::split_whitespace(t, fields);
    for (; found < 4 && found < fields.size(); ++found) f[found] = fields[found];
  }
  if (found < 4) fail(at() + "malformed BIM row (need >=4 columns)");
  std::optional<int64_t> pos = text::parse_i64(f[3]);
  if (!pos) fail(at() + "invalid POS column '" + std::string(f[3]) + "'");
  return BimRow{std::string(f[0]), *pos};
}

// ---------------------------------------------------------------- shared steps

namespace {

constexpr size_t kBedReadBuffer = 8192;

// Saturates at UINT64_MAX on overflow, so a later size comparison or allocation fails instead of
// working with a wrapped, small product.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// packed must hold exactly m rows of bytes_per_row bytes; because the product saturates, an
// overflowing m can never match a real span size.
void check_packed_length(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row) {
  const uint64_t expected = sat_mul(m, bytes_per_row);
  if (packed.size() != expected)
    fail("packed row length mismatch: got " + std::to_string(packed.size()) + ", expected " +
         std::to_string(expected));
}

// m == 0: empty; m == 1: [1.0].
std::optional<OwnedArray<float>> trivial_matrix(uint64_t m) {
  if (m > 1) return std::nullopt;
  OwnedArray<float> out = OwnedArray<float>::uninit({static_cast<int64_t>(m)});
  if (m == 1) out[0] = 1.0f;
  return out;
}

// Calls f(i) for each i in [0, n) on the current TBB pool; calls for distinct i may run at once,
// so f must touch only data owned by row i.
template <class F>
void parallel_rows(uint64_t n, F&& f) {
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// An r² value as stored: 0 when not finite, else clamped to [0, 1].
float stored_r2(double v) { return std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1.0)) : 0.0f; }

// Square tiles of the matrices, so that transposed accesses stay in cache.
constexpr size_t kTile = 64;

// The lower triangle of the row-major m x m matrix from its upper triangle,
// tile by tile on the current pool.
void mirror_upper(float* a, size_t m) {
  // One task per band of 64 rows. A task writes only the strictly lower cells of its own band and
  // reads only upper cells, so no two tasks write the same cell and no read sees a value written
  // in this pass.
  const size_t tiles = (m + kTile - 1) / kTile;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t bi = r.begin(); bi != r.end(); ++bi) {
      const size_t i0 = bi * kTile, i1 = std::min(m, i0 + kTile);
      for (size_t j0 = 0; j0 < i1; j0 += kTile) {
        const size_t j1 = std::min(j0 + kTile, i1);
        for (size_t j = j0; j < j1; ++j)
          for (size_t i = std::max(i0, j + 1); i < i1; ++i) a[i * m + j] = a[j * m + i];
      }
    }
  });
}

}  // namespace

// ---------------------------------------------------------------- reading rows

std::vector<uint8_t> ld_read_selected_bed_rows(const std::string& prefix, uint64_t n_samples, uint64_t n_bim_rows,
                                               const std::vector<uint64_t>& rows) {
  // rows must be ascending, free of duplicates and below n_bim_rows. The .bed file is walked once
  // and rows[copied] is matched against each index in turn, so an index that is out of order or
  // repeated is never matched and ends in the truncation failure.
  std::vector<uint8_t> block;
  if (rows.empty()) return block;
  // Four samples per byte, rounded up; 10 samples take 3 bytes.
  const uint64_t bytes_per_row = (n_samples + 3) / 4;
  BedRowReader bed(prefix + ".bed", kBedReadBuffer);
  block.resize(sat_mul(rows.size(), bytes_per_row));
  std::vector<uint8_t> skip(bytes_per_row);
  size_t copied = 0;
  for (uint64_t j = 0; j < n_bim_rows && copied < rows.size(); ++j) {
    const bool wanted = rows[copied] == j;
    // Unwanted rows are still read, into the scratch row, so that the reader moves past them.
    bed.read_row(wanted ? block.data() + copied * bytes_per_row : skip.data(), bytes_per_row, j + 1);
    if (wanted) ++copied;
  }
  // The loop stops as soon as every selected row is copied, so this fires only when the file runs
  // out first.
  if (copied < rows.size())
    fail(bed.path() + ": selected rows truncated: got " + std::to_string(copied) + ", expected " +
         std::to_string(rows.size()));
  return block;
}

// ---------------------------------------------------------------- product path

OwnedArray<float> ld_r2_product(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                uint64_t n_samples, uint64_t threads) {
  // m of 0 or 1 returns before any input check.
  if (auto t = trivial_matrix(m)) return std::move(*t);
  check_packed_length(packed, m, bytes_per_row);
  if (n_samples == 0) fail("n_samples must be > 0");
  // The BLAS call takes int sizes.
  if (m > static_cast<uint64_t>(INT_MAX) || n_samples > static_cast<uint64_t>(INT_MAX))
    fail("matrix dimensions exceed the BLAS integer range");
  // A thread count of 0 means every available processor.
  const uint64_t resolved = threads ? threads : available_processors();
  const Parallel par(resolved);
  const size_t n = static_cast<size_t>(n_samples), mm = static_cast<size_t>(m);

  // X: one centred row per marker, missing calls at the row mean.
  OwnedArray<float> x = OwnedArray<float>::uninit({static_cast<int64_t>(mm * n)});
  const LdByteStatsTable& table = ld_byte_stats_table();
  par.run([&] {
    parallel_rows(m, [&](uint64_t i) {
      std::span<const uint8_t> row = packed.subspan(i * bytes_per_row, bytes_per_row);
      const float mu = static_cast<float>(ld_row_stats(row, n_samples).mean);
      // Slot 1 gets 0, the centred mean; the other slots are the dosages 0, 1 and 2 minus the row
      // mean.
      const bedmath::CodeValueTableF32 values = {0.0f - mu, 0.0f, 1.0f - mu, 2.0f - mu};
      bedmath::decode_packed_row_lut_f32(row, n_samples, table.codes, values, x.span().subspan(i * n, n));
    });
  });

  // C = X X^T, upper triangle, column-major; entry (i, j), i <= j, at i + j m.
  // Row-major, that is the lower triangle, so the result is built in place:
  // (j, i) is read and rewritten, (i, j) lies in the part the product leaves alone.
  OwnedArray<float> c = OwnedArray<float>::uninit({static_cast<int64_t>(mm * mm)});
  par.run([&] { parallel_rows(m, [&](uint64_t j) { std::memset(c.data() + j * mm, 0, mm * sizeof(float)); }); });
  {
    math::ScopedBlasThreads blas_threads(std::min<uint64_t>(resolved, INT_MAX));
    math::ssyrk_upper_col_major_trans(static_cast<int>(m), static_cast<int>(n), x.span(), static_cast<int>(n),
                                      c.span(), static_cast<int>(m), 0.0f);
  }
  // X is released before normalisation, so only C and the diagonal stay alive from here on.
  x = OwnedArray<float>();

  // The diagonal of C is the sum of squares of each centred row; it is floored at 0 against
  // rounding.
  std::vector<float> d(mm);
  for (size_t i = 0; i < mm; ++i) d[i] = std::max(c[i + i * mm], 0.0f);
  // Tile by tile: (i, j), i < j, is read at i + j m (row-major (j, i)) and
  // stored there and at i m + j.
  float* out = c.data();
  // Each task owns a band of rows i and writes the cells (i, j) and (j, i) for j > i. Two tasks
  // never share an i, so their writes never overlap.
  const size_t tiles = (mm + kTile - 1) / kTile;
  par.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t bi = r.begin(); bi != r.end(); ++bi) {
        const size_t i0 = bi * kTile, i1 = std::min(mm, i0 + kTile);
        for (size_t i = i0; i < i1; ++i) out[i * mm + i] = 1.0f;
        for (size_t j0 = i0; j0 < mm; j0 += kTile) {
          const size_t j1 = std::min(mm, j0 + kTile);
          for (size_t j = j0; j < j1; ++j) {
            for (size_t i = i0; i < std::min(i1, j); ++i) {
              // r² = C_ij² / (d_i d_j); with C_ij = 3, d_i = 4 and d_j = 9, s = 6, q = 0.5 and v =
              // 0.25.
              const float s = std::sqrt(d[i] * d[j]);
              float v = 0.0f;
              // A constant row has d near 0; such pairs store 0 instead of dividing by it.
              if (s > 1e-20f) {
                const float q = out[i + j * mm] / s;
                v = q * q;
              }
              // A square is never negative, so only NaN, infinity and rounding above 1 need
              // handling.
              if (!std::isfinite(v)) v = 0.0f;
              if (v > 1.0f) v = 1.0f;
              out[i + j * mm] = v;
              out[i * mm + j] = v;
            }
          }
        }
      }
    });
  });
  return c;
}

// ---------------------------------------------------------------- bit-plane path

OwnedArray<float> ld_r2_bitplane(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                 uint64_t n_samples, uint64_t threads) {
  if (auto t = trivial_matrix(m)) return std::move(*t);
  check_packed_length(packed, m, bytes_per_row);
  if (n_samples == 0) fail("n_samples must be > 0");
  // threads goes to Parallel unchanged; the product path resolves 0 to the processor count first.
  const Parallel par(threads);
  const size_t mm = static_cast<size_t>(m);

  std::vector<LdRowStats> stats(mm);
  LdPlaneSet planes;
  PlaneBuffer both, called;
  par.run([&] {
    parallel_rows(m, [&](uint64_t i) { stats[i] = ld_row_stats(packed.subspan(i * bytes_per_row, bytes_per_row), n_samples); });
  });
  planes = ld_decode_row_bitplanes(packed, mm, bytes_per_row, n_samples, par);
  const size_t w = planes.words;
  both = PlaneBuffer(mm * w);
  called = PlaneBuffer(mm * w);
  // Each row gets its both and called planes of w words, at offset i * w, for the
  // pairwise-complete rule.
  par.run([&] { parallel_rows(m, [&](uint64_t i) { ld_derive_both_called(planes, i, both.data(), called.data()); }); });

  OwnedArray<float> out = OwnedArray<float>::uninit({static_cast<int64_t>(mm * mm)});
  float* r2 = out.data();
  const double n = static_cast<double>(n_samples);
  par.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, mm, 1), [&](const tbb::blocked_range<size_t>& r) {
      // Each range has its own tally and product buffer, so tasks share only data that is read,
      // plus their own output rows.
      ProductTally tally;
      std::vector<uint64_t> products(mm);
      for (size_t i = r.begin(); i != r.end(); ++i) {
        float* row = r2 + i * mm;
        row[i] = 1.0f;
        const LdRowStats& a = stats[i];
        size_t j = i + 1;
        // Only j > i is filled here; the lower triangle comes from mirror_upper after the loop.
        while (j < mm) {
          const LdRowStats& b = stats[j];
          if (!a.has_missing && !b.has_missing) {
            // A run of rows without missing calls: one kernel run.
            size_t end = j + 1;
            while (end < mm && !stats[end].has_missing) ++end;
            // One kernel call gives the dosage products of row i with rows j to end - 1; the
            // complete-row rule needs only those products and the two rows' stats.
            ld_dosage_products(planes, i, j, end - j, products.data(), tally);
            for (size_t k = j; k < end; ++k)
              row[k] = stored_r2(ld_r2_complete(static_cast<double>(products[k - j]), a, stats[k], n));
            j = end;
            continue;
          }
          // A row with missing calls takes the pairwise-complete rule over the samples called in
          // both rows; no result becomes NaN and is stored as 0.
          std::optional<double> p = ld_r2_pairwise_complete(planes.hi_row(i), both.data() + i * w,
                                                            called.data() + i * w, planes.hi_row(j),
                                                            both.data() + j * w, called.data() + j * w, w);
          row[j] = stored_r2(p ? *p : std::nan(""));
          ++j;
        }
      }
    });
    // Runs after parallel_for has returned, so every upper cell is written before it is mirrored.
    mirror_upper(r2, mm);
  });
  return out;
}

// ---------------------------------------------------------------- path choice

OwnedArray<float> ld_r2_matrix(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                               uint64_t n_samples, uint64_t threads) {
  // "packed" or "bitwise", in any case, forces the bit-plane path; any other value falls through
  // to the normal order.
  if (std::optional<std::string> k = env_value("KP_LD_R2_KERNEL")) {
    const std::string v = text::ascii_lower(*k);
    if (v == "packed" || v == "bitwise") return ld_r2_bitplane(packed, m, bytes_per_row, n_samples, threads);
  }
  // The product path runs first. An Error or bad_alloc from it is kept and the bit-plane path is
  // tried; if that path throws an Error, a single failure reports both messages. Other exception
  // types propagate.
  std::string product_error;
  try {
    return ld_r2_product(packed, m, bytes_per_row, n_samples, threads);
  } catch (const Error& e) {
    product_error = e.what();
  } catch (const std::bad_alloc&) {
    product_error = "memory allocation failed";
  }
  try {
    return ld_r2_bitplane(packed, m, bytes_per_row, n_samples, threads);
  } catch (const Error& e) {
    fail("LD BLAS path failed: " + product_error + "; bitwise fallback failed: " + e.what());
  }
}

// ---------------------------------------------------------------- the entry body

namespace {

struct Interval {
  int64_t lo, hi;
};

}  // namespace

LdBlockResult ld_block_r2_run(const LdBlockArgs& in) {
  const std::string prefix = ld_plink_prefix(in.bfile);
  if (prefix.empty()) fail("bfile must not be empty");
  // The three range lists run in parallel: range i is chrom_ranges[i] from start_bp[i] to
  // end_bp[i].
  const size_t nr = in.chrom_ranges.size();
  if (in.start_bp.size() != nr || in.end_bp.size() != nr)
    fail("bimrange length mismatch: chrom_ranges=" + std::to_string(nr) + ", start_bp=" +
         std::to_string(in.start_bp.size()) + ", end_bp=" + std::to_string(in.end_bp.size()));
  if (nr == 0) fail("bimrange list must not be empty");
  std::map<std::string, std::vector<Interval>> ranges;
  for (size_t i = 0; i < nr; ++i) {
    int64_t lo = in.start_bp[i], hi = in.end_bp[i];
    if (lo < 0 || hi < 0)
      fail("bimrange[" + std::to_string(i) + "] start/end must be >= 0, got (" + std::to_string(lo) + ", " +
           std::to_string(hi) + ")");
    // Bounds are inclusive and may come reversed: (500, 100) becomes [100, 500].
    if (hi < lo) std::swap(lo, hi);
    // Keyed by ld_chrom_key, so a "chr1" range matches a BIM row whose chromosome is "1".
    ranges[ld_chrom_key(in.chrom_ranges[i])].push_back({lo, hi});
  }
  if (in.selected_chrom.has_value() != in.selected_pos.has_value())
    fail("selected_chrom and selected_pos must be provided together");
  // When a selection is given, a row must also match one (chromosome key, position) pair of it
  // exactly.
  std::optional<std::set<std::pair<std::string, int64_t>>> selected;
  if (in.selected_chrom) {
    if (in.selected_chrom->size() != in.selected_pos->size())
      fail("selected_chrom/selected_pos length mismatch: " + std::to_string(in.selected_chrom->size()) + " vs " +
           std::to_string(in.selected_pos->size()));
    selected.emplace();
    for (size_t i = 0; i < in.selected_chrom->size(); ++i)
      selected->emplace(ld_chrom_key((*in.selected_chrom)[i]), (*in.selected_pos)[i]);
  }

  LdBlockResult res;
  std::vector<uint64_t> rows;
  uint64_t n_bim_rows = 0;
  {
    BimLines bim(prefix + ".bim");
    std::string line;
    while (bim.next(line)) {
      BimRow r = ld_parse_bim_row(line, bim.line_number(), bim.path());
      // Counts every BIM row, kept or not, because it is the row's index in the .bed file.
      const uint64_t index = n_bim_rows++;
      std::string key = ld_chrom_key(r.chrom);
      auto it = ranges.find(key);
      if (it == ranges.end()) continue;
      const bool inside = std::any_of(it->second.begin(), it->second.end(),
                                      [&](const Interval& v) { return v.lo <= r.pos && r.pos <= v.hi; });
      if (!inside || (selected && !selected->count({key, r.pos}))) continue;
      rows.push_back(index);
      res.chrom.push_back(std::move(key));
      res.pos.push_back(r.pos);
    }
    // An empty BIM fails even though no range could match.
    if (n_bim_rows == 0) fail("no variant rows in " + bim.path());
  }
  res.m = rows.size();
  // When no row is kept, an empty matrix with m = 0 is returned without reading .fam or .bed.
  if (rows.empty()) {
    res.r2 = OwnedArray<float>::uninit({0});
    return res;
  }
  const uint64_t n = gf::read_fam_sample_ids(prefix).size();
  if (n == 0) fail("empty PLINK input (no samples in .fam)");
  const uint64_t bytes_per_row = (n + 3) / 4;
  {
    HostReleased released;
    std::vector<uint8_t> block = ld_read_selected_bed_rows(prefix, n, n_bim_rows, rows);
    // rows is ascending because rows were pushed in BIM order, as ld_read_selected_bed_rows
    // requires.
    res.r2 = ld_r2_matrix(block, rows.size(), bytes_per_row, n, in.threads);
  }
  return res;
}

// ---------------------------------------------------------------- kernel statistics

std::tuple<std::string, bool, bool, bool, uint64_t, uint64_t, uint64_t, uint64_t, double> packed_prune_kernel_stats(
    const KernelStatsArgs& in) {
  PruneKernelStats s = prune_kernel_stats(in.reset);
  // The third field is always false and the seventh always 0; the others come from
  // prune_kernel_stats, which is given the reset flag.
  return {s.name, s.avx2_available, false, s.force_scalar, s.calls, s.avx2_calls, 0, s.scalar_calls, s.avx2_ratio};
}

}  // namespace kp::ld
