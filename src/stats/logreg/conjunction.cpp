// Exhaustive search for the best conjunction of literals.
#include <cmath>
#include <cstdlib>

#include "core/text/text.hpp"
#include "stats/logreg/logreg.hpp"

namespace kp::logreg {
namespace {

// Every input error in this file is raised here, always as a Runtime kp::Error.
[[noreturn]] void fail(const char* msg) { throw Error(msg, ErrKind::Runtime); }

// Matching runs on the name_lower form, so "BIN" and "Continuous" are accepted; any other spelling
// throws.
ConjResponse parse_response(const std::string& text) {
  const std::string t = name_lower(text);
  if (t == "b" || t == "bin" || t == "binary") return ConjResponse::Binary;
  if (t == "c" || t == "cont" || t == "continuous") return ConjResponse::Continuous;
  fail("invalid response: must be 'binary' or 'continuous'");
}

// Six spellings select log-likelihood and one selects mean squared error, all after name_lower, so
// "MSE" also matches.
ConjScore parse_score(const std::string& text) {
  const std::string t = name_lower(text);
  if (t == "ll" || t == "nll" || t == "loglik" || t == "negloglik" || t == "loglikelihood" ||
      t == "log_likelihood")
    return ConjScore::LogLik;
  if (t == "mse") return ConjScore::Mse;
  fail("invalid score: must be 'loglik' or 'mse'");
}

// State of the depth-first search: references to the caller's inputs, the literal stack of the
// conjunction on the current path, and the best score, literals and row mask seen so far.
// best_score starts at +inf, so the first finite score is kept.
struct Search {
  const std::vector<std::vector<uint8_t>>& x;
  const std::vector<double>& y;
  const std::vector<double>& w;
  ConjResponse kind;
  ConjScore score;
  uint64_t n_cols, cap;
  bool allow_empty;
  std::vector<Literal> stack;
  double best_score = INFINITY;
  std::vector<Literal> best;
  std::vector<uint8_t> best_mask;

  // NaN and +inf scores are never kept. A new score wins when it is lower by more than 1e-12, or
  // within 1e-12 with strictly fewer literals, so among equal scores the first shortest
  // conjunction visited stays.
  void consider(const std::vector<uint8_t>& mask) {
    const double s = conjunction_score(y, mask, w, kind, score);
    if (std::isnan(s) || s == INFINITY) return;
    const bool better = s < best_score - 1e-12 ||
                        (std::fabs(s - best_score) <= 1e-12 && stack.size() < best.size());
    if (!better) return;
    best = stack;
    best_mask = mask;
    best_score = s;
  }

  // mask holds the rows that satisfy the stack. A branch ends when no row is left or every feature
  // is decided. At feature j it first skips j, then adds it plain, then negated, so with two
  // columns the stacks are visited as {}, {X2}, {!X2}, {X1}, {X1,X2}, and so on.
  void run(uint64_t j, const std::vector<uint8_t>& mask) {
    bool any = false;
    for (uint8_t v : mask) any = any || v;
    // Once the mask is all zero, further literals cannot select any row, so the branch is scored
    // once and not extended.
    if (!any || j == n_cols) {
      // The empty stack is the constant conjunction with an all-ones mask; it is scored only when
      // allow_empty is set.
      if (allow_empty || !stack.empty()) consider(mask);
      return;
    }
    // The skip branch adds no literal, so it still runs when the cap is reached and reaches deeper
    // features.
    run(j + 1, mask);
    if (stack.size() >= cap) return;
    // One child buffer serves both signs; each pass overwrites every entry.
    std::vector<uint8_t> child(mask.size());
    for (bool negated : {false, true}) {
      // A plain literal keeps rows where x is 1 and a negated one keeps rows where x is 0. The
      // caller has checked that x holds only 0/1.
      for (size_t i = 0; i < mask.size(); ++i) child[i] = mask[i] & (negated ? 1 - x[i][j] : x[i][j]);
      // Push before recursing and pop after, so the stack always lists the path's literals in
      // ascending feature order.
      stack.emplace_back(j, negated);
      run(j + 1, child);
      stack.pop_back();
    }
  }
};

}  // namespace

// Bytes A–Z are lower-cased and the three-byte UTF-8 Kelvin sign becomes 'k'; every other byte
// passes through. Near the end of the string, compare sees fewer than three bytes and does not
// match.
std::string name_lower(const std::string& text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      t += 'k';
      // Skips the sign's last two bytes; the loop's ++i skips the first.
      i += 2;
    } else {
      const char c = text[i];
      t += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return t;
}

// Each group's weighted mean is its fitted value. Example: unweighted y = 1,0,1 with mask = 1,1,0
// gives p1 = 0.5 and p0 = 1.
double conjunction_score(const std::vector<double>& y, const std::vector<uint8_t>& mask,
                         const std::vector<double>& w, ConjResponse kind, ConjScore score) {
  const size_t n = y.size();
  auto wt = [&](size_t i) { return w.empty() ? 1.0 : w[i]; };
  double w1 = 0.0, s1 = 0.0, w0 = 0.0, s0 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double wi = wt(i);
    if (mask[i]) {
      w1 += wi;
      s1 += wi * y[i];
    } else {
      w0 += wi;
      s0 += wi * y[i];
    }
  }
  const double wall = w1 + w0, sall = s1 + s0;
  // The fallback mean is 0.5 when the total weight is not positive.
  const double m = wall <= 0.0 ? 0.5 : sall / wall;
  // A group with no weight takes the overall mean, so an empty side never divides by zero.
  double p1 = w1 > 0.0 ? s1 / w1 : m;
  double p0 = w0 > 0.0 ? s0 / w0 : m;
  // The divisor is floored at 1e-12 so the per-weight averages stay finite.
  const double wc = wall > 1e-12 ? wall : 1e-12;
  if (kind == ConjResponse::Continuous) {
    double sse = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double d = y[i] - (mask[i] ? p1 : p0);
      sse += wt(i) * (d * d);
    }
    const double mse = sse / wc;
    if (score == ConjScore::Mse) return mse;
    // Gaussian negative log-likelihood at the fitted variance: (ln(2πv) + 1)·W/2. Flooring v at
    // 1e-12 keeps the log finite for a perfect fit.
    const double v = std::isnan(mse) || mse > 1e-12 ? mse : 1e-12;  // NaN stays NaN
    return (std::log(6.283185307179586 * v) + 1.0) * wc / 2.0;
  }
  // Binary means are kept in [1e-9, 1 − 1e-9], so both logs stay finite even for a pure group.
  auto clamp = [](double p) { return p < 1e-9 ? 1e-9 : (p > 0.999999999 ? 0.999999999 : p); };
  p1 = clamp(p1);
  p0 = clamp(p0);
  if (score == ConjScore::LogLik) {
    const double l1 = std::log(p1), l1c = std::log(1.0 - p1), l0 = std::log(p0), l0c = std::log(1.0 - p0);
    double ll = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double lf = mask[i] ? l1 : l0, lfc = mask[i] ? l1c : l0c;
      ll += wt(i) * (y[i] * lf + (1.0 - y[i]) * lfc);
    }
    // The sign is flipped so that a lower score is better, as for every score here.
    return -ll;
  }
  // For a binary response scored by Mse, the score is the weighted squared error against the
  // clamped group means.
  double sse = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = y[i] - (mask[i] ? p1 : p0);
    sse += wt(i) * (d * d);
  }
  return sse / wc;
}

