// JC likelihoods of an ML tree: the per-site pruning walk in f64, the cache
// of 32-bit partials, the incremental re-evaluation of a changed path and
// the outer (above-the-node) pass.
//
// Transition of an edge with decay e = exp(-4t/3) applied to v:
//   out_i = (0.25 - 0.25e) * (v_A + v_C + v_G + v_T) + e * v_i
// Each internal node's product of its two children's transitions is divided
// by its largest entry and the logarithm of that entry is carried as the
// node's scale (the lane logarithm of lanes.hpp, four sites at a time, the
// same value in every walk). Decays are computed once per node and distinct rate (exp is
// deterministic, so the values are those of a per-site computation).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "stats/mltree/lanes.hpp"
#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr size_t kNone = std::numeric_limits<size_t>::max();

[[noreturn]] void value_error(const char* msg) { fail(ErrKind::Value, msg); }

// Leaf vectors by byte (lower-case letters read as upper case).
struct LeafTable {
  double v[256][4];
  LeafTable() {
    for (auto& row : v) row[0] = row[1] = row[2] = row[3] = 1.0;
    auto set = [&](char c, int a, int cc, int g, int t) {
      for (unsigned char b : {static_cast<unsigned char>(c), static_cast<unsigned char>(c - 'A' + 'a')}) {
        v[b][0] = a, v[b][1] = cc, v[b][2] = g, v[b][3] = t;
      }
    };
    set('A', 1, 0, 0, 0), set('C', 0, 1, 0, 0), set('G', 0, 0, 1, 0), set('T', 0, 0, 0, 1), set('U', 0, 0, 0, 1);
    set('M', 1, 1, 0, 0), set('R', 1, 0, 1, 0), set('W', 1, 0, 0, 1), set('S', 0, 1, 1, 0), set('Y', 0, 1, 0, 1);
    set('K', 0, 0, 1, 1), set('B', 0, 1, 1, 1), set('D', 1, 0, 1, 1), set('H', 1, 1, 0, 1), set('V', 1, 1, 1, 0);
  }
};
const LeafTable kLeaf;

inline double edge_decay(double branch_length, double rate) {
  double t = branch_length * rate;
  if (!std::isfinite(t))
    t = 1e-8;
  else
    t = std::min(std::max(t, 1e-8), 10.0);
  return std::exp(-4.0 * t / 3.0);
}

// out = transition(e) applied to v.
template <class V>
inline void transition(double e, const V* v, double* out) {
  const double f = 0.25 - 0.25 * e;
  const double s = static_cast<double>(v[0]) + static_cast<double>(v[1]) + static_cast<double>(v[2]) +
                   static_cast<double>(v[3]);
  const double fs = f * s;
  for (int i = 0; i < 4; ++i) out[i] = fs + e * static_cast<double>(v[i]);
}

// Largest entry, NaN entries ignored (-inf when all are NaN).
inline double max_entry(const double* p) {
  double m = kNegInf;
  for (int i = 0; i < 4; ++i)
    if (p[i] > m) m = p[i];
  return m;
}

inline bool degenerate(double m) { return !(std::isfinite(m) && m > 0.0); }

// The product of two children's transitions into p; false when degenerate,
// else p normalised and ln of its largest entry in `log_m`.
template <class VL, class VR>
inline bool combine(double el, const VL* vl, double er, const VR* vr, double* p, double& log_m) {
  double tl[4], tr[4];
  transition(el, vl, tl);
  transition(er, vr, tr);
  for (int i = 0; i < 4; ++i) p[i] = tl[i] * tr[i];
  const double m = max_entry(p);
  if (degenerate(m)) return false;
  for (int i = 0; i < 4; ++i) p[i] = p[i] / m;
  double x[lanes::kLanes] = {m, m, m, m}, y[lanes::kLanes];
  lanes::kernels().ln4(x, y);
  log_m = y[0];
  return true;
}

template <class V>
inline double root_value(double scale, const V* v) {
  const double s = static_cast<double>(v[0]) + static_cast<double>(v[1]) + static_cast<double>(v[2]) +
                   static_cast<double>(v[3]);
  if (!(std::isfinite(s) && s > 0.0)) return kNegInf;
  return scale + std::log(0.25 * s);
}

// The tree flattened in child-before-parent order for the site loops.
struct Flat {
  std::vector<size_t> order;                  // postorder node ids
  std::vector<size_t> left, right;            // by node id (kNone for leaves)
  std::vector<const uint8_t*> row;            // by node id: the leaf's alignment row
  size_t count{0};
};

