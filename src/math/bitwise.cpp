/*
 * Counts and combines bits over runs of 64-bit words. Each call chooses between the scalar forms
 * defined here and the AVX2 forms, and between one serial call and TBB chunks. The processor level
 * from bitwise_level gates the choice: level 1 builds the scalar counts with POPCNT, and level 2
 * permits the Simd back end. Function-local statics fix each class once per process: reduce from
 * environment settings and, by default, a timed contest in autotune_bitwise_backend; mutate from
 * its own settings, otherwise copying the reduce choice. Public kernels check lengths, then hand a
 * form(offset, length) lambda to reduce_dispatch or mutate_dispatch; the *_body functions add
 * user-facing checks first.
 */
#include "math/bitwise.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "core/values.hpp"
#include "core/common.hpp"
#include "core/cpu.hpp"

namespace kp::math {

// ---------------------------------------------------------------- scalar forms

namespace {
// Level 2 needs both AVX2 and POPCNT, level 1 needs POPCNT alone, and 0 means neither; the scalar
// counts test >= 1 and use_simd tests >= 2.
cpu::FamilyLevel g_level("bitwise", [](const cpu::Features& f) { return f.avx2 && f.popcnt ? 2 : f.popcnt ? 1 : 0; },
                         2);
}  // namespace

cpu::FamilyLevel& bitwise_level() { return g_level; }

namespace bitwise_forms {

namespace {

// Four words per step into four partial sums, then the remaining words. The
// body is expanded in each caller so that __builtin_popcountll becomes the
// POPCNT instruction where the caller is compiled for it.
#define KP_POPCOUNT4(EXPR)                                       \
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;                       \
  size_t i = 0;                                                  \
  for (; i + 4 <= n; i += 4) {                                   \
    s0 += static_cast<uint64_t>(__builtin_popcountll(EXPR(i)));  \
    s1 += static_cast<uint64_t>(__builtin_popcountll(EXPR(i + 1))); \
    s2 += static_cast<uint64_t>(__builtin_popcountll(EXPR(i + 2))); \
    s3 += static_cast<uint64_t>(__builtin_popcountll(EXPR(i + 3))); \
  }                                                              \
  for (; i < n; ++i) s0 += static_cast<uint64_t>(__builtin_popcountll(EXPR(i))); \
  return s0 + s1 + s2 + s3;

// Per-index expressions fed to KP_POPCOUNT4: one word, or the AND of the two words at the same
// index.
#define KP_W(i) w[i]
#define KP_AB(i) (a[i] & b[i])

// Each hw/sw pair expands the same body and differs only in the popcnt target attribute, so the sw
// forms run on processors without the instruction.
__attribute__((target("popcnt"))) uint64_t popcount_hw(const uint64_t* w, size_t n) { KP_POPCOUNT4(KP_W) }
uint64_t popcount_sw(const uint64_t* w, size_t n) { KP_POPCOUNT4(KP_W) }
__attribute__((target("popcnt"))) uint64_t and_popcount_hw(const uint64_t* a, const uint64_t* b, size_t n) {
  KP_POPCOUNT4(KP_AB)
}
uint64_t and_popcount_sw(const uint64_t* a, const uint64_t* b, size_t n) { KP_POPCOUNT4(KP_AB) }

#undef KP_POPCOUNT4
#undef KP_W
#undef KP_AB

}  // namespace

// The level is read on every call rather than cached here; both branches count the same bits, so
// the result does not depend on which one runs.
uint64_t popcount_words_scalar(const uint64_t* w, size_t n) {
  return bitwise_level().get() >= 1 ? popcount_hw(w, n) : popcount_sw(w, n);
}
uint64_t and_popcount_words_scalar(const uint64_t* a, const uint64_t* b, size_t n) {
  return bitwise_level().get() >= 1 ? and_popcount_hw(a, b, n) : and_popcount_sw(a, b, n);
}
void bitand_assign_words_scalar(uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] &= b[i];
}
void bitor_into_words_scalar(uint64_t* a, const uint64_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] |= b[i];
}
void bitnot_words_scalar(uint64_t* w, size_t n) {
  for (size_t i = 0; i < n; ++i) w[i] = ~w[i];
}

}  // namespace bitwise_forms

using namespace bitwise_forms;

// ---------------------------------------------------------------- dispatch

const char* bitwise_backend_name(BitwiseBackend b) { return b == BitwiseBackend::Simd ? "avx2" : "scalar"; }

