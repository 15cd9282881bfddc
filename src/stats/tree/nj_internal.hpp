// The full-matrix neighbour-joining machinery shared by nj.cpp,
// nj_search.cpp and bionj.cpp (not part of the folder's public offer).
//
// Storage: the n x n distance buffer keeps one slot (row and column) per
// active node. A join's new node takes the slot of its left child, the right
// child's slot dies (its column is set to +inf in every live row), so nothing
// is moved. The active list (node ids in list order, ids ascending) and the
// slot of each list position travel alongside; every sum and tie follows the
// list, never the slots.
//
// The exact search never recomputes every row sum: each join keeps, per
// slot, an incremental estimate of the row sum with a proven error bound,
// and per row the minimum distance of each block of 32 slots. Lower bounds
// on Q from these prune the pairs; the row sums of the few pairs that could
// still be the minimum are then summed exactly in list order, and their Q is
// evaluated with exactly the arithmetic of a full search, so the chosen pair
// and every length are bit for bit those of the full computation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stats/tree/tree.hpp"

namespace kp::tree::detail {

// The two-bit planes of alignment row `row`, OR-ed into h (G or T), l (C
// or T) and o (observed), ceil(sites/64) words each, zeroed by the caller:
// two taxa differ at a site both observe exactly where h or l differs.
void alignment_row_planes(const ArrayRef<uint8_t, 2>& aln, size_t row, uint64_t* h, uint64_t* l, uint64_t* o);

// A branch length as stored: 0 unless finite and positive.
inline double stored_length(double v) { return (v > 0.0 && v < 1.0 / 0.0) ? v : 0.0; }

inline double q_of(double d, double mm, double r_first, double r_second) { return d * mm - r_first - r_second; }

// The active block over a slot buffer (see the header comment).
class NjStore {
 public:
  static constexpr size_t kBlock = 32;
  // Blocks per super-block: a row's super-block minima come first in a
  // search, so most of its block minima are never read.
  static constexpr size_t kSuper = 16;
  // Takes over d (n x n, symmetric, +0 diagonal); leaves 0..n-1 in order.
  // Without `bounds` no block minima are kept and every search is full.
  NjStore(SquareMatrix& d, const TreePool& pool, bool bounds = true);

  size_t n() const { return n_; }
  size_t m() const { return m_; }
  const std::vector<size_t>& ids() const { return ids_; }
  const std::vector<size_t>& slots() const { return slots_; }
  size_t slot_of_id(size_t id) const { return slot_of_id_[id]; }
  const double* row_of_slot(size_t s) const { return d_ + s * n_; }
  const double* row(size_t p) const { return row_of_slot(slots_[p]); }
  double at(size_t p, size_t q) const { return row(p)[slots_[q]]; }
  // List position + 1 of the node in slot s, 0 for a dead slot.
  const std::vector<uint32_t>& pos1() const { return pos1_; }
  const double* block_min(size_t s) const { return bmin_.data() + s * nb_; }
  const double* super_min(size_t s) const { return smin_.data() + s * ns_; }
  size_t supers() const { return ns_; }
  // The smallest distance of the row in slot s to another live node.
  double row_min(size_t s) const { return rowmin_[s]; }
  size_t blocks() const { return nb_; }
  // The cells of the row in slot s at most `cut`, ascending, into `out`
  // (cleared first): blocks whose minimum lies above it are skipped; the
  // row's own cell and dead slots may be among them.
  void cells_at_most(size_t s, double cut, std::vector<uint32_t>& out) const;
  // Whether every Q stays far from overflow, so that bounds can prune.
  bool prunable() const { return prunable_; }

  // Joins list positions a and b into node k whose distances to the
  // survivors (in list order) are x[0..m-2): k takes a's slot and is
  // appended last.
  // With `side`, a second matrix on the same slots (stride side_n) gets the
  // new node's column y (as x) in the same pass over the survivors' rows.
  void join(size_t a, size_t b, const double* x, size_t k, const TreePool& pool, double* side = nullptr,
            size_t side_n = 0, const double* y = nullptr);

