// Stacking fit: the exact softmax objective with its curvature, damped Newton
// and BFGS on it with a projected Armijo line search, minibatch Adam on batch
// objectives (complete and missing-aware), and the driver that prepares the
// data and picks the optimiser.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/cpu.hpp"
#include "math/linalg.hpp"
#include "math/rng.hpp"
#include "stats/top/top.hpp"
#include "stats/top/top_exp.hpp"

namespace kp::top {

namespace {

constexpr double kFloor = 1e-12;

[[noreturn]] void fail(std::string msg) { throw Error(std::move(msg), ErrKind::Value); }

void check_length(const char* name, size_t have, size_t want) {
  if (have != want)
    fail(std::string(name) + " length mismatch: len=" + std::to_string(have) + " expected=" + std::to_string(want));
}

void check_weights_finite(const std::vector<double>& w) {
  // The index in each message counts from 0, so "weights[2]" is the third trait's weight.
  for (size_t i = 0; i < w.size(); ++i)
    if (!std::isfinite(w[i])) fail("weights[" + std::to_string(i) + "] is not finite.");
}

// True for zero, negative, NaN or infinite sums; it is written as !(z > 0) so that a NaN fails the
// test instead of passing it.
bool bad_partition(double z) { return !(z > 0.0) || !std::isfinite(z); }

// Euclidean norm, used by the gradient-norm stopping tests and in the report.
double norm2(const std::vector<double>& g) {
  double s = 0.0;
  for (double v : g) s += v * v;
  return std::sqrt(s);
}

// What an optimiser hands back to the driver.
struct Outcome {
  // Final weights, one per trait, normalised at the end when the settings ask for it.
  std::vector<double> weights;
  // Best loss seen: the full objective for the exact optimisers, or an epoch's mean batch loss for
  // Adam.
  double loss = 0.0;
  // Gradient norm of the last point checked at the top of an exact iteration, or of the last Adam
  // batch.
  double grad_norm = 0.0;
  // The exact optimisers count loop passes; Adam counts batch steps over all epochs.
  uint64_t iterations = 0;
  // Set only when the gradient-norm test against tol passes, not when a failed line search,
  // max_iter or the epoch count ends the run.
  bool converged = false;
  const char* label = "";
  TopMode mode = TopMode::ExactNewton;
};

// ---------------------------------------------------------------- exact objective

cpu::FamilyLevel g_level("top_exact", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// Samples j are taken in chunks of kChunk so that their p_j D_j rows and
// true rows stay in the first-level cache while every part of S runs over
// them; each sum still runs over j in ascending order.
constexpr size_t kChunk = 128;

// Scratch of one evaluation: the true matrix by trait (k x n) and by sample
// with rows padded with zeros to kp (a multiple of 4), one sample's logits
// and exponentials, p_j D_j of one chunk (kChunk x kp), the padded
// prediction row, E, and the k x kp sums of p D D^T.
struct ExactScratch {
  // kp is k rounded up to a multiple of 4, so that every padded row is a whole number of AVX2
  // vectors; for example, k = 5 gives kp = 8.
  size_t n = 0, k = 0, kp = 0;
  // wx holds 8 doubles per trait (w_c four times, then x_c four times); q is kChunk x kp, s is k x
  // kp, and e and x each hold kp values.
  std::vector<double> yt, ypad, logits, ex, q, x, e, s, wx;
};

// The parts of S one pass over the samples forms: rows [a0, a0 + rows) of
// the four columns from v. Together they hold S(a, b) for every b >= a
// (b rounded down to a multiple of 4).
struct STile {
  // v is the first of the tile's four columns, a0 is its first row, and rows is its height, from 1
  // to 8.
  size_t v, a0, rows;
};

// For the column group starting at v, only rows a < min(k, v + 4) can have a column b >= a in that
// group, and those rows are cut into tiles of at most 8. For example, with k = 5 and kp = 8: v = 0
// gives one tile of rows 0..3, and v = 4 gives one tile of rows 0..4, which is where S(4,4) comes
// from.
std::vector<STile> s_tiles(size_t k, size_t kp) {
  std::vector<STile> t;
  for (size_t v = 0; v < kp; v += 4) {
    const size_t rows = std::min(k, v + 4);
    for (size_t a0 = 0; a0 < rows; a0 += 8) t.push_back({v, a0, std::min<size_t>(8, rows - a0)});
  }
  return t;
}

// The largest of v[0..n) by "v > m" from -inf (NaNs never win), over four
// interleaved lanes and then across them.
inline double lane_max(const double* v, size_t n) {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  double m[4] = {kNegInf, kNegInf, kNegInf, kNegInf};
  size_t j = 0;
  // Sample j goes to lane j mod 4, the same split the AVX2 logits use, so both levels compare the
  // same values in the same order.
  for (; j + 4 <= n; j += 4)
    for (size_t l = 0; l < 4; ++l) m[l] = v[j + l] > m[l] ? v[j + l] : m[l];
  // Samples after the last full group of four go to lane 0, as in the AVX2 tail.
  for (; j < n; ++j) m[0] = v[j] > m[0] ? v[j] : m[0];
  // With n = 0, or with every value NaN, the result stays -inf.
  double r = m[0];
  for (size_t l = 1; l < 4; ++l) r = m[l] > r ? m[l] : r;
  return r;
}

// The pieces of one sample's pass, per level: its logits with their
// maximum, the exponentials with their sum, and chunk(): for samples
// [j0, j1), q_j = p_j D_j (rows of `q` from 0) and E += q_j, with
// D_j = |x - y_j| on rows padded to kp (zeros past k); then for every tile,
// S(a, v + l) += q_j(a) D_j(v + l) over j ascending.
struct RowsPortable {
  // lg[j] = -(sum_c w_c |x_c - y_jc|), c ascending from 0.0 (yt by trait);
  // gives lane_max(lg).
  static double logits(const double* yt, size_t n, size_t k, const double* w, const double* x, double* lg) {
    // Each sample's sum starts at 0.0 and takes the traits in ascending c, which is the per-lane
    // order the AVX2 level keeps.
    for (size_t j = 0; j < n; ++j) lg[j] = 0.0;
    for (size_t c = 0; c < k; ++c) {
      const double wc = w[c], xc = x[c];
      // yt is trait-major: the n true values of trait c sit next to each other.
      const double* ytc = yt + c * n;
      for (size_t j = 0; j < n; ++j) {
        const double t = wc * std::fabs(xc - ytc[j]);
        lg[j] += t;
      }
    }
    // The sum is negated at the end, so a logit is minus the weighted L1 distance and the true row
    // nearest to x gets the largest logit.
    for (size_t j = 0; j < n; ++j) lg[j] = -lg[j];
    return lane_max(lg, n);
  }

  // ex[j] = exp(lg[j] - m); gives their sum over j ascending from 0.0.
  static double exp_sum(const double* lg, size_t n, double m, double* ex) {
    // Subtracting the maximum keeps every exponent at or below 0, so no term overflows, and the
    // largest term is exp(0).
    for (size_t j = 0; j < n; ++j) ex[j] = top_exp(lg[j] - m);
    double z = 0.0;
    for (size_t j = 0; j < n; ++j) z += ex[j];
    return z;
  }

  // E(c) += p_j |x_c - y_jc| over j ascending (rows padded to kp).
  static void e_sum(const double* p, const double* x, const double* ypad, size_t n, size_t kp, double* e) {
    // The batch objective uses this; it needs E but not S.
    for (size_t j = 0; j < n; ++j) {
      const double* yj = ypad + j * kp;
      // Padding columns give |0 - 0| = 0, so e stays 0 past k.
      for (size_t c = 0; c < kp; ++c) e[c] += p[j] * std::fabs(x[c] - yj[c]);
    }
  }

  static void chunk(const double* p, const double* x, const double* ypad, size_t j0, size_t j1, size_t kp,
                    const std::vector<STile>& tiles, double* q, double* e, double* s) {
    // First pass over the chunk: store q_j = p_j D_j in row (j - j0) of q and add it into E.
    for (size_t j = j0; j < j1; ++j) {
      const double* yj = ypad + j * kp;
      double* qj = q + (j - j0) * kp;
      for (size_t c = 0; c < kp; ++c) {
        qj[c] = p[j] * std::fabs(x[c] - yj[c]);
        e[c] += qj[c];
      }
    }
    // Second pass, tile by tile: recompute D_j for the tile's four columns and add q_j(a) D_j(b)
    // into S, so D_j is never stored for a whole chunk.
    for (const STile& t : tiles)
      for (size_t j = j0; j < j1; ++j) {
        const double* yj = ypad + j * kp + t.v;
        const double* qj = q + (j - j0) * kp;
        double d[4];
        // x and ypad are both padded to kp, so t.v + l stays inside the row.
        for (size_t l = 0; l < 4; ++l) d[l] = std::fabs(x[t.v + l] - yj[l]);
        for (size_t r = 0; r < t.rows; ++r) {
          double* sa = s + (t.a0 + r) * kp + t.v;
          for (size_t l = 0; l < 4; ++l) sa[l] += qj[t.a0 + r] * d[l];
        }
      }
  }
};

// The same operations four lanes at a time, each tile's sums held in
// registers over the chunk.
struct RowsAvx2 {
  // Four samples at a time, their sums held in a register over the traits;
  // the running maximum of lane l is that of the samples j = l mod 4, as in
  // lane_max. wx holds w_c and x_c, each four times, for c = 0 .. k-1.
  __attribute__((target("avx2"))) static double logits(const double* yt, size_t n, size_t k, const double* wx,
                                                       double* lg) {
    // -0.0 has only the sign bit set: andnot with it gives the absolute value, and xor with it
    // negates.
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d mv = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
      __m256d acc = _mm256_setzero_pd();
      const double* ytj = yt + j;
      for (size_t c = 0; c < k; ++c, ytj += n) {
        // wx + 8c + 4 holds x_c four times and wx + 8c holds w_c four times; ytj points at samples
        // j..j+3 of trait c.
        const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_loadu_pd(wx + 8 * c + 4), _mm256_loadu_pd(ytj)));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(wx + 8 * c), d));
      }
      const __m256d l = _mm256_xor_pd(acc, sign);
      _mm256_storeu_pd(lg + j, l);
      mv = _mm256_max_pd(l, mv);  // l > m ? l : m, lane by lane
    }
    double m[4];
    // The lane maxima are spilled to memory so the scalar tail can continue in lane 0, as lane_max
    // does.
    _mm256_storeu_pd(m, mv);
    for (; j < n; ++j) {
      double acc = 0.0;
      for (size_t c = 0; c < k; ++c) {
        const double t = wx[8 * c] * std::fabs(wx[8 * c + 4] - yt[c * n + j]);
        acc += t;
      }
      lg[j] = -acc;
      m[0] = lg[j] > m[0] ? lg[j] : m[0];
    }
    // The lanes are reduced in order 0..3, as in lane_max.
    double r = m[0];
    for (size_t l = 1; l < 4; ++l) r = m[l] > r ? m[l] : r;
    return r;
  }

  // The sum's additions wait on nothing but the previous one, so they run
  // beside the exponentials of the next samples.
  __attribute__((target("avx2"))) static double exp_sum(const double* lg, size_t n, double m, double* ex) {
    const __m256d mv = _mm256_set1_pd(m);
    double z = 0.0;
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
      // Four exponentials are computed together by top_exp_avx2, and the sum then adds the stored
      // values one at a time in j order, as the portable sum does.
      _mm256_storeu_pd(ex + j, top_exp_avx2(_mm256_sub_pd(_mm256_loadu_pd(lg + j), mv)));
      z += ex[j];
      z += ex[j + 1];
      z += ex[j + 2];
      z += ex[j + 3];
    }
    for (; j < n; ++j) {
      // The tail of fewer than four samples uses the scalar top_exp.
      ex[j] = top_exp(lg[j] - m);
      z += ex[j];
    }
    return z;
  }

  // R is the tile's row count. It is a compile-time constant so that the R accumulators can stay
  // in registers across every sample of the chunk.
  template <size_t R>
  __attribute__((target("avx2"))) static void tile(const double* x, const double* ypad, const double* q, size_t j0,
                                                   size_t j1, size_t kp, const STile& t, double* s) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d xv = _mm256_loadu_pd(x + t.v);
    __m256d acc[R];
    // This loads the sums left by earlier chunks; they are written back only once, after the
    // chunk.
    for (size_t r = 0; r < R; ++r) acc[r] = _mm256_loadu_pd(s + (t.a0 + r) * kp + t.v);
    const double* yj = ypad + j0 * kp + t.v;
    // qj walks q's rows (one per sample, stride kp) from column a0, so qj[r] is q_j(a0 + r).
    const double* qj = q + t.a0;
    for (size_t j = j0; j < j1; ++j, yj += kp, qj += kp) {
      const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(xv, _mm256_loadu_pd(yj)));
      // Each row r adds q_j(a0 + r) times the four distances; each element still sums over j in
      // ascending order.
      for (size_t r = 0; r < R; ++r) acc[r] = _mm256_add_pd(acc[r], _mm256_mul_pd(_mm256_broadcast_sd(qj + r), d));
    }
    for (size_t r = 0; r < R; ++r) _mm256_storeu_pd(s + (t.a0 + r) * kp + t.v, acc[r]);
  }

  __attribute__((target("avx2"))) static void e_sum(const double* p, const double* x, const double* ypad, size_t n,
                                                    size_t kp, double* e) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    // Columns are taken four at a time in the outer loop and samples in the inner loop, so each
    // element of E sums over j in ascending order.
    for (size_t c = 0; c < kp; c += 4) {
      const __m256d xv = _mm256_loadu_pd(x + c);
      __m256d ev = _mm256_loadu_pd(e + c);
      const double* yj = ypad + c;
      for (size_t j = 0; j < n; ++j, yj += kp) {
        const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(xv, _mm256_loadu_pd(yj)));
        ev = _mm256_add_pd(ev, _mm256_mul_pd(_mm256_broadcast_sd(p + j), d));
      }
      _mm256_storeu_pd(e + c, ev);
    }
  }

  __attribute__((target("avx2"))) static void chunk(const double* p, const double* x, const double* ypad, size_t j0,
                                                    size_t j1, size_t kp, const std::vector<STile>& tiles, double* q,
                                                    double* e, double* s) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (size_t c = 0; c < kp; c += 4) {
      const __m256d xv = _mm256_loadu_pd(x + c);
      __m256d ev = _mm256_loadu_pd(e + c);
      // The q rows start from 0 for sample j0, so q holds only this chunk.
      const double* yj = ypad + j0 * kp + c;
      double* qj = q + c;
      for (size_t j = j0; j < j1; ++j, yj += kp, qj += kp) {
        const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(xv, _mm256_loadu_pd(yj)));
        const __m256d qv = _mm256_mul_pd(_mm256_broadcast_sd(p + j), d);
        _mm256_storeu_pd(qj, qv);
        ev = _mm256_add_pd(ev, qv);
      }
      _mm256_storeu_pd(e + c, ev);
    }
    for (const STile& t : tiles) {
      // This dispatches on the tile height. s_tiles never makes a tile taller than 8, so the
      // default is the 8-row case.
      switch (t.rows) {
        case 1: tile<1>(x, ypad, q, j0, j1, kp, t, s); break;
        case 2: tile<2>(x, ypad, q, j0, j1, kp, t, s); break;
        case 3: tile<3>(x, ypad, q, j0, j1, kp, t, s); break;
        case 4: tile<4>(x, ypad, q, j0, j1, kp, t, s); break;
        case 5: tile<5>(x, ypad, q, j0, j1, kp, t, s); break;
        case 6: tile<6>(x, ypad, q, j0, j1, kp, t, s); break;
        case 7: tile<7>(x, ypad, q, j0, j1, kp, t, s); break;
        default: tile<8>(x, ypad, q, j0, j1, kp, t, s); break;
      }
    }
  }
};