namespace {

// Simd requested on a processor below level 2 runs the scalar forms, which is how the *_with
// kernels fall back.
bool use_simd(BitwiseBackend be) { return be == BitwiseBackend::Simd && bitwise_level().get() >= 2; }

// Threads of the pool the caller runs in (the process-wide pool outside any).
bool parallel_worthwhile(size_t n) {
  // A run of exactly kBitwiseChunkWords words already takes the parallel path, as a single chunk;
  // a one-thread arena always runs serially.
  return n >= kBitwiseChunkWords && tbb::this_task_arena::max_concurrency() >= 2;
}

// Ceiling division: 40000 words give (40000 + 16383) / 16384 = 3 chunks.
size_t chunk_count(size_t n) { return (n + kBitwiseChunkWords - 1) / kBitwiseChunkWords; }

// form(offset, length) over the whole run, or summed over parallel chunks.
template <class Form>
uint64_t reduce_dispatch(size_t n, const Form& form) {
  if (!parallel_worthwhile(n)) return form(0, n);
  // Grain 1 lets TBB hand out single chunks. Each task folds its chunks into acc starting from 0,
  // and std::plus joins the partial counts, so integer addition keeps the total exact under any
  // split.
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, chunk_count(n), 1), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& r, uint64_t acc) {
        for (size_t c = r.begin(); c < r.end(); ++c) {
          const size_t off = c * kBitwiseChunkWords;
          // The last chunk is short: for n = 40000 the chunks are (0, 16384), (16384, 16384) and
          // (32768, 7232).
          acc += form(off, std::min(kBitwiseChunkWords, n - off));
        }
        return acc;
      },
      std::plus<uint64_t>());
}

// form(offset, length) over the whole run, or over disjoint parallel chunks.
template <class Form>
void mutate_dispatch(size_t n, const Form& form) {
  if (!parallel_worthwhile(n)) {
    form(0, n);
    return;
  }
  // Chunks never overlap, so parallel writes hit disjoint words; capturing form and n by reference
  // holds because parallel_for returns only after every chunk ends.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunk_count(n), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c < r.end(); ++c) {
      const size_t off = c * kBitwiseChunkWords;
      form(off, std::min(kBitwiseChunkWords, n - off));
    }
  });
}

// ---------------------------------------------------------------- settings

// Each setting is read at most once per process, when first reached.
bool setting_force_scalar() {
  static const bool v = env_flag_true("KELPRA_BITWISE_FORCE_SCALAR");
  return v;
}
const std::optional<std::string>& setting_reduce_backend() {
  static const std::optional<std::string> v = env_lowercase_value("KELPRA_BITWISE_REDUCE_BACKEND");
  return v;
}
const std::optional<std::string>& setting_mutate_backend() {
  static const std::optional<std::string> v = env_lowercase_value("KELPRA_BITWISE_MUTATE_BACKEND");
  return v;
}
bool setting_force_simd_reduce() {
  static const bool v = env_flag_true("KELPRA_BITWISE_FORCE_SIMD_REDUCE");
  return v;
}
bool setting_force_simd_mutate() {
  static const bool v = env_flag_true("KELPRA_BITWISE_FORCE_SIMD_MUTATE");
  return v;
}
bool setting_autotune() {
  static const bool v = env_not_off("KELPRA_BITWISE_AUTOTUNE", SwitchWords::Letters);
  return v;
}
uint64_t setting_autotune_iters() {
  static const uint64_t v = [] {
    // An unset or zero count falls back to 6 timed calls per contestant.
    uint64_t r = env_count("KELPRA_BITWISE_AUTOTUNE_ITERS").value_or(6);
    return r == 0 ? uint64_t{6} : r;
  }();
  return v;
}
uint64_t setting_autotune_words() {
  static const uint64_t v = [] {
    // Unset values and values under 1024 words fall back to 65536 words per buffer, 512 KiB each.
    uint64_t r = env_count("KELPRA_BITWISE_AUTOTUNE_WORDS").value_or(65536);
    return r < 1024 ? uint64_t{65536} : r;
  }();
  return v;
}
bool setting_debug() {
  static const bool v = env_flag_true("KELPRA_BITWISE_BACKEND_DEBUG");
  return v;
}

