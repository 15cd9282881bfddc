/*
 * Implements the ChaCha12 generator declared in the header and the draws built on it. A key, from
 * a seed or from getrandom, is loaded as eight little-endian words. block() computes one 16-word
 * keystream block from the key and a counter, refill() puts the next block in buf_, and next_u32
 * hands the words out in order, so every draw method advances one shared stream. fill_u32 writes
 * whole blocks straight to its output, eight at a time through AVX2 when g_level allows, and
 * leaves buffer and counter as word-by-word reads would. Normal draws use Box-Muller or a Ziggurat
 * table built on first use, and gamma, chi-squared and beta draws add rejection sampling on top.
 */
#include "math/rng.hpp"

#include <immintrin.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/text/text.hpp"
#include "core/cpu.hpp"
#include "core/values.hpp"

namespace kp::math {

namespace {

// Shifts left by c and right by 32 - c; its only callers, the quarter rounds, pass 16, 12, 8 and
// 7, so neither shift reaches 32.
inline uint32_t rotl32(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
// Both shift counts are masked with 31, so a rotation by 0 shifts by 0 both ways instead of by 32;
// the PCG output passes any count from 0 to 31, taken from the state's top five bits.
inline uint32_t rotr32(uint32_t v, unsigned c) { return (v >> (c & 31)) | (v << ((32 - c) & 31)); }

// One ChaCha quarter round on four words in place: add, xor, then rotate by 16, 12, 8 and 7 in
// turn. It expands to a bare statement sequence, so it must be used where every statement runs, as
// in the round loop.
#define KP_QR(a, b, c, d) \
  a += b;                 \
  d ^= a;                 \
  d = rotl32(d, 16);      \
  c += d;                 \
  b ^= c;                 \
  b = rotl32(b, 12);      \
  a += b;                 \
  d ^= a;                 \
  d = rotl32(d, 8);       \
  c += d;                 \
  b ^= c;                 \
  b = rotl32(b, 7);

// Ziggurat tables: 256 layers of area V, base strip X[0] = V / f(R).
struct ZigTables {
  // x[i] is the outer edge of layer i, from x[1] = R down to x[256] = 0; x[0] is the wider virtual
  // edge that gives the base strip, rectangle plus tail, the same area V.
  double x[257];
  // f[i] = f(x[i]), the density at each edge, with f[256] = 1 at the peak.
  double f[257];
};

// R is the tail's start and the edge x[1]; normal_f64 draws beyond it in its tail branch.
constexpr double kZigR = 3.654152885361009;
constexpr double kZigV = 0.00492867323399;

// The normal density without its constant; the table and the wedge test only compare values of it,
// so the constant is not needed.
inline double zig_f(double x) { return std::exp(-x * x / 2.0); }

const ZigTables& zig_tables() {
  // The static local is built once, on the first normal_f64 call; the language makes that first
  // initialisation safe when several threads race to it.
  static const ZigTables t = [] {
    ZigTables z;
    z.x[0] = kZigV / zig_f(kZigR);
    z.x[1] = kZigR;
    // Layer i + 1 sits on layer i with area V: x[i] * (f(x[i+1]) - f(x[i])) = V, so f(x[i+1]) = V
    // / x[i] + f(x[i]), and inverting f gives this square root. The loop fills x[2] to x[255].
    for (int i = 1; i <= 254; ++i) z.x[i + 1] = std::sqrt(-2.0 * std::log(kZigV / z.x[i] + zig_f(z.x[i])));
    // The top edge is set to exactly 0 rather than computed, so the last layer ends on the axis.
    z.x[256] = 0.0;
    for (int i = 0; i < 256; ++i) z.f[i] = zig_f(z.x[i]);
    z.f[256] = 1.0;
    return z;
  }();
  return t;
}

// Copies the bits with memcpy, which reinterprets them without breaking the aliasing rules.
inline double bits_to_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

}  // namespace

ChaChaKey chacha_key_from_seed(uint64_t seed) {
  ChaChaKey key{};
  uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    // The state is advanced before each output, so even seed 0 yields output from a non-zero
    // state.
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    // The rotation count is the state's top five bits, so any value from 0 to 31.
    const uint32_t word = rotr32(xorshifted, static_cast<unsigned>(s >> 59));
    // Byte 4i + b takes bits 8b to 8b + 7 of word i; the constructor reads them back the same way,
    // so key_[i] equals the i-th PCG output.
    for (int b = 0; b < 4; ++b) key[static_cast<size_t>(4 * i + b)] = static_cast<uint8_t>(word >> (8 * b));
  }
  return key;
}

bool os_entropy_key(ChaChaKey& key, std::string& error) {
  size_t got = 0;
  while (got < key.size()) {
    // getrandom may return fewer bytes than asked for, so the loop asks again for the rest from
    // offset got.
    ssize_t r = getrandom(key.data() + got, key.size() - got, 0);
    if (r < 0) {
      // A call interrupted by a signal has delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      error = text::last_os_error_text();
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

ChaCha12Rng::ChaCha12Rng(const ChaChaKey& key) {
  for (int i = 0; i < 8; ++i) {
    key_[i] = static_cast<uint32_t>(key[4 * i]) | (static_cast<uint32_t>(key[4 * i + 1]) << 8) |
              (static_cast<uint32_t>(key[4 * i + 2]) << 16) | (static_cast<uint32_t>(key[4 * i + 3]) << 24);
  }
}

void ChaCha12Rng::block(uint64_t counter, uint32_t* out) const {
  // Words 12 and 13 carry the 64-bit block counter, low half first, and words 14 and 15 stay 0 as
  // stream number 0; fill_u32's AVX2 path builds the same layout per lane.
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  // "expand 32-byte k"
                     key_[0],    key_[1],    key_[2],    key_[3],    key_[4], key_[5], key_[6], key_[7],
                     static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), 0, 0};
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  for (int round = 0; round < 6; ++round) {  // 12 rounds: column then diagonal
    KP_QR(x[0], x[4], x[8], x[12])
    KP_QR(x[1], x[5], x[9], x[13])
    KP_QR(x[2], x[6], x[10], x[14])
    KP_QR(x[3], x[7], x[11], x[15])
    KP_QR(x[0], x[5], x[10], x[15])
    KP_QR(x[1], x[6], x[11], x[12])
    KP_QR(x[2], x[7], x[8], x[13])
    KP_QR(x[3], x[4], x[9], x[14])
  }
  // Adding the input words back after the rounds is the ChaCha feed-forward; without it the block
  // would be invertible back to the key.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

void ChaCha12Rng::refill() {
  // counter_ names the next block, so the first refill produces block 0 and each later one the
  // block after.
  block(counter_, buf_);
  ++counter_;
  // pos_ = 0 makes next_u32 read the fresh block from its first word.
  pos_ = 0;
}

namespace {

// The keystream's level: 0 portable, 1 eight blocks at a time with AVX2
// (the same words).
cpu::FamilyLevel g_level("chacha", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

// A rotation for the counts 12 and 7, built from two shifts and an or.
__attribute__((target("avx2"))) inline __m256i rotl_v(__m256i v, int c) {
  return _mm256_or_si256(_mm256_slli_epi32(v, c), _mm256_srli_epi32(v, 32 - c));
}

// Blocks counter .. counter + 7 of the keystream into out[0 .. 128), block by
// block: lane k of every vector works on block counter + k.
__attribute__((target("avx2"))) void chacha12_8blocks_avx2(const uint32_t* key, uint64_t counter, uint32_t* out) {
  // Byte-shuffle patterns that stand in for two of the rotations in the vector quarter round
  // below.
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                                         5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5,
                                        6, 11, 8, 9, 10, 15, 12, 13, 14);
  alignas(32) uint32_t lo[8], hi[8];
  for (int k = 0; k < 8; ++k) {
    // The counter is added in 64 bits, so a lane whose low word wraps carries into its high word,
    // as block() splits it. For example, counter = 2^32 - 3 gives lanes 3 to 7 low words 0 to 4
    // with high word 1.
    const uint64_t c = counter + static_cast<uint64_t>(k);
    lo[k] = static_cast<uint32_t>(c);
    hi[k] = static_cast<uint32_t>(c >> 32);
  }
  __m256i in[16];
  const uint32_t consts[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 4; ++i) in[i] = _mm256_set1_epi32(static_cast<int>(consts[i]));
  for (int i = 0; i < 8; ++i) in[4 + i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  // An aligned load, which is why lo and hi are declared alignas(32).
  in[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  in[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  in[14] = _mm256_setzero_si256();
  in[15] = _mm256_setzero_si256();
  __m256i x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
#define KP_QRV(a, b, c, d)                                   \
  x[a] = _mm256_add_epi32(x[a], x[b]);                       \
  x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot16); \
  x[c] = _mm256_add_epi32(x[c], x[d]);                       \
  x[b] = rotl_v(_mm256_xor_si256(x[b], x[c]), 12);           \
  x[a] = _mm256_add_epi32(x[a], x[b]);                       \
  x[d] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d], x[a]), rot8); \
  x[c] = _mm256_add_epi32(x[c], x[d]);                       \
  x[b] = rotl_v(_mm256_xor_si256(x[b], x[c]), 7);
  // Six passes of a column round and a diagonal round make the twelve rounds, as in block().
  for (int round = 0; round < 6; ++round) {
    KP_QRV(0, 4, 8, 12)
    KP_QRV(1, 5, 9, 13)
    KP_QRV(2, 6, 10, 14)
    KP_QRV(3, 7, 11, 15)
    KP_QRV(0, 5, 10, 15)
    KP_QRV(1, 6, 11, 12)
    KP_QRV(2, 7, 8, 13)
    KP_QRV(3, 4, 9, 14)
  }
#undef KP_QRV
  // words[i][k] is word i of block counter + k; the transpose below makes each block's 16 words
  // contiguous, block k at out[16k].
  alignas(32) uint32_t words[16][8];
  for (int i = 0; i < 16; ++i)
    _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), _mm256_add_epi32(x[i], in[i]));
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 16; ++i) out[16 * k + i] = words[i][k];
}

}  // namespace

