// Neighbour joining on a full matrix: the alignment driver with exact NJ, and
// the serial NJ of a given distance matrix, on the slot store and the pruned
// exact search of nj_internal.hpp. Node ids (arena indices) travel with the
// active list; ties are broken by list position, which is ascending node id.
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
constexpr double kTiny = 1e-300;
constexpr double kUnit = 0x1p-53;  // unit roundoff of f64

// Which arithmetic a run follows where the two routes differ.
enum class Route { Alignment, Matrix };

// Level 1: the row-sum accumulation and the block-bound scans four lanes
// wide (the same operations per element, so the same bits); level 0: scalar.
cpu::FamilyLevel g_nj_level("tree_nj", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// r[c] += row[c] for c < len, element by element.
void add_row_plain(double* r, const double* row, size_t len) {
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

// Smallest lower bound over a row's blocks: L[b] = bm[b]*mm - rh - rmax[b]
// (first smallest on ties); the bound of every block goes to out when given.
struct BlockLow {
  double value;
  size_t block;
};
BlockLow block_bounds_plain(const double* bm, const double* rmax, size_t nb, double mm, double rh, double* out) {
  BlockLow best{kInf, 0};
  for (size_t b = 0; b < nb; ++b) {
    const double l = bm[b] * mm - rh - rmax[b];
    if (out) out[b] = l;
    if (l < best.value) best = {l, b};
  }
  return best;
}
__attribute__((target("avx2"))) BlockLow block_bounds_avx2(const double* bm, const double* rmax, size_t nb, double mm,
                                                            double rh, double* out) {
  BlockLow best{kInf, 0};
  size_t b = 0;
  const __m256d mm4 = _mm256_set1_pd(mm), rh4 = _mm256_set1_pd(rh);
  alignas(32) double l4[4];
  for (; b + 4 <= nb; b += 4) {
    const __m256d l =
        _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(bm + b), mm4), rh4), _mm256_loadu_pd(rmax + b));
    _mm256_store_pd(l4, l);
    if (out) _mm256_storeu_pd(out + b, l);
    for (int k = 0; k < 4; ++k)
      if (l4[k] < best.value) best = {l4[k], b + static_cast<size_t>(k)};
  }
  for (; b < nb; ++b) {
    const double l = bm[b] * mm - rh - rmax[b];
    if (out) out[b] = l;
    if (l < best.value) best = {l, b};
  }
  return best;
}

// Bit k set when the bound (bm[k]*mm - rh) - rmax[k] is at most t, for k
// below cnt (at most 32).
uint32_t bounds_mask_plain(const double* bm, const double* rmax, size_t cnt, double mm, double rh, double t) {
  uint32_t mask = 0;
  for (size_t k = 0; k < cnt; ++k)
    if (bm[k] * mm - rh - rmax[k] <= t) mask |= uint32_t{1} << k;
  return mask;
}
__attribute__((target("avx2"))) uint32_t bounds_mask_avx2(const double* bm, const double* rmax, size_t cnt, double mm,
                                                          double rh, double t) {
  const __m256d mm4 = _mm256_set1_pd(mm), rh4 = _mm256_set1_pd(rh), t4 = _mm256_set1_pd(t);
  uint32_t mask = 0;
  size_t k = 0;
  for (; k + 4 <= cnt; k += 4) {
    const __m256d l =
        _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(bm + k), mm4), rh4), _mm256_loadu_pd(rmax + k));
    mask |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(l, t4, _CMP_LE_OQ))) << k;
  }
  return mask | (bounds_mask_plain(bm + k, rmax + k, cnt - k, mm, rh, t) << k);
}

}  // namespace

namespace detail {

// ---------------------------------------------------------------- store

NjStore::NjStore(SquareMatrix& d, const TreePool& pool, bool bounds)
    : n_(d.n), m_(d.n), nb_((d.n + kBlock - 1) / kBlock), ns_((nb_ + kSuper - 1) / kSuper),
      joins_since_layout_(d.n) {
  bounds_ = bounds;
  d_ = d.v.data();
  ids_.resize(n_);
  slots_.resize(n_);
  slot_of_id_.assign(n_, 0);
  pos1_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    ids_[i] = slots_[i] = slot_of_id_[i] = i;
    pos1_[i] = static_cast<uint32_t>(i + 1);
  }
  if (bounds) {
    bmin_.assign(n_ * nb_, kInf);
    smin_.assign(n_ * ns_, kInf);
    rowmin_.assign(n_, kInf);
  }
  // Bounds prune only while no Q can come near overflow. One pass over the
  // rows: each row's largest value and whether all are finite, then its
  // bounds while it is at hand.
  std::vector<double> row_max(n_, 0.0);
  std::vector<uint8_t> row_finite(n_, 1);
  pool.for_range(n_, [&](size_t b, size_t e) {
    for (size_t s = b; s < e; ++s) {
      const double* r = d_ + s * n_;
      double mx = 0.0;
      bool fin = true;
      for (size_t t = 0; t < n_; ++t) {
        if (!(r[t] <= 1e300)) fin = false;  // NaN and inf included
        mx = std::max(mx, r[t]);
      }
      row_max[s] = mx;
      row_finite[s] = fin;
      if (bounds) block_min_row(s);
    }
  });
  double dmax = 0.0;
  bool finite = true;
  for (size_t s = 0; s < n_; ++s) {
    finite = finite && row_finite[s];
    dmax = std::max(dmax, row_max[s]);
  }
  prunable_ = bounds && finite && n_ < (uint64_t{1} << 31) && dmax * static_cast<double>(n_) * 16.0 < 1e300;
}