// The contribution of every sample to loss, g and the upper triangle of H.
// Sums over j run in ascending j and over c in ascending c for every
// element; the loops run across independent elements (j in the logits and
// exponentials, c in E and in the rows of S), so every level gives the same
// bits.
template <class Rows>
[[gnu::always_inline]] inline void exact_samples(const double* __restrict pred, const double* __restrict truth,
                                                 const double* __restrict w, ExactScratch& sc, double& loss,
                                                 double* __restrict g, double* __restrict h) {
  const size_t n = sc.n, k = sc.k, kp = sc.kp;
  const double* __restrict yt = sc.yt.data();
  double* __restrict lg = sc.logits.data();
  double* __restrict ex = sc.ex.data();
  double* __restrict x = sc.x.data();  // the padded prediction row
  double* __restrict e = sc.e.data();
  double* __restrict s = sc.s.data();
  // The tiles depend only on k and kp, so they are built once per call.
  const std::vector<STile> tiles = s_tiles(k, kp);
  double* __restrict wx = sc.wx.data();
  // The weight half of wx is filled once; the prediction half is refilled for each sample.
  for (size_t c = 0; c < k; ++c)
    for (size_t l = 0; l < 4; ++l) wx[8 * c + l] = w[c];
  // Each sample i is a query whose correct answer is its own true row: the loss term is -log p_i,
  // where p is the softmax of the logits over all n true rows.
  for (size_t i = 0; i < n; ++i) {
    const double* xi = pred + i * k;
    double m;
    if constexpr (std::is_same_v<Rows, RowsPortable>) {
      m = Rows::logits(yt, n, k, w, xi, lg);
    } else {
      for (size_t c = 0; c < k; ++c)
        for (size_t l = 0; l < 4; ++l) wx[8 * c + 4 + l] = xi[c];
      m = Rows::logits(yt, n, k, wx, lg);
    }
    // The logit of the true match. exp_sum writes only ex, so lg stays valid.
    const double li = lg[i];
    const double z = Rows::exp_sum(lg, n, m, ex);
    if (bad_partition(z)) fail("exact objective produced invalid partition function.");
    // log z + m - li equals -log p_i. For example, with n = 2, logits (-1, -3) and i = 0: m = -1,
    // z = 1 + e^-2 ≈ 1.135, and the loss term is ≈ 0.127.
    loss += std::log(z) + m - li;
    for (size_t j = 0; j < n; ++j) ex[j] = ex[j] / z;  // p_j
    for (size_t c = 0; c < kp; ++c) {
      e[c] = 0.0;
      x[c] = c < k ? xi[c] : 0.0;  // x padded with zeros
    }
    // S restarts at zero for every sample, because the covariance uses that sample's own p.
    for (size_t c = 0; c < k * kp; ++c) s[c] = 0.0;
    for (size_t j0 = 0; j0 < n; j0 += kChunk)
      Rows::chunk(ex, x, sc.ypad.data(), j0, std::min(n, j0 + kChunk), kp, tiles, sc.q.data(), e, s);
    for (size_t a = 0; a < k; ++a) {
      // The gradient of -log p_i in w_a is D_i(a) - E(a), where E is the p-weighted mean distance.
      g[a] += std::fabs(xi[a] - truth[i * k + a]) - e[a];
      // The Hessian term is the p-weighted covariance S(a,b) - E(a)E(b), for the upper triangle
      // only. Since b < k <= kp, every S entry read here lies in some tile.
      for (size_t b = a; b < k; ++b) h[a * k + b] += s[a * kp + b] - e[a] * e[b];
    }
  }
}

