// Quartet kernels: per-site profiles of the four subtrees around an edge,
// the quartet log-likelihood of a pairing, the central-length optimiser, and
// the ML and ME evaluations of an edge's two NNI alternatives.
#include "stats/mltree/quartet.hpp"

#include "stats/mltree/lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kp::mltree {

namespace {

// Bounds for tau = t * rate. jc_step clamps to this range, and so does every candidate length in
// center_search.
constexpr double kTauMin = 1e-8, kTauMax = 10.0;
// Caps a p-distance just below 3/4. This keeps 1 - 4p/3 positive in me_distance, and keeps the
// per-site term of quartet_nni_me inside the same range.
constexpr double kPMax = 0.749999999999;

inline double clamp_length(double t) { return std::min(std::max(t, kTauMin), kTauMax); }

// The step of site j, recomputed only when the rate changes (exp is
// deterministic, so the values equal a per-site computation).
struct StepCache {
  double t;
  double last_rate = std::numeric_limits<double>::quiet_NaN();
  JcStep step{};
  explicit StepCache(double len) : t(len) {}
  JcStep at(double rate) {
    // last_rate starts as NaN, which compares equal to nothing, so the first call always computes.
    // Later calls reuse the step as long as consecutive sites share a rate.
    if (!(rate == last_rate)) {
      step = jc_step(t, rate);
      last_rate = rate;
    }
    return step;
  }
};

// The distinct site rates of a cache (by bits: in order of first use, or
// ascending when there are more than 64) and each site's class.
struct RateClasses {
  std::vector<double> rates;
  std::vector<uint32_t> of;  // by site
};
// Rates are compared by bit pattern, so classes mean exact equality. For example, rates 1, 2, 1
// give rates {1, 2} and of {0, 1, 0}. Up to 64 distinct values keep first-use order. A 65th
// switches to the sorted path.
RateClasses rate_classes(const std::vector<double>* site_rates, size_t ns) {
  constexpr size_t kScan = 64;
  RateClasses rc;
  rc.of.resize(ns);
  std::vector<uint64_t> bits(ns), seen;
  for (size_t j = 0; j < ns; ++j) {
    const double r = site_rate(site_rates, j);
    // Copying to integers lets the scan below use exact bitwise equality.
    std::memcpy(&bits[j], &r, sizeof r);
  }
  size_t last = 0;
  bool many = false;
  for (size_t j = 0; j < ns && !many; ++j) {
    // Fast path: a site whose rate matches the previous site's class skips the linear search
    // through seen.
    if (seen.empty() || seen[last] != bits[j]) {
      last = std::find(seen.begin(), seen.end(), bits[j]) - seen.begin();
      if (last == seen.size()) {
        // many becomes true only when a new value arrives after 64 are already seen. That ends the
        // scan, and every class index is rebuilt below.
        many = seen.size() == kScan;
        seen.push_back(bits[j]);
      }
    }
    rc.of[j] = static_cast<uint32_t>(last);
  }
  if (!many) {
    for (uint64_t b : seen) {
      double r;
      std::memcpy(&r, &b, sizeof r);
      rc.rates.push_back(r);
    }
    return rc;
  }
  // Fallback for more than 64 distinct rates. Classes are ranks among the sorted unique bit
  // patterns. For the positive finite rates site_rate yields, this is ascending numeric order.
  seen = bits;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (size_t j = 0; j < ns; ++j)
    rc.of[j] = static_cast<uint32_t>(std::lower_bound(seen.begin(), seen.end(), bits[j]) - seen.begin());
  for (uint64_t b : seen) {
    double r;
    std::memcpy(&r, &b, sizeof r);
    rc.rates.push_back(r);
  }
  return rc;
}

// X propagated through {u, v} into out, then normalised.
inline void propagate_normalise(const float* x, JcStep s, Profile& out) {
  const double a = x[0], c = x[1], g = x[2], t = x[3];
  // The sum is computed once and shared by all four lanes, so out_k = u x_k + v (a + c + g + t).
  const double vs = s.v * (((a + c) + g) + t);
  out = {s.u * a + vs, s.u * c + vs, s.u * g + vs, s.u * t + vs};
  normalise_profile(out);
}

// The pairing of a topology as (a, b, c, d): (a, b) against (c, d).
struct Pairing {
  std::span<const Profile> a, b, c, d;
};
inline Pairing pairing(std::span<const Profile> P, std::span<const Profile> Q, std::span<const Profile> R,
                       std::span<const Profile> S, unsigned topology) {
  // Any topology above 1 falls through to the third pairing.
  if (topology == 0) return {P, Q, R, S};
  if (topology == 1) return {P, R, Q, S};
  return {P, S, Q, R};
}

// IEEE total-order key of an f64 as a signed integer.
inline int64_t total_key(double x) {
  int64_t k;
  std::memcpy(&k, &x, sizeof k);
  // For negative values, k >> 63 is all ones. Shifting it right as unsigned gives 0x7FFF... So the
  // xor flips every bit except the sign, which makes more negative values order lower. Positive
  // values are unchanged.
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

inline double me_distance(double sum, size_t n) {
  double p = sum / static_cast<double>(n);
  p = std::min(std::max(p, 0.0), kPMax);  // NaN stays NaN below
  if (p == 0.0) return 0.0;
  const double y = 1.0 - 4.0 * p / 3.0;
  if (y <= 1e-15) return 3.0;
  const double d = -0.75 * std::log(y);
  return std::isfinite(d) ? d : 3.0;
}

// The grid-then-pattern search of optimize_quartet_center on any f: the
// chosen length and f there.
template <class F>
std::pair<double, double> center_search(F&& f, double t_start) {
  // A non-finite start becomes 0.001. Grid points such as x - 0.05 can go below the minimum and
  // are raised to 1e-8 by the clamp.
  const double x = std::isfinite(t_start) ? clamp_length(t_start) : 0.001;
  const double grid[14] = {0.25 * x, 0.5 * x,  0.75 * x, x,        1.25 * x, 1.5 * x, 2.0 * x,
                           x + 0.01, x + 0.05, x - 0.01, x - 0.05, 1e-6,     1e-4,    0.01};
  double best_t = clamp_length(grid[0]);
  double best = f(best_t);
  for (int i = 1; i < 14; ++i) {
    const double t = clamp_length(grid[i]);
    const double v = f(t);
    if (v > best) best = v, best_t = t;  // NaN never replaces
  }
  double c = best_t, g = best;
  // Two pattern passes with steps s and s/2, where s = max(0.35 best_t, 0.01). The centre moves as
  // soon as a value improves. For example, best_t = 0.1 gives s = 0.035, then 0.0175. That is 10
  // evaluations after the grid's 14. The result is never worse than the grid's best.
  for (double s : {std::max(0.35 * best_t, 0.01), std::max(0.35 * best_t, 0.01) / 2.0}) {
    for (double off : {-s, -s / 2.0, 0.0, s / 2.0, s}) {
      const double t = clamp_length(c + off);
      const double v = f(t);
      if (v > g) g = v, c = t;
    }
  }
  return {c, g};
}

// The quartet log-likelihood of the three pairings as functions of the
// central length only. With pairing (a, b) against (c, d) a site's
// likelihood is 1/4 (v Sab Scd + u sum_k a_k b_k c_k d_k), Sxy = sum_k x_k y_k,
// so each site keeps two numbers per pairing; sites are grouped by rate so
// that one step serves a whole group and the logarithms run four at a time.
class QuartetCurve {
 public:
  // A counting sort by rate class. For example, of = {0, 1, 0} gives begin_ = {0, 2, 3} and site =
  // {0, 2, 1}. Within a class, sites keep their original order.
  QuartetCurve(const QuartetProfiles& pf, const std::vector<double>* rates, double floor) : floor_(floor) {
    const size_t ns = pf.x.size();
    RateClasses rc = rate_classes(rates, ns);
    rates_ = std::move(rc.rates);
    // Sites of class k at [begin_[k], begin_[k + 1]), in site order.
    begin_.assign(rates_.size() + 1, 0);
    for (uint32_t k : rc.of) ++begin_[k + 1];
    for (size_t k = 0; k < rates_.size(); ++k) begin_[k + 1] += begin_[k];
    // at[k] is the next free slot of class k. site maps each grouped position back to its original
    // site.
    std::vector<size_t> at(begin_.begin(), begin_.end() - 1), site(ns);
    for (size_t j = 0; j < ns; ++j) site[at[rc.of[j]]++] = j;
    for (unsigned c = 0; c < 3; ++c) a_[c].resize(ns), b_[c].resize(ns);
    auto dot = [](const Profile& p, const Profile& q) {
      return ((p[0] * q[0] + p[1] * q[1]) + p[2] * q[2]) + p[3] * q[3];
    };
    auto four = [](const Profile& p, const Profile& q, const Profile& r, const Profile& t) {
      return (((p[0] * q[0]) * (r[0] * t[0]) + (p[1] * q[1]) * (r[1] * t[1])) + (p[2] * q[2]) * (r[2] * t[2])) +
             (p[3] * q[3]) * (r[3] * t[3]);
    };
    for (size_t i = 0; i < ns; ++i) {
      const size_t j = site[i];
      const Profile &x = pf.x[j], &y = pf.y[j], &z = pf.z[j], &w = pf.w[j];
      // Pairing c keeps a = Sab * Scd and b = sum_k a_k b_k c_k d_k. Pairings 0, 1 and 2 match
      // topology 0, 1 and 2 of pairing() with P, Q, R, S = x, y, z, w.
      a_[0][i] = dot(x, y) * dot(z, w), b_[0][i] = four(x, y, z, w);
      a_[1][i] = dot(x, z) * dot(y, w), b_[1][i] = four(x, z, y, w);
      a_[2][i] = dot(x, w) * dot(y, z), b_[2][i] = four(x, w, y, z);
    }
  }

  double operator()(double t, unsigned topology) const {
    const lanes::Kernels& K = lanes::kernels();
    // Topologies above 2 use the third pairing, as in quartet_loglik.
    const unsigned c = std::min(topology, 2u);
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t g = 0; g < rates_.size(); ++g) {
      const JcStep st = jc_step(t, rates_[g]);
      const size_t b = begin_[g];
      // Each rate group needs one jc_step. The group's slices of a_ and b_ go to the kernel with
      // the coefficients 0.25 v and 0.25 u of the site formula, and with floor_. The kernel
      // accumulates into the four lanes of acc.
      K.sum_ln_lik(a_[c].data() + b, b_[c].data() + b, begin_[g + 1] - b, 0.25 * st.v, 0.25 * st.u, floor_, acc);
    }
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }

 private:
  // floor_ is passed to the lane kernel for every group.
  double floor_;
  std::vector<double> rates_;
  std::vector<size_t> begin_;
  // Indexed by pairing, then by grouped site position, not by original site.
  std::vector<double> a_[3], b_[3];
};

}  // namespace