void debug_line(const char* cls, BitwiseBackend b) {
  // Printed at most once per class, because both callers cache their result in a static.
  if (setting_debug()) std::fprintf(stderr, "[bitwise] %s_backend=%s\n", cls, bitwise_backend_name(b));
}

BitwiseBackend choose_reduce_backend() {
  // Precedence: forced scalar, then processor level, then the explicit value, then the contest.
  if (setting_force_scalar()) return BitwiseBackend::Scalar;
  if (bitwise_level().get() < 2) return BitwiseBackend::Scalar;
  const BitwiseBackend simd[] = {BitwiseBackend::Simd};
  const std::optional<std::string>& v = setting_reduce_backend();
  if (v && *v == "scalar") return BitwiseBackend::Scalar;
  if (v && *v == "avx2") return BitwiseBackend::Simd;
  // "simd" runs the contest with Simd as the only contestant, so it yields Simd whether or not
  // autotuning is on. Any other value, or none, enters the default contest, which includes scalar
  // unless KELPRA_BITWISE_FORCE_SIMD_REDUCE is set.
  if (v && *v == "simd") return autotune_bitwise_backend(simd, false);
  return autotune_bitwise_backend(simd, !setting_force_simd_reduce());
}

BitwiseBackend choose_mutate_backend() {
  if (setting_force_scalar()) return BitwiseBackend::Scalar;
  if (bitwise_level().get() < 2) return BitwiseBackend::Scalar;
  const std::optional<std::string>& v = setting_mutate_backend();
  if (v && *v == "scalar") return BitwiseBackend::Scalar;
  if (v && (*v == "simd" || *v == "avx2")) return BitwiseBackend::Simd;
  if (setting_force_simd_mutate()) return BitwiseBackend::Simd;
  // With no mutate setting, the reduce choice is reused, so the first mutate call may run the
  // reduce contest as well.
  return bitwise_reduce_backend();
}

// The contest's buffers: xorshift-multiply words, the same on every run.
std::vector<uint64_t> contest_words(uint64_t state, size_t n) {
  std::vector<uint64_t> out(n);
  uint64_t x = state;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 7;
    x ^= x >> 9;
    x *= 0xd1342543de82ef95ULL;
    out[i] = x;
  }
  return out;
}

}  // namespace

BitwiseBackend bitwise_reduce_backend() {
  // The lambda runs once, under the thread-safe initialization of a function-local static;
  // concurrent first callers wait for the same choice, contest included.
  static const BitwiseBackend b = [] {
    BitwiseBackend r = choose_reduce_backend();
    debug_line("reduce", r);
    return r;
  }();
  return b;
}

BitwiseBackend bitwise_mutate_backend() {
  // Same once-only rule; choose_mutate_backend may itself trigger bitwise_reduce_backend and its
  // contest.
  static const BitwiseBackend b = [] {
    BitwiseBackend r = choose_mutate_backend();
    debug_line("mutate", r);
    return r;
  }();
  return b;
}

BitwiseBackend autotune_bitwise_backend(std::span<const BitwiseBackend> candidates, bool include_scalar) {
  // An empty candidate list yields Scalar without timing. With autotuning off, the first candidate
  // wins untimed, even when include_scalar is set.
  if (candidates.empty()) return BitwiseBackend::Scalar;
  if (!setting_autotune()) return candidates[0];
  const size_t words = static_cast<size_t>(setting_autotune_words());
  const uint64_t iters = setting_autotune_iters();
  // Two differently seeded buffers of `words` words are rebuilt on every call. At the default
  // 65536 words, each timed call is four parallel chunks when the pool has 2 or more threads.
  const std::vector<uint64_t> a = contest_words(0x8c032fc1e5f6a2e5ULL, words);
  const std::vector<uint64_t> b = contest_words(0x91dab210f82f3f34ULL, words);
  std::vector<BitwiseBackend> trials;
  if (include_scalar) trials.push_back(BitwiseBackend::Scalar);
  trials.insert(trials.end(), candidates.begin(), candidates.end());
  // Trials run in list order and only a strictly shorter time replaces best, so scalar, listed
  // first when included, wins ties.
  BitwiseBackend best = trials[0];
  double best_time = std::numeric_limits<double>::infinity();
  // Every result is folded into a volatile so the timed calls cannot be dropped as unused.
  volatile uint64_t sink = 0;
  for (BitwiseBackend be : trials) {
    sink = sink ^ and_popcount_words_with(be, a, b);  // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t r = 0; r < iters; ++r) sink = sink ^ and_popcount_words_with(be, a, b);
    // Total seconds for all iters timed calls of one back end; the warm-up call is excluded.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (secs < best_time) {
      best_time = secs;
      best = be;
    }
  }
  return best;
}