// Validates the leaves as the first site's walk would (missing index first,
// then range, in walk order) and flattens the tree.
Flat flatten(const MlTree& tree, const Alignment& aln, const char* missing_msg, const char* range_msg,
             bool check_leaves) {
  Flat f;
  f.order = postorder_nodes(tree);
  f.count = tree.nodes.size();
  f.left.assign(f.count, kNone);
  f.right.assign(f.count, kNone);
  f.row.assign(f.count, nullptr);
  const uint64_t rows = static_cast<uint64_t>(aln.dim(0));
  for (size_t v : f.order) {
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      f.left[v] = *nd.left;
      f.right[v] = *nd.right;
      continue;
    }
    if (!check_leaves) continue;
    if (!nd.sample_index) value_error(missing_msg);
    if (*nd.sample_index >= rows) value_error(range_msg);
    f.row[v] = aln.data + static_cast<int64_t>(*nd.sample_index) * aln.strides[0];
  }
  return f;
}

// Decays of every node's edge at the distinct rates of a list of per-site
// rates: table(k) holds count values for class k, class_of[j] the class of
// entry j. Without rates there is one class (rate 1).
struct DecayTables {
  std::vector<double> rates;      // by class
  std::vector<double> e;          // class-major, count per class
  std::vector<uint32_t> class_of; // by list entry; empty: class 0 everywhere
  size_t count{0};
  const double* table(size_t k) const { return e.data() + k * count; }
  size_t cls(size_t j) const { return class_of.empty() ? 0 : class_of[j]; }
};

constexpr size_t kMaxRateClasses = 64;

// Per-entry rates in `r` (already resolved); nullopt-like fallback: when
// there are more distinct values than kMaxRateClasses, `class_of` is left
// empty and `rates` empty (callers compute decays per site).
DecayTables decay_tables(const MlTree& tree, const std::vector<double>* r) {
  DecayTables d;
  d.count = tree.nodes.size();
  if (!r) {
    d.rates = {1.0};
  } else {
    std::vector<uint64_t> bits(r->size());
    for (size_t j = 0; j < r->size(); ++j) std::memcpy(&bits[j], &(*r)[j], sizeof(double));
    std::vector<uint64_t> uniq = bits;
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    if (uniq.size() > kMaxRateClasses) return d;
    d.class_of.resize(r->size());
    for (size_t j = 0; j < r->size(); ++j)
      d.class_of[j] = static_cast<uint32_t>(std::lower_bound(uniq.begin(), uniq.end(), bits[j]) - uniq.begin());
    for (uint64_t b : uniq) {
      double x;
      std::memcpy(&x, &b, sizeof(double));
      d.rates.push_back(x);
    }
    if (d.rates.empty()) d.rates = {1.0};
  }
  d.e.resize(d.rates.size() * d.count);
  for (size_t k = 0; k < d.rates.size(); ++k)
    for (size_t v = 0; v < d.count; ++v) d.e[k * d.count + v] = edge_decay(tree.nodes[v].branch_length, d.rates[k]);
  return d;
}

bool has_tables(const DecayTables& d) { return !d.rates.empty(); }

void fill_decays(const MlTree& tree, double rate, std::vector<double>& e) {
  e.resize(tree.nodes.size());
  for (size_t v = 0; v < tree.nodes.size(); ++v) e[v] = edge_decay(tree.nodes[v].branch_length, rate);
}

// Decays of the four lanes of a block: per-lane tables of every node.
// Lanes past nb repeat the last real site (finite values, results dropped).
struct LaneSites {
  const double* dec[lanes::kLanes];
  int64_t col[lanes::kLanes];
  size_t nb;
};

// The root's value of lane b of a state-major block.
inline double root_lane(double scale, const double* v, size_t b) {
  const double s = ((v[b] + v[4 + b]) + v[8 + b]) + v[12 + b];
  if (!(std::isfinite(s) && s > 0.0)) return kNegInf;
  return scale + std::log(0.25 * s);
}

inline void leaf_lanes(const uint8_t* row, const int64_t* col, double* o) {
  for (size_t b = 0; b < lanes::kLanes; ++b) {
    const double* leaf = kLeaf.v[row[col[b]]];
    o[b] = leaf[0], o[4 + b] = leaf[1], o[8 + b] = leaf[2], o[12 + b] = leaf[3];
  }
}

