// Linkage pruning of candidate sets.
#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>

#include "core/values.hpp"
#include "math/bedmath.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"

namespace kp::farmcpu {

namespace {

void check_sizes(uint64_t n, uint64_t m) {
  KP_CHECK(n <= static_cast<uint64_t>(std::numeric_limits<int>::max()) &&
               m <= static_cast<uint64_t>(std::numeric_limits<int>::max()),
           "super prune sizes");
}

// The flags from the centred rows c (sample-major n x m, n, m > 0) and the
// sums of their squares.
std::vector<uint8_t> prune_centred(std::span<const double> c, uint64_t n, uint64_t m, const std::vector<double>& ss,
                                   std::span<const double> pvalue, double thr) {
  std::vector<uint8_t> keep(m, 1);
  const double nd = static_cast<double>(n);
  const double nm1 = nd - 1.0;
  std::vector<double> sd(m);
  for (uint64_t j = 0; j < m; ++j) sd[j] = std::sqrt(ss[j] / nm1);
  // Every cross sum at once: the sample-major matrix is the column-major
  // m x n matrix A, and A A' holds them (upper triangle).
  const int mi = static_cast<int>(m), ni = static_cast<int>(n);
  std::vector<double> cross(m * m, 0.0);
  math::dsyrk_upper_col_major(mi, ni, c, mi, cross, mi, 0.0);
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

// Per row j of refs, sum over the samples in order of f(j, value of the
// sample), from 0: rows eight at a time, so that their sums overlap.
template <class F>
std::vector<double> row_sums(const PackedRowRefs& refs, const SampleSelection& samples, F&& f) {
  const size_t m = refs.row.size();
  const uint64_t n = samples.size();
  std::vector<double> out(m, 0.0);
  constexpr size_t kRows = 8;
  for (size_t j0 = 0; j0 < m; j0 += kRows) {
    const size_t len = std::min(kRows, m - j0);
    double acc[kRows] = {};
    if (samples.whole) {
      // Four samples per byte, in order.
      const uint64_t full = n / 4;
      for (uint64_t b = 0; b < full; ++b)
        for (size_t k = 0; k < len; ++k) {
          const auto& c = bedmath::kPackedByteCodes[refs.row[j0 + k][b]];
          const double* t = refs.table[j0 + k].data();
          double a = acc[k];
          a = a + f(j0 + k, t[c[0]]);
          a = a + f(j0 + k, t[c[1]]);
          a = a + f(j0 + k, t[c[2]]);
          acc[k] = a + f(j0 + k, t[c[3]]);
        }
      for (uint64_t s = full * 4; s < n; ++s)
        for (size_t k = 0; k < len; ++k)
          acc[k] = acc[k] + f(j0 + k, refs.table[j0 + k][bedmath::packed_code(refs.row[j0 + k], s)]);
      for (size_t k = 0; k < len; ++k) out[j0 + k] = acc[k];
      continue;
    }
    for (uint64_t s = 0; s < n; ++s) {
      const uint64_t byte = samples.byte_index[s];
      const unsigned shift = samples.shift[s];
      for (size_t k = 0; k < len; ++k)
        acc[k] = acc[k] + f(j0 + k, refs.table[j0 + k][bedmath::packed_code_at(refs.row[j0 + k], byte, shift)]);
    }
    for (size_t k = 0; k < len; ++k) out[j0 + k] = acc[k];
  }
  return out;
}

}  // namespace

std::vector<uint8_t> farmcpu_super_prune(std::vector<double> rows, uint64_t n, uint64_t m,
                                         std::span<const double> pvalue, double thr) {
  if (n == 0 || m == 0) return std::vector<uint8_t>(m, 1);
  KP_CHECK(rows.size() == n * m && pvalue.size() >= m, "super prune arguments");
  check_sizes(n, m);
  // Rows centred in place (sample-major, as given) and their spreads, sums
  // in sample order.
  std::vector<double> mean(m, 0.0), ss(m, 0.0);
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
  return prune_centred(rows, n, m, ss, pvalue, thr);
}

std::vector<uint8_t> farmcpu_super_prune_packed(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                                std::span<const uint64_t> rows, const uint64_t* lookup,
                                                size_t lookup_len, const SampleSelection& samples,
                                                std::span<const bool> row_flip, std::span<const float> row_maf,
                                                std::span<const double> pvalue, double thr) {
  PackedRowRefs refs =
      farmcpu_packed_row_refs(packed, bytes_per_snp, rows, lookup, lookup_len, samples, row_flip, row_maf);
  const uint64_t n = samples.size(), m = rows.size();
  if (n == 0 || m == 0) return std::vector<uint8_t>(m, 1);
  KP_CHECK(pvalue.size() >= m && samples.byte_index.size() == n && samples.shift.size() == n,
           "super prune arguments");
  check_sizes(n, m);
  // The sums of the decoded rows in sample order give the means; each row's
  // four values less its mean are then its centred values, and the sums of
  // their squares in sample order the spreads: the numbers of
  // farmcpu_super_prune on the decoded rows.
  const std::vector<double> sum = row_sums(refs, samples, [](size_t, double v) { return v; });
  const double nd = static_cast<double>(n);
  for (uint64_t j = 0; j < m; ++j) {
    const double mean = sum[j] / nd;
    for (double& v : refs.table[j]) v = v - mean;
  }
  std::vector<double> ss(m, 0.0);
  std::unique_ptr<double[]> centred(new double[n * m]);
  farmcpu_decode_row_refs(refs, samples, centred.get(), ss.data());
  return prune_centred(std::span<const double>(centred.get(), n * m), n, m, ss, pvalue, thr);
}

std::vector<uint64_t> farmcpu_kept_row_indices(std::span<const uint64_t> candidate_rows,
                                               std::span<const uint8_t> flags) {
  std::vector<uint64_t> out;
  for (size_t j = 0; j < candidate_rows.size() && j < flags.size(); ++j)
    if (flags[j] == 1) out.push_back(candidate_rows[j]);
  return out;
}

}  // namespace kp::farmcpu