void ChaCha12Rng::fill_u32(uint32_t* out, size_t n) {
  // Buffered words go out first, so the output continues exactly where next_u32 left off.
  while (n > 0 && pos_ < 16) {
    *out++ = buf_[pos_++];
    --n;
  }
  if (n == 0) return;
  // The eight-block batch is used only while at least 128 words remain, so it never writes past
  // out[n].
  if (n >= 128 && g_level.get() >= 1) {
    for (; n >= 128; n -= 128, out += 128, counter_ += 8) chacha12_8blocks_avx2(key_, counter_, out);
  }
  // Each whole block goes straight into out and counter_ steps past it, so the stream continues as
  // if the words had been read one by one.
  for (; n >= 16; n -= 16, out += 16, ++counter_) block(counter_, out);
  if (n > 0) {
    // A partial block fills the buffer and copies its first n words; the rest stay buffered.
    // Example: pos_ = 10 and n = 150 take 6 buffered words, one batch of 128, one block of 16, and
    // leave pos_ at 16.
    refill();
    std::memcpy(out, buf_, n * sizeof(uint32_t));
    pos_ = static_cast<unsigned>(n);
  }
}

double ChaCha12Rng::open01_f64() {
  const uint64_t w = next_u64();
  // The low 12 bits of w are dropped. A fraction of 0 gives 2^-53 and an all-ones fraction gives 1
  // - 2^-53, so the result is never 0 or 1.
  return bits_to_double((w >> 12) | 0x3ff0000000000000ULL) - (1.0 - 0x1p-53);
}