// ---------------------------------------------------------------- kernels

uint64_t popcount_words_with(BitwiseBackend be, std::span<const uint64_t> words) {
  const uint64_t* w = words.data();
  // w is the run's base; each chunk's lambda offsets into it, so a form sees only its own slice.
  if (use_simd(be))
    return reduce_dispatch(words.size(), [w](size_t off, size_t len) { return popcount_words_avx2(w + off, len); });
  return reduce_dispatch(words.size(), [w](size_t off, size_t len) { return popcount_words_scalar(w + off, len); });
}

uint64_t and_popcount_words_with(BitwiseBackend be, std::span<const uint64_t> a, std::span<const uint64_t> b) {
  // Checked before any dispatch, so unequal spans never reach a form, which reads both at one
  // length.
  if (a.size() != b.size()) {
    ::kp::panic(__FILE__, __LINE__,
                "and_popcount: length mismatch (lhs=" + std::to_string(a.size()) + ", rhs=" + std::to_string(b.size()) +
                    ")");
  }
  const uint64_t* pa = a.data();
  const uint64_t* pb = b.data();
  if (use_simd(be))
    return reduce_dispatch(a.size(),
                           [=](size_t off, size_t len) { return and_popcount_words_avx2(pa + off, pb + off, len); });
  return reduce_dispatch(a.size(),
                         [=](size_t off, size_t len) { return and_popcount_words_scalar(pa + off, pb + off, len); });
}

uint64_t popcount_words(std::span<const uint64_t> words) {
  return popcount_words_with(bitwise_reduce_backend(), words);
}

uint64_t and_popcount_words(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  // Two empty spans return before bitwise_reduce_backend is called, so, unlike popcount_words,
  // this path does not fix the reduce back end.
  if (a.empty() && b.empty()) return 0;
  // Unequal lengths go straight to the panic in and_popcount_words_with without first running
  // back-end selection.
  if (a.size() != b.size()) return and_popcount_words_with(BitwiseBackend::Scalar, a, b);  // panics
  return and_popcount_words_with(bitwise_reduce_backend(), a, b);
}

void bitand_assign_words(std::span<uint64_t> a, std::span<const uint64_t> b) {
  if (a.size() != b.size()) {
    ::kp::panic(__FILE__, __LINE__,
                "bitand_assign: length mismatch (dst=" + std::to_string(a.size()) + ", rhs=" +
                    std::to_string(b.size()) + ")");
  }
  // An empty run returns before the mutate back end is chosen.
  if (a.empty()) return;
  uint64_t* pa = a.data();
  const uint64_t* pb = b.data();
  if (use_simd(bitwise_mutate_backend()))
    mutate_dispatch(a.size(), [=](size_t off, size_t len) { bitand_assign_words_avx2(pa + off, pb + off, len); });
  else
    mutate_dispatch(a.size(), [=](size_t off, size_t len) { bitand_assign_words_scalar(pa + off, pb + off, len); });
}

void bitor_into_words(std::span<uint64_t> a, std::span<const uint64_t> b) {
  if (a.size() != b.size()) {
    ::kp::panic(__FILE__, __LINE__,
                "bitor_into: length mismatch (dst=" + std::to_string(a.size()) + ", src=" + std::to_string(b.size()) +
                    ")");
  }
  if (a.empty()) return;
  uint64_t* pa = a.data();
  const uint64_t* pb = b.data();
  if (use_simd(bitwise_mutate_backend()))
    mutate_dispatch(a.size(), [=](size_t off, size_t len) { bitor_into_words_avx2(pa + off, pb + off, len); });
  else
    mutate_dispatch(a.size(), [=](size_t off, size_t len) { bitor_into_words_scalar(pa + off, pb + off, len); });
}

void bitnot_words(std::span<uint64_t> words) {
  if (words.empty()) return;
  uint64_t* w = words.data();
  if (use_simd(bitwise_mutate_backend()))
    mutate_dispatch(words.size(), [=](size_t off, size_t len) { bitnot_words_avx2(w + off, len); });
  else
    mutate_dispatch(words.size(), [=](size_t off, size_t len) { bitnot_words_scalar(w + off, len); });
}