// Four sites walked together in f64, node by node (vec: 16 per node). The
// scale of each lane is the running sum of ln m in walk order.
void block_walk(const lanes::Kernels& K, const Flat& f, const LaneSites& ls, double* vec, double* values) {
  constexpr size_t W = 4 * lanes::kLanes;
  double scale[lanes::kLanes] = {};
  bool dead[lanes::kLanes] = {};
  double el[lanes::kLanes], er[lanes::kLanes], m[lanes::kLanes], lm[lanes::kLanes];
  for (size_t v : f.order) {
    double* o = vec + v * W;
    const size_t l = f.left[v];
    if (l == kNone) {
      leaf_lanes(f.row[v], ls.col, o);
      continue;
    }
    const size_t r = f.right[v];
    for (size_t b = 0; b < lanes::kLanes; ++b) el[b] = ls.dec[b][l], er[b] = ls.dec[b][r];
    K.combine(el, vec + l * W, er, vec + r * W, o, m);
    K.ln4(m, lm);
    for (size_t b = 0; b < ls.nb; ++b) {
      if (degenerate(m[b]))
        dead[b] = true;
      else
        scale[b] += lm[b];
    }
  }
  const double* root = vec + f.order.back() * W;
  for (size_t b = 0; b < ls.nb; ++b) values[b] = dead[b] ? kNegInf : root_lane(scale[b], root, b);
}

// Runs f(begin, end) over [0, n): serially when `parallel` is false,
// otherwise in the call's pool or, without one, the process-wide pool.
template <class F>
void site_loop(const TreePool& pool, size_t n, bool parallel, size_t grain, F&& f) {
  if (n == 0) return;
  if (!parallel) {
    f(size_t{0}, n);
    return;
  }
  auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  };
  if (pool.par)
    pool.par->run(body);
  else
    Parallel(0).run(body);
}

// Sum in order; -inf when any value is not finite.
double ordered_total(const std::vector<double>& values) {
  double total = 0.0;
  for (double x : values) {
    if (!std::isfinite(x)) return kNegInf;
    total += x;
  }
  return total;
}

}  // namespace

double site_rate(const std::vector<double>* rates, size_t site) {
  if (!rates || site >= rates->size()) return 1.0;
  const double r = (*rates)[site];
  return (std::isfinite(r) && r > 0.0) ? r : 1.0;
}

double ml_site_loglik(const MlTree& tree, const Alignment& aln, std::span<const size_t> order, size_t site,
                      double rate, std::vector<double>& scratch) {
  if (site >= static_cast<uint64_t>(aln.dim(1))) value_error("site index out of range in ML likelihood");
  const size_t count = tree.nodes.size();
  scratch.resize(4 * count);
  const uint64_t rows = static_cast<uint64_t>(aln.dim(0));
  const int64_t col = static_cast<int64_t>(site) * aln.strides[1];
  double scale = 0.0;
  for (size_t v : order) {
    KP_CHECK(v < count, "ML node order outside the arena");
    const MlNode& nd = tree.nodes[v];
    double* out = scratch.data() + 4 * v;
    if (!nd.internal()) {
      if (!nd.sample_index) value_error("ML leaf node missing sample index");
      if (*nd.sample_index >= rows) value_error("ML leaf sample index out of range");
      const double* leaf = kLeaf.v[aln.data[static_cast<int64_t>(*nd.sample_index) * aln.strides[0] + col]];
      std::memcpy(out, leaf, 4 * sizeof(double));
      continue;
    }
    const size_t l = *nd.left, r = *nd.right;
    const double el = edge_decay(tree.nodes[l].branch_length, rate);
    const double er = edge_decay(tree.nodes[r].branch_length, rate);
    double log_m;
    if (!combine(el, scratch.data() + 4 * l, er, scratch.data() + 4 * r, out, log_m)) return kNegInf;
    scale += log_m;
  }
  if (order.empty()) return kNegInf;
  return root_value(scale, scratch.data() + 4 * order.back());
}

