// Jacobi-preconditioned conjugate gradients for a symmetric positive definite
// operator that is never formed: the caller supplies A p. Vectors are
// float32, inner products are accumulated in float64. After every iteration
// the hook reports progress to an optional callable, notices Ctrl+C and
// prints stage-timing lines.
//
// Sums follow the sizes, not the workers: an inner product of fewer than
// 16,384 elements is summed in index order; a longer one in chunks of 16,384
// (each in index order, on the process-wide pool) whose sums are added in
// chunk order. The result of a solve therefore does not depend on the number
// of threads given the operator's results. Python-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/values.hpp"

namespace kp::math {

// Inner-product chunk: the size-only cut of the long reductions.
inline constexpr size_t kPcgDotChunk = 16384;

// sum_i (double)a[i] * (double)b[i] by the cut above. a and b have equal lengths.
double pcg_dot(std::span<const float> a, std::span<const float> b);

// Seconds spent per stage of a solve, shared by the operator (decode and
// product times), the hook (callback time) and the solver's caller; each
// update takes the mutex.
struct PcgStageTimes {
  std::mutex mu;
  double decode = 0.0, xmul = 0.0, xtmul = 0.0, callback = 0.0;
  void add(double d_decode, double d_xmul, double d_xtmul, double d_callback) {
    std::lock_guard<std::mutex> lock(mu);
    decode += d_decode;
    xmul += d_xmul;
    xtmul += d_xtmul;
    callback += d_callback;
  }
};

// One line "<head> decode=...s (...%) xmul=... update=... callback=... total=...s"
// with three decimals for seconds and one for percentages of total; update is
// what the four stages leave of total (never below 0). `head` ends in a space.
std::string pcg_stage_line(const std::string& head, PcgStageTimes& times, double total_seconds);

// The hook's context for one solve.
struct PcgProgress {
  uint64_t last_reported = 0;
  uint64_t progress_every = 1;           // at least 1
  Callable callback;                     // absent: no reports
  bool stage_timing = false;
  PcgStageTimes* times = nullptr;        // required when stage_timing
  uint64_t log_every = 100;              // at least 1
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// After iteration `done` of `total` (0 before the first) with relative
// residual `rel`: reports on done = 0 (first time), done = total, or
// progress_every iterations after the last report, calling
// callback(done, total, rel), or callback(done, total) when the first call
// raises TypeError, after a Ctrl+C check; checks for Ctrl+C whenever done is
// a multiple of 8; with stage timing on, adds its own time to `callback` and
// prints "rrBLUP-PCG stage timing iter=done/total ..." to standard error when
// done is a multiple of log_every or equals total. Throws Error(Interrupt)
// for Ctrl+C and PythonErrorPending when the callback raised. Calling thread only.
void pcg_iteration_hook(PcgProgress& progress, uint64_t done, uint64_t total, double rel);

struct PcgOutcome {
  std::vector<float> x;
  uint64_t iterations = 0;     // completed updates
  double rel_residual = 0.0;   // the last one computed
  bool converged = false;
};

// A p for a vector p of length n (a failure ends the solve with it).
using PcgOperator = std::function<std::vector<float>(std::span<const float> p)>;

// Solves A x = b with the preconditioner z = diag * r (diag: the inverse of
// A's diagonal, length n; the product runs on `pool` when given, else
// serially), stopping at relative residual <= max(tol, 0), at max_iter, or
// at a breakdown (p'Ap or r'z at or below max(eps, 1e-30), or not finite),
// which is not an error (converged false). Failures: "PCG invalid RHS norm."
// for a right-hand side with NaN or inf (before any report), "PCG apply_a
// length mismatch: got {}, expected {}", the operator's and the hook's
// errors. Memory: five float32 vectors of length n besides the operator's.
PcgOutcome pcg_solve(std::span<const float> b, uint64_t max_iter, const PcgOperator& apply_a,
                     std::span<const float> diag, const Parallel* pool, double tol, double eps,
                     PcgProgress& progress);

}  // namespace kp::math
