// The 2-bit decode family: packed PLINK rows turned into numbers. Sample k of
// a row sits in bits 2(k%4) (low) and 2(k%4)+1 (high) of byte k/4; its code
// is 0 (00, homozygous first allele), 1 (01, missing), 2 (10, heterozygous)
// or 3 (11, homozygous second allele). Each kernel looks the codes up in a
// four-entry value table built for the row (CodeValueTable) and writes or
// adds one value per sample, for the whole row or for selected samples.
// Every packed decode of the library goes through this family.
//
// Common contract, unless a kernel says otherwise: a row of n samples holds
// at least ceil(n/4) bytes, and the padding codes of its last byte are never
// decoded, whatever they hold; the caller owns the destination, which holds
// one value per decoded sample; nothing is allocated and no thread is
// started. The span forms check lengths and indices first: a violation is an
// internal error (kp::Panic) raised before any out-of-bounds access. The
// AVX2 forms only copy (or add) table entries in the portable order, so they
// write the portable forms' bits, NaN and -0.0 included. Python-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/selection.hpp"

namespace kp::bedmath {

// ---------------------------------------------------------------- bit planes

// The 32 even bits of x (the low bits of 32 two-bit codes), in order, as
// the low half of the result; x >> 1 gives the high bits the same way.
inline uint64_t even_bits(uint64_t x) {
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  return (x | (x >> 16)) & 0x00000000FFFFFFFFull;
}

// ---------------------------------------------------------------- tables

// For each byte value its four codes in sample order: b & 3, (b >> 2) & 3,
// (b >> 4) & 3, (b >> 6) & 3. The one byte-code table of the library.
using PackedByteCodeTable = std::array<std::array<uint8_t, 4>, 256>;
inline constexpr PackedByteCodeTable kPackedByteCodes = [] {
  PackedByteCodeTable c{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 4; ++k) c[b][k] = static_cast<uint8_t>((b >> (2 * k)) & 3u);
  return c;
}();
inline const PackedByteCodeTable& packed_byte_code_table() { return kPackedByteCodes; }

// The same codes widened to 32-bit lanes (sample 0 in lane 0), 16-byte
// aligned: one vector load per byte gives the permute control that picks a
// row's four table values.
using PackedByteCodeLanes = std::array<std::array<int32_t, 4>, 256>;
alignas(16) inline constexpr PackedByteCodeLanes kPackedByteCodeLanes = [] {
  PackedByteCodeLanes c{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned k = 0; k < 4; ++k) c[b][k] = kPackedByteCodes[b][k];
  return c;
}();

// Values of the codes 0, 1, 2, 3.
using CodeValueTableF32 = std::array<float, 4>;
using CodeValueTableF64 = std::array<double, 4>;

// {flip ? 2 : 0, missing, 1, flip ? 0 : 2}: the dosage of the second allele
// (of the first for a flipped row), a missing call taking `missing`.
constexpr CodeValueTableF32 dosage_table_f32(bool flip, float missing) {
  return {flip ? 2.0f : 0.0f, missing, 1.0f, flip ? 0.0f : 2.0f};
}
constexpr CodeValueTableF64 dosage_table_f64(bool flip, double missing) {
  return {flip ? 2.0 : 0.0, missing, 1.0, flip ? 0.0 : 2.0};
}
// The raw dosages: -9 marks a missing call (any negative value does).
constexpr CodeValueTableF32 raw_dosage_table_f32(bool flip) { return dosage_table_f32(flip, -9.0f); }
constexpr CodeValueTableF64 raw_dosage_table_f64(bool flip) { return dosage_table_f64(flip, -9.0); }
// Centred and scaled dosages, (dosage - mean) * scale in the table's type,
// and exactly 0 for a missing call.
constexpr CodeValueTableF32 centered_dosage_table_f32(bool flip, float mean, float scale) {
  return {((flip ? 2.0f : 0.0f) - mean) * scale, 0.0f, (1.0f - mean) * scale, ((flip ? 0.0f : 2.0f) - mean) * scale};
}
constexpr CodeValueTableF64 centered_dosage_table_f64(bool flip, double mean, double scale) {
  return {((flip ? 2.0 : 0.0) - mean) * scale, 0.0, (1.0 - mean) * scale, ((flip ? 0.0 : 2.0) - mean) * scale};
}

// ---------------------------------------------------------------- route choice

// The processor's AVX2 (kp::cpu::features), and the two decode switches,
// each read once per process: KP_BED_DECODE_SIMD (on for 1/on/yes/true,
// default off) lets whole-row float32 decodes of n >= 128 samples take the
// AVX2 form; KP_BED_SUBSET_SIMD (off for 0/no/off/false, default on) lets
// selections of at least 32 samples take it.
bool cpu_has_avx2();
bool bed_decode_simd_enabled();
bool bed_subset_simd_enabled();

// ---------------------------------------------------------------- one sample, one byte

// The code held in bits shift and shift + 1 of row[byte_index]: sample
// 4 * byte_index + shift / 2. For callers that keep the positions of a fixed
// selection. Unchecked, for inner loops.
inline unsigned packed_code_at(const uint8_t* row, uint64_t byte_index, unsigned shift) {
  return (row[byte_index] >> shift) & 3u;
}
// The code of sample k; reads row[k / 4] only. Unchecked, for inner loops.
inline unsigned packed_code(const uint8_t* row, uint64_t k) {
  return packed_code_at(row, k >> 2, static_cast<unsigned>((k & 3) << 1));
}

// The four samples of byte b: dst[0], dst[stride], dst[2 stride],
// dst[3 stride] = table[their codes]. Unchecked, for inner loops.
template <class T>
[[gnu::always_inline]] inline void decode_packed_byte(uint8_t b, const T* table, T* dst, size_t stride = 1) {
  const auto& c = kPackedByteCodes[b];
  dst[0] = table[c[0]];
  dst[stride] = table[c[1]];
  dst[2 * stride] = table[c[2]];
  dst[3 * stride] = table[c[3]];
}

// ---------------------------------------------------------------- whole rows

// dst[k] = table[code of sample k] for k < n. n >= 128 takes the AVX2 form
// when KP_BED_DECODE_SIMD is on and the processor has AVX2.
void decode_packed_row_lut_f32(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF32& table, std::span<float> dst);
// The same in float64; portable form only.
void decode_packed_row_lut_f64(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF64& table, std::span<double> dst);
// The 4 * full_bytes samples of the first full_bytes bytes (no tail).
// Unchecked. AVX2 processors only.
void decode_packed_row_lut_f32_avx2(const uint8_t* row, uint64_t full_bytes, const PackedByteCodeTable& byte_codes,
                                    const float* table, float* dst);
// The portable whole-byte loop, the reference of the AVX2 form. Unchecked.
void decode_packed_row_lut_f32_portable(const uint8_t* row, uint64_t full_bytes, const PackedByteCodeTable& byte_codes,
                                        const float* table, float* dst);

// The four values of every byte value under one value table (4 KiB), for
// callers that decode many rows with the same table.
struct ByteQuadTableF32 {
  alignas(16) float v[256][4];
};
ByteQuadTableF32 byte_quad_table_f32(const CodeValueTableF32& table);
// dst[k] = table[code of sample k] for k < n, one 16-byte copy per whole
// byte; the values of decode_packed_row_lut_f32 with the quads' table.
void decode_packed_row_quads_f32(std::span<const uint8_t> row, uint64_t n, const ByteQuadTableF32& quads,
                                 std::span<float> dst);

// acc[k] += table[code of sample k] for k < acc.size(): one float32 add per
// value. The row holds ceil(acc.size()/4) bytes. allow_avx2 = false forces
// the portable form (tests compare the two).
void accumulate_packed_row_lut_f32(std::span<const uint8_t> row, const CodeValueTableF32& table, std::span<float> acc,
                                   bool allow_avx2 = true);

// ---------------------------------------------------------------- selected samples

// dst[i] = table[code of selected sample i] for every selected sample. The
// row holds ceil(sel.n_source/4) bytes; every index of a selection is below
// its n_source (make_sample_selection). The AVX2 form (AVX2 processors only)
// decodes groups of 8 at once and the rest one at a time.
void decode_packed_subset_lut_f32(std::span<const uint8_t> row, const SampleSelection& sel,
                                  const CodeValueTableF32& table, std::span<float> dst);
void decode_packed_subset_lut_f32_portable(std::span<const uint8_t> row, const SampleSelection& sel,
                                           const CodeValueTableF32& table, std::span<float> dst);
// The same in float64; portable form only.
void decode_packed_subset_lut_f64(std::span<const uint8_t> row, const SampleSelection& sel,
                                  const CodeValueTableF64& table, std::span<double> dst);

// The selection's values of a row of sel.n_source samples: a whole selection
// decodes the row (decode_packed_row_lut_f32), others go through the subset
// forms (AVX2 for at least 32 samples when KP_BED_SUBSET_SIMD is on and the
// processor has AVX2). Values do not depend on the route.
void decode_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel,
                             const CodeValueTableF32& table, std::span<float> dst);