double ml_loglik(const MlTree& tree, const Alignment& aln, std::span<const size_t> sites, const TreePool& pool,
                 const std::vector<double>* rates) {
  const std::vector<size_t> order = postorder_nodes(tree);
  const size_t ns = sites.size();
  if (ns == 0) return 0.0;
  const uint64_t m = static_cast<uint64_t>(aln.dim(1));
  // Errors as the walk meets them: the first site's range, then the leaves
  // (no site is degenerate before a leaf is read: every leaf vector and
  // decay is positive), then the other sites in order.
  if (sites[0] >= m) value_error("site index out of range in ML likelihood");
  const Flat f = flatten(tree, aln, "ML leaf node missing sample index", "ML leaf sample index out of range", true);
  for (size_t s : sites)
    if (s >= m) value_error("site index out of range in ML likelihood");
  std::vector<double> site_rates(ns);
  for (size_t j = 0; j < ns; ++j) site_rates[j] = site_rate(rates, sites[j]);
  const DecayTables dt = decay_tables(tree, rates ? &site_rates : nullptr);
  const uint64_t par_min = tree::tree_env_u64("KELPRA_ML_LOGLIK_PAR_MIN_SITES", 16384);
  std::vector<double> values(ns);
  const lanes::Kernels& K = lanes::kernels();
  site_loop(pool, ns, ns >= par_min, 64, [&](size_t b0, size_t e0) {
    std::vector<double> vec(4 * lanes::kLanes * f.count);
    std::vector<std::vector<double>> own(has_tables(dt) ? 0 : lanes::kLanes);
    for (size_t j0 = b0; j0 < e0; j0 += lanes::kLanes) {
      LaneSites ls{};
      ls.nb = std::min(lanes::kLanes, e0 - j0);
      for (size_t b = 0; b < lanes::kLanes; ++b) {
        const size_t j = j0 + std::min(b, ls.nb - 1);
        if (has_tables(dt)) {
          ls.dec[b] = dt.table(dt.cls(j));
        } else if (b < ls.nb) {
          fill_decays(tree, site_rates[j], own[b]);
          ls.dec[b] = own[b].data();
        } else {
          ls.dec[b] = ls.dec[ls.nb - 1];
        }
        ls.col[b] = static_cast<int64_t>(sites[j]) * aln.strides[1];
      }
      block_walk(K, f, ls, vec.data(), values.data() + j0);
    }
  });
  return ordered_total(values);
}

JcSiteCache ml_build_cache(const MlTree& tree, const Alignment& aln, std::vector<size_t> sites, const TreePool& pool,
                           const std::vector<double>* rates) {
  return ml_build_cache(tree, aln, std::move(sites), pool, rates, JcSiteCache{});
}

