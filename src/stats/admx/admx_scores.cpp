// Admixture log-likelihoods, Q-matrix metrics, allele frequencies, the
// projections back into the clamped range, and the process-wide pool size.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/common.hpp"
#include "stats/admx/admx.hpp"
#include "stats/admx/admx_internal.hpp"

namespace kp::admx {
namespace {

std::string dims(int64_t a, int64_t b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }

template <class P>
void check_shapes(const Codes& g, const P& p, const P& q) {
  if (g.shape[0] != p.shape[0] || g.shape[1] != q.shape[0] || p.shape[1] != q.shape[1])
    fail(ErrKind::Runtime, "shape mismatch: G=" + dims(g.shape[0], g.shape[1]) + ", P=" + dims(p.shape[0], p.shape[1]) +
                               ", Q=" + dims(q.shape[0], q.shape[1]));
}

// g ln h + (2 - g) ln(1 - h) added to a row sum. With h clamped inside (0, 1)
// a zero factor times its (negative, finite) logarithm is -0.0, which leaves
// the other term as it is, so codes 0 and 2 take one logarithm; a NaN h gives
// NaN either way.
inline double cell_term(double gv, double h) {
  if (gv == 0.0) return 2.0 * std::log(1.0 - h);
  if (gv == 2.0) return 2.0 * std::log(h);
  return (2.0 - gv) * std::log(1.0 - h) + gv * std::log(h);
}

// Sum over rows of row(j): four contiguous ranges per worker (room for
// stealing when a worker is slow), each from -0.0 in ascending row order,
// the range totals added pairwise along the split.
template <class Row>
double fold_rows(uint64_t m, const Row& row) {
  const uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (m == 0) return -0.0;
  const uint64_t per = (m + 4 * workers - 1) / (4 * workers);
  const uint64_t chunks = (m + per - 1) / per;
  std::vector<double> tot(chunks, -0.0);
  tbb::parallel_for(uint64_t(0), chunks, [&](uint64_t c) {
    double s = -0.0;
    for (uint64_t j = c * per; j < std::min(m, (c + 1) * per); ++j) s += row(j);
    tot[c] = s;
  });
  for (uint64_t step = 1; step < chunks; step *= 2)
    for (uint64_t i = 0; i + step < chunks; i += 2 * step) tot[i] = tot[i] + tot[i + step];
  return tot[0];
}

}  // namespace

namespace {

// The log-likelihood with h = sum_k P[j,k] Q[i,k] in T (k in order from 0),
// clamped in T, widened to double. Q is first copied transposed (K x N) so
// that a row's h values are formed for all samples at once, each with the
// same order of operations as one at a time.
template <class T, class PAt, class QAt>
double loglik_any(const Codes& g, int64_t k, const PAt& p_at, const QAt& q_at) {
  const int64_t m = g.shape[0], n = g.shape[1];
  std::vector<T> qt(static_cast<size_t>(n * k));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < k; ++c) qt[static_cast<size_t>(c * n + i)] = q_at(i, c);
  return fold_rows(static_cast<uint64_t>(m), [&](uint64_t ju) {
    const int64_t j = static_cast<int64_t>(ju);
    thread_local std::vector<T> h_row;
    h_row.assign(static_cast<size_t>(n), T(0));
    T* h = h_row.data();
    for (int64_t c = 0; c < k; ++c) {
      const T pk = p_at(j, c);
      const T* qc = qt.data() + c * n;
      for (int64_t i = 0; i < n; ++i) h[i] = h[i] + pk * qc[i];
    }
    for (int64_t i = 0; i < n; ++i) h[i] = clamp_s(h[i], Bounds<T>::h_lo, Bounds<T>::h_hi);
    const uint8_t* gr = g.data + j * g.strides[0];
    const int64_t gs = g.strides[1];
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t c = gr[i * gs];
      if (c == 3) continue;
      s += cell_term(static_cast<double>(c), static_cast<double>(h[i]));
    }
    return s;
  });
}

}  // namespace

double loglikelihood(const LoglikIn& in) {
  check_shapes(in.g, in.p, in.q);
  return loglik_any<double>(in.g, in.p.shape[1], in.p, in.q);
}

double loglikelihood_f32(const LoglikF32In& in) {
  check_shapes(in.g, in.p, in.q);
  return loglik_any<float>(in.g, in.p.shape[1], in.p, in.q);
}

