// The admixture EM step. One kernel serves both precisions and both
// schedules: it walks a range of SNP rows in blocks of L rows and the samples
// in blocks of L, computing each L x L tile of h, a and b with the rows in the
// lanes (so that each row's A[k], B[k] grow over the samples in ascending
// order, one sample at a time), then turns w = a - b and b around so that the
// samples are in the lanes and adds each row's terms to C[i,k] in ascending
// row order. Lanes never share a sum, so every lane width gives the same bits.
// A missing cell must add nothing: when the tile's P and Q values are all
// finite its a, w and b are zeroed (the products are then +-0.0, and adding
// +-0.0 leaves a sum that started at +0.0 unchanged); otherwise each product
// is masked, so that a NaN or infinite P or Q reaches only the sums of cells
// that are called.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "core/cpu.hpp"
#include "stats/admx/admx.hpp"
#include "stats/admx/admx_internal.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kp::admx {

// ---------------------------------------------------------------- levels

namespace {

int probe_level(const cpu::Features& f) { return f.avx2 ? 1 : 0; }
cpu::FamilyLevel g_level("admx_lanes", &probe_level, 1);

#define KP_INLINE [[gnu::always_inline]] inline

template <class T> struct IntOf;
template <> struct IntOf<float> { using type = int32_t; };
template <> struct IntOf<double> { using type = int64_t; };

template <class T, int L>
struct Lanes {
  typedef T V __attribute__((vector_size(sizeof(T) * L)));
  typedef typename IntOf<T>::type I __attribute__((vector_size(sizeof(T) * L)));
  typedef uint8_t B __attribute__((vector_size(L)));
};

template <class V, class T>
KP_INLINE V splat(T x) {
  V v;
  for (size_t l = 0; l < sizeof(V) / sizeof(T); ++l) v[l] = x;
  return v;
}
template <class V>
KP_INLINE V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
KP_INLINE void store(void* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// min(max(x, lo), hi), a NaN passing through.
template <class V>
KP_INLINE V clamp_v(V x, V lo, V hi) {
  x = x < lo ? lo : x;
  return hi < x ? hi : x;
}

// Transposes L vectors of L lanes in place (r[i][j] -> r[j][i]).
template <class T, int L>
KP_INLINE void transpose(typename Lanes<T, L>::V* r) {
  using V = typename Lanes<T, L>::V;
  using I = typename Lanes<T, L>::I;
  if constexpr (L == 2) {
    const V a = __builtin_shuffle(r[0], r[1], I{0, 2});
    const V b = __builtin_shuffle(r[0], r[1], I{1, 3});
    r[0] = a;
    r[1] = b;
  } else if constexpr (L == 4) {
    const I lo{0, 4, 2, 6}, hi{1, 5, 3, 7}, h0{0, 1, 4, 5}, h1{2, 3, 6, 7};
    const V t0 = __builtin_shuffle(r[0], r[1], lo), t1 = __builtin_shuffle(r[0], r[1], hi);
    const V t2 = __builtin_shuffle(r[2], r[3], lo), t3 = __builtin_shuffle(r[2], r[3], hi);
    r[0] = __builtin_shuffle(t0, t2, h0);
    r[1] = __builtin_shuffle(t1, t3, h0);
    r[2] = __builtin_shuffle(t0, t2, h1);
    r[3] = __builtin_shuffle(t1, t3, h1);
  } else {
    static_assert(L == 8);
    const I lo{0, 8, 1, 9, 4, 12, 5, 13}, hi{2, 10, 3, 11, 6, 14, 7, 15};
    const I q0{0, 1, 8, 9, 4, 5, 12, 13}, q1{2, 3, 10, 11, 6, 7, 14, 15};
    const I h0{0, 1, 2, 3, 8, 9, 10, 11}, h1{4, 5, 6, 7, 12, 13, 14, 15};
    V t[8], u[8];
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = __builtin_shuffle(r[2 * i], r[2 * i + 1], lo);
      t[2 * i + 1] = __builtin_shuffle(r[2 * i], r[2 * i + 1], hi);
    }
    for (int b = 0; b < 8; b += 4) {
      u[b + 0] = __builtin_shuffle(t[b + 0], t[b + 2], q0);
      u[b + 1] = __builtin_shuffle(t[b + 0], t[b + 2], q1);
      u[b + 2] = __builtin_shuffle(t[b + 1], t[b + 3], q0);
      u[b + 3] = __builtin_shuffle(t[b + 1], t[b + 3], q1);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = __builtin_shuffle(u[i], u[i + 4], h0);
      r[i + 4] = __builtin_shuffle(u[i], u[i + 4], h1);
    }
  }
}

// Codes 0..255 as floating lanes.
template <class T, int L>
KP_INLINE typename Lanes<T, L>::V codes_to_lanes(const uint8_t* src) {
  using B = typename Lanes<T, L>::B;
  using V = typename Lanes<T, L>::V;
  return __builtin_convertvector(load<B>(src), V);
}

// One range of rows [r0, r1) over the samples [s0, s1) of a job. With p_em,
// writes those rows of P_EM (P half); with acc, adds the range's calls and
// C sums (samples relative to s0, C laid out [k][wpad]).
// KC > 0: K fixed at KC, so that the lane vectors of P, A and B stay in registers.
template <class T, int L, int KC>
KP_INLINE void rows_kernel(const EmJob<T>& job, uint64_t r0, uint64_t r1, RangeAcc<T>* acc) {
  using V = typename Lanes<T, L>::V;
  using I = typename Lanes<T, L>::I;
  const uint64_t K = KC > 0 ? static_cast<uint64_t>(KC) : job.k;
  const uint64_t s0 = job.s0, s1 = job.s1;
  const uint64_t wpad = acc ? acc->wpad : 0;
  const bool do_p = job.p_em != nullptr;
  const bool do_q = acc != nullptr;
  const Codes& g = job.g;
  const int64_t gs0 = g.strides[0], gs1 = g.strides[1];
  const V zero = splat<V>(T(0)), one = splat<V>(T(1)), two = splat<V>(T(2)), three = splat<V>(T(3));
  const V h_lo = splat<V>(Bounds<T>::h_lo), h_hi = splat<V>(Bounds<T>::h_hi);

  // Lane vectors of P (rows in the lanes), A and B: 64-byte aligned.
  V fixed_store[KC > 0 ? 4 * KC : 1];
  std::vector<T> lane_store(KC > 0 ? 0 : 4 * K * L + 64 / sizeof(T));
  V* pt = KC > 0 ? fixed_store
                 : reinterpret_cast<V*>((reinterpret_cast<uintptr_t>(lane_store.data()) + 63) & ~uintptr_t(63));
  V* A = pt + K;
  V* B = A + K;
  V* cv = B + K;  // one sample block's C sums while a tile's rows are added
  V gr[L], gsm[L], wt[L], bt[L];
  alignas(64) uint8_t tile[L * L];

  for (uint64_t jb = r0; jb < r1; jb += L) {
    const uint64_t nr = std::min<uint64_t>(L, r1 - jb);
    bool p_ok = true;
    for (uint64_t k = 0; k < K; ++k) {
      V v = zero;
      for (uint64_t r = 0; r < nr; ++r) {
        const T x = job.p[(jb + r) * K + k];
        v[r] = x;
        p_ok = p_ok && std::isfinite(x);
      }
      pt[k] = v;
      A[k] = zero;
      B[k] = zero;
    }
    for (uint64_t sb = s0; sb < s1; sb += L) {
      const uint64_t ns = std::min<uint64_t>(L, s1 - sb);
      const bool safe = p_ok && job.q_block_ok[(sb - s0) / L];
      // The codes of the tile, both ways round: gsm[r] holds row jb + r
      // (samples in the lanes), gr[s] sample sb + s (rows in the lanes).
      const uint8_t* base = g.data + static_cast<int64_t>(jb) * gs0 + static_cast<int64_t>(sb) * gs1;
      if (gs1 == 1 && nr == L && ns == L) {
        for (int r = 0; r < L; ++r) gsm[r] = codes_to_lanes<T, L>(base + r * gs0);
        std::memcpy(gr, gsm, sizeof gr);
        transpose<T, L>(gr);
      } else if (gs0 == 1 && nr == L && ns == L) {
        for (int s = 0; s < L; ++s) gr[s] = codes_to_lanes<T, L>(base + s * gs1);
        std::memcpy(gsm, gr, sizeof gsm);
        transpose<T, L>(gsm);
      } else {
        std::memset(tile, 3, sizeof tile);
        for (uint64_t r = 0; r < nr; ++r)
          for (uint64_t s = 0; s < ns; ++s) tile[r * L + s] = base[static_cast<int64_t>(r) * gs0 + static_cast<int64_t>(s) * gs1];
        for (int r = 0; r < L; ++r) gsm[r] = codes_to_lanes<T, L>(tile + r * L);
        std::memcpy(gr, gsm, sizeof gr);
        transpose<T, L>(gr);
      }
      for (uint64_t s = 0; s < ns; ++s) {
        const T* qi = job.q + (sb + s) * K;
        const V gv = gr[s];
        const I called = gv != three;
        V h = zero;
        for (uint64_t k = 0; k < K; ++k) h = h + pt[k] * splat<V>(qi[k]);
        h = clamp_v(h, h_lo, h_hi);
        const V a = gv / h;
        const V b = (two - gv) / (one - h);
        if (do_p) {
          if (safe) {
            const V am = called ? a : zero, bm = called ? b : zero;
            for (uint64_t k = 0; k < K; ++k) {
              const V qk = splat<V>(qi[k]);
              A[k] = qk * am + A[k];
              B[k] = qk * bm + B[k];
            }
          } else {
            for (uint64_t k = 0; k < K; ++k) {
              const V qk = splat<V>(qi[k]);
              A[k] = (called ? qk * a : zero) + A[k];
              B[k] = (called ? qk * b : zero) + B[k];
            }
          }
        }
        wt[s] = a - b;
        bt[s] = b;
      }
      if (!do_q) continue;
      for (uint64_t s = ns; s < L; ++s) wt[s] = bt[s] = zero;
      transpose<T, L>(wt);
      transpose<T, L>(bt);
      T* c = acc->c.data() + (sb - s0);
      for (uint64_t k = 0; k < K; ++k) cv[k] = load<V>(c + k * wpad);
      I count = I{};
      for (uint64_t r = 0; r < nr; ++r) {
        const I called = gsm[r] != three;
        count -= called;
        const T* pj = job.p + (jb + r) * K;
        if (safe) {
          const V w = called ? wt[r] : zero, b = called ? bt[r] : zero;
          for (uint64_t k = 0; k < K; ++k) cv[k] = (splat<V>(pj[k]) * w + b) + cv[k];
        } else {
          for (uint64_t k = 0; k < K; ++k) cv[k] = (called ? splat<V>(pj[k]) * wt[r] + bt[r] : zero) + cv[k];
        }
      }
      for (uint64_t k = 0; k < K; ++k) store(c + k * wpad, cv[k]);
      uint64_t* calls = acc->calls.data() + (sb - s0);
      for (int l = 0; l < L; ++l) calls[l] += static_cast<uint64_t>(count[l]);
    }
    if (!do_p) continue;
    const V d_min = splat<V>(Bounds<T>::d_min), d_neg = splat<V>(-Bounds<T>::d_min);
    const V lo = splat<V>(Bounds<T>::x_lo), hi = splat<V>(Bounds<T>::x_hi);
    for (uint64_t k = 0; k < K; ++k) {
      const V d = (A[k] - B[k]) * pt[k] + B[k];
      const V frac = (pt[k] * A[k]) / d;
      const V val = clamp_v((d < d_min) & (d > d_neg) ? pt[k] : frac, lo, hi);
      for (uint64_t r = 0; r < nr; ++r) job.p_em[(jb + r) * K + k] = val[r];
    }
  }
}

template <class T>
using RowsFn = void (*)(const EmJob<T>&, uint64_t, uint64_t, RangeAcc<T>*);

template <class T, int L, int KC>
void rows_portable(const EmJob<T>& j, uint64_t a, uint64_t b, RangeAcc<T>* acc) {
  rows_kernel<T, L, KC>(j, a, b, acc);
}
template <class T, int L, int KC>
__attribute__((target("avx2"))) void rows_avx2(const EmJob<T>& j, uint64_t a, uint64_t b, RangeAcc<T>* acc) {
  rows_kernel<T, L, KC>(j, a, b, acc);
}

// The kernel for K (fixed forms for K = 1 .. 8) at the given width.
template <class T, int L, bool Wide>
RowsFn<T> rows_for(uint64_t k) {
  auto pick = [](auto kc) -> RowsFn<T> {
    constexpr int KC = decltype(kc)::value;
    if constexpr (Wide)
      return &rows_avx2<T, L, KC>;
    else
      return &rows_portable<T, L, KC>;
  };
  switch (k) {
    case 1: return pick(std::integral_constant<int, 1>{});
    case 2: return pick(std::integral_constant<int, 2>{});
    case 3: return pick(std::integral_constant<int, 3>{});
    case 4: return pick(std::integral_constant<int, 4>{});
    case 5: return pick(std::integral_constant<int, 5>{});
    case 6: return pick(std::integral_constant<int, 6>{});
    case 7: return pick(std::integral_constant<int, 7>{});
    case 8: return pick(std::integral_constant<int, 8>{});
    default: return pick(std::integral_constant<int, 0>{});
  }
}

template <class T>
struct Route {
  RowsFn<T> rows;
  uint64_t lanes;
};
template <class T>
Route<T> route(uint64_t k) {
  const bool wide = g_level.get() >= 1;
  if constexpr (std::is_same_v<T, float>)
    return wide ? Route<T>{rows_for<float, 8, true>(k), 8} : Route<T>{rows_for<float, 4, false>(k), 4};
  else
    return wide ? Route<T>{rows_for<double, 4, true>(k), 4} : Route<T>{rows_for<double, 2, false>(k), 2};
}

// Whether every Q value of each block of `lanes` samples of [s0, s1) is finite.
template <class T>
std::vector<uint8_t> q_blocks_finite(const T* q, uint64_t k, uint64_t s0, uint64_t s1, uint64_t lanes) {
  std::vector<uint8_t> ok((s1 - s0 + lanes - 1) / lanes, 1);
  for (uint64_t i = s0; i < s1; ++i)
    for (uint64_t c = 0; c < k; ++c)
      if (!std::isfinite(q[i * k + c])) ok[(i - s0) / lanes] = 0;
  return ok;
}

// Adds b into a (pairwise combination of two ranges).
template <class T>
void add_into(RangeAcc<T>& a, const RangeAcc<T>& b) {
  for (size_t i = 0; i < a.calls.size(); ++i) a.calls[i] += b.calls[i];
  for (size_t i = 0; i < a.c.size(); ++i) a.c[i] = a.c[i] + b.c[i];
}

// Rows [0, M) cut into `chunks` contiguous ranges of `per` rows, each summed
// into its own accumulators over the job's samples; the ranges are combined
// pairwise along the split and the total written to counts (2 * calls) and
// sums (row-major N x K) at sample offset job.s0.
template <class T>
void q_fold(const EmJob<T>& job, const Route<T>& rt, uint64_t m, uint64_t workers, T* counts, T* sums) {
  const uint64_t width = job.s1 - job.s0;
  const uint64_t wpad = (width + rt.lanes - 1) / rt.lanes * rt.lanes;
  const uint64_t K = job.k;
  const uint64_t per = m == 0 ? 1 : (m + workers - 1) / workers;
  const uint64_t chunks = m == 0 ? 1 : (m + per - 1) / per;
  std::vector<RangeAcc<T>> accs(chunks);
  tbb::parallel_for(uint64_t(0), chunks, [&](uint64_t c) {
    RangeAcc<T>& a = accs[c];
    a.wpad = wpad;
    a.calls.assign(wpad, 0);
    a.c.assign(K * wpad, T(0));
    rt.rows(job, c * per, std::min(m, (c + 1) * per), &a);
  });
  for (uint64_t step = 1; step < chunks; step *= 2)
    for (uint64_t i = 0; i + step < chunks; i += 2 * step) add_into(accs[i], accs[i + step]);
  const RangeAcc<T>& tot = accs[0];
  for (uint64_t i = 0; i < width; ++i) {
    counts[job.s0 + i] = static_cast<T>(2 * tot.calls[i]);
    for (uint64_t k = 0; k < K; ++k) sums[(job.s0 + i) * K + k] = tot.c[k * wpad + i];
  }
}

// Q finish of one sample: x = clamp((Q C) / n) (clamp(Q) without calls), then
// divided by its sum from -0.0 (1/K when that sum is not positive and finite).
template <class T>
void q_finish(const T* q, const T* counts, const T* sums, uint64_t n, uint64_t K, T* q_em) {
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& rg) {
    for (uint64_t i = rg.begin(); i < rg.end(); ++i) {
      const T* qi = q + i * K;
      const T* ci = sums + i * K;
      T* out = q_em + i * K;
      const T ni = counts[i];
      if (ni <= T(0)) {
        for (uint64_t k = 0; k < K; ++k) out[k] = clamp_s(qi[k], Bounds<T>::x_lo, Bounds<T>::x_hi);
      } else {
        const T r = T(1) / ni;
        for (uint64_t k = 0; k < K; ++k) out[k] = clamp_s((qi[k] * ci[k]) * r, Bounds<T>::x_lo, Bounds<T>::x_hi);
      }
      T s = T(-0.0);
      for (uint64_t k = 0; k < K; ++k) s = s + out[k];
      if (s > T(0) && std::isfinite(s)) {
        for (uint64_t k = 0; k < K; ++k) out[k] = out[k] / s;
      } else {
        const T u = T(1) / static_cast<T>(std::max<uint64_t>(K, 1));
        for (uint64_t k = 0; k < K; ++k) out[k] = u;
      }
    }
  });
}

}  // namespace

