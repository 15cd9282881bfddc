/*
 * Computes linkage statistics from packed two-bit genotype rows. It gives per-row called counts,
 * means, spreads and minor allele frequencies, and splits rows into hi, lo and missing bit planes
 * of 64 samples per word. Popcount products between those planes give dosage cross-products and
 * pairwise-complete r². Byte tables built at compile time serve the byte-wise paths, and the plane
 * paths work word by word. Each kernel has a portable and a POPCNT or BMI2 copy of one inline
 * body, the ld_popcount level chooses among them, and the AVX2 and AVX-512 kernels take the higher
 * levels. ProductTally counts the route each product took per caller and flushes into global
 * atomics that prune_kernel_stats reports.
 */
#include "math/ld/ld.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <immintrin.h>

#include "core/huge_pages.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/common.hpp"
#include "math/bedmath.hpp"
#include "core/values.hpp"
#include "core/text/text.hpp"

namespace kp::ld {

// ---------------------------------------------------------------- byte tables

namespace {

// For each byte (four samples) this stores the called count and the sums of dosages and squared
// dosages. Code 1 is missing, and codes 0, 2 and 3 give dosages 0, 1 and 2. The largest values,
// four samples at dosage 2, are 4, 8 and 16, so each fits a byte.
constexpr LdByteStatsTable make_stats_table() {
  LdByteStatsTable t{};
  t.codes = bedmath::kPackedByteCodes;
  for (unsigned x = 0; x < 256; ++x) {
    unsigned called = 0, sum = 0, sq = 0;
    for (const unsigned code : t.codes[x]) {
      if (code == 1) continue;
      const unsigned d = code == 0 ? 0 : code == 2 ? 1 : 2;
      ++called;
      sum += d;
      sq += d * d;
    }
    t.called[x] = static_cast<uint8_t>(called);
    t.dosage_sum[x] = static_cast<uint8_t>(sum);
    t.dosage_sq_sum[x] = static_cast<uint8_t>(sq);
  }
  return t;
}

// Splits each byte's four codes into 4-bit masks, with bit j for sample j. hi holds each code's
// upper bit and lo its lower bit, and miss is set only for code 1 (hi 0, lo 1). These serve the
// bytes that the 32-sample compaction in decode_row_words_with leaves over.
constexpr LdBytePlaneLuts make_plane_luts() {
  LdBytePlaneLuts t{};
  for (unsigned x = 0; x < 256; ++x) {
    unsigned hi = 0, lo = 0, miss = 0;
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned code = bedmath::kPackedByteCodes[x][j];
      hi |= (code >> 1) << j;
      lo |= (code & 1u) << j;
      miss |= (code == 1u ? 1u : 0u) << j;
    }
    t.hi[x] = static_cast<uint8_t>(hi);
    t.lo[x] = static_cast<uint8_t>(lo);
    t.miss[x] = static_cast<uint8_t>(miss);
  }
  return t;
}

constexpr LdByteStatsTable kStats = make_stats_table();
constexpr LdBytePlaneLuts kPlaneLuts = make_plane_luts();

}  // namespace

const LdByteStatsTable& ld_byte_stats_table() { return kStats; }
const LdBytePlaneLuts& ld_byte_plane_luts() { return kPlaneLuts; }

// ---------------------------------------------------------------- row statistics

namespace {

// Statistics from the called count b, the dosage sum s and the sum of squared
// dosages ss of a row.
LdRowStats stats_from_sums(uint64_t b, uint64_t s, uint64_t ss, double divisor, uint64_t n_samples) {
  LdRowStats st;
  // A row with no called sample gets mean 0 and sd 1e-6, the same floor the variance clamp below
  // gives, so sd is never zero. It is flagged as having missing calls.
  if (b == 0) {
    st.mean = 0.0;
    st.sd = 1e-6;
    st.maf = 0.0;
    st.n_called = 0;
    st.has_missing = true;
    return st;
  }
  const double bd = static_cast<double>(b), sd = static_cast<double>(s), ssd = static_cast<double>(ss);
  st.mean = sd / bd;
  // The centred sum of squares ss - s²/b is clamped at 0 so rounding cannot make it negative. The
  // variance then divides by the caller's divisor, which the wrappers below set to n_samples - 1,
  // not b - 1. Example: dosages 0, 1, 1, 2 in four samples give b 4, s 4, ss 6, centred 2 and
  // variance 2/3.
  const double centred = ssd - sd * sd / bd;
  const double var = (centred > 0.0 ? centred : 0.0) / divisor;
  // The 1e-12 floor on the variance keeps sd at least 1e-6, so a monomorphic row still gets a
  // small positive sd.
  st.sd = std::sqrt(var > 1e-12 ? var : 1e-12);
  // This is the frequency of the counted allele among called samples, folded to the minor side. In
  // the example above p is 0.5, so maf is 0.5.
  const double p_alt = sd / (2.0 * bd);
  st.maf = std::min(p_alt, 1.0 - p_alt);
  st.n_called = b;
  st.has_missing = b < n_samples;
  return st;
}

}  // namespace

