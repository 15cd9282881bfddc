// Lazy-Q neighbour joining on the lower-triangular store: one store row per
// taxon (a join's new node takes over the row of its first member), a
// remembered best partner per row refreshed with the current row sums, a
// hill climb towards mutual best partners, and exact joins on a schedule.
#include <algorithm>
#include <cmath>

#include "stats/tree/lower_tri.hpp"
#include "stats/tree/nj_internal.hpp"

namespace kp::tree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

class LazyQ {
 public:
  // Each taxon starts as its own row, its own arena leaf and active member at position i; pos_
  // inverts active_ so join can remove a row in constant time, and partner_/pq_ start empty so
  // every row needs a first scan.
  LazyQ(LowerTriDistances& d, size_t n) : d_(d), n_(n) {
    active_.resize(n);
    pos_.resize(n);
    flag_.assign(n, 1);
    node_.resize(n);
    for (size_t i = 0; i < n; ++i) active_[i] = pos_[i] = node_[i] = i;
    partner_.assign(n, kNoNode);
    pq_.assign(n, kInf);
  }

  // Labels are moved into the leaves; the arena then holds n leaves, n-2 joins and the root, which
  // is 2n-1 nodes.
  std::string run(std::vector<std::string>& labels, const TreePool& pool) {
    arena_.reserve(2 * n_ - 1);
    for (size_t i = 0; i < n_; ++i) arena_.push_back(NjNode::make_leaf(std::move(labels[i])));
    R_ = lt_row_sums(active_, d_, pool);
    pool.for_range(n_, [&](size_t b, size_t e) {
      // Each scan writes only its own row's partner_ and pq_ entries, so rows can be split across
      // the pool.
      for (size_t x = b; x < e; ++x) scan(x);
    });
    // A refine interval of 0 turns off the scheduled exact searches; the hill climb always gets at
    // least one step.
    const uint64_t refine_every = tree_env_u64("KELPRA_LT_LAZYQ_REFINE_EVERY", 0);
    const uint64_t hill_steps = std::max<uint64_t>(1, tree_env_u64("KELPRA_LT_LAZYQ_HILL_STEPS", 64));
    uint64_t joins = 0;
    while (active_.size() > 2) {
      const double m = static_cast<double>(active_.size());
      const double mm = m - 2.0;
      // Candidate pass: refresh every remembered Q, rescan invalid rows.
      size_t c0 = active_[0], c1 = active_[1];
      // Ties in Q go to the smaller (lo, hi) pair, with the first two active rows as the default
      // candidate.
      double cq = kInf;
      for (const size_t f : active_) {
        const size_t p = partner_[f];
        // A still-valid partner costs only a fresh Q under the current sums; a stale or removed
        // one costs a full row scan.
        if (valid_partner(f, p))
          pq_[f] = lt_q(d_.at(f, p), mm, R_[f], R_[p]);
        else
          scan(f);
        const size_t q = partner_[f];
        if (!valid_partner(f, q)) continue;
        const size_t lo = std::min(f, q), hi = std::max(f, q);
        const double v = pq_[f];
        if (v < cq || (v == cq && (lo < c0 || (lo == c0 && hi < c1)))) {
          cq = v;
          c0 = lo;
          c1 = hi;
        }
      }
      // Hill climb towards a pair of mutual best partners.
      size_t X = c0, Y = c1;
      uint64_t steps = 0;
      // The climb follows X's best partner; once X points at Y, it checks Y's best. For example,
      // with partner[3]=7 and partner[7]=5, the pair (3, 7) moves to X=5, Y=7. It stops on a
      // mutual pair or after hill_steps steps.
      while (X != kNoNode && Y != kNoNode) {
        scan(X);
        const size_t b = partner_[X];
        if (b != Y) {
          Y = b;
        } else {
          scan(Y);
          const size_t a = partner_[Y];
          if (a == X) break;
          X = a;
        }
        if (++steps >= hill_steps) break;
      }
      size_t c, f;
      // A pair left empty, equal or inactive after the climb falls back to the exact global
      // search.
      if (X != kNoNode && Y != kNoNode && X != Y && flag_[X] && flag_[Y]) {
        c = std::min(X, Y);
        f = std::max(X, Y);
      } else {
        const LtPair e = lt_min_q_pair(m, active_, d_, R_.data(), pool);
        c = e.first;
        f = e.second;
      }
      // When refining is on, join 0 and every refine_every-th join take the exact pair, even over
      // a good climb result.
      if (refine_every > 0 && joins % refine_every == 0) {
        const LtPair e = lt_min_q_pair(m, active_, d_, R_.data(), pool);
        c = e.first;
        f = e.second;
      }
      join(c, f, mm);
      upkeep();
      ++joins;
    }
    const size_t a = active_[0], b = active_[1];
    const double dab = d_.at(a, b);
    // The last two nodes share their distance equally, for example 0.3 gives 0.15 each; a negative
    // or non-finite distance gives zero.
    const double h = std::isfinite(dab) ? std::max(dab, 0.0) * 0.5 : 0.0;
    const size_t root = arena_.size();
    arena_.push_back(NjNode::make_join(node_[a], node_[b], h, h));
    std::string out;
    out.reserve(n_ * 24);
    write_newick(out, root, arena_);
    out.push_back(';');
    return out;
  }

