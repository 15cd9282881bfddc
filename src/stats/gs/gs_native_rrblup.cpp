// rrBLUP: the products X v and X' u over decoded blocks, the pre-pass that
// builds the right-hand side and the Jacobi diagonal, the solve and the
// predictions.
//
// Kernel choices follow sizes and the pool, and each kernel sums in an order
// fixed by the sizes: the row kernel keeps one vector per 256-row chunk and
// adds them in chunk order, the column kernel adds the rows of a block in
// order, the per-row dot products run in index order. For a given choice the
// results do not depend on the number of workers.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "math/blas.hpp"
#include "math/pcg.hpp"
#include "stats/gs/gs_native.hpp"
#include "stats/gs/gs_native_rowdots.hpp"

namespace kp::gs {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Decoded values at or above which a block may take the parallel row kernels.
constexpr uint64_t kParallelBlockValues = 1048576;
// Rows per private vector of the row kernel.
constexpr uint64_t kRowChunk = 256;

// The X v kernel, KP_GS_PCG_XTMUL_KERNEL read once per process.
enum class XmulMode { Rows, Cols, Blas, Auto };
XmulMode pcg_xmul_kernel_mode() {
  static const XmulMode mode = [] {
    const std::optional<std::string> w = env_lowercase_value("KP_GS_PCG_XTMUL_KERNEL");
    if (!w) return XmulMode::Auto;
    if (*w == "rows" || *w == "legacy" || *w == "row_reduce") return XmulMode::Rows;
    if (*w == "cols" || *w == "columns" || *w == "col_chunk") return XmulMode::Cols;
    if (*w == "blas" || *w == "gemm") return XmulMode::Blas;
    return XmulMode::Auto;
  }();
  return mode;
}

// Runs f inside the pool, or on the process-wide pool without one.
template <class F>
void on_pool(const Parallel* pool, F&& f) {
  if (pool)
    pool->run(f);
  else
    f();
}

// A float32 buffer that only grows and is never cleared (every use writes
// what it reads).
class Scratch {
 public:
  std::span<float> get(uint64_t n) {
    if (n > cap_) {
      data_.reset(new float[n]);
      cap_ = n;
    }
    return {data_.get(), static_cast<size_t>(n)};
  }

 private:
  std::unique_ptr<float[]> data_;
  uint64_t cap_ = 0;
};

// What every product over the used rows shares.
struct Products {
  const StandardizedRows& rows;
  uint64_t m = 0;       // used rows
  uint64_t block = 1;   // rows per decoded block
  const Parallel* pool = nullptr;
  unsigned pool_threads = 0;  // 0 without a pool
  XmulMode mode = XmulMode::Auto;
  const bedmath::PackedByteCodeTable& codes;
  Scratch* scratch = nullptr;  // the decoded block of the BLAS route
  bool parallel_rows_ok(uint64_t values) const {
    return pool && pool_threads > 1 && values >= kParallelBlockValues && rowmajor_kernel_is_custom();
  }
  // Used row r: its packed bytes and its standardised code table.
  std::span<const uint8_t> packed_row(uint64_t r) const {
    const uint64_t q = rows.kept_rows ? (*rows.kept_rows)[r] : r;
    KP_CHECK(q < rows.packed.size() / rows.bytes_per_row, "packed row outside the buffer");
    return rows.packed.subspan(q * rows.bytes_per_row, rows.bytes_per_row);
  }
  bedmath::CodeValueTableF32 table(uint64_t r) const {
    return bedmath::centered_dosage_table_f32(rows.row_flip[r], rows.row_mean[r], rows.row_inv_sd[r]);
  }
};

struct HalfTimes {
  double decode = 0.0, product = 0.0;
};

// Ctrl+C every max(64 * block, 1) rows.
class RowCheck {
 public:
  explicit RowCheck(uint64_t block) : every_(std::max<uint64_t>(block > UINT64_MAX / 64 ? UINT64_MAX : 64 * block, 1)) {}
  void add(uint64_t rows) {
    since_ += rows;
    if (since_ >= every_) {
      check_interrupt();
      since_ = 0;
    }
  }