LdRowStats ld_row_stats_prepared(std::span<const uint8_t> row, uint64_t full_bytes, unsigned tail_samples,
                                 double divisor, uint64_t n_samples) {
  // The tail byte is read only when tail_samples is non-zero, so a row of exactly full_bytes bytes
  // is enough when the sample count is a multiple of four.
  KP_CHECK(row.size() >= full_bytes + (tail_samples ? 1 : 0), "LD row shorter than its samples");
  uint64_t b = 0, s = 0, ss = 0;
  const uint8_t* p = row.data();
  // Whole bytes add all four of their samples through the table, so full_bytes must cover only
  // real samples.
  for (uint64_t i = 0; i < full_bytes; ++i) {
    const uint8_t x = p[i];
    b += kStats.called[x];
    s += kStats.dosage_sum[x];
    ss += kStats.dosage_sq_sum[x];
  }
  // The last partial byte is read sample by sample, so the padding codes past n_samples are not
  // counted.
  if (tail_samples) {
    const uint8_t x = p[full_bytes];
    for (unsigned j = 0; j < tail_samples; ++j) {
      const unsigned code = kStats.codes[x][j];
      if (code == 1) continue;
      const unsigned d = code == 0 ? 0 : code == 2 ? 1 : 2;
      b += 1;
      s += d;
      ss += d * d;
    }
  }
  return stats_from_sums(b, s, ss, divisor, n_samples);
}

LdRowStats ld_row_stats(std::span<const uint8_t> row, uint64_t n_samples) {
  // full is n_samples / 4 whole bytes, capped at the row length. With 10 samples it is 2 and the
  // tail holds 2 samples. A single sample divides by 1 instead of 0.
  const uint64_t full = std::min<uint64_t>(n_samples / 4, row.size());
  const double divisor = n_samples > 1 ? static_cast<double>(n_samples - 1) : 1.0;
  return ld_row_stats_prepared(row, full, static_cast<unsigned>(n_samples % 4), divisor, n_samples);
}

namespace {

// Counts over plane words. h counts samples with the upper bit set (codes 2 and 3), b those with
// both bits set (code 3, dosage 2), and m the missing ones. Bits past the last sample must already
// be clear.
[[gnu::always_inline]] inline void plane_sums(const uint64_t* hi, const uint64_t* lo, const uint64_t* miss,
                                              size_t words, uint64_t& h, uint64_t& b, uint64_t& m) {
  h = b = m = 0;
  for (size_t w = 0; w < words; ++w) {
    h += static_cast<uint64_t>(__builtin_popcountll(hi[w]));
    b += static_cast<uint64_t>(__builtin_popcountll(hi[w] & lo[w]));
    m += static_cast<uint64_t>(__builtin_popcountll(miss[w]));
  }
}
// The portable and POPCNT copies share one inline body, and the builtin compiles to a software
// count or to the single instruction depending on the target.
void plane_sums_portable(const uint64_t* hi, const uint64_t* lo, const uint64_t* miss, size_t words, uint64_t& h,
                         uint64_t& b, uint64_t& m) {
  plane_sums(hi, lo, miss, words, h, b, m);
}
__attribute__((target("popcnt"))) void plane_sums_popcnt(const uint64_t* hi, const uint64_t* lo,
                                                         const uint64_t* miss, size_t words, uint64_t& h,
                                                         uint64_t& b, uint64_t& m) {
  plane_sums(hi, lo, miss, words, h, b, m);
}

}  // namespace

LdRowStats ld_row_stats_planes(const uint64_t* hi, const uint64_t* lo, const uint64_t* miss, size_t words,
                               uint64_t n_samples) {
  uint64_t h, both, m;
  // Level 1 and up means the processor has POPCNT, as the level function below decides.
  if (ld_popcount_level().get() >= 1)
    plane_sums_popcnt(hi, lo, miss, words, h, both, m);
  else
    plane_sums_portable(hi, lo, miss, words, h, both, m);
  // Called samples carry dosage hi + lo: 1 for code 10, 2 for code 11.
  const double divisor = n_samples > 1 ? static_cast<double>(n_samples - 1) : 1.0;
  // Code 2 adds 1 to h, and code 3 adds 1 to both h and both. So the dosage sum is h + both and
  // the squared sum is h + 3 both (1 at dosage 1, 1 + 3 = 4 at dosage 2). Example: codes 2, 3, 3
  // plus one missing give h 3, both 2, m 1, hence b 3, s 5, ss 9.
  return stats_from_sums(n_samples - m, h + both, h + 3 * both, divisor, n_samples);
}

// ---------------------------------------------------------------- bit planes

PlaneBuffer::PlaneBuffer(size_t words) : words_(words) {
  // Rejects word counts whose byte size words * 8 would overflow size_t before reaching the
  // allocator.
  if (words > SIZE_MAX / 8) throw std::bad_alloc();
  data_.reset(static_cast<uint64_t*>(huge_page_alloc(words * 8)));
}

void PlaneBuffer::Free::operator()(uint64_t* p) const { std::free(p); }

