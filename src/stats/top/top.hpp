// Trait-model stacking: learns per-trait weights, a standardizer and per-trait
// calibrations from out-of-fold predictions of several traits (top_fit_model),
// and ranks candidates by the weighted distance of their calibrated,
// standardized predictions to a target profile (top_rank_to_target_sample,
// top_rank_to_target_values). Matrices are row-major n x k f64 buffers (row r,
// trait c at r*k + c); traits are matched by position only. Everything runs on
// the calling thread; failures throw kp::Error with the message the entries
// raise as ValueError. Python-free: the entries live in py/stats/top/.
//
//   top_data.cpp   training record, standardizer, calibrations, model, modes
//   top_fit.cpp    exact objective, Newton and BFGS, minibatch Adam, fit driver
//   top_rank.cpp   ranking core and the two ranking bodies
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace kp::top {

// A private row-major copy of a 2-D array in logical order.
struct RowMajor {
  std::vector<double> values;
  size_t rows = 0;
  size_t cols = 0;
};
RowMajor owned_row_major(const Contig<double, 2>& a);

// Training record; y_true_raw non-finite = missing, y_pred_oof_raw all finite.
struct TopData {
  std::vector<std::string> sample_ids;
  std::vector<std::string> trait_names;
  std::vector<double> y_true_raw;
  std::vector<double> y_pred_oof_raw;
  size_t n = 0;
  size_t k = 0;
};
// Checks counts, lengths and finite predictions (first failure throws).
TopData make_top_data(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                      std::vector<double> y_true_raw, std::vector<double> y_pred_oof_raw);
// The fit driver's consistency checks on a record.
void check_top_data(const TopData& d);

// 1 where y_true_raw is finite.
std::vector<uint8_t> observed_mask(const std::vector<double>& y_true_raw);
// Rows with at least one mask byte set, ascending.
std::vector<size_t> observed_rows(const std::vector<uint8_t>& mask, size_t n, size_t k);

struct Standardizer {
  std::vector<double> mean;
  std::vector<double> std;
  // (v - mean_c) / max(std_c, 1e-12) for every finite v; others unchanged.
  void transform_inplace(std::vector<double>& values, size_t rows, size_t cols) const;
};
// Population mean and std (naive sums q/n - mean^2; std 1.0 unless var > 1e-12).
Standardizer fit_standardizer(const std::vector<double>& y, size_t n, size_t k);
Standardizer fit_standardizer_masked(const std::vector<double>& y, const std::vector<uint8_t>& mask, size_t n,
                                     size_t k);

enum class CalibrationMode : uint8_t { None = 0, AddMean = 1, Linear = 2 };
// Trimmed, lower-cased: "" / "linear", "none", "addmean" / "add_mean" / "add-mean".
CalibrationMode parse_calibration_mode(const std::string& text);

struct LinearCalibration {
  std::string trait_name;
  std::string selected_gs_model;
  std::string prediction_type;
  double intercept = 0.0;
  double slope = 1.0;
};
// Least squares of y on x over the finite pairs: (intercept, slope).
std::pair<double, double> linear_calibration_fit(const std::vector<double>& y, const std::vector<double>& x);
// (intercept, slope) of trait c by mode; never fails.
std::pair<double, double> calibrate_trait(CalibrationMode mode, const TopData& d, const std::vector<uint8_t>& mask,
                                          const Standardizer& s, size_t c);
void calibrate_matrix_by_trait_inplace(std::vector<double>& m, size_t rows, size_t cols,
                                       const std::vector<std::pair<double, double>>& cal);

enum class TopMode : uint8_t { Auto = 0, ExactNewton = 1, ExactBfgs = 2, MinibatchAdam = 3 };
const char* top_mode_name(TopMode m);
// Trimmed (Unicode white space), lower-cased, aliases; throws the mode message.
TopMode parse_top_mode(const std::string& text);

struct TopModel {
  std::vector<std::string> trait_names;
  std::vector<double> weights;
  Standardizer standardizer;
  std::vector<LinearCalibration> calibrations;
  std::vector<std::string> selected_gs_model;
  double train_loss = 0.0;
  uint64_t n_train = 0;
  TopMode mode = TopMode::Auto;
};
TopModel make_top_model(std::vector<std::string> trait_names, std::vector<double> weights, Standardizer s,
                        std::vector<LinearCalibration> calibrations, uint64_t n_train, double train_loss,
                        TopMode mode);

// ---------------------------------------------------------------- fitting

// The fit settings as top_fit_model_impl resolves them from TopFitIn (whose
// members hold the defaults), mode and calibration parsed, counts floored.
struct TopFitSettings {
  uint64_t exact_threshold;
  uint64_t max_iter;
  double tol;
  double l2;
  double damping;
  uint64_t max_backtracking;
  double line_search_shrink;
  double line_search_c1;
  uint64_t batch_size;
  uint64_t epochs;
  double learning_rate;
  double beta1;
  double beta2;
  double eps;
  uint64_t seed;
  TopMode mode;
  CalibrationMode calibration_mode;
  bool normalize_weights;
};

struct TopFitReport {
  TopMode mode = TopMode::ExactNewton;
  std::string optimizer;
  double loss = 0.0;
  double grad_norm = 0.0;
  uint64_t iterations = 0;
  bool converged = false;
};

// The exact objective at w: sum over samples of the negative log softmax
// probability of the own row, plus the l2 term. O(n^2 k^2), calling thread.
struct ExactEval {
  std::vector<double> grad;  // k
  std::vector<double> hess;  // k*k row-major, symmetric
  double loss = 0.0;
};
void top_exact_objective(const std::vector<double>& y_pred_std, const std::vector<double>& y_true_std, size_t n,
                         double l2, size_t k, const std::vector<double>& w, ExactEval& out);
// Floors at 1e-12 (non-finite too), then divides by the sum, or 1/k each.
void normalize_weight_vector(std::vector<double>& w);
// (H + max(damping, 1e-12) I) d = -g by Cholesky, else QR.
std::vector<double> solve_damped_linear_system(const std::vector<double>& h, const std::vector<double>& g,
                                               double damping);

std::pair<TopModel, TopFitReport> fit_top_model(const TopData& data, const TopFitSettings& settings);

// The body of top_fit_model: its arguments, defaults in the initialisers.
struct TopFitIn {
  std::vector<std::string> sample_ids;
  std::vector<std::string> trait_names;
  Contig<double, 2> y_true_raw;
  Contig<double, 2> y_pred_oof_raw;
  std::optional<std::vector<std::string>> selected_models;
  std::string mode{"auto"};
  uint64_t exact_threshold{20000};
  uint64_t max_iter{50};
  double tol{1e-6};
  double l2{1e-4};
  double damping{1e-6};
  uint64_t max_backtracking{12};
  double line_search_shrink{0.5};
  double line_search_c1{1e-4};
  uint64_t batch_size{1024};
  uint64_t epochs{20};
  double learning_rate{1e-2};
  double beta1{0.9};
  double beta2{0.999};
  double eps{1e-8};
  bool normalize_weights{true};
  uint64_t seed{2026};
  std::string calibration_mode{"linear"};
};
struct TopFitResult {
  TopModel model;
  TopFitReport report;
};
TopFitResult top_fit_model_impl(const TopFitIn& in);

// ---------------------------------------------------------------- ranking

struct TopRankRecord {
  std::string sample_id;
  std::vector<double> pred_traits_raw;
  std::vector<double> pred_traits_calibrated;
  double distance = 0.0;
  double similarity = 0.0;
  uint64_t rank = 0;
};
// Ranks m candidates (values m x d row-major) by the weighted L1 distance to
// the target on its observed traits; stable, NaN distances last.
std::vector<TopRankRecord> rank_candidates_by_similarity(const TopModel& model,
                                                         const std::vector<std::string>& candidate_ids,
                                                         const std::vector<double>& values, size_t m, size_t d,
                                                         const std::vector<double>& target);

struct TopRankSampleIn {
  TopModel model;
  std::vector<std::string> train_sample_ids;
  std::vector<std::string> trait_names;
  Contig<double, 2> y_true_raw;
  Contig<double, 2> y_pred_oof_raw;
  std::vector<std::string> candidate_ids;
  Contig<double, 2> y_candidate_pred_raw;
  std::string target_sample_id;
};
struct TopRankSampleResult {
  std::string target_sample_id;
  std::vector<TopRankRecord> records;
};
TopRankSampleResult rank_to_target_sample_impl(const TopRankSampleIn& in);

struct TopRankValuesIn {
  TopModel model;
  std::vector<std::string> trait_names;
  std::vector<std::string> candidate_ids;
  Contig<double, 2> y_candidate_pred_raw;
  std::vector<double> target_values;
};
struct TopRankValuesResult {
  std::vector<double> target_values;
  std::vector<TopRankRecord> records;
};
TopRankValuesResult rank_to_target_values_impl(const TopRankValuesIn& in);

}  // namespace kp::top
