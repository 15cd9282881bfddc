// The packed lower-triangular distance store: its JC69 builder, row sums and
// the exact searches shared by lazy-Q NJ and the rapid core.
#include "stats/tree/lower_tri.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "core/cpu.hpp"
#include "stats/tree/nj_internal.hpp"

namespace kp::tree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string count_text(uint64_t v) { return std::to_string(v); }

// (q, a, b) replaces the best when q is smaller, or equal with a smaller
// (a, b) in id order; a NaN q never does.
inline bool pair_better(double q, size_t a, size_t b, const LtPair& best) {
  if (q < best.q) return true;
  if (!(q == best.q)) return false;
  return a < best.first || (a == best.first && b < best.second);
}

// Two-bit planes of the builder, per taxon in blocks of four words: `hl`
// holds four words of the high base bit then four of the low one (A 00, C
// 01, G 10, T 11; both 0 where unobserved), `obs` four words of the
// observed plane; the last block is padded with zero words. Over the sites
// observed in both taxa, a mismatch is a difference in either base bit, so
// two popcounts per word give the overlap and the mismatches (the same
// integers as the four-plane counts). A taxon observed at every site
// (`full`) needs no observed plane: two such taxa overlap at every site,
// and their mismatches are all the base-bit differences (padding is zero
// in both).
struct PairPlanes {
  size_t blocks{0};                 // blocks of 4 words per taxon
  std::vector<uint64_t> hl, obs;    // n * blocks * 8, n * blocks * 4
  std::vector<uint8_t> full;
  const uint64_t* bits(size_t k) const { return hl.data() + k * blocks * 8; }
  const uint64_t* seen(size_t k) const { return obs.data() + k * blocks * 4; }
};

PairPlanes pair_planes(const ArrayRef<uint8_t, 2>& aln, const TreePool& pool) {
  PairPlanes pp;
  const size_t n = static_cast<size_t>(aln.dim(0)), sites = static_cast<size_t>(aln.dim(1));
  const size_t w = (sites + 63) / 64;
  pp.blocks = (w + 3) / 4;
  pp.hl.assign(n * pp.blocks * 8, 0);
  pp.obs.assign(n * pp.blocks * 4, 0);
  pp.full.assign(n, 0);
  pool.for_range(n, [&](size_t b, size_t e) {
    std::vector<uint64_t> tmp(3 * w);
    for (size_t k = b; k < e; ++k) {
      std::fill(tmp.begin(), tmp.end(), 0);
      detail::alignment_row_planes(aln, k, tmp.data(), tmp.data() + w, tmp.data() + 2 * w);
      uint64_t* out = pp.hl.data() + k * pp.blocks * 8;
      uint64_t* ob = pp.obs.data() + k * pp.blocks * 4;
      size_t seen = 0;
      for (size_t i = 0; i < w; ++i) {
        out[(i / 4) * 8 + i % 4] = tmp[i];
        out[(i / 4) * 8 + 4 + i % 4] = tmp[w + i];
        ob[i] = tmp[2 * w + i];
        seen += static_cast<size_t>(__builtin_popcountll(tmp[2 * w + i]));
      }
      pp.full[k] = sites != 0 && seen == sites ? 1 : 0;
    }
  });
  return pp;
}

struct PairCounts {
  uint64_t overlap, mismatches;
};

// Scalar forms: any pair, and the mismatches of two full taxa.
#define KP_LT_COUNT_BODY                                                            \
  uint64_t overlap = 0, mism = 0;                                                   \
  for (size_t q = 0; q < blocks * 4; ++q) {                                         \
    const size_t o = (q / 4) * 8 + q % 4;                                           \
    const uint64_t both = ox[q] & oy[q];                                            \
    overlap += static_cast<uint64_t>(__builtin_popcountll(both));                   \
    mism += static_cast<uint64_t>(                                                  \
        __builtin_popcountll(both & ((x[o] ^ y[o]) | (x[o + 4] ^ y[o + 4]))));      \
  }                                                                                 \
  return PairCounts{overlap, mism};
#define KP_LT_MISM_BODY                                                                          \
  uint64_t mism = 0;                                                                             \
  for (size_t q = 0; q < blocks * 4; ++q) {                                                      \
    const size_t o = (q / 4) * 8 + q % 4;                                                        \
    mism += static_cast<uint64_t>(__builtin_popcountll((x[o] ^ y[o]) | (x[o + 4] ^ y[o + 4]))); \
  }                                                                                              \
  return mism;