 private:
  uint64_t every_;
  uint64_t since_ = 0;
};

// sum_j z[j] * u[j] in float32: four lanes in index order, then
// (l0 + l1) + (l2 + l3), then the tail.
float dot4(const float* z, const float* u, uint64_t s) {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  uint64_t j = 0;
  for (; j + 4 <= s; j += 4) {
    a0 += z[j] * u[j];
    a1 += z[j + 1] * u[j + 1];
    a2 += z[j + 2] * u[j + 2];
    a3 += z[j + 3] * u[j + 3];
  }
  float acc = (a0 + a1) + (a2 + a3);
  for (; j < s; ++j) acc += z[j] * u[j];
  return acc;
}

// The per-row kernel of X' u: out[i] = dot4(row r0 + i, u) for the k rows
// from r0, read straight from the packed codes (the values of decoding each
// row first). On the pool.
void rows_dot_kernel(const Products& P, const SampleSelection& sel, uint64_t r0, uint64_t k, std::span<const float> u,
                     std::span<float> out) {
  // Whole selections: groups of kRowDotGroup rows side by side.
  const uint64_t g = sel.whole ? kRowDotGroup : 1;
  P.pool->run([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, (k + g - 1) / g, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t q = r.begin(); q != r.end(); ++q) {
        const uint64_t i0 = q * g;
        if (g > 1 && i0 + g <= k) {
          const uint8_t* rows[kRowDotGroup];
          bedmath::CodeValueTableF32 tables[kRowDotGroup];
          for (uint64_t e = 0; e < g; ++e) {
            rows[e] = P.packed_row(r0 + i0 + e).data();
            tables[e] = P.table(r0 + i0 + e);
          }
          row_dots_whole_f32(rows, tables, static_cast<size_t>(sel.size()), u.data(), out.data() + i0);
          continue;
        }
        for (uint64_t i = i0; i < std::min(k, i0 + g); ++i)
          out[i] = bedmath::dot_selected_row_f32(P.packed_row(r0 + i), sel, P.table(r0 + i), u);
      }
    });
  });
}

// The BLAS route of X' u: out = blk' u for the decoded k x s block.
void blas_row_dots(uint64_t k, uint64_t s, std::span<const float> blk, std::span<const float> u, std::span<float> out) {
  math::sgemm_col_major(math::kColMajor, math::kTrans, math::kNoTrans, static_cast<int>(k), 1, static_cast<int>(s),
                        blk.subspan(0, k * s), static_cast<int>(s), u, static_cast<int>(s), 0.0f, out.subspan(0, k),
                        static_cast<int>(k));
}

uint64_t round_up_256(uint64_t v) { return (v + 255) / 256 * 256; }

// The X v kernel of a block of k rows of s selected samples.
XmulMode xmul_mode(const Products& P, uint64_t k, uint64_t s) {
  if (P.mode != XmulMode::Auto) return P.mode;
  if (!P.parallel_rows_ok(k * s)) return XmulMode::Blas;
  if (s > 65535 && k <= 4096) return XmulMode::Cols;
  const uint64_t c = std::min<uint64_t>(std::max<uint64_t>(k, 1), kRowChunk);
  if ((k + c - 1) / c >= 2 * static_cast<uint64_t>(P.pool_threads)) return XmulMode::Rows;
  return XmulMode::Blas;
}

// acc[j] += v * z(r, first + j) for j < acc.size(): one float32 add per value
// of the table scaled by v, the values of acc[j] + v * z[j].
void add_scaled_row(const Products& P, const SampleSelection& sel, uint64_t r, float v, uint64_t first,
                    std::span<float> acc) {
  const bedmath::CodeValueTableF32 t = P.table(r);
  const bedmath::CodeValueTableF32 scaled = {v * t[0], v * t[1], v * t[2], v * t[3]};
  bedmath::accumulate_selected_row_f32(P.packed_row(r), sel, first, scaled, acc);
}