void NjStore::block_min_one(size_t s, size_t b) {
  const double* r = d_ + s * n_;
  const size_t lo = b * kBlock, hi = std::min(n_, lo + kBlock);
  double mn = kInf;
  for (size_t t = lo; t < hi; ++t)
    if (t != s && r[t] < mn) mn = r[t];
  bmin_[s * nb_ + b] = mn;
}

void NjStore::super_min_one(size_t s, size_t g) {
  const double* bm = bmin_.data() + s * nb_;
  double mn = kInf;
  for (size_t b = g * kSuper; b < std::min(nb_, (g + 1) * kSuper); ++b) mn = std::min(mn, bm[b]);
  smin_[s * ns_ + g] = mn;
}

void NjStore::block_min_row(size_t s) {
  for (size_t b = 0; b < nb_; ++b) block_min_one(s, b);
  double mn = kInf;
  for (size_t g = 0; g < ns_; ++g) {
    super_min_one(s, g);
    mn = std::min(mn, smin_[s * ns_ + g]);
  }
  rowmin_[s] = mn;
}

void NjStore::join(size_t a, size_t b, const double* x, size_t k, const TreePool& pool, double* side, size_t side_n,
                   const double* y) {
  const size_t si = slots_[a], sj = slots_[b];
  const size_t bi = si / kBlock, bj = sj / kBlock;
  const size_t lo = std::min(a, b), hi = std::max(a, b);
  // Each survivor's row: the new node's distance in si, a dead sj; the two
  // block minima follow (recomputed when the departing value was the min).
  // Rows go in slot order, so the per-row bounds are read and written
  // front to back.
  pool.for_range(n_, [&](size_t b0, size_t e0) {
    constexpr size_t kAhead = 8;
    for (size_t su = b0; su < e0; ++su) {
      if (su + kAhead < e0) {
        // Rows are far apart in a large store: ask for the next ones early.
        const double* ahead = d_ + (su + kAhead) * n_;
        __builtin_prefetch(ahead + si, 1);
        __builtin_prefetch(ahead + sj, 1);
        if (bounds_) {
          __builtin_prefetch(bmin_.data() + (su + kAhead) * nb_ + bi, 1);
          __builtin_prefetch(bmin_.data() + (su + kAhead) * nb_ + bj, 1);
        }
        if (side) __builtin_prefetch(side + (su + kAhead) * side_n + si, 1);
      }
      const uint32_t u1 = pos1_[su];
      if (u1 == 0) continue;
      const size_t u = u1 - 1;
      if (u == a || u == b) continue;
      const size_t w = u - (u > lo) - (u > hi);
      if (side) side[su * side_n + si] = y[w];
      double* r = d_ + su * n_;
      const double old_i = r[si], old_j = r[sj], xv = x[w];
      r[si] = xv;
      r[sj] = kInf;
      if (!bounds_) continue;
      double* bm = bmin_.data() + su * nb_;
      double* sm = smin_.data() + su * ns_;
      bool rise_i = false, rise_j = false;  // a block minimum may have grown
      if (old_i == bm[bi] || (bi == bj && old_j == bm[bi])) {
        block_min_one(su, bi);
        rise_i = true;
      } else if (xv < bm[bi]) {
        bm[bi] = xv;
      }
      if (bj != bi && old_j == bm[bj]) {
        block_min_one(su, bj);
        rise_j = true;
      }
      const size_t gi = bi / kSuper, gj = bj / kSuper;
      if (rise_i) super_min_one(su, gi);
      else sm[gi] = std::min(sm[gi], bm[bi]);
      if (rise_j && gj != gi) super_min_one(su, gj);
      if (rise_j && gj == gi && !rise_i) super_min_one(su, gi);
      if ((rise_i || rise_j) && (old_i == rowmin_[su] || old_j == rowmin_[su])) {
        double mn = kInf;
        for (size_t c = 0; c < ns_; ++c) mn = std::min(mn, sm[c]);
        rowmin_[su] = mn;
      } else {
        rowmin_[su] = std::min(rowmin_[su], xv);
      }
    }
  });
  // The new node's row.
  double* rk = d_ + si * n_;
  size_t w = 0;
  for (size_t u = 0; u < m_; ++u)
    if (u != a && u != b) rk[slots_[u]] = x[w++];
  rk[sj] = kInf;
  rk[si] = 0.0;
  if (bounds_) block_min_row(si);
  // The list: both members out (order kept), the new node last.
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(hi));
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(lo));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(hi));
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(lo));
  ids_.push_back(k);
  slots_.push_back(si);
  if (slot_of_id_.size() <= k) slot_of_id_.resize(k + 1, 0);
  slot_of_id_[k] = si;
  --m_;
  ++joins_since_layout_;
  pos1_[sj] = 0;
  for (size_t u = lo; u < m_; ++u) pos1_[slots_[u]] = static_cast<uint32_t>(u + 1);
}