JcSiteCache ml_build_cache(const MlTree& tree, const Alignment& aln, std::vector<size_t> sites, const TreePool& pool,
                           const std::vector<double>* rates, JcSiteCache&& reuse) {
  if (tree.nodes.empty()) value_error("empty tree in JC site cache");
  const std::vector<size_t> order = postorder_nodes(tree);
  const uint64_t m = static_cast<uint64_t>(aln.dim(1));
  for (size_t s : sites) {
    if (s >= m) value_error("site index out of range when building JC cache");
    if (rates && s >= rates->size()) value_error("site index out of range for CAT-lite site rates");
  }
  JcSiteCache c;
  c.partials = std::move(reuse.partials);
  c.scales = std::move(reuse.scales);
  const size_t ns = sites.size();
  c.node_count = tree.nodes.size();
  c.sites = std::move(sites);
  c.rates.resize(ns);
  for (size_t j = 0; j < ns; ++j) c.rates[j] = site_rate(rates, c.sites[j]);
  c.partials.resize(ns * c.node_count * 4);
  c.scales.resize(ns * c.node_count);
  if (ns == 0) {
    c.total = 0.0;
    return c;
  }
  const Flat f = flatten(tree, aln, "ML leaf node missing sample index in JC cache",
                         "ML leaf sample index out of range in JC cache", true);
  const DecayTables dt = decay_tables(tree, rates ? &c.rates : nullptr);
  const uint64_t par_min = tree::tree_env_u64("KELPRA_ML_CACHE_PAR_MIN_SITES", 128);
  std::vector<double> values(ns);
  const size_t count = c.node_count;
  const lanes::Kernels& K = lanes::kernels();
  constexpr size_t W = 4 * lanes::kLanes;
  site_loop(pool, ns, ns >= par_min, 16, [&](size_t b0, size_t e0) {
    // vec and sc hold the stored (32-bit) values widened, the inputs of
    // each parent.
    // Per-thread buffers kept between calls: every entry a site reads was
    // written earlier in its walk.
    thread_local std::vector<double> vec_buf, sc_buf;
    if (vec_buf.size() < W * count) vec_buf.resize(W * count), sc_buf.resize(lanes::kLanes * count);
    const std::span<double> vec(vec_buf.data(), W * count), sc(sc_buf.data(), lanes::kLanes * count);
    std::vector<std::vector<double>> own(has_tables(dt) ? 0 : lanes::kLanes);
    double el[lanes::kLanes], er[lanes::kLanes], m[lanes::kLanes], lm[lanes::kLanes];
    for (size_t j0 = b0; j0 < e0; j0 += lanes::kLanes) {
      LaneSites ls{};
      ls.nb = std::min(lanes::kLanes, e0 - j0);
      float* P[lanes::kLanes];
      float* S[lanes::kLanes];
      for (size_t b = 0; b < lanes::kLanes; ++b) {
        const size_t j = j0 + std::min(b, ls.nb - 1);
        if (has_tables(dt)) {
          ls.dec[b] = dt.table(dt.cls(j));
        } else if (b < ls.nb) {
          fill_decays(tree, c.rates[j], own[b]);
          ls.dec[b] = own[b].data();
        } else {
          ls.dec[b] = ls.dec[ls.nb - 1];
        }
        ls.col[b] = static_cast<int64_t>(c.sites[j]) * aln.strides[1];
        P[b] = c.partials.data() + j * 4;  // node v at + v * ns * 4
        S[b] = c.scales.data() + j;        // node v at + v * ns
      }
      bool dead[lanes::kLanes] = {};
      for (size_t v : f.order) {
        double* o = vec.data() + v * W;
        double* so = sc.data() + v * lanes::kLanes;
        float* dst[lanes::kLanes];
        for (size_t b = 0; b < lanes::kLanes; ++b) dst[b] = P[b] + 4 * v * ns;
        const size_t l = f.left[v];
        if (l == kNone) {
          leaf_lanes(f.row[v], ls.col, o);
          K.store_f32(o, dst, ls.nb);
          for (size_t b = 0; b < lanes::kLanes; ++b) so[b] = 0.0;
          for (size_t b = 0; b < ls.nb; ++b) S[b][v * ns] = 0.0f;
          continue;
        }
        const size_t r = f.right[v];
        for (size_t b = 0; b < lanes::kLanes; ++b) el[b] = ls.dec[b][l], er[b] = ls.dec[b][r];
        K.combine(el, vec.data() + l * W, er, vec.data() + r * W, o, m);
        K.store_f32(o, dst, ls.nb);
        K.ln4(m, lm);
        const double* sl = sc.data() + l * lanes::kLanes;
        const double* sr = sc.data() + r * lanes::kLanes;
        for (size_t b = 0; b < lanes::kLanes; ++b) {
          if (degenerate(m[b])) {
            dead[b] = true;
            so[b] = 0.0;
            continue;
          }
          const float x = static_cast<float>(lm[b] + sl[b] + sr[b]);
          so[b] = static_cast<double>(x);
          if (b < ls.nb) S[b][v * ns] = x;
        }
      }
      const size_t root = f.order.back();
      for (size_t b = 0; b < ls.nb; ++b)
        values[j0 + b] = dead[b] ? kNegInf : root_lane(sc[root * lanes::kLanes + b], vec.data() + root * W, b);
    }
  });
  c.total = ordered_total(values);
  return c;
}

