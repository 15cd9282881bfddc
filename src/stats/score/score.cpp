// Packed bit-vector scores: counting, the score arithmetic and the bodies of
// the six Python scorers.
#include "stats/score/score.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "math/bitwise.hpp"

namespace kp::score {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Subtraction that floors at 0, so inconsistent counts give zero instead of wrapping around.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// Callers pass a tail of 1..63 only; a shift by 64 would be undefined.
uint64_t low_mask(uint64_t tail) { return (uint64_t{1} << tail) - 1; }

// Ceiling of n/64: 64 gives 1 word, 65 gives 2.
uint64_t words_for(uint64_t n) { return n / 64 + (n % 64 != 0); }

}  // namespace

std::pair<uint64_t, uint64_t> count_bits_and_y(std::span<const uint64_t> bits, std::span<const uint64_t> ybits,
                                               uint64_t n) {
  const uint64_t full = n / 64, tail = n % 64;
  KP_CHECK(bits.size() >= words_for(n) && ybits.size() >= words_for(n), "count_bits_and_y: slice shorter than n");
  uint64_t pp = 0, tp = 0;
  if (full > 0) {
    pp = math::popcount_words(bits.first(full));
    tp = math::and_popcount_words(bits.first(full), ybits.first(full));
  }
  // Masking the tail word drops bits at n and above, and since w is already masked the y word
  // needs no mask of its own.
  if (tail > 0) {
    const uint64_t w = bits[full] & low_mask(tail);
    pp += static_cast<uint64_t>(__builtin_popcountll(w));
    tp += static_cast<uint64_t>(__builtin_popcountll(w & ybits[full]));
  }
  return {pp, tp};
}

// At least one word is kept even for n = 0. Any nonzero byte counts as positive and adds to p.
std::pair<std::vector<uint64_t>, uint64_t> pack_binary_y_bits(std::span<const uint8_t> y, uint64_t n) {
  KP_CHECK(y.size() >= n, "pack_binary_y_bits: y shorter than n");
  std::vector<uint64_t> words(std::max<uint64_t>(words_for(n), 1), 0);
  uint64_t p = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (y[i] != 0) {
      words[i / 64] |= uint64_t{1} << (i % 64);
      ++p;
    }
  }
  return {std::move(words), p};
}

// Denominator terms are formed in double, so large counts do not overflow 64-bit products. An
// empty margin makes d zero, and the score is then 0. Example: n=10, p=4, pp=5, tp=3 gives fp=2,
// fn=1, tn=4, d=5*4*6*5=600 and num=12-2=10, so MCC = 10/sqrt(600), about 0.408.
double mcc_from_counts(uint64_t pp, uint64_t tp, uint64_t p, uint64_t n) {
  const uint64_t fp = sat_sub(pp, tp), fn = sat_sub(p, tp);
  const uint64_t tn = sat_sub(n, tp + fp + fn);
  const double d = ((static_cast<double>(tp + fp) * static_cast<double>(tp + fn)) * static_cast<double>(tn + fp)) *
                   static_cast<double>(tn + fn);
  if (!(d > 0.0)) return 0.0;
  const double num = static_cast<double>(tp) * static_cast<double>(tn) - static_cast<double>(fp) * static_cast<double>(fn);
  return num / std::sqrt(d);
}

// With the counts n=10, p=4, pp=5, tp=3: tpr = 3/4 and tnr = 4/6, so the score is about 0.708.
// When only one class is present its rate alone is returned, and when neither is present the
// result is NaN.
double balanced_accuracy_from_counts(uint64_t pp, uint64_t tp, uint64_t p, uint64_t n) {
  const uint64_t fp = sat_sub(pp, tp), fn = sat_sub(p, tp);
  const uint64_t tn = sat_sub(n, tp + fp + fn);
  const uint64_t pos = std::max(p, tp), neg = fp + tn;
  const double tpr = pos > 0 ? static_cast<double>(tp) / static_cast<double>(pos) : 0.0;
  const double tnr = neg > 0 ? static_cast<double>(tn) / static_cast<double>(neg) : 0.0;
  if (pos > 0 && neg > 0) return (tpr + tnr) * 0.5;
  if (pos > 0) return tpr;
  if (neg > 0) return tnr;
  return kNaN;
}

std::pair<double, double> response_sums(std::span<const double> y, uint64_t n) {
  KP_CHECK(y.size() >= n, "response_sums: y shorter than n");
  double sy = 0.0, syy = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    sy += y[i];
    syy += y[i] * y[i];
  }
  return {sy, syy};
}