namespace {

// Rows and columns of buf (n x n) reordered so that new slot s holds old
// slot perm[s] (m of them), the stride becoming m; done(s, row) sees each
// new row (m values) once, before the stride changes.
//
// Rows move along the cycles of the row permutation (the dropped slots
// filling the tail), every move gathering the columns on the way. A long
// cycle is cut into pieces that run side by side: the first row of each
// piece is gathered aside beforehand for the piece before it. Then the
// rows move down to stride m in waves whose targets lie below all of
// their sources.
template <class Done>
void permute_square_rows(double* buf, size_t n, const std::vector<size_t>& perm, const TreePool& pool, Done&& done) {
  const size_t m = perm.size();
  if (m == 0) return;
  std::vector<size_t> src(n);
  std::vector<uint8_t> used(n, 0);
  for (size_t s = 0; s < m; ++s) {
    src[s] = perm[s];
    used[perm[s]] = 1;
  }
  for (size_t s = m, o = 0; s < n; ++s) {
    while (used[o]) ++o;
    src[s] = o++;
  }
  // The cycles one after another in `seq` (row s takes the old row src[s],
  // which is the next entry of its cycle), and the pieces to run.
  constexpr size_t kPiece = 32;
  struct Piece {
    size_t begin, end;  // positions in seq
    size_t next;        // position in seq of the row whose old content the last move takes
    size_t spare;       // index into spares, or none
  };
  constexpr size_t kNoSpare = static_cast<size_t>(-1);
  std::vector<size_t> seq;
  seq.reserve(n);
  std::vector<Piece> pieces;
  std::vector<size_t> spare_rows;  // old rows gathered aside (positions in seq)
  std::vector<uint8_t> seen(n, 0);
  for (size_t s0 = 0; s0 < n; ++s0) {
    if (seen[s0]) continue;
    const size_t c0 = seq.size();
    for (size_t cur = s0; !seen[cur]; cur = src[cur]) {
      seen[cur] = 1;
      seq.push_back(cur);
    }
    const size_t c1 = seq.size();
    if (c1 - c0 <= kPiece) {
      // A short cycle runs as one piece with a spare of its own.
      pieces.push_back({c0, c1, c0, kNoSpare});
      continue;
    }
    for (size_t a = c0; a < c1; a += kPiece) {
      const size_t e = std::min(c1, a + kPiece);
      const size_t nx = e == c1 ? c0 : e;
      size_t sp = kNoSpare;
      if (seq[e - 1] < m) {  // a live target needs the next piece's first row
        sp = spare_rows.size();
        spare_rows.push_back(nx);
      }
      pieces.push_back({a, e, nx, sp});
    }
  }
  auto gather = [&](size_t old, double* out) {
    const double* row = buf + old * n;
    for (size_t t = 0; t < m; ++t) out[t] = row[perm[t]];
  };
  std::vector<double> spares(spare_rows.size() * m);
  pool.for_range(spare_rows.size(), [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k) gather(seq[spare_rows[k]], spares.data() + k * m);
  });
  pool.for_range(pieces.size(), [&](size_t b, size_t e) {
    std::vector<double> tmp(m), own;
    for (size_t k = b; k < e; ++k) {
      const Piece& pc = pieces[k];
      const double* last = nullptr;
      if (pc.spare != kNoSpare) {
        last = spares.data() + pc.spare * m;
      } else if (seq[pc.end - 1] < m) {
        // A whole short cycle: its first row is taken by its last move.
        own.resize(m);
        gather(seq[pc.next], own.data());
        last = own.data();
      }
      for (size_t i = pc.begin; i < pc.end; ++i) {
        const size_t to = seq[i];
        if (to >= m) continue;  // a dropped slot: nothing to keep
        const double* row;
        if (i + 1 < pc.end) {
          gather(seq[i + 1], tmp.data());
          row = tmp.data();
        } else {
          row = last;
        }
        done(to, row);
        std::copy(row, row + m, buf + to * n);
      }
    }
  });
  if (m == n) return;
  // Stride n to m: row s goes to s*m from s*n. A wave [lo, hi) with
  // hi*m <= lo*n writes only below its own sources and above the rows
  // already moved.
  for (size_t lo = 1; lo < m;) {
    size_t hi = std::min(m, std::max(lo + 1, lo * n / m));
    if (hi == lo + 1) {
      std::memmove(buf + lo * m, buf + lo * n, m * sizeof(double));
    } else {
      pool.for_range(hi - lo, [&](size_t b, size_t e) {
        for (size_t s = lo + b; s < lo + e; ++s) std::memcpy(buf + s * m, buf + s * n, m * sizeof(double));
      });
    }
    lo = hi;
  }
}

}  // namespace

void permute_square(double* buf, size_t n, const std::vector<size_t>& perm, const TreePool& pool) {
  permute_square_rows(buf, n, perm, pool, [](size_t, const double*) {});
}

std::vector<size_t> NjStore::relayout(const double* key, const TreePool& pool) {
  const size_t m = m_;
  std::vector<size_t> order(m);
  for (size_t p = 0; p < m; ++p) order[p] = p;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const double kx = key[slots_[x]], ky = key[slots_[y]];
    return kx > ky || (!(kx < ky) && x < y);
  });
  std::vector<size_t> perm(m);
  for (size_t s = 0; s < m; ++s) perm[s] = slots_[order[s]];
  const size_t nb = (m + kBlock - 1) / kBlock, ns = (nb + kSuper - 1) / kSuper;
  if (bounds_) {
    // The bounds of each row in the new layout, taken as the row moves.
    std::vector<double> bmin(m * nb), smin(m * ns), rowmin(m);
    permute_square_rows(d_, n_, perm, pool, [&](size_t s, const double* r) {
      double* bm = bmin.data() + s * nb;
      double* sm = smin.data() + s * ns;
      for (size_t b = 0; b < nb; ++b) {
        const size_t lo = b * kBlock, hi = std::min(m, lo + kBlock);
        double mn = kInf;
        for (size_t t = lo; t < hi; ++t)
          if (t != s && r[t] < mn) mn = r[t];
        bm[b] = mn;
      }
      double rm = kInf;
      for (size_t g = 0; g < ns; ++g) {
        double mn = kInf;
        for (size_t b = g * kSuper; b < std::min(nb, (g + 1) * kSuper); ++b) mn = std::min(mn, bm[b]);
        sm[g] = mn;
        rm = std::min(rm, mn);
      }
      rowmin[s] = rm;
    });
    bmin_.swap(bmin);
    smin_.swap(smin);
    rowmin_.swap(rowmin);
  } else {
    permute_square(d_, n_, perm, pool);
  }
  n_ = m;
  nb_ = nb;
  ns_ = ns;
  for (size_t s = 0; s < m; ++s) slots_[order[s]] = s;
  pos1_.assign(m, 0);
  for (size_t p = 0; p < m; ++p) {
    slot_of_id_[ids_[p]] = slots_[p];
    pos1_[slots_[p]] = static_cast<uint32_t>(p + 1);
  }
  joins_since_layout_ = 0;
  return perm;
}