void exact_samples_portable(const double* pred, const double* truth, const double* w, ExactScratch& sc, double& loss,
                            double* g, double* h) {
  exact_samples<RowsPortable>(pred, truth, w, sc, loss, g, h);
}

__attribute__((target("avx2"))) void exact_samples_avx2(const double* pred, const double* truth, const double* w,
                                                        ExactScratch& sc, double& loss, double* g, double* h) {
  exact_samples<RowsAvx2>(pred, truth, w, sc, loss, g, h);
}

}  // namespace

// Full-data objective at w: the loss and gradient are sums over all n samples, not means, and the
// Hessian is filled in both triangles. It throws on length mismatches, non-finite weights or an
// invalid partition sum.
void top_exact_objective(const std::vector<double>& y_pred_std, const std::vector<double>& y_true_std, size_t n,
                         double l2, size_t k, const std::vector<double>& w, ExactEval& out) {
  check_length("y_pred_std", y_pred_std.size(), n * k);
  check_length("y_true_std", y_true_std.size(), n * k);
  if (w.size() != k) fail("exact objective weight length mismatch.");
  check_weights_finite(w);
  out.grad.assign(k, 0.0);
  out.hess.assign(k * k, 0.0);
  ExactScratch sc;
  sc.n = n;
  sc.k = k;
  sc.kp = (k + 3) / 4 * 4;
  sc.yt.resize(k * n);
  // Trait-major copy of the true values, for the logits pass.
  for (size_t j = 0; j < n; ++j)
    for (size_t c = 0; c < k; ++c) sc.yt[c * n + j] = y_true_std[j * k + c];
  sc.ypad.assign(n * sc.kp, 0.0);
  // Sample-major copy, padded with zeros to kp, for E and S.
  for (size_t j = 0; j < n; ++j)
    for (size_t c = 0; c < k; ++c) sc.ypad[j * sc.kp + c] = y_true_std[j * k + c];
  sc.logits.assign(n, 0.0);
  sc.ex.assign(n, 0.0);
  sc.wx.assign(8 * k, 0.0);
  sc.x.assign(sc.kp, 0.0);
  sc.q.assign(kChunk * sc.kp, 0.0);
  sc.e.assign(sc.kp, 0.0);
  sc.s.assign(k * sc.kp, 0.0);
  double loss = 0.0;
  // The AVX2 kernels run only when the CPU family level is at least 1; both levels give the same
  // sums.
  if (g_level.get() >= 1)
    exact_samples_avx2(y_pred_std.data(), y_true_std.data(), w.data(), sc, loss, out.grad.data(), out.hess.data());
  else
    exact_samples_portable(y_pred_std.data(), y_true_std.data(), w.data(), sc, loss, out.grad.data(),
                           out.hess.data());
  // Mirrors the upper triangle into the lower one.
  for (size_t a = 0; a < k; ++a)
    for (size_t b = 0; b < a; ++b) out.hess[a * k + b] = out.hess[b * k + a];
  // The penalty 0.5 l2 |w|^2 adds l2 w to the gradient and l2 to each diagonal entry of the
  // Hessian; l2 <= 0 adds nothing.
  if (l2 > 0.0) {
    for (size_t c = 0; c < k; ++c) {
      out.grad[c] += l2 * w[c];
      loss += 0.5 * l2 * w[c] * w[c];
      out.hess[c * k + c] += l2;
    }
  }
  out.loss = loss;
}