// out[j] += sum_i v[i] z(r0 + i, j) for the k rows from r0 by the row or the
// column kernel; rows are decoded as they are added.
void fused_axpy(const Products& P, XmulMode mode, const SampleSelection& sel, uint64_t r0, uint64_t k,
                std::span<const float> v, std::span<float> out) {
  const uint64_t s = sel.size();
  if (mode == XmulMode::Rows) {
    // One private vector per chunk of 256 rows, the chunks added in order.
    const uint64_t c = std::min<uint64_t>(std::max<uint64_t>(k, 1), kRowChunk);
    const uint64_t chunks = (k + c - 1) / c;
    std::span<float> part = P.scratch->get(chunks * s);
    on_pool(P.pool, [&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t ch = r.begin(); ch != r.end(); ++ch) {
          std::span<float> acc = part.subspan(ch * s, s);
          std::fill(acc.begin(), acc.end(), 0.0f);
          for (uint64_t i = ch * c; i < std::min(k, (ch + 1) * c); ++i) add_scaled_row(P, sel, r0 + i, v[i], 0, acc);
        }
      });
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, s, 4096), [&](const tbb::blocked_range<uint64_t>& r) {
        for (uint64_t j = r.begin(); j != r.end(); ++j) {
          float sum = part[j];
          for (uint64_t ch = 1; ch < chunks; ++ch) sum += part[ch * s + j];
          out[j] += sum;
        }
      });
    });
    return;
  }
  // Column chunks of width w, each adding the k rows in order.
  const uint64_t t = P.pool ? std::max<uint64_t>(P.pool_threads, 1) : 1;
  const uint64_t half = P.pool ? (s + 2 * t - 1) / (2 * t) : (s + 1) / 2;
  const uint64_t w = std::max<uint64_t>(std::min(s, round_up_256(std::max<uint64_t>(half, 8192))), 1);
  const uint64_t parts = (s + w - 1) / w;
  on_pool(P.pool, [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, parts, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t q = r.begin(); q != r.end(); ++q) {
        const uint64_t lo = q * w, hi = std::min(s, lo + w);
        for (uint64_t i = 0; i < k; ++i) add_scaled_row(P, sel, r0 + i, v[i], lo, out.subspan(lo, hi - lo));
      }
    });
  });
}

// X v over the selected samples: out[j] = sum_r v[r] z_r(sample j).
std::vector<float> pcg_x_mul_rows(const Products& P, const SampleSelection& sel, std::span<const float> v,
                                  HalfTimes* t) {
  const uint64_t s = sel.size();
  std::vector<float> out(s, 0.0f);
  if (P.m == 0 || s == 0) return out;
  KP_CHECK(v.size() == P.m, "X v with a vector of another length");
  const uint64_t blk = std::min(P.m, std::max<uint64_t>(P.block, 1));
  RowCheck check(blk);
  for (uint64_t r0 = 0; r0 < P.m; r0 += blk) {
    const uint64_t k = std::min(blk, P.m - r0);
    const XmulMode mode = xmul_mode(P, k, s);
    const Clock::time_point t0 = t ? Clock::now() : Clock::time_point{};
    if (mode == XmulMode::Blas) {
      std::span<float> block = P.scratch->get(k * s);
      decode_standardized_packed_block_f32(P.rows, sel, r0, block, P.codes, P.pool);
      const Clock::time_point t1 = t ? Clock::now() : Clock::time_point{};
      math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kNoTrans, static_cast<int>(s), 1,
                            static_cast<int>(k), block, static_cast<int>(s), v.subspan(r0, k), static_cast<int>(k),
                            1.0f, out, static_cast<int>(s));
      if (t) {
        t->decode += std::chrono::duration<double>(t1 - t0).count();
        t->product += seconds_since(t1);
      }
    } else {
      fused_axpy(P, mode, sel, r0, k, v.subspan(r0, k), out);
      if (t) t->product += seconds_since(t0);
    }
    check.add(k);
  }
  return out;
}