// ---------------------------------------------------------------- row sums

void RowSums::relayout(const std::vector<size_t>& perm) {
  auto move = [&](auto& v) {
    std::remove_reference_t<decltype(v)> out(perm.size());
    for (size_t s = 0; s < perm.size(); ++s) out[s] = v[perm[s]];
    v.swap(out);
  };
  move(a_);
  move(e_);
  move(hi_);
  move(lo_);
  move(exact_);
  move(stamp_);
}

// Row sums in list order, every one: the store is symmetric, so the sum of
// row u is also the running sum of column u down the rows in list order,
// which lets independent columns advance together over contiguous memory.
static void column_sums(const NjStore& st, double* acc, const TreePool& pool) {
  constexpr size_t kCols = 512;
  const size_t n = st.n(), m = st.m();
  const size_t blocks = (n + kCols - 1) / kCols;
  pool.for_range(blocks, [&](size_t b0, size_t b1) {
    const bool wide = g_nj_level.get() >= 1;
    for (size_t bk = b0; bk < b1; ++bk) {
      const size_t lo = bk * kCols, hi = std::min(n, lo + kCols);
      double* r = acc + lo;
      std::fill(r, r + (hi - lo), 0.0);
      for (size_t q = 0; q < m; ++q) {
        const double* row = st.row(q) + lo;
        if (wide)
          add_row_avx2(r, row, hi - lo);
        else
          add_row_plain(r, row, hi - lo);
      }
    }
  });
}

void full_row_sums(const NjStore& st, double* r_by_pos, const TreePool& pool) {
  std::vector<double> acc(st.n());
  column_sums(st, acc.data(), pool);
  for (size_t p = 0; p < st.m(); ++p) r_by_pos[p] = acc[st.slots()[p]];
}

// The error bound of a recursive sum of m non-negative terms, relative to it.
static double sum_gamma(size_t m) { return static_cast<double>(m + 2) * kUnit * 1.01; }

void RowSums::compute_all(const NjStore& st, const TreePool& pool) {
  ++epoch_;
  column_sums(st, exact_.data(), pool);
  const double g = sum_gamma(st.m());
  for (const size_t s : st.slots()) {
    a_[s] = exact_[s];
    e_[s] = g * exact_[s] + kTiny;
    stamp_[s] = epoch_;
  }
}

void RowSums::begin_join(const NjStore& st) {
  ++epoch_;
  const double g = sum_gamma(st.m());
  const double up = 1.0 + g + 4.0 * kUnit, down = 1.0 - g - 4.0 * kUnit;
  for (const size_t s : st.slots()) {
    hi_[s] = (a_[s] + e_[s]) * up + kTiny;
    lo_[s] = (a_[s] - e_[s]) * down - kTiny;
  }
}

double RowSums::exact(const NjStore& st, size_t s) {
  if (stamp_[s] == epoch_) return exact_[s];
  const double* row = st.row_of_slot(s);
  const size_t* sl = st.slots().data();
  const size_t m = st.m();
  double r = 0.0;
  for (size_t w = 0; w < m; ++w) r += row[sl[w]];
  exact_[s] = r;
  stamp_[s] = epoch_;
  a_[s] = r;
  e_[s] = sum_gamma(m) * r + kTiny;
  return r;
}

void RowSums::exact_many(const NjStore& st, const std::vector<size_t>& slots, const TreePool& pool) {
  std::vector<size_t> todo;
  for (const size_t s : slots)
    if (stamp_[s] != epoch_) todo.push_back(s);
  if (todo.size() * 8 > st.m()) {
    // Most rows anyway: every sum at once.
    const uint64_t keep = epoch_;
    compute_all(st, pool);
    // compute_all opened a new epoch; the bounds of this join stay valid.
    for (const size_t s : st.slots()) stamp_[s] = keep;
    epoch_ = keep;
    return;
  }
  if (todo.size() >= 16) {
    pool.for_range(todo.size(), [&](size_t b, size_t e) {
      for (size_t t = b; t < e; ++t) {
        const size_t s = todo[t];
        const double* row = st.row_of_slot(s);
        const size_t* sl = st.slots().data();
        double r = 0.0;
        for (size_t w = 0; w < st.m(); ++w) r += row[sl[w]];
        exact_[s] = r;
      }
    });
    for (const size_t s : todo) {
      stamp_[s] = epoch_;
      a_[s] = exact_[s];
      e_[s] = sum_gamma(st.m()) * exact_[s] + kTiny;
    }
    return;
  }
  for (const size_t s : todo) exact(st, s);
}

void RowSums::joined(const NjStore& st, size_t a, size_t b, const double* x, const TreePool& pool) {
  const size_t si = st.slots()[a], sj = st.slots()[b];
  const size_t lo = std::min(a, b), hi = std::max(a, b);
  const size_t m = st.m();
  const double* ri = st.row_of_slot(si);
  const double* rj = st.row_of_slot(sj);
  pool.for_range(m, [&](size_t b0, size_t e0) {
    for (size_t u = b0; u < e0; ++u) {
      if (u == a || u == b) continue;
      const size_t w = u - (u > lo) - (u > hi);
      const size_t su = st.slots()[u];
      step(su, ri[su], rj[su], x[w]);
    }
  });
  new_node(si, x, m);
}

