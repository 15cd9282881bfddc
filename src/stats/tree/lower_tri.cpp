// The packed lower-triangular distance store: its JC69 builder, row sums and
// the exact searches shared by lazy-Q NJ and the rapid core.
#include "stats/tree/lower_tri.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <new>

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

}  // namespace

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
  const std::vector<TaxonProfile> prof = build_taxon_profiles(aln, pool);
  if (cap_nodes > 1 && cap_nodes - 1 > std::numeric_limits<uint64_t>::max() / cap_nodes)
    fail(ErrKind::Value, "distance matrix size overflow");
  LowerTriDistances d;
  d.cap_nodes = cap_nodes;
  const uint64_t len = cap_nodes < 2 ? 0 : cap_nodes * (cap_nodes - 1) / 2;
  if (len > std::numeric_limits<size_t>::max() / sizeof(double)) throw std::bad_alloc();
  d.length = static_cast<size_t>(len);
  // calloc: large blocks come straight from the kernel as zero pages, so
  // slots no algorithm writes cost no resident memory.
  auto* p = static_cast<double*>(std::calloc(d.length == 0 ? 1 : d.length, sizeof(double)));
  if (p == nullptr) throw std::bad_alloc();
  d.values.reset(p);
  if (d.length * sizeof(double) >= (size_t{64} << 20)) ::madvise(p, d.length * sizeof(double), MADV_HUGEPAGE);
  // Row k holds k distances; rows are independent tasks.
  pool.for_range(n_taxa < 2 ? 0 : n_taxa - 1, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) jc_lower_tri_row(prof, r + 1, min_overlap, d.row(r + 1));
  });
  return d;
}

std::vector<double> lt_row_sums(const std::vector<size_t>& active, const LowerTriDistances& d) {
  std::vector<double> R(d.cap_nodes, 0.0);
  const size_t m = active.size();
  // R[active[p]] takes d to active[0..p) first, then to the later members,
  // each in list order: the first part one row at a time, the second by
  // adding row q's entries into the sums of all earlier members.
  for (size_t p = 0; p < m; ++p) {
    const size_t a = active[p];
    double s = 0.0;
    for (size_t q = 0; q < p; ++q) s += active[q] == a ? 0.0 : d.at(a, active[q]);
    R[a] = s;
  }
  for (size_t q = 1; q < m; ++q) {
    const size_t b = active[q];
    for (size_t p = 0; p < q; ++p) R[active[p]] += active[p] == b ? 0.0 : d.at(active[p], b);
  }
  return R;
}

LtPartner lt_row_best_partner(size_t i, const std::vector<size_t>& active, const LowerTriDistances& d,
                              const double* R, double m) {
  const double mm = m - 2.0;
  const double ri = R[i];
  const double* rowi = d.row(i);
  const double* v = d.values.get();
  size_t bj = kNoNode;
  double bq = kInf;
  for (const size_t j : active) {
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
