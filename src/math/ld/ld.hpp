// Linkage-disequilibrium counting kernels: per-row statistics read straight
// from packed PLINK rows, the expansion of packed rows into 64-bit bit
// planes, popcount dosage products (portable, POPCNT and AVX2 forms) and the
// two r² rules (pairwise-complete, and complete rows). Genotypes are never
// decoded to numbers here. Python-free.
//
// Codes: sample k of a packed row sits in bits 2(k%4) (low) and 2(k%4)+1
// (high) of byte k/4; 00 is dosage 0, 10 dosage 1, 11 dosage 2 and 01 a
// missing call. No flip is applied: the dosage counts the second allele.
//
// Bit planes: one bit per sample in W = ceil(n/64) words, sample k in bit
// k%64 of word k/64. hi = high code bit, lo = low code bit, miss = code 01,
// both = hi AND lo (code 11), called = NOT miss. The decoders here leave the
// bits of samples n and beyond at 0; the kernels mask the last word
// themselves wherever they need to.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cpu.hpp"
#include "math/bedmath.hpp"

namespace kp {
class Parallel;
}

namespace kp::ld {

// ---------------------------------------------------------------- byte tables

// Per byte value x, indexed by x: its four codes (the library's one
// byte-code table), the number of called samples among them, the sum of their
// dosages and the sum of their squared dosages.
struct LdByteStatsTable {
  bedmath::PackedByteCodeTable codes;
  std::array<uint8_t, 256> called;
  std::array<uint8_t, 256> dosage_sum;
  std::array<uint8_t, 256> dosage_sq_sum;
};
const LdByteStatsTable& ld_byte_stats_table();

// Per byte value x: the nibble (bit j = sample j of the byte) of its high code
// bits, of its low code bits and of its missing calls.
struct LdBytePlaneLuts {
  std::array<uint8_t, 256> hi;
  std::array<uint8_t, 256> lo;
  std::array<uint8_t, 256> miss;
};
const LdBytePlaneLuts& ld_byte_plane_luts();

// ---------------------------------------------------------------- row statistics

struct LdRowStats {
  double mean = 0.0;  // dosage mean over the called samples
  double sd = 0.0;    // sqrt(max(var, 1e-12)), var over max(n - 1, 1) (all n samples)
  double maf = 0.0;   // min(p, 1 - p), p = mean / 2
  uint64_t n_called = 0;
  bool has_missing = false;
};

// Statistics of one packed row of n samples (row.size() >= ceil(n/4), else an
// internal error). A row without calls: mean 0, sd 1e-6, maf 0, n_called 0,
// has_missing true. Padding codes are ignored.
LdRowStats ld_row_stats(std::span<const uint8_t> row, uint64_t n_samples);
// The same with the caller's constants: full_bytes = n/4, tail_samples = n%4
// and divisor = max(n - 1, 1).
LdRowStats ld_row_stats_prepared(std::span<const uint8_t> row, uint64_t full_bytes, unsigned tail_samples,
                                 double divisor, uint64_t n_samples);

// The statistics of ld_row_stats from the hi, lo and miss planes of the row
// (W words each, bits past n clear): the called count is n minus the missing
// calls, the dosage sum counts hi and hi AND lo. Equal to ld_row_stats of
// the packed row the planes were decoded from; costs three counts per word.
LdRowStats ld_row_stats_planes(const uint64_t* hi, const uint64_t* lo, const uint64_t* miss, size_t words,
                               uint64_t n_samples);

// ---------------------------------------------------------------- bit planes

inline size_t ld_plane_words(uint64_t n_samples) { return static_cast<size_t>((n_samples + 63) / 64); }
// The last word's mask: bits 0 .. (n%64)-1, or all bits when n%64 == 0.
inline uint64_t ld_last_word_mask(uint64_t n_samples) {
  const unsigned r = static_cast<unsigned>(n_samples % 64);
  return r == 0 ? ~uint64_t{0} : (uint64_t{1} << r) - 1;
}
// W words, all bits set except those past n in the last one.
std::vector<uint64_t> ld_tail_mask(uint64_t n_samples);

// Words of R rows of W words each, row r at r * W, uninitialised until written.
// Large buffers are aligned to 2 MiB and take huge pages where the system
// gives them on request (fewer page faults while they are filled).
class PlaneBuffer {
 public:
  PlaneBuffer() = default;
  explicit PlaneBuffer(size_t words);
  uint64_t* data() const { return data_.get(); }
  size_t size() const { return words_; }

