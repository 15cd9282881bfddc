#include "stats/glm/glm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/values.hpp"
#include "math/linalg.hpp"
#include "stats/glm/glm_scan_util.hpp"

extern "C" {
// LAPACK (OpenBLAS), 32-bit integers, hidden string lengths last.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             size_t jobu_len, size_t jobvt_len);
}

namespace kp::glm {

namespace {
constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCollinearTol = 1e-8;

double clamp_p(double p) { return std::min(1.0, std::max(kMinNormal, p)); }

double log_gamma(double v) {
  int sign = 0;
  return ::lgamma_r(v, &sign);  // reentrant: no write to the global signgam
}
}  // namespace

GlmDesign glm_design(std::span<const double> y, std::vector<double> x_row_major, std::vector<double> ixx, size_t q0) {
  GlmDesign d;
  d.n = y.size();
  d.q0 = q0;
  d.y.assign(y.begin(), y.end());
  d.x = std::move(x_row_major);
  d.ixx = std::move(ixx);
  KP_CHECK(d.x.size() == d.n * q0, "design x size");
  KP_CHECK(d.ixx.size() == q0 * q0, "design ixx size");
  d.xty.assign(q0, 0.0);
  const double* xr = d.x.data();
  for (uint64_t i = 0; i < d.n; ++i, xr += q0)
    for (size_t j = 0; j < q0; ++j) d.xty[j] = d.xty[j] + xr[j] * d.y[i];
  double yty = 0.0;
  for (uint64_t i = 0; i < d.n; ++i) yty = yty + d.y[i] * d.y[i];
  d.yty = yty;
  d.ones_first = q0 > 0 && d.n > 0;
  for (uint64_t r = 0; d.ones_first && r < d.n; ++r) d.ones_first = d.x[r * q0] == 1.0;
  if (d.n > 0) {
    d.plane_words = ((d.n + 63) / 64 + 3) / 4 * 4;
    for (size_t j = 0; j < q0; ++j) {
      bool small = true;
      for (uint64_t i = 0; small && i < d.n; ++i) {
        const double v = d.x[i * q0 + j];
        small = v == 0.0 || v == 1.0 || v == 2.0;
      }
      if (!small) continue;
      d.count_cols.push_back(static_cast<uint32_t>(j));
      const size_t at = d.count_planes.size();
      d.count_planes.resize(at + 2 * d.plane_words, 0);
      uint64_t* a = d.count_planes.data() + at;
      uint64_t* b = a + d.plane_words;
      for (uint64_t i = 0; i < d.n; ++i) {
        const double v = d.x[i * q0 + j];
        a[i / 64] |= static_cast<uint64_t>(v >= 1.0) << (i % 64);
        b[i / 64] |= static_cast<uint64_t>(v == 2.0) << (i % 64);
      }
    }
  }
  return d;
}

GlmScratch glm_scratch_init(size_t q0) {
  GlmScratch s;
  s.xs.assign(q0, 0.0);
  s.b.assign(q0, 0.0);
  s.rhs.assign(q0 + 1, 0.0);
  s.beta.assign(q0 + 1, 0.0);
  s.inv.assign((q0 + 1) * (q0 + 1), 0.0);
  s.lanes.assign(8 * (q0 + 2), 0.0);
  return s;
}

size_t glm_row_width(GlmRowLayout layout, size_t q0) {
  switch (layout) {
    case GlmRowLayout::SnpAndPvalues: return q0 + 3;
    case GlmRowLayout::AllCoefficients: return 3 * (q0 + 1);
    case GlmRowLayout::SnpWithLrt: return 4;
  }
  return 0;
}

namespace {

constexpr double kCfMin = 1e-300;

// One half-step of the modified Lentz recurrence: d = 1 / (1 + d aa),
// c = 1 + aa / c, each clamped away from 0.
inline void lentz_step(double aa, double& d, double& c) {
  d = 1.0 + d * aa;
  if (std::fabs(d) < kCfMin) d = kCfMin;
  d = 1.0 / d;
  c = 1.0 + aa / c;
  if (std::fabs(c) < kCfMin) c = kCfMin;
}

// Up to kCfLanes continued fractions side by side: lane k runs exactly the
// scalar sequence of incomplete_beta_cf(a[k], b[k], x[k]) and stops at its
// own convergence; the lanes only overlap the latencies of their divisions.
constexpr size_t kCfLanes = 8;

void incomplete_beta_cf_lanes(size_t count, const double* a, const double* b, const double* x, double* h) {
  double qab[kCfLanes], qap[kCfLanes], qam[kCfLanes], c[kCfLanes], d[kCfLanes];
  bool active[kCfLanes];
  size_t left = count;
  for (size_t k = 0; k < count; ++k) {
    qab[k] = a[k] + b[k];
    qap[k] = a[k] + 1.0;
    qam[k] = a[k] - 1.0;
    c[k] = 1.0;
    d[k] = 1.0 - qab[k] * x[k] / qap[k];
    if (std::fabs(d[k]) < kCfMin) d[k] = kCfMin;
    d[k] = 1.0 / d[k];
    h[k] = d[k];
    active[k] = true;
  }
  for (int m = 1; m <= 200 && left > 0; ++m) {
    const double md = m;
    const double m2 = md + md;
    for (size_t k = 0; k < count; ++k) {
      if (!active[k]) continue;
      double aa = ((b[k] - md) * md) * x[k] / ((qam[k] + m2) * (a[k] + m2));
      lentz_step(aa, d[k], c[k]);
      h[k] = h[k] * (d[k] * c[k]);
      aa = ((md + qab[k]) * (-(a[k] + md))) * x[k] / ((m2 + qap[k]) * (a[k] + m2));
      lentz_step(aa, d[k], c[k]);
      const double del = d[k] * c[k];
      h[k] = h[k] * del;
      if (std::fabs(del - 1.0) < 3e-14) {
        active[k] = false;
        --left;
      }
    }
  }
}

// v, or kCfMin where |v| < kCfMin.
__attribute__((target("avx2"))) inline __m256d clamp_tiny(__m256d v) {
  const __m256d tiny = _mm256_set1_pd(kCfMin);
  const __m256d small = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), v), tiny, _CMP_LT_OQ);
  return _mm256_blendv_pd(v, tiny, small);
}

