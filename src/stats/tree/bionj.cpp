// BIONJ: neighbour joining whose new distances weight the two joined nodes
// by the variances of their distance estimates, on the same compacted
// full-matrix block as exact NJ (the variances in a second block that is
// compacted alongside).

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/text/text.hpp"
#include "stats/tree/nj_internal.hpp"

namespace kp::tree::detail {

namespace {


struct CoreResult {
  std::string text;
  double length;
};

// V's cells from the distances of the distance mode: each distance floored
// at 1e-12 (1.0 where a pair has too little overlap, as its distance), 0 on
// the diagonal. Rows are written by the workers, which so first touch V.
void distance_variances(const double* d, size_t n, double* V, const TreePool& pool) {
  pool.for_range(n, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const double* di = d + i * n;
      double* v = V + i * n;
      for (size_t j = 0; j < n; ++j) v[j] = std::max(di[j], 1e-12);
      v[i] = 0.0;
    }
  });
}

// D is taken over by the store; V (n x n) shares its slots: row and column
// s belong to the node in slot s, and V is compacted with the store. With
// v_from_d, V is not read: the distance mode's variances are written into
// it from D once the store has its first layout, so that they need no move.
CoreResult bionj_core(SquareMatrix& D, double* V, bool v_from_d, std::vector<std::string> labels,
                      const TreePool& pool) {
  const size_t n = D.n;
  NjStore st(D, pool);
  size_t vn = n;  // V's stride
  std::vector<NjNode> arena;
  arena.reserve(2 * n - 1);
  for (size_t i = 0; i < n; ++i) arena.push_back(NjNode::make_leaf(std::move(labels[i])));
  RowSums rs(n);
  if (n > 2) rs.compute_all(st, pool);
  if (v_from_d) {
    if (n > 2 && st.layout_due()) rs.relayout(st.relayout(rs.estimates(), pool));
    // No slot has died yet: the stride is still n.
    distance_variances(st.row_of_slot(0), n, V, pool);
  }
  // By place in the new list: the terms of lambda's sum, the new distances and
  // the new variances.
  std::vector<double> dv(n), x(n), y(n);
  while (st.m() > 2) {
    if (st.layout_due()) {
      const std::vector<size_t> perm = st.relayout(rs.estimates(), pool);
      permute_square(V, vn, perm, pool);
      vn = perm.size();
      rs.relayout(perm);
    }
    const size_t m = st.m();
    rs.begin_join(st);
    const double mm = static_cast<double>(m) - 2.0;
    const PairBest best = exact_min_q(st, rs, pool);
    if (!std::isfinite(best.q_value)) fail(ErrKind::Value, "failed to build BIONJ tree: no valid pair found");
    if (mm <= 0.0) fail(ErrKind::Value, "failed to build BIONJ tree: invalid denominator");
    const size_t i = best.p, j = best.q;
    const size_t* sl = st.slots().data();
    const size_t si = sl[i], sj = sl[j];
    const double* Di = st.row_of_slot(si);
    const double* Dj = st.row_of_slot(sj);
    const double* Vi = V + si * vn;
    const double* Vj = V + sj * vn;
    const double d = Di[sj];
    const double vij = Vi[sj];
    const double bi = ((best.rp - best.rq) / mm + d) * 0.5;
    const double bj = d - bi;
    const double li = stored_length(bi), lj = stored_length(bj);
    // The rows are read front to back (slot order); only lambda's sum needs the
    // list order, through each survivor's place in the new list.
    const uint32_t* pos1 = st.pos1().data();
    const size_t lo = std::min(i, j), hi = std::max(i, j);
    double lambda = 0.5;
    if (m >= 4) {
      for (size_t s = 0; s < st.n(); ++s) {
        const size_t u = pos1[s] - size_t{1};  // huge for a dead slot
        if (pos1[s] == 0 || u == i || u == j) continue;
        dv[u - (u > lo) - (u > hi)] = Vj[s] - Vi[s];
      }
      double s = 0.0;
      for (size_t w = 0; w + 2 < m; ++w) s += dv[w];
      const double den = 2.0 * mm * std::max(vij, 1e-12);
      lambda = den > 1e-18 ? s / den + 0.5 : 0.5;
      if (!std::isfinite(lambda)) lambda = 0.5;
      lambda = std::min(std::max(lambda, 0.0), 1.0);
    }
    // The new distances and variances in the row sums' pass; the new node's
    // V row replaces row si as it is read.
    double* Vk = V + si * vn;
    rs.joined_making(st, i, j, x.data(), pool, [&](size_t s, size_t w) {
      double xv = lambda * (Di[s] - li) + (1.0 - lambda) * (Dj[s] - lj);
      if (!std::isfinite(xv) || xv < 0.0) xv = (Di[s] + Dj[s] - d) * 0.5;
      double yv = (1.0 - lambda) * Vj[s] + lambda * Vi[s] - lambda * (1.0 - lambda) * vij;
      if (!std::isfinite(yv) || yv < 0.0) yv = (Vi[s] + Vj[s]) * 0.5;
      yv = (std::isfinite(yv) && yv > 1e-12) ? yv : 1e-12;
      y[w] = yv;
      Vk[s] = yv;
      return (std::isfinite(xv) && xv > 0.0) ? xv : 0.0;
    });
    const size_t u = arena.size();
    arena.push_back(NjNode::make_join(st.ids()[i], st.ids()[j], li, lj));
    // The new node's V column, in the store's pass over the survivors' rows.
    st.join(i, j, x.data(), u, pool, V, vn, y.data());
  }
  const double dab = st.at(0, 1);
  const double h = (std::isfinite(dab) && dab >= 0.0) ? dab * 0.5 : 0.0;
  const size_t root = arena.size();
  arena.push_back(NjNode::make_join(st.ids()[0], st.ids()[1], h, h));
  double length = 0.0;
  for (size_t a = n; a < arena.size(); ++a) {
    const double r = arena[a].right_len > 0.0 ? arena[a].right_len : 0.0;
    const double l = arena[a].left_len > 0.0 ? arena[a].left_len : 0.0;
    length += r + l;
  }
  CoreResult out;
  out.text.reserve(n * 24);
  write_newick(out.text, root, arena);
  out.text.push_back(';');
  out.length = length;
  return out;
}

