// Univariate feature scores, straight from the caller's int8 matrix (> 0 is
// presence). The floating-point sums of a feature run over its samples in
// index order; blocks of sum_block_rows(kind) features are summed side by
// side so that the adds of different features overlap. A response of only
// 0s and 1s has integer sums (exact in any order), taken from counts.
#include <algorithm>
#include <cmath>

#include "core/cpu.hpp"
#include "stats/featscore/featscore.hpp"

namespace kp::featscore {
namespace {

cpu::FamilyLevel g_level("feature_sums", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// One feature's group sizes and sums (c0 = n - c1).
struct GroupSums {
  uint64_t c1;
  double s1, s0, q1, q0;
};

// Response bits (sample i at bit i % 64 of word i / 64) of the samples where
// `is_one` holds, and their number.
template <class P>
std::vector<uint64_t> response_bits(std::span<const double> y, P is_one, uint64_t& ones) {
  std::vector<uint64_t> bits((y.size() + 63) / 64, 0);
  ones = 0;
  for (size_t i = 0; i < y.size(); ++i)
    if (is_one(y[i])) {
      bits[i >> 6] |= uint64_t{1} << (i & 63);
      ++ones;
    }
  return bits;
}

// c1 and tp of every row, in row order, through `per(f, c1, tp)`.
template <class F>
void for_each_row_count(ArrayRef<int8_t, 2> x, const std::vector<uint64_t>& ybits, F&& per) {
  const uint64_t m = static_cast<uint64_t>(x.shape[0]);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  const bool simd = x.strides[1] == 1 && g_level.get() >= 1;
  for (uint64_t f = 0; f < m; ++f) {
    const int8_t* row = x.data + static_cast<int64_t>(f) * x.strides[0];
    uint64_t c1, tp;
    if (simd)
      count_row_avx2(row, ybits.data(), n, c1, tp);
    else
      count_row_portable(row, x.strides[1], ybits.data(), n, c1, tp);
    per(f, c1, tp);
  }
}

// The group sums of every feature, in row order, through `per(f, sums)`;
// those the kind leaves out are 0.
template <class F>
void for_each_feature_sums(ArrayRef<int8_t, 2> x, std::span<const double> y, SumKind kind, F&& per) {
  const uint64_t m = static_cast<uint64_t>(x.shape[0]);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  if (std::all_of(y.begin(), y.end(), [](double v) { return v == 0.0 || v == 1.0; })) {
    // Each sum adds 0s and 1s: the count of ones, exactly; y^2 = y.
    uint64_t ones;
    const std::vector<uint64_t> ybits = response_bits(y, [](double v) { return v == 1.0; }, ones);
    for_each_row_count(x, ybits, [&](uint64_t f, uint64_t c1, uint64_t tp) {
      const double s1 = static_cast<double>(tp), s0 = static_cast<double>(ones - tp);
      per(f, GroupSums{c1, s1, s0, s1, s0});
    });
    return;
  }
  // y and its squares, zero-padded to whole words of 64 samples
  const uint64_t padded = (n + 63) / 64 * 64;
  std::vector<double> yp(padded, 0.0), yy;
  std::copy(y.begin(), y.end(), yp.begin());
  if (kind == SumKind::S1S0Q1Q0) {
    yy.assign(padded, 0.0);
    for (uint64_t i = 0; i < n; ++i) yy[i] = y[i] * y[i];
  }
  const bool simd = x.strides[1] == 1 && g_level.get() >= 1;
  std::vector<double> ys, yys;
  if (simd && kind != SumKind::S1) {
    // The product routes need y (and y^2) scaled exactly; else the select route.
    ys.resize(padded);
    bool exact = scale_products(yp.data(), padded, ys.data());
    if (exact && kind == SumKind::S1S0Q1Q0) {
      yys.resize(padded);
      exact = scale_products(yy.data(), padded, yys.data());
    }
    if (!exact) {
      ys.clear();
      yys.clear();
    }
  }
  const uint64_t width = static_cast<uint64_t>(sum_block_rows(kind));
  SumBlock b{};
  b.sample_stride = x.strides[1];
  auto row = [&](uint64_t f) { return x.data + static_cast<int64_t>(f) * x.strides[0]; };
  for (uint64_t f0 = 0; f0 < m; f0 += width) {
    const uint64_t nf = std::min<uint64_t>(width, m - f0);
    for (uint64_t k = 0; k < width; ++k) {
      b.rows[k] = row(f0 + std::min<uint64_t>(k, nf - 1));
      b.ahead[k] = f0 + width < m ? row(std::min(f0 + width + k, m - 1)) : b.rows[k];
    }
    if (simd)
      sum_block_avx2(b, kind, yp.data(), yy.data(), ys.empty() ? nullptr : ys.data(), yys.empty() ? nullptr : yys.data(),
                     n);
    else
      sum_block_portable(b, kind, yp.data(), yy.data(), n);
    for (uint64_t k = 0; k < nf; ++k) per(f0 + k, GroupSums{b.c1[k], b.s1[k], b.s0[k], b.q1[k], b.q0[k]});
  }
}

}  // namespace

void count_row_portable(const int8_t* row, int64_t stride, const uint64_t* ybits, uint64_t n, uint64_t& c1,
                        uint64_t& tp) {
  uint64_t c = 0, t = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t p = row[static_cast<int64_t>(i) * stride] > 0;
    c += p;
    t += p & (ybits[i >> 6] >> (i & 63));
  }
  c1 = c;
  tp = t;
}

void sum_block_portable(SumBlock& b, SumKind kind, const double* y, const double* yy, uint64_t n) {
  const int width = sum_block_rows(kind);
  const int64_t st = b.sample_stride;
  for (int k = 0; k < width; ++k) {
    double s1 = 0.0, s0 = 0.0, q1 = 0.0, q0 = 0.0;
    uint64_t c1 = 0;
    const int8_t* row = b.rows[k];
    for (uint64_t i = 0; i < n; ++i) {
      const bool p = row[static_cast<int64_t>(i) * st] > 0;
      c1 += p;
      s1 += p ? y[i] : 0.0;
      if (kind != SumKind::S1) s0 += p ? 0.0 : y[i];
      if (kind == SumKind::S1S0Q1Q0) {
        q1 += p ? yy[i] : 0.0;
        q0 += p ? 0.0 : yy[i];
      }
    }
    b.s1[k] = s1;
    b.s0[k] = s0;
    b.q1[k] = q1;
    b.q0[k] = q0;
    b.c1[k] = c1;
  }
}

std::vector<double> univariate_corr_score(ArrayRef<int8_t, 2> x, std::span<const double> y) {
  const uint64_t m = static_cast<uint64_t>(x.shape[0]);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  std::vector<double> out(m, 0.0);
  double sy = 0.0, syy = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    sy += y[i];
    syy += y[i] * y[i];
  }
  const double nd = static_cast<double>(n);
  const double mean = sy / nd;
  const double var = syy / nd - mean * mean;
  if (!(var > 0.0) || !std::isfinite(var)) return out;
  for_each_feature_sums(x, y, SumKind::S1, [&](uint64_t f, const GroupSums& g) {
    const double p = static_cast<double>(g.c1) / nd;
    const double vx = (1.0 - p) * p;
    if (vx > 0.0) out[f] = std::fabs((g.s1 / nd - p * mean) / std::sqrt(vx * var));
  });
  return out;
}

