// Packed-row decode kernels: 2-bit PLINK codes (sample k in bits 2(k%4) and
// 2(k%4)+1 of byte k/4; 00 hom first allele, 01 missing, 10 het, 11 hom
// second allele) turned into numbers through a four-entry value table per
// row. Every packed-matrix analysis decodes through these. Python-free, no
// allocation; AVX2 forms write bit-identical values to the portable ones.
//
// Preconditions are the caller's: a row, destination or index out of range
// is an internal error (kp::Panic) raised before any out-of-bounds access.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kp::bedmath {

// For each byte value its four codes in sample order. One per process.
using PackedByteCodeTable = std::array<std::array<uint8_t, 4>, 256>;
const PackedByteCodeTable& packed_byte_code_table();

// Values of the codes 0, 1, 2, 3.
using CodeValueTableF32 = std::array<float, 4>;
using CodeValueTableF64 = std::array<double, 4>;

// {flip ? 2 : 0, -9, 1, flip ? 0 : 2}: dosage of the second allele, or of the
// first for a flipped row; -9 marks a missing call.
CodeValueTableF32 raw_dosage_table_f32(bool flip);
CodeValueTableF64 raw_dosage_table_f64(bool flip);

// Process-wide switches and processor features, each read once.
bool cpu_has_avx2();
bool bed_decode_simd_enabled();  // KP_BED_DECODE_SIMD: on for 1/on/yes/true (default off)
bool bed_subset_simd_enabled();  // KP_BED_SUBSET_SIMD: off for 0/no/off/false (default on)

// dst[k] = table[code of sample k] for k < n. Needs ceil(n/4) row bytes and n
// destination values. n >= 128 uses the AVX2 form when KP_BED_DECODE_SIMD is
// on and the processor has AVX2.
void decode_packed_row_lut_f32(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF32& table, std::span<float> dst);
// Portable form only.
void decode_packed_row_lut_f64(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF64& table, std::span<double> dst);
// The 4 * full_bytes samples of the first full_bytes bytes. AVX2 processors only.
void decode_packed_row_lut_f32_avx2(const uint8_t* row, uint64_t full_bytes, const PackedByteCodeTable& byte_codes,
                                    const float* table, float* dst);
// The portable whole-byte loop (the reference of the AVX2 form).
void decode_packed_row_lut_f32_portable(const uint8_t* row, uint64_t full_bytes, const PackedByteCodeTable& byte_codes,
                                        const float* table, float* dst);

// Selected samples of a row in output order: byte index (sample / 4) and
// bit shift ((sample % 4) * 2).
struct PackedSampleSubset {
  std::vector<uint64_t> byte_index;
  std::vector<uint8_t> shift;
  size_t size() const { return byte_index.size(); }
};
PackedSampleSubset make_packed_sample_subset(std::span<const uint64_t> samples);

// dst[i] = table[code of selected sample i]. AVX2 processors only (groups of
// 8 with AVX2, the rest one at a time). Byte indices must lie in the row.
void decode_packed_subset_lut_f32(std::span<const uint8_t> row, const PackedSampleSubset& subset,
                                  const CodeValueTableF32& table, std::span<float> dst);
// The one-at-a-time form, any processor.
void decode_packed_subset_lut_f32_portable(std::span<const uint8_t> row, const PackedSampleSubset& subset,
                                           const CodeValueTableF32& table, std::span<float> dst);

// The relationship-matrix row: decodes all n samples into scratch (raw
// dosages, flipped as asked), picks the selected samples into out, and
// centres them on the observed mean (method 2 also scales by 1/sqrt(2p(1-p))
// when that variance exceeds eps, else 0); missing calls end as 0. Without
// observed calls the mean is fallback_mean. Returns (variance_term, sum_term):
// the float32-rounded sample variance over the selected count and
// count * mean.
struct GrmRowTerms {
  double variance_term = 0.0;
  double sum_term = 0.0;
};
GrmRowTerms decode_grm_row_centered(std::span<const uint8_t> row, uint64_t n, bool flip, float fallback_mean, float eps,
                                    int method, const PackedByteCodeTable& byte_codes, std::span<float> scratch,
                                    std::span<const uint64_t> selected, std::span<float> out);

// Shared inputs of one block of standardised rows.
struct StandardizedBlockContext {
  uint64_t first_position = 0;
  const std::vector<uint64_t>* row_list = nullptr;  // nullptr: position p is matrix row p
  const uint8_t* packed = nullptr;
  uint64_t packed_len = 0;
  uint64_t bytes_per_row = 0;
  std::span<const float> row_mean;    // by position
  std::span<const float> row_inv_sd;  // by position
  std::span<const bool> row_flip;     // by position
  bool whole_row = true;
  uint64_t n_samples = 0;
  const PackedByteCodeTable* byte_codes = nullptr;
  const PackedSampleSubset* subset = nullptr;  // present exactly when !whole_row
};
// Writes the standardised row of block position `position` into dst
// (n_samples values, or one per selected sample).
void decode_standardized_row_f32(const StandardizedBlockContext& ctx, uint64_t position, std::span<float> dst);

// Shared inputs of one block of raw float64 rows.
struct RawBlockContext {
  uint64_t first_position = 0;
  const uint8_t* packed = nullptr;
  uint64_t packed_len = 0;
  uint64_t bytes_per_row = 0;
  std::span<const bool> row_flip;   // by matrix row
  std::span<const float> row_maf;   // by matrix row
  uint64_t n_samples = 0;
  const PackedByteCodeTable* byte_codes = nullptr;
};
// Raw dosages of matrix row first_position + position, missing calls
// replaced by 2 * row_maf (no clamping).
void decode_raw_row_f64(const RawBlockContext& ctx, uint64_t position, std::span<double> dst);

}  // namespace kp::bedmath
