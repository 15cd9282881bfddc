// Portable forms of the 2-bit decode family, its switches and the dispatch
// to the AVX2 forms (bedmath_avx2.cpp).
#include "math/bedmath.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "core/values.hpp"

namespace kp::bedmath {

// The AVX2 loops (bedmath_avx2.cpp). Each returns how many bytes or selected
// samples it handled; the caller finishes the rest with the portable loops.
uint64_t add_row_bytes_avx2(const uint8_t* row, uint64_t full_bytes, const float* table, float* acc);
// Both subset forms work in whole groups of 8 selected samples and return a multiple of 8: with
// count 13 they return 8, and the portable loop then finishes positions 8 to 12.
size_t decode_subset_groups_avx2(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t count,
                                 const float* table, float* dst);
size_t add_subset_groups_avx2(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t count,
                              const float* table, float* acc);

namespace {

// Rounds n/4 up without forming n + 3: n = 10 gives 2 + 1 = 3 bytes, n = 8 gives 2, and n = 0
// gives 0.
uint64_t row_bytes_for(uint64_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0); }

// The row may be longer than ceil(n/4) bytes and dst longer than n; only the lower bounds are
// enforced, before any read or write.
void check_row(std::span<const uint8_t> row, uint64_t n, size_t dst_size) {
  KP_CHECK(row.size() >= row_bytes_for(n), "packed row shorter than its samples");
  KP_CHECK(dst_size >= n, "decode destination shorter than the sample count");
}

// Whole bytes [0, full) of a row, written (Add false) or added.
template <bool Add, class T>
void row_bytes_portable(const uint8_t* row, uint64_t full, const PackedByteCodeTable& codes, const T* table, T* dst) {
  // Byte j fills dst[4j] to dst[4j+3], so dst must hold 4 * full values; callers pass full = n /
  // 4, which stays within n.
  for (uint64_t j = 0; j < full; ++j) {
    // The four codes of byte 0xE4 are 0, 1, 2, 3 (b & 3 first), so d[k] takes table[k] for that
    // byte.
    const auto& c = codes[row[j]];
    T* d = dst + 4 * j;
    if constexpr (Add) {
      d[0] += table[c[0]];
      d[1] += table[c[1]];
      d[2] += table[c[2]];
      d[3] += table[c[3]];
    } else {
      d[0] = table[c[0]];
      d[1] = table[c[1]];
      d[2] = table[c[2]];
      d[3] = table[c[3]];
    }
  }
}

// The first n % 4 samples of byte `full`, the tail of a row of n samples.
template <bool Add, class T>
void row_tail(const uint8_t* row, uint64_t n, const PackedByteCodeTable& codes, const T* table, T* dst) {
  // With n = 10, full = 2 and rem = 2: row[2] is read, and dst[8] and dst[9] take codes c[0] and
  // c[1]; the padding codes c[2] and c[3] are never looked at.
  const uint64_t full = n / 4, rem = n % 4;
  // When n is a multiple of 4 there is no partial byte, and row[full] could lie past the ceil(n/4)
  // bytes, so it is not read.
  if (!rem) return;
  const auto& c = codes[row[full]];
  for (uint64_t k = 0; k < rem; ++k) {
    if constexpr (Add)
      dst[4 * full + k] += table[c[k]];
    else
      dst[4 * full + k] = table[c[k]];
  }
}

// Selected positions [from, count) by their row places, one at a time.
template <bool Add, class T>
void subset_portable(const uint8_t* row, const uint64_t* byte_index, const uint8_t* shift, size_t from, size_t count,
                     const T* table, T* dst) {
  // Starting at `from` lets the AVX2 group loop handle [0, from) first. dst is indexed by
  // selection position, not by sample number.
  for (size_t i = from; i < count; ++i) {
    // Masking the shift with 7 matches the AVX2 form's mask, so both routes read the same two bits
    // for the same stored shift.
    const T v = table[packed_code_at(row, byte_index[i], shift[i] & 7u)];
    if constexpr (Add)
      dst[i] += v;
    else
      dst[i] = v;
  }
}

// The row holds every selected sample: each index is below n_source
// (make_sample_selection), so a row of n_source samples does.
void check_selection(std::span<const uint8_t> row, const SampleSelection& sel, size_t dst_size) {
  KP_CHECK(dst_size >= sel.size(), "decode destination shorter than the selection");
  // Every selection form reads byte_index[i] and shift[i] for each position, so both arrays must
  // have one entry per selected sample.
  KP_CHECK(sel.byte_index.size() == sel.size() && sel.shift.size() == sel.size(), "selection without row places");
  KP_CHECK(row.size() >= row_bytes_for(sel.n_source), "packed row shorter than its samples");
}

// Below 32 selected samples, or with the switch off or no AVX2, callers take the portable subset
// form; the values are the same either way.
bool subset_simd(size_t count) { return count >= 32 && bed_subset_simd_enabled() && cpu_has_avx2(); }

// Whole rows from this many samples take the value-quad form of the row dot
// (its table costs 256 quads per row).
constexpr size_t kDotQuadMin = 512;

}  // namespace

