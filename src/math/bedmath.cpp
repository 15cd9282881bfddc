// Portable packed-row decode kernels, the decode switches and the dispatch
// to the AVX2 forms (bedmath_avx2.cpp).
#include "math/bedmath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/values.hpp"
#include "core/common.hpp"
#include "core/cpu.hpp"

namespace kp::bedmath {

namespace {

uint64_t row_bytes_for(uint64_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0); }

bool word_in(const std::optional<std::string>& v, std::initializer_list<const char*> words) {
  if (!v) return false;
  for (const char* w : words)
    if (*v == w) return true;
  return false;
}

}  // namespace

const PackedByteCodeTable& packed_byte_code_table() {
  static const PackedByteCodeTable t = [] {
    PackedByteCodeTable c{};
    for (unsigned b = 0; b < 256; ++b)
      for (unsigned k = 0; k < 4; ++k) c[b][k] = static_cast<uint8_t>((b >> (2 * k)) & 3u);
    return c;
  }();
  return t;
}

CodeValueTableF32 raw_dosage_table_f32(bool flip) { return {flip ? 2.0f : 0.0f, -9.0f, 1.0f, flip ? 0.0f : 2.0f}; }
CodeValueTableF64 raw_dosage_table_f64(bool flip) { return {flip ? 2.0 : 0.0, -9.0, 1.0, flip ? 0.0 : 2.0}; }

// The decode kernels' level: 0 portable, 1 AVX2 (the same values).
static cpu::FamilyLevel g_decode_level("bed_decode", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);
bool cpu_has_avx2() { return g_decode_level.get() >= 1; }

bool bed_decode_simd_enabled() {
  static const bool on = word_in(env_lowercase_value("KP_BED_DECODE_SIMD"), {"1", "on", "yes", "true"});
  return on;
}

bool bed_subset_simd_enabled() {
  static const bool on = !word_in(env_lowercase_value("KP_BED_SUBSET_SIMD"), {"0", "no", "off", "false"});
  return on;
}

// ---------------------------------------------------------------- whole rows

void decode_packed_row_lut_f32_portable(const uint8_t* row, uint64_t full_bytes, const PackedByteCodeTable& byte_codes,
                                        const float* table, float* dst) {
  for (uint64_t j = 0; j < full_bytes; ++j) {
    const auto& c = byte_codes[row[j]];
    float* d = dst + 4 * j;
    d[0] = table[c[0]];
    d[1] = table[c[1]];
    d[2] = table[c[2]];
    d[3] = table[c[3]];
  }
}

void decode_packed_row_lut_f32(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF32& table, std::span<float> dst) {
  KP_CHECK(row.size() >= row_bytes_for(n), "packed row shorter than its samples");
  KP_CHECK(dst.size() >= n, "decode destination shorter than the sample count");
  const uint64_t full = n / 4, rem = n % 4;
  if (n >= 128 && bed_decode_simd_enabled() && cpu_has_avx2()) {
    decode_packed_row_lut_f32_avx2(row.data(), full, byte_codes, table.data(), dst.data());
  } else {
    decode_packed_row_lut_f32_portable(row.data(), full, byte_codes, table.data(), dst.data());
  }
  if (rem) {
    const auto& c = byte_codes[row[full]];
    for (uint64_t k = 0; k < rem; ++k) dst[4 * full + k] = table[c[k]];
  }
}

void decode_packed_row_lut_f64(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF64& table, std::span<double> dst) {
  KP_CHECK(row.size() >= row_bytes_for(n), "packed row shorter than its samples");
  KP_CHECK(dst.size() >= n, "decode destination shorter than the sample count");
  const uint64_t full = n / 4, rem = n % 4;
  for (uint64_t j = 0; j < full; ++j) {
    const auto& c = byte_codes[row[j]];
    double* d = dst.data() + 4 * j;
    d[0] = table[c[0]];
    d[1] = table[c[1]];
    d[2] = table[c[2]];
    d[3] = table[c[3]];
  }
  if (rem) {
    const auto& c = byte_codes[row[full]];
    for (uint64_t k = 0; k < rem; ++k) dst[4 * full + k] = table[c[k]];
  }
}

// ---------------------------------------------------------------- subsets

PackedSampleSubset make_packed_sample_subset(std::span<const uint64_t> samples) {
  PackedSampleSubset s;
  s.byte_index.resize(samples.size());
  s.shift.resize(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    s.byte_index[i] = samples[i] / 4;
    s.shift[i] = static_cast<uint8_t>((samples[i] % 4) * 2);
  }
  return s;
}

namespace {

void check_subset(std::span<const uint8_t> row, const PackedSampleSubset& subset, size_t dst_size) {
  KP_CHECK(subset.shift.size() == subset.byte_index.size(), "sample subset lists differ in length");
  KP_CHECK(dst_size >= subset.size(), "decode destination shorter than the sample subset");
  for (uint64_t b : subset.byte_index) KP_CHECK(b < row.size(), "sample subset byte index outside the row");
}

void subset_one_at_a_time(const uint8_t* row, const PackedSampleSubset& s, size_t from, const float* table,
                          float* dst) {
  for (size_t i = from; i < s.size(); ++i) dst[i] = table[(row[s.byte_index[i]] >> (s.shift[i] & 7)) & 3];
}

}  // namespace

void decode_packed_subset_lut_f32_avx2_groups(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift,
                                              size_t groups, const float* table, float* dst);