// X' u over the selected samples: out[r] = sum_j z_r(sample j) u[j].
std::vector<float> pcg_xt_mul_rows(const Products& P, const SampleSelection& sel, std::span<const float> u,
                                   HalfTimes* t) {
  const uint64_t s = sel.size();
  if (u.size() != s)
    fail("pcg_xt_mul_rows length mismatch: len(u)=" + std::to_string(u.size()) +
         " != n_samples_subset=" + std::to_string(s));
  std::vector<float> out(P.m, 0.0f);
  if (P.m == 0 || s == 0) return out;
  const uint64_t blk = std::min(P.m, std::max<uint64_t>(P.block, 1));
  RowCheck check(blk);
  for (uint64_t r0 = 0; r0 < P.m; r0 += blk) {
    const uint64_t k = std::min(blk, P.m - r0);
    std::span<float> dst = std::span<float>(out).subspan(r0, k);
    const Clock::time_point t0 = t ? Clock::now() : Clock::time_point{};
    if (P.parallel_rows_ok(k * s)) {
      rows_dot_kernel(P, sel, r0, k, u, dst);
      if (t) t->product += seconds_since(t0);
    } else {
      std::span<float> block = P.scratch->get(k * s);
      decode_standardized_packed_block_f32(P.rows, sel, r0, block, P.codes, P.pool);
      const Clock::time_point t1 = t ? Clock::now() : Clock::time_point{};
      blas_row_dots(k, s, block, u, dst);
      if (t) {
        t->decode += std::chrono::duration<double>(t1 - t0).count();
        t->product += seconds_since(t1);
      }
    }
    check.add(k);
  }
  return out;
}

std::string stage_text(const char* name, double v, double total, bool last = false) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s=%.3fs (%.1f%%)%s", name, v, v * 100.0 / total, last ? "" : " ");
  return buf;
}

// Sample variance with divisor n - 1 (0 for fewer than two values).
double sample_variance(const std::vector<double>& v) {
  const size_t n = v.size();
  if (n < 2) return 0.0;
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(n);
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  return ss / static_cast<double>(n - 1);
}

struct Solver {
  const PredictionGenotypes& g;
  const PredictionSamples& samples;
  const RowStandardization& stats;
  const RrblupArgs& args;
  const Parallel* pool;
  unsigned pool_threads;
  double mean_y;
  std::vector<float> y_c;
  float lambda;
  bool stage_timing;
  uint64_t log_every;
};

// The pre-pass: the right-hand side X' y_c, the Jacobi diagonal of
// X'X + lambda I, the sum of the squared standardised values, and the time
// spent decoding, on the right-hand side and on the diagonal.
struct PrePass {
  std::vector<float> b, diag;
  double total_sq = 0.0, t_decode = 0.0, t_rhs = 0.0, t_diag = 0.0;
};