  // Slots are reordered now and then: live rows by descending key (row-sum
  // estimates, so that each block's largest row sum is near its others and
  // block bounds are tight), dead slots dropped, the stride becoming m.
  bool layout_due() const { return m_ >= 64 && joins_since_layout_ * 4 >= m_; }
  // Returns the old slot of each new slot (for matrices sharing the slots).
  std::vector<size_t> relayout(const double* key_by_slot, const TreePool& pool);

 private:
  void block_min_row(size_t s);
  void block_min_one(size_t s, size_t b);
  void super_min_one(size_t s, size_t g);

  size_t n_, m_, nb_, ns_, joins_since_layout_;
  double* d_;
  bool prunable_{false}, bounds_{true};
  std::vector<double> bmin_, smin_, rowmin_;
  std::vector<size_t> ids_, slots_, slot_of_id_;
  std::vector<uint32_t> pos1_;
};

// Row sums of the active block: per slot an estimate A with |A - S| <= E
// (S the exact real sum), interval bounds for the sum in list order that a
// full recomputation would give, and that sum itself on demand.
class RowSums {
 public:
  explicit RowSums(size_t n) : a_(n), e_(n), hi_(n), lo_(n), exact_(n), stamp_(n, 0) {}
  // Every row sum exactly (the start of a run).
  void compute_all(const NjStore& st, const TreePool& pool);
  // Bounds for the current join.
  void begin_join(const NjStore& st);
  const double* hi() const { return hi_.data(); }
  const double* lo() const { return lo_.data(); }
  // The sum in list order of the row in slot s, computed once per join.
  double exact(const NjStore& st, size_t s);
  void exact_many(const NjStore& st, const std::vector<size_t>& slots, const TreePool& pool);
  // The exact sums by slot (valid for the slots made exact in this join).
  const double* exact_values() const { return exact_.data(); }
  // Before st.join(p, q, x, ...): the survivors' estimates move with the join.
  void joined(const NjStore& st, size_t p, size_t q, const double* x, const TreePool& pool);
  // The same, with x made in the pass itself (the store's slots in order):
  // make(s, w) gives the new distance to the survivor in slot s, which
  // takes place w in the new list, and may write that survivor's other
  // values; x[w] gets it.
  template <class Make>
  void joined_making(const NjStore& st, size_t p, size_t q, double* x, const TreePool& pool, Make&& make) {
    const size_t lo = std::min(p, q), hi = std::max(p, q);
    const double* ri = st.row(p);
    const double* rj = st.row(q);
    const uint32_t* pos1 = st.pos1().data();
    pool.for_range(st.n(), [&](size_t b0, size_t e0) {
      for (size_t s = b0; s < e0; ++s) {
        if (pos1[s] == 0) continue;
        const size_t u = pos1[s] - size_t{1};
        if (u == p || u == q) continue;
        const size_t w = u - (u > lo) - (u > hi);
        const double xv = make(s, w);
        x[w] = xv;
        step(s, ri[s], rj[s], xv);
      }
    });
    new_node(st.slots()[p], x, st.m());
  }
  // The estimates by slot, and their move after NjStore::relayout.
  const double* estimates() const { return a_.data(); }
  void relayout(const std::vector<size_t>& old_slot_of_new);

 private:
  // One survivor's estimate after the join: its cells of the two joined
  // rows leave, its new distance comes in; the bound grows by each step's
  // rounding.
  void step(size_t s, double di, double dj, double xv) {
    const double t1 = a_[s] - di;
    const double t2 = t1 - dj;
    const double t3 = t2 + xv;
    a_[s] = t3;
    e_[s] += 4.0 * 0x1p-53 * (std::fabs(t1) + std::fabs(t2) + std::fabs(t3)) + 1e-300;
  }
  // The new node (in slot s) with distances x to the m - 2 survivors.
  void new_node(size_t s, const double* x, size_t m);