// Round m (md) of the incomplete-beta continued fraction in four lanes,
// each doing the scalar steps: c, d and h advance (h only where `active`);
// returns the round's factor.
__attribute__((target("avx2"))) inline __m256d cf_round_avx2(__m256d a, __m256d b, __m256d x, __m256d qab,
                                                             __m256d qap, __m256d qam, __m256d md, __m256d active,
                                                             __m256d& c, __m256d& d, __m256d& h) {
  const __m256d one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
  const __m256d m2 = _mm256_add_pd(md, md);
  const __m256d am2 = _mm256_add_pd(a, m2);
  __m256d aa = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(b, md), md), x),
                             _mm256_mul_pd(_mm256_add_pd(qam, m2), am2));
  __m256d dd = _mm256_div_pd(one, clamp_tiny(_mm256_add_pd(one, _mm256_mul_pd(d, aa))));
  __m256d cc = clamp_tiny(_mm256_add_pd(one, _mm256_div_pd(aa, c)));
  const __m256d h1 = _mm256_mul_pd(h, _mm256_mul_pd(dd, cc));
  const __m256d neg = _mm256_xor_pd(sign, _mm256_add_pd(a, md));
  aa = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_add_pd(md, qab), neg), x),
                     _mm256_mul_pd(_mm256_add_pd(m2, qap), am2));
  dd = _mm256_div_pd(one, clamp_tiny(_mm256_add_pd(one, _mm256_mul_pd(dd, aa))));
  cc = clamp_tiny(_mm256_add_pd(one, _mm256_div_pd(aa, cc)));
  const __m256d del = _mm256_mul_pd(dd, cc);
  h = _mm256_blendv_pd(h, _mm256_mul_pd(h1, del), active);
  d = dd;
  c = cc;
  return del;
}