 private:
  struct Free {
    void operator()(uint64_t* p) const;
  };
  size_t words_ = 0;
  std::unique_ptr<uint64_t[], Free> data_;
};

// The hi, lo and miss planes of a block of rows. Empty (words 0) for no rows
// or no samples.
struct LdPlaneSet {
  PlaneBuffer hi, lo, miss;
  size_t rows = 0;
  size_t words = 0;                 // W
  std::vector<uint64_t> tail_mask;  // W words
  uint64_t last_mask() const { return words ? tail_mask[words - 1] : 0; }
  const uint64_t* hi_row(size_t r) const { return hi.data() + r * words; }
  const uint64_t* lo_row(size_t r) const { return lo.data() + r * words; }
  const uint64_t* miss_row(size_t r) const { return miss.data() + r * words; }
};

// Planes of n_rows packed rows of bytes_per_row = ceil(n/4) bytes each, back
// to back in `packed` (internal error otherwise), one parallel task per row
// on `par`. Cost: one table look-up per byte and plane.
LdPlaneSet ld_decode_row_bitplanes(std::span<const uint8_t> packed, size_t n_rows, size_t bytes_per_row,
                                   uint64_t n_samples, const Parallel& par);

// Writes the both and called planes of row `row` of `planes` into words
// row * W .. row * W + W - 1 of `both` and `called` (each at least
// (row + 1) * W words); called has the bits past n cleared.
void ld_derive_both_called(const LdPlaneSet& planes, size_t row, uint64_t* both, uint64_t* called);

// The hi, lo and miss planes of one packed row of n samples (ceil(n/4)
// bytes) into W words each at hi, lo and miss; bits past n are cleared.
void ld_decode_row_planes(const uint8_t* row, uint64_t n_samples, uint64_t* hi, uint64_t* lo, uint64_t* miss);

// The five planes of one row, W words each.
struct LdRowPlanes {
  std::vector<uint64_t> hi, lo, miss, both, called;
};
// Decodes one packed row of n samples (row.size() >= ceil(n/4)).
LdRowPlanes ld_lut_decode(std::span<const uint8_t> row, uint64_t n_samples);

// ---------------------------------------------------------------- dosage products

// The level of the dosage-product kernels: 0 portable, 1 the POPCNT
// instruction, 2 AVX2, 3 AVX-512BW (levels 2 and 3 count as the AVX2 form).
// All give the same sums.
cpu::FamilyLevel& ld_popcount_level();

// Calls of the dosage-product kernels made by one task, added to the
// process-wide counters (packed_prune_kernel_stats) when flushed or
// destroyed. The form is fixed when the tally is made: the vector forms
// (counted as the AVX2 form) when the level allows them and
// KELPRA_PRUNE_FORCE_SCALAR is off. One tally per thread.
class ProductTally {
 public:
  ProductTally();
  ~ProductTally() { flush(); }
  ProductTally(const ProductTally&) = delete;
  ProductTally& operator=(const ProductTally&) = delete;
  bool avx2() const { return avx2_; }
  int level() const { return level_; }
  void add(bool avx2_form, uint64_t calls = 1) { (avx2_form ? avx2_calls_ : scalar_calls_) += calls; }
  void flush();

