// Neighbour joining on a full matrix: the alignment driver with exact NJ, and
// the serial NJ of a given distance matrix.
//
// Storage: one n x n buffer whose columns, and a list of row pointers, stand
// in active-list order (the joined pair's columns are squeezed out of each
// row after a join and the new node comes last), so every sum and search
// reads contiguous memory in exactly the order the algorithm states. Node ids
// (arena indices) travel alongside; ties are broken by list position, which
// is ascending node id.
#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/cpu.hpp"
#include "core/text/text.hpp"
#include "stats/tree/lower_tri.hpp"
#include "stats/tree/nj_internal.hpp"
#include "stats/tree/tree.hpp"

namespace kp::tree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Which arithmetic a run follows where the two routes differ.
enum class Route { Alignment, Matrix };


// Level 1: the row-sum and Q-search kernels four lanes wide (the same
// operations per element, so the same bits); level 0: two lanes.
cpu::FamilyLevel g_nj_level("tree_nj", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// r[c] += row[c] for c < len, element by element.
void add_row_sse2(double* r, const double* row, size_t len) {
  for (size_t c = 0; c < len; ++c) r[c] += row[c];
}
__attribute__((target("avx2"))) void add_row_avx2(double* r, const double* row, size_t len) {
  size_t c = 0;
  for (; c + 8 <= len; c += 8) {
    _mm256_storeu_pd(r + c, _mm256_add_pd(_mm256_loadu_pd(r + c), _mm256_loadu_pd(row + c)));
    _mm256_storeu_pd(r + c + 4, _mm256_add_pd(_mm256_loadu_pd(r + c + 4), _mm256_loadu_pd(row + c + 4)));
  }
  for (; c < len; ++c) r[c] += row[c];
}

}  // namespace

namespace detail {

// Row sums over the active block: R[p] = sum of M[p][q] over q in list
// order. M is symmetric with a +0 diagonal, so R[p] is also the running sum
// of column p down the rows, which lets independent rows advance together
// over contiguous memory (the diagonal adds an exact +0).
void row_sums(const std::vector<double*>& rows, size_t m, double* R, const TreePool& pool) {
  constexpr size_t kBlock = 512;
  const size_t blocks = (m + kBlock - 1) / kBlock;
  pool.for_range(blocks, [&](size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      const size_t lo = b * kBlock, hi = std::min(m, lo + kBlock);
      double* r = R + lo;
      std::fill(r, r + (hi - lo), 0.0);
      const bool wide = g_nj_level.get() >= 1;
      for (size_t q = 0; q < m; ++q) {
        if (wide)
          add_row_avx2(r, rows[q] + lo, hi - lo);
        else
          add_row_sse2(r, rows[q] + lo, hi - lo);
      }
    }
  });
}

namespace {

// Smallest Q of row p over q in (p, m): the first q reaching it, or none
// when every Q there is +inf or NaN.
struct RowBest {
  double q_value;
  size_t q;
};

inline double q_of(double dpq, double mm, double rp, double rq) { return dpq * mm - rp - rq; }

RowBest row_min_q(const double* row, const double* R, size_t p, size_t m, double mm) {
  const double rp = R[p];
  size_t q = p + 1;
  // Pass 1: the minimum value, two lanes at a time (minpd keeps the
  // running value when the new one is NaN, as the strict comparison does).
  __m128d best2 = _mm_set1_pd(kInf);
  const __m128d mm2 = _mm_set1_pd(mm), rp2 = _mm_set1_pd(rp);
  for (; q + 2 <= m; q += 2) {
    const __m128d v = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(_mm_loadu_pd(row + q), mm2), rp2), _mm_loadu_pd(R + q));
    best2 = _mm_min_pd(v, best2);
  }
  double lanes[2];
  _mm_storeu_pd(lanes, best2);
  double best = lanes[0] < lanes[1] ? lanes[0] : lanes[1];
  if (!(lanes[0] < kInf) && !(lanes[1] < kInf)) best = kInf;
  for (; q < m; ++q) {
    const double v = q_of(row[q], mm, rp, R[q]);
    if (v < best) best = v;
  }
  if (!(best < kInf)) return {kInf, 0};
  // Pass 2: the first position holding it (the same arithmetic, bit for bit).
  for (q = p + 1; q < m; ++q)
    if (q_of(row[q], mm, rp, R[q]) == best) return {best, q};
  return {kInf, 0};
}