PairCounts pair_counts_portable(const uint64_t* x, const uint64_t* y, const uint64_t* ox, const uint64_t* oy,
                                size_t blocks) {
  KP_LT_COUNT_BODY
}
__attribute__((target("popcnt"))) PairCounts pair_counts_popcnt(const uint64_t* x, const uint64_t* y,
                                                                 const uint64_t* ox, const uint64_t* oy,
                                                                 size_t blocks) {
  KP_LT_COUNT_BODY
}
uint64_t full_mism_portable(const uint64_t* x, const uint64_t* y, size_t blocks) { KP_LT_MISM_BODY }
__attribute__((target("popcnt"))) uint64_t full_mism_popcnt(const uint64_t* x, const uint64_t* y, size_t blocks) {
  KP_LT_MISM_BODY
}
#undef KP_LT_COUNT_BODY
#undef KP_LT_MISM_BODY

// Four words per step: per-byte counts by nibble lookup, kept in byte lanes
// for up to 31 steps (at most 8 per byte per step) and then summed into
// 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i lt_byte_counts(__m256i v, __m256i lut, __m256i low4) {
  return _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(v, low4)),
                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low4)));
}
__attribute__((target("avx2"))) inline __m256i lt_load(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m256i lt_lut() {
  return _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3,
                          3, 4);
}
__attribute__((target("avx2"))) inline uint64_t lt_lane_sum(__m256i v) {
  alignas(32) uint64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
  return l[0] + l[1] + l[2] + l[3];
}
// The base-bit differences of four words at block b.
__attribute__((target("avx2"))) inline __m256i lt_diff(__m256i xh, __m256i xl, const uint64_t* y) {
  return _mm256_or_si256(_mm256_xor_si256(xh, lt_load(y)), _mm256_xor_si256(xl, lt_load(y + 4)));
}

__attribute__((target("avx2"))) PairCounts pair_counts_avx2(const uint64_t* x, const uint64_t* y,
                                                             const uint64_t* ox, const uint64_t* oy, size_t blocks) {
  const __m256i lut = lt_lut(), low4 = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  __m256i ov = zero, mm = zero;
  size_t b = 0;
  while (b < blocks) {
    const size_t stop = std::min(blocks, b + 31);
    __m256i ob = zero, mb = zero;
    for (; b < stop; ++b) {
      const __m256i both = _mm256_and_si256(lt_load(ox + b * 4), lt_load(oy + b * 4));
      const __m256i diff = lt_diff(lt_load(x + b * 8), lt_load(x + b * 8 + 4), y + b * 8);
      ob = _mm256_add_epi8(ob, lt_byte_counts(both, lut, low4));
      mb = _mm256_add_epi8(mb, lt_byte_counts(_mm256_and_si256(both, diff), lut, low4));
    }
    ov = _mm256_add_epi64(ov, _mm256_sad_epu8(ob, zero));
    mm = _mm256_add_epi64(mm, _mm256_sad_epu8(mb, zero));
  }
  return {lt_lane_sum(ov), lt_lane_sum(mm)};
}

// The mismatches of full taxon x against four full taxa y, y + stride, ...:
// x's words are loaded once for the four.
__attribute__((target("avx2"))) void full_mism4_avx2(const uint64_t* x, const uint64_t* y, size_t stride,
                                                      size_t blocks, uint64_t* out) {
  const __m256i lut = lt_lut(), low4 = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  __m256i t0 = zero, t1 = zero, t2 = zero, t3 = zero;
  const uint64_t *y0 = y, *y1 = y + stride, *y2 = y + 2 * stride, *y3 = y + 3 * stride;
  size_t b = 0;
  while (b < blocks) {
    const size_t stop = std::min(blocks, b + 31);
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (; b < stop; ++b) {
      const size_t o = b * 8;
      const __m256i xh = lt_load(x + o), xl = lt_load(x + o + 4);
      a0 = _mm256_add_epi8(a0, lt_byte_counts(lt_diff(xh, xl, y0 + o), lut, low4));
      a1 = _mm256_add_epi8(a1, lt_byte_counts(lt_diff(xh, xl, y1 + o), lut, low4));
      a2 = _mm256_add_epi8(a2, lt_byte_counts(lt_diff(xh, xl, y2 + o), lut, low4));
      a3 = _mm256_add_epi8(a3, lt_byte_counts(lt_diff(xh, xl, y3 + o), lut, low4));
    }
    t0 = _mm256_add_epi64(t0, _mm256_sad_epu8(a0, zero));
    t1 = _mm256_add_epi64(t1, _mm256_sad_epu8(a1, zero));
    t2 = _mm256_add_epi64(t2, _mm256_sad_epu8(a2, zero));
    t3 = _mm256_add_epi64(t3, _mm256_sad_epu8(a3, zero));
  }
  out[0] = lt_lane_sum(t0);
  out[1] = lt_lane_sum(t1);
  out[2] = lt_lane_sum(t2);
  out[3] = lt_lane_sum(t3);
}

