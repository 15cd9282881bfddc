// Taxon bit-plane profiles, p-distances by popcount and the JC69 matrix.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/cpu.hpp"

#include "stats/tree/nj_internal.hpp"
#include "stats/tree/tree.hpp"

namespace kp::tree {

namespace {

// Each of the four planes holds one bit per site, at word k>>6 and bit k&63; e.g. 70 sites need 2
// words, and site 65 is word 1, bit 1. Letters other than A, C, G and T set no bit, so they count
// as missing. Pad bits past the last site stay 0.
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
  // overlap counts sites observed in both taxa; matches counts sites with the same base in both.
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

// Same body as count_portable; the target attribute lets the builtin compile to the popcount
// instruction.
__attribute__((target("popcnt"))) Counts count_popcnt(const TaxonProfile& x, const TaxonProfile& y, size_t w) {
  KP_TREE_COUNT_WORDS_BODY
}
#undef KP_TREE_COUNT_WORDS_BODY

// Per-byte bit counts of v by nibble lookup.
__attribute__((target("avx2"))) inline __m256i byte_counts(__m256i v, __m256i lut, __m256i low4) {
  // lut holds the bit count of each nibble value, repeated in both 128-bit halves because the byte
  // shuffle looks up within each half. The low and high nibble counts are then added, giving at
  // most 8 per byte.
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(v, low4)),
                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4)));
}
// Unaligned load of four consecutive words.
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
    // Summing absolute differences against zero adds each group of 8 byte counts into its 64-bit
    // lane.
    ov = _mm256_add_epi64(ov, _mm256_sad_epu8(bytes(o), zero));
    mt = _mm256_add_epi64(mt, _mm256_sad_epu8(m, zero));
  }
#undef bytes
#undef ld
  // The four lane sums are added once after the loop; the remaining fewer than 4 words follow.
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

// One profile per row; rows are split over the pool, and each worker fills only its own entries.
std::vector<TaxonProfile> build_taxon_profiles(const ArrayRef<uint8_t, 2>& aln, const TreePool& pool) {
  const size_t n = static_cast<size_t>(aln.dim(0));
  std::vector<TaxonProfile> out(n);
  pool.for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = profile_of_row(aln, static_cast<int64_t>(i));
  });
  return out;
}

// The width comes from x alone, so y must come from an alignment with the same number of sites.
// The result is empty when there are no words, no overlap, or an overlap below min_overlap.
// Otherwise p = mismatches / overlap; e.g. 10 mismatches in 100 overlapping sites give 0.1.
std::optional<PDistance> pdistance_bitplanes(const TaxonProfile& x, const TaxonProfile& y, uint64_t min_overlap) {
  const size_t w = x.a.size();
  if (w == 0) return std::nullopt;
  const int level = g_distance_level.get();
  // The level is read on each call and selects the count routine; all three compute the same
  // overlap and match counts.
  const Counts c = level >= 2 ? count_avx2(x, y, w) : level == 1 ? count_popcnt(x, y, w) : count_portable(x, y, w);
  if (c.overlap < min_overlap || c.overlap == 0) return std::nullopt;
  double p = static_cast<double>(c.overlap - c.matches) / static_cast<double>(c.overlap);
  return PDistance{std::min(p, 1.0), c.overlap};
}

// Jukes-Cantor: d = -3/4 ln(1 - 4p/3), with p clamped to [0, 0.749999999999] so the log's argument
// stays positive. p = 0.1 gives about 0.1073, and p of 0.75 or more saturates at a large finite
// value.
double jc69_distance(double p) {
  const double pc = std::min(std::max(p, 0.0), 0.749999999999);
  const double x = 1.0 + (-4.0 * pc) / 3.0;
  const double d = -0.75 * std::log(std::max(x, 1e-12));
  // A NaN p passes through the clamps and the log as NaN and ends here as 1.0.
  if (!std::isfinite(d)) return 1.0;
  return d > 0.0 ? d : 0.0;  // +0 for p = 0, never -0
}