// Rescales w to sum to 1 after raising non-finite or sub-floor entries to kFloor.
void normalize_weight_vector(std::vector<double>& w) {
  double s = 0.0;
  for (double& v : w) {
    if (!std::isfinite(v) || v < kFloor) v = kFloor;
    s += v;
  }
  // If the sum overflows to infinity or is not positive, every entry becomes 1/size instead.
  if (std::isfinite(s) && s > 0.0) {
    for (double& v : w) v /= s;
  } else {
    for (double& v : w) v = 1.0 / static_cast<double>(w.size());
  }
}

// Solves (H + lambda I) d = -g, giving the damped Newton step for gradient g.
std::vector<double> solve_damped_linear_system(const std::vector<double>& h, const std::vector<double>& g,
                                               double damping) {
  const size_t k = g.size();
  if (h.size() != k * k) fail("solve_damped_linear_system dimension mismatch.");
  // A NaN or tiny damping becomes kFloor, so the diagonal always gets a positive lift.
  const double lambda = std::isnan(damping) ? kFloor : std::max(damping, kFloor);
  std::vector<double> a = h;
  for (size_t c = 0; c < k; ++c) a[c * k + c] += lambda;
  std::vector<double> rhs(k), d(k);
  for (size_t c = 0; c < k; ++c) rhs[c] = -g[c];
  // Cholesky works on a copy, so if it reports failure, a is still intact for the Householder
  // fallback.
  std::vector<double> l = a;
  if (math::cholesky_lower_positive_in_place(l, k)) {
    math::cholesky_solve(l, k, rhs, d);
    return d;
  }
  // Throws only when both solvers fail.
  if (!math::householder_solve(a, k, rhs, d)) fail("failed to solve damped Newton system.");
  return d;
}

