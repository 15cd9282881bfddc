// Per-site rate categories of the compatibility search: the geometric rate
// grid, initial rates from each column's majority-base share, category
// frequencies used as the prior, and the reassignment of sites to categories
// by a tempered posterior over single-site likelihoods.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "math/lane_ln.hpp"
#include "stats/mltree/compat.hpp"
#include "stats/mltree/compat_internal.hpp"
#include "stats/mltree/lanes.hpp"

namespace kp::mltree {

namespace {

// Score of a rate whose site likelihood is lost.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

inline bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// clamp that sends NaN to the lower end.
inline double clamp_or_low(double v, double low, double high) {
  // An unparsable or NaN setting falls to the low end of its range.
  if (std::isnan(v)) return low;
  return std::min(std::max(v, low), high);
}

// Bases A, C, G, T (U as T, either case) as 0..3; anything else -1.
inline int base_index(uint8_t b) {
  // Gaps, N and ambiguity codes give -1 and are not counted toward a column's majority.
  switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': case 'U': case 'u': return 3;
    default: return -1;
  }
}

// The tree prepared once per reassignment for single-site likelihoods at
// every grid rate: child links in post-order, leaf rows, and the decay
// exp(-4 t r / 3) of every edge at every rate (t r clamped to [1e-8, 10]).
// A site's partials are kept for all rates side by side (k innermost) and
// rescaled by exact powers of two instead of normalised by their largest
// entry, so no logarithm is taken below the root.
struct CatTree {
  // Post-order over internal nodes only, so both children are always computed before their parent.
  std::vector<size_t> order;              // internal nodes, children first
  std::vector<size_t> left, right;        // by node
  std::vector<const uint8_t*> row;        // leaves: alignment row; else null
  // Entry v * Kp + k is the decay of node v's edge at rate k.
  std::vector<double> decay;              // by node: Kp entries
  size_t K{0};
  size_t Kp{0};                           // K rounded up to whole blocks of four
                                          // rates; the extra ones repeat the last
  int64_t col_stride{1};
  // Last node of the post-order.
  size_t root{0};
};

// A node is rescaled when its largest partial at a rate falls below 2^-256. Multiplying by 2^256
// is exact in binary floating point, so rescaling changes no mantissa bit.
constexpr double kRescaleBelow = 0x1p-256;
constexpr double kRescaleBy = 0x1p256;

// Leaf vectors by byte: A, C, G, T/U and the two- and three-base codes
// (either case); every other byte is unknown (1, 1, 1, 1).
struct LeafVectors {
  double v[256][4];
  LeafVectors() {
    for (auto& r : v) r[0] = r[1] = r[2] = r[3] = 1.0;
    auto set = [&](char c, const char* states) {
      // Upper and lower case get the same vector; 'U' gets the T vector.
      for (unsigned char b : {static_cast<unsigned char>(c), static_cast<unsigned char>(c - 'A' + 'a')})
        for (int i = 0; i < 4; ++i) v[b][i] = std::strchr(states, "ACGT"[i]) ? 1.0 : 0.0;
    };
    set('A', "A"), set('C', "C"), set('G', "G"), set('T', "T"), set('U', "T");
    set('M', "AC"), set('R', "AG"), set('W', "AT"), set('S', "CG"), set('Y', "CT"), set('K', "GT");
    set('B', "CGT"), set('D', "AGT"), set('H', "ACT"), set('V', "ACG");
  }
};
const LeafVectors kLeafVectors;
inline double leaf_entry(uint8_t b, int c) { return kLeafVectors.v[b][c]; }

// Leaves get a pointer to their alignment row, and internal nodes their children and a place in
// `order`. Padding lanes take the last grid rate's decay, so they compute valid numbers that are
// never read.
CatTree prepare_cat_tree(const MlTree& tree, const Alignment& aln, std::span<const size_t> post,
                         const std::vector<double>& grid) {
  CatTree t;
  const size_t count = tree.nodes.size(), K = grid.size();
  t.K = K;
  // For example, K = 5 gives Kp = 8, and lanes 5..7 repeat grid[4].
  t.Kp = (K + 3) / 4 * 4;
  t.left.assign(count, 0), t.right.assign(count, 0), t.row.assign(count, nullptr);
  t.decay.resize(count * t.Kp);
  t.col_stride = aln.strides[1];
  const uint64_t rows = static_cast<uint64_t>(aln.dim(0));
  for (size_t v : post) {
    KP_CHECK(v < count, "ML node order outside the arena");
    const MlNode& nd = tree.nodes[v];
    if (!nd.internal()) {
      if (!nd.sample_index) fail(ErrKind::Value, "ML leaf node missing sample index");
      if (*nd.sample_index >= rows) fail(ErrKind::Value, "ML leaf sample index out of range");
      t.row[v] = aln.data + static_cast<int64_t>(*nd.sample_index) * aln.strides[0];
    } else {
      t.left[v] = *nd.left, t.right[v] = *nd.right;
      t.order.push_back(v);
    }
    for (size_t k = 0; k < t.Kp; ++k) {
      double x = nd.branch_length * std::max(grid[std::min(k, K - 1)], 1e-8);
      // t·r is clamped to [1e-8, 10]; a non-finite product becomes 1e-8, giving a decay close to
      // 1.
      x = std::isfinite(x) ? std::min(std::max(x, 1e-8), 10.0) : 1e-8;
      // Jukes–Cantor: a base stays with probability 1/4 + 3e/4 and changes to each other base with
      // 1/4 − e/4, where e = exp(−4x/3).
      t.decay[v * t.Kp + k] = std::exp(-4.0 * x / 3.0);
    }
  }
  // An empty order gives root 0.
  t.root = post.empty() ? 0 : post.back();
  return t;
}

// Read-only inputs shared by all threads. snapshot holds the categories from before this
// reassignment, so every site reads its current category from the same state.
struct SiteContext {
  const CatTree& ct;
  const Alignment& aln;
  const std::vector<double>& grid;
  const std::vector<double>& log_prior;
  const std::vector<uint8_t>& snapshot;
  double tau, keep_pmin, prior_weight;
  bool soft_rate;
};

// Per-thread buffers, resized on use and reused from one site to the next.
struct CatScratch {
  std::vector<double> vec;    // by node: 4 x Kp partials (state-major)
  // Stored as double so +inf can mark a lost rate.
  std::vector<double> shift;  // by node: Kp counts of 2^256 rescalings
  std::vector<double> score;  // one per category
  std::vector<double> weight; // one per category
};

// The rates run four at a time as GCC vectors: the same operations per lane
// as the one-rate arithmetic, compiled for SSE2 pairs or for AVX2, so both
// levels give the same bits. Partials are state-major with Kp entries per
// state.
using D4 = lmm::Lanes<4>::D;

// Largest of two as std::max takes it: b when a < b, else a.
[[gnu::always_inline]] inline D4 max2(D4 a, D4 b) { return a < b ? b : a; }

// Transition of a child's partials at rates k..k+3 into t[4].
[[gnu::always_inline]] inline void child_step(const CatTree& ct, size_t child, int64_t col, const double* vec,
                                              size_t k, D4* t) {
  const size_t Kp = ct.Kp;
  const D4 e = lmm::load<D4>(ct.decay.data() + child * Kp + k);
  const D4 q = lmm::splat<D4>(0.25);
  // A leaf's partials come straight from its byte's leaf vector, and only the decay differs
  // between lanes.
  if (ct.row[child]) {
    const uint8_t b = ct.row[child][col];
    const double v0 = leaf_entry(b, 0), v1 = leaf_entry(b, 1), v2 = leaf_entry(b, 2), v3 = leaf_entry(b, 3);
    // The sum is taken in the same order as the internal case's sum.
    const double s = ((v0 + v1) + v2) + v3;
    // Σ_j P(i→j)·v_j = (1 − e)/4·Σv + e·v_i; this shared first term is fs.
    const D4 fs = (q - q * e) * lmm::splat<D4>(s);
    t[0] = fs + e * lmm::splat<D4>(v0), t[1] = fs + e * lmm::splat<D4>(v1);
    t[2] = fs + e * lmm::splat<D4>(v2), t[3] = fs + e * lmm::splat<D4>(v3);
    return;
  }
  // An internal child's stored block, state-major: state i's rates start at i·Kp.
  const double* v = vec + child * 4 * Kp + k;
  const D4 a = lmm::load<D4>(v), c = lmm::load<D4>(v + Kp), g = lmm::load<D4>(v + 2 * Kp),
           u = lmm::load<D4>(v + 3 * Kp);
  const D4 fs = (q - q * e) * (((a + c) + g) + u);
  t[0] = fs + e * a, t[1] = fs + e * c, t[2] = fs + e * g, t[3] = fs + e * u;
}

// Log-likelihood of site s at every grid rate into sc.score (-inf when a
// partial vanishes or is not finite).
[[gnu::always_inline]] inline void site_walk(const CatTree& ct, size_t s, CatScratch& sc) {
  // For each internal node in post-order, the partial is the product of its two children's
  // transitioned vectors. Its shift is the sum of the children's shifts, with leaves counting
  // zero.
  const size_t K = ct.K, Kp = ct.Kp, count = ct.left.size();
  sc.vec.resize(count * 4 * Kp);
  sc.shift.resize(count * Kp);
  sc.score.resize(K);
  // Column offset within each leaf row.
  const int64_t col = static_cast<int64_t>(s) * ct.col_stride;
  const D4 below = lmm::splat<D4>(kRescaleBelow), zero = lmm::splat<D4>(0.0);
  double* vec = sc.vec.data();
  for (size_t v : ct.order) {
    const size_t l = ct.left[v], r = ct.right[v];
    double* p = vec + v * 4 * Kp;
    double* sh = sc.shift.data() + v * Kp;
    // A null pointer stands for a leaf, which has no shift and adds zero.
    const double* shl = ct.row[l] ? nullptr : sc.shift.data() + l * Kp;
    const double* shr = ct.row[r] ? nullptr : sc.shift.data() + r * Kp;
    bool small = false;
    for (size_t k = 0; k < Kp; k += 4) {
      D4 tl[4], tr[4];
      child_step(ct, l, col, vec, k, tl);
      child_step(ct, r, col, vec, k, tr);
      const D4 a = tl[0] * tr[0], b = tl[1] * tr[1], c = tl[2] * tr[2], d = tl[3] * tr[3];
      lmm::store(p + k, a), lmm::store(p + Kp + k, b), lmm::store(p + 2 * Kp + k, c), lmm::store(p + 3 * Kp + k, d);
      const D4 m = max2(max2(a, b), max2(c, d));
      const auto ok = m >= below;
      // The flag is set when any lane's largest entry is below 2^-256, and also for NaN, since the
      // comparison fails. Padding lanes count as well.
      small = small || !(ok[0] && ok[1] && ok[2] && ok[3]);
      lmm::store(sh + k, (shl ? lmm::load<D4>(shl + k) : zero) + (shr ? lmm::load<D4>(shr + k) : zero));
    }
    // The scalar rescale runs only for flagged nodes and treats each rate separately.
    if (small) {
      for (size_t k = 0; k < Kp; ++k) {
        double m = std::max(std::max(p[k], p[Kp + k]), std::max(p[2 * Kp + k], p[3 * Kp + k]));
        // A zero or non-finite maximum cannot be rescaled. The +inf shift carries up through the
        // sums to the root, where the rate scores -inf.
        if (!(std::isfinite(m) && m > 0.0)) {
          sh[k] = std::numeric_limits<double>::infinity();  // this rate's site is lost
          continue;
        }
        // For example, a maximum of 2^-600 takes two rounds, to 2^-344 and then 2^-88, leaving a
        // shift of 2.
        while (m < kRescaleBelow) {
          p[k] *= kRescaleBy, p[Kp + k] *= kRescaleBy, p[2 * Kp + k] *= kRescaleBy, p[3 * Kp + k] *= kRescaleBy;
          m *= kRescaleBy;
          sh[k] += 1.0;
        }
      }
    }
  }
  // ln 2^256; each counted rescale is undone in log space.
  constexpr double kLn2x256 = 256.0 * 0.69314718055994530942;
  const double* root = vec + ct.root * 4 * Kp;
  const double* rsh = sc.shift.data() + ct.root * Kp;
  for (size_t k = 0; k < K; ++k) {
    // Root likelihood uses equal base frequencies, so it is a quarter of the state sum. Only the
    // first K lanes are read.
    const double sum = ((root[k] + root[Kp + k]) + root[2 * Kp + k]) + root[3 * Kp + k];
    sc.score[k] = (!std::isfinite(rsh[k]) || !(std::isfinite(sum) && sum > 0.0)) ? kNegInf
                                                                                : std::log(0.25 * sum) - rsh[k] * kLn2x256;
  }
}

// One body is compiled twice, once for the baseline target and once with AVX2 enabled.
void site_walk_portable(const CatTree& ct, size_t s, CatScratch& sc) { site_walk(ct, s, sc); }
__attribute__((target("avx2"))) void site_walk_avx2(const CatTree& ct, size_t s, CatScratch& sc) {
  site_walk(ct, s, sc);
}

void site_logliks_all_rates(const CatTree& ct, size_t s, CatScratch& sc) {
  // Chooses the AVX2 build at run time when lanes::level() is at least 1.
  if (lanes::level() >= 1)
    site_walk_avx2(ct, s, sc);
  else
    site_walk_portable(ct, s, sc);
}

// One site's outcome, applied only after every site has been computed.
struct CatSiteUpdate {
  size_t site;
  double rate;
  double posterior;
  uint8_t category;
  bool changed;
};

// prior_weight·log_prior is added to each finite log-likelihood and the best category taken.
// Tempered weights exp((score − top)/tau) give the best category's share p, and the site moves to
// the best category only when p reaches keep_pmin.
CatSiteUpdate cat_site_posterior(const SiteContext& cx, size_t s, CatScratch& sc) {
  const size_t ncat = cx.grid.size();
  if (s >= static_cast<size_t>(cx.aln.dim(1))) fail(ErrKind::Value, "CAT reassignment site index out of range");
  // A stored category past the grid is read as the last one.
  const size_t cur = std::min<size_t>(cx.snapshot[s], ncat - 1);
  sc.score.resize(ncat);
  sc.weight.resize(ncat);
  site_logliks_all_rates(cx.ct, s, sc);
  for (size_t k = 0; k < ncat; ++k) {
    const double L = sc.score[k];
    sc.score[k] = std::isfinite(L) ? L + cx.prior_weight * cx.log_prior[k] : kNegInf;
  }
  size_t best = 0;
  bool any = false;
  for (size_t k = 0; k < ncat; ++k) {
    if (!std::isfinite(sc.score[k])) continue;
    // Only a strictly higher score replaces the best, so ties keep the lowest index.
    if (!any || sc.score[k] > sc.score[best]) best = k;
    any = true;
  }
  // When every rate is lost, the site keeps its snapshot category and rate with posterior 0 and is
  // not counted as changed.
  if (!any) return CatSiteUpdate{s, cx.grid[cur], 0.0, static_cast<uint8_t>(cur), false};
  const double top = sc.score[best];
  double Z = 0.0;
  for (size_t k = 0; k < ncat; ++k) {
    const double e = sc.score[k];
    // The exponent is clamped to [−60, 0], so the best category weighs 1 and Z is at least 1 when
    // finite. A larger tau flattens the weights.
    sc.weight[k] = std::isfinite(e) ? std::exp(std::min(std::max((e - top) / cx.tau, -60.0), 0.0)) : 0.0;
    Z += sc.weight[k];
  }
  // If Z is not finite and positive, the best category is taken with posterior 1.
  if (!finite_positive(Z)) return CatSiteUpdate{s, cx.grid[best], 1.0, static_cast<uint8_t>(best), best != cur};
  const double p = sc.weight[best] / Z;
  // With keep_pmin 0.55, p = 0.4 keeps the current category and p = 0.7 moves to the best.
  const size_t chosen = cx.keep_pmin > p ? cur : best;
  double rate = cx.grid[chosen];
  // With soft_rate on, the category is still chosen as above, but the rate becomes the
  // posterior-weighted mean of the grid.
  if (cx.soft_rate) {
    double mean = 0.0;
    for (size_t k = 0; k < ncat; ++k) mean += (sc.weight[k] / Z) * cx.grid[k];
    if (finite_positive(mean)) rate = mean;
  }
  return CatSiteUpdate{s, rate, p, static_cast<uint8_t>(chosen), chosen != cur};
}

}  // namespace