// Level 2: AVX2 counts; 1: the popcount instruction; 0: portable.
cpu::FamilyLevel g_lt_level("tree_lt_distance",
                            [](const cpu::Features& f) { return f.avx2 ? 2 : f.popcnt ? 1 : 0; }, 2);

// JC69 by mismatch count for pairs observed at every one of `overlap` sites
// (the usual case): the same division and transform, done once per count.
struct JcByCount {
  uint64_t overlap{0};
  std::vector<double> value;
  JcByCount(uint64_t sites, uint64_t min_overlap) {
    if (sites == 0 || sites < min_overlap || sites > (uint64_t{1} << 20)) return;
    overlap = sites;
    value.resize(sites + 1);
    for (uint64_t k = 0; k <= sites; ++k) {
      const double p = static_cast<double>(k) / static_cast<double>(sites);
      value[k] = jc69_distance(std::min(p, 1.0));
    }
  }
};

// The JC69 distance of a pair's counts, exactly as pdistance_bitplanes and
// jc69_distance give it (1.0 without enough overlap).
inline double lt_distance(const PairCounts& c, const JcByCount& jc, size_t blocks, uint64_t min_overlap) {
  if (jc.overlap != 0 && c.overlap == jc.overlap) return jc.value[c.mismatches];
  if (blocks == 0 || c.overlap == 0 || c.overlap < min_overlap) return 1.0;
  const double p = static_cast<double>(c.mismatches) / static_cast<double>(c.overlap);
  return jc69_distance(std::min(p, 1.0));
}

// Entries j0 .. j1-1 of store row k: d(k, j) into out[j].
void lt_row_part(const PairPlanes& pp, const JcByCount& jc, uint64_t sites, int level, size_t k, size_t j0,
                 size_t j1, uint64_t min_overlap, double* out) {
  const size_t B = pp.blocks, stride = B * 8;
  const uint64_t* x = pp.bits(k);
  const uint64_t* ox = pp.seen(k);
  const bool xfull = pp.full[k] != 0;
  size_t j = j0;
  while (j < j1) {
    if (xfull && pp.full[j]) {
      if (level >= 2 && j + 4 <= j1 && pp.full[j + 1] && pp.full[j + 2] && pp.full[j + 3]) {
        uint64_t mism[4];
        full_mism4_avx2(x, pp.bits(j), stride, B, mism);
        for (size_t i = 0; i < 4; ++i) out[j + i] = lt_distance({sites, mism[i]}, jc, B, min_overlap);
        j += 4;
        continue;
      }
      const uint64_t mism = level >= 1 ? full_mism_popcnt(x, pp.bits(j), B) : full_mism_portable(x, pp.bits(j), B);
      out[j] = lt_distance({sites, mism}, jc, B, min_overlap);
      ++j;
      continue;
    }
    const uint64_t* y = pp.bits(j);
    const uint64_t* oy = pp.seen(j);
    const PairCounts c = level >= 2   ? pair_counts_avx2(x, y, ox, oy, B)
                         : level == 1 ? pair_counts_popcnt(x, y, ox, oy, B)
                                      : pair_counts_portable(x, y, ox, oy, B);
    out[j] = lt_distance(c, jc, B, min_overlap);
    ++j;
  }
}