PrePass pre_pass(const Solver& S, const Products& P) {
  const uint64_t m = P.m, block = P.block;
  const SampleSelection& train = S.samples.train;
  const uint64_t n_train = train.size();
  PrePass pp;
  pp.b.resize(m);
  pp.diag.resize(m);
  std::span<float> buf = P.scratch->get(block * n_train);
  std::vector<float> rhs(block);
  std::vector<double> sq(block);
  RowCheck check(block);
  for (uint64_t r0 = 0; r0 < m; r0 += block) {
    const uint64_t k = std::min(block, m - r0);
    std::span<float> blk(buf.data(), k * n_train);
    const Clock::time_point t0 = Clock::now();
    decode_standardized_packed_block_f32(P.rows, train, r0, blk, P.codes, P.pool);
    const Clock::time_point t1 = Clock::now();
    if (P.parallel_rows_ok(k * n_train)) {
      P.pool->run([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, k, 1), [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t i = r.begin(); i != r.end(); ++i) rhs[i] = dot4(blk.data() + i * n_train, S.y_c.data(), n_train);
        });
      });
    } else {
      blas_row_dots(k, n_train, blk, S.y_c, rhs);
    }
    const Clock::time_point t2 = Clock::now();
    auto row_sq = [&](uint64_t i) {
      const float* z = blk.data() + i * n_train;
      double acc = 0.0;
      for (uint64_t j = 0; j < n_train; ++j) acc += static_cast<double>(z[j]) * static_cast<double>(z[j]);
      sq[i] = acc;
    };
    if (P.pool && P.pool_threads > 1 && k * n_train >= kParallelBlockValues) {
      P.pool->run([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, k, 1), [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t i = r.begin(); i != r.end(); ++i) row_sq(i);
        });
      });
    } else {
      for (uint64_t i = 0; i < k; ++i) row_sq(i);
    }
    for (uint64_t i = 0; i < k; ++i) {
      pp.b[r0 + i] = rhs[i];
      pp.diag[r0 + i] = 1.0f / std::max(static_cast<float>(sq[i]) + S.lambda, 1e-12f);
      pp.total_sq += sq[i];
    }
    const Clock::time_point t3 = Clock::now();
    pp.t_decode += std::chrono::duration<double>(t1 - t0).count();
    pp.t_rhs += std::chrono::duration<double>(t2 - t1).count();
    pp.t_diag += std::chrono::duration<double>(t3 - t2).count();
    check.add(k);
  }
  return pp;
}

// The pre-pass timing line on stderr; `total` counts from the start of the run.
void print_pre_pass_timing(const PrePass& pp, double total) {
  total = std::max(total, 1e-12);
  const double t_decode = std::max(pp.t_decode, 0.0), t_rhs = std::max(pp.t_rhs, 0.0),
               t_diag = std::max(pp.t_diag, 0.0);
  const double other = std::max(total - t_decode - t_rhs - t_diag, 0.0);
  char tail[48];
  std::snprintf(tail, sizeof tail, "total=%.3fs\n", total);
  const std::string line = "rrBLUP-PCG pre-pass timing " + stage_text("decode", t_decode, total) +
                           stage_text("rhs", t_rhs, total) + stage_text("diag", t_diag, total) +
                           stage_text("other", other, total) + tail;
  std::fputs(line.c_str(), stderr);
}

// The preconditioned solve of (X'X + lambda I) beta = X' y_c over the
// training samples, with its final timing line when asked.
math::PcgOutcome solve(const Solver& S, const Products& P, const PrePass& pp) {
  const RrblupArgs& a = S.args;
  const SampleSelection& train = S.samples.train;
  const uint64_t m = P.m;
  math::PcgStageTimes times;
  math::PcgProgress progress;
  progress.progress_every = std::max<uint64_t>(a.progress_every, 1);
  progress.callback = a.progress_callback;
  progress.stage_timing = S.stage_timing;
  progress.times = &times;
  progress.log_every = S.log_every;
  progress.start = Clock::now();
  const float lambda = S.lambda;
  auto apply_a = [&](std::span<const float> p) {
    HalfTimes tx, txt;
    HalfTimes* px = S.stage_timing ? &tx : nullptr;
    HalfTimes* pxt = S.stage_timing ? &txt : nullptr;
    const std::vector<float> xp = pcg_x_mul_rows(P, train, p, px);
    std::vector<float> q = pcg_xt_mul_rows(P, train, xp, pxt);
    auto add_ridge = [&](uint64_t lo, uint64_t hi) {
      for (uint64_t i = lo; i < hi; ++i) q[i] = q[i] + lambda * p[i];
    };
    if (S.pool && m >= math::kPcgDotChunk) {
      S.pool->run([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m, math::kPcgDotChunk),
                          [&](const tbb::blocked_range<uint64_t>& r) { add_ridge(r.begin(), r.end()); });
      });
    } else {
      add_ridge(0, m);
    }
    if (S.stage_timing) times.add(tx.decode + txt.decode, tx.product, txt.product, 0.0);
    return q;
  };
  math::PcgOutcome sol =
      math::pcg_solve(pp.b, a.max_iter, apply_a, pp.diag, S.pool, std::max(a.tol, 1e-12), 1e-20, progress);
  if (S.stage_timing) {
    const std::string head = "rrBLUP-PCG stage timing final iter=" + std::to_string(sol.iterations) + "/" +
                             std::to_string(a.max_iter) + " ";
    const std::string line = math::pcg_stage_line(head, times, seconds_since(progress.start)) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return sol;
}

