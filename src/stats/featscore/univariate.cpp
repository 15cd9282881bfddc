// Univariate feature scores, straight from the caller's int8 matrix (> 0 is
// presence). The floating-point sums of a feature run over its samples in
// index order; blocks of sum_block_rows(kind) features are summed side by
// side so that the adds of different features overlap.
#include <algorithm>
#include <cmath>

#include "core/cpu.hpp"
#include "stats/featscore/featscore.hpp"

namespace kp::featscore {
namespace {

cpu::FamilyLevel g_level("feature_sums", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// Present samples of one row, and those that are also positive (yb 1).
// Byte counters over runs of 255 samples, widened after each run.
void count_row(const int8_t* row, int64_t stride, const uint8_t* yb, uint64_t n, uint64_t& c1, uint64_t& tp) {
  uint64_t c = 0, t = 0;
  for (uint64_t i0 = 0; i0 < n; i0 += 255) {
    const uint64_t end = std::min<uint64_t>(n, i0 + 255);
    uint8_t cr = 0, tr = 0;
    if (stride == 1) {
      for (uint64_t i = i0; i < end; ++i) {
        const uint8_t p = row[i] > 0;
        cr = static_cast<uint8_t>(cr + p);
        tr = static_cast<uint8_t>(tr + (p & yb[i]));
      }
    } else {
      for (uint64_t i = i0; i < end; ++i) {
        const uint8_t p = row[static_cast<int64_t>(i) * stride] > 0;
        cr = static_cast<uint8_t>(cr + p);
        tr = static_cast<uint8_t>(tr + (p & yb[i]));
      }
    }
    c += cr;
    t += tr;
  }
  c1 = c;
  tp = t;
}

// Runs `per_block(block)` for every block of up to kSumBlock rows, after its
// sums; `yy` may be null when the kind needs no squares.
template <class F>
void for_each_sum_block(ArrayRef<int8_t, 2> x, std::span<const double> y, const double* yy, SumKind kind,
                        F&& per_block) {
  const uint64_t m = static_cast<uint64_t>(x.shape[0]);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  const bool simd = x.strides[1] == 1 && g_level.get() >= 1;
  const uint64_t width = static_cast<uint64_t>(sum_block_rows(kind));
  SumBlock b{};
  b.sample_stride = x.strides[1];
  for (uint64_t f0 = 0; f0 < m; f0 += width) {
    const uint64_t nf = std::min<uint64_t>(width, m - f0);
    for (uint64_t k = 0; k < width; ++k)
      b.rows[k] = x.data + static_cast<int64_t>(f0 + std::min<uint64_t>(k, nf - 1)) * x.strides[0];
    if (simd)
      sum_block_avx2(b, kind, y.data(), yy, n);
    else
      sum_block_portable(b, kind, y.data(), yy, n);
    per_block(f0, nf, b);
  }
}

std::vector<double> squares(std::span<const double> y) {
  std::vector<double> yy(y.size());
  for (size_t i = 0; i < y.size(); ++i) yy[i] = y[i] * y[i];
  return yy;
}

}  // namespace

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
  for_each_sum_block(x, y, nullptr, SumKind::S1, [&](uint64_t f0, uint64_t nf, const SumBlock& b) {
    for (uint64_t k = 0; k < nf; ++k) {
      const double p = static_cast<double>(b.c1[k]) / nd;
      const double vx = (1.0 - p) * p;
      if (vx <= 0.0) continue;
      out[f0 + k] = std::fabs((b.s1[k] / nd - p * mean) / std::sqrt(vx * var));
    }
  });
  return out;
}

std::vector<double> univariate_mcc_score(ArrayRef<int8_t, 2> x, std::span<const double> y) {
  const uint64_t m = static_cast<uint64_t>(x.shape[0]);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  std::vector<uint8_t> yb(n);
  uint64_t pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    yb[i] = y[i] > 0.5;
    pos += yb[i];
  }
  auto sat = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  std::vector<double> out(m);
  for (uint64_t f = 0; f < m; ++f) {
    uint64_t pp, tp;
    count_row(x.data + static_cast<int64_t>(f) * x.strides[0], x.strides[1], yb.data(), n, pp, tp);
    const uint64_t fp = sat(pp, tp), fn = sat(pos, tp), tn = sat(sat(n, pos), fp);
    const double d = static_cast<double>(tp + fn) * static_cast<double>(tp + fp) * static_cast<double>(fp + tn) *
                     static_cast<double>(fn + tn);
    out[f] = d > 0.0 ? std::fabs(static_cast<double>(tp) * static_cast<double>(tn) -
                                 static_cast<double>(fp) * static_cast<double>(fn)) /
                           std::sqrt(d)
                     : 0.0;
  }
  return out;
}

std::vector<double> univariate_mean_diff_score(ArrayRef<int8_t, 2> x, std::span<const double> y) {
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  std::vector<double> out(static_cast<size_t>(x.shape[0]), 0.0);
  for_each_sum_block(x, y, nullptr, SumKind::S1S0, [&](uint64_t f0, uint64_t nf, const SumBlock& b) {
    for (uint64_t k = 0; k < nf; ++k) {
      const uint64_t c1 = b.c1[k], c0 = n - c1;
      if (c1 > 0 && c0 > 0)
        out[f0 + k] = std::fabs(b.s1[k] / static_cast<double>(c1) - b.s0[k] / static_cast<double>(c0));
    }
  });
  return out;
}

std::vector<double> univariate_fisher_score(ArrayRef<int8_t, 2> x, std::span<const double> y, ResponseKind kind) {
  if (kind == ResponseKind::Binary) return univariate_mean_diff_score(x, y);
  const uint64_t n = static_cast<uint64_t>(x.shape[1]);
  std::vector<double> out(static_cast<size_t>(x.shape[0]), 0.0);
  const std::vector<double> yy = squares(y);
  for_each_sum_block(x, y, yy.data(), SumKind::S1S0Q1Q0, [&](uint64_t f0, uint64_t nf, const SumBlock& b) {
    for (uint64_t k = 0; k < nf; ++k) {
      const uint64_t c1 = b.c1[k], c0 = n - c1;
      if (c1 == 0 || c0 == 0) continue;
      const double n1 = static_cast<double>(c1), n0 = static_cast<double>(c0);
      const double m1 = b.s1[k] / n1, m0 = b.s0[k] / n0;
      double s1sq = b.q1[k] / n1 - m1 * m1;
      double s0sq = b.q0[k] / n0 - m0 * m0;
      s1sq = s1sq > 0.0 ? s1sq : 0.0;  // a NaN difference also becomes 0
      s0sq = s0sq > 0.0 ? s0sq : 0.0;
      const double d = m1 - m0;
      out[f0 + k] = d * d / ((s0sq + s1sq) + 1e-12);
    }
  });
  return out;
}

}  // namespace kp::featscore
