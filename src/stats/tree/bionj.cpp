// BIONJ: neighbour joining whose new distances weight the two joined nodes
// by the variances of their distance estimates, on the same compacted
// full-matrix block as exact NJ (the variances in a second block that is
// compacted alongside).

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text/text.hpp"
#include "stats/tree/nj_internal.hpp"

namespace kp::tree::detail {

namespace {


struct CoreResult {
  std::string text;
  double length;
};

CoreResult bionj_core(DistVar& dv, std::vector<std::string> labels, const TreePool& pool) {
  const size_t n = dv.d.n;
  NjStore st(dv.d, pool);
  // V shares the store's slots: row and column s belong to the node in slot s.
  double* const V = dv.v.v.data();
  size_t vn = n;  // V's stride
  std::vector<NjNode> arena;
  arena.reserve(2 * n - 1);
  for (size_t i = 0; i < n; ++i) arena.push_back(NjNode::make_leaf(std::move(labels[i])));
  RowSums rs(n);
  if (n > 2) rs.compute_all(st, pool);
  std::vector<double> x(n), y(n);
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
    const double bi = ((best.rp - best.rq) / mm + d) * 0.5;
    const double bj = d - bi;
    const double li = stored_length(bi), lj = stored_length(bj);
    double lambda = 0.5;
    if (m >= 4) {
      double s = 0.0;
      for (size_t k = 0; k < m; ++k)
        if (k != i && k != j) s += Vj[sl[k]] - Vi[sl[k]];
      const double den = 2.0 * mm * std::max(Vi[sj], 1e-12);
      lambda = den > 1e-18 ? s / den + 0.5 : 0.5;
      if (!std::isfinite(lambda)) lambda = 0.5;
      lambda = std::min(std::max(lambda, 0.0), 1.0);
    }
    const double vij = Vi[sj];
    size_t w = 0;
    for (size_t k = 0; k < m; ++k) {
      if (k == i || k == j) continue;
      const size_t sk = sl[k];
      double xv = lambda * (Di[sk] - li) + (1.0 - lambda) * (Dj[sk] - lj);
      if (!std::isfinite(xv) || xv < 0.0) xv = (Di[sk] + Dj[sk] - d) * 0.5;
      x[w] = (std::isfinite(xv) && xv > 0.0) ? xv : 0.0;
      double yv = (1.0 - lambda) * Vj[sk] + lambda * Vi[sk] - lambda * (1.0 - lambda) * vij;
      if (!std::isfinite(yv) || yv < 0.0) yv = (Vi[sk] + Vj[sk]) * 0.5;
      y[w] = (std::isfinite(yv) && yv > 1e-12) ? yv : 1e-12;
      ++w;
    }
    const size_t u = arena.size();
    arena.push_back(NjNode::make_join(st.ids()[i], st.ids()[j], li, lj));
    // The new node takes slot si in V as in the store: its row here, its
    // column in the store's pass over the survivors' rows.
    w = 0;
    for (size_t k = 0; k < m; ++k)
      if (k != i && k != j) V[si * vn + sl[k]] = y[w++];
    rs.joined(st, i, j, x.data(), pool);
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
  if (code != 3) {
    DistVar dv = jc_distance_variance_rows(aln, min_overlap, code, pool);
    CoreResult r = bionj_core(dv, std::move(labels), pool);
    if (profile) profile_line("bionj run", code, r.length);
    return std::move(r.text);
  }
  // One pass over the pairs gives the distances and the JC variances; the
  // distance variances are max(d, 1e-12) of the same distances (1.0 where a
  // pair has too little overlap, as its distance), so they need no pass.
  DistVar jc_in = jc_distance_variance_rows(aln, min_overlap, 2, pool);
  CoreResult dist;
  {
    DistVar dv;
    dv.d = jc_in.d;
    dv.v.n = jc_in.d.n;
    dv.v.v.resize(jc_in.d.v.size());
    const size_t n = jc_in.d.n;
    pool.for_range(n, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        for (size_t j = 0; j < n; ++j) dv.v.v[i * n + j] = i == j ? 0.0 : std::max(jc_in.d.v[i * n + j], 1e-12);
    });
    dist = bionj_core(dv, labels, pool);
  }
  if (profile) profile_line("bionj auto candidate", 1, dist.length);
  CoreResult jc = bionj_core(jc_in, std::move(labels), pool);
  if (profile) profile_line("bionj auto candidate", 2, jc.length);
  const bool keep_jc = jc.length < dist.length;
  if (profile) profile_line("bionj auto selected", keep_jc ? 2 : 1, keep_jc ? jc.length : dist.length);
  return keep_jc ? std::move(jc.text) : std::move(dist.text);
}

}  // namespace kp::tree::detail
