// Folder stats/featscore: one score per feature row of a 0/1 feature matrix
// (features by samples) against a response, and the top-k features by score.
//   featscore.hpp  everything the folder offers:
//     univariate.cpp       absolute correlation, absolute MCC, absolute mean
//                          difference and Fisher score, feature by feature
//                          (univariate_avx2.cpp: the AVX2 form of the
//                          floating-point sums, identical results)
//     ensemble.cpp         impurity-decrease importances of a seeded ensemble
//                          of depth-limited trees
//     entries.cpp          method and response names, checks, dispatch,
//                          top-k ranking and the two Python bodies
// Python (entries in py/stats/featscore/featscore_py.cpp):
//   bramblet_ml_feature_scores, bramblet_ml_select_topk.
//
// Python-free. Every failure is a kp::Error of kind Runtime.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/values.hpp"
#include "stats/bramblet/response.hpp"

namespace kp::featscore {

using bramblet::ResponseKind;

// ---------------------------------------------------------------- inputs

// n_features rows of n_samples presence bits, row-major, one bit per sample
// (sample s at bit s % 64 of word s / 64 of its row; bits past n_samples 0).
struct FeatureRows {
  std::vector<uint64_t> words;
  uint64_t row_words = 0;  // ceil(n_samples / 64)
  uint64_t n_features = 0;
  uint64_t n_samples = 0;
  const uint64_t* row(uint64_t f) const { return words.data() + f * row_words; }
};

// Bit set where the int8 value is > 0; any strides; rows packed in parallel
// on the process-wide pool. Fails on an empty dimension with "x must be
// non-empty in both dimensions".
FeatureRows binarize_feature_rows(ArrayRef<int8_t, 2> x);

// The tree settings as given; the ensemble raises each count to its floor.
struct EnsembleParams {
  uint64_t n_estimators = 200;
  uint64_t max_depth = 5;
  uint64_t min_samples_leaf = 1;
  uint64_t min_samples_split = 2;
  double feature_subsample = 0.0;
  uint64_t seed = 0;
  bool bootstrap = true;
};

// ---------------------------------------------------------------- univariate scores

// Each returns one score per row of x (int8, > 0 is presence, any strides);
// y holds x.shape[1] finite values (0/1 for a binary fisher). Each feature's
// sums of y run over the samples in index order; x is read once, on the
// calling thread.
std::vector<double> univariate_corr_score(ArrayRef<int8_t, 2> x, std::span<const double> y);
std::vector<double> univariate_mcc_score(ArrayRef<int8_t, 2> x, std::span<const double> y);
std::vector<double> univariate_mean_diff_score(ArrayRef<int8_t, 2> x, std::span<const double> y);
std::vector<double> univariate_fisher_score(ArrayRef<int8_t, 2> x, std::span<const double> y, ResponseKind kind);

// The per-feature running sums behind corr, mean_diff and fisher, for a
// block of rows of x: for each row k, s1[k] += y[i] over the samples i with
// x > 0 and, with S1S0, s0[k] += y[i] over the others; with S1S0Q1Q0 also q1
// and q0 over y[i]^2 (squares precomputed in yy). c1[k] counts the present
// samples. Every feature's adds run in sample order. A block holds
// sum_block_rows(kind) rows (fewer sums, more rows side by side); unused row
// pointers repeat a valid row. y (and yy) hold n values followed by zeros up
// to a multiple of 64. `ahead` names the rows of the next block (repeating
// its last row like `rows`; this block's rows when there is none), which the
// AVX2 form fetches into cache while it sums this one.
inline constexpr int kSumBlockMax = 32;
enum class SumKind { S1, S1S0, S1S0Q1Q0 };
constexpr int sum_block_rows(SumKind kind) { return kind == SumKind::S1 ? 32 : kind == SumKind::S1S0 ? 16 : 8; }
struct SumBlock {
  const int8_t* rows[kSumBlockMax];
  const int8_t* ahead[kSumBlockMax];
  int64_t sample_stride;  // elements between consecutive samples of a row
  double s1[kSumBlockMax], s0[kSumBlockMax], q1[kSumBlockMax], q0[kSumBlockMax];
  uint64_t c1[kSumBlockMax];
};
// Portable form and the AVX2 form (unit sample stride only); identical sums.
// For S1S0 the AVX2 form takes ys from scale_products of y when it scales
// exactly (null otherwise); for S1S0Q1Q0 ys and yys likewise when both
// scale exactly; S1 ignores them.
void sum_block_portable(SumBlock& b, SumKind kind, const double* y, const double* yy, uint64_t n);
void sum_block_avx2(SumBlock& b, SumKind kind, const double* y, const double* yy, const double* ys,
                    const double* yys, uint64_t n);
// out[i] = v[i] times 2^895, 2^767, 2^511 or 2^-1 for i % 4 = 0 .. 3 (the
// inverse of the presence values of the AVX2 form's product route); false
// when some product is not exact (overflow, or a lost bit of a subnormal).
bool scale_products(const double* v, uint64_t len, double* out);

// Counts of one row against a 0/1 response given as bits (sample i at bit
// i % 64 of word i / 64, bits past n zero): c1 = samples with x > 0, tp = those
// of them whose response bit is set. Portable form (any sample stride) and
// the AVX2 form (unit stride).
void count_row_portable(const int8_t* row, int64_t stride, const uint64_t* ybits, uint64_t n, uint64_t& c1,
                        uint64_t& tp);
void count_row_avx2(const int8_t* row, const uint64_t* ybits, uint64_t n, uint64_t& c1, uint64_t& tp);

// ---------------------------------------------------------------- tree ensemble

// Candidate features per node for m features (rules of the tree settings).
uint64_t ensemble_mtry(uint64_t m, double feature_subsample);

// Impurity-decrease importances summed over the trees (each tree's vector
// first, then runs of 8 trees in tree order, then the runs in order) and
// scaled to sum to 1 when that sum is a positive finite number. The trees run
// on the process-wide pool; the result does not depend on the thread count.
std::vector<double> tree_ensemble_importance(const FeatureRows& rows, std::span<const double> y, ResponseKind kind,
                                             const EnsembleParams& params);

// ---------------------------------------------------------------- entry points

enum class FeatureScoreMethod { Auto, Et, Rf, Gbdt, Corr, Mcc, MeanDiff, Fisher, LightGbm };

ResponseKind parse_ml_response(const std::string& text);
FeatureScoreMethod parse_ml_method(const std::string& text);

// Indices of the topk best scores: higher first, NaN and infinities as minus
// infinity, ties by lower index.
std::vector<uint64_t> rank_topk_features(std::span<const double> scores, uint64_t topk);

struct FeatureScoresArgs {
  ArrayRef<int8_t, 2> x;
  Contig<double, 1> y;
  std::string response{"continuous"};
  std::string method{"auto"};
  uint64_t n_estimators{200};
  uint64_t max_depth{5};
  uint64_t min_samples_leaf{1};
  bool bootstrap{true};
  uint64_t seed{0};
  double feature_subsample{0.0};
};
struct SelectTopkArgs : FeatureScoresArgs {
  uint64_t topk{20};
};

std::vector<double> compute_feature_scores(const FeatureScoresArgs& a);
// (indices, scores) of the min(topk, n_features) best features.
std::tuple<std::vector<uint64_t>, std::vector<double>> select_topk_features(const SelectTopkArgs& a);

}  // namespace kp::featscore