// Each setting is read from the environment with a default and clamped to a range. m is the number
// of sites: update_sites defaults to all of them up to 4096, else 2048.
CatSettings read_cat_settings(size_t m) {
  CatSettings c;
  c.on = tree::tree_env_bool("KELPRA_ML_COMPAT_CAT", true);
  const uint64_t ncat = tree::tree_env_u64("KELPRA_ML_COMPAT_CAT_NCAT", 20);
  // Clamped to [2, 255], so categories fit in uint8_t and the grid has two distinct ends.
  c.ncat = ncat <= 2 ? 2 : std::min<uint64_t>(ncat, 255);
  c.lo = clamp_or_low(tree::tree_env_f64("KELPRA_ML_COMPAT_CAT_MIN_RATE", 0.05), 1e-6, 10.0);
  const double hi = tree::tree_env_f64("KELPRA_ML_COMPAT_CAT_MAX_RATE", 20.0);
  // hi stays at least 1e-6 above lo and at most 1e6; NaN gives lo + 1e-6.
  c.hi = std::isnan(hi) ? c.lo + 1e-6 : std::min(std::max(hi, c.lo + 1e-6), 1e6);
  const double alpha = tree::tree_env_f64("KELPRA_ML_COMPAT_CAT_PRIOR_ALPHA", 0.5);
  // A negative or NaN pseudo-count becomes 0.
  c.prior_alpha = std::isnan(alpha) ? 0.0 : std::max(alpha, 0.0);
  c.prior_weight = clamp_or_low(tree::tree_env_f64("KELPRA_ML_COMPAT_CAT_PRIOR_WEIGHT", 0.5), 0.0, 8.0);
  c.tau = clamp_or_low(tree::tree_env_f64("KELPRA_ML_COMPAT_CAT_POST_TAU", 1.0), 0.1, 10.0);
  c.keep_pmin = clamp_or_low(tree::tree_env_f64("KELPRA_ML_COMPAT_CAT_KEEP_PMIN", 0.55), 0.0, 1.0);
  c.soft_rate = tree::tree_env_bool("KELPRA_ML_COMPAT_CAT_SOFT_RATE", false);
  c.update_every = tree::tree_env_u64("KELPRA_ML_COMPAT_CAT_UPDATE_EVERY", 1);
  c.update_sites = tree::tree_env_u64("KELPRA_ML_COMPAT_CAT_UPDATE_SITES", m <= 4096 ? m : 2048);
  return c;
}