// The same fractions with the lanes in two 4-lane AVX2 vectors (count <= 8;
// unused lanes run a copy of lane 0 and are not written). Each lane performs
// exactly the scalar sequence: the vector operations round as the scalar ones,
// and a lane's h stops changing at its own convergence.
__attribute__((target("avx2"))) void incomplete_beta_cf_lanes_avx2(size_t count, const double* a_in,
                                                                   const double* b_in, const double* x_in,
                                                                   double* h_out) {
  alignas(32) double av[kCfLanes], bv[kCfLanes], xv[kCfLanes];
  for (size_t k = 0; k < kCfLanes; ++k) {
    const size_t src = k < count ? k : 0;
    av[k] = a_in[src];
    bv[k] = b_in[src];
    xv[k] = x_in[src];
  }
  const __m256d one = _mm256_set1_pd(1.0), tol = _mm256_set1_pd(3e-14);
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d a[2], b[2], x[2], qab[2], qap[2], qam[2], c[2], d[2], h[2], active[2];
  for (size_t v = 0; v < 2; ++v) {
    a[v] = _mm256_load_pd(av + 4 * v);
    b[v] = _mm256_load_pd(bv + 4 * v);
    x[v] = _mm256_load_pd(xv + 4 * v);
    qab[v] = _mm256_add_pd(a[v], b[v]);
    qap[v] = _mm256_add_pd(a[v], one);
    qam[v] = _mm256_sub_pd(a[v], one);
    c[v] = one;
    d[v] = _mm256_sub_pd(one, _mm256_div_pd(_mm256_mul_pd(qab[v], x[v]), qap[v]));
    d[v] = _mm256_div_pd(one, clamp_tiny(d[v]));
    h[v] = d[v];
    active[v] = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  }
  if (count <= 4) active[1] = _mm256_setzero_pd();
  for (int m = 1; m <= 200; ++m) {
    if (_mm256_movemask_pd(_mm256_or_pd(active[0], active[1])) == 0) break;
    const __m256d md = _mm256_set1_pd(static_cast<double>(m));
    for (size_t v = 0; v < 2; ++v) {
      const __m256d del = cf_round_avx2(a[v], b[v], x[v], qab[v], qap[v], qam[v], md, active[v], c[v], d[v], h[v]);
      const __m256d done = _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(del, one)), tol, _CMP_LT_OQ);
      active[v] = _mm256_andnot_pd(done, active[v]);
    }
  }
  alignas(32) double hv[kCfLanes];
  _mm256_store_pd(hv, h[0]);
  _mm256_store_pd(hv + 4, h[1]);
  for (size_t k = 0; k < count; ++k) h_out[k] = hv[k];
}

// ln B(0.5, df / 2) for the last df this thread asked for.
double student_t_lbeta(int32_t df) {
  thread_local int32_t cached_df = 0;
  thread_local double cached = 0.0;
  thread_local bool have = false;
  if (!have || cached_df != df) {
    const double a = static_cast<double>(df) * 0.5;
    cached = (log_gamma(0.5) + log_gamma(a)) - log_gamma(a + 0.5);
    cached_df = df;
    have = true;
  }
  return cached;
}

}  // namespace

double incomplete_beta_cf(double a, double b, double x) {
  double h = 0.0;
  incomplete_beta_cf_lanes(1, &a, &b, &x, &h);
  return h;
}

namespace {

// The steps of student_t_pvalue before its continued fraction: true with the
// finished p-value in *p, or false with the fraction to run in f and its
// prefactor (direct: I = cf (bt / a); complement: I = 1 - cf (bt + bt)).
struct TFraction {
  double a, b, x, bt, half_df;
  bool complement;
};

inline bool t_before_fraction(int32_t df, double tv, double* p, TFraction& f) {
  if (std::isinf(tv)) {
    *p = kMinNormal;
    return true;
  }
  if (std::isnan(tv)) {
    *p = kNaN;
    return true;
  }
  const double dfd = static_cast<double>(df);
  const double a = dfd * 0.5;
  const double x = dfd / (tv * tv + dfd);
  double ib;
  if (x < 0.0 || x > 1.0 || std::isnan(x)) {
    ib = kNaN;
  } else if (x == 0.0) {
    ib = 0.0;
  } else if (x == 1.0) {
    ib = 1.0;
  } else {
    const double lbeta = student_t_lbeta(df);
    f.half_df = a;
    if (x < (a + 1.0) / ((a + 0.5) + 2.0)) {
      f.bt = std::exp((std::log(1.0 - x) * 0.5 + std::log(x) * a) - lbeta);
      f.a = a;
      f.b = 0.5;
      f.x = x;
      f.complement = false;
    } else {
      f.bt = std::exp((std::log(x) * a + std::log(1.0 - x) * 0.5) - lbeta);
      f.a = 0.5;
      f.b = a;
      f.x = 1.0 - x;
      f.complement = true;
    }
    return false;
  }
  if (!std::isfinite(ib)) ib = 1.0;
  *p = clamp_p(ib);
  return true;
}

inline double t_after_fraction(const TFraction& f, double cf) {
  double ib = f.complement ? 1.0 - cf * (f.bt + f.bt) : cf * (f.bt / f.half_df);
  if (!std::isfinite(ib)) ib = 1.0;
  return clamp_p(ib);
}

// For lanes chosen by a 4-bit mask: the 32-bit permute indices that bring
// element r of a loaded vector to the r-th chosen lane.
struct RankPermutes {
  alignas(32) int32_t idx[16][8];
};
constexpr RankPermutes rank_permutes() {
  RankPermutes t{};
  for (unsigned mask = 0; mask < 16; ++mask) {
    unsigned r = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned src = (mask >> i) & 1u ? r++ : 0;
      t.idx[mask][2 * i] = static_cast<int32_t>(2 * src);
      t.idx[mask][2 * i + 1] = static_cast<int32_t>(2 * src + 1);
    }
  }
  return t;
}
constexpr RankPermutes kRankPermutes = rank_permutes();
constexpr size_t kCfPad = 16;

