// Marker-space GBLUP REML (see fast_reml.hpp).
#include "math/gblup/fast_reml.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "math/bedmath.hpp"
#include "math/blas.hpp"
#include "math/eigh.hpp"
#include "math/lmm/lmm.hpp"

namespace kp::fast {

namespace {

// ln(2*pi), used in the likelihood constants.
constexpr double kLn2Pi = 1.8378770664093453;
// Lower bound that keeps logs and divisions finite.
constexpr double kFloor = 1e-12;

template <class F>
void on_pool(const Parallel* pool, F&& f) {
  // Runs f inside the given pool, or in the caller's context when pool is null.
  if (pool)
    pool->run(f);
  else
    f();
}

template <class F>
void parallel_range(const Parallel* pool, uint64_t count, F&& body) {
  // Each index in [0, count) gets exactly one body call, possibly concurrently, so body must write
  // only to slots of its own index.
  if (count == 0) return;
  on_pool(pool, [&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, count, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t i = r.begin(); i != r.end(); ++i) body(i);
    });
  });
}

// Dosage value table of used row j.
bedmath::CodeValueTableF64 row_table(const FastRemlInput& in, uint64_t j) {
  return bedmath::dosage_table_f64(in.row_flip[j], 2.0 * static_cast<double>(in.row_maf[j]));
}

// The likelihood on the kept spectrum at x = log10(delta).
struct Spectrum {
  std::vector<double> s;   // kept eigenvalues, ascending
  std::vector<double> qy;  // projections of y
  // rss_perp and n_perp are the squared residual and the dimension outside the kept eigenspace.
  // nm1 and n are the degrees of freedom for REML and ML.
  double rss_perp = 0.0, n_perp = 0.0, nm1 = 1.0, n = 0.0, c_reml = 0.0, c_ml = 0.0;
};
struct Loglike {
  bool valid = false;
  double reml = 0.0, ml = 0.0, quad = 0.0;
};

// With d_c = s_c + delta, logdet = sum log d_c + n_perp*log delta and quad = sum qy_c^2/d_c +
// rss_perp/delta. For example s={1,3}, delta=1, qy={2,2} gives d={2,4} and quad = 4/2 + 4/4 = 3.
Loglike fast_reml_loglike(const Spectrum& sp, double x) {
  Loglike out;
  const double delta = std::pow(10.0, x);
  // A very large x overflows delta to infinity, and the result stays invalid.
  if (!(std::isfinite(delta) && delta > 0.0)) return out;
  double logdet = 0.0, quad = 0.0;
  for (size_t c = 0; c < sp.s.size(); ++c) {
    double d = sp.s[c] + delta;
    // NaN or tiny denominators are clamped so the log stays finite.
    d = std::isnan(d) ? kFloor : std::max(d, kFloor);
    logdet += std::log(d);
    quad += sp.qy[c] * sp.qy[c] / d;
  }
  if (sp.n_perp > 0.0) {
    logdet += sp.n_perp * std::log(delta);
    quad += sp.rss_perp / std::max(delta, kFloor);
  }
  const double e = std::isnan(quad) ? kFloor : std::max(quad, kFloor);
  out.reml = sp.c_reml - 0.5 * (logdet + sp.nm1 * std::log(e));
  out.ml = sp.c_ml - 0.5 * (logdet + sp.n * std::log(e));
  out.quad = e;
  // The result counts only when both likelihoods are finite. The Brent objective treats anything
  // else as 1e100.
  out.valid = std::isfinite(out.reml) && std::isfinite(out.ml);
  return out;
}

}  // namespace