// Four lanes, each keeping its first smallest Q and where it stood; the
// lanes then give the smallest value at the smallest position, which is the
// serial scan's answer.
__attribute__((target("avx2"))) RowBest row_min_q_avx2(const double* row, const double* R, size_t p, size_t m,
                                                        double mm) {
  const double rp = R[p];
  size_t q = p + 1;
  double best = kInf;
  size_t best_q = 0;
  if (q + 4 <= m) {
    __m256d bv = _mm256_set1_pd(kInf);
    __m256i bi = _mm256_setzero_si256();
    __m256i qi = _mm256_setr_epi64x(static_cast<int64_t>(q), static_cast<int64_t>(q + 1), static_cast<int64_t>(q + 2),
                                    static_cast<int64_t>(q + 3));
    const __m256i four = _mm256_set1_epi64x(4);
    const __m256d mm4 = _mm256_set1_pd(mm), rp4 = _mm256_set1_pd(rp);
    for (; q + 4 <= m; q += 4) {
      const __m256d v = _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(row + q), mm4), rp4),
                                      _mm256_loadu_pd(R + q));
      const __m256d lt = _mm256_cmp_pd(v, bv, _CMP_LT_OQ);
      bv = _mm256_blendv_pd(bv, v, lt);
      bi = _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(bi), _mm256_castsi256_pd(qi), lt));
      qi = _mm256_add_epi64(qi, four);
    }
    alignas(32) double lv[4];
    alignas(32) int64_t li[4];
    _mm256_store_pd(lv, bv);
    _mm256_store_si256(reinterpret_cast<__m256i*>(li), bi);
    for (int l = 0; l < 4; ++l) {
      const auto lq = static_cast<size_t>(li[l]);
      if (lv[l] < best || (lv[l] == best && lv[l] < kInf && lq < best_q)) {
        best = lv[l];
        best_q = lq;
      }
    }
  }
  for (; q < m; ++q) {
    const double v = q_of(row[q], mm, rp, R[q]);
    if (v < best) {
      best = v;
      best_q = q;
    }
  }
  if (!(best < kInf)) return {kInf, 0};
  return {best, best_q};
}

}  // namespace

PairBest min_q_search(const std::vector<double*>& M, size_t m, const double* R, double mm, const TreePool& pool) {
  std::vector<RowBest> rows(m);
  pool.for_range(m - 1, [&](size_t b, size_t e) {
    const bool wide = g_nj_level.get() >= 1;
    for (size_t p = b; p < e; ++p) rows[p] = wide ? row_min_q_avx2(M[p], R, p, m, mm) : row_min_q(M[p], R, p, m, mm);
  });
  PairBest best{kInf, 0, 1};
  for (size_t p = 0; p + 1 < m; ++p)
    if (rows[p].q_value < best.q_value) best = {rows[p].q_value, p, rows[p].q};
  return best;
}

void compact_join(std::vector<double*>& rows, std::vector<size_t>& ids, size_t m, size_t a, size_t b, const double* x,
                  size_t k, const TreePool& pool) {
  const size_t p = std::min(a, b), q = std::max(a, b);
  double* const freed = rows[p];
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(q));
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(q));
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(p));
  // Each surviving row drops columns p and q and gains the new node's.
  pool.for_range(m - 2, [&](size_t b0, size_t e) {
    for (size_t r = b0; r < e; ++r) {
      double* row = rows[r];
      std::memmove(row + p, row + p + 1, (q - p - 1) * sizeof(double));
      std::memmove(row + q - 1, row + q + 1, (m - q - 1) * sizeof(double));
      row[m - 2] = x[r];
    }
  });
  std::memcpy(freed, x, (m - 2) * sizeof(double));
  freed[m - 2] = 0.0;
  rows.push_back(freed);
  ids.push_back(k);
}

}  // namespace detail