// The response and score names are parsed and the shapes and values checked. The search then
// starts at column 0 with every row selected, and the best stack is turned into literals, indices,
// expression and mask.
ConjunctionFit fit_best_and_not(const FitBestAndNotArgs& a) {
  const ConjResponse kind = parse_response(a.response);
  const ConjScore score = parse_score(a.score);
  const size_t n_rows = a.x.size();
  if (n_rows == 0) fail("x must have at least one row");
  const size_t n_cols = a.x[0].size();
  if (n_cols == 0) fail("x must have at least one column");
  if (a.y.size() != n_rows) fail("y length must match number of rows in x");
  for (const auto& row : a.x) {
    if (row.size() != n_cols) fail("x must be a rectangular matrix");
    for (uint8_t v : row)
      if (v > 1) fail("x must contain only 0/1 values");
  }
  // An empty shared vector stands for "no weights"; conjunction_score reads an empty w as all
  // ones.
  static const std::vector<double> kNoWeights;
  const std::vector<double>& w = a.weights ? *a.weights : kNoWeights;
  if (a.weights) {
    if (w.size() != n_rows) fail("weights length must match number of rows in x");
    double sum = 0.0;
    for (double v : w)
      if (v < 0.0) fail("weights must be non-negative");
    for (double v : w) sum += v;
    // The negated test also rejects a NaN sum.
    if (!(sum > 0.0)) fail("sum of weights must be > 0");
  }
  if (kind == ConjResponse::Binary)
    for (double v : a.y)
      if (v != 0.0 && v != 1.0) fail("binary response must be 0/1");

  // max_literals of 0, or more than the column count, means n_cols. For example, 0 with 5 columns
  // gives cap 5.
  const uint64_t cap = a.max_literals >= 1 && a.max_literals <= n_cols ? a.max_literals : n_cols;
  Search s{a.x, a.y, w, kind, score, n_cols, cap, a.allow_empty, {}, INFINITY, {}, std::vector<uint8_t>(n_rows, 0)};
  s.run(0, std::vector<uint8_t>(n_rows, 1));
  // No candidate with a score below +inf (every score NaN or +inf): nothing to
  // return, the empty conjunction included.
  if (s.best_score == INFINITY || (!a.allow_empty && s.best.empty())) fail("no valid conjunction found");

  ConjunctionFit r;
  r.literals = s.best;
  // The stack holds each feature at most once, in ascending order, so comparing with the last
  // entry yields the ascending feature list.
  for (const Literal& l : s.best)
    if (r.indices.empty() || r.indices.back() != l.first) r.indices.push_back(l.first);
  for (const Literal& l : s.best) {
    if (!r.expression.empty()) r.expression += " & ";
    if (l.second) r.expression += '!';
    // Features print 1-based: literal (2, true) prints as "!X3".
    r.expression += 'X' + std::to_string(l.first + 1);
  }
  // The empty conjunction prints as the constant "1".
  if (r.expression.empty()) r.expression = "1";
  r.mask = std::move(s.best_mask);
  r.score = s.best_score;
  return r;
}

}  // namespace kp::logreg