uint64_t bootstrap_seed() { return tree::tree_env_u64("KELPRA_ML_BOOTSTRAP_SEED", 20260321); }

// m starts at -inf, and x > m is false for NaN, so NaN components never set the maximum. For
// example, (0.5, 2, NaN, 1) becomes (0.25, 1, NaN, 0.5).
void normalise_profile(Profile& p) {
  double m = -std::numeric_limits<double>::infinity();
  for (double x : p)
    if (x > m) m = x;
  if (std::isfinite(m) && m > 0.0) {
    for (double& x : p) x = x / m;
  } else {
    p = {1.0, 1.0, 1.0, 1.0};
  }
}

JcStep jc_step(double t, double rate) {
  double tau = t * rate;
  // A non-finite product, such as inf * 0, takes the shortest length.
  tau = std::isfinite(tau) ? clamp_length(tau) : kTauMin;
  const double u = std::exp(-4.0 * tau / 3.0);
  // u + 4v = 1. For example, t = 0.1 and rate 1 give u ≈ 0.8752 and v ≈ 0.0312.
  return {u, 0.25 - u / 4.0};
}

void quartet_profiles(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                      const NniQuartet& q, QuartetProfiles& out) {
  const size_t ns = cache.sites.size();
  const size_t count = cache.node_count;
  // The cache and outer vectors are flat arrays of ns * count * 4 values. These checks keep every
  // index below within range.
  KP_CHECK(tree.nodes.size() == count, "quartet: cache built for another tree");
  KP_CHECK(q.left < count && q.right < count && q.sibling < count && q.upper < count, "quartet node outside the arena");
  KP_CHECK(outer.site_count == ns && outer.values.size() >= ns * count * 4 && cache.partials.size() >= ns * count * 4,
           "quartet: short cache arrays");
  out.x.resize(ns), out.y.resize(ns), out.z.resize(ns), out.w.resize(ns);
  const RateClasses rc = rate_classes(&cache.rates, ns);
  // Three steps per distinct rate, for the left, right and sibling edges, instead of three per
  // site.
  std::vector<JcStep> steps(3 * rc.rates.size());
  for (size_t k = 0; k < rc.rates.size(); ++k) {
    steps[3 * k] = jc_step(tree.nodes[q.left].branch_length, rc.rates[k]);
    steps[3 * k + 1] = jc_step(tree.nodes[q.right].branch_length, rc.rates[k]);
    steps[3 * k + 2] = jc_step(tree.nodes[q.sibling].branch_length, rc.rates[k]);
  }
  for (size_t j = 0; j < ns; ++j) {
    const JcStep* st = steps.data() + 3 * rc.of[j];
    propagate_normalise(cache.partial(j, q.left), st[0], out.x[j]);
    propagate_normalise(cache.partial(j, q.right), st[1], out.y[j]);
    propagate_normalise(cache.partial(j, q.sibling), st[2], out.z[j]);
    const float* o = outer.at(j, q.upper);
    out.w[j] = {o[0], o[1], o[2], o[3]};
    normalise_profile(out.w[j]);
  }
}

