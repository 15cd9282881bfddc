// Stacking training data: the record and its checks, the observed mask, the
// standardizer, the calibrations, the model record and the mode texts.
#include <cmath>
#include <string>
#include <utility>

#include "core/text/text.hpp"
#include "stats/top/top.hpp"

namespace kp::top {

namespace {

[[noreturn]] void fail(std::string msg) { throw Error(std::move(msg), ErrKind::Value); }

void check_length(const char* name, size_t have, size_t want) {
  if (have != want)
    fail(std::string(name) + " length mismatch: len=" + std::to_string(have) + " expected=" + std::to_string(want));
}

void check_finite(const char* name, const std::vector<double>& v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) fail(std::string(name) + "[" + std::to_string(i) + "] is not finite.");
}

// Cancellation in q/n - mean^2 can make the variance slightly negative, and overflowing sums can
// make it NaN; both cases, and any variance at or below 1e-12, give std 1.0. That leaves the trait
// unscaled instead of dividing by almost zero. For example, a column 5, 5, 5 has var 25 - 25 = 0,
// so its std is 1.
double std_of(double var) { return std::isfinite(var) && var > 1e-12 ? std::sqrt(var) : 1.0; }

}  // namespace

// Copies a.size() values straight from a.data(), so the row-major layout depends on Contig's
// storage being contiguous in logical order.
RowMajor owned_row_major(const Contig<double, 2>& a) {
  RowMajor r;
  r.rows = static_cast<size_t>(a.dim(0));
  r.cols = static_cast<size_t>(a.dim(1));
  r.values.assign(a.data(), a.data() + a.size());
  return r;
}

// The checks run in this order: empty ids, the y_true_raw length, the y_pred_oof_raw length, then
// finite predictions; the first one that fails throws. Non-finite y_true_raw cells are accepted
// because they mark missing values.
TopData make_top_data(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                      std::vector<double> y_true_raw, std::vector<double> y_pred_oof_raw) {
  TopData d;
  d.n = sample_ids.size();
  d.k = trait_names.size();
  if (d.n == 0 || d.k == 0) fail("TopData requires non-empty sample_ids and trait_names.");
  check_length("y_true_raw", y_true_raw.size(), d.n * d.k);
  check_length("y_pred_oof_raw", y_pred_oof_raw.size(), d.n * d.k);
  check_finite("y_pred_oof_raw", y_pred_oof_raw);
  d.sample_ids = std::move(sample_ids);
  d.trait_names = std::move(trait_names);
  d.y_true_raw = std::move(y_true_raw);
  d.y_pred_oof_raw = std::move(y_pred_oof_raw);
  return d;
}

// Repeats make_top_data's checks against the record's stored n and k. It does not reject n == 0 or
// k == 0.
void check_top_data(const TopData& d) {
  if (d.sample_ids.size() != d.n)
    fail("TopData sample_ids length mismatch: " + std::to_string(d.sample_ids.size()) + " vs n=" + std::to_string(d.n));
  if (d.trait_names.size() != d.k)
    fail("TopData trait_names length mismatch: " + std::to_string(d.trait_names.size()) +
         " vs k=" + std::to_string(d.k));
  check_length("y_true_raw", d.y_true_raw.size(), d.n * d.k);
  check_length("y_pred_oof_raw", d.y_pred_oof_raw.size(), d.n * d.k);
  check_finite("y_pred_oof_raw", d.y_pred_oof_raw);
}

// NaN and both infinities count as missing (0).
std::vector<uint8_t> observed_mask(const std::vector<double>& y) {
  std::vector<uint8_t> m(y.size());
  for (size_t i = 0; i < y.size(); ++i) m[i] = std::isfinite(y[i]) ? 1 : 0;
  return m;
}

// mask must hold n*k bytes laid out like the matrices. For k = 2 and mask {0,0,1,0}, the result is
// {1}.
std::vector<size_t> observed_rows(const std::vector<uint8_t>& mask, size_t n, size_t k) {
  std::vector<size_t> rows;
  for (size_t r = 0; r < n; ++r) {
    bool any = false;
    for (size_t c = 0; c < k; ++c) any = any || mask[r * k + c] != 0;
    if (any) rows.push_back(r);
  }
  return rows;
}