void bitnot_masked_words(std::span<uint64_t> words, uint64_t n_valid_bits) {
  const size_t len = words.size();
  const uint64_t full_words = n_valid_bits / 64;
  const uint64_t rem = n_valid_bits % 64;
  // Words needed to hold the valid bits: 130 bits give 2 full words plus 2 remainder bits, so 3
  // words; 64 bits give exactly 1.
  const uint64_t needed = full_words + (rem != 0 ? 1 : 0);
  if (needed > len) {
    uint64_t cap;
    // The capacity in the message saturates at UINT64_MAX when len * 64 overflows.
    if (__builtin_mul_overflow(static_cast<uint64_t>(len), uint64_t{64}, &cap)) cap = UINT64_MAX;
    fail("bitnot_masked: n_valid_bits=" + std::to_string(n_valid_bits) + " exceeds capacity " + std::to_string(cap) +
         " bits");
  }
  // An empty span passes the check only with n_valid_bits = 0 and then has nothing to write.
  if (len == 0) return;
  uint64_t* w = words.data();
  // Zero valid bits clears every word with no inversion.
  if (n_valid_bits == 0) {
    std::fill(w, w + len, uint64_t{0});
    return;
  }
  const size_t h = static_cast<size_t>(needed);
  // The inversion goes through bitnot_words, so it uses the mutate back end and may run in
  // parallel chunks.
  bitnot_words(words.first(h));
  // Keeps the low rem bits of the last valid word: with 130 bits, rem = 2 and the mask is 3,
  // leaving bits 128 and 129 of word 2. Since rem is between 1 and 63 here, the shift is defined.
  if (rem != 0) w[h - 1] &= (uint64_t{1} << rem) - 1;
  const size_t clear = len - h;
  if (clear == 0) return;
  uint64_t* tail = w + h;
  // Words from h to the end are zeroed, in parallel chunks when clear is large; with 64 bits over
  // 4 words, word 0 is inverted and words 1 to 3 are cleared.
  mutate_dispatch(clear, [tail](size_t off, size_t n) { std::fill(tail + off, tail + off + n, uint64_t{0}); });
}

// ---------------------------------------------------------------- entry bodies

namespace {

std::string num(size_t v) { return std::to_string(v); }

// dst and the operand, checked; `src_name` is the operand's parameter.
std::span<uint64_t> checked_dst(const BitwiseIntoArgs& a, const char* src_name) {
  // Contiguity is checked before length, so a strided dst of the wrong length reports contiguity.
  if (!a.dst.is_c_contiguous()) fail(a.fn.str() + ": dst must be contiguous");
  if (a.dst.size() != a.src.size())
    fail(a.fn.str() + ": length mismatch (dst=" + num(a.dst.size()) + ", " + src_name + "=" + num(a.src.size()) +
         ")");
  // A raw span over dst.data is valid only because contiguity was just checked.
  return {a.dst.data, a.dst.size()};
}

}  // namespace

// BitwiseOneArgs carries no function name, so popcount adds no prefixed message of its own.
uint64_t popcount_body(const BitwiseOneArgs& a) { return popcount_words(a.words.span()); }

uint64_t and_popcount_body(const BitwisePairArgs& a) {
  // Catching unequal lengths here turns them into a kp::Error named after the caller, instead of
  // the internal panic reached through and_popcount_words.
  if (a.lhs.size() != a.rhs.size())
    fail(a.fn.str() + ": length mismatch (lhs=" + num(a.lhs.size()) + ", rhs=" + num(a.rhs.size()) + ")");
  return and_popcount_words(a.lhs.span(), a.rhs.span());
}

// The labels "rhs" and "src" name the operand in the length-mismatch message.
void bitand_assign_body(const BitwiseIntoArgs& a) { bitand_assign_words(checked_dst(a, "rhs"), a.src.span()); }
void bitor_into_body(const BitwiseIntoArgs& a) { bitor_into_words(checked_dst(a, "src"), a.src.span()); }

void bitnot_masked_body(const BitwiseMaskArgs& a) {
  if (!a.words.is_c_contiguous()) fail(a.fn.str() + ": words must be contiguous");
  // A capacity failure carries the fixed "bitnot_masked:" prefix from bitnot_masked_words, not
  // a.fn.
  bitnot_masked_words({a.words.data, a.words.size()}, a.n_valid_bits);
}

}  // namespace kp::math
