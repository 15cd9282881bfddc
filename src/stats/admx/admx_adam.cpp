// Adam moves of P and Q toward an EM proposal, and the Adam-accelerated fit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <oneapi/tbb/parallel_for.h>

#include "stats/admx/admx.hpp"
#include "stats/admx/admx_internal.hpp"

namespace kp::admx {
namespace {

// The settings of one Adam step in the working precision.
template <class T>
struct AdamStep {
  // c1 and c2 are the bias corrections 1/(1 - beta^t) from bias_factor. one_b1 and one_b2 hold 1 -
  // beta, worked out once per step so adam_rows does not recompute them for each element.
  T alpha, beta1, beta2, epsilon, c1, c2, one_b1, one_b2;
};

// When |1 - beta^t| falls below this threshold the correction becomes 1 and nothing is divided.
// float gets the coarser threshold.
template <class T> constexpr T kBiasThreshold = T(1e-14);
template <> constexpr float kBiasThreshold<float> = 1e-8f;

// With beta = 0.8 and t = 1, pw = 0.8, the gap is 0.2 and the factor is 5. With beta = 1, pw = 1
// and the gap is 0, so the factor is 1 rather than a division by zero.
template <class T>
T bias_factor(T pw) {
  const T gap = T(1) - pw;
  return std::fabs(gap) < kBiasThreshold<T> ? T(1) : T(1) / gap;
}

// pw1 and pw2 must already be beta1^t and beta2^t. The update entries get them from power_u64; the
// fit keeps them as running products.
template <class T>
AdamStep<T> step_for(T alpha, T beta1, T beta2, T epsilon, T pw1, T pw2) {
  return {alpha, beta1, beta2, epsilon, bias_factor(pw1), bias_factor(pw2), T(1) - beta1, T(1) - beta2};
}

// The element rule over `rows` rows of k entries (row-major x, e, m, v),
// rows in parallel; with `renorm` each row is then scaled to sum 1.
template <class T>
void adam_rows(T* x, const T* e, T* m, T* v, uint64_t rows, uint64_t k, const AdamStep<T>& s, bool renorm) {
  // This guard also protects the grain expression below, which divides by k.
  if (rows == 0 || k == 0) return;
  // The grain aims at about 4096 elements per chunk: k = 3 gives 1365 rows, and any k above 4096
  // gives 1 row.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, rows, std::max<uint64_t>(1, 4096 / k)),
                    [&](const tbb::blocked_range<uint64_t>& rg) {
                      for (uint64_t r = rg.begin(); r < rg.end(); ++r) {
                        T* xr = x + r * k;
                        const T* er = e + r * k;
                        T* mr = m + r * k;
                        T* vr = v + r * k;
                        for (uint64_t c = 0; c < k; ++c) {
                          // Worked case with t = 1, beta1 = 0.8, beta2 = 0.88, m = v = 0 and d =
                          // 0.1: mn = 0.02 and vn = 0.0012. Then c1*mn = 0.1 and c2*vn = 0.01,
                          // whose square root is 0.1, so the step is about alpha. The first move
                          // therefore goes roughly alpha toward e.
                          const T d = er[c] - xr[c];
                          const T mn = s.one_b1 * d + s.beta1 * mr[c];
                          const T vn = (s.one_b2 * d) * d + s.beta2 * vr[c];
                          const T step = ((s.c1 * mn) * s.alpha) / (std::sqrt(s.c2 * vn) + s.epsilon);
                          // The moved value is clamped to Bounds<T> before m and v are stored, so
                          // the next step's d is measured from the clamped value.
                          xr[c] = clamp_s(step + xr[c], Bounds<T>::x_lo, Bounds<T>::x_hi);
                          mr[c] = mn;
                          vr[c] = vn;
                        }
                        // Only Q sets renorm, because its rows are proportions.
                        if (!renorm) continue;
                        T sum = T(0);
                        for (uint64_t c = 0; c < k; ++c) sum = sum + xr[c];
                        // A row sum that is zero, negative, NaN or infinite resets the row to
                        // uniform, for example 0.25 each when k = 4.
                        if (sum > T(0) && std::isfinite(sum)) {
                          for (uint64_t c = 0; c < k; ++c) xr[c] = xr[c] / sum;
                        } else {
                          const T u = T(1) / static_cast<T>(k);
                          for (uint64_t c = 0; c < k; ++c) xr[c] = u;
                        }
                      }
                    });
}

std::string listed(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }
template <class A, class B>
bool same_shape(const A& a, const B& b) {
  return a.shape[0] == b.shape[0] && a.shape[1] == b.shape[1];
}
template <class A>
void need_contiguous(const A& a, const char* name, const char* suffix) {
  // adam_rows indexes raw pointers as r * k + c, so every array must be packed row-major.
  if (!a.is_c_contiguous()) fail(ErrKind::Runtime, std::string(name) + suffix);
}

}  // namespace

