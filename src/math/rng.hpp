// The module's one random-number generator: a ChaCha12 keystream (64-bit block
// counter from 0, 64-bit stream number 0), 16 32-bit words per block used in
// order. A 64-bit seed becomes the 32-byte key through the PCG32 output
// sequence (state advanced before each of the eight words). Draws are written
// out here bit for bit; nothing goes through std:: distributions, whose output
// differs between libraries. One generator per thread: not thread-safe.
// Python-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kp::math {

using ChaChaKey = std::array<uint8_t, 32>;

// The key expanded from a 64-bit seed: eight PCG32 outputs
// (s <- s * 6364136223846793005 + 11634580027462260723, then the XSH-RR output
// of the new state), each stored little-endian.
ChaChaKey chacha_key_from_seed(uint64_t seed);

// Fills `key` from the operating system's entropy source. False with the
// source's error text in `error` when it fails.
bool os_entropy_key(ChaChaKey& key, std::string& error);

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(const ChaChaKey& key);
  static ChaCha12Rng from_seed(uint64_t seed) { return ChaCha12Rng(chacha_key_from_seed(seed)); }

  // The next 32-bit word of the keystream.
  uint32_t next_u32() {
    if (pos_ == 16) refill();
    return buf_[pos_++];
  }
  // The next two words, the first as the low half (across blocks too).
  uint64_t next_u64() {
    const uint64_t lo = next_u32();
    const uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  // One 32-bit word: (x >> 8) * 2^-24, single precision in [0, 1).
  float uniform_f32() { return static_cast<float>(next_u32() >> 8) * 0x1p-24f; }
  // One 64-bit word: (u >> 11) * 2^-53, in [0, 1).
  double uniform_f64() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }
  // One 64-bit word: the double in [1, 2) with fraction u >> 12, minus
  // (1 - 2^-53): a value in (0, 1).
  double open01_f64();
  // Two normal draws of standard deviation `sd` by Box-Muller in single
  // precision, from two 32-bit words u1 then u2 (uniform_f32 each):
  // c = min(max(u1, 2^-126), 1 - 2^-23), r = sqrt(ln(c) * -2) * sd,
  // theta = u2 * 6.2831855; first = r * cos(theta), second = r * sin(theta).
  // Every step rounded to single precision in that order (libm's logf, cosf,
  // sinf; the correctly rounded square root; no fused multiply-add).
  void normal_pair_f32(float sd, float& first, float& second);

  // An integer in [low, high), low < high, by the widening multiply with one
  // carry correction: below 2^32 (high < 2^32) x = next_u32, p = x * r
  // (r = high - low), result low + (p >> 32), and when the low half of p
  // exceeds 2^32 - r one more word y adds the carry of
  // (p mod 2^32) + ((y * r) >> 32). Otherwise the same on next_u64 words with
  // 128-bit products. One or two words (one or two 64-bit words) per draw.
  uint64_t uniform_index(uint64_t low, uint64_t high);

  // Standard normal, Ziggurat with 256 layers (ZIGNOR form): one 64-bit word
  // per attempt, two more per tail attempt, one more per wedge test.
  double normal_f64();

  // The next n words into out[0 .. n), exactly as n calls of next_u32 (the
  // generator ends in the same state). Whole blocks are computed eight at a
  // time with AVX2 when the processor has it; the words are the same.
  void fill_u32(uint32_t* out, size_t n);

  // Words of the keystream consumed so far.
  uint64_t words_used() const { return counter_ * 16 - 16 + pos_; }

 private:
  void refill();
  void block(uint64_t counter, uint32_t* out) const;  // 16 words of block `counter`
  uint32_t key_[8];
  uint64_t counter_ = 0;  // next block to generate
  uint32_t buf_[16] = {};
  unsigned pos_ = 16;
};

// Gamma, chi-square and beta draws. Each distribution checks its parameters
// once at construction and throws kp::Error with its message unless every
// parameter is > 0 (NaN is refused); a draw then takes a variable number of
// words from the generator it is given.

// Gamma(shape, scale), mean shape * scale. Marsaglia and Tsang's squeeze for
// shape >= 1 (one normal_f64 and one open01_f64 per attempt); below shape 1 a
// Gamma(shape + 1) draw times U^(1/shape), U one more open01_f64 after it.
class GammaDist {
 public:
  GammaDist(double shape, double scale);  // "shape is not positive in gamma distribution", "scale ..."
  double operator()(ChaCha12Rng& rng) const;
  // ln of a Gamma(shape, 1) draw, taken in the log domain below shape 1 so
  // that tiny shapes give a finite value where the draw itself underflows to 0.
  // The same words as operator().
  double log_unit(ChaCha12Rng& rng) const;
  double shape() const { return shape_; }
  double scale() const { return scale_; }

 private:
  double shape_, scale_;
  double d_, c_;  // Marsaglia-Tsang constants of max(shape, shape + 1 below 1)
};

// Chi-square(k) = 2 Gamma(k / 2, 1).
class ChiSquaredDist {
 public:
  explicit ChiSquaredDist(double k);  // "degrees-of-freedom k is not positive in chi-squared distribution"
  double operator()(ChaCha12Rng& rng) const { return 2.0 * gamma_(rng); }

 private:
  static double checked(double k);
  GammaDist gamma_;
};

// Beta(a, b) = X / (X + Y) with X ~ Gamma(a, 1) drawn first, Y ~ Gamma(b, 1),
// evaluated as 1 / (1 + exp(ln Y - ln X)): finite logs for any finite positive
// parameters, so a draw is never NaN (it may round to exactly 0 or 1).
class BetaDist {
 public:
  BetaDist(double a, double b);  // "alpha is not positive in beta distribution", "beta ..."
  double operator()(ChaCha12Rng& rng) const;

 private:
  static double checked_a(double a);
  GammaDist ga_, gb_;
};

// The SplitMix64 output finaliser: z ^= z >> 30, z *= 0xbf58476d1ce4e5b9,
// z ^= z >> 27, z *= 0x94d049bb133111eb, z ^= z >> 31 (wrapping 64-bit).
inline uint64_t splitmix64_mix(uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

}  // namespace kp::math