namespace {

// Pair planes of the whole alignment for the matrix builders: per taxon three
// runs of w words, H (G or T), L (C or T) and O (observed), so that a pair's
// overlap is popcount(O & O') and its mismatches popcount(((H ^ H') | (L ^
// L')) & O & O'): the same counts as the four presence planes, in two
// popcounts per word.
struct PairPlanes {
  // n taxa with w words per plane. A is O alone, C is O+L, G is O+H and T is O+H+L, so two
  // observed bases differ exactly when H or L differs.
  size_t n{0}, w{0};
  std::vector<uint64_t> bits;  // n * 3w
  // Taxon i's H plane; its L plane starts w words later and its O plane 2w words later.
  const uint64_t* of(size_t i) const { return bits.data() + i * 3 * w; }
};

// Bits are ORed in, so the planes must start zeroed; word and bit are counted from base, so a tail
// call starts its own word at bit 0.
void planes_row_plain(const uint8_t* base, int64_t stride, size_t sites, uint64_t* h, uint64_t* l, uint64_t* o) {
  for (size_t k = 0; k < sites; ++k) {
    const uint64_t bit = uint64_t{1} << (k & 63);
    const size_t word = k >> 6;
    switch (base[static_cast<int64_t>(k) * stride]) {
      case 'A': case 'a': o[word] |= bit; break;
      case 'C': case 'c': o[word] |= bit; l[word] |= bit; break;
      case 'G': case 'g': o[word] |= bit; h[word] |= bit; break;
      case 'T': case 't': o[word] |= bit; h[word] |= bit; l[word] |= bit; break;
      default: break;
    }
  }
}

// Contiguous rows, 32 sites per step: upper-casing by clearing bit 5 maps
// exactly a/c/g/t onto A/C/G/T, then one compare per letter.
__attribute__((target("avx2"))) void planes_row_avx2(const uint8_t* base, size_t sites, uint64_t* h, uint64_t* l,
                                                      uint64_t* o) {
  const __m256i up = _mm256_set1_epi8(static_cast<char>(0xDF));
  const __m256i A = _mm256_set1_epi8('A'), C = _mm256_set1_epi8('C'), G = _mm256_set1_epi8('G'),
                T = _mm256_set1_epi8('T');
  size_t k = 0;
  for (; k + 32 <= sites; k += 32) {
    const __m256i u = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + k)), up);
    // movemask gives one bit per byte; casting through uint32_t before widening keeps the upper
    // half of the 64-bit value clear for the shift.
    const uint64_t a = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, A)));
    const uint64_t c = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, C)));
    const uint64_t g = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, G)));
    const uint64_t t = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(u, T)));
    // k steps by 32, so two steps fill each word, at shifts 0 and 32.
    const unsigned sh = static_cast<unsigned>(k & 63);
    const size_t word = k >> 6;
    o[word] |= (a | c | g | t) << sh;
    h[word] |= (g | t) << sh;
    l[word] |= (c | t) << sh;
  }
  if (k < sites) {
    const size_t word = k >> 6;  // k is a multiple of 32: the tail shares its word
    uint64_t th = 0, tl = 0, to = 0;
    // The fewer than 32 tail sites go into local words at bit 0 and are then shifted into place in
    // the shared word.
    planes_row_plain(base + k, 1, sites - k, &th, &tl, &to);
    const unsigned sh = static_cast<unsigned>(k & 63);
    o[word] |= to << sh;
    h[word] |= th << sh;
    l[word] |= tl << sh;
  }
}

PairPlanes build_pair_planes(const ArrayRef<uint8_t, 2>& aln, const TreePool& pool) {
  PairPlanes pp;
  pp.n = static_cast<size_t>(aln.dim(0));
  pp.w = static_cast<size_t>((aln.dim(1) + 63) / 64);
  // Zeroed up front because the row builders only OR bits in.
  pp.bits.assign(pp.n * 3 * pp.w, 0);
  pool.for_range(pp.n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      uint64_t* h = pp.bits.data() + i * 3 * pp.w;
      // Each worker writes only the 3w-word slices of its own rows.
      detail::alignment_row_planes(aln, i, h, h + pp.w, h + 2 * pp.w);
    }
  });
  return pp;
}

}  // namespace

namespace detail {

void alignment_row_planes(const ArrayRef<uint8_t, 2>& aln, size_t row, uint64_t* h, uint64_t* l, uint64_t* o) {
  const size_t sites = static_cast<size_t>(aln.dim(1));
  const uint8_t* base = aln.data + static_cast<int64_t>(row) * aln.strides[0];
  // The vector path needs level 2 and adjacent sites (stride 1); any other layout takes the
  // per-byte loop with its stride.
  if (g_distance_level.get() >= 2 && aln.strides[1] == 1)
    planes_row_avx2(base, sites, h, l, o);
  else
    planes_row_plain(base, aln.strides[1], sites, h, l, o);
}

}  // namespace detail

