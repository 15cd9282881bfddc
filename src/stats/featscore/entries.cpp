// Names, checks, dispatch and top-k ranking of the feature scores.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/common.hpp"
#include "core/text/text.hpp"
#include "stats/featscore/featscore.hpp"

namespace kp::featscore {
namespace {

// Always throws, so callers such as parse_ml_method and the LightGbm case can end on a call to
// fail without returning a value; every failure here becomes an Error of kind Runtime.
[[noreturn]] void fail(std::string msg) { throw Error(std::move(msg), ErrKind::Runtime); }

// Checks run in order (length, then finiteness, then binary membership), so a NaN is reported
// before a bad binary label; e.g. binary y = {0, 2} fails at index 1 with the value 2.
void validate_feature_inputs(uint64_t n_samples, std::span<const double> y, ResponseKind kind) {
  if (y.size() != n_samples)
    fail("y length (" + std::to_string(y.size()) + ") must match x n_samples (" + std::to_string(n_samples) + ")");
  for (size_t i = 0; i < y.size(); ++i)
    if (!std::isfinite(y[i])) fail("y contains non-finite value at index " + std::to_string(i));
  if (kind == ResponseKind::Binary)
    for (size_t i = 0; i < y.size(); ++i)
      if (y[i] != 0.0 && y[i] != 1.0)
        fail("binary response requires y in {0,1}; got y[" + std::to_string(i) + "]=" + text::shortest_decimal(y[i]));
}

bool is_tree_method(FeatureScoreMethod m) {
  // Auto counts as a tree method, so the default method routes to the ensemble.
  return m == FeatureScoreMethod::Auto || m == FeatureScoreMethod::Et || m == FeatureScoreMethod::Rf ||
         m == FeatureScoreMethod::Gbdt;
}

// Non-finite scores rank as minus infinity.
inline double rank_key(double v) { return std::isfinite(v) ? v : -INFINITY; }

}  // namespace

ResponseKind parse_ml_response(const std::string& text) {
  // Any Error from the response parser is rethrown as a Runtime Error with the same message.
  try {
    return bramblet::parse_response_kind(text);
  } catch (const Error& e) {
    fail(e.what());
  }
}

FeatureScoreMethod parse_ml_method(const std::string& method) {
  // Trimming and lowercasing let " RF " match rf; an empty or all-blank name selects Auto.
  const std::string t = text::ascii_lower(text::trim(method));
  using M = FeatureScoreMethod;
  if (t.empty() || t == "auto") return M::Auto;
  if (t == "et" || t == "extratrees" || t == "extra_trees") return M::Et;
  if (t == "rf" || t == "randomforest" || t == "random_forest") return M::Rf;
  if (t == "gbdt" || t == "gradientboosting" || t == "gradient_boosting") return M::Gbdt;
  if (t == "corr" || t == "pearson") return M::Corr;
  if (t == "mcc") return M::Mcc;
  if (t == "meandiff" || t == "mean_diff" || t == "mean-diff") return M::MeanDiff;
  if (t == "fisher" || t == "fisherscore" || t == "fisher_score") return M::Fisher;
  if (t == "lgbm" || t == "lightgbm") return M::LightGbm;
  fail("unsupported ML engine: " + method + ". supported: auto, et, rf, gbdt, corr, mcc, mean_diff, fisher, lightgbm");
}

FeatureRows binarize_feature_rows(ArrayRef<int8_t, 2> x) {
  if (x.shape[0] == 0 || x.shape[1] == 0) fail("x must be non-empty in both dimensions");
  FeatureRows r;
  r.n_features = static_cast<uint64_t>(x.shape[0]);
  r.n_samples = static_cast<uint64_t>(x.shape[1]);
  // Rounds up to whole words: 100 samples give 2 words, and bits 100..127 stay zero because the
  // buffer starts zeroed.
  r.row_words = (r.n_samples + 63) / 64;
  r.words.assign(r.n_features * r.row_words, 0);
  const uint64_t n = r.n_samples;
  auto pack_row = [&](uint64_t f) {
    const int8_t* row = x.data + static_cast<int64_t>(f) * x.strides[0];
    uint64_t* w = r.words.data() + f * r.row_words;
    uint64_t s = 0;
    // The eight-byte path needs contiguous samples; s advances in steps of 8, so s & 63 is at most
    // 56 and each group's 8 bits land inside one word.
    if (x.strides[1] == 1) {
      for (; s + 8 <= n; s += 8) {
        uint64_t v;
        std::memcpy(&v, row + s, 8);
        // bit 7 of each byte: low seven bits not all zero, and sign bit clear
        const uint64_t pos = ((v & 0x7f7f7f7f7f7f7f7fULL) + 0x7f7f7f7f7f7f7f7fULL) & ~v & 0x8080808080808080ULL;
        // the product gathers byte k's bit into bit 56 + k
        w[s >> 6] |= (((pos >> 7) * 0x0102040810204080ULL) >> 56) << (s & 63);
      }
    }
    // Finishes the last n % 8 samples after the fast path, or handles every sample when the sample
    // stride is not 1.
    for (; s < n; ++s)
      w[s >> 6] |= static_cast<uint64_t>(row[static_cast<int64_t>(s) * x.strides[1]] > 0) << (s & 63);
  };
  // Each row writes only its own row_words words, so rows packed on different threads never share
  // a word.
  Parallel(0).run([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, r.n_features, 64), [&](const tbb::blocked_range<uint64_t>& g) {
      for (uint64_t f = g.begin(); f < g.end(); ++f) pack_row(f);
    });
  });
  return r;
}