bool ml_cache_refresh(const MlTree& tree, JcSiteCache& c, std::span<const size_t> nodes, const TreePool& pool) {
  const size_t ns = c.sites.size();
  const size_t count = c.node_count;
  KP_CHECK(tree.nodes.size() == count, "cache built for another tree");
  KP_CHECK(tree.root < count, "ML tree root out of range");
  for (size_t v : nodes) KP_CHECK(v < count && tree.nodes[v].internal(), "refreshed node is not internal");
  if (ns == 0 || nodes.empty()) return true;
  const uint64_t par_min = tree::tree_env_u64("KELPRA_ML_CACHE_PAR_MIN_SITES", 128);
  const lanes::Kernels& K = lanes::kernels();
  constexpr size_t L = lanes::kLanes, W = 4 * lanes::kLanes;
  const size_t na = nodes.size();
  std::vector<size_t> left(na), right(na);
  std::vector<double> bl_l(na), bl_r(na);
  for (size_t k = 0; k < na; ++k) {
    const MlNode& nd = tree.nodes[nodes[k]];
    left[k] = *nd.left, right[k] = *nd.right;
    bl_l[k] = tree.nodes[left[k]].branch_length, bl_r[k] = tree.nodes[right[k]].branch_length;
  }
  std::vector<char> dead_block((ns + L - 1) / L, 0);
  // Each node is recomputed from the stored (32-bit) values of its children,
  // as the build computes it, so the cache ends as a fresh build would.
  site_loop(pool, ns, ns >= par_min, 16, [&](size_t b0, size_t e0) {
    std::vector<double> el(na * L), er(na * L);
    double lane_rate[L];
    for (size_t b = 0; b < L; ++b) lane_rate[b] = std::numeric_limits<double>::quiet_NaN();
    double tl[W], tr[W], o[W], m[L], lm[L];
    for (size_t j0 = b0; j0 < e0; j0 += L) {
      const size_t nb = std::min(L, e0 - j0);
      float* P[L];
      float* S[L];
      for (size_t b = 0; b < L; ++b) {
        const size_t j = j0 + std::min(b, nb - 1);
        P[b] = c.partials.data() + j * 4;
        S[b] = c.scales.data() + j;
        const double rate = c.rates[j];
        if (!(rate == lane_rate[b])) {
          for (size_t k = 0; k < na; ++k) {
            el[k * L + b] = edge_decay(bl_l[k], rate);
            er[k * L + b] = edge_decay(bl_r[k], rate);
          }
          lane_rate[b] = rate;
        }
      }
      bool dead = false;
      for (size_t k = 0; k < na; ++k) {
        const size_t l = left[k], r = right[k], v = nodes[k];
        const float* src[L];
        float* dst[L];
        double sl[L], sr[L];
        for (size_t b = 0; b < L; ++b) src[b] = P[b] + 4 * l * ns, sl[b] = static_cast<double>(S[b][l * ns]);
        K.load_f32(src, tl);
        for (size_t b = 0; b < L; ++b) src[b] = P[b] + 4 * r * ns, sr[b] = static_cast<double>(S[b][r * ns]);
        K.load_f32(src, tr);
        K.combine(el.data() + k * L, tl, er.data() + k * L, tr, o, m);
        for (size_t b = 0; b < L; ++b) dst[b] = P[b] + 4 * v * ns;
        K.store_f32(o, dst, nb);
        K.ln4(m, lm);
        for (size_t b = 0; b < nb; ++b) {
          if (degenerate(m[b])) {
            dead = true;
            S[b][v * ns] = 0.0f;
            continue;
          }
          S[b][v * ns] = static_cast<float>(lm[b] + sl[b] + sr[b]);
        }
      }
      if (dead) dead_block[j0 / L] = 1;
    }
  });
  for (char d : dead_block)
    if (d) return false;
  std::vector<double> values(ns);
  const size_t root = tree.root;
  for (size_t j = 0; j < ns; ++j) {
    const float* rv = c.partial(j, root);
    double v[W];
    for (int i = 0; i < 4; ++i) v[4 * i] = static_cast<double>(rv[i]);
    values[j] = root_lane(static_cast<double>(c.scale(j, root)), v, 0);
  }
  c.total = ordered_total(values);
  return true;
}