// Holds one all-ones word per 64 samples, except the last word, which keeps only the bits of real
// samples. The result is empty for zero samples.
std::vector<uint64_t> ld_tail_mask(uint64_t n_samples) {
  const size_t w = ld_plane_words(n_samples);
  std::vector<uint64_t> mask(w, ~uint64_t{0});
  if (w) mask[w - 1] = ld_last_word_mask(n_samples);
  return mask;
}

namespace {

using bedmath::even_bits;

// hi, lo and miss words of one packed row: byte i fills bits 4(i%16) ..
// 4(i%16)+3 of word i/16. Whole groups of eight bytes (32 samples) are
// split into their low and high code bits by bit compaction, the bytes after
// the last whole group through the byte tables. Writes all W words of each
// plane; bits past n are cleared in the last word.
template <uint64_t (*Even)(uint64_t)>
[[gnu::always_inline]] inline void decode_row_words_with(const uint8_t* row, size_t bytes, size_t words,
                                                         uint64_t last_mask, uint64_t* hi, uint64_t* lo,
                                                         uint64_t* miss) {
  // groups counts the whole 8-byte chunks of 32 samples each; two chunks fill one 64-bit plane
  // word.
  const size_t groups = bytes / 8;
  // This pass writes every word of hi and lo, zeroing the words past the whole groups, so the
  // table pass below can OR into them.
  for (size_t w = 0; w < words; ++w) {
    uint64_t h = 0, l = 0;
    for (size_t half = 0; half < 2; ++half) {
      const size_t g = 2 * w + half;
      if (g >= groups) break;
      uint64_t x;
      // Bits 2j and 2j+1 of the chunk hold sample j's code. Even-bit compaction of x gives the
      // lower code bits and of x >> 1 the upper ones. For a byte 0b11100100 it gives lo 0b1010 and
      // hi 0b1100, one sample per bit.
      std::memcpy(&x, row + 8 * g, 8);
      h |= Even(x >> 1) << (32 * half);
      l |= Even(x) << (32 * half);
    }
    hi[w] = h;
    lo[w] = l;
  }
  // Each of the fewer than 8 leftover bytes adds four bits at nibble i % 16 of word i / 16. With
  // 10 bytes, bytes 8 and 9 fill bits 32..35 and 36..39 of word 0.
  for (size_t i = 8 * groups; i < bytes; ++i) {
    const uint8_t x = row[i];
    const unsigned shift = 4 * static_cast<unsigned>(i % 16);
    hi[i / 16] |= static_cast<uint64_t>(kPlaneLuts.hi[x]) << shift;
    lo[i / 16] |= static_cast<uint64_t>(kPlaneLuts.lo[x]) << shift;
  }
  // Missing means code 1: lower bit set, upper bit clear. In the example byte only sample 1 (lo 1,
  // hi 0) is missing.
  for (size_t w = 0; w < words; ++w) miss[w] = lo[w] & ~hi[w];
  // Padding codes in the last byte decode like real ones, so the last word of each plane is masked
  // down to the real samples.
  if (words) {
    hi[words - 1] &= last_mask;
    lo[words - 1] &= last_mask;
    miss[words - 1] &= last_mask;
  }
}

// pext with the 0x55.. mask gathers the 32 even bits of x, low to high, into the low half of the
// result.
__attribute__((target("bmi2"))) inline uint64_t even_bits_bmi2(uint64_t x) {
  return _pext_u64(x, 0x5555555555555555ull);
}

void decode_row_words_portable(const uint8_t* row, size_t bytes, size_t words, uint64_t last_mask, uint64_t* hi,
                               uint64_t* lo, uint64_t* miss) {
  decode_row_words_with<even_bits>(row, bytes, words, last_mask, hi, lo, miss);
}
// The same with BMI2's parallel bit extract doing the compaction.
__attribute__((target("bmi2"))) void decode_row_words_bmi2(const uint8_t* row, size_t bytes, size_t words,
                                                           uint64_t last_mask, uint64_t* hi, uint64_t* lo,
                                                           uint64_t* miss) {
  decode_row_words_with<even_bits_bmi2>(row, bytes, words, last_mask, hi, lo, miss);
}

// The compaction form: BMI2 from level 2 on (processors that have it).
void decode_row_words(const uint8_t* row, size_t bytes, size_t words, uint64_t last_mask, uint64_t* hi, uint64_t* lo,
                      uint64_t* miss) {
  // The feature flag is read once. BMI2 is used only when the ld_popcount level is also at least
  // 2, so lowering the level turns it off as well.
  static const bool bmi2 = cpu::features().bmi2;
  if (bmi2 && ld_popcount_level().get() >= 2)
    decode_row_words_bmi2(row, bytes, words, last_mask, hi, lo, miss);
  else
    decode_row_words_portable(row, bytes, words, last_mask, hi, lo, miss);
}

}  // namespace

