// Stacking ranking: candidates calibrated and standardized with the model,
// compared with a standardized target on its observed traits.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "stats/top/top.hpp"

namespace kp::top {

namespace {

// Floor for standard deviations and for the weight-sum divisor, so a zero, negative or NaN value
// never becomes a divisor.
constexpr double kEps = 1e-12;

// Every validation failure here throws Error with ErrKind::Value; because it is noreturn, it can
// end a function that returns a value.
[[noreturn]] void fail(std::string msg) { throw Error(std::move(msg), ErrKind::Value); }

// max(x, eps), eps for NaN.
double floor_eps(double x) { return x > kEps ? x : kEps; }

// Each candidate row needs exactly one id; otherwise sample_id would not line up with the row it
// labels, and the ranking loop reads one id per row.
void check_candidates(const std::vector<std::string>& ids, const RowMajor& c) {
  if (ids.size() != c.rows)
    fail("candidate_ids length mismatch: " + std::to_string(ids.size()) + " vs candidate rows=" +
         std::to_string(c.rows));
}

}  // namespace

// The target is standardized with the model's mean and sd, and traits whose standardized target is
// finite count as observed. Each candidate row is calibrated (raw*slope+intercept) and
// standardized the same way. Its distance is the weighted L1 gap over observed traits, divided by
// their weight sum. Example: weights 1 and 1 with gaps 0.5 and 1.5 give s = 2 and w_norm about 2,
// so distance is about 1 and similarity exp(-1) is about 0.368. Callers must supply m ids, m*d
// values and d targets.
std::vector<TopRankRecord> rank_candidates_by_similarity(const TopModel& model,
                                                         const std::vector<std::string>& candidate_ids,
                                                         const std::vector<double>& values, size_t m, size_t d,
                                                         const std::vector<double>& target) {
  if (model.weights.size() != d) fail("TopModel weight dimension mismatch.");
  if (model.calibrations.size() != d) fail("TopModel calibration dimension mismatch.");
  const std::vector<double>& mean = model.standardizer.mean;
  const std::vector<double>& sd = model.standardizer.std;
  if (mean.size() != d || sd.size() != d) fail("TopModel standardizer dimension mismatch.");
  std::vector<double> t(d);
  std::vector<uint8_t> observed(d, 0);
  // Starts at kEps, so the divisor is the observed weights' sum plus 1e-12.
  double wsum = kEps;
  bool any = false;
  for (size_t j = 0; j < d; ++j) {
    // A non-finite target is copied unchanged, which marks the trait as missing; a zero or NaN sd
    // divides by kEps instead.
    t[j] = std::isfinite(target[j]) ? (target[j] - mean[j]) / floor_eps(sd[j]) : target[j];
    if (std::isfinite(t[j])) {
      observed[j] = 1;
      any = true;
      wsum += model.weights[j];
    }
  }
  const double w_norm = floor_eps(wsum);
  if (!any) fail("target values are all missing/non-finite after standardization.");
  std::vector<TopRankRecord> recs(m);
  for (size_t i = 0; i < m; ++i) {
    TopRankRecord& r = recs[i];
    r.sample_id = candidate_ids[i];
    r.pred_traits_raw.assign(values.begin() + static_cast<ptrdiff_t>(i * d),
                             values.begin() + static_cast<ptrdiff_t>((i + 1) * d));
    r.pred_traits_calibrated.resize(d);
    double s = 0.0;
    for (size_t j = 0; j < d; ++j) {
      // Calibrated values are kept for every trait, missing ones included; only observed traits
      // reach the distance.
      const double c = r.pred_traits_raw[j] * model.calibrations[j].slope + model.calibrations[j].intercept;
      r.pred_traits_calibrated[j] = c;
      if (!observed[j]) continue;
      const double z = (c - mean[j]) / floor_eps(sd[j]);
      // A NaN or infinite candidate value makes s, and so distance and similarity, non-finite; NaN
      // distances sort last below.
      s += model.weights[j] * std::fabs(z - t[j]);
    }
    r.distance = s / w_norm;
    r.similarity = std::exp(-r.distance);
  }
  // Ascending distance, equal ones in input order, NaN after everything.
  std::stable_sort(recs.begin(), recs.end(), [](const TopRankRecord& a, const TopRankRecord& b) {
    // NaN is never less than anything and every number is less than NaN, so all NaNs form one
    // class at the end and the order stays strict weak.
    if (std::isnan(a.distance)) return false;
    return std::isnan(b.distance) || a.distance < b.distance;
  });
  // Ranks are 1-based sorted positions, so equal distances still get distinct ranks in input
  // order.
  for (size_t i = 0; i < m; ++i) recs[i].rank = i + 1;
  return recs;
}

TopRankValuesResult rank_to_target_values_impl(const TopRankValuesIn& in) {
  const RowMajor c = owned_row_major(in.y_candidate_pred_raw);
  check_candidates(in.candidate_ids, c);
  if (in.trait_names.size() != c.cols)
    fail("trait_names length mismatch: " + std::to_string(in.trait_names.size()) + " vs candidate cols=" +
         std::to_string(c.cols));
  // The target length is checked here because rank_candidates_by_similarity reads target[j]
  // without checking it.
  if (in.target_values.size() != c.cols)
    fail("target_values length mismatch: " + std::to_string(in.target_values.size()) + " vs traits=" +
         std::to_string(c.cols));
  TopRankValuesResult out;
  out.records = rank_candidates_by_similarity(in.model, in.candidate_ids, c.values, c.rows, c.cols, in.target_values);
  out.target_values = in.target_values;
  return out;
}

// The target is the raw y_true row of a named training sample; the trait counts of the training
// and candidate matrices must agree before ranking.
TopRankSampleResult rank_to_target_sample_impl(const TopRankSampleIn& in) {
  RowMajor yt = owned_row_major(in.y_true_raw);
  RowMajor yp = owned_row_major(in.y_pred_oof_raw);
  if (yt.rows != yp.rows || yt.cols != yp.cols)
    fail("training matrix shape mismatch: y_true=(" + std::to_string(yt.rows) + "," + std::to_string(yt.cols) +
         ") vs y_pred_oof=(" + std::to_string(yp.rows) + "," + std::to_string(yp.cols) + ")");
  if (in.train_sample_ids.size() != yt.rows)
    fail("train_sample_ids length mismatch: " + std::to_string(in.train_sample_ids.size()) +
         " vs matrix rows=" + std::to_string(yt.rows));
  if (in.trait_names.size() != yt.cols)
    fail("trait_names length mismatch: " + std::to_string(in.trait_names.size()) +
         " vs matrix cols=" + std::to_string(yt.cols));
  // The values of yt and yp are moved out here and must not be read afterwards; data.k is the
  // trait count used below.
  const TopData data = make_top_data(in.train_sample_ids, in.trait_names, std::move(yt.values), std::move(yp.values));
  const RowMajor c = owned_row_major(in.y_candidate_pred_raw);
  check_candidates(in.candidate_ids, c);
  if (c.cols != data.k)
    fail("candidate matrix trait count mismatch: " + std::to_string(c.cols) + " vs training traits=" +
         std::to_string(data.k));
  // The first training sample with exactly this id.
  const auto it = std::find(data.sample_ids.begin(), data.sample_ids.end(), in.target_sample_id);
  if (it == data.sample_ids.end()) fail("target sample not found: " + in.target_sample_id);
  const size_t row = static_cast<size_t>(it - data.sample_ids.begin());
  // Raw truth values: standardization happens inside the ranking, and a NaN in this row leaves
  // that trait out of every distance.
  const std::vector<double> target(data.y_true_raw.begin() + static_cast<ptrdiff_t>(row * data.k),
                                   data.y_true_raw.begin() + static_cast<ptrdiff_t>((row + 1) * data.k));
  TopRankSampleResult out;
  out.target_sample_id = in.target_sample_id;
  out.records = rank_candidates_by_similarity(in.model, in.candidate_ids, c.values, c.rows, c.cols, target);
  return out;
}

}  // namespace kp::top