double loglikelihood_f32_rows(const Codes& g, const float* p, const float* q, uint64_t k) {
  const int64_t kk = static_cast<int64_t>(k);
  return loglik_any<float>(
      g, kk, [&](int64_t j, int64_t c) { return p[j * kk + c]; }, [&](int64_t i, int64_t c) { return q[i * kk + c]; });
}

double kl_divergence(const PairF64In& in) {
  const auto& a = in.q1;
  const auto& b = in.q2;
  if (a.shape[0] != b.shape[0] || a.shape[1] != b.shape[1]) fail(ErrKind::Runtime, "shape mismatch in admx_kl_divergence");
  if (a.shape[0] == 0) return 0.0;
  double s = 0.0;
  for (int64_t i = 0; i < a.shape[0]; ++i)
    for (int64_t k = 0; k < a.shape[1]; ++k) {
      const double x = a(i, k);
      s += x * std::log(x / ((b(i, k) + x) * 0.5) + 1e-10);
    }
  return s / static_cast<double>(a.shape[0]);
}

double rmse_f64(const PairF64In& in) {
  const auto& a = in.q1;
  const auto& b = in.q2;
  if (a.shape[0] != b.shape[0] || a.shape[1] != b.shape[1]) fail(ErrKind::Runtime, "shape mismatch in admx_rmse_f64");
  if (a.size() == 0) return 0.0;
  double s = 0.0;
  for (int64_t i = 0; i < a.shape[0]; ++i)
    for (int64_t k = 0; k < a.shape[1]; ++k) {
      const double d = a(i, k) - b(i, k);
      s += d * d;
    }
  return std::sqrt(s / static_cast<double>(a.size()));
}

double rmse_f32(const PairF32In& in) {
  const auto& a = in.q1;
  const auto& b = in.q2;
  if (a.shape[0] != b.shape[0] || a.shape[1] != b.shape[1]) fail(ErrKind::Runtime, "shape mismatch in admx_rmse_f32");
  if (a.size() == 0) return 0.0;
  double s = 0.0;
  for (int64_t i = 0; i < a.shape[0]; ++i)
    for (int64_t k = 0; k < a.shape[1]; ++k) {
      const double d = static_cast<double>(a(i, k) - b(i, k));
      s += d * d;
    }
  const float mean = static_cast<float>(s) / static_cast<float>(a.size());
  return static_cast<double>(std::sqrt(mean));
}

OwnedArray<float> allele_frequency(const CodesIn& in) {
  const auto& g = in.g;
  const int64_t m = g.shape[0], n = g.shape[1];
  OwnedArray<float> out = OwnedArray<float>::uninit({m});
  tbb::parallel_for(tbb::blocked_range<int64_t>(0, m, 64), [&](const tbb::blocked_range<int64_t>& rg) {
    for (int64_t j = rg.begin(); j < rg.end(); ++j) {
      float s = 0.0f;
      uint64_t calls = 0;
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t c = g(j, i);
        if (c == 3) continue;
        s = s + static_cast<float>(c);
        ++calls;
      }
      const float twice = static_cast<float>(2 * calls);
      out[static_cast<size_t>(j)] = calls > 0 ? s / twice : 0.0f;
    }
  });
  return out;
}

OwnedArray<float> map_p_f32(const MatF32In& in) {
  const auto& p = in.p;
  OwnedArray<float> out = OwnedArray<float>::uninit({p.shape[0], p.shape[1]});
  size_t o = 0;
  for (int64_t i = 0; i < p.shape[0]; ++i)
    for (int64_t k = 0; k < p.shape[1]; ++k) out[o++] = clamp_s(p(i, k), 1e-5f, 0.99999f);
  return out;
}

OwnedArray<float> map_q_f32(const MatQF32In& in) {
  const auto& q = in.q;
  const int64_t cols = q.shape[1];
  OwnedArray<float> out = OwnedArray<float>::uninit({q.shape[0], cols});
  for (int64_t i = 0; i < q.shape[0]; ++i) {
    float* row = out.data() + i * cols;
    float s = 0.0f;
    for (int64_t k = 0; k < cols; ++k) {
      row[k] = clamp_s(q(i, k), 1e-5f, 0.99999f);
      s = s + row[k];
    }
    for (int64_t k = 0; k < cols; ++k) row[k] = row[k] / s;
  }
  return out;
}

void set_threads(const ThreadsIn& in) {
  if (in.threads == 0) fail(ErrKind::Runtime, "admx_set_threads expects a positive thread count");
  if (in.threads > static_cast<uint64_t>(INT32_MAX)) return;  // cannot be built: no effect
  request_process_pool_size(static_cast<unsigned>(in.threads));
}

}  // namespace kp::admx
