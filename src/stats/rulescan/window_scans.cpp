// One beam search per chromosome window of a rule-input file; the best window
// by a tolerant comparison that prefers smaller rules.
#include <cmath>
#include <string>

#include "core/text/text.hpp"
#include "stats/beam/topk.hpp"
#include "stats/rulescan/rulescan.hpp"

namespace kp::rulescan {

// Both scores go through score_key, which reads NaN as minus infinity. Inside the 1e-12 band a
// strictly higher score, or fewer picks, wins. With a best of 0.5 on 3 picks, 0.5+1e-13 on 2 picks
// is taken, while 0.5 on 3 picks is not. Two minus-infinity keys differ by NaN, which falls
// outside the band, so a NaN score never replaces a NaN best, whatever its pick count.
bool BestTracker::update(double s_raw, uint64_t picks) {
  const double s = beam::detail::score_key(s_raw), b = beam::detail::score_key(score);
  bool take;
  if (std::fabs(s - b) <= 1e-12)
    take = !has || s > b || picks < n_picks;
  else
    take = !has || s > b;
  if (take) {
    has = true;
    // The raw score is stored, so a NaN best is reported as NaN rather than minus infinity.
    score = s_raw;
    n_picks = picks;
  }
  return take;
}

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// This is the same rule as in the group and window rule scans, but the failures here take the
// default error kind.
uint64_t checked_step(const std::string& fn, uint64_t extension, const std::optional<uint64_t>& step) {
  if (extension == 0) fail(fn + ": extension must be > 0");
  const uint64_t s = step ? *step : std::max<uint64_t>(extension / 2, 1);
  if (s == 0) fail(fn + ": step must be > 0");
  return s;
}

// The scan after the response checks: `search(words, n_rows)` runs the core
// on a window's rows (row_words and n_samples those of m).
template <class Search>
WindowScanOutput scan(const std::string& fn, const std::string& bin_path, const BitRowMatrix& m, uint64_t extension,
                      uint64_t step, bool keep_results, Search&& search) {
  const std::string P = fn + ": ";
  std::vector<ChromWindow> windows;
  // Failures while building the windows, the resolver's included, are raised again with this
  // function's name in front.
  try {
    windows = site_windows_from_bin(bin_path, m.n_rows, static_cast<int64_t>(extension), static_cast<int64_t>(step));
  } catch (const Error& e) {
    fail(P + e.what());
  }
  // An empty window list arises only when a sidecar is found and n_rows is 0.
  if (windows.empty()) fail(P + "no windows available");

  BestTracker best;
  std::vector<uint64_t> best_picks;
  std::string best_label = "ALL";
  int32_t best_start = 0, best_end = 0;
  uint64_t best_count = 0, evaluated = 0;
  std::vector<WindowResult> results;
  for (size_t k = 0; k < windows.size(); ++k) {
    const ChromWindow& w = windows[k];
    if (w.rows.empty()) continue;
    // A window covering rows 0..n_rows-1 in order is searched on the file's words without a copy.
    bool all = w.rows.size() == m.n_rows;
    for (size_t j = 0; all && j < w.rows.size(); ++j) all = w.rows[j] == j;
    BeamSearchResult r;
    try {
      if (all) {
        r = search(std::span<const uint64_t>(m.words), m.n_rows);
      } else {
        // Other windows get their rows copied into a contiguous matrix in window order, so local
        // row j stands for file row w.rows[j].
        const std::vector<uint64_t> words = beam::gather_rows_by_indices(m.words, m.row_words, w.rows);
        r = search(std::span<const uint64_t>(words), w.rows.size());
      }
    } catch (const Error& e) {
      fail(P + e.what());
    }
    std::vector<uint64_t> picks;
    picks.reserve(r.indices.size());
    for (uint64_t j : r.indices) {
      KP_CHECK(j < w.rows.size(), "window scan: selected row out of range");
      picks.push_back(w.rows[j]);
    }
    // Only a window that beats the running best replaces the best window's fields. Ties that are
    // not won keep the earlier window.
    if (best.update(r.score, picks.size())) {
      best_picks = picks;
      best_label = w.label;
      best_start = w.start;
      best_end = w.end;
      best_count = w.rows.size();
    }
    // When asked for, every searched window is reported, not just the best one.
    if (keep_results) results.emplace_back(k + 1, w.label, w.start, w.end, w.rows.size(), r.score, std::move(picks));
    ++evaluated;
  }
  // This fails when every window was empty, since no search then ran.
  if (!best.has) fail(P + "no valid window/candidate found");
  return {std::move(best_picks), best.score, std::move(best_label), best_start, best_end, best_count, evaluated,
          std::move(results)};
}

}  // namespace

// The step is checked before the file is read, so bad arguments fail without any I/O.
WindowScanOutput scan_windows_binary_mcc_bin(const BinaryWindowScanArgs& a) {
  const std::string fn = "beam_scan_windows_binary_mcc_bin";
  const uint64_t step = checked_step(fn, a.extension, a.step);
  const std::span<const uint8_t> y = a.y.span();
  const BitRowMatrix m = beam::load_bin01_as_u64_words(a.bin_path);
  if (y.size() < m.n_samples)
    fail(fn + ": y length=" + num(y.size()) + " is smaller than bin n_samples=" + num(m.n_samples));
  return scan(fn, a.bin_path, m, a.extension, step, a.return_window_results,
              [&](std::span<const uint64_t> words, uint64_t n_rows) {
                return beam::beam_search_and_binary_mcc(y, words, m.row_words, n_rows, m.n_samples, a.max_pick,
                                                        a.beam_width);
              });
}

WindowScanOutput scan_windows_continuous_corr_bin(const ContWindowScanArgs& a) {
  const std::string fn = "beam_scan_windows_continuous_corr_bin";
  const uint64_t step = checked_step(fn, a.extension, a.step);
  const std::span<const double> y = a.y.span();
  const BitRowMatrix m = beam::load_bin01_as_u64_words(a.bin_path);
  if (y.size() < m.n_samples)
    fail(fn + ": y length=" + num(y.size()) + " smaller than n_samples=" + num(m.n_samples));
  // Every one of the first n_samples values must be finite, and the first bad one is named. For
  // example, y[3] = NaN fails with "...found y[3]=NaN".
  for (uint64_t i = 0; i < m.n_samples; ++i) {
    if (std::isfinite(y[i])) continue;
    const std::string v = std::isnan(y[i]) ? "NaN" : y[i] > 0 ? "inf" : "-inf";
    fail(fn + ": y must be finite for continuous mode; found y[" + num(i) + "]=" + v);
  }
  return scan(fn, a.bin_path, m, a.extension, step, a.return_window_results,
              [&](std::span<const uint64_t> words, uint64_t n_rows) {
                return beam::beam_search_and_continuous_abs_corr(y, words, m.row_words, n_rows, m.n_samples,
                                                                 a.max_pick, a.beam_width);
              });
}

}  // namespace kp::rulescan