// Zero-filled values. Large blocks are mapped straight from the kernel (zero
// pages: slots nobody writes cost no resident memory) and asked for huge
// pages, since the searches read the store down its columns.
std::unique_ptr<double[], LowerTriFree> alloc_zeroed(size_t count) {
  const size_t bytes = count * sizeof(double);
  if (bytes >= (size_t{32} << 20)) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return std::unique_ptr<double[], LowerTriFree>(static_cast<double*>(p),
                                                              LowerTriFree{bytes});
  }
  auto* p = static_cast<double*>(std::calloc(count == 0 ? 1 : count, sizeof(double)));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<double[], LowerTriFree>(p, LowerTriFree{0});
}

}  // namespace

void LowerTriFree::operator()(double* p) const {
  if (mapped != 0)
    ::munmap(p, mapped);
  else
    std::free(p);
}

void jc_lower_tri_row(const std::vector<TaxonProfile>& prof, size_t k, uint64_t min_overlap, double* out) {
  for (size_t j = 0; j < k; ++j) {
    const auto pd = pdistance_bitplanes(prof[k], prof[j], min_overlap);
    out[j] = pd ? jc69_distance(pd->p) : 1.0;
  }
}

LowerTriDistances jc_lower_tri(const ArrayRef<uint8_t, 2>& aln, uint64_t n_taxa, uint64_t min_overlap,
                               uint64_t cap_nodes, const TreePool& pool) {
  if (cap_nodes < n_taxa)
    fail(ErrKind::Value, "invalid lower-tri capacity: cap_nodes=" + count_text(cap_nodes) +
                             " < n_taxa=" + count_text(n_taxa));
  KP_CHECK(static_cast<uint64_t>(aln.dim(0)) == n_taxa, "lower-tri build: one alignment row per taxon");
  if (cap_nodes > 1 && cap_nodes - 1 > std::numeric_limits<uint64_t>::max() / cap_nodes)
    fail(ErrKind::Value, "distance matrix size overflow");
  LowerTriDistances d;
  d.cap_nodes = cap_nodes;
  const uint64_t len = cap_nodes < 2 ? 0 : cap_nodes * (cap_nodes - 1) / 2;
  if (len > std::numeric_limits<size_t>::max() / sizeof(double)) throw std::bad_alloc();
  d.length = static_cast<size_t>(len);
  d.values = alloc_zeroed(d.length);
  const PairPlanes pp = pair_planes(aln, pool);
  const uint64_t sites = static_cast<uint64_t>(aln.dim(1));
  const JcByCount jc(sites, min_overlap);
  const int level = g_lt_level.get();
  // Tasks of kTileRows rows; a task runs its rows against kTileCols partners
  // at a time, so that the partners' planes stay in the core's cache.
  constexpr size_t kTileRows = 16, kTileCols = 192;
  const size_t rows = n_taxa < 2 ? 0 : n_taxa - 1;  // rows 1 .. n_taxa-1
  pool.for_range((rows + kTileRows - 1) / kTileRows, [&](size_t t0, size_t t1) {
    for (size_t t = t0; t < t1; ++t) {
      const size_t k0 = 1 + t * kTileRows, k1 = std::min<size_t>(n_taxa, k0 + kTileRows);
      for (size_t j0 = 0; j0 + 1 < k1; j0 += kTileCols)
        for (size_t k = std::max(k0, j0 + 1); k < k1; ++k)
          lt_row_part(pp, jc, sites, level, k, j0, std::min(k, j0 + kTileCols), min_overlap, d.row(k));
    }
  });
  // The rows of later slots are written one per join on the calling thread;
  // their pages are faulted in here, spread over the pool (a zero stays a
  // zero).
  const size_t first = n_taxa < 2 ? 0 : LowerTriDistances::tri(n_taxa);
  constexpr size_t kPage = 4096 / sizeof(double);
  if (d.length > first) {
    double* base = d.values.get() + first;
    const size_t span = d.length - first;
    pool.for_range((span + kPage - 1) / kPage, [&](size_t b, size_t e) {
      for (size_t k = b; k < e; ++k) reinterpret_cast<volatile double*>(base)[k * kPage] = 0.0;
    });
  }
  return d;
}