// src[r] in the r-th lane chosen by perm (a kRankPermutes row).
__attribute__((target("avx2"))) [[gnu::always_inline]] inline __m256d rank_load(const double* src, __m256i perm) {
  return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(src)), perm));
}

// incomplete_beta_cf of count fractions in the 16 lanes of four AVX2
// vectors (more fractions in flight than the 8 of a batch, for the divider's
// latency). A lane whose fraction has converged (or run its 200 rounds) keeps its h
// and idles; once kCfRefill lanes idle, they write their results and take
// the next fractions, so the lanes stay busy however the fractions' lengths
// differ, while the rounds between refills run without a branch on the
// lanes. Each lane performs exactly the scalar sequence of its fraction with
// its own round counter. fa, fb, fx and d0 (the fractions' starting d) hold
// count + kCfPad values, the last kCfPad of any fractions that end (idle
// lanes run them).
constexpr size_t kQv = 4, kQLanes = 4 * kQv;  // vectors and lanes of the queue
constexpr unsigned kCfRefill = 8;

__attribute__((target("avx2"))) void incomplete_beta_cf_queue_avx2(size_t count, const double* fa, const double* fb,
                                                                   const double* fx, const double* d0,
                                                                   double* h_out) {
  constexpr size_t kNone = SIZE_MAX;
  const __m256d one = _mm256_set1_pd(1.0), tol = _mm256_set1_pd(3e-14), last = _mm256_set1_pd(200.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256i bit = _mm256_setr_epi64x(1, 2, 4, 8);
  __m256d a[kQv], b[kQv], x[kQv], c[kQv], d[kQv], h[kQv], m[kQv], act[kQv];
  size_t job[kQLanes];
  for (size_t k = 0; k < kQLanes; ++k) job[k] = k < count ? k : kNone;
  for (size_t v = 0; v < kQv; ++v) {
    a[v] = _mm256_loadu_pd(fa + 4 * v);
    b[v] = _mm256_loadu_pd(fb + 4 * v);
    x[v] = _mm256_loadu_pd(fx + 4 * v);
    d[v] = h[v] = _mm256_loadu_pd(d0 + 4 * v);
    c[v] = m[v] = one;
    const unsigned real = count >= 4 * v + 4 ? 15u : count > 4 * v ? (1u << (count - 4 * v)) - 1 : 0u;
    act[v] = _mm256_castsi256_pd(
        _mm256_cmpgt_epi64(_mm256_and_si256(_mm256_set1_epi64x(real), bit), _mm256_setzero_si256()));
  }
  size_t next = std::min(kQLanes, count);
  alignas(32) double hv[kQLanes];
  for (;;) {
    for (size_t v = 0; v < kQv; ++v) {
      const __m256d md = m[v];
      const __m256d qab = _mm256_add_pd(a[v], b[v]), qap = _mm256_add_pd(a[v], one);
      const __m256d qam = _mm256_sub_pd(a[v], one);
      const __m256d del = cf_round_avx2(a[v], b[v], x[v], qab, qap, qam, md, act[v], c[v], d[v], h[v]);
      m[v] = _mm256_add_pd(md, one);
      const __m256d done = _mm256_or_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(del, one)), tol, _CMP_LT_OQ),
                                        _mm256_cmp_pd(md, last, _CMP_GE_OQ));
      act[v] = _mm256_andnot_pd(done, act[v]);
    }
    unsigned busy = 0;
    for (size_t v = 0; v < kQv; ++v) busy |= static_cast<unsigned>(_mm256_movemask_pd(act[v])) << (4 * v);
    const unsigned idle = ~busy & ((1u << kQLanes) - 1);
    if (next < count ? static_cast<unsigned>(__builtin_popcount(idle)) < kCfRefill : busy != 0) continue;
    // Idle lanes write their results and start the next fractions in order:
    // fraction at + r goes to the r-th idle lane of a vector (a load and a
    // rank permute); lanes past count run tail fractions and stay idle.
    for (size_t v = 0; v < kQv; ++v) _mm256_store_pd(hv + 4 * v, h[v]);
    for (unsigned left = idle; left != 0; left &= left - 1) {
      const size_t k = static_cast<size_t>(__builtin_ctz(left));
      if (job[k] != kNone) h_out[job[k]] = hv[k];
      job[k] = kNone;
    }
    if (next >= count) break;
    for (size_t v = 0; v < kQv; ++v) {
      const unsigned lv = (idle >> (4 * v)) & 15u;
      if (lv == 0) continue;
      const size_t at = next;
      size_t r = 0;
      unsigned real = 0;
      for (unsigned left = lv; left != 0; left &= left - 1, ++r) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(left));
        if (at + r < count) {
          job[4 * v + k] = at + r;
          real |= 1u << k;
        }
      }
      next = std::min(at + r, count);
      const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(kRankPermutes.idx[lv]));
      const __m256d sel = _mm256_castsi256_pd(
          _mm256_cmpgt_epi64(_mm256_and_si256(_mm256_set1_epi64x(lv), bit), _mm256_setzero_si256()));
      a[v] = _mm256_blendv_pd(a[v], rank_load(fa + at, perm), sel);
      b[v] = _mm256_blendv_pd(b[v], rank_load(fb + at, perm), sel);
      x[v] = _mm256_blendv_pd(x[v], rank_load(fx + at, perm), sel);
      const __m256d dn = rank_load(d0 + at, perm);
      d[v] = _mm256_blendv_pd(d[v], dn, sel);
      h[v] = _mm256_blendv_pd(h[v], dn, sel);
      c[v] = _mm256_blendv_pd(c[v], one, sel);
      m[v] = _mm256_blendv_pd(m[v], one, sel);
      act[v] = _mm256_or_pd(act[v], _mm256_castsi256_pd(_mm256_cmpgt_epi64(
                                        _mm256_and_si256(_mm256_set1_epi64x(real), bit), _mm256_setzero_si256())));
    }
  }
}

}  // namespace