// The whole step on row-major P and Q; counts and sums (N and N*K) receive
// n[i] and C[i,k]. Runs for M = 0 and N = 0 too (the float64 step's rule).
template <class T>
void em_core(const Codes& g, const T* p, const T* q, uint64_t K, T* p_em, T* q_em, T* counts, T* sums,
             uint64_t tile_cols) {
  const uint64_t m = static_cast<uint64_t>(g.shape[0]), n = static_cast<uint64_t>(g.shape[1]);
  const Route<T> rt = route<T>(K);
  const uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (tile_cols >= n) {
    std::vector<uint8_t> ok = q_blocks_finite(q, K, 0, n, rt.lanes);
    EmJob<T> job{g, p, q, K, p_em, 0, n, ok.data()};
    q_fold(job, rt, m, workers, counts, sums);
  } else {
    std::vector<uint8_t> ok = q_blocks_finite(q, K, 0, n, rt.lanes);
    EmJob<T> pjob{g, p, q, K, p_em, 0, n, ok.data()};
    const uint64_t grain = rt.lanes * 4;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, (m + grain - 1) / grain), [&](const tbb::blocked_range<uint64_t>& rg) {
      rt.rows(pjob, rg.begin() * grain, std::min(m, rg.end() * grain), nullptr);
    });
    std::fill(counts, counts + n, T(0));
    std::fill(sums, sums + n * K, T(0));
    const uint64_t u = std::min(tile_cols, n);
    for (uint64_t start = 0; start < n; start += u) {
      const uint64_t end = std::min(n, start + u);
      std::vector<uint8_t> tok = q_blocks_finite(q, K, start, end, rt.lanes);
      EmJob<T> job{g, p, q, K, nullptr, start, end, tok.data()};
      q_fold(job, rt, m, workers, counts, sums);
    }
  }
  q_finish(q, counts, sums, n, K, q_em);
}