namespace {

// dd = g.d; an uphill, flat or non-finite direction becomes -g.
double check_direction(const std::vector<double>& g, std::vector<double>& d) {
  double dd = 0.0;
  for (size_t c = 0; c < g.size(); ++c) dd += g[c] * d[c];
  // Keeps d only if it is a finite descent direction; otherwise it falls back to steepest descent
  // and returns -|g|^2.
  if (dd < 0.0 && std::isfinite(dd)) return dd;
  double gg = 0.0;
  for (size_t c = 0; c < g.size(); ++c) {
    d[c] = -g[c];
    gg += g[c] * g[c];
  }
  return -gg;
}

// Holds references to the standardised matrices and the settings, so it must not outlive them;
// eval runs the full objective with the settings' l2.
struct ExactProblem {
  const std::vector<double>& pred;
  const std::vector<double>& truth;
  size_t n, k;
  const TopFitSettings& st;
  void eval(const std::vector<double>& w, ExactEval& out) const { top_exact_objective(pred, truth, n, st.l2, k, w, out); }
};

// Projected backtracking from w along d; true with the accepted point in
// `trial` and its evaluation in `at`.
bool line_search(const ExactProblem& p, const std::vector<double>& w, double f, const std::vector<double>& d,
                 double dd, std::vector<double>& trial, ExactEval& at) {
  // The step is multiplied by this after each failed trial; values below 0.05 are raised to 0.05,
  // and NaN becomes 0.05.
  const double shrink = std::isnan(p.st.line_search_shrink) ? 0.05 : std::max(p.st.line_search_shrink, 0.05);
  double t = 1.0;
  trial.resize(w.size());
  // max_backtracking is at least 1 when the settings come from top_fit_model_impl.
  for (uint64_t tries = 0; tries < p.st.max_backtracking; ++tries) {
    for (size_t c = 0; c < w.size(); ++c) {
      const double v = w[c] + t * d[c];
      // Projection onto the positive orthant: a non-finite entry, or one below kFloor, becomes
      // kFloor.
      trial[c] = (!std::isfinite(v) || v < kFloor) ? kFloor : v;
    }
    // With normalisation, the trial is the projected point rescaled to sum to 1, so the step
    // actually taken can differ from t d.
    if (p.st.normalize_weights) normalize_weight_vector(trial);
    p.eval(trial, at);
    const double fn = at.loss;
    // Accepts on the Armijo test with slope dd, or on any finite decrease in loss; a NaN loss
    // fails both.
    if (fn <= f + p.st.line_search_c1 * t * dd || (std::isfinite(fn) && fn < f)) return true;
    const double next = t * shrink;
    // A step that no longer changes (shrunk to 0, or a shrink of 1) repeats
    // the same trial and the same test: every later trial fails too.
    if (next == t) return false;
    t = next;
  }
  return false;
}

// Starts from uniform weights 1/k and keeps the point with the lowest loss seen. It stops at
// gradient norm <= tol, at a failed line search, or after max_iter passes.
Outcome exact_optimise(const ExactProblem& p, bool newton) {
  if (p.n == 0) fail("exact TOP requires non-empty data.");
  const size_t k = p.k;
  Outcome o;
  o.label = newton ? "newton" : "bfgs";
  o.mode = newton ? TopMode::ExactNewton : TopMode::ExactBfgs;
  std::vector<double> w(k, 1.0 / static_cast<double>(k)), best_w = w, trial, d(k);
  double best = std::numeric_limits<double>::infinity();
  ExactEval cur, next;
  p.eval(w, cur);
  // binv is the BFGS approximation to the inverse Hessian; it starts as the identity.
  std::vector<double> binv(k * k, 0.0), g_prev;
  for (size_t c = 0; c < k; ++c) binv[c * k + c] = 1.0;
  bool have_prev = false;
  for (;;) {
    const double gn = norm2(cur.grad);
    o.grad_norm = gn;
    if (cur.loss < best) {
      best = cur.loss;
      best_w = w;
    }
    ++o.iterations;
    if (gn <= p.st.tol) {
      o.converged = true;
      // On convergence, the current point is returned even if an earlier point had a lower loss.
      best_w = w;
      best = cur.loss;
      break;
    }
    if (newton) {
      d = solve_damped_linear_system(cur.hess, cur.grad, p.st.damping);
    } else {
      // The BFGS direction is d = -binv g.
      for (size_t a = 0; a < k; ++a) {
        double s = 0.0;
        for (size_t b = 0; b < k; ++b) s += binv[a * k + b] * cur.grad[b];
        d[a] = -s;
      }
    }
    const double dd = check_direction(cur.grad, d);
    // A failed line search ends the run unconverged, keeping the best point so far.
    if (!line_search(p, w, cur.loss, d, dd, trial, next)) break;
    std::vector<double> w_old = std::move(w);
    w = trial;
    if (next.loss < best) {
      best = next.loss;
      best_w = w;
    }
    if (!newton) {
      // The first accepted step only records its gradient. Each later step pairs s, the change in
      // w actually taken after projection, with y, the change in gradient.
      if (have_prev) {
        std::vector<double> s(k), y(k);
        double sy = 0.0;
        for (size_t c = 0; c < k; ++c) {
          s[c] = w[c] - w_old[c];
          y[c] = next.grad[c] - g_prev[c];
          sy += s[c] * y[c];
        }
        // The curvature test s.y > 1e-12 is what lets the update keep binv positive definite; when
        // it fails, binv resets to the identity.
        if (std::isfinite(sy) && sy > 1e-12) {
          const double rho = 1.0 / sy;
          // A = I - rho s y^T; B <- A B A^T + rho s s^T.
          std::vector<double> a(k * k), ab(k * k, 0.0), nb(k * k, 0.0);
          for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < k; ++j) a[i * k + j] = (i == j ? 1.0 : 0.0) - rho * s[i] * y[j];
          for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < k; ++j) {
              double v = 0.0;
              for (size_t l = 0; l < k; ++l) v += a[i * k + l] * binv[l * k + j];
              ab[i * k + j] = v;
            }
          for (size_t i = 0; i < k; ++i)
            for (size_t j = 0; j < k; ++j) {
              double v = 0.0;
              for (size_t l = 0; l < k; ++l) v += ab[i * k + l] * a[j * k + l];
              nb[i * k + j] = v + rho * s[i] * s[j];
            }
          binv = std::move(nb);
        } else {
          std::fill(binv.begin(), binv.end(), 0.0);
          for (size_t c = 0; c < k; ++c) binv[c * k + c] = 1.0;
        }
      }
      g_prev = next.grad;
      have_prev = true;
    }
    // This swap also hands the accepted point's gradient to the next pass.
    std::swap(cur, next);  // the accepted point's evaluation starts the next iteration
    // The cap is checked after the step, so max_iter = 1 still takes one step.
    if (o.iterations == p.st.max_iter) break;
  }
  if (p.st.normalize_weights) normalize_weight_vector(best_w);
  o.weights = std::move(best_w);
  o.loss = best;
  return o;
}

// ---------------------------------------------------------------- minibatch Adam

struct AdamState {
  // First and second moment estimates, one per weight, starting at zero; t counts the steps taken.
  std::vector<double> m, v;
  uint64_t t = 0;
};

// One Adam update with bias correction, followed by projection to kFloor and optional
// normalisation.
void adam_step(AdamState& st, std::vector<double>& w, const std::vector<double>& g, const TopFitSettings& s) {
  st.t += 1;
  const double tt = static_cast<double>(st.t);
  // The bias corrections 1 - beta^t are floored at 1e-12 before dividing. For example, beta1 = 0.9
  // and t = 1 give a1 = 0.1, so m / a1 equals g on the first step.
  const double a1 = std::max(1.0 - std::pow(s.beta1, tt), 1e-12);
  const double a2 = std::max(1.0 - std::pow(s.beta2, tt), 1e-12);
  for (size_t c = 0; c < w.size(); ++c) {
    st.m[c] = (1.0 - s.beta1) * g[c] + s.beta1 * st.m[c];
    st.v[c] = s.beta2 * st.v[c] + (1.0 - s.beta2) * g[c] * g[c];
    const double v = w[c] - s.learning_rate * (st.m[c] / a1) / (std::sqrt(st.v[c] / a2) + s.eps);
    // Any non-finite or sub-floor result becomes kFloor, so weights stay positive.
    w[c] = (!std::isfinite(v) || v < kFloor) ? kFloor : v;
  }
  if (s.normalize_weights) normalize_weight_vector(w);
}