FastRemlFit fast_reml_packed(const FastRemlInput& in) {
  // The BLAS thread count is held within [1, INT_MAX] for this call only.
  math::ScopedBlasThreads blas(std::min<uint64_t>(std::max<uint64_t>(in.blas_threads, 1), 2147483647u));
  const uint64_t m = in.m, n = in.train.size();
  if (m == 0 || n < 2) fail("GBLUP marker-space FaST requires n>1 and m>0.");
  // A chunk of 0 is treated as 1.
  const uint64_t chunk = std::max<uint64_t>(in.chunk, 1);
  const double nd = static_cast<double>(n);

  double ysum = 0.0;
  for (double v : in.y) ysum += v;
  const double ybar = ysum / nd;
  double ssy = 0.0;
  for (double v : in.y) ssy += (v - ybar) * (v - ybar);

  // Raw cross-product G and the per-row sums, chunk by chunk of training samples.
  std::vector<float> g(m * m, 0.0f);
  std::vector<double> s1(m, 0.0), s2(m, 0.0), sxy(m, 0.0);
  std::vector<double> c1(m), c2(m), cxy(m);
  // Later chunks are never longer than the first, so one buffer serves them all.
  const uint64_t first_len = std::min(chunk, n);
  std::vector<float> block(first_len * m);
  uint64_t since_check = 0;
  for (uint64_t start = 0; start < n; start += chunk) {
    const uint64_t len = std::min(chunk, n - start);
    // Row j decodes the chunk into column j of block (column-major len x m) and into slot j of
    // c1/c2/cxy. The slots are then added serially in chunk order, so the sums do not depend on
    // thread scheduling.
    parallel_range(in.pool, m, [&](uint64_t j) {
      const uint8_t* row = in.packed.data() + j * in.bytes_per_row;
      const bedmath::CodeValueTableF64 t = row_table(in, j);
      float* col = block.data() + j * len;
      double a = 0.0, b = 0.0, c = 0.0;
      for (uint64_t i = 0; i < len; ++i) {
        const double d = t[bedmath::packed_code(row, in.train[start + i])];
        col[i] = static_cast<float>(d);
        a += d;
        b += d * d;
        c += d * in.y[start + i];
      }
      c1[j] = a;
      c2[j] = b;
      cxy[j] = c;
    });
    for (uint64_t j = 0; j < m; ++j) {
      s1[j] += c1[j];
      s2[j] += c2[j];
      sxy[j] += cxy[j];
    }
    const int mi = static_cast<int>(m), li = static_cast<int>(len);
    // G = B' B over this chunk. beta 0 overwrites g on the first chunk, and 1 adds every later
    // chunk.
    math::sgemm_col_major(math::kColMajor, math::kTrans, math::kNoTrans, mi, mi, li,
                          std::span<const float>(block.data(), len * m), li,
                          std::span<const float>(block.data(), len * m), li, start == 0 ? 0.0f : 1.0f, g, mi);
    since_check += len;
    // Interruption is checked about every 16 chunks of samples.
    if (since_check >= 16 * chunk) {
      check_interrupt();
      since_check = 0;
    }
  }

  // Centring and the marker-space matrix C.
  std::vector<double> mu(m);
  double dsum = 0.0;
  for (uint64_t j = 0; j < m; ++j) {
    mu[j] = s1[j] / nd;
    // Population variance of row j. Non-finite or non-positive values add nothing to D.
    const double v = s2[j] / nd - mu[j] * mu[j];
    if (std::isfinite(v) && v > 0.0) dsum += v;
  }
  const double D = (std::isfinite(dsum) && dsum > 0.0) ? dsum : kFloor;
  const double scale = std::max(std::sqrt(D), kFloor);
  // Copies each entry with a < b to its mirror so g is exactly symmetric.
  for (uint64_t a = 0; a < m; ++a)
    for (uint64_t b = a + 1; b < m; ++b) g[b * m + a] = g[a * m + b];
  std::vector<double> cm(m * m);
  for (uint64_t a = 0; a < m; ++a)
    for (uint64_t b = 0; b < m; ++b)
      cm[a * m + b] = (static_cast<double>(g[a * m + b]) - mu[b] * (nd * mu[a])) / D;
  for (uint64_t a = 0; a < m; ++a) cm[a * m + a] += in.g_eps;
  // Averaging the mirrored entries keeps cm exactly symmetric after the diagonal shift.
  for (uint64_t a = 0; a < m; ++a)
    for (uint64_t b = a + 1; b < m; ++b) {
      const double avg = 0.5 * (cm[a * m + b] + cm[b * m + a]);
      cm[a * m + b] = avg;
      cm[b * m + a] = avg;
    }
  std::vector<double> zy(m);
  // Centred cross product with y, sum x_j y - mu_j * sum y, over sqrt(D).
  for (uint64_t j = 0; j < m; ++j) zy[j] = (sxy[j] - mu[j] * ysum) / scale;
  // The float buffers are freed before the eigendecomposition to lower peak memory.
  std::vector<float>().swap(g);
  std::vector<float>().swap(block);

  const auto t0 = std::chrono::steady_clock::now();
  math::EighOutput eig = math::eigh_f64_env_driver(cm, m);
  FastRemlFit fit;
  fit.eig_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (eig.values.size() == 0) fail("marker-space FaST eigendecomposition returned empty spectrum.");
  if (!eig.vectors) fail("eigh internal error: missing eigenvectors");
  std::vector<double>().swap(cm);

  // Rank cut: the kept spectrum runs from the first eigenvalue above the threshold.
  const double* ev = eig.values.data();
  const double* V = eig.vectors->data();
  // Cut = m * max(largest eigenvalue, 1) * double epsilon. For m=1000 and a largest eigenvalue of
  // 50, it is about 1.1e-11.
  const double threshold = static_cast<double>(m) * std::max(ev[m - 1], 1.0) * 2.220446049250313e-16;
  uint64_t first = m;
  // Eigenvalues are ascending, so every eigenvalue after the first one above the cut is kept too.
  for (uint64_t c = 0; c < m; ++c)
    if (ev[c] > threshold) {
      first = c;
      break;
    }
  if (first == m) fail("Numerically singular marker matrix in packed marker-space FaST.");
  const uint64_t k = m - first;
  Spectrum sp;
  sp.s.assign(ev + first, ev + m);
  sp.qy.resize(k);
  double qsum = 0.0;
  // qy_c is eigenvector first+c dotted with zy, divided by sqrt(s_c).
  for (uint64_t c = 0; c < k; ++c) {
    double dot = 0.0;
    for (uint64_t j = 0; j < m; ++j) dot += V[j * m + first + c] * zy[j];
    sp.qy[c] = dot / std::max(std::sqrt(sp.s[c]), 1e-18);
    qsum += sp.qy[c] * sp.qy[c];
  }
  // The part of ssy not captured by the kept projections, clamped at 0.
  sp.rss_perp = std::max(ssy - qsum, 0.0);
  // One degree of freedom goes to the mean. When k+1 > n, nothing is left outside.
  sp.n_perp = k + 1 <= n ? static_cast<double>(n - k - 1) : 0.0;
  sp.nm1 = std::max(nd - 1.0, 1.0);
  sp.n = nd;
  sp.c_reml = 0.5 * sp.nm1 * (std::log(sp.nm1) - 1.0 - kLn2Pi);
  sp.c_ml = 0.5 * nd * (std::log(nd) - 1.0 - kLn2Pi);

  const lmm::BrentResult best = lmm::brent_log10_lambda(
      [&](double x) {
        const Loglike l = fast_reml_loglike(sp, x);
        return l.valid ? -l.reml : 1e100;
      },
      std::min(in.low, in.high), std::max(in.low, in.high), std::max(std::fabs(in.tol), 1e-12), in.max_iter);
  const Loglike at = fast_reml_loglike(sp, best.x);
  if (!at.valid) fail("GBLUP marker-space REML optimization failed.");
  const double delta = std::pow(10.0, best.x);

  if (in.return_effect || !in.estimate_only) {
    std::vector<double> b(k);
    for (uint64_t c = 0; c < k; ++c) {
      // b_c = sqrt(s_c) * qy_c / (s_c + delta) in the eigenbasis.
      const double w = sp.qy[c] / std::max(sp.s[c] + delta, kFloor);
      b[c] = sp.s[c] * w / std::max(std::sqrt(sp.s[c]), 1e-18);
    }
    std::vector<double> eff(m, 0.0);
    double offset = 0.0;
    for (uint64_t j = 0; j < m; ++j) {
      double e = 0.0;
      for (uint64_t c = 0; c < k; ++c) e += V[j * m + first + c] * b[c];
      eff[j] = e;
      // offset = sum mu_j*eff_j, the effect of the mean dosages, taken away in each prediction.
      offset += mu[j] * e;
    }
    fit.effects.resize(m);
    for (uint64_t j = 0; j < m; ++j) fit.effects[j] = eff[j] / scale;
    if (!in.estimate_only) {
      // Sample s is its column in the packed rows. Its prediction is ybar + (sum dosage*eff -
      // offset)/scale.
      auto predict = [&](std::span<const uint64_t> samples, std::vector<double>& out) {
        out.assign(samples.size(), 0.0);
        parallel_range(in.pool, samples.size(), [&](uint64_t t) {
          const uint64_t s = samples[t];
          double acc = 0.0;
          for (uint64_t j = 0; j < m; ++j) {
            const uint8_t* row = in.packed.data() + j * in.bytes_per_row;
            acc += row_table(in, j)[bedmath::packed_code(row, s)] * eff[j];
          }
          out[t] = ybar + (acc - offset) / scale;
        });
      };
      predict(in.train_pred, fit.train_predictions);
      predict(in.test, fit.test_predictions);
    }
  }

  // Genetic variance from the profiled quadratic form over n-1.
  const double sg2 = at.quad / std::max(sp.nm1, 1.0);
  double ssum = 0.0;
  for (double v : sp.s) ssum += v;
  const double sbar = std::max(ssum / nd, 0.0);
  const double t = delta * sg2 + sbar * sg2;
  // h2 = sbar/(sbar + delta). For example sbar=1 and delta=3 give 0.25. A non-finite or zero
  // denominator gives NaN.
  fit.h2 = (std::isfinite(t) && t > 0.0) ? sbar * sg2 / t : std::numeric_limits<double>::quiet_NaN();
  fit.delta = delta;
  fit.ml_loglik = at.ml;
  fit.reml_loglik = at.reml;
  fit.sigma_g2 = sg2;
  fit.sigma_e2 = delta * sg2;
  fit.label = std::string("marker_fast:") + eig.label;
  return fit;
}

}  // namespace kp::fast
