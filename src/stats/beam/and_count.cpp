// The AND-count kernel of the beam searches and their process-wide switches.
#include <string>

#include "core/common.hpp"
#include "math/bitwise.hpp"
#include "stats/beam/beam.hpp"

namespace kp::beam {

// AVX2 form (and_count_avx2.cpp): dest[i] = a[i] & row[i] for i < L (L a
// multiple of 4), adding the set bits of dest and of dest & ybits.
void and_count_avx2(uint64_t* dest, const uint64_t* a, const uint64_t* row, const uint64_t* ybits, size_t L,
                    uint64_t& count, uint64_t& count_y);

namespace {

// The portable form over L words; the POPCNT instruction when the processor
// has it.
#define KP_AND_COUNT_BODY                                    \
  for (size_t i = 0; i < L; ++i) {                           \
    const uint64_t w = a[i] & row[i];                        \
    dest[i] = w;                                             \
    count += static_cast<uint64_t>(__builtin_popcountll(w)); \
    count_y += static_cast<uint64_t>(__builtin_popcountll(w & ybits[i])); \
  }

// The same loop compiled for the popcnt target, so __builtin_popcountll can become the single
// instruction; it is reached only when the detected level allows it.
__attribute__((target("popcnt"))) void and_count_popcnt(uint64_t* dest, const uint64_t* a, const uint64_t* row,
                                                        const uint64_t* ybits, size_t L, uint64_t& count,
                                                        uint64_t& count_y) {
  KP_AND_COUNT_BODY
}
void and_count_portable(uint64_t* dest, const uint64_t* a, const uint64_t* row, const uint64_t* ybits, size_t L,
                        uint64_t& count, uint64_t& count_y) {
  KP_AND_COUNT_BODY
}
#undef KP_AND_COUNT_BODY

void and_count_scalar(uint64_t* dest, const uint64_t* a, const uint64_t* row, const uint64_t* ybits, size_t L,
                      uint64_t& count, uint64_t& count_y) {
  // The level is read once, on the first call, and cached; a level of at least 1 selects the
  // popcnt build.
  static const bool hw = math::bitwise_level().supported() >= 1;
  if (hw)
    and_count_popcnt(dest, a, row, ybits, L, count, count_y);
  else
    and_count_portable(dest, a, row, ybits, L, count, count_y);
}

bool have_avx2() {
  static const bool v = math::bitwise_level().supported() >= 2;
  return v;
}

}  // namespace

// Writes a & row into dest and returns the number of set bits and the number also set in ybits,
// over the first n_bits bits only.
std::pair<uint64_t, uint64_t> and_count_into(std::span<uint64_t> dest, std::span<const uint64_t> a,
                                             std::span<const uint64_t> row, std::span<const uint64_t> ybits,
                                             uint64_t n_bits, bool allow_simd) {
  // e.g. n_bits = 1100 gives full = 17 and tail = 12: 16 words go to AVX2, 1 word to the scalar
  // loop, and the last word is masked.
  const uint64_t full = n_bits / 64, tail = n_bits % 64;
  const uint64_t need = full + (tail != 0);
  KP_CHECK(dest.size() >= need && a.size() >= need && row.size() >= need && ybits.size() >= need,
           "and_count_with_y: slice shorter than n_bits");
  uint64_t count = 0, count_y = 0;
  size_t done = 0;
  // AVX2 takes only the largest multiple of 4 full words and only for at least 1024 bits; the
  // scalar loop finishes the rest, or takes every full word when L is 0 here.
  if (full > 0 && allow_simd && n_bits >= 1024 && have_avx2()) {
    done = static_cast<size_t>(full) & ~size_t{3};
    and_count_avx2(dest.data(), a.data(), row.data(), ybits.data(), done, count, count_y);
  }
  and_count_scalar(dest.data() + done, a.data() + done, row.data() + done, ybits.data() + done,
                   static_cast<size_t>(full) - done, count, count_y);
  if (tail > 0) {
    // Bits past n_bits in the last word are cleared, so they are neither stored nor counted.
    const uint64_t w = a[full] & row[full] & ((uint64_t{1} << tail) - 1);
    dest[full] = w;
    count += static_cast<uint64_t>(__builtin_popcountll(w));
    count_y += static_cast<uint64_t>(__builtin_popcountll(w & ybits[full]));
  }
  return {count, count_y};
}

std::pair<uint64_t, uint64_t> and_count_with_y(std::span<uint64_t> dest, std::span<const uint64_t> row,
                                               std::span<const uint64_t> ybits, uint64_t n_bits, bool allow_simd) {
  // The in-place form: dest is both the left operand and the output, so it ends as dest & row.
  return and_count_into(dest, dest, row, ybits, n_bits, allow_simd);
}

bool beam_force_scalar() {
  // Each switch is read from the environment once per process and cached.
  static const bool v = env_flag_true("KELPRA_BEAM_FORCE_SCALAR");
  return v;
}
bool beam_disable_bnb() {
  static const bool v = env_flag_true("KELPRA_BEAM_DISABLE_BNB");
  return v;
}
bool beam_force_bnb() {
  static const bool v = env_flag_true("KELPRA_BEAM_FORCE_BNB");
  return v;
}

}  // namespace kp::beam