LdPlaneSet ld_decode_row_bitplanes(std::span<const uint8_t> packed, size_t n_rows, size_t bytes_per_row,
                                   uint64_t n_samples, const Parallel& par) {
  LdPlaneSet set;
  // With no rows or no samples the set comes back empty, before any other argument is checked.
  if (n_rows == 0 || n_samples == 0) return set;
  // Each row must be exactly ceil(n/4) bytes, because that is the stride this decoder walks.
  // Trailing bytes after the last row are allowed.
  KP_CHECK(bytes_per_row == (n_samples + 3) / 4, "LD planes: row length does not match the sample count");
  KP_CHECK(packed.size() / bytes_per_row >= n_rows, "LD planes: packed block shorter than its rows");
  const size_t w = ld_plane_words(n_samples);
  set.rows = n_rows;
  set.words = w;
  set.tail_mask = ld_tail_mask(n_samples);
  // Each plane stores n_rows rows of w words back to back, with row r at offset r * w.
  set.hi = PlaneBuffer(n_rows * w);
  set.lo = PlaneBuffer(n_rows * w);
  set.miss = PlaneBuffer(n_rows * w);
  const uint64_t last = set.last_mask();
  // Rows decode independently into disjoint slices, so the parallel loop needs no locking.
  par.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n_rows), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t row = r.begin(); row != r.end(); ++row)
        decode_row_words(packed.data() + row * bytes_per_row, bytes_per_row, w, last, set.hi.data() + row * w,
                         set.lo.data() + row * w, set.miss.data() + row * w);
    });
  });
  return set;
}

void ld_derive_both_called(const LdPlaneSet& planes, size_t row, uint64_t* both, uint64_t* called) {
  KP_CHECK(row < planes.rows, "LD planes: row out of range");
  const size_t w = planes.words;
  const uint64_t* hi = planes.hi_row(row);
  const uint64_t* lo = planes.lo_row(row);
  const uint64_t* miss = planes.miss_row(row);
  // both and called use the planes' layout, row r at r * w, and only this row's slice is written.
  uint64_t* b = both + row * w;
  uint64_t* c = called + row * w;
  // both marks dosage 2 (code 3). called is the complement of missing, whose padding bits come out
  // set and are cleared on the last word.
  for (size_t k = 0; k < w; ++k) {
    b[k] = hi[k] & lo[k];
    c[k] = ~miss[k];
  }
  if (w) c[w - 1] &= planes.last_mask();
}

void ld_decode_row_planes(const uint8_t* row, uint64_t n_samples, uint64_t* hi, uint64_t* lo, uint64_t* miss) {
  decode_row_words(row, static_cast<size_t>((n_samples + 3) / 4), ld_plane_words(n_samples),
                   ld_last_word_mask(n_samples), hi, lo, miss);
}

// Decodes one row into fresh vectors through the same decode_row_words route as the block decoder.
// It also builds the both and called planes that ld_r2_pairwise_complete reads.
LdRowPlanes ld_lut_decode(std::span<const uint8_t> row, uint64_t n_samples) {
  const size_t bytes = static_cast<size_t>((n_samples + 3) / 4);
  KP_CHECK(row.size() >= bytes, "LD row shorter than its samples");
  const size_t w = ld_plane_words(n_samples);
  const uint64_t last = ld_last_word_mask(n_samples);
  LdRowPlanes p;
  p.hi.resize(w);
  p.lo.resize(w);
  p.miss.resize(w);
  p.both.resize(w);
  p.called.resize(w);
  decode_row_words(row.data(), bytes, w, last, p.hi.data(), p.lo.data(), p.miss.data());
  for (size_t k = 0; k < w; ++k) {
    p.both[k] = p.hi[k] & p.lo[k];
    p.called[k] = ~p.miss[k];
  }
  if (w) p.called[w - 1] &= last;
  return p;
}

// ---------------------------------------------------------------- counters and flags

namespace {

// Process-wide counts of dosage products by route, fed only through ProductTally::flush.
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_avx2_calls{0};
std::atomic<uint64_t> g_scalar_calls{0};

// Level 0 means no POPCNT, 1 POPCNT, 2 AVX2, and 3 AVX-512F with BW.
cpu::FamilyLevel g_level(
    "ld_popcount",
    [](const cpu::Features& f) {
      if (!f.popcnt) return 0;
      if (f.avx512f && f.avx512bw) return 3;
      return f.avx2 ? 2 : 1;
    },
    3);

}  // namespace

cpu::FamilyLevel& ld_popcount_level() { return g_level; }

bool prune_force_scalar() {
  static const bool on = [] {
    // Read once per process. Values match without regard to case, and any other value, or no
    // value, leaves the switch off.
    std::optional<std::string> v = env_value("KELPRA_PRUNE_FORCE_SCALAR");
    if (!v) return false;
    const std::string w = text::ascii_lower(*v);
    return w == "1" || w == "y" || w == "on" || w == "yes" || w == "true";
  }();
  return on;
}

// Forcing scalar drops a level of 2 or more to 1, so neither AVX2 nor AVX-512 runs but POPCNT
// still does.
ProductTally::ProductTally() : level_(g_level.get()), avx2_(level_ >= 2 && !prune_force_scalar()) {
  if (!avx2_ && level_ >= 2) level_ = 1;
}