std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>> adam_update(const AdamIn<double>& in,
                                                                                  const AdamNames& nm) {
  // x1, m and v must each match x0's shape. x1 is read in place and never copied.
  if (!same_shape(in.x1, in.x0) || !same_shape(in.m, in.x0) || !same_shape(in.v, in.x0))
    fail(ErrKind::Runtime, std::string("shape mismatch in ") + nm.fn + " (" + nm.x0 + "/" + nm.x1 + "/" + nm.m + "/" +
                               nm.v + ")");
  const int64_t rows = in.x0.shape[0], k = in.x0.shape[1];
  // Contiguity is checked only when there are rows, so an empty input passes even if it is
  // strided.
  if (rows > 0) {
    need_contiguous(in.x0, nm.x0, " not contiguous");
    need_contiguous(in.x1, nm.x1, " not contiguous");
    need_contiguous(in.m, nm.m, " not contiguous");
    need_contiguous(in.v, nm.v, " not contiguous");
  }
  // The results are fresh arrays; x0, m and v are copied into them, and the caller's arrays are
  // left unchanged.
  OwnedArray<double> x = OwnedArray<double>::uninit({rows, k});
  OwnedArray<double> m = OwnedArray<double>::uninit({rows, k});
  OwnedArray<double> v = OwnedArray<double>::uninit({rows, k});
  const size_t count = static_cast<size_t>(rows * k);
  // When count is 0 the outputs hold no elements, so leaving them uninitialised exposes nothing.
  if (count > 0) {
    std::memcpy(x.data(), in.x0.data, count * sizeof(double));
    std::memcpy(m.data(), in.m.data, count * sizeof(double));
    std::memcpy(v.data(), in.v.data, count * sizeof(double));
    // t = 0 makes both powers 1, which gives a gap of 0 and therefore a correction of 1.
    const AdamStep<double> s = step_for(in.alpha, in.beta1, in.beta2, in.epsilon, power_u64(in.beta1, in.t),
                                        power_u64(in.beta2, in.t));
    adam_rows(x.data(), in.x1.data, m.data(), v.data(), static_cast<uint64_t>(rows), static_cast<uint64_t>(k), s,
              nm.rows_sum_to_one);
  }
  return {std::move(x), std::move(m), std::move(v)};
}

template <class T>
void adam_update_inplace(const AdamInplaceIn<T>& in, const AdamNames& nm) {
  // x1's contiguity is checked before any shape, and only when x1 has elements. A strided x1
  // therefore reports that error ahead of a shape mismatch.
  if (in.x1.shape[0] > 0 && in.x1.shape[1] > 0) need_contiguous(in.x1, nm.x1, " not contiguous");
  if (!same_shape(in.m, in.x0) || !same_shape(in.v, in.x0))
    fail(ErrKind::Runtime, std::string("shape mismatch in ") + nm.fn + ": " + nm.x0 + "=" +
                               listed(in.x0.shape[0], in.x0.shape[1]) + ", " + nm.m + "=" +
                               listed(in.m.shape[0], in.m.shape[1]) + ", " + nm.v + "=" +
                               listed(in.v.shape[0], in.v.shape[1]));
  if (!same_shape(in.x1, in.x0))
    fail(ErrKind::Runtime, std::string("shape mismatch: ") + nm.x1 + "=" + listed(in.x1.shape[0], in.x1.shape[1]) +
                               ", expected [" + std::to_string(in.x0.shape[0]) + "," +
                               std::to_string(in.x0.shape[1]) + "]");
  // x0, m and v are checked even when they are empty, unlike in adam_update.
  need_contiguous(in.x0, nm.x0, " is not contiguous");
  need_contiguous(in.m, nm.m, " is not contiguous");
  need_contiguous(in.v, nm.v, " is not contiguous");
  const AdamStep<T> s =
      step_for(in.alpha, in.beta1, in.beta2, in.epsilon, power_u64(in.beta1, in.t), power_u64(in.beta2, in.t));
  // x0, m and v are overwritten in place; x1 is only read.
  adam_rows(in.x0.data, in.x1.data, in.m.data, in.v.data, static_cast<uint64_t>(in.x0.shape[0]),
            static_cast<uint64_t>(in.x0.shape[1]), s, nm.rows_sum_to_one);
}

// The template is defined in this file, so these two instantiations are the only forms that other
// files can link against.
template void adam_update_inplace<double>(const AdamInplaceIn<double>&, const AdamNames&);
template void adam_update_inplace<float>(const AdamInplaceIn<float>&, const AdamNames&);

// ---------------------------------------------------------------- the fit