double quartet_loglik(std::span<const Profile> P, std::span<const Profile> Q, std::span<const Profile> R,
                      std::span<const Profile> S, double t, double floor, unsigned topology,
                      const std::vector<double>* site_rates) {
  const size_t ns = P.size();
  KP_CHECK(Q.size() == ns && R.size() == ns && S.size() == ns, "quartet profiles of different lengths");
  const Pairing pr = pairing(P, Q, R, S, topology);
  StepCache steps(t);
  double total = 0.0;
  for (size_t j = 0; j < ns; ++j) {
    // Unlike QuartetCurve, sites are visited in their original order. StepCache reuses a step only
    // across runs of equal rates.
    const double L = quartet_site_lik(pr.a[j], pr.b[j], pr.c[j], pr.d[j], steps.at(site_rate(site_rates, j)));
    total += std::log(L > floor ? L : floor);  // NaN takes the floor
  }
  return total;
}

double optimize_quartet_center(std::span<const Profile> P, std::span<const Profile> Q, std::span<const Profile> R,
                               std::span<const Profile> S, double t_start, double floor, unsigned topology,
                               const std::vector<double>* site_rates) {
  auto f = [&](double t) { return quartet_loglik(P, Q, R, S, t, floor, topology, site_rates); };
  // The search's log-likelihood at that length is dropped.
  return center_search(f, t_start).first;
}

