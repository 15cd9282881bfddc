// Lane arithmetic shared by the mixed-model evaluators: GCC vectors of L
// doubles, and the logarithm on them (the same operations at every width, so
// a lane computes exactly what the two-lane portable form computes).
// Internal to src/math; each including file gets its own copy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kp::lmm {
namespace {

#define KP_INLINE [[gnu::always_inline]] inline

template <int L>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * L)));
  typedef uint64_t U __attribute__((vector_size(8 * L)));
};

template <class D>
KP_INLINE D splat(double v) {
  constexpr size_t L = sizeof(D) / sizeof(double);
  static_assert(L == 2 || L == 4 || L == 8);
  if constexpr (L == 2)
    return D{v, v};
  else if constexpr (L == 4)
    return D{v, v, v, v};
  else
    return D{v, v, v, v, v, v, v, v};
}

template <class D>
KP_INLINE D load(const double* p) {
  D r;
  std::memcpy(&r, p, sizeof(D));
  return r;
}

template <class D>
KP_INLINE void store(double* p, D v) {
  std::memcpy(p, &v, sizeof(D));
}

constexpr double from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// The logarithm: x = 2^k m with m in [sqrt(2)/2, sqrt(2)), f = m - 1,
// s = f / (2 + f), ln(1 + f) = f - hfsq + s (hfsq + R(s^2)) with a degree-14
// even polynomial R, plus k ln 2 in two parts. Under 1 ulp. Subnormal inputs
// are scaled by 2^54 first; +inf and 0 are set apart. Negative and NaN
// inputs give unspecified values (the callers set them apart).
//
// It runs in two steps, the reduction (up to s, the one division) and the
// rest, so that a caller can issue the divisions of several values before
// their polynomials (the chain from x to ln x is long).
template <class D>
struct LnReduced {
  D f, s, dk;
};

template <int L>
KP_INLINE LnReduced<typename Lanes<L>::D> ln_reduce(typename Lanes<L>::D x) {
  using D = typename Lanes<L>::D;
  using U = typename Lanes<L>::U;
  constexpr double two54 = 0x1p54;
  constexpr double magic = 0x1.8p52;  // 1.5 * 2^52: small integers sit in its low mantissa bits
  const auto sub = x < splat<D>(0x1p-1022);
  const D xs = sub ? x * splat<D>(two54) : x;
  const U kadj = sub ? (U{} - 54) : U{};
  U hx = (U)xs;
  hx += (0x3ff00000ull - 0x3fe6a09eull) << 32;
  const U k = (hx >> 52) - 0x3ff + kadj;
  hx = (hx & 0x000fffffffffffffull) + (0x3fe6a09eull << 32);
  const D f = (D)hx - splat<D>(1.0);
  const D s = f / (splat<D>(2.0) + f);
  const D dk = (D)((U)splat<D>(magic) + k) - splat<D>(magic);
  return {f, s, dk};
}

template <int L>
KP_INLINE typename Lanes<L>::D ln_finish(typename Lanes<L>::D x, const LnReduced<typename Lanes<L>::D>& red) {
  using D = typename Lanes<L>::D;
  constexpr double ln2_hi = from_bits(0x3fe62e42fee00000ull);
  constexpr double ln2_lo = from_bits(0x3dea39ef35793c76ull);
  constexpr double lg1 = from_bits(0x3fe5555555555593ull);
  constexpr double lg2 = from_bits(0x3fd999999997fa04ull);
  constexpr double lg3 = from_bits(0x3fd2492494229359ull);
  constexpr double lg4 = from_bits(0x3fcc71c51d8e78afull);
  constexpr double lg5 = from_bits(0x3fc7466496cb03deull);
  constexpr double lg6 = from_bits(0x3fc39a09d078c69full);
  constexpr double lg7 = from_bits(0x3fc2f112df3e5244ull);
  const D f = red.f, s = red.s, dk = red.dk;
  const D hfsq = splat<D>(0.5) * f * f;
  const D z = s * s;
  const D w = z * z;
  const D t1 = w * (splat<D>(lg2) + w * (splat<D>(lg4) + w * splat<D>(lg6)));
  const D t2 = z * (splat<D>(lg1) + w * (splat<D>(lg3) + w * (splat<D>(lg5) + w * splat<D>(lg7))));
  const D r = t2 + t1;
  D y = s * (hfsq + r) + dk * splat<D>(ln2_lo) - hfsq + f + dk * splat<D>(ln2_hi);
  const D inf = splat<D>(std::numeric_limits<double>::infinity());
  y = (x == inf) ? inf : y;
  y = (x == splat<D>(0.0)) ? -inf : y;
  return y;
}

template <int L>
KP_INLINE typename Lanes<L>::D ln_lanes(typename Lanes<L>::D x) {
  return ln_finish<L>(x, ln_reduce<L>(x));
}

}  // namespace
}  // namespace kp::lmm
