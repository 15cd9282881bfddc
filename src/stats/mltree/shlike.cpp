// SH-like local supports. One cache of partials over a seeded subset of
// sites and its outer vectors describe the tree; every internal edge scores
// its quartet in the current pairing and in the two NNI alternatives site by
// site, and the support is the share of resampled site sets (one index
// matrix shared by all edges of a pass) on which the current pairing is not
// beaten. Options: a resample count that adapts to how clear the edge is,
// clipping of extreme per-site differences, site draws weighted towards
// variable columns, and a second pass on fresh sites for middling edges.
//
// Cost per edge: three quartet likelihoods per cached site, then about two
// gathered adds per drawn position of every counted row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "math/rng.hpp"
#include "stats/mltree/quartet.hpp"
#include "stats/mltree/support.hpp"

namespace kp::mltree {

namespace {

using tree::tree_env_bool;
using tree::tree_env_f64;
using tree::tree_env_u64;

inline double clamp(double x, double lo, double hi) { return std::min(std::max(x, lo), hi); }
// NaN and values below lo give lo.
inline double at_least(double x, double lo) { return x >= lo ? x : lo; }
// Nearest integer, halves away from zero; NaN and negatives give 0.
inline uint64_t nearest_count(double x) {
  const double r = std::round(x);
  if (!(r > 0.0)) return 0;
  if (r >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

struct Winsor {
  bool on, continuous, lowconf_only;
  double low, high, margin_lo, margin_hi, gamma, margin_max;
};

Winsor read_winsor() {
  Winsor w{};
  w.on = tree_env_bool("KELPRA_ML_SHLIKE_WINSOR", true);
  w.continuous = tree_env_bool("KELPRA_ML_SHLIKE_WINSOR_CONTINUOUS", false);
  w.lowconf_only = tree_env_bool("KELPRA_ML_SHLIKE_WINSOR_LOWCONF_ONLY", false);
  w.low = tree_env_f64("KELPRA_ML_SHLIKE_WINSOR_LOW", 0.01);
  w.high = tree_env_f64("KELPRA_ML_SHLIKE_WINSOR_HIGH", 0.99);
  w.margin_lo = at_least(tree_env_f64("KELPRA_ML_SHLIKE_WINSOR_MARGIN_LO", 0.005), 0.0);
  w.margin_hi = at_least(tree_env_f64("KELPRA_ML_SHLIKE_WINSOR_MARGIN_HI", 0.05), w.margin_lo + 1e-12);
  w.gamma = clamp(tree_env_f64("KELPRA_ML_SHLIKE_WINSOR_GAMMA", 1.0), 0.25, 4.0);
  w.margin_max = at_least(tree_env_f64("KELPRA_ML_SHLIKE_WINSOR_MARGIN_MAX", 0.005), 0.0);
  return w;
}

struct Adaptive {
  bool on;
  uint64_t pilot, rows, min_reps;
  double min_mult, max_mult, margin_k, blend;
};

// The resample plan of a pass with n resamples: pilot and row counts.
Adaptive read_adaptive(uint64_t n) {
  Adaptive a{};
  a.on = n > 31 && tree_env_bool("KELPRA_ML_SHLIKE_ADAPTIVE", true);
  a.min_mult = clamp(tree_env_f64("KELPRA_ML_SHLIKE_ADAPTIVE_MIN_MULT", 0.5), 0.05, 1.0);
  a.max_mult = clamp(tree_env_f64("KELPRA_ML_SHLIKE_ADAPTIVE_MAX_MULT", 1.35), 1.0, 4.0);
  const uint64_t pilot = tree_env_u64("KELPRA_ML_SHLIKE_ADAPTIVE_PILOT", std::max<uint64_t>(12, n / 6));
  a.min_reps = tree_env_u64("KELPRA_ML_SHLIKE_ADAPTIVE_MIN_REPS", n > 35 ? n / 4 : 8);
  a.margin_k = at_least(tree_env_f64("KELPRA_ML_SHLIKE_ADAPTIVE_MARGIN_K", 8.0), 0.0);
  a.blend = clamp(tree_env_f64("KELPRA_ML_SHLIKE_ADAPTIVE_BLEND", 0.65), 0.0, 1.0);
  if (a.on) {
    a.pilot = std::min(n, std::min(std::max<uint64_t>(pilot, 8), n));
    a.rows = std::max(nearest_count(a.max_mult * static_cast<double>(n)), a.pilot);
  } else {
    a.pilot = n;
    a.rows = n;
  }
  return a;
}

// Mean absolute gap of the two alternatives per site.
double mean_gap(const std::vector<double>& d1, const std::vector<double>& d2) {
  double s1 = 0.0, s2 = 0.0;
  for (double x : d1) s1 += x;
  for (double x : d2) s2 += x;
  const double c = static_cast<double>(std::max<size_t>(d1.size(), 1));
  return (std::fabs(s1) / c + std::fabs(s2) / c) / 2.0;
}

// The draw behind an index matrix: w'_j = max(w_j, 0) (0 when not finite)
// and their total T. False (uniform draws) when the weights do not match the
// C sites or T is not positive and finite.
bool draw_weights(std::span<const double> weights, size_t C, std::vector<double>& w, double& T) {
  w.clear();
  T = 0.0;
  if (weights.size() != C || C == 0) return false;
  w.resize(C);
  for (size_t j = 0; j < C; ++j) {
    const double x = weights[j];
    w[j] = (std::isfinite(x) && x > 0.0) ? x : 0.0;
    T += w[j];
  }
  if (std::isfinite(T) && T > 0.0) return true;
  w.clear();
  return false;
}

// Per-site values packed for the row sums: (d1, d2) pairs, or for the
// centred statistic (l0, l0 - d1, l0 - d2, 0) quadruples with the totals
// over the C sites (L0, L1, L2) and the expected row sums (E0, E1, E2) under
// the draw of the rows: D/C x L for uniform draws (L itself when D = C), and
// D x sum_j w'_j l_j / T for weighted ones. The observed gap comes from the
// totals; each row is centred on its expectation.
struct Packed {
  std::vector<double> v;
  bool centred{false};
  double L0{0}, L1{0}, L2{0};
  double E0{0}, E1{0}, E2{0};
};

// `w` holds the weights w' of a weighted draw with total T, or is empty for
// uniform draws.
void pack(std::span<const double> l0, std::span<const double> d1, std::span<const double> d2, bool centred,
          size_t draws, std::span<const double> w, double T, Packed& p) {
  const size_t n = d1.size();
  p.centred = centred;
  if (!centred) {
    p.v.resize(2 * n);
    for (size_t j = 0; j < n; ++j) p.v[2 * j] = d1[j], p.v[2 * j + 1] = d2[j];
    return;
  }
  p.v.resize(4 * n);
  p.L0 = p.L1 = p.L2 = 0.0;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  const bool weighted = !w.empty();
  for (size_t j = 0; j < n; ++j) {
    const double a = l0[j], b = l0[j] - d1[j], c = l0[j] - d2[j];
    p.v[4 * j] = a, p.v[4 * j + 1] = b, p.v[4 * j + 2] = c, p.v[4 * j + 3] = 0.0;
    p.L0 += a, p.L1 += b, p.L2 += c;
    if (weighted) s0 += w[j] * a, s1 += w[j] * b, s2 += w[j] * c;
  }
  const double D = static_cast<double>(draws);
  if (weighted) {
    p.E0 = D * (s0 / T), p.E1 = D * (s1 / T), p.E2 = D * (s2 / T);
  } else {
    const double f = D / static_cast<double>(std::max<size_t>(n, 1));  // exactly 1 when D = C
    p.E0 = f * p.L0, p.E1 = f * p.L1, p.E2 = f * p.L2;
  }
}

// Rows [first, end) of the matrix that favour the current pairing. Each row
// is summed in four interleaved lanes (position k into lane k % 4), lanes
// then added as (0 + 1) + (2 + 3); a lane holds the (d1, d2) pair as one
// two-wide vector (the same additions as two scalar lanes).
using Pair = double __attribute__((vector_size(16)));

inline Pair load_pair(const double* x) {
  Pair p;
  std::memcpy(&p, x, sizeof p);
  return p;
}

uint64_t count_rows(const Packed& p, const uint32_t* matrix, size_t draws, size_t first, size_t end) {
  uint64_t c = 0;
  const double* v = p.v.data();
  if (!p.centred) {
    for (size_t r = first; r < end; ++r) {
      const uint32_t* idx = matrix + r * draws;
      Pair a0{0, 0}, a1{0, 0}, a2{0, 0}, a3{0, 0};
      size_t k = 0;
      for (; k + 4 <= draws; k += 4) {
        a0 += load_pair(v + 2 * static_cast<size_t>(idx[k]));
        a1 += load_pair(v + 2 * static_cast<size_t>(idx[k + 1]));
        a2 += load_pair(v + 2 * static_cast<size_t>(idx[k + 2]));
        a3 += load_pair(v + 2 * static_cast<size_t>(idx[k + 3]));
      }
      if (k < draws) a0 += load_pair(v + 2 * static_cast<size_t>(idx[k++]));
      if (k < draws) a1 += load_pair(v + 2 * static_cast<size_t>(idx[k++]));
      if (k < draws) a2 += load_pair(v + 2 * static_cast<size_t>(idx[k++]));
      const Pair s = (a0 + a1) + (a2 + a3);
      if (s[0] >= 0.0 && s[1] >= 0.0) ++c;
    }
    return c;
  }
  const double delta = std::min(p.L0 - p.L1, p.L0 - p.L2);
  for (size_t r = first; r < end; ++r) {
    const uint32_t* idx = matrix + r * draws;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    for (size_t k = 0; k < draws; ++k) {
      const double* x = v + 4 * static_cast<size_t>(idx[k]);
      s0 += x[0], s1 += x[1], s2 += x[2];
    }
    double c0 = s0 - p.E0, c1 = s1 - p.E1, c2 = s2 - p.E2;
    // largest - second largest
    if (c0 < c1) std::swap(c0, c1);
    if (c1 < c2) std::swap(c1, c2);
    if (c0 < c1) std::swap(c0, c1);
    if (delta > c0 - c1) ++c;
  }
  return c;
}

// Everything the edges of one pass share (read-only in the workers).
struct PassContext {
  const MlTree& tree;
  const JcSiteCache& cache;
  const OuterVectors& outer;
  const std::vector<uint32_t>& matrix;
  size_t draws;
  std::span<const double> draw_w;  // w' of a weighted draw, empty for uniform draws
  double draw_total;
  uint64_t n;  // resamples asked for
  Adaptive ad;
  Winsor ws;
  bool centred, optimise_center;
  double floor;
};

// Per-worker buffers, reused across the edges of one range.
struct EdgeBuffers {
  QuartetProfiles pf;
  std::vector<double> l0, d1, d2;
  Packed packed;
};

double edge_support(const PassContext& cx, size_t u, EdgeBuffers& b) {
  const MlTree& tree = cx.tree;
  const MlNode& nu = tree.nodes[u];
  if (!nu.parent) fail(ErrKind::Value, "SH-like support target missing parent");
  if (!nu.internal()) fail(ErrKind::Value, "SH-like support target must be internal");
  const size_t p = *nu.parent;
  const MlNode& np = tree.nodes[p];
  if (!np.internal()) fail(ErrKind::Value, "SH-like support parent must be internal");
  size_t sib;
  if (*np.left == u)
    sib = *np.right;
  else if (*np.right == u)
    sib = *np.left;
  else
    fail(ErrKind::Value, "SH-like support found inconsistent parent-child linkage");
  const NniQuartet q{p, u, sib, *nu.left, *nu.right};
  quartet_profiles(tree, cx.cache, cx.outer, q, b.pf);
  const size_t C = cx.cache.sites.size();
  const std::span<const Profile> X(b.pf.x), Y(b.pf.y), Z(b.pf.z), W(b.pf.w);
  const double t_u = nu.branch_length;
  double t[3] = {t_u, t_u, t_u};
  if (cx.optimise_center && C >= 16)
    for (unsigned k = 0; k < 3; ++k)
      t[k] = optimize_quartet_center(X, Y, Z, W, t_u, cx.floor, k, &cx.cache.rates);
  b.l0.resize(C), b.d1.resize(C), b.d2.resize(C);
  double last_rate = std::numeric_limits<double>::quiet_NaN();
  JcStep st[3]{};
  const double fl = cx.floor;
  auto floored = [fl](double L) { return L > fl ? L : fl; };  // NaN takes the floor
  for (size_t j = 0; j < C; ++j) {
    const double r = site_rate(&cx.cache.rates, j);
    if (!(r == last_rate)) {
      for (int k = 0; k < 3; ++k) st[k] = jc_step(t[k], r);
      last_rate = r;
    }
    const double L0 = floored(quartet_site_lik(X[j], Y[j], Z[j], W[j], st[0]));
    const double L1 = floored(quartet_site_lik(X[j], Z[j], Y[j], W[j], st[1]));
    const double L2 = floored(quartet_site_lik(X[j], W[j], Y[j], Z[j], st[2]));
    const double l0 = std::log(L0);
    b.l0[j] = l0;
    b.d1[j] = l0 - std::log(L1);
    b.d2[j] = l0 - std::log(L2);
  }
  const Winsor& ws = cx.ws;
  if (ws.on) {
    const double g = mean_gap(b.d1, b.d2);
    if (!ws.continuous) {
      if (!(ws.lowconf_only && g > ws.margin_max)) {
        shlike_winsorize(b.d1, ws.low, ws.high);
        shlike_winsorize(b.d2, ws.low, ws.high);
      }
    } else {
      const double x = std::pow(clamp((ws.margin_hi - g) / (ws.margin_hi - ws.margin_lo), 0.0, 1.0), ws.gamma);
      const double q_lo = clamp(ws.low * x, 0.0, 0.49);
      const double q_hi = clamp(1.0 - (1.0 - ws.high) * x, 0.51, 1.0);
      if (!(q_lo <= 1e-12 && q_hi >= 0.999999999999)) {
        shlike_winsorize(b.d1, q_lo, q_hi);
        shlike_winsorize(b.d2, q_lo, q_hi);
      }
    }
  }
  pack(b.l0, b.d1, b.d2, cx.centred, cx.draws, cx.draw_w, cx.draw_total, b.packed);
  const uint32_t* M = cx.matrix.data();
  const Adaptive& ad = cx.ad;
  if (!ad.on) {
    if (cx.n == 0) return 0.0;
    return static_cast<double>(count_rows(b.packed, M, cx.draws, 0, cx.n)) / static_cast<double>(cx.n);
  }
  uint64_t c = count_rows(b.packed, M, cx.draws, 0, ad.pilot);
  const double p_hat = static_cast<double>(c) / static_cast<double>(ad.pilot);
  const double v = clamp(4.0 * p_hat * (1.0 - p_hat), 0.0, 1.0);
  const double g2 = mean_gap(b.d1, b.d2);
  const double h = clamp(1.0 / (g2 * ad.margin_k + 1.0), 0.0, 1.0);
  const double w = clamp((1.0 - ad.blend) * h + ad.blend * v, 0.0, 1.0);
  uint64_t target = nearest_count(static_cast<double>(cx.n) * (ad.min_mult + (ad.max_mult - ad.min_mult) * w));
  target = std::max({target, std::min(ad.min_reps, ad.rows), ad.pilot});
  target = std::min(target, ad.rows);
  if (target > ad.pilot) c += count_rows(b.packed, M, cx.draws, ad.pilot, target);
  return static_cast<double>(c) / static_cast<double>(target);
}

// Weighted positions: the first cumulative sum above x, found from a guide
// table of equal-width buckets of [0, T) and a binary search between the
// guides one bucket below and two above x's (the answer of a binary search
// over the whole list).
class WeightedPicker {
 public:
  explicit WeightedPicker(const std::vector<double>& cum) : cum_(cum) {
    const size_t n = cum.size();
    T_ = cum.back();
    k_ = static_cast<double>(n) / T_;
    guide_.resize(n);
    size_t j = 0;
    for (size_t b = 0; b < n; ++b) {
      const double lo = static_cast<double>(b) * (T_ / static_cast<double>(n));
      while (j < n && cum[j] <= lo) ++j;
      guide_[b] = j;
    }
  }
  // x in [0, T): the first position whose cumulative sum exceeds x, at most n - 1.
  size_t operator()(double x) const {
    const size_t n = cum_.size();
    double bf = x * k_;
    size_t b = bf > 0.0 ? static_cast<size_t>(bf) : 0;
    b = b > 0 ? std::min(b, n) - 1 : 0;  // one bucket of slack for rounding
    const size_t lo = guide_[b];
    const size_t hi = b + 3 < n ? guide_[b + 3] : n;
    size_t j = static_cast<size_t>(std::upper_bound(cum_.begin() + static_cast<std::ptrdiff_t>(lo),
                                                    cum_.begin() + static_cast<std::ptrdiff_t>(hi), x) -
                                   cum_.begin());
    while (j < n && cum_[j] <= x) ++j;  // x beyond the slack (rounding)
    return std::min(j, n - 1);
  }

 private:
  const std::vector<double>& cum_;
  std::vector<size_t> guide_;
  double T_, k_;
};

// The R x D index matrix of a pass: weighted draws when the weights fit the
// cache and sum to a positive finite total, else uniform positions. A
// weighted draw takes exactly two words, so the words are generated in
// blocks and turned into positions in parallel. `w` and `T` receive the
// weights of the draw (empty for uniform draws).
std::vector<uint32_t> index_matrix(size_t rows, size_t draws, size_t C, uint64_t seed,
                                   const std::vector<double>* weights, const TreePool& pool, std::vector<double>& w,
                                   double& T) {
  std::vector<uint32_t> M(rows * draws);
  math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(seed);
  if (weights && draw_weights(*weights, C, w, T)) {
    std::vector<double> cum(C);
    double run = 0.0;
    for (size_t j = 0; j < C; ++j) cum[j] = run += w[j];
    const WeightedPicker pick(cum);
    constexpr size_t kChunk = size_t{1} << 16;
    std::vector<uint32_t> words(2 * std::min(kChunk, M.size()));
    for (size_t at = 0; at < M.size(); at += kChunk) {
      const size_t len = std::min(kChunk, M.size() - at);
      rng.fill_u32(words.data(), 2 * len);
      pool.for_range(len, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          const uint64_t u = static_cast<uint64_t>(words[2 * i]) | (static_cast<uint64_t>(words[2 * i + 1]) << 32);
          const double x = T * (static_cast<double>(u >> 12) * 0x1p-52);
          M[at + i] = static_cast<uint32_t>(pick(x));
        }
      });
    }
    return M;
  }
  for (auto& m : M) m = static_cast<uint32_t>(rng.uniform_index(0, C));
  return M;
}

struct EdgeValue {
  size_t node;
  double support;
};

std::vector<EdgeValue> shlike_adaptive(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                                       std::span<const size_t> edges, uint64_t n, size_t draws, uint64_t seed,
                                       const std::vector<double>* weights, bool optimise_center, double floor,
                                       const TreePool& pool) {
  const size_t C = cache.sites.size();
  KP_CHECK(C > 0 && C <= std::numeric_limits<uint32_t>::max() && draws >= 1, "SH-like pass without sites");
  const Adaptive ad = read_adaptive(n);
  std::vector<double> draw_w;
  double draw_total = 0.0;
  const std::vector<uint32_t> M =
      index_matrix(static_cast<size_t>(ad.rows), draws, C, seed, weights, pool, draw_w, draw_total);
  const PassContext cx{tree, cache, outer, M, draws, draw_w, draw_total, n, ad, read_winsor(),
                       tree_env_bool("KELPRA_ML_SHLIKE_FASTTREE_FORMULA", false), optimise_center, floor};
  std::vector<EdgeValue> out(edges.size());
  pool.for_range(edges.size(), [&](size_t b, size_t e) {
    EdgeBuffers buf;
    for (size_t k = b; k < e; ++k) out[k] = EdgeValue{edges[k], edge_support(cx, edges[k], buf)};
  });
  return out;
}

// Cache, outer vectors and weights of one site subset.
struct PassData {
  JcSiteCache cache;
  OuterVectors outer;
  std::vector<double> weights;
};

// False when the cache total is not finite (no supports from this subset).
bool prepare_pass(const MlTree& tree, const Alignment& aln, std::vector<size_t> sites, const TreePool& pool,
                  bool weighted, double power, double mix, PassData& d) {
  d.cache = ml_build_cache(tree, aln, std::move(sites), pool);
  if (!std::isfinite(d.cache.total)) return false;
  d.outer = ml_up_pass(d.cache, tree, pool);
  if (weighted) {
    d.weights = shlike_site_weights(aln, d.cache.sites);
    shlike_weight_transform(d.weights, power, mix);
  }
  return true;
}

}  // namespace

std::vector<double> shlike_site_weights(const Alignment& aln, std::span<const size_t> sites) {
  const int64_t rows = aln.dim(0);
  std::vector<double> out(sites.size());
  for (size_t k = 0; k < sites.size(); ++k) {
    KP_CHECK(sites[k] < static_cast<uint64_t>(aln.dim(1)), "site weight column out of range");
    const int64_t col = static_cast<int64_t>(sites[k]) * aln.strides[1];
    uint64_t cnt[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < rows; ++i) {
      switch (aln.data[i * aln.strides[0] + col]) {
        case 'A': case 'a': ++cnt[0]; break;
        case 'C': case 'c': ++cnt[1]; break;
        case 'G': case 'g': ++cnt[2]; break;
        case 'T': case 't': case 'U': case 'u': ++cnt[3]; break;
        default: break;
      }
    }
    const uint64_t o = cnt[0] + cnt[1] + cnt[2] + cnt[3];
    if (o <= 1) {
      out[k] = 1e-8;
      continue;
    }
    double sq = 0.0;
    int common = 0;
    for (uint64_t c : cnt) {
      const double f = static_cast<double>(c) / static_cast<double>(o);
      sq += f * f;
      common += c >= 2;
    }
    const double h = 1.0 - sq;
    const double f = common >= 2 ? 1.25 : 1.0;
    const double share =
        std::max(static_cast<double>(o) / static_cast<double>(std::max<int64_t>(rows, 1)), 0.05);
    out[k] = std::max(std::max(h, 0.0) * share * f, 1e-8);
  }
  return out;
}

void shlike_weight_transform(std::vector<double>& weights, double power, double mix) {
  if (weights.empty()) return;
  const double p = std::isfinite(power) ? clamp(power, 0.1, 2.0) : 1.0;
  for (double& w : weights) w = std::pow(std::max(w, 1e-12), p);
  if (std::isfinite(mix) && std::min(mix, 1.0) > 0.0) {
    const double m = std::min(mix, 1.0);
    double s = 0.0;
    for (double w : weights) s += w;
    const double a = std::max(s / static_cast<double>(weights.size()), 1e-12);
    for (double& w : weights) w = w * (1.0 - m) + a * m;
  }
}

std::vector<size_t> shlike_internal_edges(const MlTree& tree) {
  std::vector<size_t> out;
  for (size_t v = 0; v < tree.nodes.size(); ++v)
    if (tree.nodes[v].parent && tree.nodes[v].internal()) out.push_back(v);
  return out;
}

void shlike_winsorize(std::span<double> values, double low, double high) {
  const size_t n = values.size();
  if (n < 8) return;
  const double q_lo = std::isfinite(low) ? clamp(low, 0.0, 0.49) : 0.0;
  const double q_hi = std::isfinite(high) ? clamp(high, 0.51, 1.0) : 1.0;
  if (q_lo <= 0.0 && q_hi >= 1.0) return;
  const double span = static_cast<double>(n - 1);
  const size_t i = std::min(static_cast<size_t>(std::floor(q_lo * span)), n - 1);
  const size_t k = std::min(static_cast<size_t>(std::ceil(q_hi * span)), n - 1);
  std::vector<int64_t> keys(n);
  for (size_t j = 0; j < n; ++j) {
    int64_t x;
    std::memcpy(&x, &values[j], sizeof x);
    keys[j] = x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
  }
  std::sort(keys.begin(), keys.end());
  auto value_of = [](int64_t key) {
    const int64_t x = key ^ static_cast<int64_t>(static_cast<uint64_t>(key >> 63) >> 1);
    double d;
    std::memcpy(&d, &x, sizeof d);
    return d;
  };
  const double a = value_of(keys[std::min(i, k)]), b = value_of(keys[std::max(i, k)]);
  for (double& x : values) {
    if (x < a)
      x = a;
    else if (x > b)
      x = b;
  }
}

uint64_t shlike_count(const ShlikeRows& rows, size_t first, size_t end) {
  KP_CHECK(rows.d1.size() == rows.d2.size() && (!rows.centred || rows.l0.size() == rows.d1.size()),
           "SH-like count: per-site arrays of different lengths");
  KP_CHECK(end <= first || rows.matrix.size() >= end * rows.draws, "SH-like count: rows beyond the matrix");
  for (uint32_t m : rows.matrix) KP_CHECK(m < rows.d1.size(), "SH-like count: position beyond the sites");
  if (end <= first) return 0;
  std::vector<double> w;
  double T = 0.0;
  draw_weights(rows.weights, rows.d1.size(), w, T);
  Packed p;
  pack(rows.l0, rows.d1, rows.d2, rows.centred, rows.draws, w, T, p);
  return count_rows(p, rows.matrix.data(), rows.draws, first, end);
}

SiteSupport shlike_support(const MlTree& tree, const Alignment& aln, const TreePool& pool, uint64_t nresamples) {
  const size_t S = static_cast<size_t>(aln.dim(1));
  if (S == 0) fail(ErrKind::Value, "cannot compute SH-like support on empty alignment");
  const size_t V = tree.nodes.size();
  if (V == 0) return {};
  const uint64_t N = nresamples;
  // Sizes: the cache budget (72 bytes per node and site), the site cap, the
  // draws per resample.
  const uint64_t cache_mb = std::max<uint64_t>(tree_env_u64("KELPRA_ML_SHLIKE_CACHE_MB", 112), 16);
  const unsigned __int128 budget_bytes = static_cast<unsigned __int128>(cache_mb) << 20;
  const uint64_t B = static_cast<uint64_t>(
      std::max<unsigned __int128>(64, budget_bytes / (static_cast<unsigned __int128>(72) * V)));
  const uint64_t cs_default = std::min<uint64_t>(std::max<uint64_t>(S, 256), 2048);
  const uint64_t cs = std::min<uint64_t>(std::max<uint64_t>(tree_env_u64("KELPRA_ML_SHLIKE_CACHE_SITES", cs_default), 64), S);
  const size_t C = static_cast<size_t>(std::min(B, cs));
  const size_t D = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(tree_env_u64("KELPRA_ML_SHLIKE_DRAW_SITES", C), 1), C));
  const double floor = at_least(tree_env_f64("KELPRA_ML_SHLIKE_EPS", 1e-300), 1e-300);
  const bool weighted = tree_env_bool("KELPRA_ML_SHLIKE_WEIGHTED", true);
  const bool optimise_center = tree_env_bool("KELPRA_ML_SHLIKE_OPT_T", false);
  const double power = tree_env_f64("KELPRA_ML_SHLIKE_WEIGHT_POWER", 0.8);
  const double mix = tree_env_f64("KELPRA_ML_SHLIKE_WEIGHT_UNIFORM_MIX", 0.15);
  const bool recheck = tree_env_bool("KELPRA_ML_SHLIKE_RECHECK", true);
  double low = tree_env_f64("KELPRA_ML_SHLIKE_RECHECK_LOW", 0.2);
  if (std::isnan(low)) low = 0.2;
  low = clamp(low, 0.0, 1.0);
  const double high = clamp(tree_env_f64("KELPRA_ML_SHLIKE_RECHECK_HIGH", 0.95), low, 1.0);
  const uint64_t n2 = tree_env_u64("KELPRA_ML_SHLIKE_RECHECK_NITER", std::max<uint64_t>(1, N / 2));
  const uint64_t seed = bootstrap_seed();

  SiteSupport out(V);
  PassData first;
  if (!prepare_pass(tree, aln, draw_site_subset(S, C, seed ^ 0x9e3779b97f4a7c15ull), pool, weighted, power, mix,
                    first))
    return out;
  const std::vector<size_t> edges = shlike_internal_edges(tree);
  for (const EdgeValue& ev : shlike_adaptive(tree, first.cache, first.outer, edges, N, D, seed,
                                             weighted ? &first.weights : nullptr, optimise_center, floor, pool))
    out[ev.node] = ev.support;

  if (!recheck || N < 50 || n2 == 0) return out;
  std::vector<size_t> band;
  for (size_t v : edges)
    if (out[v] && *out[v] >= low && *out[v] <= high) band.push_back(v);
  if (band.empty()) return out;
  first = PassData{};  // the second pass has its own cache
  const uint64_t seed2 = seed + 0xd1b54a32d192ed03ull;
  PassData second;
  if (!prepare_pass(tree, aln, draw_site_subset(S, C, seed2 ^ 0xa5a5a5a5a5a5a5a5ull), pool, weighted, power, mix,
                    second))
    return out;
  const size_t D2 = std::min(D, second.cache.sites.size());
  for (const EdgeValue& ev : shlike_adaptive(tree, second.cache, second.outer, band, n2, D2, seed2,
                                             weighted ? &second.weights : nullptr, optimise_center, floor, pool)) {
    const double s1 = out[ev.node] ? *out[ev.node] : ev.support;
    out[ev.node] = (ev.support * static_cast<double>(n2) + s1 * static_cast<double>(N)) /
                   static_cast<double>(N + n2);
  }
  return out;
}

}  // namespace kp::mltree
