// The per-row quality filter shared by every genotype source, and the one
// check of its thresholds.
#include <algorithm>
#include <cmath>
#include <utility>

#include "io/gfcore/gfcore.hpp"

namespace kp::gf {

void check_quality_thresholds(const ThresholdLimits& t, ErrKind kind) {
  // Written so that NaN fails like a value out of range.
  if (t.maf && !(*t.maf >= 0.0f && *t.maf <= 0.5f)) fail(kind, "maf_threshold must be within [0, 0.5]");
  if (t.max_missing && !(*t.max_missing >= 0.0f && *t.max_missing <= 1.0f))
    fail(kind, "max_missing_rate must be within [0, 1.0]");
  if (t.het && !(*t.het >= 0.0f && *t.het <= 0.5f)) fail(kind, "het_threshold must be within [0, 0.5]");
}

RowFilterDecision qc_filter_row_counts(uint64_t n, uint64_t obs, uint64_t het, double sum, bool het_filter,
                                       float maf_threshold, float max_missing_rate, float het_threshold) {
  if (n == 0) return {false, false};
  double missing_rate = 1.0 - static_cast<double>(obs) / static_cast<double>(n);
  if (missing_rate > static_cast<double>(max_missing_rate)) return {false, false};

  if (obs == 0) return {static_cast<double>(maf_threshold) <= 0.0, false};

  if (het_filter) {
    double rate = static_cast<double>(het) / static_cast<double>(obs);
    double h = static_cast<double>(het_threshold);
    if (rate < h || rate > 1.0 - h) return {false, false};
  }

  double two_obs = 2.0 * static_cast<double>(obs);
  double p = sum / two_obs;
  bool flip = false;
  if (p > 0.5) {
    flip = true;
    sum = two_obs - sum;
    p = sum / two_obs;
  }

  double maf = std::min(p, 1.0 - p);
  return {maf >= static_cast<double>(maf_threshold), flip};
}

bool qc_filter_decoded_row(std::span<float> row, std::string& ref_allele, std::string& alt_allele, bool fill_missing,
                           bool het_filter, float maf_threshold, float max_missing_rate, float het_threshold) {
  const size_t n = row.size();
  if (n == 0) return false;

  uint64_t obs = 0, het = 0;
  double sum = 0.0;
  // Most rows hold hard calls 0, 1, 2: count them in one vectorisable pass.
  // Their sum is an exact small integer, the same double the running sum
  // below gives, so only rows with other values take the sequential loop.
  {
    uint64_t zeros = 0, ones = 0, twos = 0, called = 0;
    for (float x : row) {
      called += x >= 0.0f;  // NaN and negative values are missing
      zeros += x == 0.0f;
      ones += x == 1.0f;
      twos += x == 2.0f;
    }
    if (zeros + ones + twos == called) {
      obs = called;
      sum = static_cast<double>(ones + 2 * twos);
      het = het_filter ? ones : 0;
    } else {
      for (float x : row) {
        if (x >= 0.0f) {
          ++obs;
          sum += static_cast<double>(x);
          if (het_filter && std::fabs(x - 1.0f) < 1e-6f) ++het;
        }
      }
    }
  }

  const RowFilterDecision d =
      qc_filter_row_counts(n, obs, het, sum, het_filter, maf_threshold, max_missing_rate, het_threshold);
  if (d.flip) {  // also for a row the frequency threshold then drops
    for (float& x : row) {
      if (x >= 0.0f) x = 2.0f - x;
    }
    std::swap(ref_allele, alt_allele);
    sum = 2.0 * static_cast<double>(obs) - sum;
  }
  if (!d.keep) return false;
  if (obs == 0) {
    if (fill_missing) std::fill(row.begin(), row.end(), 0.0f);
    return true;
  }

  if (fill_missing) {
    float mean = static_cast<float>(sum / static_cast<double>(obs));
    for (float& x : row) {
      if (x < 0.0f) x = mean;
    }
  }
  return true;
}

}  // namespace kp::gf