void ChaCha12Rng::normal_pair_f32(float sd, float& first, float& second) {
  const float u1 = uniform_f32();
  const float u2 = uniform_f32();
  // uniform_f32 can return 0, and the clamp keeps the log finite. At u1 = 0, c = 2^-126 and r =
  // sqrt(2 * 126 * ln 2) * sd ≈ 13.2 sd, the largest radius possible.
  const float c = std::min(std::max(u1, 0x1p-126f), 1.0f - 0x1p-23f);
  const float r = std::sqrt(std::log(c) * -2.0f) * sd;
  // 2 pi rounded to single precision, so theta lies in [0, 2 pi).
  const float theta = u2 * 6.2831855f;
  first = r * std::cos(theta);
  second = r * std::sin(theta);
}

double ChaCha12Rng::normal_f64() {
  const ZigTables& z = zig_tables();
  for (;;) {
    const uint64_t b = next_u64();
    // The layer index comes from bits 0 to 7 and the fraction below from bits 12 to 63, so the two
    // parts of one word do not overlap.
    const size_t i = static_cast<size_t>(b & 255);
    // Exponent of 2.0: a value in [2, 4), shifted to [-1, 1).
    const double u = bits_to_double((b >> 12) | 0x4000000000000000ULL) - 3.0;
    const double x = u * z.x[i];
    // A point under the next layer's edge lies inside the rectangle and is accepted without
    // further words; this is the common case.
    if (std::fabs(x) < z.x[i + 1]) return x;
    // Base strip outside the rectangle: a draw from the tail beyond R.
    if (i == 0) {
      double a, y;
      do {
        const double e1 = open01_f64();
        const double e2 = open01_f64();
        // e1 lies in (0, 1), so a is negative and the value returned, R - a, lies beyond R.
        a = std::log(e1) / kZigR;
        y = std::log(e2);
      } while (-2.0 * y < a * a);
      // The sign of u gives the tail's side.
      return u >= 0.0 ? kZigR - a : a - kZigR;
    }
    // A fresh word places the point's height uniformly between f[i+1] and f[i]; it is accepted
    // when it falls under the density, and otherwise a whole new attempt starts.
    const double uw = static_cast<double>(next_u64() >> 11) * 0x1p-53;
    if (z.f[i + 1] + (z.f[i] - z.f[i + 1]) * uw < zig_f(x)) return x;
  }
}

