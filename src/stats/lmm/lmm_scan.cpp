// The packed mixed-model scans: argument checks and preparation of the two
// bodies (FaST-LMM, REML), and the one engine both run.
//
// Engine: the m selected rows are cut into chunks of P positions (the
// progress step) and each chunk into blocks of at most B rows. Per block:
// decode (centred float32 rows), proj (rotation by U^T), assoc (the
// per-marker tests) and, for tables, tsv (formatting and sending the block to
// the writer thread); a block's decode and proj run beside the previous
// block's assoc. After every chunk: the Ctrl+C check and the progress
// callback, on the calling thread.
#include "stats/lmm/lmm_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "core/common.hpp"
#include "core/paths.hpp"
#include "core/selection.hpp"
#include "math/bedmath.hpp"
#include "math/lmm/lmm.hpp"
#include "io/gwasio/assoc_tsv.hpp"
#include "stats/lmm/lmm.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::lmm {
namespace {

constexpr ErrKind kKind = ErrKind::Runtime;

// FaST-LMM blocks: at most this many bytes of float64-sized rows (B x n x 8).
constexpr size_t kFastBlockBytes = size_t{64} << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------- engine input

enum class Test { FastLmm, Reml };

struct PackedScanInput {
  // genotypes
  const uint8_t* packed = nullptr;
  size_t nb = 0;                                // bytes per packed row
  const std::vector<uint64_t>* row_list = nullptr;  // null: position k is packed row k
  size_t m = 0;
  std::span<const bool> row_flip;   // by position
  std::span<const float> row_maf;   // by position
  const SampleSelection* sel = nullptr;
  size_t n = 0;
  GeneticModel model = GeneticModel::Add;
  const float* u_t = nullptr;       // n x n, row-major
  // tests
  Test test = Test::FastLmm;
  RotatedData data;
  double lambda = 0;                // FaST-LMM
  double ml0 = 0;                   // FaST-LMM
  RemlSnpSettings reml;             // REML
  size_t W = 4;
  // work division
  size_t block = 1;
  size_t progress_step = 1;
  Callable callback;
  bool always_check_signals = true;
  const Parallel* par = nullptr;
  bool timing = false;
  // outputs: the array (m x W) or the table
  double* out = nullptr;
  const AssocTableArgs* table = nullptr;
};

struct StageTimes {
  double decode = 0, proj = 0, assoc = 0, tsv = 0;
};

// ---------------------------------------------------------------- decode

// Scan position k into dst (n values): dosages under the row's flip, missing
// calls as max(2 maf, 0) (NaN maf: 0), recoded by the model, then centred on
// the float32-rounded mean of the double sum.
void decode_scan_row(const PackedScanInput& in, size_t k, float* dst) {
  const size_t r = in.row_list ? static_cast<size_t>((*in.row_list)[k]) : k;
  double imp = 2.0 * static_cast<double>(in.row_maf[k]);
  if (!(imp > 0.0)) imp = 0.0;
  bedmath::CodeValueTableF32 table = bedmath::dosage_table_f32(in.row_flip[k], static_cast<float>(imp));
  for (float& v : table) v = recode_dosage(in.model, v);
  const std::span<float> out(dst, in.n);
  bedmath::decode_selected_row_f32(std::span<const uint8_t>(in.packed + r * in.nb, in.nb), *in.sel, table, out);
  double sum = 0.0;
  for (size_t i = 0; i < in.n; ++i) sum += static_cast<double>(dst[i]);
  const float mean = static_cast<float>(sum / static_cast<double>(in.n));
  for (size_t i = 0; i < in.n; ++i) dst[i] -= mean;
}

void decode_scan_block(const PackedScanInput& in, size_t first, size_t rows, float* block) {
  if (rows == 0 || in.n == 0) return;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) decode_scan_row(in, first + i, block + i * in.n);
  });
}

// ---------------------------------------------------------------- tests

const FixedLambdaNull::Rules kFastLmmNullRules{true, "non-positive s[i] + lbd in packed fastlmm",
                                               "X'WX not SPD in packed fastlmm", "invalid df <= 0 in packed fastlmm"};