namespace {

struct PairCounts {
  // Sites observed in both taxa, and those among them whose bases differ.
  uint64_t overlap, mismatches;
};

// o marks sites observed in both taxa; a site mismatches when H or L differs there.
#define KP_TREE_PAIR_BODY                                                                       \
  uint64_t ov = 0, mi = 0;                                                                    \
  for (size_t k = 0; k < w; ++k) {                                                            \
    const uint64_t o = x[2 * w + k] & y[2 * w + k];                                           \
    ov += static_cast<uint64_t>(__builtin_popcountll(o));                                     \
    mi += static_cast<uint64_t>(__builtin_popcountll(((x[k] ^ y[k]) | (x[w + k] ^ y[w + k])) & o)); \
  }                                                                                           \
  return PairCounts{ov, mi};

PairCounts pair_counts_portable(const uint64_t* x, const uint64_t* y, size_t w) { KP_TREE_PAIR_BODY }
__attribute__((target("popcnt"))) PairCounts pair_counts_popcnt(const uint64_t* x, const uint64_t* y, size_t w) {
  KP_TREE_PAIR_BODY
}
#undef KP_TREE_PAIR_BODY

// Same vector scheme as count_avx2 on the three-plane layout: two byte-count passes per step
// instead of five.
__attribute__((target("avx2,popcnt"))) PairCounts pair_counts_avx2(const uint64_t* x, const uint64_t* y, size_t w) {
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                       2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  __m256i ov = zero, mi = zero;
  size_t k = 0;
  for (; k + 4 <= w; k += 4) {
    const __m256i o = _mm256_and_si256(load4(x + 2 * w + k), load4(y + 2 * w + k));
    const __m256i d = _mm256_and_si256(
        _mm256_or_si256(_mm256_xor_si256(load4(x + k), load4(y + k)), _mm256_xor_si256(load4(x + w + k), load4(y + w + k))),
        o);
    ov = _mm256_add_epi64(ov, _mm256_sad_epu8(byte_counts(o, lut, low4), zero));
    mi = _mm256_add_epi64(mi, _mm256_sad_epu8(byte_counts(d, lut, low4), zero));
  }
  alignas(32) uint64_t lo[4], lm[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lo), ov);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lm), mi);
  uint64_t overlap = lo[0] + lo[1] + lo[2] + lo[3], mism = lm[0] + lm[1] + lm[2] + lm[3];
  for (; k < w; ++k) {
    const uint64_t o = x[2 * w + k] & y[2 * w + k];
    overlap += static_cast<uint64_t>(__builtin_popcountll(o));
    mism += static_cast<uint64_t>(__builtin_popcountll(((x[k] ^ y[k]) | (x[w + k] ^ y[w + k])) & o));
  }
  return {overlap, mism};
}

// Runs f(i, j, counts) for every pair i < j, in tiles of rows so that both
// tiles' planes stay in cache; each pair once, tiles as independent tasks.
template <class F>
void for_each_pair(const PairPlanes& pp, const TreePool& pool, F&& f) {
  // With 48-row tiles, tile ti pairs its rows with its own rows and with every later tile.
  constexpr size_t kTile = 48;
  const size_t n = pp.n, tiles = (n + kTile - 1) / kTile;
  const int level = g_distance_level.get();
  pool.for_range(tiles, [&](size_t t0, size_t t1) {
    for (size_t ti = t0; ti < t1; ++ti) {
      const size_t i0 = ti * kTile, i1 = std::min(n, i0 + kTile);
      // j0 starts at i0 and j runs from i + 1, so the diagonal tile yields each pair once with i <
      // j, and no other tile repeats it.
      for (size_t j0 = i0; j0 < n; j0 += kTile) {
        const size_t j1 = std::min(n, j0 + kTile);
        for (size_t i = i0; i < i1; ++i)
          for (size_t j = std::max(j0, i + 1); j < j1; ++j) {
            const uint64_t* x = pp.of(i);
            const uint64_t* y = pp.of(j);
            const PairCounts c = level >= 2   ? pair_counts_avx2(x, y, pp.w)
                                 : level == 1 ? pair_counts_popcnt(x, y, pp.w)
                                              : pair_counts_portable(x, y, pp.w);
            // f runs concurrently from several tasks, so it must write only state owned by the
            // pair (i, j).
            f(i, j, c);
          }
      }
    }
  });
}

