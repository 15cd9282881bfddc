// One site reduced to its bit rows: from float dosages, or straight from a
// packed 2-bit PLINK row through its code counts and the bit kernel.
#include <cmath>
#include <cstring>

#include "core/cpu.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "stats/bramblet/bramblet.hpp"

namespace kp::bramblet {

namespace {

constexpr uint8_t kMissing = 3;  // the class of a missing value

// The class of a valid value: its nearest whole number (halves away from
// zero) cut to 0 .. 2.
inline uint8_t value_class(float v) {
  const float r = std::round(v);
  return r <= 0.0f ? 0 : r >= 2.0f ? 2 : 1;
}
inline bool valid(float v) { return std::isfinite(v) && v >= 0.0f; }

// The 4-bit tables (bit c: the output of class c, c = 3 missing) of a mode.
// Bin: class 2 -> 1, class 1 and missing -> majority, class 0 -> 0.
// Mbin: dominant (class 1 or 2), recessive (class 2), heterozygous (class 1).
inline void class_tables(BinMode mode, bool majority, uint8_t* t) {
  if (mode == BinMode::Bin) {
    t[0] = static_cast<uint8_t>(0b0100 | (majority ? 0b1010 : 0));
  } else {
    t[0] = 0b0110;
    t[1] = 0b0100;
    t[2] = 0b0010;
  }
}

// Bin mode's site rule: V valid values, H of class 1, c0 and c2 of classes 0
// and 2. False when the site is dropped; sets the majority.
inline bool bin_rule(uint64_t V, uint64_t H, uint64_t c0, uint64_t c2, float het, bool& majority) {
  if (V == 0) return false;
  if (static_cast<float>(H) / static_cast<float>(V) > het) return false;
  majority = c2 > c0;
  return true;
}

inline uint64_t even_bits(uint64_t x) {
  x &= 0x5555555555555555ull;
  x = (x | (x >> 1)) & 0x3333333333333333ull;
  x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  return (x | (x >> 16)) & 0x00000000FFFFFFFFull;
}

// Code masks of one table over a word of 32 codes (the low bit of each code
// position set where the code's table bit is set).
inline uint64_t table_mask(uint64_t lo, uint64_t hi, uint8_t t) {
  constexpr uint64_t E = 0x5555555555555555ull;
  const uint64_t m0 = (t & 1) ? ~lo & ~hi & E : 0, m1 = (t & 2) ? lo & ~hi : 0;
  const uint64_t m2 = (t & 4) ? ~lo & hi : 0, m3 = (t & 8) ? lo & hi : 0;
  return m0 | m1 | m2 | m3;
}

// Whole words of 32 samples: 8 code bytes in, 4 bit bytes out per table.
template <int K>
inline void words_to_bits(const uint8_t* codes, uint64_t words, const uint8_t* t, uint8_t* out, uint64_t stride) {
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t x;
    std::memcpy(&x, codes + 8 * w, 8);
    const uint64_t lo = x & 0x5555555555555555ull, hi = (x >> 1) & 0x5555555555555555ull;
    for (int k = 0; k < K; ++k) {
      const uint32_t b = static_cast<uint32_t>(even_bits(table_mask(lo, hi, t[k])));
      std::memcpy(out + k * stride + 4 * w, &b, 4);
    }
  }
}

template <int K>
void words_portable(const uint8_t* c, uint64_t w, const uint8_t* t, uint8_t* o, uint64_t s) {
  words_to_bits<K>(c, w, t, o, s);
}
template <int K>
__attribute__((target("avx2"))) void words_avx2(const uint8_t* c, uint64_t w, const uint8_t* t, uint8_t* o,
                                                uint64_t s) {
  words_to_bits<K>(c, w, t, o, s);
}

cpu::FamilyLevel g_level("rule_bits", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

}  // namespace

std::string_view row_suffix(BinMode m, uint64_t k) {
  if (m == BinMode::Bin) return "|BIN";
  return k == 0 ? "|DOM" : k == 1 ? "|REC" : "|HET";
}

void codes_to_bits(const uint8_t* codes, uint64_t n, std::span<const uint8_t> tables, uint8_t* out,
                   uint64_t stride) {
  const uint64_t words = n / 32;
  const uint8_t* t = tables.data();
  const bool vec = g_level.get() >= 1;
  if (tables.size() == 1) {
    (vec ? words_avx2<1> : words_portable<1>)(codes, words, t, out, stride);
  } else {
    KP_CHECK(tables.size() == 3, "codes_to_bits takes one or three tables");
    (vec ? words_avx2<3> : words_portable<3>)(codes, words, t, out, stride);
  }
  const uint64_t rest = n - 32 * words;
  if (rest == 0) return;
  // The last partial word: its code bytes zero-filled, its padding bits cut.
  uint64_t x = 0;
  std::memcpy(&x, codes + 8 * words, (rest + 3) / 4);
  const uint64_t lo = x & 0x5555555555555555ull, hi = (x >> 1) & 0x5555555555555555ull;
  const uint64_t keep = (uint64_t{1} << rest) - 1;
  for (size_t k = 0; k < tables.size(); ++k) {
    const uint32_t b = static_cast<uint32_t>(even_bits(table_mask(lo, hi, t[k])) & keep);
    std::memcpy(out + k * stride + 4 * words, &b, (rest + 7) / 8);
  }
}

bool encode_site_bin_rows(std::vector<float>& row, SiteRecord& site, const EncodeSettings& s,
                          std::vector<uint8_t>& out) {
  if (!gf::qc_filter_decoded_row(row, site.ref_allele, site.alt_allele, s.impute, false, s.maf, s.geno, s.het))
    return false;
  const uint64_t n = row.size();
  const uint64_t rb = n / 8 + (n % 8 != 0);
  uint64_t count[4] = {0, 0, 0, 0};
  for (float v : row) ++count[valid(v) ? value_class(v) : kMissing];
  bool majority = false;
  if (s.mode == BinMode::Bin &&
      !bin_rule(n - count[kMissing], count[1], count[0], count[2], s.het, majority))
    return false;
  uint8_t t[3];
  class_tables(s.mode, majority, t);
  const uint64_t k_rows = rows_per_site(s.mode);
  out.assign(k_rows * rb, 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t c = valid(row[i]) ? value_class(row[i]) : kMissing;
    for (uint64_t k = 0; k < k_rows; ++k)
      if ((t[k] >> c) & 1) out[k * rb + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return true;
}

bool encode_code_row(const uint8_t* codes, uint64_t n, const EncodeSettings& s, uint8_t* out, bool& flip) {
  const gf::BedCodeCounts cc = gf::count_bed_row_codes({codes, static_cast<size_t>((n + 3) / 4)}, n);
  const uint64_t obs = n - cc.n_missing;
  // The float filter's sum of a row of hard calls.
  const double sum = static_cast<double>(cc.n_het + 2 * cc.n_hom_alt);
  const gf::RowFilterDecision d = gf::qc_filter_row_counts(n, obs, 0, sum, false, s.maf, s.geno, s.het);
  flip = d.flip;
  if (!d.keep) return false;
  // Class of each code (00, 01, 10, 11) after the flip and the imputation.
  uint8_t cls[4] = {static_cast<uint8_t>(d.flip ? 2 : 0), kMissing, 1, static_cast<uint8_t>(d.flip ? 0 : 2)};
  if (s.impute) {
    if (obs == 0) {
      cls[1] = 0;
    } else {
      const double oriented = d.flip ? 2.0 * static_cast<double>(obs) - sum : sum;
      cls[1] = value_class(static_cast<float>(oriented / static_cast<double>(obs)));
    }
  }
  const uint64_t per_code[4] = {n - cc.n_missing - cc.n_het - cc.n_hom_alt, cc.n_missing, cc.n_het, cc.n_hom_alt};
  uint64_t count[4] = {0, 0, 0, 0};
  for (int c = 0; c < 4; ++c) count[cls[c]] += per_code[c];
  bool majority = false;
  if (s.mode == BinMode::Bin &&
      !bin_rule(n - count[kMissing], count[1], count[0], count[2], s.het, majority))
    return false;
  uint8_t ct[3], t[3];
  class_tables(s.mode, majority, ct);
  const uint64_t k_rows = rows_per_site(s.mode);
  for (uint64_t k = 0; k < k_rows; ++k) {
    t[k] = 0;
    for (int c = 0; c < 4; ++c) t[k] |= static_cast<uint8_t>(((ct[k] >> cls[c]) & 1) << c);
  }
  codes_to_bits(codes, n, {t, static_cast<size_t>(k_rows)}, out, n / 8 + (n % 8 != 0));
  return true;
}

}  // namespace kp::bramblet