// Population moments (divide by n) over every cell. A non-finite input throws rather than being
// skipped.
Standardizer fit_standardizer(const std::vector<double>& y, size_t n, size_t k) {
  check_length("standardizer input", y.size(), n * k);
  check_finite("standardizer input", y);
  Standardizer s;
  s.mean.assign(k, 0.0);
  s.std.assign(k, 1.0);
  for (size_t c = 0; c < k; ++c) {
    double sum = 0.0, sq = 0.0;
    for (size_t r = 0; r < n; ++r) {
      const double v = y[r * k + c];
      sum += v;
      sq += v * v;
    }
    const double mean = sum / static_cast<double>(n);
    s.mean[c] = mean;
    s.std[c] = std_of(sq / static_cast<double>(n) - mean * mean);
  }
  return s;
}

// Skips cells whose mask byte is 0 or whose value is not finite. A trait with no usable cell keeps
// mean 0 and std 1. For a column 1, NaN, 3: m = 2, mean 2, sq/m = 5, var 1, std 1.
Standardizer fit_standardizer_masked(const std::vector<double>& y, const std::vector<uint8_t>& mask, size_t n,
                                     size_t k) {
  check_length("standardizer input", y.size(), n * k);
  if (mask.size() != n * k) fail("standardizer observed_mask length mismatch.");
  Standardizer s;
  s.mean.assign(k, 0.0);
  s.std.assign(k, 1.0);
  for (size_t c = 0; c < k; ++c) {
    double sum = 0.0, sq = 0.0;
    uint64_t m = 0;
    for (size_t r = 0; r < n; ++r) {
      const double v = y[r * k + c];
      if (!mask[r * k + c] || !std::isfinite(v)) continue;
      ++m;
      sum += v;
      sq += v * v;
    }
    if (m == 0) continue;
    const double mean = sum / static_cast<double>(m);
    s.mean[c] = mean;
    s.std[c] = std_of(sq / static_cast<double>(m) - mean * mean);
  }
  return s;
}

// Non-finite cells pass through unchanged, so missing markers survive standardizing. The 1e-12
// floor also covers a std that was set directly instead of by fit_standardizer.
void Standardizer::transform_inplace(std::vector<double>& values, size_t rows, size_t cols) const {
  check_length("transform_inplace input", values.size(), rows * cols);
  if (cols != mean.size() || cols != std.size()) fail("Standardizer dimension mismatch.");
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      double& v = values[r * cols + c];
      if (std::isfinite(v)) v = (v - mean[c]) / std::max(std[c], 1e-12);
    }
}

// An empty or blank text selects Linear. The error quotes the text as given, before trimming.
CalibrationMode parse_calibration_mode(const std::string& text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t.empty() || t == "linear") return CalibrationMode::Linear;
  if (t == "none") return CalibrationMode::None;
  if (t == "addmean" || t == "add_mean" || t == "add-mean") return CalibrationMode::AddMean;
  fail("invalid calibration_mode '" + text + "', expected one of: linear, none, addmean");
}