// ---------------------------------------------------------------- route choice

// The decode kernels' level: 0 portable, 1 AVX2 (the same values).
static cpu::FamilyLevel g_decode_level("bed_decode", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);
// True when the bed_decode family reports level 1 or more; its feature test gives 1 exactly when
// the processor has AVX2.
bool cpu_has_avx2() { return g_decode_level.get() >= 1; }

bool bed_decode_simd_enabled() {
  // A function-local static is initialised once, so a later change to the environment variable has
  // no effect; env_on leaves it off unless set.
  static const bool on = env_on("KP_BED_DECODE_SIMD", SwitchWords::Plain);
  return on;
}

bool bed_subset_simd_enabled() {
  // env_not_off leaves this switch on unless it is explicitly turned off.
  static const bool on = env_not_off("KP_BED_SUBSET_SIMD", SwitchWords::Plain);
  return on;
}

// ---------------------------------------------------------------- whole rows

void decode_packed_row_lut_f32_portable(const uint8_t* row, uint64_t full_bytes, const PackedByteCodeTable& byte_codes,
                                        const float* table, float* dst) {
  row_bytes_portable<false>(row, full_bytes, byte_codes, table, dst);
}

void decode_packed_row_lut_f32(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF32& table, std::span<float> dst) {
  check_row(row, n, dst.size());
  // The AVX2 form covers only the n / 4 whole bytes; the partial byte goes through row_tail below
  // on both routes.
  if (n >= 128 && bed_decode_simd_enabled() && cpu_has_avx2())
    decode_packed_row_lut_f32_avx2(row.data(), n / 4, byte_codes, table.data(), dst.data());
  else
    row_bytes_portable<false>(row.data(), n / 4, byte_codes, table.data(), dst.data());
  row_tail<false>(row.data(), n, byte_codes, table.data(), dst.data());
}

void decode_packed_row_lut_f64(std::span<const uint8_t> row, uint64_t n, const PackedByteCodeTable& byte_codes,
                               const CodeValueTableF64& table, std::span<double> dst) {
  check_row(row, n, dst.size());
  // Same whole-byte-then-tail split as the float32 form, but without an AVX2 route.
  row_bytes_portable<false>(row.data(), n / 4, byte_codes, table.data(), dst.data());
  row_tail<false>(row.data(), n, byte_codes, table.data(), dst.data());
}

ByteQuadTableF32 byte_quad_table_f32(const CodeValueTableF32& table) {
  ByteQuadTableF32 q{};
  // Each byte value gets its four decoded values in sample order; q{} zero-fills the struct before
  // the loop overwrites every entry.
  for (unsigned b = 0; b < 256; ++b) decode_packed_byte(static_cast<uint8_t>(b), table.data(), q.v[b]);
  return q;
}

void decode_packed_row_quads_f32(std::span<const uint8_t> row, uint64_t n, const ByteQuadTableF32& quads,
                                 std::span<float> dst) {
  check_row(row, n, dst.size());
  const uint64_t full = n / 4;
  // One 16-byte copy per byte replaces four table lookups.
  for (uint64_t j = 0; j < full; ++j) std::memcpy(dst.data() + 4 * j, quads.v[row[j]], sizeof(quads.v[0]));
  // Runs only when n % 4 != 0, so row[full] lies within ceil(n/4) bytes; for n = 10, dst[8] and
  // dst[9] take entries 0 and 1 of row[2]'s quad.
  for (uint64_t k = 4 * full; k < n; ++k) dst[k] = quads.v[row[full]][k % 4];
}

