/*
 * Entries on eigen-rotated data share one path: check_inputs checks the lengths and takes views of
 * s and y_rot, the entry adds its own checks, attach_xcov binds xcov, and data() yields the
 * RotatedData the math core reads. Per-marker tests run inside the call's Parallel pool. REML
 * tests pull rows from a shared RowQueue, while fixed-ratio tests split rows by range. The
 * from-snp entries first rotate raw rows by u_t, one block at a time, through run_blocks. Each
 * marker's results fill its own row of a zeroed (m, 3) or (m, 4) array.
 */
#include "stats/lmm/lmm.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/common.hpp"
#include "math/lmm/lmm.hpp"

namespace kp::lmm {
namespace {

// The rotated inputs after the checks every entry shares: s and y_rot
// contiguous (TypeError), xcov rows and len(s) equal to len(y_rot). xcov is
// read in place when C-ordered, else through one row-major copy.
struct Inputs {
  // s and y view the caller's arrays. xcov is set only by attach_xcov, which every entry calls
  // before data().
  std::span<const double> s, y;
  Contig<double, 2> xcov;
  size_t n = 0, p = 0;
  RotatedData data() const { return RotatedData{s, xcov.span(), y, n, p}; }
};

Inputs check_inputs(ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y_rot) {
  Inputs in;
  in.s = s.span();
  in.y = y_rot.span();
  // Both lengths are compared with len(y_rot). p may be 0 here; the entries that need n > p + 1
  // check that later.
  if (xcov.dim(0) != y_rot.dim(0)) fail("Xcov.n_rows must equal len(y_rot)");
  if (s.dim(0) != y_rot.dim(0)) fail("len(S) must equal len(y_rot)");
  in.n = static_cast<size_t>(y_rot.dim(0));
  in.p = static_cast<size_t>(xcov.dim(1));
  return in;
}

// Kept apart from check_inputs so that each entry's other checks run before xcov may be copied.
void attach_xcov(Inputs& in, ArrayRef<double, 2> xcov) { in.xcov = Contig<double, 2>(xcov); }

// NaN bounds are refused as well.
void check_bounds(double low, double high) {
  if (!(low < high)) fail("low must be < high");
}

// For example, log10_lbd = 309 gives infinity and -400 underflows to 0; both are refused, and so
// is NaN.
double checked_lambda(double log10_lbd) {
  const double lambda = std::pow(10.0, log10_lbd);
  if (!(std::isfinite(lambda) && lambda > 0.0)) fail("invalid log10_lbd");
  return lambda;
}

OwnedArray<double> result_rows(size_t m, bool plrt) {
  return OwnedArray<double>::zeros({static_cast<int64_t>(m), plrt ? 4 : 3});
}

// Keeps the caller's strides, so a g_rot_chunk of any layout is read in place.
MarkerRows rows_of(ArrayRef<float, 2> a) {
  return MarkerRows{a.data, a.strides[0], a.strides[1], static_cast<size_t>(a.dim(0)),
                    static_cast<size_t>(a.dim(1))};
}

// A row-major buffer of t rows: row stride n, column stride 1.
MarkerRows rows_of(const float* buf, size_t t, size_t n) {
  return MarkerRows{buf, static_cast<int64_t>(n), 1, t, n};
}

// Per-marker REML tests of all rows of `rows` into out, on the current pool:
// one task per worker, each with its own scratch, sharing one row queue.
void reml_rows_parallel(const RotatedData& d, const RemlSnpSettings& st, const MarkerRows& rows, double* out) {
  // tasks is the current arena's concurrency, at least 1. simple_partitioner with grain 1 gives
  // one body per task, each with its own scratch, and the shared queue hands each row to one body,
  // so markers whose searches cost more do not leave other workers idle.
  RowQueue queue(rows.rows);
  const size_t tasks = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, tasks, 1),
      [&](const tbb::blocked_range<size_t>&) {
        RemlSnpScratch scratch;
        lmm_reml_snp_rows(d, st, rows, queue, out, scratch);
      },
      tbb::simple_partitioner());
}