// Closed-form least squares from population moments: slope = cov(x, y) / var(x). A flat x gives
// (ybar, 0). For x {0,1,2} and y {1,3,5}: xbar 1, ybar 3, var_x 2/3, cov 13/3 - 3 = 4/3, so slope
// 2 and intercept 1.
std::pair<double, double> linear_calibration_fit(const std::vector<double>& y, const std::vector<double>& x) {
  if (y.size() != x.size()) fail("LinearCalibration::fit length mismatch.");
  uint64_t m = 0;
  double sy = 0.0, sx = 0.0, sxx = 0.0, sxy = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    if (!std::isfinite(y[i]) || !std::isfinite(x[i])) continue;
    ++m;
    sy += y[i];
    sx += x[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  if (m == 0) fail("LinearCalibration::fit found no finite samples.");
  const double md = static_cast<double>(m);
  const double ybar = sy / md, xbar = sx / md;
  const double var_x = sxx / md - xbar * xbar;
  if (!std::isfinite(var_x) || var_x <= 1e-12) return {ybar, 0.0};
  const double slope = (sxy / md - xbar * ybar) / var_x;
  return {ybar - slope * xbar, slope};
}

// The pair is (intercept, slope). None gives the identity and AddMean adds s.mean[c], whichever
// standardizer the caller passed. Linear uses the observed pairs where both values are finite;
// fewer than 3 pairs, or a throw from the fit, falls back to the AddMean pair.
std::pair<double, double> calibrate_trait(CalibrationMode mode, const TopData& d, const std::vector<uint8_t>& mask,
                                          const Standardizer& s, size_t c) {
  if (mode == CalibrationMode::None) return {0.0, 1.0};
  const std::pair<double, double> fallback{s.mean[c], 1.0};
  if (mode == CalibrationMode::AddMean) return fallback;
  std::vector<double> ys, xs;
  for (size_t r = 0; r < d.n; ++r) {
    if (!mask[r * d.k + c]) continue;
    const double y = d.y_true_raw[r * d.k + c], x = d.y_pred_oof_raw[r * d.k + c];
    if (!std::isfinite(y) || !std::isfinite(x)) continue;
    ys.push_back(y);
    xs.push_back(x);
  }
  if (ys.size() < 3) return fallback;
  try {
    return linear_calibration_fit(ys, xs);
  } catch (const Error&) {
    return fallback;
  }
}

// Applies slope * v + intercept to every cell, missing ones included, so NaN cells stay NaN.
void calibrate_matrix_by_trait_inplace(std::vector<double>& m, size_t rows, size_t cols,
                                       const std::vector<std::pair<double, double>>& cal) {
  check_length("calibrate_matrix_by_trait_inplace", m.size(), rows * cols);
  if (cols != cal.size()) fail("calibration length mismatch.");
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      double& v = m[r * cols + c];
      v = cal[c].second * v + cal[c].first;
    }
}

// The default branch covers Auto and any out-of-range value. Each returned name is accepted back
// by parse_top_mode.
const char* top_mode_name(TopMode m) {
  switch (m) {
    case TopMode::ExactNewton: return "exact-newton";
    case TopMode::ExactBfgs: return "exact-bfgs";
    case TopMode::MinibatchAdam: return "minibatch-adam";
    default: return "auto";
  }
}

// Empty means Auto. The error quotes the original text.
TopMode parse_top_mode(const std::string& text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t.empty() || t == "auto") return TopMode::Auto;
  if (t == "newton" || t == "exact-newton" || t == "exact_newton") return TopMode::ExactNewton;
  if (t == "bfgs" || t == "exact-bfgs" || t == "exact_bfgs" || t == "quasinewton" || t == "quasi-newton" ||
      t == "quasi_newton")
    return TopMode::ExactBfgs;
  if (t == "adam" || t == "minibatch-adam" || t == "minibatch_adam" || t == "mini-batch-adam")
    return TopMode::MinibatchAdam;
  fail("invalid top mode '" + text + "', expected one of: auto, exact-newton, exact-bfgs(quasi-newton), minibatch-adam");
}

// Checks only the counts; the weights are stored as given. selected_gs_model is rebuilt from the
// calibrations in trait order, so it holds exactly one entry per trait.
TopModel make_top_model(std::vector<std::string> trait_names, std::vector<double> weights, Standardizer s,
                        std::vector<LinearCalibration> calibrations, uint64_t n_train, double train_loss,
                        TopMode mode) {
  if (trait_names.empty()) fail("TopModel requires at least one trait.");
  if (weights.size() != trait_names.size() || calibrations.size() != trait_names.size())
    fail("TopModel dimension mismatch.");
  TopModel m;
  m.trait_names = std::move(trait_names);
  m.weights = std::move(weights);
  m.standardizer = std::move(s);
  m.calibrations = std::move(calibrations);
  for (const LinearCalibration& c : m.calibrations) m.selected_gs_model.push_back(c.selected_gs_model);
  m.train_loss = train_loss;
  m.n_train = n_train;
  m.mode = mode;
  return m;
}

}  // namespace kp::top