void fastlmm_rows(const PackedScanInput& in, const FixedLambdaNull& null, const float* rotated, size_t rows,
                  double* out) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows), [&](const tbb::blocked_range<size_t>& r) {
    FixedLambdaScratch scratch;
    for (size_t i = r.begin(); i < r.end(); ++i) {
      double* o = out + i * 4;
      fixed_lambda_snp_test(null, in.data, rotated + i * in.n, 1, in.ml0, scratch, o);
      // A marker without residual variance has no standard error here.
      if (!(o[1] > 0.0)) o[1] = std::numeric_limits<double>::quiet_NaN();
    }
  });
}

// REML tests of a block: every marker is a run of its own, its search
// starting at init_log10_lbd or the midpoint, so its values do not depend on
// the threads or on its neighbours. (Chaining warm starts through
// consecutive markers saved no search rounds, since the search brackets the
// whole interval anyway, and a chain must be walked by one lane alone.)
void reml_rows(const PackedScanInput& in, const float* rotated, size_t rows, double* out) {
  RowQueue queue(rows);
  const size_t workers = std::max<size_t>(1, in.par->workers());
  // Enough lanes per task for the block, so that every worker gets markers.
  const size_t lanes = std::clamp<size_t>((rows + workers - 1) / workers, 2, lmm_lane_width());
  const size_t tasks = std::min(workers, (rows + lanes - 1) / lanes);
  const MarkerRows mr{rotated, static_cast<int64_t>(in.n), 1, rows, in.n};
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, tasks, 1),
      [&](const tbb::blocked_range<size_t>&) {
        RemlSnpScratch scratch;
        lmm_reml_snp_rows(in.data, in.reml, mr, queue, out, scratch, lanes);
      },
      tbb::simple_partitioner());
}

// ---------------------------------------------------------------- the engine

std::unique_ptr<float[]> block_buffer(size_t rows, size_t n) {
  size_t count;
  std::unique_ptr<float[]> buf;
  if (!__builtin_mul_overflow(rows, n, &count)) buf.reset(new (std::nothrow) float[count ? count : 1]);
  if (!buf)
    fail(kKind, "cannot allocate a marker block of " + std::to_string(rows) + " x " + std::to_string(n) +
                    " float32 values");
  return buf;
}

// One block of a scan: positions [first, first + rows) of the chunk that ends at chunk_end.
struct BlockAt {
  size_t first, rows, chunk_end;
};