void student_t_pvalues(int32_t df, const double* t, double* p, size_t count) {
  for (size_t k0 = 0; k0 < count; k0 += kCfLanes) {
    const size_t len = std::min(kCfLanes, count - k0);
    double ca[kCfLanes], cb[kCfLanes], cx[kCfLanes], cf[kCfLanes];
    TFraction fr[kCfLanes];
    size_t slot[kCfLanes];
    size_t lanes = 0;
    for (size_t k = 0; k < len; ++k) {
      TFraction& f = fr[lanes];
      if (t_before_fraction(df, t[k0 + k], p + k0 + k, f)) continue;
      ca[lanes] = f.a;
      cb[lanes] = f.b;
      cx[lanes] = f.x;
      slot[lanes++] = k;
    }
    if (lanes == 0) continue;
    if (lanes > 2 && glm_vector_level() >= 1)
      incomplete_beta_cf_lanes_avx2(lanes, ca, cb, cx, cf);
    else
      incomplete_beta_cf_lanes(lanes, ca, cb, cx, cf);
    for (size_t l = 0; l < lanes; ++l) p[k0 + slot[l]] = t_after_fraction(fr[l], cf[l]);
  }
}

void incomplete_beta_cf_each(size_t count, const double* a, const double* b, const double* x, double* h) {
  if (count == 0) return;
  if (glm_vector_level() < 1) {
    for (size_t k = 0; k < count; ++k) incomplete_beta_cf_lanes(1, a + k, b + k, x + k, h + k);
    return;
  }
  // Segments with their tail fractions (copies of the segment's first) and
  // starting d (the scalar start of incomplete_beta_cf_lanes).
  constexpr size_t kSeg = 512;
  double sa[kSeg + kCfPad], sb[kSeg + kCfPad], sx[kSeg + kCfPad], sd[kSeg + kCfPad], sh[kSeg + kCfPad];
  for (size_t k0 = 0; k0 < count; k0 += kSeg) {
    const size_t len = std::min(kSeg, count - k0);
    for (size_t k = 0; k < len + kCfPad; ++k) {
      const size_t src = k0 + (k < len ? k : 0);
      sa[k] = a[src];
      sb[k] = b[src];
      sx[k] = x[src];
      double dk = 1.0 - (sa[k] + sb[k]) * sx[k] / (sa[k] + 1.0);
      if (std::fabs(dk) < kCfMin) dk = kCfMin;
      sd[k] = 1.0 / dk;
    }
    incomplete_beta_cf_queue_avx2(len, sa, sb, sx, sd, sh);
    std::copy(sh, sh + len, h + k0);
  }
}