// The training predictions (all training samples, or the local ones asked
// for) and, when asked, the training-variance heritability.
void train_predictions(const Solver& S, const Products& P, const std::vector<float>& beta, RrblupResult& res) {
  const RrblupArgs& a = S.args;
  const SampleSelection& train = S.samples.train;
  const uint64_t n_train = train.size();
  const float mean_y32 = static_cast<float>(S.mean_y);
  const auto& local = S.samples.train_pred_local;
  std::vector<double> all_pred;
  if (!local || a.compute_trainvar) {
    const std::vector<float> pred = pcg_x_mul_rows(P, train, beta, nullptr);
    all_pred.resize(n_train);
    for (uint64_t j = 0; j < n_train; ++j) all_pred[j] = static_cast<double>(mean_y32 + pred[j]);
  }
  if (!local) {
    res.train_pred = OwnedArray<double>::from_vector(all_pred);
  } else if (a.compute_trainvar) {
    res.train_pred = OwnedArray<double>::uninit({static_cast<int64_t>(local->size())});
    for (size_t i = 0; i < local->size(); ++i) res.train_pred[i] = all_pred[(*local)[i]];
  } else {
    std::vector<uint64_t> picked(local->size());
    for (size_t i = 0; i < local->size(); ++i) picked[i] = train.indices[(*local)[i]];
    const SampleSelection sel = make_sample_selection(std::move(picked), S.g.n_samples);
    const std::vector<float> pred = pcg_x_mul_rows(P, sel, beta, nullptr);
    res.train_pred = OwnedArray<double>::uninit({static_cast<int64_t>(pred.size())});
    for (size_t i = 0; i < pred.size(); ++i) res.train_pred[i] = static_cast<double>(mean_y32 + pred[i]);
  }

  res.trainvar_h2 = std::numeric_limits<double>::quiet_NaN();
  if (a.compute_trainvar) {
    std::vector<double> gv(n_train), ev(n_train);
    for (uint64_t j = 0; j < n_train; ++j) {
      gv[j] = all_pred[j] - S.mean_y;
      ev[j] = S.samples.y_train[j] - all_pred[j];
    }
    const double var_g = sample_variance(gv), var_e = sample_variance(ev);
    const double total = var_g + var_e;
    if (std::isfinite(total) && total > 0.0) res.trainvar_h2 = var_g / total;
  }
}