std::vector<double> lt_row_sums(const std::vector<size_t>& active, const LowerTriDistances& d, const TreePool& pool) {
  std::vector<double> R(d.cap_nodes, 0.0);
  const size_t m = active.size();
  // R[active[p]] takes d to active[0..p) first, then to the later members,
  // each in list order: the first part one row at a time, the second by
  // adding row q's entries into the sums of the earlier members. A task owns
  // a range of positions p, so each sum sees its terms in the same order.
  pool.for_range(m, [&](size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) {
      const size_t a = active[p];
      double s = 0.0;
      for (size_t q = 0; q < p; ++q) s += active[q] == a ? 0.0 : d.at(a, active[q]);
      R[a] = s;
    }
    for (size_t q = p0 + 1; q < m; ++q) {
      const size_t b = active[q];
      const size_t stop = std::min(p1, q);
      for (size_t p = p0; p < stop; ++p) R[active[p]] += active[p] == b ? 0.0 : d.at(active[p], b);
    }
  });
  return R;
}

std::vector<double> lt_row_sums(const std::vector<size_t>& active, const LowerTriDistances& d) {
  return lt_row_sums(active, d, TreePool{});
}

LtPartner lt_row_best_partner(size_t i, const std::vector<size_t>& active, const LowerTriDistances& d,
                              const double* R, double m) {
  const double mm = m - 2.0;
  const double ri = R[i];
  const double* rowi = d.row(i);
  const double* v = d.values.get();
  size_t bj = kNoNode;
  double bq = kInf;
  const size_t count = active.size();
  constexpr size_t kAhead = 16;  // column reads miss the cache: ask early
  for (size_t p = 0; p < count; ++p) {
    if (p + kAhead < count) {
      const size_t f = active[p + kAhead];
      if (f > i) __builtin_prefetch(v + LowerTriDistances::tri(f) + i);
    }
    const size_t j = active[p];
    if (j == i) continue;
    const double dij = j < i ? rowi[j] : v[LowerTriDistances::tri(j) + i];
    const double q = lt_q(dij, mm, ri, R[j]);
    if (q < bq || (q == bq && j < bj)) {
      bq = q;
      bj = j;
    }
  }
  return {bj, bq};
}

LtPair lt_row_best_pair(size_t i, const std::vector<size_t>& active, const LowerTriDistances& d, const double* R,
                        double m) {
  const LtPartner p = lt_row_best_partner(i, active, d, R, m);
  if (p.partner == kNoNode) return {i, i, kInf};
  return {std::min(i, p.partner), std::max(i, p.partner), p.q};
}

LtPair lt_min_q_pair(double m, const std::vector<size_t>& active, const LowerTriDistances& d, const double* R,
                     const TreePool& pool) {
  const size_t n = active.size();
  KP_CHECK(n >= 2, "lt_min_q_pair needs two active nodes");
  const double mm = m - 2.0;
  std::vector<double> ra(n);
  for (size_t p = 0; p < n; ++p) ra[p] = R[active[p]];
  // Per second position q: the best first position p < q (smallest Q, then
  // smallest first id; the second id is the same for all). The order is
  // total on (Q, first, second), so folding the rows in any grouping gives
  // the serial scan's answer.
  std::vector<LtPair> rows(n, LtPair{kNoNode, kNoNode, kInf});
  const double* v = d.values.get();
  pool.for_range(n - 1, [&](size_t b0, size_t e0) {
    for (size_t qq = b0 + 1; qq < e0 + 1; ++qq) {
      const size_t b = active[qq];
      const double rb = ra[qq];
      const double* rowb = d.row(b);
      const size_t tb = b;
      double bq = kInf;
      size_t ba = kNoNode;
      for (size_t p = 0; p < qq; ++p) {
        const size_t a = active[p];
        const double dab = a < b ? rowb[a] : v[LowerTriDistances::tri(a) + tb];
        const double q = lt_q(dab, mm, ra[p], rb);
        if (q < bq || (q == bq && a < ba)) {
          bq = q;
          ba = a;
        }
      }
      rows[qq] = {ba, b, bq};
    }
  });
  LtPair best{active[0], active[1], kInf};
  for (size_t qq = 1; qq < n; ++qq)
    if (rows[qq].first != kNoNode && pair_better(rows[qq].q, rows[qq].first, rows[qq].second, best)) best = rows[qq];
  return best;
}

}  // namespace kp::tree