// Adds the local counts to the globals and zeroes them, so each call is reported once. With
// nothing counted it touches no atomic.
void ProductTally::flush() {
  const uint64_t total = avx2_calls_ + scalar_calls_;
  if (total == 0) return;
  g_calls.fetch_add(total);
  if (avx2_calls_) g_avx2_calls.fetch_add(avx2_calls_);
  if (scalar_calls_) g_scalar_calls.fetch_add(scalar_calls_);
  avx2_calls_ = scalar_calls_ = 0;
}

PruneKernelStats prune_kernel_stats(bool reset) {
  // The reset happens before the read, so the returned counts are only what other threads added in
  // between.
  if (reset) {
    g_calls.store(0);
    g_avx2_calls.store(0);
    g_scalar_calls.store(0);
  }
  PruneKernelStats s;
  s.calls = g_calls.load();
  s.avx2_calls = g_avx2_calls.load();
  s.scalar_calls = g_scalar_calls.load();
  s.force_scalar = prune_force_scalar();
  s.avx2_available = cpu::features().avx2 && cpu::features().popcnt;
  const bool avx2_next = g_level.get() >= 2;
  // The name follows the global level rather than any tally's level, and the forced switch takes
  // precedence.
  s.name = s.force_scalar ? "x86_64+scalar(forced)" : avx2_next ? "x86_64+avx2" : "x86_64+scalar";
  // The share of calls on the vector route, or 0 when nothing has been counted.
  s.avx2_ratio = s.calls == 0 ? 0.0 : static_cast<double>(s.avx2_calls) / static_cast<double>(s.calls);
  return s;
}

// ---------------------------------------------------------------- dosage products

namespace {

// The four AND-popcounts of one word pair. always_inline so that each form
// below compiles it for its own target (software count, or POPCNT).
[[gnu::always_inline]] inline uint64_t pair_word(uint64_t xa, uint64_t ya, uint64_t xb, uint64_t yb) {
  // With x and y the two planes, this is the sum over samples of (x_a + y_a)(x_b + y_b), expanded
  // into four AND-popcounts. A sample with both bits set in both rows adds 4.
  return static_cast<uint64_t>(__builtin_popcountll(xa & xb)) + static_cast<uint64_t>(__builtin_popcountll(xa & yb)) +
         static_cast<uint64_t>(__builtin_popcountll(ya & xb)) + static_cast<uint64_t>(__builtin_popcountll(ya & yb));
}

[[gnu::always_inline]] inline uint64_t product_words(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                                     const uint64_t* lo_b, size_t from, size_t to) {
  uint64_t s = 0;
  for (size_t w = from; w < to; ++w) s += pair_word(hi_a[w], lo_a[w], hi_b[w], lo_b[w]);
  return s;
}

// Words [from, W-1) then the masked last word.
[[gnu::always_inline]] inline uint64_t product_rest(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b,
                                                    const uint64_t* lo_b, size_t from, size_t words,
                                                    uint64_t last_mask) {
  // Needs words >= 1, since l would wrap at zero; the callers return early on zero words. Masking
  // b's last word is enough because every term is ANDed with a.
  const size_t l = words - 1;
  return product_words(hi_a, lo_a, hi_b, lo_b, from, l) +
         pair_word(hi_a[l], lo_a[l], hi_b[l] & last_mask, lo_b[l] & last_mask);
}

uint64_t product_portable(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b, const uint64_t* lo_b,
                          size_t words, uint64_t last_mask) {
  return product_rest(hi_a, lo_a, hi_b, lo_b, 0, words, last_mask);
}

__attribute__((target("popcnt"))) uint64_t product_popcnt(const uint64_t* hi_a, const uint64_t* lo_a,
                                                          const uint64_t* hi_b, const uint64_t* lo_b, size_t words,
                                                          uint64_t last_mask) {
  return product_rest(hi_a, lo_a, hi_b, lo_b, 0, words, last_mask);
}

// Prefetches the first lines of the dosage planes of a row (the
// processor's own prefetcher follows longer rows).
[[gnu::always_inline]] inline void prefetch_row(const LdDosageRow& r, size_t words) {
  // Below 64 words it prefetches ceil(words/8) steps of 8 words (64 bytes), otherwise 8 steps, so
  // at most 512 bytes per plane. For example, 20 words prefetch 3 steps.
  const size_t lines = words < 64 ? (words + 7) / 8 : 8;
  for (size_t l = 0; l < lines; ++l) {
    __builtin_prefetch(r.one + 8 * l);
    __builtin_prefetch(r.two + 8 * l);
  }
}

// Rows are prefetched this many rows ahead.
constexpr size_t kGatherAhead = 2;

// The sum of squared dosage differences over one word: one count of the
// samples whose dosages differ, three of those at 0 and 2 (two differs
// while one does not hold in both).
[[gnu::always_inline]] inline uint64_t diff_word(uint64_t one_a, uint64_t two_a, uint64_t one_b, uint64_t two_b,
                                                 uint64_t keep) {
  // Taking a dosage as one + two, with two set only where one is: pairs 0/1 and 1/2 differ by 1
  // and add 1. The pair 0/2 differs by 2 and adds 1 + 3 = 4 through apart.
  const uint64_t t2 = two_a ^ two_b;
  const uint64_t differ = ((one_a ^ one_b) | t2) & keep;
  const uint64_t apart = t2 & ~(one_a & one_b) & keep;
  return static_cast<uint64_t>(__builtin_popcountll(differ)) + 3 * static_cast<uint64_t>(__builtin_popcountll(apart));
}

[[gnu::always_inline]] inline void gather_rows(const LdDosageRow& a, const LdDosageRow* rows, size_t count,
                                               size_t words, uint64_t last_mask, uint64_t* out) {
  // Needs words >= 1; ld_dosage_products_gather returns before this on zero words.
  const size_t l = words - 1;
  for (size_t r = 0; r < count; ++r) {
    if (r + kGatherAhead < count) prefetch_row(rows[r + kGatherAhead], words);
    const LdDosageRow& b = rows[r];
    uint64_t d = 0;
    for (size_t w = 0; w < l; ++w) d += diff_word(a.one[w], a.two[w], b.one[w], b.two[w], ~uint64_t{0});
    d += diff_word(a.one[l], a.two[l], b.one[l], b.two[l], last_mask);
    // Uses a·b = (sq_a + sq_b - sum (a - b)²) / 2, exact in integers because the numerator is
    // twice the product. Example: dosages 2 and 1 give 4 + 1 - 1 = 4, so the product is 2. sq must
    // hold each row's squared-dosage sum under the same mask.
    out[r] = (a.sq + b.sq - d) / 2;
  }
}

void gather_portable(const LdDosageRow& a, const LdDosageRow* rows, size_t count, size_t words, uint64_t last_mask,
                     uint64_t* out) {
  gather_rows(a, rows, count, words, last_mask, out);
}

__attribute__((target("popcnt"))) void gather_popcnt(const LdDosageRow& a, const LdDosageRow* rows, size_t count,
                                                     size_t words, uint64_t last_mask, uint64_t* out) {
  gather_rows(a, rows, count, words, last_mask, out);
}

[[gnu::always_inline]] inline uint64_t square_sum(const uint64_t* one, const uint64_t* two, size_t words,
                                                  uint64_t last_mask) {
  uint64_t s = 0;
  for (size_t w = 0; w < words; ++w) {
    // Each sample's squared dosage is one + 3 two: 1 at dosage 1, 4 at dosage 2. Only the last
    // word needs the padding mask.
    const uint64_t keep = w + 1 == words ? last_mask : ~uint64_t{0};
    s += static_cast<uint64_t>(__builtin_popcountll(one[w] & keep)) +
         3 * static_cast<uint64_t>(__builtin_popcountll(two[w] & keep));
  }
  return s;
}

uint64_t square_sum_portable(const uint64_t* one, const uint64_t* two, size_t words, uint64_t last_mask) {
  return square_sum(one, two, words, last_mask);
}

__attribute__((target("popcnt"))) uint64_t square_sum_popcnt(const uint64_t* one, const uint64_t* two, size_t words,
                                                             uint64_t last_mask) {
  return square_sum(one, two, words, last_mask);
}

}  // namespace

