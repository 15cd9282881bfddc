// The conjugate-gradient loop, its long vector operations and its hook.
#include "math/pcg.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kp::math {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// f(lo, hi) over [0, n): serially for short vectors, else in chunks on the
// process-wide pool (the chunks touch disjoint elements).
template <class F>
void for_chunks(size_t n, F&& f) {
  // Short vectors run inline on the calling thread; longer ones are split into ranges of at most
  // kPcgDotChunk elements.
  if (n < kPcgDotChunk) {
    f(size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kPcgDotChunk),
                    [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
}

double dot_serial(const float* a, const float* b, size_t n) {
  double s = 0.0;
  // The products and the running sum are in double.
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

// z = diag * r, on the call's pool when there is one.
void precondition(std::span<const float> diag, std::span<const float> r, std::vector<float>& z, const Parallel* pool) {
  const size_t n = r.size();
  auto part = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) z[i] = diag[i] * r[i];
  };
  // Without a pool, or for short vectors, the product is done serially; z must already hold
  // r.size() elements.
  if (!pool || n < kPcgDotChunk) {
    part(0, n);
    return;
  }
  pool->run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kPcgDotChunk),
                      [&](const tbb::blocked_range<size_t>& c) { part(c.begin(), c.end()); });
  });
}

// The residual norm relative to the right-hand side; the caller has already floored bden at 1e-12.
double relative(double rr, double bden) {
  const double rel = std::sqrt(rr) / bden;
  return rel > 0.0 ? rel : 0.0;
}

}  // namespace

// Splits the vector into fixed chunks of kPcgDotChunk, sums each chunk in double and then adds the
// partial sums in chunk order, so the result does not depend on how TBB schedules the chunks. A
// length of 2.5 chunks gives 3 partials, the last half as long.
double pcg_dot(std::span<const float> a, std::span<const float> b) {
  KP_CHECK(a.size() == b.size(), "inner product of vectors of different lengths");
  const size_t n = a.size();
  if (n < kPcgDotChunk) return dot_serial(a.data(), b.data(), n);
  const size_t chunks = (n + kPcgDotChunk - 1) / kPcgDotChunk;
  std::vector<double> part(chunks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c != r.end(); ++c) {
      const size_t lo = c * kPcgDotChunk, len = std::min(kPcgDotChunk, n - lo);
      part[c] = dot_serial(a.data() + lo, b.data() + lo, len);
    }
  });
  double s = 0.0;
  for (double v : part) s += v;
  return s;
}

// Copies the four stage times under the mutex and reports update as the time left over. Total 10 s
// with decode 2, xmul 3, xtmul 3 and callback 1 gives update 1 s (10.0%). Negative times and
// remainders read as 0, and the total is floored at 1e-12 so the percentages never divide by zero.
std::string pcg_stage_line(const std::string& head, PcgStageTimes& times, double total_seconds) {
  double d, xm, xt, cb;
  {
    std::lock_guard<std::mutex> lock(times.mu);
    d = std::max(times.decode, 0.0);
    xm = std::max(times.xmul, 0.0);
    xt = std::max(times.xtmul, 0.0);
    cb = std::max(times.callback, 0.0);
  }
  const double total = std::max(total_seconds, 1e-12);
  const double update = std::max(total - d - xm - xt - cb, 0.0);
  auto pct = [&](double v) { return v * 100.0 / total; };
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "decode=%.3fs (%.1f%%) xmul=%.3fs (%.1f%%) xtmul=%.3fs (%.1f%%) update=%.3fs (%.1f%%) "
                "callback=%.3fs (%.1f%%) total=%.3fs",
                d, pct(d), xm, pct(xm), xt, pct(xt), update, pct(update), cb, pct(cb), total);
  return head + buf;
}