// Fixed-ratio tests of all rows of `rows` into out, in parallel on the current pool.
void fixed_rows_parallel(const FixedLambdaNull& null, const RotatedData& d, const MarkerRows& rows,
                         std::optional<double> nullml, double* out) {
  const size_t cols = nullml ? 4 : 3;
  // Row i starts at rows.data + i * row_stride and writes out + i * cols.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.rows), [&](const tbb::blocked_range<size_t>& r) {
    FixedLambdaScratch scratch;
    for (size_t i = r.begin(); i < r.end(); ++i)
      fixed_lambda_snp_test(null, d, rows.data + static_cast<int64_t>(i) * rows.row_stride, rows.col_stride, nullml,
                            scratch, out + i * cols);
  });
}

// The block driver of the raw-chunk entries: rotates blocks of
// max(1, rotate_block_rows) rows into one reused buffer and tests each block
// before the next overwrites it. `test(buffer rows, first row)` runs the
// block's tests; everything runs inside the call's pool.
template <class Test>
void run_blocks(const Parallel& par, const Contig<float, 2>& snp, const Contig<float, 2>& u_t, size_t n,
                uint64_t rotate_block_rows, Test&& test) {
  const size_t m = static_cast<size_t>(snp.dim(0));
  if (m == 0) return;
  // For example, m = 1000 with rotate_block_rows = 256 uses a 256 x n buffer and blocks at g0 = 0,
  // 256, 512 and 768 of 256, 256, 256 and 232 rows; a value of 0 is treated as 1.
  const size_t block = static_cast<size_t>(std::max<uint64_t>(rotate_block_rows, 1));
  const size_t rows = std::min(block, m);
  size_t count;
  std::unique_ptr<float[]> buf;
  // A rows * n that overflows leaves buf empty, just as a failed nothrow allocation does, so both
  // reach the same error.
  if (!__builtin_mul_overflow(rows, n, &count)) buf.reset(new (std::nothrow) float[count]);
  if (!buf)
    fail("cannot allocate the rotation buffer of " + std::to_string(rows) + " x " + std::to_string(n) +
         " float32 values (lower rotate_block_rows)");
  const size_t w = par.workers();
  par.run([&] {
    // Blocks run one after another: each block's tests finish before the next rotation overwrites
    // the single buffer.
    for (size_t g0 = 0; g0 < m; g0 += rows) {
      const size_t t = std::min(rows, m - g0);
      rotate_marker_block(snp.data() + g0 * n, t, n, u_t.data(), buf.get(), w);
      test(rows_of(buf.get(), t, n), g0);
    }
  });
}

void check_u_t(ArrayRef<float, 2> u_t, size_t n) {
  if (static_cast<size_t>(u_t.dim(0)) != n || static_cast<size_t>(u_t.dim(1)) != n)
    fail("u_t must be (n, n) and row-major U^T");
}

}  // namespace

// Reads through the strides, so it works on arrays of any layout, before any contiguity
// requirement applies.
void check_finite_rotated(ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y_rot, ErrKind kind) {
  const auto finite_1d = [](const ArrayRef<double, 1>& a) {
    for (int64_t i = 0; i < a.shape[0]; ++i)
      if (!std::isfinite(a.data[i * a.strides[0]])) return false;
    return true;
  };
  if (!finite_1d(s)) fail(kind, "s contains non-finite values");
  for (int64_t i = 0; i < xcov.shape[0]; ++i)
    for (int64_t j = 0; j < xcov.shape[1]; ++j)
      if (!std::isfinite(xcov.data[i * xcov.strides[0] + j * xcov.strides[1]]))
        fail(kind, "xcov contains non-finite values");
  if (!finite_1d(y_rot)) fail(kind, "y_rot contains non-finite values");
}