// Turns batch sums into means, then adds the L2 penalty to the means, so the penalty does not
// scale with the batch size.
void batch_mean_and_l2(std::vector<double>& g, double& loss, size_t b, double l2, const std::vector<double>& w) {
  const double bd = static_cast<double>(b);
  for (double& v : g) v = v / bd;
  loss = loss / bd;
  if (l2 > 0.0)
    for (size_t c = 0; c < g.size(); ++c) {
      g[c] += l2 * w[c];
      loss += 0.5 * l2 * w[c] * w[c];
    }
}

// Scratch of the batch objectives: the batch's true rows by trait (k x B)
// and by sample padded to kp, logits and exponentials (B), w and one
// prediction row for the vector level, the padded prediction row, D_ii, E
// and one distance gradient.
struct BatchScratch {
  std::vector<double> yt, ypad, logits, ex, wx, x, own, e, cur;
};

// The samples of one complete batch, as exact_samples does for all of them
// (the same pieces, without S): loss and gradient sums.
template <class Rows>
[[gnu::always_inline]] inline void batch_samples(const size_t* rows, size_t b, const double* pred, const double* truth,
                                                 size_t k, const double* w, BatchScratch& sc, double& loss,
                                                 double* g) {
  // Padding uses the same rounding as the exact objective, so the shared kernels read whole
  // vectors.
  const size_t kp = (k + 3) / 4 * 4;
  double* __restrict yt = sc.yt.data();
  double* __restrict ypad = sc.ypad.data();
  double* __restrict lg = sc.logits.data();
  double* __restrict ex = sc.ex.data();
  double* __restrict wx = sc.wx.data();
  double* __restrict x = sc.x.data();
  double* __restrict e = sc.e.data();
  // Gathers the batch's true rows into both layouts; the padding in ypad is zero from the caller's
  // assign.
  for (size_t j = 0; j < b; ++j)
    for (size_t c = 0; c < k; ++c) {
      yt[c * b + j] = truth[rows[j] * k + c];
      ypad[j * kp + c] = truth[rows[j] * k + c];
    }
  for (size_t c = 0; c < k; ++c)
    for (size_t l = 0; l < 4; ++l) wx[8 * c + l] = w[c];
  // The softmax runs over the batch only: sample i's own true row must be picked out among the b
  // batch rows.
  for (size_t i = 0; i < b; ++i) {
    const double* xi = pred + rows[i] * k;
    double m;
    if constexpr (std::is_same_v<Rows, RowsPortable>) {
      m = Rows::logits(yt, b, k, w, xi, lg);
    } else {
      for (size_t c = 0; c < k; ++c)
        for (size_t l = 0; l < 4; ++l) wx[8 * c + 4 + l] = xi[c];
      m = Rows::logits(yt, b, k, wx, lg);
    }
    const double li = lg[i];
    const double z = Rows::exp_sum(lg, b, m, ex);
    if (bad_partition(z)) fail("minibatch objective produced invalid partition function.");
    loss += std::log(z) + m - li;
    for (size_t j = 0; j < b; ++j) ex[j] = ex[j] / z;  // p_j
    for (size_t c = 0; c < kp; ++c) {
      e[c] = 0.0;
      x[c] = c < k ? xi[c] : 0.0;
    }
    // The batch path needs only E, so S is never formed.
    Rows::e_sum(ex, x, ypad, b, kp, e);
    for (size_t c = 0; c < k; ++c) g[c] += std::fabs(xi[c] - truth[rows[i] * k + c]) - e[c];
  }
}

void batch_samples_portable(const size_t* rows, size_t b, const double* pred, const double* truth, size_t k,
                            const double* w, BatchScratch& sc, double& loss, double* g) {
  batch_samples<RowsPortable>(rows, b, pred, truth, k, w, sc, loss, g);
}

__attribute__((target("avx2"))) void batch_samples_avx2(const size_t* rows, size_t b, const double* pred,
                                                        const double* truth, size_t k, const double* w,
                                                        BatchScratch& sc, double& loss, double* g) {
  batch_samples<RowsAvx2>(rows, b, pred, truth, k, w, sc, loss, g);
}

// Mean loss and gradient of the batch objective over rows. The scratch is reused across calls and
// sized here for this batch.
void minibatch_objective(const std::vector<size_t>& rows, const std::vector<double>& pred,
                         const std::vector<double>& truth, size_t n, double l2, size_t k, const std::vector<double>& w,
                         BatchScratch& sc, std::vector<double>& g, double& loss) {
  check_length("y_pred_std", pred.size(), n * k);
  check_length("y_true_std", truth.size(), n * k);
  if (w.size() != k) fail("minibatch objective weight length mismatch.");
  if (rows.empty()) fail("minibatch objective requires a non-empty batch.");
  check_weights_finite(w);
  const size_t b = rows.size(), kp = (k + 3) / 4 * 4;
  g.assign(k, 0.0);
  loss = 0.0;
  sc.yt.resize(k * b);
  // This uses assign rather than resize so that ypad's padding columns are zero; the kernels
  // rewrite every other buffer entry they read.
  sc.ypad.assign(b * kp, 0.0);
  sc.logits.resize(b);
  sc.ex.resize(b);
  sc.wx.resize(8 * k);
  sc.x.resize(kp);
  sc.e.resize(kp);
  if (g_level.get() >= 1)
    batch_samples_avx2(rows.data(), b, pred.data(), truth.data(), k, w.data(), sc, loss, g.data());
  else
    batch_samples_portable(rows.data(), b, pred.data(), truth.data(), k, w.data(), sc, loss, g.data());
  batch_mean_and_l2(g, loss, b, l2, w);
}

// Weighted mean absolute difference over the traits observed in the
// reference row, and its gradient in the weights.
double missing_distance_and_grad(const double* x, const double* y, const uint8_t* mask, const std::vector<double>& w,
                                 double* grad) {
  const size_t k = w.size();
  size_t count = 0;
  // wsum starts at 1e-12, so the division below stays finite even when the observed weights sum to
  // zero.
  double s = 0.0, wsum = 1e-12;
  for (size_t c = 0; c < k; ++c) {
    if (!mask[c]) continue;
    ++count;
    s += w[c] * std::fabs(x[c] - y[c]);
    wsum += w[c];
  }
  // A reference row with no observed trait throws rather than giving a distance.
  if (count == 0) fail("missing_distance_and_grad received a reference row without observed traits.");
  const double wp = std::max(wsum, 1e-12);
  const double dist = s / wp;
  // By the quotient rule, d dist / d w_c = (|x_c - y_c| - dist) / wp for observed c, and 0
  // otherwise. For example, with one observed trait where |x - y| = 2 and w = 0.5, dist ≈ 2 and
  // its gradient ≈ 0, since a weighted mean over a single trait does not depend on that trait's
  // weight.
  for (size_t c = 0; c < k; ++c) grad[c] = mask[c] ? (std::fabs(x[c] - y[c]) - dist) / wp : 0.0;
  return dist;
}