 private:
  int level_;
  bool avx2_;
  uint64_t avx2_calls_ = 0;
  uint64_t scalar_calls_ = 0;
};

// Sum over samples of (hi_a + lo_a)(hi_b + lo_b) over `words` words, row b's
// last word ANDed with last_mask first (so any bits past n may be set in
// either row). For two rows without missing calls this is the sum of dosage
// products. words == 0 gives 0 and counts as a scalar-form call.
uint64_t ld_dosage_product(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b, const uint64_t* lo_b,
                           size_t words, uint64_t last_mask, ProductTally& tally);
// The two entry forms: rows of a plane set, or plane slices of W words.
double ld_r2_pair_kernel(size_t row_a, size_t row_b, const LdPlaneSet& planes, ProductTally& tally);
double ld_r2_avx2_stream_kernel(std::span<const uint64_t> hi_a, std::span<const uint64_t> lo_a,
                                std::span<const uint64_t> hi_b, std::span<const uint64_t> lo_b,
                                std::span<const uint64_t> tail_mask, ProductTally& tally);

// Products of row a with `count` consecutive rows b_first, b_first + 1, ...
// of a plane set into out[0 .. count): one kernel call per pair, the form
// chosen once for the run.
void ld_dosage_products(const LdPlaneSet& planes, size_t row_a, size_t b_first, size_t count, uint64_t* out,
                        ProductTally& tally);

// One row in dosage-plane form: `one` has the samples of dosage 1 or 2
// (hi OR lo), `two` those of dosage 2 (hi AND lo), W words each, and sq is
// ld_dosage_square_sum of the two planes. For a row without missing calls
// one and two are its hi and lo planes.
struct LdDosageRow {
  const uint64_t* one;
  const uint64_t* two;
  uint64_t sq;
};

// The sum over the first n samples of one + 3 two (bits past n ignored): the
// sum of squared dosages of the row. Costs two counts per word.
uint64_t ld_dosage_square_sum(const uint64_t* one, const uint64_t* two, size_t words, uint64_t last_mask);

// Products of one held row a with `count` rows anywhere in memory, all in
// dosage-plane form (two inside one): out[i] = the sum over the first n
// samples of (one_a + two_a)(one_b + two_b) for b = rows[i], which is
// ld_dosage_product of the hi and lo planes the dosage planes come from.
// Counted as (sq_a + sq_b - D) / 2 with D the sum of squared dosage
// differences: per word, one count of the samples whose dosages differ and
// three times one count of those at 0 and 2. Row a stays in L1 for the
// whole run and the planes of the rows two ahead are prefetched. Form by
// `level` (ld_popcount_level's numbering: 0 portable, 1 POPCNT, 2 AVX2, 3
// AVX-512BW); nothing is tallied (the caller counts the products it uses).
// words == 0 gives zeros.
void ld_dosage_products_gather(const LdDosageRow& a, const LdDosageRow* rows, size_t count, size_t words,
                               uint64_t last_mask, uint64_t* out, int level);

// The AVX2 forms of one product and of a run of products over rows of W
// words stored back to back. AVX2 processors only.
uint64_t ld_dosage_product_avx2(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                const uint64_t* lo_b, size_t words, uint64_t last_mask);
void ld_dosage_products_avx2(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b, const uint64_t* lo_b,
                             size_t count, size_t words, uint64_t last_mask, uint64_t* out);
// The same in 512-bit blocks. AVX-512BW processors only.
uint64_t ld_dosage_product_avx512(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                  const uint64_t* lo_b, size_t words, uint64_t last_mask);
void ld_dosage_products_avx512(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                               const uint64_t* lo_b, size_t count, size_t words, uint64_t last_mask, uint64_t* out);
// The gathered forms (ld_dosage_products_gather), words >= 1. AVX2 and
// AVX-512BW processors only.
void ld_dosage_products_gather_avx2(const LdDosageRow& a, const LdDosageRow* rows, size_t count, size_t words,
                                    uint64_t last_mask, uint64_t* out);
void ld_dosage_products_gather_avx512(const LdDosageRow& a, const LdDosageRow* rows, size_t count, size_t words,
                                      uint64_t last_mask, uint64_t* out);

// The AVX2 block routine: over blocks of four words below `count`, the bit
// counts of C&A, D&A, C&B and D&B. Returns (sum, words consumed); (0, 0) for
// count < 4. AVX2 processors only.
struct NibbleSum {
  uint64_t sum = 0;
  size_t words = 0;
};
NibbleSum ld_nibble_popcount_avx2(const uint64_t* a, const uint64_t* b, const uint64_t* c, const uint64_t* d,
                                  size_t count);

// ---------------------------------------------------------------- r² rules

// r² over the samples called in both rows, from the five-plane layout (W
// words each; called must have the bits past n cleared). Absent when fewer
// than two samples are shared or either row is constant over them.
std::optional<double> ld_r2_pairwise_complete(const uint64_t* hi_a, const uint64_t* both_a, const uint64_t* called_a,
                                              const uint64_t* hi_b, const uint64_t* both_b, const uint64_t* called_b,
                                              size_t words);
// The same statistic from the three-plane layout, the last word masked.
std::optional<double> ld_r2_pairwise_complete_3plane(const uint64_t* hi_a, const uint64_t* lo_a,
                                                     const uint64_t* miss_a, const uint64_t* hi_b,
                                                     const uint64_t* lo_b, const uint64_t* miss_b, size_t words,
                                                     uint64_t last_mask);

// r² of two rows without missing calls from their statistics and dosage
// product P: r = (P - mean_b * (n * mean_a)) / ((max(n-1,1) * sd_a) * sd_b),
// 0 when that denominator is not positive.
inline double ld_r2_complete(double product, const LdRowStats& a, const LdRowStats& b, double n) {
  const double den = ((n - 1.0 > 1.0 ? n - 1.0 : 1.0) * a.sd) * b.sd;
  if (!(den > 0.0)) return 0.0;
  const double r = (product - b.mean * (n * a.mean)) / den;
  return r * r;
}

// The factors of row a in the complete-row rule: max(n-1, 1) * sd_a and
// n * mean_a.
struct LdR2Factors {
  double sd_scaled;
  double n_mean;
};
inline LdR2Factors ld_r2_factors(const LdRowStats& a, double n) {
  return {(n - 1.0 > 1.0 ? n - 1.0 : 1.0) * a.sd, n * a.mean};
}

// Whether ld_r2_complete(product, a, b, n) is finite and above `threshold`
// (> 0), with the same answer in every case, from a's factors and b's sd and
// mean; r² clearly below the threshold is told apart without the division.
inline bool ld_r2_complete_above(double product, const LdR2Factors& a, double sd_b, double mean_b,
                                 double threshold) {
  const double den = a.sd_scaled * sd_b;
  if (!(den > 0.0)) return 0.0 > threshold;
  const double num = product - mean_b * a.n_mean;
  // num² < threshold den² by a margin far above the rounding of either side
  // (both far from underflow: den >= 1e-12 when positive).
  if (threshold >= 1e-100 && num * num < (threshold * (den * den)) * (1.0 - 1e-9)) return false;
  const double r = num / den;
  const double r2 = r * r;
  return std::isfinite(r2) && r2 > threshold;
}
inline bool ld_r2_complete_above(double product, const LdRowStats& a, const LdRowStats& b, double n,
                                 double threshold) {
  return ld_r2_complete_above(product, ld_r2_factors(a, n), b.sd, b.mean, threshold);
}

// ---------------------------------------------------------------- kernel statistics

// The process-wide counters of the dosage-product kernels and the two flags
// behind the form choice.
struct PruneKernelStats {
  std::string name;  // "x86_64+scalar(forced)", "x86_64+avx2" or "x86_64+scalar"
  bool avx2_available = false;
  bool force_scalar = false;
  uint64_t calls = 0;
  uint64_t avx2_calls = 0;
  uint64_t scalar_calls = 0;
  double avx2_ratio = 0.0;  // avx2_calls / calls, 0 without calls
};
// Reads the counters, zeroing them first when `reset`.
PruneKernelStats prune_kernel_stats(bool reset);
// KELPRA_PRUNE_FORCE_SCALAR, read once per process: on for 1, y, on, yes or
// true after ASCII lower-casing, without trimming.
bool prune_force_scalar();

}  // namespace kp::ld