template void em_core<float>(const Codes&, const float*, const float*, uint64_t, float*, float*, float*, float*, uint64_t);
template void em_core<double>(const Codes&, const double*, const double*, uint64_t, double*, double*, double*, double*,
                              uint64_t);

// ---------------------------------------------------------------- the float32 kernel

void em_tiled_f32(const Codes& g, std::span<const float> p, std::span<const float> q, std::span<float> p_em,
                  std::span<float> q_em, std::span<float> counts, std::span<float> sums, uint64_t tile_cols) {
  const uint64_t m = static_cast<uint64_t>(g.shape[0]), n = static_cast<uint64_t>(g.shape[1]);
  if (m == 0 || n == 0) return;
  if (p.size() % m != 0) fail(ErrKind::Runtime, "invalid P shape in EM helper");
  const uint64_t k = p.size() / m;
  if (q.size() != n * k) fail(ErrKind::Runtime, "invalid Q shape in EM helper");
  if (q_em.size() != q.size() || p_em.size() != m * k) fail(ErrKind::Runtime, "invalid EM output buffer size");
  if (counts.size() != n || sums.size() != q.size()) fail(ErrKind::Runtime, "invalid EM scratch buffer size");
  if (k == 0) fail(ErrKind::Runtime, kNoPopulations);
  em_core<float>(g, p.data(), q.data(), k, p_em.data(), q_em.data(), counts.data(), sums.data(),
                 std::max<uint64_t>(tile_cols, 1));
}