void RowSums::new_node(size_t si, const double* x, size_t m) {
  // The new node's sum in the next list order is exactly this one.
  double r = 0.0;
  for (size_t w = 0; w + 2 < m; ++w) r += x[w];
  a_[si] = exact_[si] = r;
  e_[si] = sum_gamma(m) * r + kTiny;
  stamp_[si] = epoch_ + 1;
}

// ---------------------------------------------------------------- search

namespace {

// Full search with every row sum known (by slot): per row p the first
// smallest Q over q > p, rows combined so that the smaller p wins ties.
PairBest full_search(const NjStore& st, const double* r_slot, const TreePool& pool) {
  const size_t m = st.m();
  const double mm = static_cast<double>(m) - 2.0;
  const size_t* sl = st.slots().data();
  std::vector<double> rpos(m);
  for (size_t p = 0; p < m; ++p) rpos[p] = r_slot[sl[p]];
  struct RowBest {
    double v;
    size_t q;
  };
  std::vector<RowBest> rows(m, RowBest{kInf, 0});
  pool.for_range(m - 1, [&](size_t b, size_t e) {
    for (size_t p = b; p < e; ++p) {
      const double* row = st.row(p);
      const double rp = rpos[p];
      RowBest best{kInf, 0};
      for (size_t q = p + 1; q < m; ++q) {
        const double v = q_of(row[sl[q]], mm, rp, rpos[q]);
        if (v < best.v) best = {v, q};
      }
      rows[p] = best;
    }
  });
  PairBest best{kInf, 0, 1, rpos[0], rpos[1]};
  for (size_t p = 0; p + 1 < m; ++p)
    if (rows[p].v < best.q_value) best = {rows[p].v, p, rows[p].q, rpos[p], rpos[rows[p].q]};
  return best;
}

using Cand = PairCand;

// Cells [lo, hi) of a row whose lower bound ((d*mm) - rh) - rhi[s] is at
// most t and whose node stands later in the list than the row's own (own =
// its position + 1): appended as (p, position).
void scan_cells_plain(const double* row, const double* rhi, const uint32_t* pos1, size_t lo, size_t hi, double mm,
                      double rh, double t, uint32_t own, size_t p, std::vector<Cand>& out) {
  for (size_t s = lo; s < hi; ++s)
    if (row[s] * mm - rh - rhi[s] <= t && pos1[s] > own && pos1[s] != p + 1) out.push_back({p, pos1[s] - size_t{1}});
}
__attribute__((target("avx2"))) void scan_cells_avx2(const double* row, const double* rhi, const uint32_t* pos1,
                                                      size_t lo, size_t hi, double mm, double rh, double t,
                                                      uint32_t own, size_t p, std::vector<Cand>& out) {
  const __m256d mm4 = _mm256_set1_pd(mm), rh4 = _mm256_set1_pd(rh), t4 = _mm256_set1_pd(t);
  size_t s = lo;
  for (; s + 4 <= hi; s += 4) {
    const __m256d lb =
        _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(row + s), mm4), rh4), _mm256_loadu_pd(rhi + s));
    int mask = _mm256_movemask_pd(_mm256_cmp_pd(lb, t4, _CMP_LE_OQ));
    while (mask) {
      const size_t c = s + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      mask &= mask - 1;
      if (pos1[c] > own && pos1[c] != p + 1) out.push_back({p, pos1[c] - size_t{1}});
    }
  }
  scan_cells_plain(row, rhi, pos1, s, hi, mm, rh, t, own, p, out);
}

