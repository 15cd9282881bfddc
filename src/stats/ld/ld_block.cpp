// r² matrices of the markers in position ranges of a PLINK fileset.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "core/common.hpp"
#include "core/host.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "core/text/text.hpp"
#include "math/bedmath.hpp"
#include "math/blas.hpp"
#include "math/ld/ld.hpp"
#include "stats/ld/ld.hpp"
#include "stats/ld/ld_files.hpp"

namespace kp::ld {

// ---------------------------------------------------------------- fileset text

std::string ld_plink_prefix(std::string_view bfile) { return gf::plink_prefix_from_path(bfile); }

std::string ld_chrom_key(std::string_view chrom) {
  if (chrom.size() >= 3 && (chrom[0] | 0x20) == 'c' && (chrom[1] | 0x20) == 'h' && (chrom[2] | 0x20) == 'r')
    chrom.remove_prefix(3);
  return std::string(chrom);
}

BimRow ld_parse_bim_row(std::string_view line, uint64_t line_number, const std::string& path) {
  auto at = [&] { return path + ":" + std::to_string(line_number) + ": "; };
  const std::string_view t = text::trim(line);
  if (t.empty()) fail(at() + "empty BIM row");
  // The first four fields; ASCII lines are split here, others by the shared
  // splitter (which knows the other Unicode white space).
  std::string_view f[4];
  size_t found = 0;
  bool ascii = true;
  for (unsigned char c : t) ascii &= c < 0x80;
  if (ascii) {
    auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    const size_t n = t.size();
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

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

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

// Rows per block of the rank-k product: large enough for the BLAS kernels to
// run near their peak on one thread, small enough to spread over the pool.
constexpr size_t kProductBlock = 512;
// Rows per band of the rank-k products that give the diagonal.
constexpr size_t kDiagonalBand = 64;

// The product path's r² of a pair from its cross product c and the two
// clamped diagonal entries, in float32: (c/s)² with s = sqrt(d_i d_j) when
// s > 1e-20, else 0; not finite gives 0, above 1 gives 1.
inline float product_r2(float c, float di, float dj) {
  const float s = std::sqrt(di * dj);
  float v = 0.0f;
  if (s > 1e-20f) {
    const float q = c / s;
    v = q * q;
  }
  if (!std::isfinite(v)) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return v;
}

// product_r2 over a row in place: c[e] becomes product_r2(c[e], di, dj[e]).
// Four lanes at a time (the same correctly rounded operations), then singly.
void product_r2_row(float* c, float di, const float* dj, size_t len) {
  size_t e = 0;
  const __m128 vdi = _mm_set1_ps(di), tiny = _mm_set1_ps(1e-20f), inf = _mm_set1_ps(INFINITY),
               one = _mm_set1_ps(1.0f);
  for (; e + 4 <= len; e += 4) {
    const __m128 s = _mm_sqrt_ps(_mm_mul_ps(vdi, _mm_loadu_ps(dj + e)));
    const __m128 q = _mm_div_ps(_mm_loadu_ps(c + e), s);
    __m128 v = _mm_and_ps(_mm_mul_ps(q, q), _mm_cmpgt_ps(s, tiny));
    v = _mm_and_ps(v, _mm_cmplt_ps(v, inf));  // not finite (NaN or inf) -> 0
    _mm_storeu_ps(c + e, _mm_min_ps(v, one));
  }
  for (; e < len; ++e) c[e] = product_r2(c[e], di, dj[e]);
}

// The lower triangle of the row-major m x m matrix from its upper triangle,
// tile by tile on the current pool.
void mirror_upper(float* a, size_t m) {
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
  std::vector<uint8_t> block;
  if (rows.empty()) return block;
  const uint64_t bytes_per_row = (n_samples + 3) / 4;
  BedRowReader bed(prefix + ".bed", kBedReadBuffer);
  block.resize(sat_mul(rows.size(), bytes_per_row));
  std::vector<uint8_t> skip(bytes_per_row);
  size_t copied = 0;
  for (uint64_t j = 0; j < n_bim_rows && copied < rows.size(); ++j) {
    const bool wanted = rows[copied] == j;
    bed.read_row(wanted ? block.data() + copied * bytes_per_row : skip.data(), bytes_per_row, j + 1);
    if (wanted) ++copied;
  }
  if (copied < rows.size())
    fail(bed.path() + ": selected rows truncated: got " + std::to_string(copied) + ", expected " +
         std::to_string(rows.size()));
  return block;
}

// ---------------------------------------------------------------- product path

OwnedArray<float> ld_r2_product(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                uint64_t n_samples, uint64_t threads) {
  if (auto t = trivial_matrix(m)) return std::move(*t);
  check_packed_length(packed, m, bytes_per_row);
  if (n_samples == 0) fail("n_samples must be > 0");
  if (m > static_cast<uint64_t>(INT_MAX) || n_samples > static_cast<uint64_t>(INT_MAX))
    fail("matrix dimensions exceed the BLAS integer range");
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
      const bedmath::CodeValueTableF32 values = {0.0f - mu, 0.0f, 1.0f - mu, 2.0f - mu};
      bedmath::decode_packed_row_lut_f32(row, n_samples, table.codes, values, x.span().subspan(i * n, n));
    });
  });

  std::vector<float> d(mm);
  OwnedArray<float> out = OwnedArray<float>::uninit({static_cast<int64_t>(mm * mm)});
  if (math::blas_is_portable()) {
    // C = X X^T, upper triangle, column-major; entry (i, j), i <= j, at i + j m.
    // Row-major, that is the lower triangle, so the result is built in place:
    // (j, i) is read and rewritten, (i, j) lies in the part the product leaves alone.
    par.run([&] { parallel_rows(m, [&](uint64_t j) { std::memset(out.data() + j * mm, 0, mm * sizeof(float)); }); });
    math::ssyrk_upper_col_major_trans(static_cast<int>(m), static_cast<int>(n), x.span(), static_cast<int>(n),
                                      out.span(), static_cast<int>(m), 0.0f);
    for (size_t i = 0; i < mm; ++i) d[i] = std::max(out[i + i * mm], 0.0f);
    float* o = out.data();
    const size_t tiles = (mm + kTile - 1) / kTile;
    par.run([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t bi = r.begin(); bi != r.end(); ++bi) {
          const size_t i0 = bi * kTile, i1 = std::min(mm, i0 + kTile);
          for (size_t i = i0; i < i1; ++i) o[i * mm + i] = 1.0f;
          for (size_t j0 = i0; j0 < mm; j0 += kTile) {
            const size_t j1 = std::min(mm, j0 + kTile);
            for (size_t j = j0; j < j1; ++j)
              for (size_t i = i0; i < std::min(i1, j); ++i) {
                const float v = product_r2(o[i + j * mm], d[i], d[j]);
                o[i + j * mm] = v;
                o[i * mm + j] = v;
              }
          }
        }
      });
    });
    return out;
  }

  // OpenBLAS: single-threaded calls on the pool, cut by the sizes alone so
  // that the values do not depend on the thread count. First every d_i, from
  // the diagonal of rank-k products over narrow row bands; then the product
  // in square blocks of about kProductBlock rows (diagonal blocks by the
  // rank-k product, the others by the general product), each turned into r²
  // as soon as it is formed and stored with its mirror image.
  const float* xs = x.data();
  const int ni = static_cast<int>(n);
  auto rows_of = [&](size_t r0, size_t r1) { return std::span<const float>(xs + r0 * n, (r1 - r0) * n); };
  const size_t bands = (mm + kDiagonalBand - 1) / kDiagonalBand;
  const size_t nb = (mm + kProductBlock - 1) / kProductBlock;
  const size_t block = (mm + nb - 1) / nb;
  auto block_start = [&](size_t b) { return std::min(mm, b * block); };
  // Tasks: runs of up to `run` blocks above the diagonal in one block row
  // (one wider product), then the diagonal blocks (half the work), taken in
  // this order by whichever worker is free. Where an entry falls inside a
  // wider product can change its rounding in some BLAS kernels, so the runs
  // follow the sizes alone (enough tasks for about eight workers), never the
  // worker count.
  struct Task {
    size_t bi, bj0, bj1;  // block row, block columns [bj0, bj1)
  };
  constexpr size_t kRunWorkers = 8;
  const size_t run = std::clamp<size_t>(nb * (nb - 1) / 2 / (4 * kRunWorkers), 1, std::max<size_t>(nb, 1));
  std::vector<Task> tasks;
  for (size_t bi = 0; bi < nb; ++bi)
    for (size_t bj = bi + 1; bj < nb; bj += run) tasks.push_back({bi, bj, std::min(nb, bj + run)});
  for (size_t b = 0; b < nb; ++b) tasks.push_back({b, b, b + 1});
  float* o = out.data();
  {
    math::ScopedBlasThreads blas_threads(1);
    par.run([&] {
      parallel_rows(bands, [&](uint64_t b) {
        const size_t r0 = b * kDiagonalBand, t = std::min(mm, r0 + kDiagonalBand) - r0;
        float c[kDiagonalBand * kDiagonalBand];
        math::ssyrk_upper_col_major_trans(static_cast<int>(t), ni, rows_of(r0, r0 + t), ni,
                                          std::span<float>(c, t * t), static_cast<int>(t), 0.0f);
        for (size_t a = 0; a < t; ++a) d[r0 + a] = std::max(c[a + a * t], 0.0f);
      });
      std::atomic<size_t> next{0};
      parallel_rows(par.workers(), [&](uint64_t) {
        std::vector<float> c(block * std::min(mm, block * run));
        for (size_t u; (u = next.fetch_add(1)) < tasks.size();) {
          const auto [bi, bj0, bj1] = tasks[u];
          const size_t i0 = block_start(bi), i1 = block_start(bi + 1), j0 = block_start(bj0), j1 = block_start(bj1);
          const size_t ti = i1 - i0, tj = j1 - j0;
          if (bi == bj0) {
            // Upper triangle, column-major: (a, e), a <= e, at a + e t.
            math::ssyrk_upper_col_major_trans(static_cast<int>(ti), ni, rows_of(i0, i1), ni,
                                              std::span<float>(c.data(), ti * ti), static_cast<int>(ti), 0.0f);
            for (size_t e = 0; e < ti; ++e) {
              o[(i0 + e) * mm + i0 + e] = 1.0f;
              for (size_t a = 0; a < e; ++a) {
                const float v = product_r2(c[a + e * ti], d[i0 + a], d[i0 + e]);
                o[(i0 + a) * mm + i0 + e] = v;
                o[(i0 + e) * mm + i0 + a] = v;
              }
            }
            continue;
          }
          // c[e + a tj] = row j0 + e . row i0 + a: row a of the block is contiguous.
          math::sgemm_col_major(math::kColMajor, math::kTrans, math::kNoTrans, static_cast<int>(tj),
                                static_cast<int>(ti), ni, rows_of(j0, j1), ni, rows_of(i0, i1), ni, 0.0f,
                                std::span<float>(c.data(), ti * tj), static_cast<int>(tj));
          for (size_t a = 0; a < ti; ++a) {
            float* ca = c.data() + a * tj;
            product_r2_row(ca, d[i0 + a], d.data() + j0, tj);
            std::memcpy(o + (i0 + a) * mm + j0, ca, tj * sizeof(float));
          }
          // The mirror image, kTile columns at a time so that the strided reads stay in cache.
          for (size_t a0 = 0; a0 < ti; a0 += kTile) {
            const size_t a1 = std::min(ti, a0 + kTile);
            for (size_t e = 0; e < tj; ++e) {
              float* oe = o + (j0 + e) * mm + i0;
              for (size_t a = a0; a < a1; ++a) oe[a] = c[e + a * tj];
            }
          }
        }
      });
    });
  }
  return out;
}

