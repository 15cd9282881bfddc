// Row matrices of chosen markers from the packed matrix or a dense one.
#include <algorithm>
#include <string>

#include "core/values.hpp"
#include "math/bedmath.hpp"
#include "math/farmcpu/farmcpu.hpp"

namespace kp::farmcpu {

// For each requested row j, checks its indices and records where its packed bytes start and which
// value table decodes them. No samples are read here.
PackedRowRefs farmcpu_packed_row_refs(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                      std::span<const uint64_t> rows, const uint64_t* lookup, size_t lookup_len,
                                      const SampleSelection& samples, std::span<const bool> row_flip,
                                      std::span<const float> row_maf) {
  // A zero width would divide by zero in the two steps that follow.
  if (bytes_per_snp == 0) fail(ErrKind::Runtime, "invalid bytes_per_snp=0 in packed decode");
  if (packed.size() % bytes_per_snp != 0)
    fail(ErrKind::Runtime, "packed length is not divisible by bytes_per_snp in packed decode");
  const uint64_t packed_rows = packed.size() / bytes_per_snp;
  const size_t k = rows.size();
  // Each packed byte holds four 2-bit sample codes, so a row of bytes_per_snp bytes covers at most
  // 4 * bytes_per_snp source samples. An empty selection skips the check.
  KP_CHECK(samples.size() == 0 || samples.n_source <= 4 * bytes_per_snp,
           "sample selection wider than the packed rows");
  PackedRowRefs refs;
  refs.row.resize(k);
  refs.table.resize(k);
  // Metadata index m must fit both row_flip and row_maf, so the bound is the shorter of the two.
  const size_t meta = std::min(row_flip.size(), row_maf.size());
  for (size_t j = 0; j < k; ++j) {
    const uint64_t m = rows[j];
    if (m >= meta)
      fail(ErrKind::Runtime, "row metadata index out of bounds in packed decode: idx=" + std::to_string(m) +
                                 ", row_flip=" + std::to_string(row_flip.size()) +
                                 ", row_maf=" + std::to_string(row_maf.size()));
    // Without a lookup, m is the packed row itself. With one, lookup maps it: rows[j]=5 and
    // lookup[5]=120 make row j start at byte 120 * bytes_per_snp.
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
    // refs keeps addresses into packed, so packed must stay alive and unmoved while refs is used.
    refs.row[j] = packed.data() + prow * bytes_per_snp;
    // The table turns each 2-bit code into a double, built from the row's flip flag and twice its
    // row_maf value.
    refs.table[j] = bedmath::dosage_table_f64(row_flip[m], 2.0 * static_cast<double>(row_maf[m]));
  }
  return refs;
}

namespace {

// The decode of farmcpu_decode_row_refs; with SQ, sq[j] also sums the
// squares of row j's values in sample order (from its value on entry).
template <bool SQ>
void decode_row_refs(const PackedRowRefs& refs, const SampleSelection& samples, double* out, double* sq) {
  // out is sample-major: n lines of k values, with sample s of row j at out[s*k + j].
  const size_t k = refs.row.size();
  const uint64_t n = samples.size();
  // The samples in blocks (all rows of a block of samples), so the writes
  // stay in cache.
  constexpr uint64_t kBlock = 256;  // samples per block, a multiple of 4
  // Block starts are multiples of 256, and so of 4. The whole-byte loop therefore always begins on
  // a byte boundary at row[s0/4].
  for (uint64_t s0 = 0; s0 < n; s0 += kBlock) {
    const uint64_t s1 = std::min(n, s0 + kBlock);
    for (size_t j = 0; j < k; ++j) {
      const uint8_t* row = refs.row[j];
      const double* table = refs.table[j].data();
      double* dst = out + j;
      if (samples.whole) {
        // With s0=256 and s1=262, full_end = 256 + 6/4*4 = 260. Samples 256..259 are decoded as
        // one byte, and 260 and 261 one at a time.
        const uint64_t full_end = s0 + (s1 - s0) / 4 * 4;
        // Writes four values, k apart, starting at dst + s*k.
        for (uint64_t s = s0; s < full_end; s += 4) bedmath::decode_packed_byte(row[s / 4], table, dst + s * k, k);
        for (uint64_t s = full_end; s < s1; ++s) dst[s * k] = table[bedmath::packed_code(row, s)];
      } else {
        const uint64_t* idx = samples.indices.data();
        // With a subset, idx[s] is the source position of selected sample s, so each code is
        // fetched on its own.
        for (uint64_t s = s0; s < s1; ++s) dst[s * k] = table[bedmath::packed_code(row, idx[s])];
      }
      // Blocks run in ascending order, so each sq[j] gathers its squares in sample order. sq is
      // added to, so the caller sets its starting values.
      if constexpr (SQ) {
        double acc = sq[j];
        for (uint64_t s = s0; s < s1; ++s) acc = acc + dst[s * k] * dst[s * k];
        sq[j] = acc;
      }
    }
  }
}

}  // namespace

// out must hold samples.size() * refs.row.size() doubles. A null sq skips the squares entirely.
void farmcpu_decode_row_refs(const PackedRowRefs& refs, const SampleSelection& samples, double* out, double* sq) {
  if (sq)
    decode_row_refs<true>(refs, samples, out, sq);
  else
    decode_row_refs<false>(refs, samples, out, nullptr);
}

std::vector<double> farmcpu_decode_packed_rows(std::span<const uint8_t> packed, uint64_t bytes_per_snp,
                                               std::span<const uint64_t> rows, const uint64_t* lookup,
                                               size_t lookup_len, const SampleSelection& samples,
                                               std::span<const bool> row_flip, std::span<const float> row_maf) {
  const PackedRowRefs refs =
      farmcpu_packed_row_refs(packed, bytes_per_snp, rows, lookup, lookup_len, samples, row_flip, row_maf);
  // Sized n * k, sample-major like the decode writes it.
  std::vector<double> out(samples.size() * rows.size());
  farmcpu_decode_row_refs(refs, samples, out.data());
  return out;
}

// g is read through two strides, row_stride between rows and col_stride between samples. Sample s
// of row rows[j] lands at out[s*k + j]. The strides are signed, so either may be negative.
std::vector<double> farmcpu_gather_dense_rows(const float* g, int64_t row_stride, int64_t col_stride, uint64_t n,
                                              std::span<const uint64_t> rows) {
  const size_t k = rows.size();
  std::vector<double> out(n * k);
  constexpr uint64_t kBlock = 256;  // samples per block: the writes stay in cache
  for (uint64_t s0 = 0; s0 < n; s0 += kBlock) {
    const uint64_t s1 = std::min(n, s0 + kBlock);
    for (size_t j = 0; j < k; ++j) {
      const float* r = g + static_cast<int64_t>(rows[j]) * row_stride;
      for (uint64_t s = s0; s < s1; ++s) out[s * k + j] = static_cast<double>(r[static_cast<int64_t>(s) * col_stride]);
    }
  }
  return out;
}

}  // namespace kp::farmcpu