std::optional<QuartetMove> quartet_nni_ml(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                                          const NniQuartet& q, double floor, bool optimise_center) {
  const size_t ns = cache.sites.size();
  // Returns before quartet_profiles is called on an empty cache.
  if (ns == 0) return std::nullopt;
  QuartetProfiles pf;
  quartet_profiles(tree, cache, outer, q, pf);
  const QuartetCurve curve(pf, &cache.rates, floor);
  const double t0 = tree.nodes[q.center].branch_length;
  double L[3];
  for (unsigned c = 0; c < 3; ++c) {
    // With fewer than 16 sites, or without optimisation, all three pairings are scored at the
    // current centre length t0.
    if (optimise_center && ns >= 16)
      L[c] = center_search([&](double t) { return curve(t, c); }, t0).second;
    else
      L[c] = curve(t0, c);
  }
  if (!std::isfinite(L[0]) || !std::isfinite(L[1]) || !std::isfinite(L[2])) return std::nullopt;
  if (!(L[1] > L[0]) && !(L[2] > L[0])) return std::nullopt;
  // Pairing 1 is chosen when it beats the current pairing and is at least as good as pairing 2.
  // For example, L = {-100, -98, -98} picks 1 with gain 2, and {-100, -101, -99} picks 2 with gain
  // 1.
  const unsigned chosen = (L[1] > L[0]) ? (L[2] > L[1] ? 2u : 1u) : 2u;
  // Pairing 1 joins left with sibling, so right moves. Pairing 2 joins left with the outside, so
  // left moves.
  return QuartetMove{chosen == 1 ? q.right : q.left, L[chosen] - L[0], 0.0};
}