uint64_t ld_dosage_square_sum(const uint64_t* one, const uint64_t* two, size_t words, uint64_t last_mask) {
  // Chooses by the global level, unlike the gather and product entry points, which take their
  // level from the caller or the tally.
  return g_level.get() >= 1 ? square_sum_popcnt(one, two, words, last_mask)
                            : square_sum_portable(one, two, words, last_mask);
}

void ld_dosage_products_gather(const LdDosageRow& a, const LdDosageRow* rows, size_t count, size_t words,
                               uint64_t last_mask, uint64_t* out, int level) {
  // Zero words means no samples, so every product is 0. Returning here also keeps the kernels from
  // indexing word words - 1.
  if (words == 0) {
    std::fill(out, out + count, uint64_t{0});
    return;
  }
  // The level comes from the caller rather than the global setting: 3 and up runs AVX-512, 2 AVX2,
  // 1 POPCNT.
  if (level >= 3)
    ld_dosage_products_gather_avx512(a, rows, count, words, last_mask, out);
  else if (level == 2)
    ld_dosage_products_gather_avx2(a, rows, count, words, last_mask, out);
  else if (level == 1)
    gather_popcnt(a, rows, count, words, last_mask, out);
  else
    gather_portable(a, rows, count, words, last_mask, out);
}

uint64_t ld_dosage_product(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* hi_b, const uint64_t* lo_b,
                           size_t words, uint64_t last_mask, ProductTally& tally) {
  // A zero-word call is tallied as scalar and returns 0 before any kernel runs.
  if (words == 0) {
    tally.add(false);
    return 0;
  }
  // Tallied as AVX2 whenever the tally allows it, including the AVX-512 route. A level of 3 or
  // more implies avx2(), because forcing scalar lowers the level to 1.
  tally.add(tally.avx2());
  if (tally.level() >= 3) return ld_dosage_product_avx512(hi_a, lo_a, hi_b, lo_b, words, last_mask);
  if (tally.avx2()) return ld_dosage_product_avx2(hi_a, lo_a, hi_b, lo_b, words, last_mask);
  if (tally.level() >= 1) return product_popcnt(hi_a, lo_a, hi_b, lo_b, words, last_mask);
  return product_portable(hi_a, lo_a, hi_b, lo_b, words, last_mask);
}