// The pruned search. hi/lo bound (by slot) the row sums that Q uses; `exact`
// makes the exact sums of the given slots available and returns them by
// slot. Gives nothing when pruning is not worth it or not safe (the caller
// then runs the full search).
//
// A threshold t at or above the best Q comes from upper bounds of real
// pairs in the most promising rows; every pair whose lower bound is at most
// t (rows by their smallest distance, then blocks by their smallest
// distance, then cells) is then a candidate, seen from its earlier member,
// and the candidates are evaluated exactly.
//
// Ordered: every pair is seen from both members, Q taking the row's own sum
// first, and the best is the smallest (Q, row, partner) over these ordered
// pairs; row_ties of the result counts the partners of its row at its Q.
template <class Exact>
std::optional<PairBest> pruned_search(const NjStore& st, const double* rhi, const double* rlo, Exact&& exact,
                                      const TreePool& pool, bool ordered = false,
                                      std::vector<TiedRow>* tied = nullptr) {
  const size_t m = st.m(), n = st.n(), nb = st.blocks(), ns = st.supers();
  constexpr size_t B = NjStore::kBlock, G = NjStore::kSuper;
  if (!st.prunable() || m < 24) return std::nullopt;
  const double mm = static_cast<double>(m) - 2.0;
  const size_t* sl = st.slots().data();
  const uint32_t* pos1 = st.pos1().data();
  // The largest upper row sum of each block's live slots, and of all.
  std::vector<double> rmax(nb, -kInf);
  double rall = -kInf;
  for (size_t s = 0; s < n; ++s) {
    if (pos1[s] == 0) continue;
    double& r = rmax[s / B];
    r = std::max(r, rhi[s]);
    rall = std::max(rall, rhi[s]);
  }
  std::vector<double> rsmax(ns, -kInf);
  for (size_t b = 0; b < nb; ++b) rsmax[b / G] = std::max(rsmax[b / G], rmax[b]);
  const bool wide = g_nj_level.get() >= 1;
  // Row bounds from each row's smallest distance, by slot (dead slots
  // +inf), and the most promising rows: the first by (bound, position),
  // kept in order as the rows go by.
  constexpr size_t kSeeds = 8;
  const size_t seeds = std::min<size_t>(m, kSeeds);
  size_t order[kSeeds];
  double order_c[kSeeds];
  size_t have = 0;
  std::vector<double> coarse(n, kInf);
  for (size_t s = 0; s < n; ++s) {
    if (pos1[s] == 0) continue;
    const double c = q_of(st.row_min(s), mm, rhi[s], rall);
    coarse[s] = c;
    const size_t p = pos1[s] - size_t{1};
    auto before = [&](size_t k) { return c < order_c[k] || (c == order_c[k] && p < order[k]); };
    if (have == seeds && !before(seeds - 1)) continue;
    size_t k = have < seeds ? have++ : seeds - 1;
    for (; k > 0 && before(k - 1); --k) {
      order[k] = order[k - 1];
      order_c[k] = order_c[k - 1];
    }
    order[k] = p;
    order_c[k] = c;
  }
  // The threshold: the smallest upper bound over the best block of each of
  // the most promising rows.
  double t = kInf;
  for (size_t k = 0; k < seeds; ++k) {
    const size_t p = order[k], sp = sl[p];
    const BlockLow lowb = wide ? block_bounds_avx2(st.block_min(sp), rmax.data(), nb, mm, rhi[sp], nullptr)
                               : block_bounds_plain(st.block_min(sp), rmax.data(), nb, mm, rhi[sp], nullptr);
    if (!(lowb.value < kInf)) continue;
    const double* row = st.row_of_slot(sp);
    const size_t lo = lowb.block * B, hi = std::min(n, lo + B);
    for (size_t s = lo; s < hi; ++s) {
      if (s == sp || pos1[s] == 0) continue;
      const double v = (ordered || pos1[s] > pos1[sp]) ? q_of(row[s], mm, rlo[sp], rlo[s])
                                                        : q_of(row[s], mm, rlo[s], rlo[sp]);
      if (v < t) t = v;
    }
  }
  if (!(t < kInf)) return std::nullopt;
  // Every pair whose lower bound reaches t. Rows go in slot order, so the
  // per-row bounds are read front to back; a row's pairs stay together.
  constexpr size_t kChunk = 128;
  const size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<Cand>> found(chunks);
  const size_t cap = 4 * m + 256 + m * m / 4;
  pool.for_range(chunks, [&](size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c) {
      std::vector<Cand>& out = found[c];
      for (size_t sp = c * kChunk; sp < std::min(n, (c + 1) * kChunk); ++sp) {
        if (!(coarse[sp] <= t)) continue;
        const size_t p = pos1[sp] - size_t{1};
        const double rh = rhi[sp];
        const double* row = st.row_of_slot(sp);
        const double* bm = st.block_min(sp);
        const double* sm = st.super_min(sp);
        const uint32_t own = ordered ? 0 : pos1[sp];
        // Super-blocks, then their blocks, whose bound reaches t.
        for (size_t g0 = 0; g0 < ns; g0 += 32) {
          const size_t gc = std::min<size_t>(32, ns - g0);
          uint32_t gmask = wide ? bounds_mask_avx2(sm + g0, rsmax.data() + g0, gc, mm, rh, t)
                                : bounds_mask_plain(sm + g0, rsmax.data() + g0, gc, mm, rh, t);
          for (; gmask; gmask &= gmask - 1) {
            const size_t g = g0 + static_cast<size_t>(__builtin_ctz(gmask));
            const size_t b0 = g * G, b1 = std::min(nb, b0 + G);
            uint32_t bmask = wide ? bounds_mask_avx2(bm + b0, rmax.data() + b0, b1 - b0, mm, rh, t)
                                  : bounds_mask_plain(bm + b0, rmax.data() + b0, b1 - b0, mm, rh, t);
            for (; bmask; bmask &= bmask - 1) {
              const size_t b = b0 + static_cast<size_t>(__builtin_ctz(bmask));
              const size_t lo = b * B, hi = std::min(n, lo + B);
              if (wide)
                scan_cells_avx2(row, rhi, pos1, lo, hi, mm, rh, t, own, p, out);
              else
                scan_cells_plain(row, rhi, pos1, lo, hi, mm, rh, t, own, p, out);
            }
          }
        }
        if (out.size() > cap) return;
      }
    }
  });
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  if (total == 0 || total > cap) return std::nullopt;
  // The slots whose exact sums the candidates need (none when the sums are
  // given: the bounds are the sums).
  std::vector<size_t> need;
  if (rhi != rlo) need = candidate_slots(found, sl);
  const double* r = exact(need);
  PairBest best{kInf, 0, 1, 0.0, 0.0};
  for (const auto& f : found)
    for (const Cand& c : f) {
      const size_t sp = sl[c.p], sq = sl[c.q];
      const double v = q_of(st.row_of_slot(sp)[sq], mm, r[sp], r[sq]);
      if (v == best.q_value && c.p == best.p) ++best.row_ties;
      if (v < best.q_value || (v == best.q_value && (c.p < best.p || (c.p == best.p && c.q < best.q)))) {
        const size_t ties = (v == best.q_value && c.p == best.p) ? best.row_ties : 1;
        best = {v, c.p, c.q, r[sp], r[sq], ties};
      }
    }
  if (!(best.q_value < kInf)) return std::nullopt;
  if (tied) {
    // Every row reaching the best Q, by position, with its partner count and
    // first partner.
    tied->clear();
    for (const auto& f : found)
      for (const Cand& c : f) {
        const size_t sp = sl[c.p], sq = sl[c.q];
        if (!(q_of(st.row_of_slot(sp)[sq], mm, r[sp], r[sq]) == best.q_value)) continue;
        if (!tied->empty() && tied->back().p == c.p) {
          ++tied->back().count;
          tied->back().q = std::min(tied->back().q, c.q);
        } else {
          tied->push_back({c.p, 1, c.q});
        }
      }
    std::sort(tied->begin(), tied->end(), [](const TiedRow& x, const TiedRow& y) { return x.p < y.p; });
  }
  return best;
}

}  // namespace