void accumulate_packed_row_lut_f32(std::span<const uint8_t> row, const CodeValueTableF32& table, std::span<float> acc,
                                   bool allow_avx2) {
  const uint64_t n = acc.size();
  // acc is both the sample count and the destination, so only the row length is really checked
  // here.
  check_row(row, n, n);
  const uint64_t full = n / 4;
  // The AVX2 add returns every whole byte except a last odd one: with full = 5 it handles bytes 0
  // to 3 and returns 4, and the portable loop adds byte 4.
  const uint64_t done =
      allow_avx2 && cpu_has_avx2() ? add_row_bytes_avx2(row.data(), full, table.data(), acc.data()) : 0;
  // Offsets of done bytes and 4 * done values resume exactly where the AVX2 loop stopped.
  row_bytes_portable<true>(row.data() + done, full - done, kPackedByteCodes, table.data(), acc.data() + 4 * done);
  row_tail<true>(row.data(), n, kPackedByteCodes, table.data(), acc.data());
}

// ---------------------------------------------------------------- selected samples

void decode_packed_subset_lut_f32(std::span<const uint8_t> row, const SampleSelection& sel,
                                  const CodeValueTableF32& table, std::span<float> dst) {
  check_selection(row, sel, dst.size());
  // This form raises an internal error on processors without AVX2; the dispatchers call it only
  // after subset_simd or an equivalent test.
  KP_CHECK(cpu_has_avx2(), "AVX2 subset decode on a processor without AVX2");
  const size_t done = decode_subset_groups_avx2(row.data(), sel.byte_index.data(), sel.shift.data(), sel.size(),
                                                table.data(), dst.data());
  subset_portable<false>(row.data(), sel.byte_index.data(), sel.shift.data(), done, sel.size(), table.data(),
                         dst.data());
}

void decode_packed_subset_lut_f32_portable(std::span<const uint8_t> row, const SampleSelection& sel,
                                           const CodeValueTableF32& table, std::span<float> dst) {
  check_selection(row, sel, dst.size());
  subset_portable<false>(row.data(), sel.byte_index.data(), sel.shift.data(), 0, sel.size(), table.data(),
                         dst.data());
}

void decode_packed_subset_lut_f64(std::span<const uint8_t> row, const SampleSelection& sel,
                                  const CodeValueTableF64& table, std::span<double> dst) {
  check_selection(row, sel, dst.size());
  subset_portable<false>(row.data(), sel.byte_index.data(), sel.shift.data(), 0, sel.size(), table.data(),
                         dst.data());
}

void decode_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel,
                             const CodeValueTableF32& table, std::span<float> dst) {
  // A whole selection decodes all sel.n_source samples by sample number, so dst must hold n_source
  // values.
  if (sel.whole)
    decode_packed_row_lut_f32(row, sel.n_source, kPackedByteCodes, table, dst);
  else if (subset_simd(sel.size()))
    decode_packed_subset_lut_f32(row, sel, table, dst);
  else
    decode_packed_subset_lut_f32_portable(row, sel, table, dst);
}

void accumulate_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel, size_t first,
                                 const CodeValueTableF32& table, std::span<float> acc, bool allow_avx2) {
  const size_t n = acc.size();
  // first <= size is tested first, so size - first cannot wrap; the second test then keeps first +
  // acc.size() within the selection without risking overflow.
  KP_CHECK(first <= sel.size() && n <= sel.size() - first, "accumulation range past the selection");
  // Passing sel.size() as the destination length makes that check trivial; the range of acc was
  // already checked on the line above.
  check_selection(row, sel, sel.size());
  // In a whole selection, position first is sample first, so first = 8 starts at byte 2. first = 6
  // starts mid-byte and takes the per-position path instead.
  if (sel.whole && first % 4 == 0) {
    accumulate_packed_row_lut_f32(row.subspan(first / 4), table, acc, allow_avx2);
    return;
  }
  // Shifting both arrays by first makes acc[i] correspond to selected position first + i.
  const uint64_t* bi = sel.byte_index.data() + first;
  const uint8_t* sh = sel.shift.data() + first;
  const size_t done =
      allow_avx2 && cpu_has_avx2() ? add_subset_groups_avx2(row.data(), bi, sh, n, table.data(), acc.data()) : 0;
  subset_portable<true>(row.data(), bi, sh, done, n, table.data(), acc.data());
}

