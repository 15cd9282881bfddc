// Genotype code counts of packed rows: the portable counter and the choice
// between it and the AVX2 counters (code_count_avx2.cpp).
#include <cstring>
#include <optional>
#include <string>

#include "io/gfreader/gfreader.hpp"
#include "core/common.hpp"
#include "core/cpu.hpp"

namespace kp::gf {

namespace {

constexpr uint64_t kLowBits = 0x5555555555555555ull;

// Counts the 32 codes of a word at once: lo holds each pair's low bit and hi its high bit at the
// same even position. For byte 0xE4 (codes 00, 01, 10, 11 from the low end) lo = 0x44 and hi =
// 0x50, giving one missing, one het and one 11; 00 codes are never counted.
[[gnu::always_inline]] inline void count_word(uint64_t w, BedCodeCounts& c) {
  uint64_t lo = w & kLowBits;
  uint64_t hi = (w >> 1) & kLowBits;
  c.n_missing += static_cast<uint64_t>(__builtin_popcountll(lo & ~hi));
  c.n_het += static_cast<uint64_t>(__builtin_popcountll(hi & ~lo));
  c.n_hom_alt += static_cast<uint64_t>(__builtin_popcountll(lo & hi));
}

[[gnu::always_inline]] inline void count_byte(uint8_t b, BedCodeCounts& c) {
  unsigned lo = b & 0x55u;
  unsigned hi = (b >> 1) & 0x55u;
  c.n_missing += static_cast<uint64_t>(__builtin_popcount(lo & ~hi & 0x55u));
  c.n_het += static_cast<uint64_t>(__builtin_popcount(hi & ~lo & 0x55u));
  c.n_hom_alt += static_cast<uint64_t>(__builtin_popcount(lo & hi));
}

// The AVX2 counter chosen by KELPRA_BED_AVX2_MODE, read once.
bool avx2_mode_baseline() {
  // Read once on first use; after lowercasing, "0", "base" or "baseline" select the plain AVX2
  // counter, and any other value or an unset variable leaves the default choice.
  static const bool baseline = [] {
    std::optional<std::string> v = env_lowercase_value("KELPRA_BED_AVX2_MODE");
    return v && (*v == "0" || *v == "base" || *v == "baseline");
  }();
  return baseline;
}

}  // namespace

namespace {

[[gnu::always_inline]] inline BedCodeCounts count_whole_bytes(const uint8_t* bytes, size_t len) {
  BedCodeCounts c;
  size_t words = len / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    // Byte order does not change the counts: no code spans two bytes and the masks are the same in
    // every byte.
    std::memcpy(&w, bytes + 8 * i, 8);  // little-endian host
    count_word(w, c);
  }
  for (size_t i = 8 * words; i < len; ++i) count_byte(bytes[i], c);
  return c;
}

}  // namespace

BedCodeCounts count_bed_row_codes_portable(const uint8_t* bytes, size_t len) { return count_whole_bytes(bytes, len); }

// Same body as the portable counter, compiled with the POPCNT target.
__attribute__((target("popcnt"))) BedCodeCounts count_bed_row_codes_popcnt(const uint8_t* bytes, size_t len) {
  return count_whole_bytes(bytes, len);
}

namespace {
// The counters' level: 0 portable, 1 AVX2, 2 AVX-512 with the vector
// population count. Every level gives the same counts.
cpu::FamilyLevel g_level(
    "code_count",
    [](const cpu::Features& f) { return f.avx512f && f.avx512bw && f.avx512vpopcntdq ? 2 : f.avx2 ? 1 : 0; }, 2);
}  // namespace

bool cpu_has_avx512_popcount() { return g_level.supported() >= 2; }

BedCodeCounts count_bed_row_codes(std::span<const uint8_t> row, uint64_t n_samples) {
  // For 10 samples full = 2 whole bytes and rem = 2 codes in a third byte.
  const uint64_t full = n_samples / 4, rem = n_samples % 4;
  KP_CHECK(row.size() >= full + (rem ? 1 : 0), "packed row shorter than its samples");
  BedCodeCounts c;
  const int level = g_level.get();
  if (level < 1) {
    c = count_bed_row_codes_portable(row.data(), full);
  } else if (n_samples < 256) {
    c = count_bed_row_codes_popcnt(row.data(), full);
  } else if (avx2_mode_baseline()) {
    c = count_bed_row_codes_avx2(row.data(), full);
  } else if (level >= 2) {
    c = count_bed_row_codes_avx512(row.data(), full);
  } else {
    c = count_bed_row_codes_avx2_unrolled(row.data(), full);
  }
  // Keeps only the low 2 * rem bits of the partial byte, so padding pairs are not counted; for rem
  // = 2 the mask is 0x0F.
  if (rem) count_byte(static_cast<uint8_t>(row[full] & ~(0xFFu << (2 * rem))), c);
  return c;
}

}  // namespace kp::gf