namespace {
void cells_at_most_plain(const double* row, size_t lo, size_t n, double cut, std::vector<uint32_t>& out) {
  for (size_t s = lo; s < n; ++s)
    if (row[s] <= cut) out.push_back(static_cast<uint32_t>(s));
}
__attribute__((target("avx2"))) void cells_at_most_avx2(const double* row, size_t n, double cut,
                                                         std::vector<uint32_t>& out) {
  const __m256d c4 = _mm256_set1_pd(cut);
  size_t s = 0;
  for (; s + 8 <= n; s += 8) {
    const int lo = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(row + s), c4, _CMP_LE_OQ));
    const int hi = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(row + s + 4), c4, _CMP_LE_OQ));
    unsigned mask = static_cast<unsigned>(lo | (hi << 4));
    while (mask) {
      out.push_back(static_cast<uint32_t>(s + static_cast<size_t>(__builtin_ctz(mask))));
      mask &= mask - 1;
    }
  }
  cells_at_most_plain(row, s, n, cut, out);
}
}  // namespace

void cells_at_most(const double* row, size_t n, double cut, std::vector<uint32_t>& out) {
  out.clear();
  if (g_nj_level.get() >= 1)
    cells_at_most_avx2(row, n, cut, out);
  else
    cells_at_most_plain(row, 0, n, cut, out);
}

void NjStore::cells_at_most(size_t s, double cut, std::vector<uint32_t>& out) const {
  const double* row = d_ + s * n_;
  if (!bounds_) {
    kp::tree::detail::cells_at_most(row, n_, cut, out);
    return;
  }
  out.clear();
  thread_local std::vector<uint32_t> part;
  const double* bm = bmin_.data() + s * nb_;
  const double* sm = smin_.data() + s * ns_;
  for (size_t g = 0; g < ns_; ++g) {
    if (!(sm[g] <= cut)) continue;
    for (size_t b = g * kSuper; b < std::min(nb_, (g + 1) * kSuper); ++b) {
      if (!(bm[b] <= cut)) continue;
      const size_t lo = b * kBlock, hi = std::min(n_, lo + kBlock);
      kp::tree::detail::cells_at_most(row + lo, hi - lo, cut, part);
      for (const uint32_t c : part) out.push_back(static_cast<uint32_t>(lo + c));
    }
  }
}

RowReach::RowReach(const NjStore& st, const double* rhi) : rhi_(rhi), rall_(-kInf) {
  constexpr size_t B = NjStore::kBlock, G = NjStore::kSuper;
  const size_t m = st.m(), nb = st.blocks(), ns = st.supers();
  const size_t* sl = st.slots().data();
  rmax_.assign(nb, -kInf);
  rsmax_.assign(ns, -kInf);
  for (size_t p = 0; p < m; ++p) {
    double& r = rmax_[sl[p] / B];
    r = std::max(r, rhi[sl[p]]);
    rall_ = std::max(rall_, rhi[sl[p]]);
  }
  for (size_t b = 0; b < nb; ++b) rsmax_[b / G] = std::max(rsmax_[b / G], rmax_[b]);
}

bool RowReach::reaches(const NjStore& st, size_t p, double mm, double t) const {
  constexpr size_t G = NjStore::kSuper;
  const size_t nb = st.blocks(), ns = st.supers();
  const size_t sp = st.slots()[p];
  const double rh = rhi_[sp];
  const double* bm = st.block_min(sp);
  const double* sm = st.super_min(sp);
  for (size_t g = 0; g < ns; ++g) {
    if (!(q_of(sm[g], mm, rh, rsmax_[g]) <= t)) continue;
    for (size_t b = g * G; b < std::min(nb, (g + 1) * G); ++b)
      if (q_of(bm[b], mm, rh, rmax_[b]) <= t) return true;
  }
  return false;
}

PairBest exact_min_q(const NjStore& st, RowSums& rs, const TreePool& pool) {
  auto exact = [&](const std::vector<size_t>& need) {
    rs.exact_many(st, need, pool);
    return rs.exact_values();
  };
  if (auto r = pruned_search(st, rs.hi(), rs.lo(), exact, pool)) return *r;
  rs.exact_many(st, st.slots(), pool);
  return full_search(st, rs.exact_values(), pool);
}

std::optional<PairBest> ordered_min_q(const NjStore& st, const double* r_by_slot, const TreePool& pool,
                                      std::vector<TiedRow>* tied) {
  auto exact = [&](const std::vector<size_t>&) { return r_by_slot; };
  return pruned_search(st, r_by_slot, r_by_slot, exact, pool, true, tied);
}

PairBest exact_min_q_given(const NjStore& st, const double* r_by_slot, const TreePool& pool) {
  auto exact = [&](const std::vector<size_t>&) { return r_by_slot; };
  if (auto r = pruned_search(st, r_by_slot, r_by_slot, exact, pool)) return *r;
  return full_search(st, r_by_slot, pool);
}

std::vector<size_t> candidate_slots(const std::vector<std::vector<PairCand>>& found, const size_t* slots) {
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<size_t> need;
  need.reserve(2 * total);
  for (const auto& f : found)
    for (const PairCand& c : f) {
      need.push_back(slots[c.p]);
      need.push_back(slots[c.q]);
    }
  std::sort(need.begin(), need.end());
  need.erase(std::unique(need.begin(), need.end()), need.end());
  return need;
}

}  // namespace detail