// ---------------------------------------------------------------- entries' bodies

namespace {

std::string dims(int64_t a, int64_t b) { return "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }
std::string listed(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

template <class G, class P>
void check_shapes(const G& g, const P& p, const P& q, const char* pn, const char* qn) {
  if (g.shape[0] != p.shape[0] || g.shape[1] != q.shape[0] || p.shape[1] != q.shape[1])
    fail(ErrKind::Runtime, "shape mismatch: G=" + dims(g.shape[0], g.shape[1]) + ", " + pn + "=" +
                               dims(p.shape[0], p.shape[1]) + ", " + qn + "=" + dims(q.shape[0], q.shape[1]));
}

template <class In>
void check_inplace(const In& in) {
  check_shapes(in.g, in.p, in.q, "P", "Q");
  const int64_t m = in.g.shape[0], n = in.g.shape[1], k = in.p.shape[1];
  if (in.p_em.shape[0] != m || in.p_em.shape[1] != k || in.q_em.shape[0] != n || in.q_em.shape[1] != k)
    fail(ErrKind::Runtime, "output shape mismatch: p_em=" + listed(in.p_em.shape[0], in.p_em.shape[1]) +
                               ", q_em=" + listed(in.q_em.shape[0], in.q_em.shape[1]) + ", expected " + dims(m, k) +
                               " and " + dims(n, k));
  if (!in.p.is_c_contiguous()) fail(ErrKind::Runtime, "P not contiguous");
  if (!in.q.is_c_contiguous()) fail(ErrKind::Runtime, "Q not contiguous");
  if (!in.p_em.is_c_contiguous()) fail(ErrKind::Runtime, "p_em is not contiguous");
  if (!in.q_em.is_c_contiguous()) fail(ErrKind::Runtime, "q_em is not contiguous");
}

void step_f64(const Codes& g, const double* p, const double* q, uint64_t k, double* p_em, double* q_em) {
  if (k == 0) fail(ErrKind::Runtime, kNoPopulations);
  const uint64_t n = static_cast<uint64_t>(g.shape[1]);
  std::vector<double> counts(n), sums(n * k);
  em_core<double>(g, p, q, k, p_em, q_em, counts.data(), sums.data(), n);
}

}  // namespace

std::tuple<OwnedArray<double>, OwnedArray<double>> em_step(const EmStepIn& in) {
  check_shapes(in.g, in.p, in.q, "P", "Q");
  if (!in.p.is_c_contiguous()) fail(ErrKind::Runtime, "P not contiguous");
  if (!in.q.is_c_contiguous()) fail(ErrKind::Runtime, "Q not contiguous");
  const int64_t m = in.g.shape[0], n = in.g.shape[1], k = in.p.shape[1];
  if (k == 0) fail(ErrKind::Runtime, kNoPopulations);
  OwnedArray<double> p_new = OwnedArray<double>::uninit({m, k});
  OwnedArray<double> q_new = OwnedArray<double>::uninit({n, k});
  step_f64(in.g, in.p.data, in.q.data, static_cast<uint64_t>(k), p_new.data(), q_new.data());
  return {std::move(p_new), std::move(q_new)};
}

void em_step_inplace(const EmStepInplaceIn& in) {
  check_inplace(in);
  step_f64(in.g, in.p.data, in.q.data, static_cast<uint64_t>(in.p.shape[1]), in.p_em.data, in.q_em.data);
}

void em_step_inplace_f32(const EmStepInplaceF32In& in) {
  check_inplace(in);
  const uint64_t m = static_cast<uint64_t>(in.g.shape[0]), n = static_cast<uint64_t>(in.g.shape[1]);
  const uint64_t k = static_cast<uint64_t>(in.p.shape[1]);
  const uint64_t tile = in.tile_cols ? std::max<uint64_t>(*in.tile_cols, 1) : n;
  if (m == 0 || n == 0) return;
  if (k == 0) fail(ErrKind::Runtime, kNoPopulations);
  std::vector<float> counts(n, 0.0f), sums(n * k, 0.0f);
  em_tiled_f32(in.g, {in.p.data, m * k}, {in.q.data, n * k}, {in.p_em.data, m * k}, {in.q_em.data, n * k}, counts,
               sums, tile);
}

}  // namespace kp::admx