namespace {

// S1 and c over the set bits of the first n samples, lowest first.
std::pair<double, uint64_t> set_bit_sum(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n) {
  KP_CHECK(bits.size() >= words_for(n) && y.size() >= n, "cont_scores_from_sums: slice shorter than n");
  const uint64_t full = n / 64, tail = n % 64;
  double s1 = 0.0;
  uint64_t c = 0;
  // The walk visits set bits lowest first: ctz finds the lowest one and w &= w - 1 clears it.
  auto walk = [&](uint64_t w, uint64_t base) {
    while (w) {
      s1 += y[base + static_cast<uint64_t>(__builtin_ctzll(w))];
      ++c;
      w &= w - 1;
    }
  };
  for (uint64_t j = 0; j < full; ++j) walk(bits[j], j * 64);
  if (tail > 0) walk(bits[full] & low_mask(tail), full * 64);
  return {s1, c};
}

// Both variances are scaled by n. If either is not positive (a constant y, or a vector that is all
// set or all clear), the result is 0. Finite results are clamped against rounding past ±1, while
// NaN passes through unchanged.
double corr_from(double s1, uint64_t c_u, uint64_t n_u, double sy, double syy) {
  const double n = static_cast<double>(n_u), c = static_cast<double>(c_u);
  const double vy = n * syy - sy * sy;
  const double vx = n * c - c * c;
  if (!(vy > 0.0) || !(vx > 0.0)) return 0.0;
  const double r = (s1 * n - sy * c) / (std::sqrt(vx) * std::sqrt(vy));
  if (std::isnan(r)) return r;
  return std::clamp(r, -1.0, 1.0);
}

// Example: n=4 with y = {1,2,3,6} and only sample 3 set gives s1=6, c=1 and sy=12, so the result
// is 6 - 6/3 = 4. The result is NaN when no bit or every bit is set.
double mean_diff_from(double s1, uint64_t c, uint64_t n, double sy) {
  if (c == 0 || c >= n) return kNaN;
  return s1 / static_cast<double>(c) - (sy - s1) / static_cast<double>(n - c);
}

}  // namespace

std::pair<double, double> cont_scores_from_sums(std::span<const double> y, std::span<const uint64_t> bits,
                                                uint64_t n, double sy, double syy) {
  const auto [s1, c] = set_bit_sum(y, bits, n);
  return {mean_diff_from(s1, c, n, sy), corr_from(s1, c, n, sy, syy)};
}

double cont_corr_from_sums(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n, double sy,
                           double syy) {
  const auto [s1, c] = set_bit_sum(y, bits, n);
  return corr_from(s1, c, n, sy, syy);
}

// Bad sizes return NaN here instead of failing. y is not checked for 0/1: any nonzero value counts
// as positive.
double score_binary_mcc_packed(std::span<const uint8_t> y, std::span<const uint64_t> bits, uint64_t n) {
  if (n == 0 || n > y.size() || n / 64 + (n % 64 != 0) > bits.size()) return kNaN;
  const auto [ybits, p] = pack_binary_y_bits(y, n);
  const auto [pp, tp] = count_bits_and_y(bits, ybits, n);
  return mcc_from_counts(pp, tp, p, n);
}

double score_cont_corr_packed(std::span<const double> y, std::span<const uint64_t> bits, uint64_t n) {
  if (n == 0 || n > y.size() || n / 64 + (n % 64 != 0) > bits.size()) return kNaN;
  const auto [sy, syy] = response_sums(y, n);
  return cont_corr_from_sums(y, bits, n, sy, syy);
}

// ---------------------------------------------------------------- Python bodies

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// n, after the checks every scorer shares (length, then bit capacity for a
// single vector).
uint64_t checked_n(const FnName& fn, size_t y_len, std::optional<uint64_t> n_samples) {
  const uint64_t n = n_samples ? *n_samples : y_len;
  if (n > y_len) fail(fn.str() + ": n_samples=" + num(n) + " exceeds y length=" + num(y_len));
  return n;
}

void check_capacity(const FnName& fn, uint64_t n, size_t words) {
  if (n / 64 + (n % 64 != 0) > words)
    fail(fn.str() + ": n_samples=" + num(n) + " exceeds bit capacity=" + num(uint64_t{64} * words) + " (" +
         num(words) + " words)");
}

void check_binary(const FnName& fn, std::span<const uint8_t> y, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (y[i] > 1) fail(fn.str() + ": y must be binary 0/1; found y[" + num(i) + "]=" + num(y[i]));
}

// At least one word per row is required, even when n is 0.
void check_row_words(const FnName& fn, int64_t row_words, uint64_t n) {
  const uint64_t need = std::max<uint64_t>(words_for(n), 1);
  if (static_cast<uint64_t>(row_words) < need)
    fail(fn.str() + ": bits row_words=" + num(static_cast<uint64_t>(row_words)) + " is smaller than required " +
         num(need) + " for n_samples=" + num(n));
}

