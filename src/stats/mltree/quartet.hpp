// Rate-aware quartet kernels: the four subtrees that meet at one internal
// edge, scored in the current pairing and in its two NNI alternatives
// without touching the rest of the tree. Used by the compatibility search
// (ML and ME edge evaluations) and by the SH-like supports. Also the seed
// setting shared by every random draw of the ML trees.
//
// Profiles are four f64 per site in the order A, C, G, T. A branch of
// length t at site rate r has tau = clamp(t r, 1e-8, 10) (1e-8 when the
// product is not finite), u = exp(-4 tau / 3), change probability
// v = 1/4 - u/4; propagating X gives X'_k = u X_k + v (X_A + X_C + X_G + X_T).
// The rate of site j is rates[j] when present, finite and > 0, else 1.
// Pure functions of their inputs: any number may run at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

// KELPRA_ML_BOOTSTRAP_SEED read now (decimal u64, optional '+', trimmed);
// 20260321 when absent or malformed.
uint64_t bootstrap_seed();

using Profile = std::array<double, 4>;

// Divides p by its largest component (NaN ignored) when that is positive
// and finite; otherwise p becomes (1, 1, 1, 1).
void normalise_profile(Profile& p);

// Stay and change probabilities (1/4 + 3u/4 and v) of a branch of length t at
// rate r, with u as above: {u, v}.
struct JcStep {
  double u, v;
};
JcStep jc_step(double t, double rate);

// The four profiles of a quartet at every cached site: x, y, z are the down
// partials of `left`, `right` and `sibling` propagated through each node's own
// edge at the cached site's rate, then normalised; w is the outer vector of
// `upper`, normalised, not propagated. `outer` is ml_up_pass of the cache.
// Buffers are resized to the cache's site count.
struct QuartetProfiles {
  std::vector<Profile> x, y, z, w;
};
void quartet_profiles(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                      const NniQuartet& q, QuartetProfiles& out);

// Site likelihood of pairs (a, b) against (c, d) across a central branch
// {u, v}: 1/4 sum_k a_k b_k (v sum_m c_m d_m + u c_k d_k). Not floored.
inline double quartet_site_lik(const Profile& a, const Profile& b, const Profile& c, const Profile& d, JcStep s) {
  const double cd0 = c[0] * d[0], cd1 = c[1] * d[1], cd2 = c[2] * d[2], cd3 = c[3] * d[3];
  const double vs = s.v * (((cd0 + cd1) + cd2) + cd3);
  return 0.25 * ((((a[0] * b[0]) * (vs + s.u * cd0) + (a[1] * b[1]) * (vs + s.u * cd1)) +
                  (a[2] * b[2]) * (vs + s.u * cd2)) +
                 (a[3] * b[3]) * (vs + s.u * cd3));
}

// Summed log-likelihood of one pairing over all sites (0 for none):
// topology 0 pairs (P, Q) against (R, S), 1 (P, R) against (Q, S), 2 or more
// (P, S) against (Q, R); each site adds ln(max(L, floor)), NaN counting as the
// floor. The four spans have one profile per site.
double quartet_loglik(std::span<const Profile> P, std::span<const Profile> Q, std::span<const Profile> R,
                      std::span<const Profile> S, double t, double floor, unsigned topology,
                      const std::vector<double>* site_rates);

// The central length, in [1e-8, 10], that maximises quartet_loglik: a grid of
// 14 candidates around the start (0.001 when not finite) then two
// pattern-search passes; 24 likelihood evaluations. Never worse than the
// (clamped) start.
double optimize_quartet_center(std::span<const Profile> P, std::span<const Profile> Q, std::span<const Profile> R,
                               std::span<const Profile> S, double t_start, double floor, unsigned topology,
                               const std::vector<double>* site_rates);

// An improving NNI at one edge: the node that changes places with `sibling`
// (`right` for the pairing of left with sibling, `left` for left with the
// outside), the gain (> 0) and, from the ME evaluation, the margin between
// the two smallest topology sums (>= 0; 0 from the ML evaluation).
struct QuartetMove {
  size_t node;
  double gain;
  double margin;
};

// Likelihood evaluation of the edge of q.center on the cache's sites. With
// `optimise_center` and at least 16 sites each pairing gets its own optimised
// central length, else all use the centre's branch length. Nothing when the
// cache is empty, a value is not finite or no alternative is strictly better;
// equal alternatives pick `right`. Its log-likelihoods are quartet_loglik's
// up to rounding: a site's likelihood is taken as 1/4 (v Sab Scd + u sum_k
// a_k b_k c_k d_k), sites are summed by rate group, four lanes at a time, and
// the logarithm is the lane logarithm of math/lane_ln.hpp.
std::optional<QuartetMove> quartet_nni_ml(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                                          const NniQuartet& q, double floor, bool optimise_center);
// Minimum-evolution evaluation: JC distances between the four mean profiles
// (per pair, mean over sites of clamp(1 - dot, 0, 0.749999999999)), sums of
// the three pairings; nothing unless an alternative is strictly smaller with a
// finite positive gain. Equal alternatives pick `right`.
std::optional<QuartetMove> quartet_nni_me(const MlTree& tree, const JcSiteCache& cache, const OuterVectors& outer,
                                          const NniQuartet& q);

}  // namespace kp::mltree