float dot_selected_row_f32(std::span<const uint8_t> row, const SampleSelection& sel, const CodeValueTableF32& table,
                           std::span<const float> u) {
  const size_t n = sel.size();
  KP_CHECK(u.size() >= n, "dot vector shorter than the selection");
  check_selection(row, sel, n);
  // The four lanes as one vector: per group of four positions their table
  // values times their u values, then one add; lane l takes the same
  // multiplies and adds, in the same order, as a scalar lane would.
  typedef float v4f __attribute__((vector_size(16)));
  const float* t = table.data();
  const size_t full = n / 4;
  v4f acc = {0.0f, 0.0f, 0.0f, 0.0f};
  // The 256-quad table is rebuilt on every call, so it is used only for whole selections long
  // enough, at least 512 samples, to repay the cost; there, positions 4b to 4b+3 are exactly byte
  // b.
  if (sel.whole && n >= kDotQuadMin) {
    // Whole bytes through a 256-entry table of value quads built for the row.
    alignas(16) float quads[256][4];
    for (unsigned b = 0; b < 256; ++b) decode_packed_byte(static_cast<uint8_t>(b), t, quads[b]);
    for (size_t b = 0; b < full; ++b) {
      v4f z, v;
      std::memcpy(&z, quads[row[b]], sizeof z);
      std::memcpy(&v, u.data() + 4 * b, sizeof v);
      acc = acc + z * v;
    }
  } else {
    const uint64_t* bi = sel.byte_index.data();
    const uint8_t* sh = sel.shift.data();
    for (size_t b = 0; b < full; ++b) {
      const size_t i = 4 * b;
      // For the other selections, each of the four positions is read from its own byte and shift.
      const v4f z = {t[packed_code_at(row.data(), bi[i], sh[i])], t[packed_code_at(row.data(), bi[i + 1], sh[i + 1])],
                     t[packed_code_at(row.data(), bi[i + 2], sh[i + 2])],
                     t[packed_code_at(row.data(), bi[i + 3], sh[i + 3])]};
      v4f v;
      std::memcpy(&v, u.data() + i, sizeof v);
      acc = acc + z * v;
    }
  }
  // The lanes are combined in the (l0 + l1) + (l2 + l3) order the header promises.
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  // Leftover positions are added one by one after the lanes are combined: for n = 10 the lanes
  // cover positions 0 to 7, then positions 8 and 9 follow.
  for (size_t i = 4 * full; i < n; ++i) sum += t[packed_code_at(row.data(), sel.byte_index[i], sel.shift[i])] * u[i];
  return sum;
}

// ---------------------------------------------------------------- purpose-built rows

GrmRowTerms decode_grm_row_centered(std::span<const uint8_t> row, uint64_t n, bool flip, float fallback_mean, float eps,
                                    int method, const PackedByteCodeTable& byte_codes, std::span<float> scratch,
                                    std::span<const uint64_t> selected, std::span<float> out) {
  KP_CHECK(n <= scratch.size(), "GRM scratch shorter than the sample count");
  KP_CHECK(out.size() >= selected.size(), "GRM output shorter than the selection");
  // The raw table gives -9 for a missing call, so a negative value in scratch marks it missing.
  decode_packed_row_lut_f32(row, n, byte_codes, raw_dosage_table_f32(flip), scratch);
  const size_t count = selected.size();
  uint64_t n_obs = 0;
  double sum = 0.0, sumsq = 0.0;
  for (size_t j = 0; j < count; ++j) {
    KP_CHECK(selected[j] < n, "selected sample outside the row");
    float v = scratch[selected[j]];
    out[j] = v;
    // Only observed calls enter the count and the sums, which are kept in double.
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
    // The mean dosage over 2 gives the allele frequency, clamped to [0, 1]: observed values 0, 1,
    // 2 give mean 1, p = 0.5 and 2p(1-p) = 0.5.
    double p = std::clamp(mean / 2.0, 0.0, 1.0);
    double v2pq = std::max(2.0 * p * (1.0 - p), 0.0);
    // This is the sum of squared deviations, floored at 0 against rounding: for 0, 1, 2, sumsq = 5
    // and sum * sum / obs = 3, giving 2.
    double ss = std::max(sumsq - sum * sum / obs, 0.0);
    // The divisor is count, the selected positions, missing ones included: with one missing call
    // besides 0, 1, 2 this gives 2 / 4 = 0.5, rounded through float32.
    variance_term = static_cast<double>(static_cast<float>(std::max(ss / static_cast<double>(count), 0.0)));
    mean32 = static_cast<float>(mean);
    var2pq = static_cast<float>(v2pq);
  }
  float scale = 1.0f;
  // Any method other than 2 keeps a scale of 1; a variance at or below eps gives a scale of 0, so
  // every output becomes 0.
  if (method == 2) scale = var2pq > eps ? 1.0f / std::sqrt(var2pq) : 0.0f;
  for (size_t j = 0; j < count; ++j) {
    float x = out[j];
    // A missing call takes the mean and so centres to exactly 0. With mean 1 and scale
    // 1/sqrt(0.5), a dosage of 2 becomes about 1.414.
    out[j] = ((x < 0.0f ? mean32 : x) - mean32) * scale;
  }
  // Without observed calls, mean32 is still fallback_mean, so sum_term is count * fallback_mean
  // and variance_term stays 0.
  return {variance_term, static_cast<double>(count) * static_cast<double>(mean32)};
}

