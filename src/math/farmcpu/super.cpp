// Linkage pruning of candidate sets.
#include <cmath>
#include <limits>

#include "core/values.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"

namespace kp::farmcpu {

std::vector<uint8_t> farmcpu_super_prune(std::vector<double> rows, uint64_t n, uint64_t m,
                                         std::span<const double> pvalue, double thr) {
  std::vector<uint8_t> keep(m, 1);
  if (n == 0 || m == 0) return keep;
  KP_CHECK(rows.size() == n * m && pvalue.size() >= m, "super prune arguments");
  KP_CHECK(n <= static_cast<uint64_t>(std::numeric_limits<int>::max()) &&
               m <= static_cast<uint64_t>(std::numeric_limits<int>::max()),
           "super prune sizes");
  // Rows centred in place (sample-major, as given) and their spreads, sums
  // in sample order.
  std::vector<double> mean(m, 0.0), ss(m, 0.0), sd(m);
  for (uint64_t s = 0; s < n; ++s) {
    const double* r = rows.data() + s * m;
    for (uint64_t j = 0; j < m; ++j) mean[j] = mean[j] + r[j];
  }
  const double nd = static_cast<double>(n);
  for (uint64_t j = 0; j < m; ++j) mean[j] = mean[j] / nd;
  for (uint64_t s = 0; s < n; ++s) {
    double* c = rows.data() + s * m;
    for (uint64_t j = 0; j < m; ++j) {
      c[j] = c[j] - mean[j];
      ss[j] = ss[j] + c[j] * c[j];
    }
  }
  const double nm1 = nd - 1.0;
  for (uint64_t j = 0; j < m; ++j) sd[j] = std::sqrt(ss[j] / nm1);
  // Every cross sum at once: the sample-major matrix is the column-major
  // m x n matrix A, and A A' holds them (upper triangle).
  const int mi = static_cast<int>(m), ni = static_cast<int>(n);
  std::vector<double> cross(m * m, 0.0);
  math::dsyrk_upper_col_major(mi, ni, rows, mi, cross, mi, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (uint64_t i = 0; i + 1 < m; ++i) {
    if (!keep[i]) continue;
    for (uint64_t j = i + 1; j < m; ++j) {
      if (!keep[j]) continue;
      const double den = sd[i] * nm1 * sd[j];
      const double r = (den > 0.0 && std::isfinite(den)) ? cross[i + j * m] / den : nan;
      if (!(r >= thr || r <= -thr)) continue;
      const double pi = pvalue[i], pj = pvalue[j];
      if (!std::isnan(pi) && !std::isnan(pj) && pi >= pj) {
        keep[i] = 0;  // the earlier one goes; its scan goes on
      } else {
        keep[j] = 0;  // the later one goes; the scan of i ends
        break;
      }
    }
  }
  return keep;
}

std::vector<uint64_t> farmcpu_kept_row_indices(std::span<const uint64_t> candidate_rows,
                                               std::span<const uint8_t> flags) {
  std::vector<uint64_t> out;
  for (size_t j = 0; j < candidate_rows.size() && j < flags.size(); ++j)
    if (flags[j] == 1) out.push_back(candidate_rows[j]);
  return out;
}

}  // namespace kp::farmcpu
