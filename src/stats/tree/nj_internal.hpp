// Kernels of the full-matrix neighbour-joining loops shared by nj.cpp,
// nj_search.cpp and bionj.cpp (not part of the folder's public offer).
//
// Storage: the active block is a list of row pointers in active-list order
// whose columns stand in the same order; a join squeezes the pair's columns
// out of every row and appends the new node last (compact_join).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stats/tree/tree.hpp"

namespace kp::tree::detail {

// R[p] = sum over q in list order of rows[p][q] (the +0 diagonal included).
void row_sums(const std::vector<double*>& rows, size_t m, double* R, const TreePool& pool);

// The exact smallest Q = D[p][q]*mm - R[p] - R[q] over positions p < q,
// first pair (p, then q ascending) on ties; +inf or NaN never wins; (inf, 0,
// 1) when nothing is finite.
struct PairBest {
  double q_value;
  size_t p, q;
};
PairBest min_q_search(const std::vector<double*>& M, size_t m, const double* R, double mm, const TreePool& pool);

// Removes positions a and b (a != b) from rows and ids, then appends node k
// whose distances to the survivors (in their order) are x[0..m-2). The
// freed storage row of the lower position holds the new node.
void compact_join(std::vector<double*>& rows, std::vector<size_t>& ids, size_t m, size_t a, size_t b, const double* x,
                  size_t k, const TreePool& pool);

// A branch length as stored: 0 unless finite and positive.
inline double stored_length(double v) { return (v > 0.0 && v < 1.0 / 0.0) ? v : 0.0; }

// Pair searches of the approximate families. A search gets the current
// block (rows, ids, m), the row sums by position and the join number t, and
// gives (left position, right position, Q); after each join `joined` tells
// it the positions and distances of the join (x as for compact_join, before
// the block is compacted) and `compacted` that the block is now current.
struct JoinView {
  const std::vector<double*>& rows;
  const std::vector<size_t>& ids;
  size_t m;
};
struct Choice {
  double q_value;
  size_t a, b;  // a: left child
};
class PairSearch {
 public:
  virtual ~PairSearch() = default;
  // Row sums by position for this join (default: recomputed in full).
  virtual void row_sums_for(const JoinView& v, double* R, const TreePool& pool) { row_sums(v.rows, v.m, R, pool); }
  virtual Choice search(const JoinView& v, const double* R, uint64_t t, const TreePool& pool) = 0;
  virtual void joined(const JoinView& before, size_t a, size_t b, const double* x, size_t k) {}
  virtual void compacted(const JoinView& after, size_t k, const TreePool& pool) {}
};

std::unique_ptr<PairSearch> make_top_hits_search(uint64_t k);
struct RapidSettings {
  uint64_t pop_mult{8}, unrefreshed{0}, verify_every{0};
};
std::unique_ptr<PairSearch> make_rapid_search(const RapidSettings& s);

// BIONJ of an alignment: variance code 0 binom, 1 dist, 2 jc, 3 auto, 4 from
// the setting. The Newick text with its ';'.
std::string bionj_from_alignment(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels,
                                 uint64_t min_overlap, const TreePool& pool, unsigned code);

}  // namespace kp::tree::detail