// The p-distance of valid counts as pdistance_bitplanes gives it.
inline double counts_p(const PairCounts& c) {
  // Equals mismatches / overlap; overlap must be non-zero, which counts_valid ensures.
  const uint64_t matches = c.overlap - c.mismatches;
  const double p = static_cast<double>(c.overlap - matches) / static_cast<double>(c.overlap);
  return std::min(p, 1.0);
}

inline bool counts_valid(const PairCounts& c, uint64_t min_overlap) {
  // overlap == 0 is rejected even when min_overlap is 0.
  return !(c.overlap < min_overlap || c.overlap == 0);
}

}  // namespace

// Builds the full symmetric n x n JC69 matrix: 0 on the diagonal and 1.0 for any pair with too
// little overlap.
SquareMatrix jc_distance_rows(const ArrayRef<uint8_t, 2>& aln, uint64_t min_overlap, const TreePool& pool) {
  const PairPlanes pp = build_pair_planes(aln, pool);
  const size_t n = pp.n;
  SquareMatrix d;
  d.n = n;
  d.v.assign(n * n, 0.0);
  // No words means no sites, so every off-diagonal distance is 1.0.
  if (pp.w == 0) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) d.at(i, j) = i == j ? 0.0 : 1.0;
    return d;
  }
  // JC69 of the pairs observed at every site, by mismatch count.
  const uint64_t sites = static_cast<uint64_t>(aln.dim(1));
  // Entry k is the distance of a pair observed at all sites with k mismatches, so such pairs skip
  // the log. E.g. with 10 sites, entry 1 is JC69 of 0.1, about 0.1073.
  std::vector<double> full(sites + 1);
  for (uint64_t k = 0; k <= sites; ++k) full[k] = jc69_distance(counts_p({sites, k}));
  for_each_pair(pp, pool, [&](size_t i, size_t j, const PairCounts& c) {
    double v = 1.0;
    if (counts_valid(c, min_overlap)) v = c.overlap == sites ? full[c.mismatches] : jc69_distance(counts_p(c));
    // Each pair writes its two mirrored cells, which no other pair touches, so the concurrent
    // writes never collide.
    d.v[i * n + j] = d.v[j * n + i] = v;
  });
  return d;
}

// Distances are computed as in jc_distance_rows, plus a variance per pair chosen by mode. Mode 0
// uses the binomial p(1-p)/overlap, and modes 2 or 3 divide that by y squared with y = 1 - 4p/3.
// Pairs with too little overlap get 1.0 for both, and the diagonal stays 0.
DistVar jc_distance_variance_rows(const ArrayRef<uint8_t, 2>& aln, uint64_t min_overlap, unsigned mode,
                                  const TreePool& pool) {
  const PairPlanes pp = build_pair_planes(aln, pool);
  const size_t n = pp.n;
  DistVar out;
  out.d.n = out.v.n = n;
  out.d.v.assign(n * n, 0.0);
  out.v.v.assign(n * n, 0.0);
  auto put = [&](size_t i, size_t j, double d, double var) {
    out.d.v[i * n + j] = out.d.v[j * n + i] = d;
    out.v.v[i * n + j] = out.v.v[j * n + i] = var;
  };
  if (pp.w == 0) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) put(i, j, 1.0, 1.0);
    return out;
  }
  for_each_pair(pp, pool, [&](size_t i, size_t j, const PairCounts& c) {
    double d = 1.0, var = 1.0;
    if (counts_valid(c, min_overlap)) {
      const double p = counts_p(c);
      d = jc69_distance(p);
      const double g = std::min(std::max(p, 0.0), 1.0);
      // Floored at 1e-12 so identical or fully different pairs keep a positive variance; e.g. p =
      // 0.1 over 100 sites gives 0.0009.
      const double v = std::max(g * (1.0 - g) / static_cast<double>(c.overlap), 1e-12);
      if (mode == 0) {
        var = v;
      } else if (mode == 2 || mode == 3) {
        const double y = std::max(1.0 + (-4.0 * std::min(g, 0.749999999999)) / 3.0, 1e-12);
        // For p = 0.1, y is about 0.8667 and y squared about 0.7511, so 0.0009 becomes about
        // 0.0012.
        var = std::max(v / (y * y), 1e-12);
      } else {
        // Any mode other than 0, 2 and 3 ends here, using the distance floored at 1e-12 as the
        // variance.
        var = std::max(d, 1e-12);
      }
    }
    put(i, j, d, var);
  });
  return out;
}

}  // namespace kp::tree