// The same softmax objective as the complete batch, but each distance is the masked weighted mean,
// using the mask of the reference row rj.
void minibatch_missing_aware_objective(const std::vector<size_t>& rows, const std::vector<double>& pred,
                                       const std::vector<double>& truth, const std::vector<uint8_t>& mask, size_t n,
                                       double l2, size_t k, const std::vector<double>& w, BatchScratch& sc,
                                       std::vector<double>& g, double& loss) {
  check_length("y_pred_std", pred.size(), n * k);
  check_length("y_true_std", truth.size(), n * k);
  if (mask.size() != n * k) fail("observed_mask length mismatch.");
  if (w.size() != k) fail("minibatch missing-aware objective weight length mismatch.");
  if (rows.empty()) fail("minibatch missing-aware objective requires a non-empty batch.");
  check_weights_finite(w);
  const size_t b = rows.size();
  g.assign(k, 0.0);
  loss = 0.0;
  sc.logits.resize(b);
  sc.ex.resize(b);
  sc.own.assign(k, 0.0);
  sc.e.assign(k, 0.0);
  sc.cur.assign(k, 0.0);
  for (size_t i = 0; i < b; ++i) {
    const double* xi = pred.data() + rows[i] * k;
    double m = -std::numeric_limits<double>::infinity();
    double dii = 0.0;
    bool own_seen = false;
    // First pass: the logits, their maximum, and the own row's distance gradient; the other
    // gradients are not kept.
    for (size_t j = 0; j < b; ++j) {
      const size_t rj = rows[j];
      const double dist = missing_distance_and_grad(xi, truth.data() + rj * k, mask.data() + rj * k, w, sc.cur.data());
      if (j == i) {
        dii = dist;
        sc.own = sc.cur;
        own_seen = true;
      }
      sc.logits[j] = -dist;
      if (-dist > m) m = -dist;
    }
    if (!own_seen) fail("missing-aware minibatch failed to capture diagonal distance.");
    double z = 0.0;
    for (size_t j = 0; j < b; ++j) {
      // This uses std::exp over plain loops; this path has no vector level.
      sc.ex[j] = std::exp(sc.logits[j] - m);
      z += sc.ex[j];
    }
    if (bad_partition(z)) fail("minibatch missing-aware objective produced invalid partition function.");
    // The own logit is -dii, so adding dii makes the term -log p_i.
    loss += std::log(z) + m + dii;
    std::fill(sc.e.begin(), sc.e.end(), 0.0);
    // The second pass recomputes each distance gradient instead of storing b x k of them.
    for (size_t j = 0; j < b; ++j) {
      const size_t rj = rows[j];
      missing_distance_and_grad(xi, truth.data() + rj * k, mask.data() + rj * k, w, sc.cur.data());
      const double p = sc.ex[j] / z;
      for (size_t c = 0; c < k; ++c) sc.e[c] += p * sc.cur[c];
    }
    // The gradient is the own row's distance gradient minus its p-weighted mean over the batch.
    for (size_t c = 0; c < k; ++c) g[c] += sc.own[c] - sc.e[c];
  }
  batch_mean_and_l2(g, loss, b, l2, w);
}

// Minibatch Adam over a population of `population` rows (identity when null).
template <class Objective>
Outcome adam_optimise(size_t pop_size, const std::vector<size_t>* population, size_t k, const TopFitSettings& st,
                      const char* label, Objective objective) {
  Outcome o;
  o.label = label;
  o.mode = TopMode::MinibatchAdam;
  // The batch size is at least 2, bsz caps it at the population, and per_epoch = ceil(pop / bsz).
  // For example, a population of 10 with batch 4 gives 3 batches of 4 per epoch.
  const size_t b = static_cast<size_t>(std::max<uint64_t>(st.batch_size, 2));
  const size_t bsz = std::min(pop_size, b);
  const uint64_t per_epoch = (pop_size + bsz - 1) / bsz;
  // When the batch covers the whole population, the rows are set once and never resampled.
  const bool sample = b < pop_size;
  std::vector<double> w(k, 1.0 / static_cast<double>(k)), best_w = w, g;
  double best = std::numeric_limits<double>::infinity();
  AdamState state{std::vector<double>(k, 0.0), std::vector<double>(k, 0.0), 0};
  // The generator is seeded from the settings, so the same seed and data draw the same batches.
  math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(st.seed);
  // Positions, partially shuffled in place by each draw: the first B after a
  // draw are B distinct positions drawn uniformly, in the order drawn.
  std::vector<size_t> positions(pop_size), rows(bsz);
  for (size_t i = 0; i < pop_size; ++i) positions[i] = i;
  if (!sample)
    for (size_t i = 0; i < bsz; ++i) rows[i] = population ? (*population)[i] : i;
  const uint64_t epochs = std::max<uint64_t>(st.epochs, 1);
  for (uint64_t epoch = 1; epoch <= epochs; ++epoch) {
    double loss_sum = 0.0, gn_sum = 0.0;
    for (uint64_t bi = 0; bi < per_epoch; ++bi) {
      if (sample) {
        for (size_t i = 0; i < bsz; ++i) {
          // A partial shuffle: position i is swapped with one picked by uniform_index(i,
          // pop_size). Each batch draws from the whole array again, so batches in one epoch may
          // share rows.
          const size_t j = static_cast<size_t>(rng.uniform_index(i, pop_size));
          std::swap(positions[i], positions[j]);
          rows[i] = population ? (*population)[positions[i]] : positions[i];
        }
      }
      double loss = 0.0;
      // The loss and gradient are taken at w before the step.
      objective(rows, w, g, loss);
      const double gn = norm2(g);
      o.grad_norm = gn;
      adam_step(state, w, g, st);
      ++o.iterations;
      loss_sum += loss;
      gn_sum += gn;
    }
    const double mean_loss = loss_sum / static_cast<double>(per_epoch);
    // The best weights are compared by epoch mean loss and recorded as the weights at the end of
    // that epoch.
    if (mean_loss < best) {
      best = mean_loss;
      best_w = w;
    }
    // Stops once the epoch's mean batch gradient norm is at most tol.
    if (st.tol >= gn_sum / static_cast<double>(per_epoch)) {
      o.converged = true;
      break;
    }
  }
  if (st.normalize_weights) normalize_weight_vector(best_w);
  o.weights = std::move(best_w);
  o.loss = best;
  return o;
}

}  // namespace