double ml_cache_eval(const MlTree& tree, const JcSiteCache& cache, std::span<const size_t> affected, SlotMap& slots,
                     CacheEvalScratch& scratch, const TreePool& pool) {
  if (affected.empty()) return cache.total;
  const size_t na = affected.size();
  const size_t ns = cache.sites.size();
  const size_t count = cache.node_count;
  KP_CHECK(slots.size() >= tree.nodes.size(), "slot map smaller than the tree");
  KP_CHECK(tree.nodes.size() == count, "cache built for another tree");
  struct Restore {
    SlotMap& s;
    std::span<const size_t> a;
    ~Restore() {
      for (size_t v : a)
        if (v < s.size()) s[v] = kNoSlot;
    }
  } restore{slots, affected};
  // Per affected node: its children as slots (affected) or cache nodes.
  struct Step {
    size_t l, r;          // child node ids
    size_t sl, sr;        // child slots, kNoSlot when read from the cache
    double bl_l, bl_r;    // child branch lengths
  };
  std::vector<Step> steps(na);
  for (size_t k = 0; k < na; ++k) {
    const size_t v = affected[k];
    KP_CHECK(v < count, "affected node outside the arena");
    const MlNode& nd = tree.nodes[v];
    if (ns > 0 && !nd.internal()) value_error("affected node is not internal in cache eval");
    if (!nd.internal()) continue;
    Step& st = steps[k];
    st.l = *nd.left, st.r = *nd.right;
    st.sl = slots[st.l], st.sr = slots[st.r];
    st.bl_l = tree.nodes[st.l].branch_length, st.bl_r = tree.nodes[st.r].branch_length;
    slots[v] = k;
  }
  if (ns == 0) return 0.0;
  const size_t root = tree.root;
  KP_CHECK(root < count, "ML tree root out of range");
  const size_t root_slot = slots[root];
  scratch.site.resize(ns);

  const lanes::Kernels& K = lanes::kernels();
  constexpr size_t L = lanes::kLanes, W = 4 * lanes::kLanes;
  // Positions [b0, e0) with buffers vec (16 per affected node) and sc (four
  // each): each affected node is recomputed for four positions at a time.
  auto block = [&](size_t b0, size_t e0, double* vec, double* sc) {
    std::vector<double> el(na * L), er(na * L);
    double lane_rate[L];
    for (size_t b = 0; b < L; ++b) lane_rate[b] = std::numeric_limits<double>::quiet_NaN();
    double tl[W], tr[W], m[L], lm[L];
    for (size_t j0 = b0; j0 < e0; j0 += L) {
      const size_t nb = std::min(L, e0 - j0);
      const float* P[L];
      const float* S[L];
      for (size_t b = 0; b < L; ++b) {
        const size_t j = j0 + std::min(b, nb - 1);
        P[b] = cache.partials.data() + j * 4;  // node v at + v * ns * 4
        S[b] = cache.scales.data() + j;        // node v at + v * ns
        const double rate = cache.rates[j];
        if (!(rate == lane_rate[b])) {
          for (size_t k = 0; k < na; ++k) {
            el[k * L + b] = edge_decay(steps[k].bl_l, rate);
            er[k * L + b] = edge_decay(steps[k].bl_r, rate);
          }
          lane_rate[b] = rate;
        }
      }
      // The cache lines of the positions four blocks ahead (one line of
      // partials per node and block; scales every fourth block).
      if (j0 + 5 * L <= e0) {
        const size_t j = j0 + 4 * L;
        const float* Pn = cache.partials.data() + j * 4;
        const float* Sn = cache.scales.data() + j;
        const bool scales_too = (j0 / L) % 4 == 0;
        for (size_t k = 0; k < na; ++k) {
          if (steps[k].sl == kNoSlot) {
            __builtin_prefetch(Pn + 4 * steps[k].l * ns);
            if (scales_too) __builtin_prefetch(Sn + steps[k].l * ns);
          }
          if (steps[k].sr == kNoSlot) {
            __builtin_prefetch(Pn + 4 * steps[k].r * ns);
            if (scales_too) __builtin_prefetch(Sn + steps[k].r * ns);
          }
        }
      }
      bool dead[L] = {};
      for (size_t k = 0; k < na; ++k) {
        const Step& st = steps[k];
        const double *vl, *vr;
        double s_l[L], s_r[L];
        if (st.sl == kNoSlot) {
          const float* src[L];
          for (size_t b = 0; b < L; ++b) src[b] = P[b] + 4 * st.l * ns, s_l[b] = static_cast<double>(S[b][st.l * ns]);
          K.load_f32(src, tl);
          vl = tl;
        } else {
          vl = vec + st.sl * W;
          for (size_t b = 0; b < L; ++b) s_l[b] = sc[st.sl * L + b];
        }
        if (st.sr == kNoSlot) {
          const float* src[L];
          for (size_t b = 0; b < L; ++b) src[b] = P[b] + 4 * st.r * ns, s_r[b] = static_cast<double>(S[b][st.r * ns]);
          K.load_f32(src, tr);
          vr = tr;
        } else {
          vr = vec + st.sr * W;
          for (size_t b = 0; b < L; ++b) s_r[b] = sc[st.sr * L + b];
        }
        K.combine(el.data() + k * L, vl, er.data() + k * L, vr, vec + k * W, m);
        K.ln4(m, lm);
        for (size_t b = 0; b < L; ++b) {
          if (degenerate(m[b])) {
            dead[b] = true;
            sc[k * L + b] = 0.0;
          } else {
            sc[k * L + b] = s_l[b] + s_r[b] + lm[b];
          }
        }
      }
      for (size_t b = 0; b < nb; ++b) {
        double value;
        if (dead[b]) {
          value = kNegInf;
        } else if (root_slot != kNoSlot) {
          value = root_lane(sc[root_slot * L + b], vec + root_slot * W, b);
        } else {
          const float* rv = P[b] + 4 * root * ns;
          const double s = ((static_cast<double>(rv[0]) + static_cast<double>(rv[1])) + static_cast<double>(rv[2])) +
                           static_cast<double>(rv[3]);
          value = (std::isfinite(s) && s > 0.0) ? static_cast<double>(S[b][root * ns]) + std::log(0.25 * s) : kNegInf;
        }
        scratch.site[j0 + b] = value;
      }
    }
  };

  constexpr size_t kBlock = 256;
  if (pool.serial() || ns < 2 * kBlock) {
    scratch.vec.resize(W * na);
    scratch.scale.resize(L * na);
    block(0, ns, scratch.vec.data(), scratch.scale.data());
  } else {
    site_loop(pool, ns, true, kBlock, [&](size_t b0, size_t e0) {
      std::vector<double> vec(W * na), sc(L * na);
      block(b0, e0, vec.data(), sc.data());
    });
  }
  return ordered_total(scratch.site);
}