  std::vector<double> a_, e_, hi_, lo_, exact_;
  std::vector<uint64_t> stamp_;
  uint64_t epoch_{1};
};

// The exact smallest Q = D[p][q]*mm - R[p] - R[q] over list positions
// p < q, first pair (p, then q ascending) on ties; +inf or NaN never wins;
// (inf, 0, 1) when nothing is finite. R[p] and R[q] of the result are the
// exact row sums.
struct PairBest {
  double q_value;
  size_t p, q;
  double rp, rq;
  size_t row_ties{1};
};
PairBest exact_min_q(const NjStore& st, RowSums& rs, const TreePool& pool);
// The same search with given row sums (by slot), used as they are.
PairBest exact_min_q_given(const NjStore& st, const double* r_by_slot, const TreePool& pool);
// A pair that a bounded search could not rule out, by list positions.
struct PairCand {
  size_t p, q;
};
// The slots of the candidates' nodes, ascending and each once: the row sums
// the candidates' exact Q values need.
std::vector<size_t> candidate_slots(const std::vector<std::vector<PairCand>>& found, const size_t* slots);
struct TiedRow {
  size_t p, count, q;
};
// The smallest (Q, row, partner) over ordered pairs of list positions, Q =
// D[row][partner]*mm - R[row] - R[partner] with given row sums (by slot);
// row_ties counts the partners of the best row at the best Q, and `tied`
// (when given) gets every row at the best Q (position, partner count,
// smallest partner position) in position order. Nothing when the bounds cannot prune (the caller then
// searches otherwise).
std::optional<PairBest> ordered_min_q(const NjStore& st, const double* r_by_slot, const TreePool& pool,
                                      std::vector<TiedRow>* tied = nullptr);

// The cells s < n of a row with row[s] <= cut, ascending, into `out`
// (cleared first); four lanes at a time where the processor allows.
void cells_at_most(const double* row, size_t n, double cut, std::vector<uint32_t>& out);

// Per-join block bounds for searches over a subset of the pairs: whether
// any live partner of a row can give a Q at or below t, from the row's
// super-block and block minima and the largest (upper) row sum of each
// block's live slots. Needs the store's bounds.
class RowReach {
 public:
  RowReach(const NjStore& st, const double* rhi);
  double rall() const { return rall_; }
  bool reaches(const NjStore& st, size_t p, double mm, double t) const;

 private:
  std::vector<double> rmax_, rsmax_;
  const double* rhi_;
  double rall_;
};

// Pair searches of the approximate families. `search` gets the block, the
// row sums and the join number t, and gives (left position, right position,
// Q) with the two row sums the join uses; `joined` tells it the positions
// and the new distances (x as for NjStore::join) before the block changes,
// `compacted` that the block is now current.
struct Choice {
  double q_value;
  size_t a, b;  // a: left child
  double ra, rb;
};
class PairSearch {
 public:
  virtual ~PairSearch() = default;
  // Whether the loop keeps RowSums for this search, and block bounds.
  virtual bool uses_row_sums() const { return true; }
  virtual bool uses_bounds() const { return true; }
  virtual Choice search(const NjStore& st, RowSums& rs, uint64_t t, const TreePool& pool) = 0;
  virtual void joined(const NjStore& before, size_t a, size_t b, const double* x, size_t k) {}
  virtual void compacted(const NjStore& after, size_t k, const TreePool& pool) {}
  // Without RowSums: the row sums by slot that order a relayout (nothing:
  // the block keeps its layout).
  virtual const double* layout_keys(const NjStore& st) { return nullptr; }
};

std::unique_ptr<PairSearch> make_top_hits_search(uint64_t k);
struct RapidSettings {
  uint64_t pop_mult{8}, unrefreshed{0}, verify_every{0};
};
std::unique_ptr<PairSearch> make_rapid_search(const RapidSettings& s);

// Rows and columns of an n x n buffer reordered in place so that new slot s
// holds old slot old_slot_of_new[s] (m of them), the stride becoming m.
void permute_square(double* buf, size_t n, const std::vector<size_t>& old_slot_of_new, const TreePool& pool);

// Every row sum exactly, by list position (the start of a run).
void full_row_sums(const NjStore& st, double* r_by_pos, const TreePool& pool);

// BIONJ of an alignment: variance code 0 binom, 1 dist, 2 jc, 3 auto, 4 from
// the setting. The Newick text with its ';'.
std::string bionj_from_alignment(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels,
                                 uint64_t min_overlap, const TreePool& pool, unsigned code);

}  // namespace kp::tree::detail