std::pair<TopModel, TopFitReport> fit_top_model(const TopData& data, const TopFitSettings& st) {
  check_top_data(data);
  const size_t n = data.n, k = data.k;
  // The mask marks which raw true values are observed.
  const std::vector<uint8_t> mask = observed_mask(data.y_true_raw);
  const std::vector<size_t> obs_rows = observed_rows(mask, n, k);
  // Any unobserved entry sends the fit down the missing-aware Adam path, whatever mode is set.
  const bool missing = std::find(mask.begin(), mask.end(), uint8_t{0}) != mask.end();
  const Standardizer stdz =
      missing ? fit_standardizer_masked(data.y_true_raw, mask, n, k) : fit_standardizer(data.y_true_raw, n, k);
  std::vector<std::pair<double, double>> cal(k);
  // cal[c] is (intercept, slope) for trait c; it is applied to the predictions and stored in the
  // model.
  for (size_t c = 0; c < k; ++c) cal[c] = calibrate_trait(st.calibration_mode, data, mask, stdz, c);
  std::vector<double> y_true_std = data.y_true_raw, y_pred_std = data.y_pred_oof_raw;
  calibrate_matrix_by_trait_inplace(y_pred_std, n, k, cal);
  // Both matrices go through the same standardiser, which was fit on the true values only, after
  // the predictions are calibrated.
  stdz.transform_inplace(y_true_std, n, k);
  stdz.transform_inplace(y_pred_std, n, k);

  Outcome o;
  // One scratch is shared by reference through the objective lambdas and reused across every
  // batch.
  BatchScratch sc;
  if (missing) {
    if (n == 0) fail("missing-aware mini-batch TOP requires non-empty data.");
    // The missing-aware path needs at least two rows that observed_rows accepts, and batches are
    // drawn only from those rows.
    if (obs_rows.size() < 2) fail("missing-aware mini-batch TOP requires >=2 observed samples.");
    o = adam_optimise(obs_rows.size(), &obs_rows, k, st, "adam-missing-aware",
                      [&](const std::vector<size_t>& rows, const std::vector<double>& w, std::vector<double>& g,
                          double& loss) {
                        minibatch_missing_aware_objective(rows, y_pred_std, y_true_std, mask, n, st.l2, k, w, sc, g,
                                                          loss);
                      });
  } else {
    TopMode mode = st.mode;
    // Auto uses exact Newton when n is at most exact_threshold, and Adam above that.
    if (mode == TopMode::Auto) mode = n <= st.exact_threshold ? TopMode::ExactNewton : TopMode::MinibatchAdam;
    if (mode == TopMode::MinibatchAdam) {
      if (n == 0) fail("mini-batch TOP requires non-empty data.");
      o = adam_optimise(n, nullptr, k, st, "adam",
                        [&](const std::vector<size_t>& rows, const std::vector<double>& w, std::vector<double>& g,
                            double& loss) {
                          minibatch_objective(rows, y_pred_std, y_true_std, n, st.l2, k, w, sc, g, loss);
                        });
    } else {
      // ExactNewton runs damped Newton; any other mode reaching here runs BFGS.
      o = exact_optimise(ExactProblem{y_pred_std, y_true_std, n, k, st}, mode == TopMode::ExactNewton);
    }
  }

  std::vector<LinearCalibration> cals(k);
  for (size_t c = 0; c < k; ++c) {
    cals[c].trait_name = data.trait_names[c];
    cals[c].prediction_type = "raw_oof";
    cals[c].intercept = cal[c].first;
    cals[c].slope = cal[c].second;
  }
  // The model records the calibrated and standardised setup, the fitted weights, and the count of
  // observed rows.
  TopModel model = make_top_model(data.trait_names, o.weights, stdz, std::move(cals), obs_rows.size(), o.loss, o.mode);
  TopFitReport report{o.mode, o.label, o.loss, o.grad_norm, o.iterations, o.converged};
  return {std::move(model), std::move(report)};
}

TopFitResult top_fit_model_impl(const TopFitIn& in) {
  // Both inputs are copied into owned row-major matrices before their shapes are compared.
  RowMajor yt = owned_row_major(in.y_true_raw);
  RowMajor yp = owned_row_major(in.y_pred_oof_raw);
  if (yt.rows != yp.rows || yt.cols != yp.cols)
    fail("matrix shape mismatch: y_true=(" + std::to_string(yt.rows) + "," + std::to_string(yt.cols) +
         ") vs y_pred_oof=(" + std::to_string(yp.rows) + "," + std::to_string(yp.cols) + ")");
  if (in.sample_ids.size() != yt.rows)
    fail("sample_ids length mismatch: " + std::to_string(in.sample_ids.size()) +
         " vs matrix rows=" + std::to_string(yt.rows));
  if (in.trait_names.size() != yt.cols)
    fail("trait_names length mismatch: " + std::to_string(in.trait_names.size()) +
         " vs matrix cols=" + std::to_string(yt.cols));
  if (in.selected_models && in.selected_models->size() != yt.cols)
    fail("selected_models length mismatch: " + std::to_string(in.selected_models->size()) +
         " vs traits=" + std::to_string(yt.cols));
  TopData data = make_top_data(in.sample_ids, in.trait_names, std::move(yt.values), std::move(yp.values));
  TopFitSettings st{};
  st.mode = parse_top_mode(in.mode);
  st.exact_threshold = in.exact_threshold;
  // Counts are raised to their minimums: max_iter and max_backtracking to at least 1, batch_size
  // to at least 2, and epochs to at least 1.
  st.max_iter = std::max<uint64_t>(in.max_iter, 1);
  st.tol = in.tol;
  st.l2 = in.l2;
  st.damping = in.damping;
  st.max_backtracking = std::max<uint64_t>(in.max_backtracking, 1);
  st.line_search_shrink = in.line_search_shrink;
  st.line_search_c1 = in.line_search_c1;
  st.batch_size = std::max<uint64_t>(in.batch_size, 2);
  st.epochs = std::max<uint64_t>(in.epochs, 1);
  st.learning_rate = in.learning_rate;
  st.beta1 = in.beta1;
  st.beta2 = in.beta2;
  st.eps = in.eps;
  st.seed = in.seed;
  st.normalize_weights = in.normalize_weights;
  st.calibration_mode = parse_calibration_mode(in.calibration_mode);
  auto [model, report] = fit_top_model(data, st);
  // Each trait's selected model is copied into both its calibration and the model's per-trait
  // list; the length was checked against the trait count above.
  if (in.selected_models) {
    for (size_t i = 0; i < model.calibrations.size(); ++i) {
      model.calibrations[i].selected_gs_model = (*in.selected_models)[i];
      model.selected_gs_model[i] = (*in.selected_models)[i];
    }
  }
  return TopFitResult{std::move(model), std::move(report)};
}

}  // namespace kp::top