// ncat rates spaced geometrically from lo to hi and then divided by their mean, so the grid
// averages 1. Example: ncat 3, lo 1, hi 4 gives 1, 2, 4, which become 3/7, 6/7 and 12/7. The
// spacing divides by ncat − 1, so ncat is expected to be at least 2.
std::vector<double> cat_rate_grid(uint64_t ncat, double lo, double hi) {
  std::vector<double> g(ncat);
  const double a = std::log(lo), b = std::log(hi);
  for (uint64_t k = 0; k < ncat; ++k)
    g[k] = std::exp(a + (static_cast<double>(k) / static_cast<double>(ncat - 1)) * (b - a));
  double sum = 0.0;
  for (double v : g) sum += v;
  const double mean = sum / static_cast<double>(ncat);
  if (finite_positive(mean))
    for (double& v : g) v /= mean;
  return g;
}

// A column's raw rate is the Jukes–Cantor distance −(3/4)·ln(1 − 4p/3) clamped to [lo, hi], where
// p is the share of counted bases off the majority. Columns are then ranked and split into min(m,
// ncat) equal-count groups, each taking its mean. The rates are scaled to mean 1 and snapped to
// the nearest grid rate on a log scale.
CatInitial cat_initial_rates(const Alignment& aln, const std::vector<double>& grid, double lo, double hi) {
  const size_t rows = static_cast<size_t>(aln.dim(0)), m = static_cast<size_t>(aln.dim(1));
  std::vector<double> raw(m);
  for (size_t j = 0; j < m; ++j) {
    uint64_t c[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < rows; ++i) {
      const int b = base_index(aln(static_cast<int64_t>(i), static_cast<int64_t>(j)));
      if (b >= 0) ++c[b];
    }
    const uint64_t counted = c[0] + c[1] + c[2] + c[3];
    const uint64_t cmax = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
    double r = lo;
    // Columns with fewer than two readable bases, and constant columns with p = 0, get lo.
    if (counted >= 2) {
      // p is capped just below 3/4 so 1 − 4p/3 stays positive. Example: 10 bases with a majority
      // of 7 gives p = 0.3, y = 0.6 and r = −0.75·ln 0.6 ≈ 0.383.
      const double p = std::min(std::max(1.0 - static_cast<double>(cmax) / static_cast<double>(counted), 0.0),
                                0.749999999999);
      if (p != 0.0) {
        const double y = 1.0 - 4.0 * p / 3.0;
        r = y <= 1e-15 ? hi : std::min(std::max(-0.75 * std::log(y), lo), hi);
      }
    }
    raw[j] = r;
  }
  // Rank order (total order of doubles, stable), then equal-count groups.
  std::vector<size_t> pos(m);
  for (size_t j = 0; j < m; ++j) pos[j] = j;
  std::vector<int64_t> key(m);
  // The total-order key gives a strict ordering even for NaN, and the stable sort keeps column
  // order among equal keys.
  for (size_t j = 0; j < m; ++j) key[j] = detail::total_order_key(raw[j]);
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  std::vector<double> v(m, lo);
  const size_t ncat = grid.size();
  const size_t G = std::min(m, ncat);
  for (size_t g = 0; g < G; ++g) {
    // Group g covers ranks [g·m/G, (g+1)·m/G), with the product taken in 128 bits. For m = 10 and
    // G = 4 the ranges are 0–2, 2–5, 5–7 and 7–10.
    const size_t b = static_cast<size_t>(static_cast<unsigned __int128>(g) * m / G);
    const size_t e = static_cast<size_t>(static_cast<unsigned __int128>(g + 1) * m / G);
    double sum = 0.0;
    for (size_t t = b; t < e; ++t) sum += raw[pos[t]];
    const double mean = sum / static_cast<double>(e - b);
    const double val = std::isnan(mean) ? lo : std::max(lo, mean);
    for (size_t t = b; t < e; ++t) v[pos[t]] = val;
  }
  double total = 0.0;
  for (double x : v) total += x;
  const double vmean = m ? total / static_cast<double>(m) : 0.0;
  if (finite_positive(vmean))
    for (double& x : v) x /= vmean;
  std::vector<double> lg(ncat);
  // Grid logs are floored at 1e-8.
  for (size_t k = 0; k < ncat; ++k) lg[k] = std::log(std::max(grid[k], 1e-8));
  CatInitial out;
  out.rates.resize(m);
  out.categories.resize(m);
  for (size_t j = 0; j < m; ++j) {
    // A non-positive or non-finite value is compared at log 1 = 0.
    const double lv = finite_positive(v[j]) ? std::log(v[j]) : 0.0;
    size_t best = 0;
    double bd = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < ncat; ++k) {
      const double d = std::fabs(lv - lg[k]);
      // A strict comparison keeps the lower category when distances tie.
      if (d < bd) bd = d, best = k;
    }
    out.categories[j] = static_cast<uint8_t>(best);
    out.rates[j] = ncat ? grid[best] : 1.0;
  }
  return out;
}

