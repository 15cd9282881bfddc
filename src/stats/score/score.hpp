// Folder stats/score: scores of a packed bit vector (one bit per sample,
// sample k at bit k % 64 of word k / 64) against a response over its first n
// samples. Bits at n and above are ignored everywhere.
//   score.hpp   the counting and score arithmetic every rule search uses
//               (count_bits_and_y, pack_binary_y_bits, mcc_from_counts,
//               balanced_accuracy_from_counts, cont_scores_from_sums), the two
//               single scorers, and the bodies of the six Python functions
//               (score.cpp)
// Python (entries in py/stats/score/score_py.cpp): score_binary_ba,
//   score_binary_mcc, score_binary_ba_mcc_batch, score_cont_mean_diff,
//   score_cont_corr, score_cont_mean_diff_corr_batch.
//
// Python-free. Failures are kp::Error (RuntimeError at the entries) whose text
// begins with the Python function's name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace kp::score {

// (PP, TP): set bits of `bits` and of bits AND ybits over the first n samples.
// Both spans hold at least ceil(n / 64) words (internal error otherwise).
std::pair<uint64_t, uint64_t> count_bits_and_y(std::span<const uint64_t> bits, std::span<const uint64_t> ybits,
                                               uint64_t n);

// The response packed into max(ceil(n / 64), 1) words (bit i set where
// y[i] != 0) and P, the number of such i < n. y holds at least n values.
std::pair<std::vector<uint64_t>, uint64_t> pack_binary_y_bits(std::span<const uint8_t> y, uint64_t n);

// Matthews correlation from the counts PP (set bits), TP, P (positives) over n
// samples; every difference saturates at 0. 0 when a margin is empty.
double mcc_from_counts(uint64_t pp, uint64_t tp, uint64_t p, uint64_t n);
// Balanced accuracy from the same counts; NaN when there are neither
// positives nor negatives.
double balanced_accuracy_from_counts(uint64_t pp, uint64_t tp, uint64_t p, uint64_t n);

// Running sums of y[0..n) and of its squares, in index order.
std::pair<double, double> response_sums(std::span<const double> y, uint64_t n);

// (mean difference, correlation) of y against the vector's first n bits,
// from the response sums. Visits only set bits, lowest first. bits holds at
// least ceil(n / 64) words and y at least n values (internal error otherwise).
std::pair<double, double> cont_scores_from_sums(std::span<const double> y, std::span<const uint64_t> bits,
                                                uint64_t n, double sy, double syy);
// Correlation only, the same arithmetic.
double cont_corr_from_sums(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n, double sy,
                           double syy);

// NaN when n is 0, exceeds len(y) or exceeds 64 * len(bits).
double score_binary_mcc_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n);
double score_cont_corr_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n);

// ---------------------------------------------------------------- Python bodies

struct BinaryScoreArgs {
  FnName fn;
  Contig<uint8_t, 1> y;
  Contig<uint64_t, 1> bits;
  std::optional<uint64_t> n_samples;
};
struct ContScoreArgs {
  FnName fn;
  Contig<double, 1> y;
  Contig<uint64_t, 1> bits;
  std::optional<uint64_t> n_samples;
};
struct BinaryBatchArgs {
  FnName fn;
  Contig<uint8_t, 1> y;
  Contig<uint64_t, 2> bits;
  std::optional<uint64_t> n_samples;
};
struct ContBatchArgs {
  FnName fn;
  Contig<double, 1> y;
  Contig<uint64_t, 2> bits;
  std::optional<uint64_t> n_samples;
};

double score_binary_ba_body(const BinaryScoreArgs& a);
double score_binary_mcc_body(const BinaryScoreArgs& a);
double score_cont_mean_diff_body(const ContScoreArgs& a);
double score_cont_corr_body(const ContScoreArgs& a);
// (balanced accuracies, MCCs), one per row.
std::tuple<OwnedArray<double>, OwnedArray<double>> score_binary_ba_mcc_batch_body(const BinaryBatchArgs& a);
// (mean differences, correlations), one per row.
std::tuple<OwnedArray<double>, OwnedArray<double>> score_cont_mean_diff_corr_batch_body(const ContBatchArgs& a);

}  // namespace kp::score