void student_t_pvalues_each(size_t count, const int32_t* df, const double* t, double* const* dst) {
  constexpr size_t kSeg = 256;
  TFraction fr[kSeg];
  double ca[kSeg], cb[kSeg], cx[kSeg], cf[kSeg];
  double* out[kSeg];
  for (size_t k0 = 0; k0 < count; k0 += kSeg) {
    const size_t len = std::min(kSeg, count - k0);
    size_t jobs = 0;
    for (size_t k = 0; k < len; ++k) {
      TFraction& f = fr[jobs];
      if (t_before_fraction(df[k0 + k], t[k0 + k], dst[k0 + k], f)) continue;
      ca[jobs] = f.a;
      cb[jobs] = f.b;
      cx[jobs] = f.x;
      out[jobs++] = dst[k0 + k];
    }
    incomplete_beta_cf_each(jobs, ca, cb, cx, cf);
    for (size_t j = 0; j < jobs; ++j) *out[j] = t_after_fraction(fr[j], cf[j]);
  }
}

double student_t_pvalue(int32_t df, double t) {
  double p = 0.0;
  student_t_pvalues(df, &t, &p, 1);
  return p;
}

double chisq1_upper_p(double x) {
  if (!std::isfinite(x) || x <= 0.0) return 1.0;
  const double p = std::erfc(std::sqrt(x * 0.5));
  if (!std::isfinite(p)) return 1.0;
  return clamp_p(p);
}

double glm_lrt_pvalue(double t, int32_t df, uint64_t n) {
  const double tt = t * t;
  if (!std::isfinite(tt)) return kNaN;
  const double lrt = std::log(tt / static_cast<double>(df) + 1.0) * static_cast<double>(n);
  if (!std::isfinite(lrt) || lrt < 0.0) return kNaN;
  return chisq1_upper_p(lrt);
}

void glm_schur_inverse(const double* ixx, const double* b, size_t q0, double inv_s, double* inv) {
  const size_t w = q0 + 1;
  for (size_t i = 0; i < q0; ++i)
    for (size_t j = 0; j < q0; ++j) inv[i * w + j] = ixx[i * q0 + j] + (b[i] * b[j]) * inv_s;
  for (size_t j = 0; j < q0; ++j) {
    const double v = b[j] * (-inv_s);
    inv[q0 * w + j] = v;
    inv[j * w + q0] = v;
  }
  inv[q0 * w + q0] = inv_s;
}