// The chunks and blocks of a scan; `send`, for tables, takes each block's
// results. While a block is tested, the next one is decoded and rotated
// beside it (two rotation buffers), so that the pool stays busy across the
// stages; the Ctrl+C check and the callback still follow each chunk's last
// block, on the calling thread.
template <class Send>
void scan_blocks(const PackedScanInput& in, const FixedLambdaNull* null, StageTimes& t, Send&& send) {
  const size_t m = in.m, n = in.n, B = std::min(in.block, std::max<size_t>(m, 1));
  if (m == 0) return;
  std::unique_ptr<float[]> decoded = block_buffer(B, n);
  std::unique_ptr<float[]> rotated[2] = {block_buffer(B, n), block_buffer(B, n)};
  std::vector<double> results;
  if (in.table) results.assign(B * in.W, 0.0);
  const size_t workers = in.par->workers();
  const size_t P = in.progress_step;
  auto chunk_from = [&](size_t first) {
    const size_t c1 = first + std::min(P, m - first);
    return BlockAt{first, std::min(B, c1 - first), c1};
  };
  auto after = [&](const BlockAt& b) -> std::optional<BlockAt> {
    const size_t f = b.first + b.rows;
    if (f == m) return std::nullopt;
    if (f == b.chunk_end) return chunk_from(f);
    return BlockAt{f, std::min(B, b.chunk_end - f), b.chunk_end};
  };
  auto prepare = [&](const BlockAt& b, float* dst) {
    Clock::time_point t0 = Clock::now();
    decode_scan_block(in, b.first, b.rows, decoded.get());
    t.decode += seconds_since(t0);
    t0 = Clock::now();
    rotate_marker_block(decoded.get(), b.rows, n, in.u_t, dst, workers);
    t.proj += seconds_since(t0);
  };
  in.par->run([&] {
    BlockAt cur = chunk_from(0);
    size_t buf = 0;
    prepare(cur, rotated[buf].get());
    for (;;) {
      const std::optional<BlockAt> next = after(cur);
      double* out = in.table ? results.data() : in.out + cur.first * in.W;
      {
        tbb::task_group ahead;
        if (next) ahead.run([&] { prepare(*next, rotated[buf ^ 1].get()); });
        try {
          const Clock::time_point t0 = Clock::now();
          if (in.test == Test::FastLmm)
            fastlmm_rows(in, *null, rotated[buf].get(), cur.rows, out);
          else
            reml_rows(in, rotated[buf].get(), cur.rows, out);
          t.assoc += seconds_since(t0);
        } catch (...) {
          ahead.cancel();
          ahead.wait();
          throw;
        }
        ahead.wait();
      }
      if (in.table) {
        const Clock::time_point t0 = Clock::now();
        send(cur.first, cur.rows, results.data());
        t.tsv += seconds_since(t0);
      }
      if (cur.first + cur.rows == cur.chunk_end) {
        if (in.always_check_signals || in.callback) check_interrupt();
        if (in.callback) Progress(in.callback, 0, m).call(cur.chunk_end);
      }
      if (!next) break;
      cur = *next;
      buf ^= 1;
    }
  });
}

void print_timing(const PackedScanInput& in, const StageTimes& t, double total) {
  const double other = std::max(total - t.decode - t.proj - t.assoc - t.tsv, 0.0);
  auto pct = [&](double v) { return total > 0.0 ? v * 100.0 / total : 0.0; };
  const char* label = in.test == Test::FastLmm ? "FaST-LMM" : "LMM";
  const bool show_tsv = in.test == Test::FastLmm || in.table;
  char tsv[96] = "";
  if (show_tsv) std::snprintf(tsv, sizeof tsv, "tsv=%.3fs (%.1f%%), ", t.tsv, pct(t.tsv));
  std::fprintf(stderr,
               "%s packed timing: decode=%.3fs (%.1f%%), proj=%.3fs (%.1f%%), assoc=%.3fs (%.1f%%), %sother=%.3fs "
               "(%.1f%%), total=%.3fs, rows=%zu, n=%zu, threads=%u\n",
               label, t.decode, pct(t.decode), t.proj, pct(t.proj), t.assoc, pct(t.assoc), tsv, other, pct(other),
               total, in.m, in.n, in.par->workers());
  std::fflush(stderr);
}

void run_engine(const PackedScanInput& in) {
  const Clock::time_point start = Clock::now();
  StageTimes t;
  std::optional<FixedLambdaNull> null;
  auto prepare = [&] {
    if (in.test == Test::FastLmm) null = FixedLambdaNull::build(in.data, in.lambda, kFastLmmNullRules);
  };
  if (!in.table) {
    prepare();
    scan_blocks(in, null ? &*null : nullptr, t, [](size_t, size_t, const double*) {});
  } else {
    const AssocTableArgs& tb = *in.table;
    const bool plrt = in.W == 4;
    assoc::AssocTsvWriterHandle h = assoc::AssocTsvWriterHandle::spawn(
        tb.out_tsv, plrt ? assoc::AssocTsvHeader::WithPlrt : assoc::AssocTsvHeader::WithoutPlrt,
        assoc::kAssocTsvBuffer64M);
    assoc::AssocTsvBlockFormatter formatter;
    std::exception_ptr failure;
    try {
      prepare();
      scan_blocks(in, null ? &*null : nullptr, t, [&](size_t first, size_t rows, const double* res) {
        h.send_block(formatter.format(rows, [&](std::string& out, size_t i) {
          const size_t k = first + i;
          const double* r = res + i * in.W;
          assoc::append_assoc_row(out, tb.chrom[k], tb.pos[k], tb.allele0[k], tb.allele1[k], in.row_maf[k], r[0],
                                  r[1], r[2], plrt ? &r[3] : nullptr);
        }));
      });
    } catch (...) {
      failure = std::current_exception();
    }
    const Clock::time_point t0 = Clock::now();
    h.finish(failure);  // joins the writer on every path
    t.tsv += seconds_since(t0);
  }
  if (in.timing) print_timing(in, t, seconds_since(start));
}