void ld_dosage_products(const LdPlaneSet& planes, size_t row_a, size_t b_first, size_t count, uint64_t* out,
                        ProductTally& tally) {
  // count may be 0, and only then may b_first equal rows.
  KP_CHECK(row_a < planes.rows && b_first <= planes.rows && count <= planes.rows - b_first,
           "LD pair kernel: row out of range");
  const size_t w = planes.words;
  // Without the vector route each pair goes through ld_dosage_product and is tallied one by one.
  if (w == 0 || !tally.avx2()) {
    for (size_t r = 0; r < count; ++r)
      out[r] = ld_dosage_product(planes.hi_row(row_a), planes.lo_row(row_a), planes.hi_row(b_first + r),
                                 planes.lo_row(b_first + r), w, planes.last_mask(), tally);
    return;
  }
  // The b rows are consecutive in the plane buffers (row r at r * words), so the batch kernels
  // take the first row's pointers and a count.
  tally.add(true, count);
  if (tally.level() >= 3) {
    ld_dosage_products_avx512(planes.hi_row(row_a), planes.lo_row(row_a), planes.hi_row(b_first),
                              planes.lo_row(b_first), count, w, planes.last_mask(), out);
    return;
  }
  ld_dosage_products_avx2(planes.hi_row(row_a), planes.lo_row(row_a), planes.hi_row(b_first), planes.lo_row(b_first),
                          count, w, planes.last_mask(), out);
}

// Returns the raw dosage cross-product of the two rows as a double, tallied like any single
// product.
double ld_r2_pair_kernel(size_t row_a, size_t row_b, const LdPlaneSet& planes, ProductTally& tally) {
  KP_CHECK(row_a < planes.rows && row_b < planes.rows, "LD pair kernel: row out of range");
  return static_cast<double>(ld_dosage_product(planes.hi_row(row_a), planes.lo_row(row_a), planes.hi_row(row_b),
                                               planes.lo_row(row_b), planes.words, planes.last_mask(), tally));
}

double ld_r2_avx2_stream_kernel(std::span<const uint64_t> hi_a, std::span<const uint64_t> lo_a,
                                std::span<const uint64_t> hi_b, std::span<const uint64_t> lo_b,
                                std::span<const uint64_t> tail_mask, ProductTally& tally) {
  // The word count comes from hi_a, and the other spans must hold at least that many words.
  const size_t w = hi_a.size();
  KP_CHECK(lo_a.size() >= w && hi_b.size() >= w && lo_b.size() >= w && tail_mask.size() >= w,
           "LD stream kernel: plane slice shorter than W words");
  // Only the last tail-mask word is used. With zero words the product returns 0 without reading
  // it.
  const uint64_t last = w ? tail_mask[w - 1] : 0;
  return static_cast<double>(ld_dosage_product(hi_a.data(), lo_a.data(), hi_b.data(), lo_b.data(), w, last, tally));
}

// ---------------------------------------------------------------- pairwise-complete r²

