// Feature ids of rule-input rows and the beam search in which a rule holds at
// most one row of each feature.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <string>
#include <utility>

#include "stats/beam/topk.hpp"
#include "stats/rulescan/rulescan.hpp"
#include "stats/score/score.hpp"

namespace kp::rulescan {

// Rows with the same normalized chromosome and position share one id. Ids are numbered from 0 in
// order of first appearance, and rows at or past sites.size() keep id 0.
std::vector<uint64_t> feature_ids_for_rows(std::span<const SiteRecord> sites, uint64_t n_rows) {
  std::vector<uint64_t> ids(n_rows, 0);
  // Labels numbered first, then (label number, position) keys.
  std::unordered_map<std::string, uint64_t> labels;
  std::unordered_map<uint64_t, uint64_t> keys;
  const uint64_t n = std::min<uint64_t>(n_rows, sites.size());
  for (uint64_t r = 0; r < n; ++r) {
    // labels.size() is read before try_emplace inserts, so a new label takes the next number and a
    // repeated label keeps its first one.
    const uint64_t label = labels.try_emplace(normalize_window_chrom(sites[r].chrom), labels.size()).first->second;
    // The label number goes in the high 32 bits and the position's low 32 bits in the low half;
    // for example, label 1 at position 100 gives key 2^32+100.
    const uint64_t key = (label << 32) | static_cast<uint32_t>(sites[r].pos);
    ids[r] = keys.try_emplace(key, keys.size()).first->second;
  }
  return ids;
}

namespace {

using beam::detail::score_key;

const std::string kPrefix = "bramblet::beam_search_and_with_group_exclusion: ";

std::string num(uint64_t v) { return std::to_string(v); }

// One beam entry; last is the highest row in indices, and rules grow only by rows above it, so
// each row set is built at most once.
struct Cand {
  std::vector<uint64_t> indices;  // ascending local rows
  std::vector<uint64_t> words;    // AND of the rows, bits at n_samples and above 0
  double score = 0.0;
  uint64_t last = 0;
};

// Score descending (NaN as minus infinity), then fewer rows, then the
// lexicographically smaller row list.
bool key_before(double sa, std::span<const uint64_t> pa, uint64_t ra, double sb, std::span<const uint64_t> b) {
  // Candidate a is passed as a row prefix pa plus a final row ra, so a new rule can be ranked
  // before its row list is copied; b is a complete list.
  const double ka = score_key(sa), kb = score_key(sb);
  if (ka != kb) return ka > kb;
  const size_t la = pa.size() + 1;
  if (la != b.size()) return la < b.size();
  for (size_t i = 0; i < pa.size(); ++i)
    if (pa[i] != b[i]) return pa[i] < b[i];
  // Reached only when the prefixes match; equal lists give false.
  return ra < b[pa.size()];
}
// Splits a's rows into prefix and last row for key_before, so indices must not be empty.
struct CandBefore {
  bool operator()(const Cand& a, const Cand& b) const {
    return key_before(a.score, std::span<const uint64_t>(a.indices).first(a.indices.size() - 1), a.indices.back(),
                      b.score, b.indices);
  }
};
using Beam = beam::detail::TopK<Cand, CandBefore>;

// Rejects zero sizes, a group-id count that differs from n_rows, rows too narrow for n_samples (65
// samples need 2 words), an overflowing n_rows*row_words, and a bits span shorter than that
// product.
void check_group_beam_args(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                           uint64_t max_pick, uint64_t beam_width, uint64_t ids_len) {
  if (n_rows == 0) fail(kPrefix + "n_rows must be > 0");
  if (row_words == 0) fail(kPrefix + "row_words must be > 0");
  if (n_samples == 0) fail(kPrefix + "n_samples must be > 0");
  if (max_pick == 0) fail(kPrefix + "max_pick must be > 0");
  if (beam_width == 0) fail(kPrefix + "beam_width must be > 0");
  if (ids_len != n_rows) fail(kPrefix + "group_ids length mismatch: " + num(ids_len) + " vs n_rows=" + num(n_rows));
  const uint64_t need = n_samples / 64 + (n_samples % 64 != 0);
  if (row_words < need) fail(kPrefix + "row_words=" + num(row_words) + " smaller than required " + num(need));
  // Dividing first keeps the product used on the next line from overflowing.
  if (row_words > UINT64_MAX / n_rows) fail(kPrefix + "n_rows*row_words overflow");
  if (bits_len < n_rows * row_words)
    fail(kPrefix + "bits length=" + num(bits_len) + " smaller than required " + num(n_rows * row_words));
}

// Scores rule vectors (V words, tail bits cleared by the caller or the kernel).
class Scorer {
 public:
  // Precomputes per-response data once. For a binary response that is the packed y bits and p; for
  // a continuous one, the sums of y and y squared. Each rule then needs only its own bit counts or
  // sums.
  Scorer(const Response& y, uint64_t n_samples) : y_(y), n_(n_samples), simd_(!beam::beam_force_scalar()) {
    if (y.kind == ResponseKind::Binary) {
      auto [bits, p] = score::pack_binary_y_bits(*y.bytes, n_samples);
      ybits_ = std::move(bits);
      p_ = p;
    } else {
      std::tie(sy_, syy_) = score::response_sums(y.values, n_samples);
    }
  }
  // dest <- a AND row (tail masked); the rule's score.
  double and_score(std::span<uint64_t> dest, std::span<const uint64_t> a, std::span<const uint64_t> row) const {
    if (y_.kind == ResponseKind::Binary) {
      // The AND is written into dest while counting, and the two counts are combined with p_ and
      // n_ into the MCC.
      const auto [pp, tp] = beam::and_count_into(dest, a, row, ybits_, n_, simd_);
      return score::mcc_from_counts(pp, tp, p_, n_);
    }
    const size_t w = dest.size();
    for (size_t i = 0; i < w; ++i) dest[i] = a[i] & row[i];
    // Masks the tail so padding bits past n_samples do not enter the correlation sums.
    if (n_ % 64) dest[w - 1] &= (uint64_t{1} << (n_ % 64)) - 1;
    return std::fabs(score::cont_corr_from_sums(y_.values, dest, n_, sy_, syy_));
  }
  // A single row (tail masked into dest).
  double row_score(std::span<uint64_t> dest, std::span<const uint64_t> row) const {
    std::copy(row.begin(), row.end(), dest.begin());
    if (n_ % 64) dest[dest.size() - 1] &= (uint64_t{1} << (n_ % 64)) - 1;
    if (y_.kind == ResponseKind::Binary) {
      const auto [pp, tp] = score::count_bits_and_y(dest, ybits_, n_);
      return score::mcc_from_counts(pp, tp, p_, n_);
    }
    return std::fabs(score::cont_corr_from_sums(y_.values, dest, n_, sy_, syy_));
  }