std::vector<double> univariate_mcc_score(ArrayRef<int8_t, 2> x, std::span<const double> y) {
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  uint64_t pos;
  const std::vector<uint64_t> ybits = response_bits(y, [](double v) { return v > 0.5; }, pos);
  auto sat = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  std::vector<double> out(static_cast<size_t>(x.shape[0]));
  for_each_row_count(x, ybits, [&](uint64_t f, uint64_t pp, uint64_t tp) {
    const uint64_t fp = sat(pp, tp), fn = sat(pos, tp), tn = sat(sat(n, pos), fp);
    const double d = static_cast<double>(tp + fn) * static_cast<double>(tp + fp) * static_cast<double>(fp + tn) *
                     static_cast<double>(fn + tn);
    out[f] = d > 0.0 ? std::fabs(static_cast<double>(tp) * static_cast<double>(tn) -
                                 static_cast<double>(fp) * static_cast<double>(fn)) /
                           std::sqrt(d)
                     : 0.0;
  });
  return out;
}

std::vector<double> univariate_mean_diff_score(ArrayRef<int8_t, 2> x, std::span<const double> y) {
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  std::vector<double> out(static_cast<size_t>(x.shape[0]), 0.0);
  for_each_feature_sums(x, y, SumKind::S1S0, [&](uint64_t f, const GroupSums& g) {
    const uint64_t c1 = g.c1, c0 = n - c1;
    if (c1 > 0 && c0 > 0) out[f] = std::fabs(g.s1 / static_cast<double>(c1) - g.s0 / static_cast<double>(c0));
  });
  return out;
}

std::vector<double> univariate_fisher_score(ArrayRef<int8_t, 2> x, std::span<const double> y, ResponseKind kind) {
  if (kind == ResponseKind::Binary) return univariate_mean_diff_score(x, y);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  std::vector<double> out(static_cast<size_t>(x.shape[0]), 0.0);
  for_each_feature_sums(x, y, SumKind::S1S0Q1Q0, [&](uint64_t f, const GroupSums& g) {
    const uint64_t c1 = g.c1, c0 = n - c1;
    if (c1 == 0 || c0 == 0) return;
    const double n1 = static_cast<double>(c1), n0 = static_cast<double>(c0);
    const double m1 = g.s1 / n1, m0 = g.s0 / n0;
    double s1sq = g.q1 / n1 - m1 * m1;
    double s0sq = g.q0 / n0 - m0 * m0;
    s1sq = s1sq > 0.0 ? s1sq : 0.0;  // a NaN difference also becomes 0
    s0sq = s0sq > 0.0 ? s0sq : 0.0;
    const double d = m1 - m0;
    out[f] = d * d / ((s0sq + s1sq) + 1e-12);
  });
  return out;
}

}  // namespace kp::featscore