namespace {

using detail::min_q_search;
using detail::PairBest;
using detail::row_sums;
using detail::Choice;
using detail::compact_join;
using detail::JoinView;
using detail::PairSearch;
using detail::stored_length;

// The NJ loop on D (n x n, stride n, symmetric, +0 diagonal), leaves
// labelled in order, with the exact search or the given one. Returns the
// Newick text with its ';'.
std::string nj_full_matrix(SquareMatrix& D, std::vector<std::string>& labels, const TreePool& pool, Route route,
                           PairSearch* search) {
  const size_t n = D.n;
  // rows[p]: the storage row of list position p; a joined pair's columns
  // are squeezed out of every row in place, and the new node takes the
  // storage row of the pair's first member.
  std::vector<double*> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = D.v.data() + i * n;
  std::vector<NjNode> arena;
  arena.reserve(2 * n - 1);
  for (size_t i = 0; i < n; ++i) arena.push_back(NjNode::make_leaf(std::move(labels[i])));
  std::vector<size_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  std::vector<double> R(n), x(n);
  size_t m = n;
  uint64_t t = 0;
  while (m > 2) {
    const JoinView view{rows, ids, m};
    if (search)
      search->row_sums_for(view, R.data(), pool);
    else
      row_sums(rows, m, R.data(), pool);
    const double mf = static_cast<double>(m);
    const double mm = mf - 2.0;
    size_t p, q;
    double qv;
    if (search) {
      const Choice c = search->search(view, R.data(), t, pool);
      p = c.a, q = c.b, qv = c.q_value;
    } else {
      const PairBest best = min_q_search(rows, m, R.data(), mm, pool);
      p = best.p, q = best.q, qv = best.q_value;
    }
    if (route == Route::Alignment) {
      if (!std::isfinite(qv)) fail(ErrKind::Value, "failed to build NJ tree: no valid pair found");
      if (mm <= 0.0) fail(ErrKind::Value, "failed to build NJ tree: invalid denominator");
    }
    const double d = rows[p][q];
    double vi;
    if (route == Route::Alignment) {
      vi = ((R[p] - R[q]) / mm + d) * 0.5;
    } else {
      vi = (R[p] - R[q]) / (std::max(mm, 1.0) * 2.0) + d * 0.5;
    }
    const double vj = d - vi;
    const size_t k = arena.size();
    arena.push_back(NjNode::make_join(ids[p], ids[q], stored_length(vi), stored_length(vj)));
    // New distances in the new list order (the survivors, order kept).
    const double* rowp = rows[p];
    const double* rowq = rows[q];
    size_t w = 0;
    for (size_t u = 0; u < m; ++u) {
      if (u == p || u == q) continue;
      const double xv = ((rowp[u] + rowq[u]) - d) * 0.5;
      x[w++] = stored_length(xv);
    }
    if (search) search->joined(view, p, q, x.data(), k);
    compact_join(rows, ids, m, p, q, x.data(), k, pool);
    --m;
    if (search) search->compacted(JoinView{rows, ids, m}, k, pool);
    ++t;
  }
  const double dab = rows[0][1];
  const double h = (std::isfinite(dab) && dab > 0.0) ? dab * 0.5 : 0.0;
  const size_t root = arena.size();
  arena.push_back(NjNode::make_join(ids[0], ids[1], h, h));
  std::string out;
  out.reserve(n * 24);
  write_newick(out, root, arena);
  out.push_back(';');
  return out;
}

std::string count_text(uint64_t v) { return std::to_string(v); }

enum class Family { Exact, TopHits, RapidNj, Bionj, LazyQ, RapidCore };

std::optional<Family> family_of(const std::string& given) {
  const std::string s = text::ascii_lower(given);
  auto in = [&](std::initializer_list<const char*> forms) {
    for (const char* f : forms)
      if (s == f) return true;
    return false;
  };
  if (s == "exact") return Family::Exact;
  if (in({"top-hits", "top_hits", "tophits"})) return Family::TopHits;
  if (in({"rapidnj", "rapid-nj", "rapid_nj"})) return Family::RapidNj;
  if (in({"bionj", "bio-nj", "bio_nj", "bionj-dist", "bionj_dist", "bionjdist", "bionj-jc", "bionj_jc", "bionjjc",
          "bionj-jc69", "bionj_jc69", "bionj-binom", "bionj_binom", "bionjbinom", "bionj-auto", "bionj_auto",
          "bionjauto"}))
    return Family::Bionj;
  if (in({"lt-lazyq", "lazyq", "lazyq-lt", "rapid-lt", "rapidlt", "nnc-lazyq"})) return Family::LazyQ;
  if (in({"rapid-core", "rapid_core", "rapidcore", "lt-rapid-core", "rapid-lt-core"})) return Family::RapidCore;
  return std::nullopt;
}

// The variance code of a BIONJ form (lower-cased): 0 binomial, 1 distance,
// 2 JC, 3 automatic, 4 from the setting.
unsigned bionj_code(const std::string& s) {
  if (s == "bionj-dist" || s == "bionj_dist" || s == "bionjdist") return 1;
  if (s == "bionj-jc" || s == "bionj_jc" || s == "bionjjc" || s == "bionj-jc69" || s == "bionj_jc69") return 2;
  if (s == "bionj-binom" || s == "bionj_binom" || s == "bionjbinom") return 0;
  if (s == "bionj-auto" || s == "bionj_auto" || s == "bionjauto") return 3;
  return 4;
}

}  // namespace