// ---------------------------------------------------------------- shared checks

std::string str(uint64_t v) { return std::to_string(v); }

void check_packed_width(ArrayRef<uint8_t, 2> packed, uint64_t n_samples) {
  packed::check_width(packed, n_samples, kKind, false);
}

std::optional<std::vector<uint64_t>> row_list_of(const std::optional<ArrayRef<int64_t, 1>>& row_indices,
                                                 ArrayRef<uint8_t, 2> packed) {
  if (!row_indices) return std::nullopt;
  return index_list_from_array(row_indices->span(), static_cast<uint64_t>(packed.dim(0)), "row_indices");
}

void check_table_lengths(const AssocTableArgs& t, size_t m) {
  if (t.chrom.size() != m || t.pos.size() != m || t.allele0.size() != m || t.allele1.size() != m)
    fail(kKind, "TSV metadata length mismatch: rows=" + str(m) + ", chrom=" + str(t.chrom.size()) +
                    ", pos=" + str(t.pos.size()) + ", allele0=" + str(t.allele0.size()) +
                    ", allele1=" + str(t.allele1.size()));
}

// The analysed samples: sample_indices (contiguous, n entries, each below
// n_samples) or, without it, all n_samples = n samples in order.
SampleSelection samples_of(const std::optional<ArrayRef<int64_t, 1>>& sample_indices, size_t n, uint64_t n_samples,
                           const char* y_name) {
  if (sample_indices) {
    const std::span<const int64_t> v = sample_indices->span();
    if (v.size() != n)
      fail(kKind, "sample_indices length mismatch: got " + str(v.size()) + ", expected " + str(n));
    return make_sample_selection(index_list_from_array(v, n_samples, "sample_indices"), n_samples);
  }
  if (n != n_samples)
    fail(kKind, "len(" + std::string(y_name) + ")=" + str(n) + " must equal n_samples=" + str(n_samples) +
                    " when sample_indices is not provided");
  return whole_sample_selection(n_samples);
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

template <class A>
void refuse_table_over_inputs(const A& a, const AssocTableArgs& t, InputFiles files) {
  files.mapped(a.packed).mapped(a.row_flip).mapped(a.row_maf).mapped(a.sample_indices).mapped(a.row_indices);
  refuse_output_over_inputs("out_tsv", t.out_tsv, files);
}

// The engine input's side that both tests share: the genotype rows (the
// caller keeps row_list, sel and the buffers alive), the samples, the model,
// U^T, the pool, the progress callback and the table (null: an array).
template <class A>
PackedScanInput shared_scan_input(const A& a, const Contig<uint8_t, 2>& packed,
                                  const std::optional<std::vector<uint64_t>>& row_list, size_t m,
                                  std::span<const bool> flips, std::span<const float> mafs,
                                  const SampleSelection& sel, size_t n, GeneticModel model, const float* u_t,
                                  const Parallel& par, const AssocTableArgs* table) {
  PackedScanInput in;
  in.packed = packed.data();
  in.nb = static_cast<size_t>(a.packed.dim(1));
  in.row_list = row_list ? &*row_list : nullptr;
  in.m = m;
  in.row_flip = flips;
  in.row_maf = mafs;
  in.sel = &sel;
  in.n = n;
  in.model = model;
  in.u_t = u_t;
  in.callback = a.progress_callback;
  in.par = &par;
  in.table = table;
  return in;
}

// ---------------------------------------------------------------- FaST-LMM body

struct FastLmmResult {
  double lbd, ml0, reml0;
};

FastLmmResult fastlmm_body(const FastLmmPackedArgs& a, const AssocTableArgs* table,
                           const std::function<double*(size_t m)>& make_out) {
  if (table)
    refuse_table_over_inputs(a, *table, InputFiles().mapped(a.u).mapped(a.s).mapped(a.y).mapped(a.x));
  // 1-3: the search settings.
  if (!a.fixed_lbd && a.low >= a.high) fail(kKind, "low must be < high");
  if (!finite_positive(a.tol)) fail(kKind, "tol must be positive and finite");
  if (!(std::isfinite(a.tau) && a.tau >= 0.0)) fail(kKind, "tau must be finite and >= 0");
  // 4-10: the packed matrix and the rows.
  packed::check_n_samples(a.n_samples, a.packed, kKind);
  const GeneticModel model = parse_genetic_model(a.model);
  check_packed_width(a.packed, a.n_samples);
  const std::span<const bool> flips = a.row_flip.span();
  const std::span<const float> mafs = a.row_maf.span();
  const std::optional<std::vector<uint64_t>> row_list = row_list_of(a.row_indices, a.packed);
  const size_t m = row_list ? row_list->size() : static_cast<size_t>(a.packed.dim(0));
  packed::check_length("row_flip", flips.size(), m, kKind);
  packed::check_length("row_maf", mafs.size(), m, kKind);
  if (table) check_table_lengths(*table, m);
  // 11-13: the samples.
  const std::span<const double> y = a.y.span();
  if (y.empty()) fail(kKind, "y must not be empty");
  const size_t n = y.size();
  const SampleSelection sel = samples_of(a.sample_indices, n, a.n_samples, "y");
  // 14-20: the spectrum and the design.
  const size_t u_rows = static_cast<size_t>(a.u.dim(0)), k = static_cast<size_t>(a.u.dim(1));
  if (u_rows != a.n_samples)
    fail(kKind, "u row count mismatch: got " + str(u_rows) + ", expected " + str(a.n_samples));
  if (k == 0) fail(kKind, "u must have at least 1 component");
  const std::span<const float> s = a.s.span();
  if (s.size() != k) fail(kKind, "s length mismatch: got " + str(s.size()) + ", expected " + str(k));
  if (k < n)
    fail(kKind, "u must provide full-rank eigenvectors for packed fixed-lambda scan: got k=" + str(k) +
                    ", expected >= n=" + str(n));
  std::vector<double> shifted(n);
  for (size_t j = 0; j < n; ++j) {
    shifted[j] = static_cast<double>(s[j]) + a.tau;
    if (!std::isfinite(shifted[j])) fail(kKind, "invalid s/tau produced non-finite values");
  }
  size_t p = 0;
  if (a.x) {
    if (static_cast<size_t>(a.x->dim(0)) != n)
      fail(kKind, "x row count mismatch: got " + str(a.x->dim(0)) + ", expected " + str(n));
    p = static_cast<size_t>(a.x->dim(1));
  }
  const size_t q = p + 1;
  if (!(q < n)) fail(kKind, "n must be > p for null model: n=" + str(n) + ", p=" + str(q));
  if (!(q + 1 < n)) fail(kKind, "n must be > p+1 for SNP tests: n=" + str(n) + ", p=" + str(q));
  if (!a.u.is_c_contiguous()) fail(kKind, "u must be contiguous (C-order)");
  const Contig<uint8_t, 2> packed(a.packed);
  if (a.x && !a.x->is_c_contiguous()) fail(kKind, "x must be contiguous (C-order)");

  // 21: the design [1 | x] and U^T restricted to the analysed samples.
  std::vector<double> X(n * q);
  for (size_t i = 0; i < n; ++i) {
    X[i * q] = 1.0;
    for (size_t c = 0; c < p; ++c) X[i * q + 1 + c] = a.x->data[i * p + c];
  }
  const Parallel par(a.threads);
  std::unique_ptr<float[]> u_t = block_buffer(n, n);
  const float* u = a.u.data;
  par.run([&] {
    // U^T(j, i) = u[sample i][j], in tiles so that both sides stay in cache.
    constexpr size_t kTile = 64;
    const size_t tiles = (n + kTile - 1) / kTile;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles * tiles), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t tile = r.begin(); tile < r.end(); ++tile) {
        const size_t i0 = (tile / tiles) * kTile, j0 = (tile % tiles) * kTile;
        const size_t i1 = std::min(n, i0 + kTile), j1 = std::min(n, j0 + kTile);
        for (size_t i = i0; i < i1; ++i) {
          const float* ur = u + sel.indices[i] * k;
          for (size_t j = j0; j < j1; ++j) u_t[j * n + i] = ur[j];
        }
      }
    });
  });
  // 23: the rotated trait and design.
  std::vector<double> x_rot(n * q), y_rot(n);
  par.run([&] { rotate_design_f64(u_t.get(), n, X.data(), q, y.data(), x_rot.data(), y_rot.data()); });
  const RotatedData data{shifted, x_rot, y_rot, n, q};

  // 24-26: the null model.
  FastLmmResult res{};
  double x_star;
  if (!a.fixed_lbd) {
    const BrentResult br = brent_log10_lambda([&](double x) { return -reml_loglike_rotated(data, x); }, a.low,
                                              a.high, a.tol, a.max_iter);
    x_star = br.x;
    res.lbd = std::pow(10.0, x_star);
    res.reml0 = -br.fx;
    if (a.fixed_ml0 && !std::isfinite(*a.fixed_ml0)) fail(kKind, "fixed_ml0 must be finite when provided");
    res.ml0 = a.fixed_ml0 ? *a.fixed_ml0 : ml_loglike_rotated(data, x_star);
  } else {
    if (!finite_positive(*a.fixed_lbd)) fail(kKind, "fixed_lbd must be finite and > 0 when provided");
    x_star = std::log10(*a.fixed_lbd);
    if (a.fixed_ml0 && !std::isfinite(*a.fixed_ml0)) fail(kKind, "fixed_ml0 must be finite when provided");
    res.ml0 = a.fixed_ml0 ? *a.fixed_ml0 : ml_loglike_rotated(data, x_star);
    res.reml0 = reml_loglike_rotated(data, x_star);
    res.lbd = *a.fixed_lbd;
  }
  if (!finite_positive(res.lbd)) fail(kKind, "invalid fixed lambda in packed fastlmm");

  // 27-29: the engine.
  PackedScanInput in = shared_scan_input(a, packed, row_list, m, flips, mafs, sel, n, model, u_t.get(), par, table);
  in.test = Test::FastLmm;
  in.data = data;
  in.lambda = res.lbd;
  in.ml0 = res.ml0;
  in.W = 4;
  in.progress_step = a.progress_every > 0 ? a.progress_every : std::max<size_t>(m, 1);
  const size_t bytes = std::max<size_t>(8 * n, 1);
  const size_t per = bytes <= kFastBlockBytes ? kFastBlockBytes / bytes : 0;
  in.block = std::max<size_t>(1, std::min(std::max<size_t>(per, 1), in.progress_step));
  in.always_check_signals = true;
  in.timing = env_flag_true("KP_FASTLMM_PACKED_STAGE_TIMING");
  if (!table) in.out = make_out(m);
  run_engine(in);
  return res;
}

