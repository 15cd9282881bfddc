// Beam search for the AND rule whose 0/1 indicator has the largest absolute
// Pearson correlation with a continuous response.
#include <cmath>
#include <string>

#include "core/common.hpp"
#include "core/text/text.hpp"
#include "stats/beam/beam.hpp"
#include "stats/beam/topk.hpp"
#include "stats/score/score.hpp"

namespace kp::beam {

namespace {

using detail::score_key;

// Prefix for every message after the response checks. The response checks use the public
// function's own name instead.
constexpr const char* kName = "beam_search_and_with_score";

// One kept rule: its rows in ascending order, its AND vector of w words with the bits past
// n_samples zero, its absolute correlation, and its highest row. Its children may add only rows
// above that highest row.
struct CorrCand {
  std::vector<uint64_t> indices;  // ascending rows
  std::vector<uint64_t> bits;
  double score = 0.0;
  uint64_t last = 0;
};

// Score descending, then the lexicographically smaller row list (all lists of
// one level have the same length).
bool rows_before(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}
// A higher score_key comes first. Equal keys fall back to the row lists, which all have the same
// length within a level, so two distinct rules of one level never tie.
struct CorrBefore {
  bool operator()(const CorrCand& a, const CorrCand& b) const {
    const double sa = score_key(a.score), sb = score_key(b.score);
    if (sa != sb) return sa > sb;
    return rows_before(a.indices, b.indices);
  }
};
using Beam = detail::TopK<CorrCand, CorrBefore>;

// Whether the child (parent's rows, then r) with `score` comes before c.
bool child_before(double score, const std::vector<uint64_t>& parent_rows, uint64_t r, const CorrCand& c) {
  // Same order as CorrBefore, but the child's row list is never built: its first k rows are the
  // parent's and its last row is r. E.g. parent {2,5} with r = 9 against c = {2,7,8}: the lists
  // first differ at position 1, and 5 < 7, so on equal keys the child comes first.
  const double sa = score_key(score), sb = score_key(c.score);
  if (sa != sb) return sa > sb;
  const size_t k = parent_rows.size();
  for (size_t i = 0; i < k; ++i)
    if (parent_rows[i] != c.indices[i]) return parent_rows[i] < c.indices[i];
  return r < c.indices[k];
}

struct Level {
  const std::vector<CorrCand>* beam;
  std::span<const double> y;
  std::span<const uint64_t> words;
  uint64_t row_words, n_rows, n_samples, w;
  double sy, syy;
};

void extend_entry(const Level& L, uint64_t i, Beam& out, std::vector<uint64_t>& scratch) {
  const CorrCand& e = (*L.beam)[i];
  // Only rows above e.last are added, so each row set is produced once and always in ascending
  // order.
  for (uint64_t r = e.last + 1; r < L.n_rows; ++r) {
    const uint64_t* row = L.words.data() + r * L.row_words;
    // e.bits had its tail cleared at level 1, so this AND needs no mask of its own.
    for (uint64_t j = 0; j < L.w; ++j) scratch[j] = e.bits[j] & row[j];
    const double score = std::fabs(score::cont_corr_from_sums(L.y, scratch, L.n_samples, L.sy, L.syy));
    // The slot is requested with whether the child beats the current worst. A null slot means the
    // child is not kept, and its row list is never built.
    CorrCand* s = out.slot(out.size() > 0 && child_before(score, e.indices, r, out.worst()));
    if (!s) continue;
    s->indices.assign(e.indices.begin(), e.indices.end());
    s->indices.push_back(r);
    s->score = score;
    s->last = r;
    // The swap hands the vector over without copying. scratch then holds whatever the slot held
    // before, and is resized back to w words for the next row.
    s->bits.swap(scratch);
    out.commit();
    scratch.resize(L.w);
  }
}

}  // namespace

BeamSearchResult beam_search_and_continuous_abs_corr(std::span<const double> y, std::span<const uint64_t> words,
                                                     uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                                     uint64_t max_pick, uint64_t beam_width) {
  const std::string yname = "beam_search_and_continuous_abs_corr";
  if (y.size() < n_samples)
    fail(yname + ": y length=" + std::to_string(y.size()) + " smaller than n_samples=" + std::to_string(n_samples));
  for (uint64_t i = 0; i < n_samples; ++i) {
    if (!std::isfinite(y[i])) {
      const char* v = std::isnan(y[i]) ? "NaN" : y[i] > 0 ? "inf" : "-inf";
      fail(yname + ": y must be finite for continuous mode; found y[" + std::to_string(i) + "]=" + v);
    }
  }
  const std::string name = kName;
  const uint64_t w = check_bit_matrix_args(words.size(), row_words, n_rows, n_samples, name);
  if (max_pick == 0) fail(name + ": max_pick must be > 0");
  if (beam_width == 0) fail(name + ": beam_width must be > 0");

  // One rule holds at most n_rows distinct rows. Level 1 has exactly n_rows candidates, which is
  // why its capacity is bounded by n_rows.
  const uint64_t max_eff = std::min(max_pick, n_rows);
  const uint64_t cap = std::min(beam_width, n_rows);
  const auto [sy, syy] = score::response_sums(y, n_samples);
  const uint64_t tail = n_samples % 64;

  Beam first(cap);
  std::vector<uint64_t> scratch(w);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const uint64_t* row = words.data() + r * row_words;
    std::copy(row, row + w, scratch.begin());
    // Callers' rows may have set bits past n_samples in the last word. Clearing them here keeps
    // those bits out of every score and every AND built from this vector.
    if (tail != 0) scratch[w - 1] &= (uint64_t{1} << tail) - 1;
    const double score = std::fabs(score::cont_corr_from_sums(y, scratch, n_samples, sy, syy));
    const std::vector<uint64_t> none;
    CorrCand* s = first.slot(first.size() > 0 && child_before(score, none, r, first.worst()));
    if (!s) continue;
    s->indices.assign(1, r);
    s->score = score;
    s->last = r;
    s->bits.swap(scratch);
    first.commit();
    scratch.resize(w);
  }
  if (first.size() == 0) fail(name + ": no candidates");
  std::vector<CorrCand> beam = first.take_sorted();
  // Copied because beam is replaced at each level. Only a strictly higher key replaces best, so on
  // a tie the shorter rule stays.
  CorrCand best = beam[0];

  Parallel pool(0);
  for (uint64_t d = 2; d <= max_eff; ++d) {
    const Level L{&beam, y, words, row_words, n_rows, n_samples, w, sy, syy};
    Beam next(beam_width);
    detail::extend_level(pool, beam.size(), n_rows, w, next, beam_width,
                         [&](size_t i, Beam& out, std::vector<uint64_t>& s) { extend_entry(L, i, out, s); });
    // No entry had a row above its last row, so no deeper level exists.
    if (next.size() == 0) break;
    beam = next.take_sorted();
    if (score_key(beam[0].score) > score_key(best.score)) best = beam[0];
  }

  BeamSearchResult out;
  out.indices = std::move(best.indices);
  out.bits = std::move(best.bits);
  out.score = best.score;
  return out;
}

}  // namespace kp::beam