OuterVectors ml_up_pass(const JcSiteCache& cache, const MlTree& tree, const TreePool& pool) {
  return ml_up_pass(cache, tree, pool, OuterVectors{});
}

OuterVectors ml_up_pass(const JcSiteCache& cache, const MlTree& tree, const TreePool& pool, OuterVectors&& reuse) {
  const size_t count = tree.nodes.size();
  if (tree.root >= count) value_error("ML tree root out of range");
  KP_CHECK(count == cache.node_count, "cache built for another tree");
  // Parents before children, left subtree listed first.
  std::vector<size_t> order;
  order.reserve(count);
  std::vector<size_t> stack{tree.root};
  while (!stack.empty()) {
    const size_t v = stack.back();
    stack.pop_back();
    KP_CHECK(v < count, "ML tree child index outside the arena");
    order.push_back(v);
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      stack.push_back(*nd.right);
      stack.push_back(*nd.left);
    }
  }
  const size_t ns = cache.sites.size();
  OuterVectors outer;
  outer.values = std::move(reuse.values);
  outer.site_count = ns;
  outer.values.resize(ns * count * 4);
  if (ns == 0) return outer;
  const DecayTables dt = decay_tables(tree, &cache.rates);
  const uint64_t par_min = tree::tree_env_u64("KELPRA_ML_UP_PAR_MIN_SITES", 128);
  site_loop(pool, ns, ns >= par_min, 16, [&](size_t b, size_t e) {
    std::vector<double> own;
    for (size_t j = b; j < e; ++j) {
      const double* dec;
      if (has_tables(dt)) {
        dec = dt.table(dt.cls(j));
      } else {
        fill_decays(tree, cache.rates[j], own);
        dec = own.data();
      }
      // Node v of position j at + v * ns * 4 in both.
      float* O = outer.values.data() + j * 4;
      const float* P = cache.partials.data() + j * 4;
      const size_t step = 4 * ns;
      float* o_root = O + step * tree.root;
      o_root[0] = o_root[1] = o_root[2] = o_root[3] = 0.25f;
      for (size_t g : order) {
        const MlNode& nd = tree.nodes[g];
        if (!nd.internal()) continue;
        const size_t l = *nd.left, r = *nd.right;
        const float* o = O + step * g;
        // Outer of one child: its transition applied to (o x the sibling's
        // transition of its partials), normalised by the largest entry.
        auto child_outer = [&](size_t child, size_t sib) {
          double ts[4], w[4], out[4];
          transition(dec[sib], P + step * sib, ts);
          for (int i = 0; i < 4; ++i) w[i] = static_cast<double>(o[i]) * ts[i];
          transition(dec[child], w, out);
          const double mx = max_entry(out);
          float* dst = O + step * child;
          if (degenerate(mx)) {
            dst[0] = dst[1] = dst[2] = dst[3] = 1.0f;
          } else {
            for (int i = 0; i < 4; ++i) dst[i] = static_cast<float>(out[i] / mx);
          }
        };
        child_outer(l, r);
        child_outer(r, l);
      }
    }
  });
  return outer;
}

}  // namespace kp::mltree