RrblupResult rrblup_pcg_main(const Solver& S) {
  const RrblupArgs& a = S.args;
  math::ScopedBlasThreads blas(std::max<uint64_t>(a.blas_threads, 1));
  const Clock::time_point T0 = Clock::now();

  StandardizedRows rows;
  rows.packed = S.g.packed;
  rows.bytes_per_row = S.g.bytes_per_row;
  rows.n_samples = S.g.n_samples;
  rows.row_flip = S.g.row_flip.span();
  rows.row_mean = S.stats.row_mean;
  rows.row_inv_sd = S.stats.row_inv_sd;
  rows.kept_rows = S.g.kept_rows ? &*S.g.kept_rows : nullptr;
  const uint64_t m = S.g.n_rows;
  const uint64_t block = std::min<uint64_t>(std::min(std::max<uint64_t>(a.block_rows, 1), std::max<uint64_t>(m, 1)),
                                            INT_MAX);
  Scratch scratch;
  const Products P{rows, m, block, S.pool, S.pool_threads, pcg_xmul_kernel_mode(), bedmath::packed_byte_code_table(),
                   &scratch};
  const uint64_t n_train = S.samples.train.size();
  if (n_train > static_cast<uint64_t>(INT_MAX) || S.samples.test.size() > static_cast<uint64_t>(INT_MAX))
    fail("too many samples for the single-precision products: at most " + std::to_string(INT_MAX));

  const PrePass pp = pre_pass(S, P);
  if (S.stage_timing) print_pre_pass_timing(pp, seconds_since(T0));
  const math::PcgOutcome sol = solve(S, P, pp);
  const std::vector<float>& beta = sol.x;

  RrblupResult res;
  train_predictions(S, P, beta, res);

  const uint64_t n_poly = S.stats.n_effective;
  res.n_poly = n_poly;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  res.mean_diag = n_poly > 0 ? pp.total_sq / (static_cast<double>(n_train) * static_cast<double>(n_poly)) : nan;
  res.h2_lambda = nan;
  if (n_poly > 0 && std::isfinite(res.mean_diag) && res.mean_diag > 0.0) {
    const double den = static_cast<double>(S.lambda) / static_cast<double>(n_poly) + res.mean_diag;
    if (std::isfinite(den) && den > 0.0) res.h2_lambda = res.mean_diag / den;
  }

  if (S.samples.test.size() > 0) {
    const std::vector<float> pred = pcg_x_mul_rows(P, S.samples.test, beta, nullptr);
    res.test_pred = OwnedArray<double>::uninit({static_cast<int64_t>(pred.size())});
    for (size_t i = 0; i < pred.size(); ++i) res.test_pred[i] = static_cast<double>(pred[i]) + S.mean_y;
  } else {
    res.test_pred = OwnedArray<double>::uninit({0});
  }
  res.converged = sol.converged;
  res.iterations = sol.iterations;
  res.rel_residual = sol.rel_residual;
  res.beta = OwnedArray<float>::from_vector(beta);
  return res;
}

}  // namespace

RrblupResult rrblup_pcg_run(const RrblupArgs& a) {
  if (a.max_iter == 0) fail("max_iter must be > 0");
  if (!std::isfinite(a.tol) || !(a.tol > 0.0)) fail("tol must be finite and > 0");
  if (!std::isfinite(a.std_eps) || !(a.std_eps > 0.0)) fail("std_eps must be finite and > 0");
  if (!std::isfinite(a.lambda_value) || a.lambda_value < 0.0) fail("lambda_value must be finite and >= 0");

  PredictionGenotypes g = resolve_prediction_genotypes("rrblup_pcg_bed", a.prefix, a);
  apply_site_keep(g, a.site_keep, true);
  PredictionSamples samples = resolve_prediction_samples(g.n_samples, a.train_sample_indices, a.y_train,
                                                         a.test_sample_indices, a.train_pred_local_indices);
  const Parallel par(a.threads);
  const Parallel* pool = a.threads > 0 ? &par : nullptr;

  const bool stage_timing = gs_env_flag("KP_GS_PCG_STAGE_TIMING");
  uint64_t log_every = gs_env_usize("KP_GS_PCG_STAGE_LOG_EVERY").value_or(0);
  if (log_every == 0) log_every = 100;

  const RowStandardization stats = standardize_rows_from_maf(g.row_maf, a.std_eps);
  const std::vector<double>& y = samples.y_train;
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean_y = sum / static_cast<double>(y.size());
  std::vector<float> y_c(y.size());
  for (size_t j = 0; j < y.size(); ++j) y_c[j] = static_cast<float>(y[j] - mean_y);
  const float lambda = static_cast<float>(std::max(a.lambda_value, 1e-8));

  const Solver S{g, samples, stats, a, pool, a.threads > 0 ? par.workers() : 0u, mean_y, std::move(y_c), lambda,
                 stage_timing, log_every};
  return rrblup_pcg_main(S);
}

}  // namespace kp::gs