std::tuple<double, double, double> lmm_reml_null_f32(const LmmRemlNullArgs& a) {
  Inputs in = check_inputs(a.s, a.xcov, a.y_rot);
  check_bounds(a.low, a.high);
  attach_xcov(in, a.xcov);
  uint64_t valid = 0;
  // valid counts the evaluated points of the search; 0 means the interval gave no usable value.
  const NullModelFit fit = brent_reml_log10_lambda(in.data(), a.low, a.high, a.tol, a.max_iter, &valid);
  if (valid == 0)
    fail("REML null fit: no variance ratio in [low, high] could be evaluated (as many covariates as samples, "
         "or a trait without variation)");
  return {std::pow(10.0, fit.log10_lambda), fit.ml, fit.reml};
}

double ml_loglike_null_f32(const MlLoglikeNullArgs& a) {
  Inputs in = check_inputs(a.s, a.xcov, a.y_rot);
  attach_xcov(in, a.xcov);
  return ml_loglike_rotated(in.data(), a.log10_lbd);
}

// Checks run in this order (shapes, finiteness, bounds) before the output is allocated and the
// pool is created.
OwnedArray<double> lmm_reml_chunk_f32(const LmmRemlChunkArgs& a) {
  Inputs in = check_inputs(a.s, a.xcov, a.y_rot);
  if (static_cast<size_t>(a.g_rot_chunk.dim(1)) != in.n) fail("g_rot_chunk must be (m_chunk, n)");
  check_finite_rotated(a.s, a.xcov, a.y_rot);
  check_bounds(a.low, a.high);
  OwnedArray<double> out = result_rows(static_cast<size_t>(a.g_rot_chunk.dim(0)), a.nullml.has_value());
  const Parallel par = Parallel::per_call(a.threads);
  attach_xcov(in, a.xcov);
  const RotatedData d = in.data();
  const RemlSnpSettings st{a.low, a.high, a.tol, a.max_iter, a.nullml};
  par.run([&] { reml_rows_parallel(d, st, rows_of(a.g_rot_chunk), out.data()); });
  return out;
}

namespace {

// Checks and null pieces shared by the two fixed-ratio entries, from the
// sample-count check on (the chunk checks come first, in each entry).
FixedLambdaNull fixed_null(Inputs& in, ArrayRef<double, 2> xcov, double log10_lbd) {
  // For example, n = 4 with p = 3 fails because 4 > 4 is false. Unlike the REML entries, this path
  // refuses a non-C-ordered xcov instead of copying it.
  if (!(in.n > in.p + 1)) fail("n must be > p_cov+1");
  const double lambda = checked_lambda(log10_lbd);
  if (!xcov.is_c_contiguous()) fail("xcov must be contiguous (C-order)");
  attach_xcov(in, xcov);
  // The null pieces are built once, before any marker, and shared read-only by every test.
  return FixedLambdaNull::build(in.data(), lambda);
}

}  // namespace

OwnedArray<double> lmm_assoc_chunk_f32(const LmmAssocChunkArgs& a) {
  Inputs in = check_inputs(a.s, a.xcov, a.y_rot);
  if (static_cast<size_t>(a.g_rot_chunk.dim(1)) != in.n) fail("g_rot_chunk must be (m, n)");
  check_finite_rotated(a.s, a.xcov, a.y_rot);
  const FixedLambdaNull null = fixed_null(in, a.xcov, a.log10_lbd);
  OwnedArray<double> out = result_rows(static_cast<size_t>(a.g_rot_chunk.dim(0)), a.nullml.has_value());
  const Parallel par(a.threads);
  const RotatedData d = in.data();
  // Each row of g_rot_chunk is tested against the shared null and writes its own output row.
  par.run([&] { fixed_rows_parallel(null, d, rows_of(a.g_rot_chunk), a.nullml, out.data()); });
  return out;
}

