// Beam search for the AND rule of highest Matthews correlation with a binary
// response, with an optional branch-and-bound on the best MCC an extension
// can reach.
#include <cmath>
#include <limits>
#include <string>

#include "core/common.hpp"
#include "math/bitwise.hpp"
#include "stats/beam/beam.hpp"
#include "stats/beam/topk.hpp"
#include "stats/score/score.hpp"

namespace kp::beam {

namespace {

using detail::score_key;

// Parent of the level-1 candidates, which have no previous level. The trace-back finishes before
// this value would be used.
constexpr uint64_t kNoParent = std::numeric_limits<uint64_t>::max();
constexpr const char* kName = "beam_search_and_binary_mcc";

// A candidate keeps no row list. parent and last locate it in the per-level traces, from which the
// best rule's rows are rebuilt at the end. tp feeds the extension bound.
struct MccCand {
  uint64_t parent = kNoParent;  // position in the previous level's sorted beam
  uint64_t last = 0;            // row added last
  uint64_t tp = 0;
  double score = 0.0;
  std::vector<uint64_t> bits;
};

// Score descending, then parent position, then added row.
struct MccBefore {
  bool operator()(const MccCand& a, const MccCand& b) const {
    const double sa = score_key(a.score), sb = score_key(b.score);
    if (sa != sb) return sa > sb;
    // Parent positions follow the previous level's sorted order, so these ties resolve the same
    // way whichever thread produced the candidate.
    if (a.parent != b.parent) return a.parent < b.parent;
    return a.last < b.last;
  }
};
using Beam = detail::TopK<MccCand, MccBefore>;

// What every extension of a level reads.
struct Level {
  const std::vector<MccCand>* beam;
  std::span<const uint64_t> words;
  uint64_t row_words, n_rows, n_samples, w;
  std::span<const uint64_t> ybits;
  uint64_t p;
  bool bnb, last_level, allow_simd;
  // score_key of the best score found so far; pruning drops anything that cannot exceed it.
  double best_cmp;
};

// Extends entry i into `out`. `floor_test`: also skip what cannot beat the
// worst of a full `out` (same members, less work).
void extend_entry(const Level& L, uint64_t i, Beam& out, std::vector<uint64_t>& scratch) {
  const MccCand& e = (*L.beam)[i];
  if (L.bnb) {
    // The whole entry is skipped when no extension can beat the best so far. It is also skipped
    // when out is full and even the bound lies below out's worst member.
    const double b = mcc_extension_bound(e.tp, L.p, L.n_samples);
    if (b <= L.best_cmp) return;
    if (out.full() && b < score_key(out.worst().score)) return;
  }
  MccCand key;
  key.parent = i;
  for (uint64_t r = e.last + 1; r < L.n_rows; ++r) {
    const std::span<const uint64_t> row = L.words.subspan(r * L.row_words, L.w);
    // pp counts the samples the child covers, and tp counts those with y = 1. The AND itself is
    // written into scratch.
    const auto [pp, tp] = and_count_into(scratch, e.bits, row, L.ybits, L.n_samples, L.allow_simd);
    // A child is dropped when its own bound cannot beat the best. On the last level children are
    // never extended, so this test is skipped there and they compete by score alone.
    if (L.bnb && !L.last_level && mcc_extension_bound(tp, L.p, L.n_samples) <= L.best_cmp) continue;
    key.last = r;
    key.tp = tp;
    key.score = score::mcc_from_counts(pp, tp, L.p, L.n_samples);
    // key is scored locally and copied into a slot only if kept, so rejected rows cost no vector
    // copy.
    MccCand* s = out.slot(out.size() > 0 && MccBefore{}(key, out.worst()));
    if (!s) continue;
    s->parent = key.parent;
    s->last = key.last;
    s->tp = key.tp;
    s->score = key.score;
    s->bits.swap(scratch);
    out.commit();
    scratch.resize(L.w);
  }
}

// Branch-and-bound runs by default only with at least two levels and 128 or more rows. Density is
// estimated from 128 rows spaced n_rows / 128 apart; e.g. 1000 rows sample rows 0, 7, 14 and so
// on.
bool auto_bnb(std::span<const uint64_t> words, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
              uint64_t w, uint64_t max_eff) {
  if (max_eff < 2 || n_rows < 128) return false;
  const uint64_t step = n_rows / 128;
  uint64_t ones = 0;
  for (uint64_t k = 0; k < 128; ++k) {
    const uint64_t r = k * step;
    if (r >= n_rows) break;
    ones += math::popcount_words(words.subspan(r * row_words, w));
  }
  const double density = static_cast<double>(ones) / (static_cast<double>(n_samples) * 128.0);
  return density <= 0.08;
}

}  // namespace

double mcc_extension_bound(uint64_t tp, uint64_t p, uint64_t n) {
  // The bound is the MCC of the best possible extension: all tp true positives kept and every
  // false positive removed, so FN = p - tp and TN = n - p. E.g. tp = 3, p = 4, n = 10 gives d =
  // 3*4*6*7 = 504 and a bound of 18 / sqrt(504) ≈ 0.80.
  const uint64_t fn = p > tp ? p - tp : 0;
  const uint64_t nneg = n > p ? n - p : 0;
  const double d = ((static_cast<double>(tp) * static_cast<double>(tp + fn)) * static_cast<double>(nneg)) *
                   static_cast<double>(nneg + fn);
  // A zero product (tp = 0, no negatives) returns 0. The negated comparison also catches a NaN d.
  if (!(d > 0.0)) return 0.0;
  return score_key(static_cast<double>(tp) * static_cast<double>(nneg) / std::sqrt(d));
}

BeamSearchResult beam_search_and_binary_mcc(std::span<const uint8_t> y, std::span<const uint64_t> words,
                                            uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                            uint64_t max_pick, uint64_t beam_width) {
  const bool allow_simd = !beam_force_scalar();
  const bool disable_bnb = beam_disable_bnb();
  const std::string name = kName;
  if (y.size() < n_samples)
    fail(name + ": y length=" + std::to_string(y.size()) + " smaller than n_samples=" + std::to_string(n_samples));
  for (uint64_t i = 0; i < n_samples; ++i)
    if (y[i] > 1)
      fail(name + ": y must be binary 0/1; found y[" + std::to_string(i) + "]=" + std::to_string(y[i]));
  const uint64_t w = check_bit_matrix_args(words.size(), row_words, n_rows, n_samples, name);
  if (max_pick == 0) fail(name + ": max_pick must be > 0");
  if (beam_width == 0) fail(name + ": beam_width must be > 0");

  const uint64_t max_eff = std::min(max_pick, n_rows);
  const uint64_t cap = std::min(beam_width, n_rows);
  // KELPRA_BEAM_DISABLE_BNB takes precedence over KELPRA_BEAM_FORCE_BNB; with neither set,
  // auto_bnb decides.
  const bool bnb = disable_bnb ? false
                   : beam_force_bnb() ? true
                                      : auto_bnb(words, row_words, n_rows, n_samples, w, max_eff);
  const auto [ybits, p] = score::pack_binary_y_bits(y, n_samples);
  const uint64_t tail = n_samples % 64;

  // Level 1: every row alone.
  Beam first(cap);
  for (uint64_t r = 0; r < n_rows; ++r) {
    const std::span<const uint64_t> row = words.subspan(r * row_words, w);
    const auto [pp, tp] = score::count_bits_and_y(row, ybits, n_samples);
    MccCand key;
    key.last = r;
    key.tp = tp;
    key.score = score::mcc_from_counts(pp, tp, p, n_samples);
    MccCand* s = first.slot(first.size() > 0 && MccBefore{}(key, first.worst()));
    if (!s) continue;
    key.bits.assign(row.begin(), row.end());
    if (tail != 0) key.bits[w - 1] &= (uint64_t{1} << tail) - 1;
    *s = std::move(key);
    first.commit();
  }
  if (first.size() == 0) fail(name + ": no candidates");
  std::vector<MccCand> beam = first.take_sorted();

  // One trace list per level: (parent position, added row) in sorted order.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> traces;
  auto trace = [&](const std::vector<MccCand>& b) {
    auto& t = traces.emplace_back();
    t.reserve(b.size());
    for (const MccCand& c : b) t.emplace_back(c.parent, c.last);
  };
  trace(beam);
  // Copied because beam is replaced at each level. Only a strictly higher key replaces it, so ties
  // keep the earlier, shorter rule.
  std::vector<uint64_t> best_bits = beam[0].bits;
  double best_score = beam[0].score;
  uint64_t best_level = 0;

  Parallel pool(0);
  for (uint64_t d = 2; d <= max_eff; ++d) {
    Level L{&beam, words, row_words, n_rows, n_samples, w, ybits, p, bnb, d == max_eff, allow_simd,
            score_key(best_score)};
    Beam next(beam_width);
    detail::extend_level(pool, beam.size(), n_rows, w, next, beam_width,
                         [&](size_t i, Beam& out, std::vector<uint64_t>& s) { extend_entry(L, i, out, s); });
    if (next.size() == 0) break;
    beam = next.take_sorted();
    trace(beam);
    if (score_key(beam[0].score) > score_key(best_score)) {
      best_score = beam[0].score;
      best_bits = beam[0].bits;
      // The index of the trace just pushed, which is this level's trace.
      best_level = traces.size() - 1;
    }
  }

  // The best rule's rows, from its trace back to level 1.
  BeamSearchResult out;
  // The best candidate sits at position 0 of its sorted level. E.g. best_level = 2 with
  // traces[2][0] = (5, 40), traces[1][5] = (2, 17) and traces[0][2] = (kNoParent, 3) gives 40, 17,
  // 3, which is reversed to 3, 17, 40.
  uint64_t pos = 0;
  for (uint64_t lv = best_level + 1; lv-- > 0;) {
    KP_CHECK(pos < traces[lv].size(), "beam_search_and_binary_mcc: trace position out of range");
    out.indices.push_back(traces[lv][pos].second);
    pos = traces[lv][pos].first;
  }
  std::reverse(out.indices.begin(), out.indices.end());
  out.bits = std::move(best_bits);
  out.score = best_score;
  return out;
}

}  // namespace kp::beam
