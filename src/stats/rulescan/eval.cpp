// One AND rule of a rule-input file: its score, support and sample mask.
#include <cmath>
#include <limits>
#include <string>

#include "math/bitwise.hpp"
#include "stats/rulescan/rulescan.hpp"
#include "stats/score/score.hpp"

namespace kp::rulescan {

// Returns minus infinity, zero support and an empty mask when no rows are listed; otherwise the
// score is the MCC for a binary response and the absolute correlation for a continuous one.
std::tuple<double, uint64_t, std::vector<uint8_t>> eval_rule_bin(const EvalRuleArgs& a) {
  const ResponseKind kind = bramblet::parse_response_kind(a.response);
  if (a.snp_indices.empty()) return {-std::numeric_limits<double>::infinity(), 0, {}};
  const std::vector<double> y(a.y.span().begin(), a.y.span().end());
  std::vector<uint8_t> ybytes;
  if (kind == ResponseKind::Binary)
    ybytes = bramblet::prepare_binary_y(y);
  else
    bramblet::check_continuous_y(y);

  const BitRowMatrix m = load_bin01_selected_rows_as_u64_words(a.bin_path, a.snp_indices);
  const uint64_t n = m.n_samples;
  // Only a y shorter than n_samples fails; a longer y is accepted.
  if (y.size() < n)
    fail(ErrKind::Value, "bramblet_eval_rule_bin: y length=" + std::to_string(y.size()) +
                             " smaller than n_samples=" + std::to_string(n));

  // The AND of the listed rows, in list order.
  const uint64_t w = m.row_words;
  // Starts from the first listed row's words and ANDs each later row into them.
  std::vector<uint64_t> rule(m.words.begin(), m.words.begin() + static_cast<ptrdiff_t>(w));
  for (uint64_t j = 1; j < m.n_rows; ++j)
    for (uint64_t i = 0; i < w; ++i) rule[i] &= m.words[j * w + i];
  // Clears the bits past n_samples in the last word, so support and mask count only real samples.
  // For example, n=70 keeps the low 6 bits of word 1.
  if (n % 64) rule[w - 1] &= (uint64_t{1} << (n % 64)) - 1;

  const double score = kind == ResponseKind::Binary ? score::score_binary_mcc_packed(ybytes, rule, n)
                                                    : std::fabs(score::score_cont_corr_packed(y, rule, n));
  const uint64_t support = math::popcount_words(rule);
  std::vector<uint8_t> mask(n);
  // Sample k is bit k%64 of word k/64; for example, sample 70 is bit 6 of word 1.
  for (uint64_t k = 0; k < n; ++k) mask[k] = static_cast<uint8_t>((rule[k / 64] >> (k % 64)) & 1);
  return {score, support, std::move(mask)};
}

}  // namespace kp::rulescan