// ---------------------------------------------------------------- REML body

// Returns m, the number of rows scanned.
size_t reml_body(const LmmRemlPackedArgs& a, const AssocTableArgs* table,
                 const std::function<double*(size_t m, size_t cols)>& make_out) {
  if (table)
    refuse_table_over_inputs(a, *table,
                             InputFiles().mapped(a.s).mapped(a.xcov).mapped(a.y_rot).mapped(a.u_t));
  // 1-5
  packed::check_n_samples(a.n_samples, a.packed, kKind);
  if (!(a.low < a.high)) fail(kKind, "low must be < high");
  if (!finite_positive(a.tol)) fail(kKind, "tol must be positive and finite");
  const GeneticModel model = parse_genetic_model(a.model);
  std::optional<double> start;
  if (a.init_log10_lbd && std::isfinite(*a.init_log10_lbd)) start = std::clamp(*a.init_log10_lbd, a.low, a.high);
  // 6-10
  check_packed_width(a.packed, a.n_samples);
  const std::span<const bool> flips = a.row_flip.span();
  const std::span<const float> mafs = a.row_maf.span();
  const std::optional<std::vector<uint64_t>> row_list = row_list_of(a.row_indices, a.packed);
  const size_t m = row_list ? row_list->size() : static_cast<size_t>(a.packed.dim(0));
  if (flips.size() != m || mafs.size() != m) fail(kKind, "row_flip/row_maf length mismatch with packed rows");
  if (table) check_table_lengths(*table, m);
  // 11-14
  const std::span<const double> y = a.y_rot.span();
  if (y.empty()) fail(kKind, "y_rot must not be empty");
  const size_t n = y.size();
  const std::span<const double> s = a.s.span();
  if (s.size() != n) fail(kKind, "len(S) must equal len(y_rot)");
  const SampleSelection sel = samples_of(a.sample_indices, n, a.n_samples, "y_rot");
  // 15-17
  if (static_cast<size_t>(a.xcov.dim(0)) != n) fail(kKind, "xcov.n_rows must equal len(y_rot)");
  const size_t p = static_cast<size_t>(a.xcov.dim(1));
  if (!(p + 1 < n)) fail(kKind, "n must be > p_cov+1");
  if (static_cast<size_t>(a.u_t.dim(0)) != n || static_cast<size_t>(a.u_t.dim(1)) != n)
    fail(kKind, "u_t must be (n, n) and row-major U^T");
  check_finite_rotated(a.s, a.xcov, a.y_rot, kKind);
  const Contig<double, 2> xcov(a.xcov);
  const Contig<uint8_t, 2> packed(a.packed);
  const Contig<float, 2> u_t(a.u_t);
  // 18-22
  const size_t W = a.nullml ? 4 : 3;
  const Parallel par(a.threads);
  PackedScanInput in = shared_scan_input(a, packed, row_list, m, flips, mafs, sel, n, model, u_t.data(), par, table);
  in.test = Test::Reml;
  in.data = RotatedData{s, xcov.span(), y, n, p};
  in.reml = RemlSnpSettings{a.low, a.high, a.tol, a.max_iter, a.nullml, start};
  in.W = W;
  in.block = static_cast<size_t>(std::max<uint64_t>(a.rotate_block_rows, 1));
  in.progress_step = a.progress_every > 0 ? a.progress_every : in.block;
  in.always_check_signals = table != nullptr;
  in.timing = env_flag_true("KP_LMM_PACKED_STAGE_TIMING");
  if (!table) in.out = make_out(m, W);
  run_engine(in);
  return m;
}

}  // namespace

std::tuple<double, double, double, OwnedArray<double>> fastlmm_packed_scan(const FastLmmPackedArgs& a) {
  OwnedArray<double> out;
  const FastLmmResult r = fastlmm_body(a, nullptr, [&](size_t m) {
    out = OwnedArray<double>::zeros({static_cast<int64_t>(m), 4});
    return out.data();
  });
  return {r.lbd, r.ml0, r.reml0, std::move(out)};
}

std::tuple<double, double, double> fastlmm_packed_scan_to_tsv(const FastLmmPackedTsvArgs& a) {
  const FastLmmResult r = fastlmm_body(a, &a, nullptr);
  return {r.lbd, r.ml0, r.reml0};
}

OwnedArray<double> lmm_reml_packed_scan(const LmmRemlPackedArgs& a) {
  OwnedArray<double> out;
  reml_body(a, nullptr, [&](size_t m, size_t cols) {
    out = OwnedArray<double>::zeros({static_cast<int64_t>(m), static_cast<int64_t>(cols)});
    return out.data();
  });
  return out;
}

uint64_t lmm_reml_packed_scan_to_tsv(const LmmRemlPackedTsvArgs& a) {
  return reml_body(a, &a, nullptr);
}

}  // namespace kp::lmm