void decode_standardized_row_f32(const StandardizedBlockContext& ctx, uint64_t position, std::span<float> dst) {
  // a, the absolute block position, indexes the row statistics; r, the matrix row, locates the
  // packed bytes.
  const uint64_t a = ctx.first_position + position;
  uint64_t r = a;
  if (ctx.row_list) {
    KP_CHECK(a < ctx.row_list->size(), "block position past the row list");
    r = (*ctx.row_list)[a];
  }
  // The && checks bytes_per_row first, so the division cannot be by zero; r must name one of the
  // whole rows held in packed_len bytes.
  KP_CHECK(ctx.bytes_per_row > 0 && r < ctx.packed_len / ctx.bytes_per_row, "packed row outside the buffer");
  KP_CHECK(a < ctx.row_mean.size() && a < ctx.row_inv_sd.size() && a < ctx.row_flip.size(),
           "block position past the row statistics");
  KP_CHECK(ctx.byte_codes != nullptr, "missing byte-code table");
  std::span<const uint8_t> row(ctx.packed + r * ctx.bytes_per_row, static_cast<size_t>(ctx.bytes_per_row));
  // The table is built per row from that row's statistics and gives exactly 0 for missing calls.
  const CodeValueTableF32 table = centered_dosage_table_f32(ctx.row_flip[a], ctx.row_mean[a], ctx.row_inv_sd[a]);
  if (ctx.whole_row) {
    decode_packed_row_lut_f32(row, ctx.n_samples, *ctx.byte_codes, table, dst);
    return;
  }
  KP_CHECK(ctx.selection != nullptr, "subset decode without a sample selection");
  // Same route choice as decode_selected_row_f32 for a subset.
  if (subset_simd(ctx.selection->size()))
    decode_packed_subset_lut_f32(row, *ctx.selection, table, dst);
  else
    decode_packed_subset_lut_f32_portable(row, *ctx.selection, table, dst);
}

void decode_raw_row_f64(const RawBlockContext& ctx, uint64_t position, std::span<double> dst) {
  // There is no row list here: c is both the matrix row and the index into the statistics.
  const uint64_t c = ctx.first_position + position;
  KP_CHECK(ctx.bytes_per_row > 0 && c < ctx.packed_len / ctx.bytes_per_row, "packed row outside the buffer");
  KP_CHECK(c < ctx.row_flip.size() && c < ctx.row_maf.size(), "row past the row statistics");
  KP_CHECK(ctx.byte_codes != nullptr, "missing byte-code table");
  std::span<const uint8_t> row(ctx.packed + c * ctx.bytes_per_row, static_cast<size_t>(ctx.bytes_per_row));
  const CodeValueTableF64 table = raw_dosage_table_f64(ctx.row_flip[c]);
  uint64_t count = ctx.n_samples;
  // A missing selection or a whole one decodes n_samples samples in order; only a partial
  // selection writes one value per selected sample.
  if (ctx.selection && !ctx.selection->whole) {
    count = ctx.selection->size();
    decode_packed_subset_lut_f64(row, *ctx.selection, table, dst);
  } else {
    decode_packed_row_lut_f64(row, ctx.n_samples, *ctx.byte_codes, table, dst);
  }
  // Raw dosages mark missing calls with -9, so any negative value is replaced: with row_maf 0.1,
  // missing calls become 0.2.
  const double fill = 2.0 * static_cast<double>(ctx.row_maf[c]);
  for (uint64_t k = 0; k < count; ++k)
    if (dst[k] < 0.0) dst[k] = fill;
}

}  // namespace kp::bedmath
