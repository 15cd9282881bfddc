// Taxon bit-plane profiles, p-distances by popcount and the JC69 matrix.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/cpu.hpp"

#include "stats/tree/tree.hpp"

namespace kp::tree {

namespace {

TaxonProfile profile_of_row(const ArrayRef<uint8_t, 2>& aln, int64_t row) {
  const int64_t m = aln.dim(1);
  const size_t w = static_cast<size_t>((m + 63) / 64);
  TaxonProfile p;
  p.a.assign(w, 0);
  p.c.assign(w, 0);
  p.g.assign(w, 0);
  p.t.assign(w, 0);
  const uint8_t* base = aln.data + row * aln.strides[0];
  const int64_t stride = aln.strides[1];
  for (int64_t k = 0; k < m; ++k) {
    const uint64_t bit = uint64_t{1} << (k & 63);
    const size_t word = static_cast<size_t>(k >> 6);
    switch (base[k * stride]) {
      case 'A': case 'a': p.a[word] |= bit; break;
      case 'C': case 'c': p.c[word] |= bit; break;
      case 'G': case 'g': p.g[word] |= bit; break;
      case 'T': case 't': p.t[word] |= bit; break;
      default: break;
    }
  }
  return p;
}

// Overlap and match counts of two profiles of w words each.
struct Counts {
  uint64_t overlap, matches;
};

// One body for both builds below: the popcount instruction when the
// function is compiled for it, the portable sequence otherwise.
#define KP_TREE_COUNT_WORDS_BODY                                                                        \
  uint64_t overlap = 0, matches = 0;                                                                  \
  const uint64_t *xa = x.a.data(), *xc = x.c.data(), *xg = x.g.data(), *xt = x.t.data();               \
  const uint64_t *ya = y.a.data(), *yc = y.c.data(), *yg = y.g.data(), *yt = y.t.data();               \
  for (size_t k = 0; k < w; ++k) {                                                                    \
    overlap += static_cast<uint64_t>(__builtin_popcountll((xa[k] | xc[k] | xg[k] | xt[k]) &           \
                                                          (ya[k] | yc[k] | yg[k] | yt[k])));          \
    matches += static_cast<uint64_t>(__builtin_popcountll(xa[k] & ya[k]) +                            \
                                     __builtin_popcountll(xc[k] & yc[k]) +                            \
                                     __builtin_popcountll(xg[k] & yg[k]) +                            \
                                     __builtin_popcountll(xt[k] & yt[k]));                            \
  }                                                                                                   \
  return Counts{overlap, matches};

Counts count_portable(const TaxonProfile& x, const TaxonProfile& y, size_t w) { KP_TREE_COUNT_WORDS_BODY }

__attribute__((target("popcnt"))) Counts count_popcnt(const TaxonProfile& x, const TaxonProfile& y, size_t w) {
  KP_TREE_COUNT_WORDS_BODY
}
#undef KP_TREE_COUNT_WORDS_BODY

// Per-byte bit counts of v by nibble lookup.
__attribute__((target("avx2"))) inline __m256i byte_counts(__m256i v, __m256i lut, __m256i low4) {
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(v, low4)),
                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4)));
}
__attribute__((target("avx2"))) inline __m256i load4(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four words at a time: per-byte counts by nibble lookup, summed into
// 64-bit lanes; the remaining words by the popcount instruction.
__attribute__((target("avx2,popcnt"))) Counts count_avx2(const TaxonProfile& x, const TaxonProfile& y, size_t w) {
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                       2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0f);
#define bytes(v) byte_counts((v), lut, low4)
#define ld(p) load4(p)
  const uint64_t *xa = x.a.data(), *xc = x.c.data(), *xg = x.g.data(), *xt = x.t.data();
  const uint64_t *ya = y.a.data(), *yc = y.c.data(), *yg = y.g.data(), *yt = y.t.data();
  __m256i ov = _mm256_setzero_si256(), mt = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 4 <= w; k += 4) {
    const __m256i a1 = ld(xa + k), c1 = ld(xc + k), g1 = ld(xg + k), t1 = ld(xt + k);
    const __m256i a2 = ld(ya + k), c2 = ld(yc + k), g2 = ld(yg + k), t2 = ld(yt + k);
    const __m256i o = _mm256_and_si256(_mm256_or_si256(_mm256_or_si256(a1, c1), _mm256_or_si256(g1, t1)),
                                       _mm256_or_si256(_mm256_or_si256(a2, c2), _mm256_or_si256(g2, t2)));
    // At most 8 + 8 + 8 + 8 per byte: no overflow before the lane sums.
    const __m256i m = _mm256_add_epi8(
        _mm256_add_epi8(bytes(_mm256_and_si256(a1, a2)), bytes(_mm256_and_si256(c1, c2))),
        _mm256_add_epi8(bytes(_mm256_and_si256(g1, g2)), bytes(_mm256_and_si256(t1, t2))));
    ov = _mm256_add_epi64(ov, _mm256_sad_epu8(bytes(o), zero));
    mt = _mm256_add_epi64(mt, _mm256_sad_epu8(m, zero));
  }