std::string nj_from_alignment(NjAlignmentArgs in) {
  const uint64_t n = static_cast<uint64_t>(in.aln.dim(0));
  if (n < 2) fail(ErrKind::Value, "need at least 2 samples to build a tree");
  if (in.aln.dim(1) == 0) fail(ErrKind::Value, "alignment has zero sites");
  if (in.sample_ids.size() != n)
    fail(ErrKind::Value,
         "sample_ids length mismatch: got " + count_text(in.sample_ids.size()) + ", expected " + count_text(n));
  if (in.max_taxa == 0) fail(ErrKind::Value, "max_taxa must be > 0");
  if (n > in.max_taxa)
    fail(ErrKind::Value, "n_samples=" + count_text(n) + " exceeds max_taxa=" + count_text(in.max_taxa) +
                             "; NJ in phase-1 is O(N^3)");
  const std::optional<Family> family = family_of(in.nj_approx);
  if (!family)
    fail(ErrKind::Value, "invalid nj_approx='" + in.nj_approx +
                             "' (expected 'exact', 'bionj', 'bionj-dist', 'bionj-jc', 'bionj-binom', 'bionj-auto', "
                             "'top-hits', 'rapidnj', 'lt-lazyq', or 'rapid-core')");
  if (*family == Family::TopHits && in.top_hits_k == 0)
    fail(ErrKind::Value, "top_hits_k must be > 0 when nj_approx='top-hits'");
  const uint64_t min_overlap = std::max<uint64_t>(1, in.min_overlap);
  const TreePool pool = tree_pool(in.threads);
  if (*family == Family::Bionj)
    return detail::bionj_from_alignment(in.aln, std::move(in.sample_ids), min_overlap, pool,
                                        bionj_code(text::ascii_lower(in.nj_approx)));
  if (*family == Family::LazyQ) return lt_lazyq_nj(in.aln, std::move(in.sample_ids), min_overlap, pool);
  if (*family == Family::RapidCore) return rapid_nj_core(in.aln, std::move(in.sample_ids), min_overlap, pool);
  SquareMatrix D = jc_distance_rows(in.aln, min_overlap, pool);
  // The three settings of the pruned search are read for every full-matrix
  // family (only that search uses them).
  detail::RapidSettings rs;
  rs.pop_mult = tree_env_u64("KELPRA_RAPID_POP_MULT", 8);
  rs.unrefreshed = tree_env_u64("KELPRA_RAPID_UNREFRESHED", 0);
  rs.verify_every = tree_env_u64("KELPRA_RAPID_VERIFY_EVERY", 0);
  std::unique_ptr<PairSearch> search;
  if (*family == Family::TopHits) search = detail::make_top_hits_search(in.top_hits_k);
  if (*family == Family::RapidNj) search = detail::make_rapid_search(rs);
  return nj_full_matrix(D, in.sample_ids, pool, Route::Alignment, search.get());
}

std::string nj_from_distance_matrix(NjMatrixArgs in) {
  const ArrayRef<double, 2>& A = in.dist;
  const uint64_t n = static_cast<uint64_t>(A.dim(0));
  const uint64_t cols = static_cast<uint64_t>(A.dim(1));
  if (n < 2) fail(ErrKind::Value, "need at least 2 samples to build a tree");
  if (cols != n)
    fail(ErrKind::Value, "distance matrix must be square, got " + count_text(n) + "x" + count_text(cols));
  if (in.sample_ids.size() != n)
    fail(ErrKind::Value,
         "sample_ids length mismatch: got " + count_text(in.sample_ids.size()) + ", expected " + count_text(n));
  if (in.max_taxa == 0) fail(ErrKind::Value, "max_taxa must be > 0");
  if (n > in.max_taxa)
    fail(ErrKind::Value, "n_samples=" + count_text(n) + " exceeds max_taxa=" + count_text(in.max_taxa) +
                             "; distance-NJ is O(N^3)");
  SquareMatrix D;
  D.n = n;
  D.v.assign(n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const auto si = static_cast<int64_t>(i);
    if (!std::isfinite(A(si, si)))
      fail(ErrKind::Value, "distance matrix diagonal has NaN/Inf at (" + count_text(i) + "," + count_text(i) + ")");
    for (uint64_t j = i + 1; j < n; ++j) {
      const auto sj = static_cast<int64_t>(j);
      const double upper = A(si, sj), lower = A(sj, si);
      const bool uf = std::isfinite(upper), lf = std::isfinite(lower);
      double x;
      if (!uf && !lf) {
        fail(ErrKind::Value, "distance matrix has NaN/Inf in both directions at (" + count_text(i) + ", " +
                                 count_text(j) + ") and (" + count_text(j) + ", " + count_text(i) + ")");
      } else if (!lf) {
        x = upper;
      } else if (!uf) {
        x = lower;
      } else {
        x = (lower + upper) * 0.5;
      }
      if (std::isinf(x))
        fail(ErrKind::Value, "distance matrix has invalid value after symmetrization at (" + count_text(i) + ", " +
                                 count_text(j) + ")");
      if (x < 0.0) x = 0.0;
      D.at(i, j) = D.at(j, i) = x;
    }
  }
  const TreePool serial;  // this route runs on the calling thread alone
  return nj_full_matrix(D, in.sample_ids, serial, Route::Matrix, nullptr);
}

}  // namespace kp::tree