const char* mode_name(unsigned code) { return code == 0 ? "binom" : code == 1 ? "dist" : "jc"; }

// One whole line to standard error in a single write.
void profile_line(const char* head, unsigned code, double length) {
  std::string line = head;
  line += ": var_mode=";
  line += mode_name(code);
  line += ", tree_len=";
  text::append_fixed(line, length, 6);
  line.push_back('\n');
  write_stderr_line(line);
}

unsigned mode_from_setting() {
  const std::optional<std::string> raw = env_value("KELPRA_BIONJ_VAR_MODE");
  if (!raw) return 1;
  const std::string s = text::ascii_lower(std::string(text::trim(*raw)));
  if (s.empty() || s == "jc" || s == "jc69") return 2;
  if (s == "p" || s == "binom" || s == "mismatch") return 0;
  if (s == "d" || s == "dist" || s == "vard" || s == "var-d") return 1;
  if (s == "auto") return 3;
  fail(ErrKind::Value, "invalid KELPRA_BIONJ_VAR_MODE='" + *raw + "' (expected one of: jc, dist, binom, auto)");
}

}  // namespace

std::string bionj_from_alignment(const ArrayRef<uint8_t, 2>& aln, std::vector<std::string> labels,
                                 uint64_t min_overlap, const TreePool& pool, unsigned code) {
  if (labels.size() < 2) fail(ErrKind::Value, "need at least 2 samples to build a tree");
  if (code == 4) code = mode_from_setting();
  const bool profile = tree_env_bool("KELPRA_BIONJ_PROFILE", false);
  if (code == 1) {
    SquareMatrix D = jc_distance_rows(aln, min_overlap, pool);
    std::unique_ptr<double[]> V(new double[D.n * D.n]);
    CoreResult r = bionj_core(D, V.get(), true, std::move(labels), pool);
    if (profile) profile_line("bionj run", code, r.length);
    return std::move(r.text);
  }
  if (code != 3) {
    DistVar dv = jc_distance_variance_rows(aln, min_overlap, code, pool);
    CoreResult r = bionj_core(dv.d, dv.v.v.data(), false, std::move(labels), pool);
    if (profile) profile_line("bionj run", code, r.length);
    return std::move(r.text);
  }
  // One pass over the pairs gives the distances and the JC variances; the
  // distance variances follow from the same distances, so they need no pass.
  DistVar jc_in = jc_distance_variance_rows(aln, min_overlap, 2, pool);
  CoreResult dist;
  {
    SquareMatrix D = jc_in.d;
    std::unique_ptr<double[]> V(new double[D.n * D.n]);
    dist = bionj_core(D, V.get(), true, labels, pool);
  }
  if (profile) profile_line("bionj auto candidate", 1, dist.length);
  CoreResult jc = bionj_core(jc_in.d, jc_in.v.v.data(), false, std::move(labels), pool);
  if (profile) profile_line("bionj auto candidate", 2, jc.length);
  const bool keep_jc = jc.length < dist.length;
  if (profile) profile_line("bionj auto selected", keep_jc ? 2 : 1, keep_jc ? jc.length : dist.length);
  return keep_jc ? std::move(jc.text) : std::move(dist.text);
}

}  // namespace kp::tree::detail