std::optional<QuartetMove> quartet_nni_me(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                                          const NniQuartet& q) {
  const size_t ns = cache.sites.size();
  if (ns == 0) return std::nullopt;
  QuartetProfiles pf;
  quartet_profiles(tree, cache, outer, q, pf);
  // Pairs (X,Y), (X,Z), (X,W), (Y,Z), (Y,W), (Z,W).
  double sum[6] = {0, 0, 0, 0, 0, 0};
  auto term = [](const Profile& a, const Profile& b) {
    const double dot = ((a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]) + a[3] * b[3];
    // One minus the dot product of two normalised profiles serves as a per-site mismatch. It is
    // clamped to [0, kPMax], and NaN counts as 0.
    const double x = std::min(std::max(1.0 - dot, 0.0), kPMax);
    return std::isnan(x) ? 0.0 : x;
  };
  for (size_t j = 0; j < ns; ++j) {
    const Profile &x = pf.x[j], &y = pf.y[j], &z = pf.z[j], &w = pf.w[j];
    sum[0] += term(x, y), sum[1] += term(x, z), sum[2] += term(x, w);
    sum[3] += term(y, z), sum[4] += term(y, w), sum[5] += term(z, w);
  }
  double d[6];
  for (int k = 0; k < 6; ++k) d[k] = me_distance(sum[k], ns);
  // s0 is the current pairing (x, y | z, w), s1 is (x, z | y, w) and s2 is (x, w | y, z).
  const double s0 = d[0] + d[5], s1 = d[1] + d[4], s2 = d[2] + d[3];
  // The current pairing is kept whenever it is no larger than both alternatives.
  if (s0 <= s1 && s0 <= s2) return std::nullopt;
  const bool one = s1 <= s2;
  const double gain = s0 - (one ? s1 : s2);
  if (!(std::isfinite(gain) && gain > 0.0)) return std::nullopt;
  double s[3] = {s0, s1, s2};
  // Sorting the three sums gives the margin between the two smallest. For example, s = {0.5, 0.3,
  // 0.4} picks right with gain 0.2 and margin 0.1.
  std::sort(s, s + 3, [](double a, double b) { return total_key(a) < total_key(b); });
  return QuartetMove{one ? q.right : q.left, gain, std::max(s[1] - s[0], 0.0)};
}

}  // namespace kp::mltree
