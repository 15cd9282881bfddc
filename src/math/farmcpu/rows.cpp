// Row matrices of chosen markers from the packed matrix or a dense one.
#include <string>

#include "core/values.hpp"
#include "math/bedmath.hpp"
#include "math/farmcpu/farmcpu.hpp"

namespace kp::farmcpu {

std::vector<double> farmcpu_decode_packed_rows(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                               std::span<const uint64_t> rows, const uint64_t* lookup,
                                               size_t lookup_len, const SampleSelection& samples,
                                               std::span<const bool> row_flip, std::span<const float> row_maf) {
  if (bytes_per_snp == 0) fail(ErrKind::Runtime, "invalid bytes_per_snp=0 in packed decode");
  if (packed.size() % bytes_per_snp != 0)
    fail(ErrKind::Runtime, "packed length is not divisible by bytes_per_snp in packed decode");
  const uint64_t packed_rows = packed.size() / bytes_per_snp;
  const size_t k = rows.size();
  const uint64_t n = samples.size();
  KP_CHECK(n == 0 || samples.n_source <= 4 * bytes_per_snp, "sample selection wider than the packed rows");
  std::vector<double> out(n * k);
  const size_t meta = std::min(row_flip.size(), row_maf.size());
  for (size_t j = 0; j < k; ++j) {
    const uint64_t m = rows[j];
    if (m >= meta)
      fail(ErrKind::Runtime, "row metadata index out of bounds in packed decode: idx=" + std::to_string(m) +
                                 ", row_flip=" + std::to_string(row_flip.size()) +
                                 ", row_maf=" + std::to_string(row_maf.size()));
    uint64_t prow = m;
    if (lookup) {
      if (m >= lookup_len)
        fail(ErrKind::Runtime, "packed row lookup index out of bounds in packed decode: idx=" + std::to_string(m) +
                                   ", lookup_len=" + std::to_string(lookup_len));
      prow = lookup[m];
    }
    if (prow >= packed_rows)
      fail(ErrKind::Runtime, "packed row index out of bounds in packed decode: idx=" + std::to_string(prow) +
                                 ", packed_rows=" + std::to_string(packed_rows));
    if (n == 0) continue;
    const bedmath::CodeValueTableF64 table =
        bedmath::dosage_table_f64(row_flip[m], 2.0 * static_cast<double>(row_maf[m]));
    const uint8_t* row = packed.data() + prow * bytes_per_snp;
    double* dst = out.data() + j;
    if (samples.whole) {
      const uint64_t full = n / 4;
      for (uint64_t b = 0; b < full; ++b) bedmath::decode_packed_byte(row[b], table.data(), dst + 4 * b * k, k);
      for (uint64_t s = 4 * full; s < n; ++s) dst[s * k] = table[bedmath::packed_code(row, s)];
    } else {
      const uint64_t* idx = samples.indices.data();
      for (uint64_t s = 0; s < n; ++s) dst[s * k] = table[bedmath::packed_code(row, idx[s])];
    }
  }
  return out;
}

std::vector<double> farmcpu_gather_dense_rows(const float* g, int64_t row_stride, int64_t col_stride, uint64_t n,
                                              std::span<const uint64_t> rows) {
  const size_t k = rows.size();
  std::vector<double> out(n * k);
  for (size_t j = 0; j < k; ++j) {
    const float* r = g + static_cast<int64_t>(rows[j]) * row_stride;
    for (uint64_t s = 0; s < n; ++s) out[s * k + j] = static_cast<double>(r[static_cast<int64_t>(s) * col_stride]);
  }
  return out;
}

}  // namespace kp::farmcpu