void glm_marker_finish(const GlmDesign& d, GlmScratch& s, double gg, double gy, GlmRowLayout layout, double* row,
                       bool defer) {
  const size_t q0 = d.q0;
  const size_t w = q0 + 1;
  const double* ixx = d.ixx.data();
  double* xs = s.xs.data();
  double* b = s.b.data();
  double* inv = s.inv.data();
  double* rhs = s.rhs.data();
  double* beta = s.beta.data();

  for (size_t k = 0; k < q0; ++k) {
    double acc = 0.0;
    for (size_t j = 0; j < q0; ++j) acc = acc + xs[j] * ixx[j * q0 + k];
    b[k] = acc;
  }
  double bxs = 0.0;
  for (size_t k = 0; k < q0; ++k) bxs = bxs + b[k] * xs[k];
  const double sc = gg - bxs;

  // Degrees of freedom from the low 32 bits of n, as a signed 32-bit value.
  const uint32_t n32 = static_cast<uint32_t>(d.n);
  const bool collinear = sc < kCollinearTol;
  const double inv_s = collinear ? 0.0 : 1.0 / sc;
  const int32_t df = static_cast<int32_t>(n32 - static_cast<uint32_t>(q0) - (collinear ? 0u : 1u));
  const size_t width = glm_row_width(layout, q0);
  if (df < 1) {
    for (size_t k = 0; k < width; ++k) row[k] = kNaN;
    return;
  }

  glm_schur_inverse(ixx, b, q0, inv_s, inv);
  for (size_t j = 0; j < q0; ++j) rhs[j] = d.xty[j];
  rhs[q0] = gy;
  for (size_t i = 0; i <= q0; ++i) {
    double acc = 0.0;
    for (size_t k = 0; k <= q0; ++k) acc = acc + inv[i * w + k] * rhs[k];
    beta[i] = acc;
  }
  double q = 0.0;
  for (size_t i = 0; i <= q0; ++i) q = q + beta[i] * rhs[i];
  const double dfd = static_cast<double>(df);
  const double sigma2 = (d.yty - q) / dfd;
  const bool no_marker = inv_s == 0.0;

  switch (layout) {
    case GlmRowLayout::SnpAndPvalues: {
      double* tv = rhs;  // rhs is done with: the t statistics, then their p-values
      for (size_t j = 0; j <= q0; ++j) {
        const double se = std::sqrt(inv[j * w + j] * sigma2);
        tv[j] = beta[j] / se;
      }
      if (defer) {
        for (size_t j = 0; j < q0 + (no_marker ? 0 : 1); ++j) {
          s.defer_t.push_back(tv[j]);
          s.defer_df.push_back(df);
          s.defer_dst.push_back(row + 2 + j);
        }
      } else {
        student_t_pvalues(df, tv, row + 2, q0 + 1);
      }
      row[0] = beta[q0];
      row[1] = std::sqrt(sigma2 * inv[q0 * w + q0]);
      if (no_marker) {
        row[0] = kNaN;
        row[1] = kNaN;
        row[q0 + 2] = kNaN;
      }
      return;
    }
    case GlmRowLayout::AllCoefficients: {
      for (size_t j = 0; j <= q0; ++j) {
        const double se = std::sqrt(inv[j * w + j] * sigma2);
        row[3 * j] = beta[j];
        row[3 * j + 1] = se;
        row[3 * j + 2] = student_t_pvalue(df, beta[j] / se);
      }
      if (no_marker) row[3 * q0] = row[3 * q0 + 1] = row[3 * q0 + 2] = kNaN;
      return;
    }
    case GlmRowLayout::SnpWithLrt: {
      const double bm = beta[q0];
      if (no_marker || !std::isfinite(bm)) {
        row[0] = row[1] = row[2] = row[3] = kNaN;
        return;
      }
      const double var = ((d.yty - q) / dfd) * inv[q0 * w + q0];
      const double se = std::sqrt(var);
      if (var == 0.0 || !std::isfinite(se)) {
        row[0] = row[1] = row[2] = row[3] = kNaN;
        return;
      }
      const double t = bm / se;
      row[0] = bm;
      row[1] = se;
      row[2] = student_t_pvalue(df, t);
      row[3] = glm_lrt_pvalue(t, df, d.n);
      return;
    }
  }
}

void glm_marker_test_f32(const GlmDesign& d, const float* g, int64_t stride, GlmScratch& s, GlmRowLayout layout,
                         double* row) {
  if (stride == 1)
    glm_marker_test(d, [g](uint64_t i) { return static_cast<double>(g[i]); }, s, layout, row);
  else
    glm_marker_test(d, [g, stride](uint64_t i) { return static_cast<double>(g[static_cast<int64_t>(i) * stride]); },
                    s, layout, row);
}

// ---------------------------------------------------------------- QR inverse

namespace {

// Relative size below which a pivot counts as zero: the tolerance the
// pseudo-inverse applies to the singular values.
constexpr double kPivotTolerance = 1e-12;

// Z = R^-1 for upper-triangular r (c x c, row-major) through a QR of r and
// back substitution. False when a pivot is zero: |p_k| <= 1e-12 max_j |p_j|
// over the finite pivots (non-finite ones are left to the solve). Rounding
// leaves the pivot of a dependent column near 1e-16 of the others rather
// than exactly 0, and dividing by it would give a huge inverse of noise.
bool triangular_inverse_by_qr(const std::vector<double>& r, size_t c, std::vector<double>& z) {
  std::vector<double> a = r;
  std::vector<double> tau;
  math::householder_qr(a.data(), c, c, tau);
  double largest = 0.0;
  for (size_t k = 0; k < c; ++k) {
    const double p = std::fabs(a[k * c + k]);
    if (std::isfinite(p) && p > largest) largest = p;
  }
  for (size_t k = 0; k < c; ++k)
    if (std::fabs(a[k * c + k]) <= kPivotTolerance * largest) return false;
  // Q' I: apply the reflectors in order to the identity.
  std::vector<double> qt(c * c, 0.0);
  for (size_t i = 0; i < c; ++i) qt[i * c + i] = 1.0;
  math::householder_apply_qt(a.data(), c, c, tau, qt.data(), c);
  // Back substitution R2 Z = Q'I, column by column.
  z.assign(c * c, 0.0);
  for (size_t j = 0; j < c; ++j) {
    for (size_t ii = c; ii-- > 0;) {
      double acc = qt[ii * c + j];
      for (size_t k = ii + 1; k < c; ++k) acc = acc - a[ii * c + k] * z[k * c + j];
      z[ii * c + j] = acc / a[ii * c + ii];
    }
  }
  return true;
}

}  // namespace