#undef bytes
#undef ld
  alignas(32) uint64_t lo[4], lm[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lo), ov);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lm), mt);
  uint64_t overlap = lo[0] + lo[1] + lo[2] + lo[3], matches = lm[0] + lm[1] + lm[2] + lm[3];
  for (; k < w; ++k) {
    overlap += static_cast<uint64_t>(__builtin_popcountll((xa[k] | xc[k] | xg[k] | xt[k]) &
                                                          (ya[k] | yc[k] | yg[k] | yt[k])));
    matches += static_cast<uint64_t>(__builtin_popcountll(xa[k] & ya[k]) + __builtin_popcountll(xc[k] & yc[k]) +
                                     __builtin_popcountll(xg[k] & yg[k]) + __builtin_popcountll(xt[k] & yt[k]));
  }
  return {overlap, matches};
}

// Level 2: AVX2 counts; 1: the popcount instruction; 0: portable.
cpu::FamilyLevel g_distance_level("tree_distance",
                                  [](const cpu::Features& f) { return f.avx2 && f.popcnt ? 2 : f.popcnt ? 1 : 0; }, 2);

}  // namespace

std::vector<TaxonProfile> build_taxon_profiles(const ArrayRef<uint8_t, 2>& aln, const TreePool& pool) {
  const size_t n = static_cast<size_t>(aln.dim(0));
  std::vector<TaxonProfile> out(n);
  pool.for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = profile_of_row(aln, static_cast<int64_t>(i));
  });
  return out;
}

std::optional<PDistance> pdistance_bitplanes(const TaxonProfile& x, const TaxonProfile& y, uint64_t min_overlap) {
  const size_t w = x.a.size();
  if (w == 0) return std::nullopt;
  const int level = g_distance_level.get();
  const Counts c = level >= 2 ? count_avx2(x, y, w) : level == 1 ? count_popcnt(x, y, w) : count_portable(x, y, w);
  if (c.overlap < min_overlap || c.overlap == 0) return std::nullopt;
  double p = static_cast<double>(c.overlap - c.matches) / static_cast<double>(c.overlap);
  return PDistance{std::min(p, 1.0), c.overlap};
}

double jc69_distance(double p) {
  const double pc = std::min(std::max(p, 0.0), 0.749999999999);
  const double x = 1.0 + (-4.0 * pc) / 3.0;
  const double d = -0.75 * std::log(std::max(x, 1e-12));
  if (!std::isfinite(d)) return 1.0;
  return d > 0.0 ? d : 0.0;  // +0 for p = 0, never -0
}

SquareMatrix jc_distance_rows(const ArrayRef<uint8_t, 2>& aln, uint64_t min_overlap, const TreePool& pool) {
  const std::vector<TaxonProfile> prof = build_taxon_profiles(aln, pool);
  const size_t n = prof.size();
  SquareMatrix d;
  d.n = n;
  d.v.assign(n * n, 0.0);
  // Row i holds columns j > i; rows are independent tasks.
  pool.for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t j = i + 1; j < n; ++j) {
        const auto pd = pdistance_bitplanes(prof[i], prof[j], min_overlap);
        d.at(i, j) = pd ? jc69_distance(pd->p) : 1.0;
      }
  });
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) d.at(j, i) = d.at(i, j);
  return d;
}

DistVar jc_distance_variance_rows(const ArrayRef<uint8_t, 2>& aln, uint64_t min_overlap, unsigned mode,
                                  const TreePool& pool) {
  const std::vector<TaxonProfile> prof = build_taxon_profiles(aln, pool);
  const size_t n = prof.size();
  DistVar out;
  out.d.n = out.v.n = n;
  out.d.v.assign(n * n, 0.0);
  out.v.v.assign(n * n, 0.0);
  pool.for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      for (size_t j = i + 1; j < n; ++j) {
        const auto pd = pdistance_bitplanes(prof[i], prof[j], min_overlap);
        double d = 1.0, var = 1.0;
        if (pd) {
          d = jc69_distance(pd->p);
          const double g = std::min(std::max(pd->p, 0.0), 1.0);
          const double v = std::max(g * (1.0 - g) / static_cast<double>(pd->overlap), 1e-12);
          if (mode == 0) {
            var = v;
          } else if (mode == 2 || mode == 3) {
            const double y = std::max(1.0 + (-4.0 * std::min(g, 0.749999999999)) / 3.0, 1e-12);
            var = std::max(v / (y * y), 1e-12);
          } else {
            var = std::max(d, 1e-12);
          }
        }
        out.d.at(i, j) = d;
        out.v.at(i, j) = var;
      }
  });
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      out.d.at(j, i) = out.d.at(i, j);
      out.v.at(j, i) = out.v.at(i, j);
    }
  return out;
}

}  // namespace kp::tree