 private:
  // Held by reference, so the Response must outlive the Scorer.
  const Response& y_;
  uint64_t n_;
  bool simd_;
  std::vector<uint64_t> ybits_;
  uint64_t p_ = 0;
  double sy_ = 0.0, syy_ = 0.0;
};

// Level L keeps at most W rules of L rows. Each kept rule is extended by every higher row whose
// feature id differs from all of its rows' ids, and the search stops after P rows or when a level
// comes out empty.
BeamSearchResult exclusive_search(std::span<const uint64_t> bits, uint64_t row_words, uint64_t n_rows,
                                  uint64_t n_samples, const Response& y, uint64_t max_pick, uint64_t beam_width,
                                  std::span<const uint64_t> ids) {
  // Only the first V words of each row are read, even when row_words is larger. For example, 100
  // samples give V=2.
  const uint64_t V = n_samples / 64 + (n_samples % 64 != 0);
  // Capping at n_rows lets a beam width or pick count larger than the row count cost nothing
  // extra.
  const uint64_t W = std::min(beam_width, n_rows), P = std::min(max_pick, n_rows);
  const Scorer scorer(y, n_samples);
  auto row_of = [&](uint64_t r) { return bits.subspan(r * row_words, V); };
  std::vector<uint64_t> scratch(V);

  // Level 1: every row alone.
  Beam level(W);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const double s = scorer.row_score(scratch, row_of(r));
    // The flag tells the beam whether the new key ranks ahead of its current worst entry; a null
    // slot means the row is not kept.
    Cand* slot = level.slot(level.size() > 0 && key_before(s, {}, r, level.worst().score, level.worst().indices));
    if (!slot) continue;
    slot->indices.assign(1, r);
    // Swapping hands scratch's buffer to the slot without copying, which is why scratch must be
    // resized to V again before the next row.
    slot->words.swap(scratch);
    slot->score = s;
    slot->last = r;
    level.commit();
    scratch.resize(V);
  }
  std::vector<Cand> beam = level.take_sorted();
  // beam[0] exists because n_rows and W are both at least 1, so level 1 keeps at least one row.
  BeamSearchResult best{beam[0].indices, beam[0].words, beam[0].score};