// ---------------------------------------------------------------- bit-plane path

OwnedArray<float> ld_r2_bitplane(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                                 uint64_t n_samples, uint64_t threads) {
  if (auto t = trivial_matrix(m)) return std::move(*t);
  check_packed_length(packed, m, bytes_per_row);
  if (n_samples == 0) fail("n_samples must be > 0");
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
  par.run([&] { parallel_rows(m, [&](uint64_t i) { ld_derive_both_called(planes, i, both.data(), called.data()); }); });

  OwnedArray<float> out = OwnedArray<float>::uninit({static_cast<int64_t>(mm * mm)});
  float* r2 = out.data();
  const double n = static_cast<double>(n_samples);
  par.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, mm, 1), [&](const tbb::blocked_range<size_t>& r) {
      ProductTally tally;
      std::vector<uint64_t> products(mm);
      for (size_t i = r.begin(); i != r.end(); ++i) {
        float* row = r2 + i * mm;
        row[i] = 1.0f;
        const LdRowStats& a = stats[i];
        size_t j = i + 1;
        while (j < mm) {
          const LdRowStats& b = stats[j];
          if (!a.has_missing && !b.has_missing) {
            // A run of rows without missing calls: one kernel run.
            size_t end = j + 1;
            while (end < mm && !stats[end].has_missing) ++end;
            ld_dosage_products(planes, i, j, end - j, products.data(), tally);
            for (size_t k = j; k < end; ++k)
              row[k] = stored_r2(ld_r2_complete(static_cast<double>(products[k - j]), a, stats[k], n));
            j = end;
            continue;
          }
          std::optional<double> p = ld_r2_pairwise_complete(planes.hi_row(i), both.data() + i * w,
                                                            called.data() + i * w, planes.hi_row(j),
                                                            both.data() + j * w, called.data() + j * w, w);
          row[j] = stored_r2(p ? *p : std::nan(""));
          ++j;
        }
      }
    });
    mirror_upper(r2, mm);
  });
  return out;
}