namespace {

// Sums over samples called in both rows: m is their count, sa and sb the dosage sums, saa and sbb
// the squared sums, and sab the cross sum.
struct PairSums {
  uint64_t m = 0, sa = 0, saa = 0, sb = 0, sbb = 0, sab = 0;
};

[[gnu::always_inline]] inline uint64_t pc(uint64_t x) { return static_cast<uint64_t>(__builtin_popcountll(x)); }

[[gnu::always_inline]] inline void add_word(PairSums& s, uint64_t h, uint64_t hi_a, uint64_t both_a, uint64_t hi_b,
                                            uint64_t both_b) {
  // h restricts the sums to jointly called samples. hi marks dosage 1 or 2 and both marks dosage
  // 2, so a dosage is hi + both and its square hi + 3 both. sab expands (hi_a + both_a)(hi_b +
  // both_b) into four counts.
  const uint64_t ha = h & hi_a, ba = h & both_a;
  const uint64_t pha = pc(ha), pba = pc(ba), phb = pc(h & hi_b), pbb = pc(h & both_b);
  s.m += pc(h);
  s.sab += pc(ha & hi_b) + pc(ha & both_b) + pc(ba & hi_b) + pc(ba & both_b);
  s.sa += pha + pba;
  s.saa += pha + 3 * pba;
  s.sb += phb + pbb;
  s.sbb += phb + 3 * pbb;
}

[[gnu::always_inline]] inline PairSums sums_5plane(const uint64_t* hi_a, const uint64_t* both_a,
                                                   const uint64_t* called_a, const uint64_t* hi_b,
                                                   const uint64_t* both_b, const uint64_t* called_b, size_t words) {
  PairSums s;
  for (size_t w = 0; w < words; ++w) {
    // There is no last-word mask here, so the called planes must have their padding bits cleared,
    // as ld_derive_both_called and ld_lut_decode leave them.
    const uint64_t h = called_a[w] & called_b[w];
    // Words with no jointly called sample add nothing and are skipped.
    if (h == 0) continue;
    add_word(s, h, hi_a[w], both_a[w], hi_b[w], both_b[w]);
  }
  return s;
}

[[gnu::always_inline]] inline PairSums sums_3plane(const uint64_t* hi_a, const uint64_t* lo_a, const uint64_t* miss_a,
                                                   const uint64_t* hi_b, const uint64_t* lo_b, const uint64_t* miss_b,
                                                   size_t words, uint64_t last_mask) {
  PairSums s;
  if (words == 0) return s;
  const size_t l = words - 1;
  for (size_t w = 0; w < l; ++w) {
    // The complement of the missing planes sets the padding bits. Full words have none, and the
    // last word is masked below.
    const uint64_t h = ~(miss_a[w] | miss_b[w]);
    if (h == 0) continue;
    // both is derived on the fly as hi & lo, so this form needs only the three decoded planes.
    add_word(s, h, hi_a[w], hi_a[w] & lo_a[w], hi_b[w], hi_b[w] & lo_b[w]);
  }
  const uint64_t h = last_mask & ~miss_a[l] & ~miss_b[l];
  if (h) add_word(s, h, hi_a[l], hi_a[l] & lo_a[l], hi_b[l], hi_b[l] & lo_b[l]);
  return s;
}

PairSums sums_5plane_portable(const uint64_t* ha, const uint64_t* ba, const uint64_t* ca, const uint64_t* hb,
                              const uint64_t* bb, const uint64_t* cb, size_t w) {
  return sums_5plane(ha, ba, ca, hb, bb, cb, w);
}
__attribute__((target("popcnt"))) PairSums sums_5plane_popcnt(const uint64_t* ha, const uint64_t* ba,
                                                              const uint64_t* ca, const uint64_t* hb,
                                                              const uint64_t* bb, const uint64_t* cb, size_t w) {
  return sums_5plane(ha, ba, ca, hb, bb, cb, w);
}
PairSums sums_3plane_portable(const uint64_t* ha, const uint64_t* la, const uint64_t* ma, const uint64_t* hb,
                              const uint64_t* lb, const uint64_t* mb, size_t w, uint64_t last) {
  return sums_3plane(ha, la, ma, hb, lb, mb, w, last);
}
__attribute__((target("popcnt"))) PairSums sums_3plane_popcnt(const uint64_t* ha, const uint64_t* la,
                                                              const uint64_t* ma, const uint64_t* hb,
                                                              const uint64_t* lb, const uint64_t* mb, size_t w,
                                                              uint64_t last) {
  return sums_3plane(ha, la, ma, hb, lb, mb, w, last);
}

std::optional<double> r2_from_sums(const PairSums& s) {
  // Fewer than two jointly called samples give no r².
  if (s.m < 2) return std::nullopt;
  const double m = static_cast<double>(s.m);
  const double sa = static_cast<double>(s.sa), sb = static_cast<double>(s.sb);
  // Each factor is m² times one row's population variance over the shared samples, so a row
  // constant there gives 0 and the pair gets no value. Example: a = b = (0, 1, 2) gives m 3, sa 3,
  // saa 5, each factor 15 - 9 = 6, and den 36.
  const double den = (m * static_cast<double>(s.saa) - sa * sa) * (m * static_cast<double>(s.sbb) - sb * sb);
  if (!std::isfinite(den) || !(den > 0.0)) return std::nullopt;
  const double num = m * static_cast<double>(s.sab) - sa * sb;
  if (!std::isfinite(num)) return std::nullopt;
  // num² / den is the squared Pearson correlation. In the example sab is 5, num = 15 - 9 = 6, and
  // r² = 36 / 36 = 1.
  return num * num / den;
}

}  // namespace

std::optional<double> ld_r2_pairwise_complete(const uint64_t* hi_a, const uint64_t* both_a, const uint64_t* called_a,
                                              const uint64_t* hi_b, const uint64_t* both_b, const uint64_t* called_b,
                                              size_t words) {
  // Only the POPCNT level matters for these sums; there is no vector form.
  const bool hw = g_level.get() >= 1;
  return r2_from_sums(hw ? sums_5plane_popcnt(hi_a, both_a, called_a, hi_b, both_b, called_b, words)
                         : sums_5plane_portable(hi_a, both_a, called_a, hi_b, both_b, called_b, words));
}

std::optional<double> ld_r2_pairwise_complete_3plane(const uint64_t* hi_a, const uint64_t* lo_a,
                                                     const uint64_t* miss_a, const uint64_t* hi_b,
                                                     const uint64_t* lo_b, const uint64_t* miss_b, size_t words,
                                                     uint64_t last_mask) {
  // Like the five-plane form, but it takes the decoded hi, lo and missing planes and masks the
  // padding itself with last_mask.
  const bool hw = g_level.get() >= 1;
  return r2_from_sums(hw ? sums_3plane_popcnt(hi_a, lo_a, miss_a, hi_b, lo_b, miss_b, words, last_mask)
                         : sums_3plane_portable(hi_a, lo_a, miss_a, hi_b, lo_b, miss_b, words, last_mask));
}

}  // namespace kp::ld