namespace {

// One Marsaglia-Tsang draw of Gamma(d + 1/3, 1), d >= 2/3.
double marsaglia_tsang(ChaCha12Rng& rng, double d, double c) {
  for (;;) {
    double x, v;
    do {
      x = rng.normal_f64();
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = rng.open01_f64();
    const double x2 = x * x;
    // A cheap squeeze that accepts most draws without computing a log.
    if (u < 1.0 - 0.0331 * (x2 * x2)) return d * v;
    // The exact log test, reached only when the squeeze fails; a failure starts a new normal draw.
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

}  // namespace

GammaDist::GammaDist(double shape, double scale) : shape_(shape), scale_(scale) {
  // Written as !(x > 0) so that NaN is refused along with zero and negatives.
  if (!(shape > 0.0)) throw Error("shape is not positive in gamma distribution");
  if (!(scale > 0.0)) throw Error("scale is not positive in gamma distribution");
  // Below shape 1, d and c are those of shape + 1. Example: shape 0.5 gives a = 1.5, d ≈ 1.1667
  // and c = 1 / sqrt(10.5) ≈ 0.3086.
  const double a = shape < 1.0 ? shape + 1.0 : shape;
  d_ = a - 1.0 / 3.0;
  c_ = 1.0 / std::sqrt(9.0 * d_);
}

double GammaDist::operator()(ChaCha12Rng& rng) const {
  const double g = marsaglia_tsang(rng, d_, c_);
  if (shape_ >= 1.0) return g * scale_;
  const double u = rng.open01_f64();
  // Gamma(shape + 1) times U^(1/shape) gives Gamma(shape); the U word is drawn after the gamma's.
  return g * std::pow(u, 1.0 / shape_) * scale_;
}

double GammaDist::log_unit(ChaCha12Rng& rng) const {
  const double g = marsaglia_tsang(rng, d_, c_);
  if (shape_ >= 1.0) return std::log(g);
  const double u = rng.open01_f64();
  // The same two draws, taken in logs: with shape 1e-4 and u = 0.5, U^(1/shape) underflows to 0,
  // while ln(u) / shape is about -6931.
  return std::log(g) + std::log(u) / shape_;
}

double ChiSquaredDist::checked(double k) {
  // Runs inside the member initialiser, so an invalid k is reported under its own name before
  // gamma_ is built with shape k / 2 (k = 3 gives Gamma(1.5, 1), doubled).
  if (!(k > 0.0)) throw Error("degrees-of-freedom k is not positive in chi-squared distribution");
  return k;
}

ChiSquaredDist::ChiSquaredDist(double k) : gamma_(checked(k) * 0.5, 1.0) {}

double BetaDist::checked_a(double a) {
  if (!(a > 0.0)) throw Error("alpha is not positive in beta distribution");
  return a;
}

// Members are built in declaration order, so an invalid a is reported before an invalid b; b is
// checked inline by a throw expression.
BetaDist::BetaDist(double a, double b)
    : ga_(checked_a(a), 1.0), gb_(b > 0.0 ? b : throw Error("beta is not positive in beta distribution"), 1.0) {}

double BetaDist::operator()(ChaCha12Rng& rng) const {
  // Separate statements fix the order of the draws: all of X's words, then Y's.
  const double lx = ga_.log_unit(rng);
  const double ly = gb_.log_unit(rng);
  // Equal logs give 0.5; when ly - lx is very large, exp overflows to infinity and the result is
  // exactly 0.
  return 1.0 / (1.0 + std::exp(ly - lx));
}

uint64_t ChaCha12Rng::uniform_index(uint64_t low, uint64_t high) {
  const uint64_t r = high - low;
  // The 32-bit path spends one or two 32-bit words. Example: r = 6 and x = 2^31 give p = 3 * 2^32,
  // so h = 3 and l = 0 <= 2^32 - 6, and the result is low + 3.
  if (high <= 0xffffffffULL) {
    const uint64_t p = static_cast<uint64_t>(next_u32()) * r;
    const uint64_t h = p >> 32, l = p & 0xffffffffULL;
    if (l <= 0x100000000ULL - r) return low + h;
    const uint64_t y = static_cast<uint64_t>(next_u32()) * r;
    // The second product's high half is added to l; its carry into h is 0 or 1.
    return low + h + ((l + (y >> 32)) >> 32);
  }
  // The same method on 64-bit words with 128-bit products.
  const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * r;
  const uint64_t h = static_cast<uint64_t>(p >> 64), l = static_cast<uint64_t>(p);
  if (l <= 0 - r) return low + h;  // 2^64 - r
  const unsigned __int128 y = static_cast<unsigned __int128>(next_u64()) * r;
  // The sum is taken in 128 bits, so its carry out of 64 bits is kept.
  const unsigned __int128 carry = (static_cast<unsigned __int128>(l) + (y >> 64)) >> 64;
  return low + h + static_cast<uint64_t>(carry);
}

}  // namespace kp::math