// Each category starts at the pseudo-count alpha, and each site adds 1 to its category,
// out-of-range ones counting toward the last. The counts are normalised to sum to 1, or made
// uniform if the total is not positive. Example: ncat 2, alpha 0.5 and categories {0, 0, 1} give
// 0.625 and 0.375.
std::vector<double> cat_category_frequencies(std::span<const uint8_t> categories, uint64_t ncat, double alpha) {
  const size_t K = std::max<uint64_t>(ncat, 1);
  const double start = std::isnan(alpha) ? 0.0 : std::max(alpha, 0.0);
  std::vector<double> f(K, start);
  for (uint8_t c : categories) f[std::min<size_t>(c, K - 1)] += 1.0;
  double S = 0.0;
  for (double x : f) S += x;
  if (finite_positive(S))
    for (double& x : f) x /= S;
  else
    std::fill(f.begin(), f.end(), 1.0 / static_cast<double>(K));
  return f;
}

// The log prior and the prepared tree are built once. Each listed site's update is computed from
// the snapshot, serially below a threshold and across the pool otherwise. Categories and rates are
// then written back, and the result reports the changed count and the mean posterior.
CatReassignResult cat_site_rates(const MlTree& tree, const Alignment& aln, const std::vector<double>& grid,
                                 std::vector<uint8_t>& categories, std::vector<double>& site_rates,
                                 std::span<const size_t> sites, const std::vector<double>* frequencies, double tau,
                                 double keep_pmin, double prior_weight, bool soft_rate, const TreePool& pool) {
  const size_t m = static_cast<size_t>(aln.dim(1));
  if (sites.empty() || m == 0) return {};
  if (categories.size() != m || site_rates.size() != m)
    fail(ErrKind::Value, "CAT reassignment received mismatched site buffers");
  const size_t ncat = grid.size();
  if (ncat == 0) return {};
  const std::vector<size_t> order = postorder_nodes(tree);
  std::vector<double> log_prior(ncat);
  // Frequencies of the wrong length are ignored in favour of a uniform prior; given ones are
  // floored at 1e-12 before the log.
  const bool given = frequencies && frequencies->size() == ncat;
  for (size_t k = 0; k < ncat; ++k)
    log_prior[k] = given ? std::log(std::max((*frequencies)[k], 1e-12)) : std::log(1.0 / static_cast<double>(ncat));
  const std::vector<uint8_t> snapshot = categories;
  const CatTree ct = prepare_cat_tree(tree, aln, order, grid);
  // tau divides score differences, so it is floored at 1e-6.
  const SiteContext cx{ct, aln, grid, log_prior, snapshot, std::max(tau, 1e-6), keep_pmin, prior_weight, soft_rate};
  const uint64_t par_min = tree::tree_env_u64("KELPRA_ML_COMPAT_CAT_PAR_MIN_SITES", 256);
  std::vector<CatSiteUpdate> updates(sites.size());
  // Below the threshold (256 unless set in the environment) a single scratch serves every site on
  // this thread.
  if (sites.size() < par_min) {
    CatScratch sc;
    for (size_t i = 0; i < sites.size(); ++i) updates[i] = cat_site_posterior(cx, sites[i], sc);
  } else {
    detail::OrderedErrors errors(sites.size());
    // Each chunk has its own scratch and writes only its own slots of updates, so chunks share no
    // mutable state.
    detail::pool_loop(pool, sites.size(), [&](size_t b, size_t e) {
      CatScratch sc;
      for (size_t i = b; i < e; ++i) errors.run(i, [&] { updates[i] = cat_site_posterior(cx, sites[i], sc); });
    });
    errors.rethrow_first();
  }
  CatReassignResult res;
  double post = 0.0;
  uint64_t finite = 0;
  for (const CatSiteUpdate& u : updates) {
    if (u.site < m) {
      categories[u.site] = u.category;
      // A non-finite or non-positive rate is stored as 1.
      site_rates[u.site] = finite_positive(u.rate) ? u.rate : 1.0;
    }
    if (u.changed) ++res.changed;
    // A site whose rates were all lost adds posterior 0 to the mean.
    if (std::isfinite(u.posterior)) post += u.posterior, ++finite;
  }
  res.mean_posterior = finite ? post / static_cast<double>(finite) : 0.0;
  return res;
}

}  // namespace kp::mltree