// Runs score(i) for every row, on the process-wide pool for 64 rows or more.
template <class F>
void for_rows(int64_t rows, F&& score) {
  Parallel pool(0);
  if (rows >= 64 && pool.workers() >= 2) {
    pool.run([&] { tbb::parallel_for(int64_t{0}, rows, [&](int64_t i) { score(i); }); });
  } else {
    for (int64_t i = 0; i < rows; ++i) score(i);
  }
}

// (PP, TP, P) of a single binary call, n > 0.
struct Counts {
  uint64_t pp, tp, p, n;
};
// The binary check comes after the n == 0 return, so an empty sample set skips it and the caller's
// result becomes NaN.
std::optional<Counts> binary_counts(const BinaryScoreArgs& a) {
  const uint64_t n = checked_n(a.fn, a.y.size(), a.n_samples);
  check_capacity(a.fn, n, a.bits.size());
  if (n == 0) return std::nullopt;
  check_binary(a.fn, a.y.span(), n);
  const auto [ybits, p] = pack_binary_y_bits(a.y.span(), n);
  const auto [pp, tp] = count_bits_and_y(a.bits.span(), ybits, n);
  return Counts{pp, tp, p, n};
}

std::optional<std::pair<double, double>> cont_scores(const ContScoreArgs& a) {
  const uint64_t n = checked_n(a.fn, a.y.size(), a.n_samples);
  check_capacity(a.fn, n, a.bits.size());
  if (n == 0) return std::nullopt;
  const auto [sy, syy] = response_sums(a.y.span(), n);
  return cont_scores_from_sums(a.y.span(), a.bits.span(), n, sy, syy);
}

}  // namespace

// The result is NaN when n is 0.
double score_binary_ba_body(const BinaryScoreArgs& a) {
  const auto c = binary_counts(a);
  return c ? balanced_accuracy_from_counts(c->pp, c->tp, c->p, c->n) : kNaN;
}

double score_binary_mcc_body(const BinaryScoreArgs& a) {
  const auto c = binary_counts(a);
  return c ? mcc_from_counts(c->pp, c->tp, c->p, c->n) : kNaN;
}

double score_cont_mean_diff_body(const ContScoreArgs& a) {
  const auto s = cont_scores(a);
  return s ? s->first : kNaN;
}

double score_cont_corr_body(const ContScoreArgs& a) {
  const auto s = cont_scores(a);
  return s ? s->second : kNaN;
}

// The 0/1 check runs before the row-width check. y is packed once and then read by every row, so
// rows can be scored in parallel.
std::tuple<OwnedArray<double>, OwnedArray<double>> score_binary_ba_mcc_batch_body(const BinaryBatchArgs& a) {
  const uint64_t n = checked_n(a.fn, a.y.size(), a.n_samples);
  check_binary(a.fn, a.y.span(), n);
  check_row_words(a.fn, a.bits.dim(1), n);
  const int64_t rows = a.bits.dim(0);
  auto ba = OwnedArray<double>::uninit({rows});
  auto mcc = OwnedArray<double>::uninit({rows});
  const auto [ybits, p] = pack_binary_y_bits(a.y.span(), n);
  double* out_ba = ba.data();
  double* out_mcc = mcc.data();
  for_rows(rows, [&](int64_t i) {
    if (n == 0) {
      out_ba[i] = out_mcc[i] = kNaN;
      return;
    }
    const auto [pp, tp] = count_bits_and_y(a.bits.row(i), ybits, n);
    out_ba[i] = balanced_accuracy_from_counts(pp, tp, p, n);
    out_mcc[i] = mcc_from_counts(pp, tp, p, n);
  });
  return {std::move(ba), std::move(mcc)};
}

// The sums of y are taken once here and reused by every row's score.
std::tuple<OwnedArray<double>, OwnedArray<double>> score_cont_mean_diff_corr_batch_body(const ContBatchArgs& a) {
  const uint64_t n = checked_n(a.fn, a.y.size(), a.n_samples);
  check_row_words(a.fn, a.bits.dim(1), n);
  const int64_t rows = a.bits.dim(0);
  auto md = OwnedArray<double>::uninit({rows});
  auto corr = OwnedArray<double>::uninit({rows});
  const auto [sy, syy] = response_sums(a.y.span(), n);
  double* out_md = md.data();
  double* out_corr = corr.data();
  for_rows(rows, [&](int64_t i) {
    if (n == 0) {
      out_md[i] = out_corr[i] = kNaN;
      return;
    }
    const auto [m, r] = cont_scores_from_sums(a.y.span(), a.bits.row(i), n, sy, syy);
    out_md[i] = m;
    out_corr[i] = r;
  });
  return {std::move(md), std::move(corr)};
}

}  // namespace kp::score