std::vector<double> pseudo_inverse_by_svd(const std::vector<double>& r, size_t c, std::string_view context) {
  const int n = static_cast<int>(c);
  // Column-major copy for LAPACK.
  std::vector<double> a(c * c);
  for (size_t i = 0; i < c; ++i)
    for (size_t j = 0; j < c; ++j) a[j * c + i] = r[i * c + j];
  std::vector<double> sv(c), u(c * c), vt(c * c);
  int lwork = -1, info = 0;
  double wq = 0.0;
  dgesvd_("A", "A", &n, &n, a.data(), &n, sv.data(), u.data(), &n, vt.data(), &n, &wq, &lwork, &info, 1, 1);
  if (info != 0) fail(ErrKind::Runtime, "SVD failed to produce U" + std::string(context));
  lwork = std::max(1, static_cast<int>(wq));
  std::vector<double> work(static_cast<size_t>(lwork));
  dgesvd_("A", "A", &n, &n, a.data(), &n, sv.data(), u.data(), &n, vt.data(), &n, work.data(), &lwork, &info, 1, 1);
  if (info < 0) fail(ErrKind::Runtime, "SVD failed to produce U" + std::string(context));
  if (info > 0) fail(ErrKind::Runtime, "SVD failed to produce V^T" + std::string(context));
  double smax = 0.0;
  bool any = false;
  for (double s : sv)
    if (!std::isnan(s)) {
      smax = any ? std::max(smax, s) : s;
      any = true;
    }
  const double tol = kPivotTolerance * std::max(smax, 1.0);
  std::vector<double> splus(c);
  for (size_t k = 0; k < c; ++k) splus[k] = (sv[k] > tol && std::isfinite(sv[k])) ? 1.0 / sv[k] : 0.0;
  // Z = V diag(s+) U': Z[i][j] = sum_k V[i][k] s+_k U[j][k], V[i][k] = vt[k][i].
  // Column-major: U[j][k] = u[k*c + j], vt[k][i] = vt[i*c + k].
  std::vector<double> z(c * c, 0.0);
  for (size_t i = 0; i < c; ++i)
    for (size_t j = 0; j < c; ++j) {
      double acc = 0.0;
      for (size_t k = 0; k < c; ++k) acc = acc + (vt[i * c + k] * splus[k]) * u[k * c + j];
      z[i * c + j] = acc;
    }
  return z;
}

std::vector<double> glm_ixx_from_x_qr_run(std::span<const double> x, uint64_t n, size_t q0) {
  if (q0 == 0) fail(ErrKind::Runtime, "X has zero columns");
  if (x.size() != n * q0) fail(ErrKind::Runtime, "X shape mismatch");
  if (q0 >= n)
    fail(ErrKind::Runtime, "n too small for LM design: n=" + std::to_string(n) + ", q0=" + std::to_string(q0));
  std::vector<double> a(x.begin(), x.end());
  std::vector<double> tau;
  math::householder_qr(a.data(), n, q0, tau);
  // R with each row's sign chosen so that its diagonal is non-negative: a
  // whole-row sign change keeps R'R = X'X.
  std::vector<double> r(q0 * q0, 0.0);
  for (size_t i = 0; i < q0; ++i) {
    const bool flip = a[i * q0 + i] < 0.0;
    for (size_t j = i; j < q0; ++j) r[i * q0 + j] = flip ? -a[i * q0 + j] : a[i * q0 + j];
  }
  std::vector<double> z;
  if (!triangular_inverse_by_qr(r, q0, z)) z = pseudo_inverse_by_svd(r, q0);
  // ixx[i][j] = (Z Z')[j][i] = sum_k Z[j][k] Z[i][k].
  std::vector<double> ixx(q0 * q0);
  for (size_t i = 0; i < q0; ++i)
    for (size_t j = 0; j < q0; ++j) {
      double acc = 0.0;
      for (size_t k = 0; k < q0; ++k) acc = acc + z[j * q0 + k] * z[i * q0 + k];
      ixx[i * q0 + j] = acc;
    }
  return ixx;
}

}  // namespace kp::glm