std::vector<uint64_t> rank_topk_features(std::span<const double> scores, uint64_t topk) {
  const uint64_t k = std::min<uint64_t>(topk, scores.size());
  std::vector<uint64_t> idx(scores.size());
  for (uint64_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Also covers an empty scores span or topk 0.
  if (k == 0) return {};
  // Ties broken by lower index give a strict total order, so the result stays deterministic even
  // though partial_sort is not stable.
  auto before = [&](uint64_t a, uint64_t b) {
    const double ka = rank_key(scores[a]), kb = rank_key(scores[b]);
    if (ka != kb) return ka > kb;
    return a < b;
  };
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), before);
  idx.resize(k);
  return idx;
}

std::vector<double> compute_feature_scores(const FeatureScoresArgs& a) {
  // Names are parsed before the shape and y checks, so an unknown response or method fails first.
  const ResponseKind kind = parse_ml_response(a.response);
  const FeatureScoreMethod method = parse_ml_method(a.method);
  if (a.x.shape[0] == 0 || a.x.shape[1] == 0) fail("x must be non-empty in both dimensions");
  const std::span<const double> y = a.y.span();
  // x.shape[1] is the sample count that y must match.
  validate_feature_inputs(static_cast<uint64_t>(a.x.shape[1]), y, kind);
  using M = FeatureScoreMethod;
  // The univariate methods read the int8 matrix directly; only the tree path builds packed bit
  // rows.
  switch (method) {
    case M::Corr:
      return univariate_corr_score(a.x, y);
    case M::Mcc:
      return univariate_mcc_score(a.x, y);
    case M::MeanDiff:
      return univariate_mean_diff_score(a.x, y);
    case M::Fisher:
      return univariate_fisher_score(a.x, y, kind);
    case M::LightGbm:
      fail("lightgbm engine is not yet implemented in Vexo. please use: et/rf/gbdt/corr/mcc/mean_diff/fisher");
    default:
      break;
  }
  KP_CHECK(is_tree_method(method), "feature scores: unknown method");
  const FeatureRows rows = binarize_feature_rows(a.x);
  EnsembleParams p;
  // Zero counts are raised to 1.
  p.n_estimators = std::max<uint64_t>(a.n_estimators, 1);
  p.max_depth = std::max<uint64_t>(a.max_depth, 1);
  p.min_samples_leaf = std::max<uint64_t>(a.min_samples_leaf, 1);
  // min_samples_split is twice the leaf size with a floor of 2 (leaf 3 gives 6); above UINT64_MAX
  // / 2 the doubling would wrap, so it saturates at UINT64_MAX.
  p.min_samples_split = p.min_samples_leaf > UINT64_MAX / 2 ? UINT64_MAX : std::max<uint64_t>(2 * p.min_samples_leaf, 2);
  p.feature_subsample = a.feature_subsample;
  p.seed = a.seed;
  p.bootstrap = a.bootstrap;
  return tree_ensemble_importance(rows, y, kind, p);
}

std::tuple<std::vector<uint64_t>, std::vector<double>> select_topk_features(const SelectTopkArgs& a) {
  const std::vector<double> scores = compute_feature_scores(a);
  // Index i of idx pairs with picked[i], both in rank order.
  std::vector<uint64_t> idx = rank_topk_features(scores, a.topk);
  std::vector<double> picked(idx.size());
  for (size_t i = 0; i < idx.size(); ++i) picked[i] = scores[idx[i]];
  return {std::move(idx), std::move(picked)};
}

}  // namespace kp::featscore