OwnedArray<double> lmm_reml_chunk_from_snp_f32(const LmmRemlChunkFromSnpArgs& a) {
  Inputs in = check_inputs(a.s, a.xcov, a.y_rot);
  if (static_cast<size_t>(a.snp_chunk.dim(1)) != in.n) fail("snp_chunk must be (m_chunk, n)");
  check_u_t(a.u_t, in.n);
  check_finite_rotated(a.s, a.xcov, a.y_rot);
  check_bounds(a.low, a.high);
  OwnedArray<double> out = result_rows(static_cast<size_t>(a.snp_chunk.dim(0)), a.nullml.has_value());
  const Parallel par = Parallel::per_call(a.threads);
  attach_xcov(in, a.xcov);
  const Contig<float, 2> snp(a.snp_chunk);
  const Contig<float, 2> u_t(a.u_t);
  const RotatedData d = in.data();
  const RemlSnpSettings st{a.low, a.high, a.tol, a.max_iter, a.nullml};
  const size_t cols = a.nullml ? 4 : 3;
  run_blocks(par, snp, u_t, in.n, a.rotate_block_rows, [&](const MarkerRows& rows, size_t g0) {
    // The block that starts at chunk row g0 writes output rows g0 onward, so the rows land where
    // lmm_reml_chunk_f32 would put them.
    reml_rows_parallel(d, st, rows, out.data() + g0 * cols);
  });
  return out;
}

OwnedArray<double> lmm_assoc_chunk_from_snp_f32(const LmmAssocChunkFromSnpArgs& a) {
  Inputs in = check_inputs(a.s, a.xcov, a.y_rot);
  if (static_cast<size_t>(a.snp_chunk.dim(1)) != in.n) fail("snp_chunk must be (m, n)");
  check_u_t(a.u_t, in.n);
  check_finite_rotated(a.s, a.xcov, a.y_rot);
  const FixedLambdaNull null = fixed_null(in, a.xcov, a.log10_lbd);
  OwnedArray<double> out = result_rows(static_cast<size_t>(a.snp_chunk.dim(0)), a.nullml.has_value());
  const Parallel par(a.threads);
  const Contig<float, 2> snp(a.snp_chunk);
  const Contig<float, 2> u_t(a.u_t);
  const RotatedData d = in.data();
  const size_t cols = a.nullml ? 4 : 3;
  run_blocks(par, snp, u_t, in.n, a.rotate_block_rows, [&](const MarkerRows& rows, size_t g0) {
    // Same layout as the REML path: the block's first row goes to output row g0.
    fixed_rows_parallel(null, d, rows, a.nullml, out.data() + g0 * cols);
  });
  return out;
}

std::tuple<OwnedArray<double>, OwnedArray<double>> lmm_rotate_x_y_with_ut_f64(const LmmRotateArgs& a) {
  const std::span<const double> y = a.y.span();
  const size_t n = y.size();
  // An empty y is refused before any shape check against it.
  if (n == 0) fail("y must not be empty");
  if (static_cast<size_t>(a.x.dim(0)) != n)
    fail("x rows must equal len(y): rows=" + std::to_string(a.x.dim(0)) + ", len(y)=" + std::to_string(n));
  if (static_cast<size_t>(a.u_t.dim(0)) != n || static_cast<size_t>(a.u_t.dim(1)) != n)
    fail("u_t must be shape (n, n) and row-major U^T");
  const Parallel par(a.threads);
  const size_t p = static_cast<size_t>(a.x.dim(1));
  // u_t is float32 and x is float64; each is read row-major, through a copy when the caller's
  // array is not.
  const Contig<float, 2> u(a.u_t);
  const Contig<double, 2> x(a.x);
  OwnedArray<double> x_rot = OwnedArray<double>::zeros({static_cast<int64_t>(n), static_cast<int64_t>(p)});
  OwnedArray<double> y_rot = OwnedArray<double>::zeros({static_cast<int64_t>(n), 1});
  // The rotated trait is written into an (n, 1) array, not a 1-D one.
  par.run([&] { rotate_design_f64(u.data(), n, x.data(), p, y.data(), x_rot.data(), y_rot.data()); });
  return {std::move(x_rot), std::move(y_rot)};
}

}  // namespace kp::lmm