// ---------------------------------------------------------------- path choice

OwnedArray<float> ld_r2_matrix(std::span<const uint8_t> packed, uint64_t m, uint64_t bytes_per_row,
                               uint64_t n_samples, uint64_t threads) {
  if (std::optional<std::string> k = env_value("KP_LD_R2_KERNEL")) {
    const std::string v = text::ascii_lower(*k);
    if (v == "packed" || v == "bitwise") return ld_r2_bitplane(packed, m, bytes_per_row, n_samples, threads);
  }
  std::string product_error;
  try {
    return ld_r2_product(packed, m, bytes_per_row, n_samples, threads);
  } catch (const Error& e) {
    if (e.kind == ErrKind::Interrupt) throw;  // a stop is no reason to try the other path
    product_error = e.what();
  } catch (const std::bad_alloc&) {
    product_error = "memory allocation failed";
  }
  try {
    return ld_r2_bitplane(packed, m, bytes_per_row, n_samples, threads);
  } catch (const Error& e) {
    if (e.kind == ErrKind::Interrupt) throw;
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
    if (hi < lo) std::swap(lo, hi);
    ranges[ld_chrom_key(in.chrom_ranges[i])].push_back({lo, hi});
  }
  if (in.selected_chrom.has_value() != in.selected_pos.has_value())
    fail("selected_chrom and selected_pos must be provided together");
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
    if (n_bim_rows == 0) fail("no variant rows in " + bim.path());
  }
  res.m = rows.size();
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
    res.r2 = ld_r2_matrix(block, rows.size(), bytes_per_row, n, in.threads);
  }
  return res;
}

// ---------------------------------------------------------------- kernel statistics

std::tuple<std::string, bool, bool, bool, uint64_t, uint64_t, uint64_t, uint64_t, double> packed_prune_kernel_stats(
    const KernelStatsArgs& in) {
  PruneKernelStats s = prune_kernel_stats(in.reset);
  return {s.name, s.avx2_available, false, s.force_scalar, s.calls, s.avx2_calls, 0, s.scalar_calls, s.avx2_ratio};
}

}  // namespace kp::ld