namespace {

using detail::Choice;
using detail::NjStore;
using detail::PairBest;
using detail::PairSearch;
using detail::RowSums;
using detail::stored_length;

// The NJ loop on D (n x n, symmetric, +0 diagonal), leaves labelled in
// order, with the exact search or the given one. Returns the Newick text
// with its ';'.
std::string nj_full_matrix(SquareMatrix& D, std::vector<std::string>& labels, const TreePool& pool, Route route,
                           PairSearch* search) {
  const size_t n = D.n;
  NjStore st(D, pool, !search || search->uses_bounds());
  std::vector<NjNode> arena;
  arena.reserve(2 * n - 1);
  for (size_t i = 0; i < n; ++i) arena.push_back(NjNode::make_leaf(std::move(labels[i])));
  const bool sums = !search || search->uses_row_sums();
  RowSums rs(sums ? n : 0);
  if (sums && n > 2) rs.compute_all(st, pool);
  std::vector<double> x(n);
  uint64_t t = 0;
  while (st.m() > 2) {
    if (st.layout_due()) {
      if (sums)
        rs.relayout(st.relayout(rs.estimates(), pool));
      else if (const double* keys = search->layout_keys(st))
        st.relayout(keys, pool);
    }
    const size_t m = st.m();
    if (sums) rs.begin_join(st);
    const double mm = static_cast<double>(m) - 2.0;
    size_t p, q;
    double qv, rp, rq;
    if (search) {
      const Choice c = search->search(st, rs, t, pool);
      p = c.a, q = c.b, qv = c.q_value, rp = c.ra, rq = c.rb;
    } else {
      const PairBest best = detail::exact_min_q(st, rs, pool);
      p = best.p, q = best.q, qv = best.q_value, rp = best.rp, rq = best.rq;
    }
    if (route == Route::Alignment) {
      if (!std::isfinite(qv)) fail(ErrKind::Value, "failed to build NJ tree: no valid pair found");
      if (mm <= 0.0) fail(ErrKind::Value, "failed to build NJ tree: invalid denominator");
    }
    const double d = st.at(p, q);
    double vi;
    if (route == Route::Alignment) {
      vi = ((rp - rq) / mm + d) * 0.5;
    } else {
      vi = (rp - rq) / (std::max(mm, 1.0) * 2.0) + d * 0.5;
    }
    const double vj = d - vi;
    const size_t k = arena.size();
    arena.push_back(NjNode::make_join(st.ids()[p], st.ids()[q], stored_length(vi), stored_length(vj)));
    // New distances in the new list order (the survivors, order kept),
    // the two rows read front to back.
    const double* rowp = st.row(p);
    const double* rowq = st.row(q);
    const uint32_t* pos1 = st.pos1().data();
    const size_t lo = std::min(p, q), hi = std::max(p, q);
    for (size_t s = 0; s < st.n(); ++s) {
      if (pos1[s] == 0) continue;
      const size_t u = pos1[s] - size_t{1};
      if (u == p || u == q) continue;
      const double xv = ((rowp[s] + rowq[s]) - d) * 0.5;
      x[u - (u > lo) - (u > hi)] = stored_length(xv);
    }
    if (search) search->joined(st, p, q, x.data(), k);
    if (sums) rs.joined(st, p, q, x.data(), pool);
    st.join(p, q, x.data(), k, pool);
    if (search) search->compacted(st, k, pool);
    ++t;
  }
  const double dab = st.at(0, 1);
  const double h = (std::isfinite(dab) && dab > 0.0) ? dab * 0.5 : 0.0;
  const size_t root = arena.size();
  arena.push_back(NjNode::make_join(st.ids()[0], st.ids()[1], h, h));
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
  check_alignment_shape(n, static_cast<uint64_t>(in.aln.dim(1)), in.sample_ids.size(), in.max_taxa,
                        "NJ in phase-1 is O(N^3)");
  check_unique_sample_ids(in.sample_ids);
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
  check_unique_sample_ids(in.sample_ids);
  SquareMatrix D;
  D.n = n;
  D.v.assign(n * n, 0.0);
  // The symmetrised value of a pair, or false when the pair is refused.
  auto pair_value = [&](int64_t si, int64_t sj, double& x) {
    const double upper = A(si, sj), lower = A(sj, si);
    const bool uf = std::isfinite(upper), lf = std::isfinite(lower);
    if (!uf && !lf) return false;
    x = !lf ? upper : !uf ? lower : (lower + upper) * 0.5;
    if (std::isinf(x)) return false;
    if (x < 0.0) x = 0.0;
    return true;
  };
  // Tiles keep the transposed reads in cache; any refusal sends the walk
  // below to report the first one in row order.
  bool refused = false;
  for (uint64_t i = 0; i < n && !refused; ++i) refused = !std::isfinite(A(static_cast<int64_t>(i), static_cast<int64_t>(i)));
  constexpr uint64_t kTile = 64;
  for (uint64_t i0 = 0; i0 < n && !refused; i0 += kTile)
    for (uint64_t j0 = i0; j0 < n && !refused; j0 += kTile)
      for (uint64_t i = i0; i < std::min(n, i0 + kTile) && !refused; ++i)
        for (uint64_t j = std::max(j0, i + 1); j < std::min(n, j0 + kTile); ++j) {
          double x;
          if (!pair_value(static_cast<int64_t>(i), static_cast<int64_t>(j), x)) {
            refused = true;
            break;
          }
          D.at(i, j) = D.at(j, i) = x;
        }
  for (uint64_t i = 0; i < n && refused; ++i) {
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
