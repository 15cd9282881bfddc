// The packed lower-triangular distance store of the large NJ families
// (lazy-Q and the rapid core) and the read-only searches they share; not
// part of the folder's public offer.
//
// Node ids run 0 .. cap_nodes-1 (the taxa first, then slots for internal
// nodes). The distance of two distinct nodes is stored once, at
// lo + hi*(hi-1)/2 (lo < hi): row k holds d(k, 0..k-1) contiguously, so a
// read of d(i, j) with j < i walks row i and one with j > i strides down a
// column. No diagonal exists; no entry is ever addressed with i = j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "stats/tree/tree.hpp"

namespace kp::tree {

inline constexpr size_t kNoNode = std::numeric_limits<size_t>::max();

// Releases a store block: a mapping of `mapped` bytes, or a malloc block.
struct LowerTriFree {
  size_t mapped = 0;
  void operator()(double* p) const;
};

struct LowerTriDistances {
  // cap_nodes*(cap_nodes-1)/2 values in one allocation, zero until written.
  std::unique_ptr<double[], LowerTriFree> values;
  size_t length{0};
  uint64_t cap_nodes{0};

  static size_t tri(size_t k) { return k * (k - 1) / 2; }
  static size_t index(size_t i, size_t j) { return i < j ? i + tri(j) : j + tri(i); }
  // i != j, both below cap_nodes.
  double at(size_t i, size_t j) const { return values[index(i, j)]; }
  void set(size_t i, size_t j, double v) { values[index(i, j)] = v; }
  const double* row(size_t k) const { return values.get() + tri(k); }
  double* row(size_t k) { return values.get() + tri(k); }
};

// JC69 distances of the alignment's rows in a store of cap_nodes slots (the
// rows of later slots stay 0.0). Errors, before any distance is computed:
// "invalid lower-tri capacity: cap_nodes={} < n_taxa={}" and "distance
// matrix size overflow"; a failed allocation throws std::bad_alloc. Tiles of
// rows are tasks on the pool; any pool gives the same bits as the serial
// build.
LowerTriDistances jc_lower_tri(const ArrayRef<uint8_t, 2>& aln, uint64_t n_taxa, uint64_t min_overlap,
                               uint64_t cap_nodes, const TreePool& pool);
// Row k of the builder: d(k, j) for j < k into out[0..k).
void jc_lower_tri_row(const std::vector<TaxonProfile>& prof, size_t k, uint64_t min_overlap, double* out);

// Row sums over the active list (cap_nodes values, 0 off the list): each
// R[u] adds d(u, v) over the other list members in list order from 0.0.
std::vector<double> lt_row_sums(const std::vector<size_t>& active, const LowerTriDistances& d);
// The same sums, ranges of the list split over the pool (the same bits).
std::vector<double> lt_row_sums(const std::vector<size_t>& active, const LowerTriDistances& d, const TreePool& pool);

// Q(a, b) = d(a, b)*(m-2) - R[a] - R[b], in that order; a is the row.
inline double lt_q(double dab, double mm, double ra, double rb) { return dab * mm - ra - rb; }

struct LtPartner {
  size_t partner;  // kNoNode when the row has no other active node
  double q;
};
// The smallest Q of row i over the other active nodes (list order; an equal
// Q goes to the smaller id; NaN never wins); (kNoNode, +inf) when none.
LtPartner lt_row_best_partner(size_t i, const std::vector<size_t>& active, const LowerTriDistances& d,
                              const double* R, double m);

struct LtPair {
  size_t first, second;
  double q;
};
// (min(i, p), max(i, p), Q) of row i's best partner p; (i, i, +inf) when none.
LtPair lt_row_best_pair(size_t i, const std::vector<size_t>& active, const LowerTriDistances& d, const double* R,
                        double m);

// The exact smallest Q over all pairs of list positions p < q (active holds
// two or more), ids in list order; an equal Q goes to the smaller (first,
// second) in id order; starts from (active[0], active[1], +inf). With a pool
// the rows are split over its workers (the same result).
LtPair lt_min_q_pair(double m, const std::vector<size_t>& active, const LowerTriDistances& d, const double* R,
                     const TreePool& pool);

// The two families on the store: the Newick text with its ';'.
std::string lt_lazyq_nj(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels, uint64_t min_overlap,
                        const TreePool& pool);
std::string rapid_nj_core(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels, uint64_t min_overlap,
                          const TreePool& pool);

}  // namespace kp::tree