 private:
  bool valid_partner(size_t f, size_t p) const { return p != kNoNode && p != f && flag_[p]; }

  void scan(size_t x) {
    const LtPartner r = lt_row_best_partner(x, active_, d_, R_.data(), static_cast<double>(active_.size()));
    partner_[x] = r.partner;
    pq_[x] = r.q;
  }

  void join(size_t c, size_t f, double mm) {
    const double d = c == f ? 0.0 : d_.at(c, f);
    if (mm <= 0.0) fail(ErrKind::Value, "failed to build NJ tree: invalid denominator");
    // For example, R_c=5, R_f=3, mm=2 and d=0.4 give bc=((5-3)/2+0.4)/2=0.7 and bf=-0.3 before
    // stored_length.
    const double bc = ((R_[c] - R_[f]) / mm + d) * 0.5;
    const double bf = d - bc;
    arena_.push_back(NjNode::make_join(node_[c], node_[f], detail::stored_length(bc), detail::stored_length(bf)));
    node_[c] = arena_.size() - 1;
    node_[f] = kNoNode;
    double total = 0.0;
    for (const size_t k : active_) {
      if (k == c || k == f) continue;
      const double dck = d_.at(c, k), dfk = d_.at(f, k);
      const double x = detail::stored_length((dck + dfk - d) * 0.5);
      // Each row sum is adjusted in place: its distances to c and f are removed and its distance
      // to the new node is added, so no full recount is needed.
      R_[k] = ((R_[k] - dck) - dfk) + x;
      d_.set(c, k, x);
      total += x;
    }
    R_[c] = total;
    R_[f] = 0.0;
    flag_[f] = 0;
    // f leaves by a swap-remove: the last active row takes f's position, which changes the scan
    // order of active_.
    const size_t at = pos_[f], last = active_.back();
    active_[at] = last;
    pos_[last] = at;
    active_.pop_back();
    pos_[f] = kNoNode;
    c_ = c;
  }

  // Partners after the join that made row c_: c_ is rescanned, rows whose
  // partner left are rescanned, the others switch to c_ when it beats their
  // partner under the new sums.
  void upkeep() {
    if (active_.size() < 2) return;
    const size_t c = c_;
    const double mm = static_cast<double>(active_.size()) - 2.0;
    scan(c);
    for (const size_t k : active_) {
      if (k == c) continue;
      const size_t p = partner_[k];
      if (!valid_partner(k, p)) {
        scan(k);
        continue;
      }
      const double q_old = lt_q(d_.at(k, p), mm, R_[k], R_[p]);
      const double q_new = lt_q(d_.at(k, c), mm, R_[k], R_[c]);
      // Under equal Q, a row moves to c only if c has the smaller id.
      if (q_old > q_new || (q_old == q_new && c < p)) {
        partner_[k] = c;
        pq_[k] = q_new;
      } else {
        pq_[k] = q_old;
      }
    }
  }

  LowerTriDistances& d_;
  size_t n_;
  size_t c_{0};
  std::vector<size_t> active_, pos_, node_, partner_;
  std::vector<uint8_t> flag_;
  std::vector<double> R_, pq_;
  std::vector<NjNode> arena_;
};

}  // namespace

std::string lt_lazyq_nj(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels, uint64_t min_overlap,
                        const TreePool& pool) {
  const size_t n = labels.size();
  // The capacity is n because each join reuses its first member's row, so no extra slots are
  // needed.
  LowerTriDistances d = jc_lower_tri(aln, n, min_overlap, n, pool);
  LazyQ run(d, n);
  return run.run(labels, pool);
}

}  // namespace kp::tree