void decode_packed_subset_lut_f32(std::span<const uint8_t> row, const PackedSampleSubset& subset,
                                  const CodeValueTableF32& table, std::span<float> dst) {
  check_subset(row, subset, dst.size());
  KP_CHECK(cpu_has_avx2(), "AVX2 subset decode on a processor without AVX2");
  size_t groups = subset.size() > 7 ? subset.size() / 8 : 0;
  decode_packed_subset_lut_f32_avx2_groups(row.data(), subset.byte_index.data(), subset.shift.data(), groups,
                                           table.data(), dst.data());
  subset_one_at_a_time(row.data(), subset, groups * 8, table.data(), dst.data());
}

void decode_packed_subset_lut_f32_portable(std::span<const uint8_t> row, const PackedSampleSubset& subset,
                                           const CodeValueTableF32& table, std::span<float> dst) {
  check_subset(row, subset, dst.size());
  subset_one_at_a_time(row.data(), subset, 0, table.data(), dst.data());
}

// ---------------------------------------------------------------- purpose-built rows

GrmRowTerms decode_grm_row_centered(std::span<const uint8_t> row, uint64_t n, bool flip, float fallback_mean, float eps,
                                    int method, const PackedByteCodeTable& byte_codes, std::span<float> scratch,
                                    std::span<const uint64_t> selected, std::span<float> out) {
  KP_CHECK(n <= scratch.size(), "GRM scratch shorter than the sample count");
  KP_CHECK(out.size() >= selected.size(), "GRM output shorter than the selection");
  decode_packed_row_lut_f32(row, n, byte_codes, raw_dosage_table_f32(flip), scratch);
  const size_t count = selected.size();
  uint64_t n_obs = 0;
  double sum = 0.0, sumsq = 0.0;
  for (size_t j = 0; j < count; ++j) {
    KP_CHECK(selected[j] < n, "selected sample outside the row");
    float v = scratch[selected[j]];
    out[j] = v;
    if (v >= 0.0f) {
      ++n_obs;
      double d = static_cast<double>(v);
      sum += d;
      sumsq += d * d;
    }
  }
  float mean32 = fallback_mean;
  float var2pq = 0.0f;
  double variance_term = 0.0;
  if (n_obs > 0) {
    double obs = static_cast<double>(n_obs);
    double mean = sum / obs;
    double p = std::clamp(mean / 2.0, 0.0, 1.0);
    double v2pq = std::max(2.0 * p * (1.0 - p), 0.0);
    double ss = std::max(sumsq - sum * sum / obs, 0.0);
    variance_term = static_cast<double>(static_cast<float>(std::max(ss / static_cast<double>(count), 0.0)));
    mean32 = static_cast<float>(mean);
    var2pq = static_cast<float>(v2pq);
  }
  float scale = 1.0f;
  if (method == 2) scale = var2pq > eps ? 1.0f / std::sqrt(var2pq) : 0.0f;
  for (size_t j = 0; j < count; ++j) {
    float x = out[j];
    out[j] = ((x < 0.0f ? mean32 : x) - mean32) * scale;
  }
  return {variance_term, static_cast<double>(count) * static_cast<double>(mean32)};
}

void decode_standardized_row_f32(const StandardizedBlockContext& ctx, uint64_t position, std::span<float> dst) {
  const uint64_t a = ctx.first_position + position;
  uint64_t r = a;
  if (ctx.row_list) {
    KP_CHECK(a < ctx.row_list->size(), "block position past the row list");
    r = (*ctx.row_list)[a];
  }
  KP_CHECK(ctx.bytes_per_row > 0 && r < ctx.packed_len / ctx.bytes_per_row, "packed row outside the buffer");
  KP_CHECK(a < ctx.row_mean.size() && a < ctx.row_inv_sd.size() && a < ctx.row_flip.size(),
           "block position past the row statistics");
  KP_CHECK(ctx.byte_codes != nullptr, "missing byte-code table");
  std::span<const uint8_t> row(ctx.packed + r * ctx.bytes_per_row, static_cast<size_t>(ctx.bytes_per_row));
  const float mean = ctx.row_mean[a], inv = ctx.row_inv_sd[a];
  const bool flip = ctx.row_flip[a];
  const CodeValueTableF32 table = {((flip ? 2.0f : 0.0f) - mean) * inv, 0.0f, (1.0f - mean) * inv,
                                   ((flip ? 0.0f : 2.0f) - mean) * inv};
  if (ctx.whole_row) {
    decode_packed_row_lut_f32(row, ctx.n_samples, *ctx.byte_codes, table, dst);
    return;
  }
  KP_CHECK(ctx.subset != nullptr, "subset decode without a sample subset");
  if (ctx.subset->size() >= 32 && bed_subset_simd_enabled() && cpu_has_avx2()) {
    decode_packed_subset_lut_f32(row, *ctx.subset, table, dst);
  } else {
    decode_packed_subset_lut_f32_portable(row, *ctx.subset, table, dst);
  }
}

void decode_raw_row_f64(const RawBlockContext& ctx, uint64_t position, std::span<double> dst) {
  const uint64_t c = ctx.first_position + position;
  KP_CHECK(ctx.bytes_per_row > 0 && c < ctx.packed_len / ctx.bytes_per_row, "packed row outside the buffer");
  KP_CHECK(c < ctx.row_flip.size() && c < ctx.row_maf.size(), "row past the row statistics");
  KP_CHECK(ctx.byte_codes != nullptr, "missing byte-code table");
  std::span<const uint8_t> row(ctx.packed + c * ctx.bytes_per_row, static_cast<size_t>(ctx.bytes_per_row));
  decode_packed_row_lut_f64(row, ctx.n_samples, *ctx.byte_codes, raw_dosage_table_f64(ctx.row_flip[c]), dst);
  const double fill = 2.0 * static_cast<double>(ctx.row_maf[c]);
  for (uint64_t k = 0; k < ctx.n_samples; ++k)
    if (dst[k] < 0.0) dst[k] = fill;
}

}  // namespace kp::bedmath