void pcg_iteration_hook(PcgProgress& progress, uint64_t done, uint64_t total, double rel) {
  const Clock::time_point t0 = Clock::now();
  // The next report is due progress_every iterations after the last one, saturating at UINT64_MAX
  // instead of wrapping; a last report at 20 with an interval of 10 gives 30.
  const uint64_t next = progress.last_reported > UINT64_MAX - progress.progress_every
                            ? UINT64_MAX
                            : progress.last_reported + progress.progress_every;
  // Reports on the first call at iteration 0, at the final iteration, and once done reaches next.
  if ((done == 0 && progress.last_reported == 0) || done == total || done >= next) {
    progress.last_reported = done;
    if (progress.callback) {
      check_interrupt();
      const CallbackArg three[] = {CallbackArg::integer(static_cast<int64_t>(done)),
                                   CallbackArg::integer(static_cast<int64_t>(total)), CallbackArg::real(rel)};
      // The callback is tried with (done, total, rel) first; when that call returns false, it is
      // called again with (done, total) only.
      if (!call_callback(progress.callback, three, true)) {
        const CallbackArg two[] = {CallbackArg::integer(static_cast<int64_t>(done)),
                                   CallbackArg::integer(static_cast<int64_t>(total))};
        call_callback(progress.callback, two, false);
      }
    }
  }
  // Interrupts are also checked every eighth iteration, whether or not a report was due.
  if (done % 8 == 0) check_interrupt();
  if (progress.stage_timing && progress.times) {
    // The hook's own time goes to add with the first three amounts zero. A log line is printed
    // every log_every iterations, with 0 treated as 1, and at the last iteration.
    progress.times->add(0.0, 0.0, 0.0, seconds_since(t0));
    if (done % std::max<uint64_t>(progress.log_every, 1) == 0 || done == total) {
      const std::string head =
          "rrBLUP-PCG stage timing iter=" + std::to_string(done) + "/" + std::to_string(total) + " ";
      const std::string line = pcg_stage_line(head, *progress.times, seconds_since(progress.start)) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
}

// Runs preconditioned conjugate gradients from x = 0: r starts as b, z = diag * r and p = z. Each
// step calls apply_a(p) and moves x and r by alpha = rz / pAp. The loop stops on convergence, on
// breakdown or after max_iter steps. Breakdown means pAp or the new rz is at or below eps, or is
// not finite; it leaves converged false with x as reached.
PcgOutcome pcg_solve(std::span<const float> b, uint64_t max_iter, const PcgOperator& apply_a,
                     std::span<const float> diag, const Parallel* pool, double tol, double eps,
                     PcgProgress& progress) {
  const size_t n = b.size();
  KP_CHECK(diag.size() == n, "preconditioner of another length");
  PcgOutcome out;
  // An empty system is converged at once with an empty x; max_iter 0 returns the zero vector
  // before any residual is measured.
  if (n == 0) {
    out.converged = true;
    return out;
  }
  out.x.assign(n, 0.0f);
  if (max_iter == 0) return out;
  std::vector<float>& x = out.x;
  const double bnorm = std::sqrt(pcg_dot(b, b));
  if (!std::isfinite(bnorm)) fail("PCG invalid RHS norm.");

  std::vector<float> r(b.begin(), b.end()), z(n), p(n);
  precondition(diag, r, z, pool);
  p = z;
  double rz = pcg_dot(r, z);
  double rr = pcg_dot(r, r);
  const double bden = std::max(bnorm, 1e-12);
  double rel = relative(rr, bden);
  // Iteration 0 is reported with the starting residual before the first convergence test.
  pcg_iteration_hook(progress, 0, max_iter, rel);
  const double tol_used = std::max(tol, 0.0);
  out.rel_residual = rel;
  // A right-hand side already within tolerance returns x = 0 as converged; a negative tol is
  // treated as 0.
  if (std::isfinite(rel) && rel <= tol_used) {
    out.converged = true;
    return out;
  }
  const double eps_used = std::max(eps, 1e-30);
  uint64_t k = 0;
  bool converged = false;
  for (;;) {
    const std::vector<float> q = apply_a(p);
    // apply_a must return a vector of length n, and this is checked on every step.
    if (q.size() != n)
      fail("PCG apply_a length mismatch: got " + std::to_string(q.size()) + ", expected " + std::to_string(n));
    const double pap = pcg_dot(p, q);
    if (pap <= eps_used || !std::isfinite(pap)) break;
    // alpha, like beta, is rounded to float to match the float vectors it scales.
    const float alpha = static_cast<float>(rz / pap);
    for_chunks(n, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        x[i] = x[i] + alpha * p[i];
        r[i] = r[i] - alpha * q[i];
      }
    });
    rr = pcg_dot(r, r);
    ++k;
    rel = relative(rr, bden);
    pcg_iteration_hook(progress, k, max_iter, rel);
    // Convergence is tested right after x and r are updated, before the preconditioner runs again,
    // so the last step's result counts even when k reaches max_iter.
    if (std::isfinite(rel) && rel <= tol_used) {
      converged = true;
      break;
    }
    precondition(diag, r, z, pool);
    const double rz_new = pcg_dot(r, z);
    if (rz_new <= eps_used || !std::isfinite(rz_new)) break;
    // rz is floored at eps_used, so beta's divisor is never zero or NaN.
    const double rz_old = (std::isnan(rz) || rz < eps_used) ? eps_used : rz;
    const float beta = static_cast<float>(rz_new / rz_old);
    for_chunks(n, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) p[i] = p[i] * beta + z[i];
    });
    rz = rz_new;
    // The cap is checked at the end of a step, so apply_a runs at most max_iter times.
    if (k == max_iter) break;
  }
  out.iterations = k;
  out.rel_residual = rel;
  out.converged = converged;
  return out;
}

}  // namespace kp::math
