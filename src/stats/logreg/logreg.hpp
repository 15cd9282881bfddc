// Folder stats/logreg: the best conjunction of features and negated features
// for a response, by exhaustive search over small 0/1 matrices.
//   logreg.hpp      everything the folder offers
//   conjunction.cpp the search, its score and the Python body
// Python (entry in py/stats/logreg/logreg_py.cpp): fit_best_and_not.
//
// Python-free. Every failure is a kp::Error of kind Runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace kp::logreg {

enum class ConjResponse { Binary, Continuous };
enum class ConjScore { LogLik, Mse };

// Full Unicode lower-casing as far as it can reach an accepted name: ASCII
// letters, and U+212A KELVIN SIGN to "k" (every other non-ASCII character
// lower-cases to a non-ASCII one, which no name holds).
std::string name_lower(const std::string& text);

struct FitBestAndNotArgs {
  std::vector<std::vector<uint8_t>> x;  // rows of samples, one byte per feature
  std::vector<double> y;
  std::string response{"binary"};
  std::string score{"loglik"};
  uint64_t max_literals{0};
  bool allow_empty{true};
  std::optional<std::vector<double>> weights;
};

// A literal: (0-based feature, negated).
using Literal = std::pair<uint64_t, bool>;

struct ConjunctionFit {
  std::vector<Literal> literals;  // ascending feature order
  std::vector<uint64_t> indices;  // features used, ascending
  std::string expression;         // "X1 & !X3"; "1" when empty
  std::vector<uint8_t> mask;      // one byte per row: 1 where the conjunction holds
  double score;                   // lower is better
};

// The score of the fit that puts the samples with mask 1 in one group and the
// rest in the other, each fitted by its (weighted) mean; w empty means 1.
double conjunction_score(const std::vector<double>& y, const std::vector<uint8_t>& mask,
                         const std::vector<double>& w, ConjResponse kind, ConjScore score);

// Scores every conjunction of at most max_literals literals over distinct
// features (depth first, feature 0 decided first, absent before plain before
// negated; a conjunction that no row satisfies is not extended) and keeps the
// lowest score, a smaller conjunction winning within 1e-12.
ConjunctionFit fit_best_and_not(const FitBestAndNotArgs& a);

}  // namespace kp::logreg