  for (uint64_t L = 2; L <= P; ++L) {
    Beam next(W);
    for (const Cand& c : beam) {
      // Only rows above c.last are tried, so each rule's rows stay ascending.
      for (uint64_t r = c.last + 1; r < n_rows; ++r) {
        bool excluded = false;
        // Compares against every row already in the rule, so two rows of one feature never meet in
        // a rule.
        for (uint64_t i : c.indices) excluded |= ids[i] == ids[r];
        if (excluded) continue;
        const double s = scorer.and_score(scratch, c.words, row_of(r));
        Cand* slot =
            next.slot(next.size() > 0 && key_before(s, c.indices, r, next.worst().score, next.worst().indices));
        if (!slot) continue;
        slot->indices.assign(c.indices.begin(), c.indices.end());
        slot->indices.push_back(r);
        slot->words.swap(scratch);
        slot->score = s;
        slot->last = r;
        next.commit();
        scratch.resize(V);
      }
    }
    // An empty level means no kept rule could grow, for example when every remaining row shares a
    // feature with it.
    if (next.size() == 0) break;
    beam = next.take_sorted();
    // A longer rule wins only with a strictly higher score.
    if (score_key(beam[0].score) > score_key(best.score)) best = {beam[0].indices, beam[0].words, beam[0].score};
  }
  return best;
}

}  // namespace

// Without group ids, the plain beam searches run unchanged; with them, the arguments are checked
// and the exclusive search runs.
BeamSearchResult beam_search_and_with_group_exclusion(std::span<const uint64_t> bits, uint64_t row_words,
                                                      uint64_t n_rows, uint64_t n_samples, const Response& y,
                                                      uint64_t max_pick, uint64_t beam_width,
                                                      std::optional<std::span<const uint64_t>> group_ids) {
  const bool binary = y.kind == ResponseKind::Binary;
  if (!group_ids) {
    if (!binary)
      return beam::beam_search_and_continuous_abs_corr(y.values, bits, row_words, n_rows, n_samples, max_pick,
                                                       beam_width);
    if (!y.bytes) fail(kPrefix + "binary y is not prepared");
    return beam::beam_search_and_binary_mcc(*y.bytes, bits, row_words, n_rows, n_samples, max_pick, beam_width);
  }
  if (binary && !y.bytes) fail(kPrefix + "binary y is not prepared");
  check_group_beam_args(bits.size(), row_words, n_rows, n_samples, max_pick, beam_width, group_ids->size());
  // The scorers read n_samples response values, so a shorter y fails here.
  KP_CHECK(binary ? y.bytes->size() >= n_samples : y.values.size() >= n_samples,
           "bramblet::beam_search_and_with_group_exclusion: y shorter than n_samples");
  return exclusive_search(bits, row_words, n_rows, n_samples, y, max_pick, beam_width, *group_ids);
}

}  // namespace kp::rulescan