std::tuple<OwnedArray<float>, OwnedArray<float>, double, uint64_t> adam_optimize_f32(const OptimizeIn& in) {
  const Codes& g = in.g;
  const int64_t m = g.shape[0], n = g.shape[1];
  // P0 must be M x K and Q0 must be N x K, with both sharing K.
  if (in.p0.shape[0] != m || in.q0.shape[0] != n || in.q0.shape[1] != in.p0.shape[1])
    fail(ErrKind::Runtime, "shape mismatch: G=(" + std::to_string(m) + "," + std::to_string(n) + "), P0=(" +
                               std::to_string(in.p0.shape[0]) + "," + std::to_string(in.p0.shape[1]) + "), Q0=(" +
                               std::to_string(in.q0.shape[0]) + "," + std::to_string(in.q0.shape[1]) + ")");
  const int64_t k = in.p0.shape[1];
  // Unlike the EM step, an empty G, P0 or Q0 is an error here.
  if (m == 0 || n == 0 || k == 0) fail(ErrKind::Runtime, "invalid empty input matrix for ADAM optimization");
  if (!in.p0.is_c_contiguous()) fail(ErrKind::Runtime, "P0 not contiguous");
  if (!in.q0.is_c_contiguous()) fail(ErrKind::Runtime, "Q0 not contiguous");

  const size_t pn = static_cast<size_t>(m * k), qn = static_cast<size_t>(n * k);
  const uint64_t K = static_cast<uint64_t>(k);
  // p and q are the working copies. best_p and best_q start at the initial values, so there is
  // always something to return.
  std::vector<float> p(in.p0.data, in.p0.data + pn), q(in.q0.data, in.q0.data + qn);
  std::vector<float> best_p = p, best_q = q;
  std::vector<float> mp(pn, 0.0f), vp(pn, 0.0f), mq(qn, 0.0f), vq(qn, 0.0f);
  // These scratch buffers are reused on every iteration, and em_tiled_f32 refills all four of them
  // each time.
  std::vector<float> p_em(pn, 0.0f), q_em(qn, 0.0f), counts(static_cast<size_t>(n), 0.0f), sums(qn, 0.0f);
  // A missing tile_cols becomes n, which selects the single pass; a value of 0 becomes 1.
  const uint64_t tile = in.tile_cols ? std::max<uint64_t>(*in.tile_cols, 1) : static_cast<uint64_t>(n);
  // check_every = 0 is treated as 1.
  const uint64_t every = std::max<uint64_t>(in.check_every, 1);

  // pw1 and pw2 hold beta^i as running products, for example 0.8, then 0.64, then 0.512 for beta1
  // = 0.8.
  float lr = in.lr, pw1 = 1.0f, pw2 = 1.0f;
  double best = -std::numeric_limits<double>::infinity();
  bool stalled = false;
  uint64_t iterations = 0;
  for (uint64_t i = 1; i <= in.max_iter; ++i) {
    iterations = i;
    // Both P and Q move toward the same EM proposal with the same settings. Only Q's rows are
    // renormalised.
    em_tiled_f32(g, p, q, p_em, q_em, counts, sums, tile);
    pw1 = pw1 * in.beta1;
    pw2 = pw2 * in.beta2;
    const AdamStep<float> s = step_for(lr, in.beta1, in.beta2, in.epsilon, pw1, pw2);
    adam_rows(p.data(), p_em.data(), mp.data(), vp.data(), static_cast<uint64_t>(m), K, s, false);
    adam_rows(q.data(), q_em.data(), mq.data(), vq.data(), static_cast<uint64_t>(n), K, s, true);
    // The likelihood is computed only on every `every`-th iteration, for example 5, 10 and so on.
    if (i % every != 0) continue;
    const double ll = loglikelihood_f32_rows(g, p.data(), q.data(), K);
    // On the first check best is -infinity, so the difference is infinite or NaN and this test
    // cannot end the loop.
    if (std::fabs(ll - best) < 0.1) break;
    if (ll > best) {
      best_p = p;
      best_q = q;
      best = ll;
      stalled = false;
    } else {
      // Each failed check halves lr when lr_decay = 0.5, for example 0.005 to 0.0025, but never
      // below min_lr. A NaN result is replaced by min_lr. Two failed checks in a row end the fit.
      const float lowered = lr * in.lr_decay;
      lr = std::isnan(lowered) ? in.min_lr : std::max(lowered, in.min_lr);
      if (stalled) break;
      stalled = true;
    }
  }
  // This branch runs when no check ever improved on -infinity, for example when max_iter < every
  // or max_iter = 0. The current p and q are then returned together with their own likelihood.
  if (!std::isfinite(best)) {
    best = loglikelihood_f32_rows(g, p.data(), q.data(), K);
    best_p = p;
    best_q = q;
  }
  // The result is the best snapshot with its likelihood. iterations is the last i that ran,
  // including an iteration that broke out of the loop.
  OwnedArray<float> p_out = OwnedArray<float>::uninit({m, k});
  OwnedArray<float> q_out = OwnedArray<float>::uninit({n, k});
  std::memcpy(p_out.data(), best_p.data(), pn * sizeof(float));
  std::memcpy(q_out.data(), best_q.data(), qn * sizeof(float));
  return {std::move(p_out), std::move(q_out), best, iterations};
}

}  // namespace kp::admx