// acc[i] += table[code of selected sample first + i] for i < acc.size(), one
// float32 add per value, in position order; a whole selection starting at a
// multiple of 4 adds whole bytes. The row holds ceil(sel.n_source/4) bytes.
// allow_avx2 = false forces the portable forms.
void accumulate_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel, size_t first,
                                 const CodeValueTableF32& table, std::span<float> acc, bool allow_avx2 = true);

// sum_i table[code of selected sample i] * u[i] in float32, summed in four
// lanes (position i in lane i % 4, each lane in position order) for the
// positions below 4 * floor(size / 4), the lanes added as (l0 + l1) +
// (l2 + l3), then the remaining positions in order: the value of decoding the
// row and taking that four-lane dot product with u, without the decoded row.
// u holds one value per selected sample. Portable form only.
float dot_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel, const CodeValueTableF32& table,
                           std::span<const float> u);

// ---------------------------------------------------------------- purpose-built rows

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
  const SampleSelection* selection = nullptr;  // present exactly when !whole_row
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
  const SampleSelection* selection = nullptr;  // nullptr: every sample, in order
};
// Raw dosages of matrix row first_position + position (n_samples values, or
// one per selected sample in selection order), missing calls replaced by
// 2 * row_maf (no clamping).
void decode_raw_row_f64(const RawBlockContext& ctx, uint64_t position, std::span<double> dst);

}  // namespace kp::bedmath
