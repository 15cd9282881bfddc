// Bit-set kernels over runs of 64-bit words: popcount, AND-popcount and in-place
// AND, OR and NOT. Bit k of a bit vector is bit (k mod 64) of word k / 64.
//
// Each kernel has a scalar and an AVX2 form with identical results. Which form
// runs is fixed once per process for two classes: reduce (the two counts) and
// mutate (the three in-place operations), from the KELPRA_BITWISE_* settings,
// the processor's AVX2 support and, for reduce, an optional timing contest.
// Inputs of at least kBitwiseChunkWords words are cut into chunks of that
// length and run in parallel on the worker pool the caller runs in (outside
// any pool: the process-wide one) when it has 2 or more threads.
//
// All kernels: no allocation, no locks, counts exact and independent of back
// end, thread count and chunking; two-operand kernels need equal lengths (an
// unequal length is an internal error); a destination must not alias another
// operand or be written by anyone else during the call. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/cpu.hpp"
#include "core/values.hpp"

namespace kp::math {

enum class BitwiseBackend { Scalar, Simd };

// Serial limit and parallel chunk length, in words (128 KiB).
inline constexpr size_t kBitwiseChunkWords = 16384;

// Number of set bits. Fixes the reduce back end on first call, even when empty.
uint64_t popcount_words(std::span<const uint64_t> words);
// Number of set bits of a AND b; 0 for empty inputs.
uint64_t and_popcount_words(std::span<const uint64_t> a, std::span<const uint64_t> b);
// a <- a AND b.
void bitand_assign_words(std::span<uint64_t> a, std::span<const uint64_t> b);
// a <- a OR b.
void bitor_into_words(std::span<uint64_t> a, std::span<const uint64_t> b);
// Every word inverted.
void bitnot_words(std::span<uint64_t> words);

// Inverts the first n_valid_bits bits of `words` and clears every bit at or
// above it. Fails (kp::Error) with "bitnot_masked: n_valid_bits=N exceeds
// capacity C bits" when n_valid_bits > 64 * len, before touching anything.
void bitnot_masked_words(std::span<uint64_t> words, uint64_t n_valid_bits);

// The back end of each class (chosen on first call, then fixed).
BitwiseBackend bitwise_reduce_backend();
BitwiseBackend bitwise_mutate_backend();
// The fastest of `candidates` (preceded by scalar when include_scalar) at
// AND-popcount on two fixed pseudo-random buffers; see bitwise.cpp.
BitwiseBackend autotune_bitwise_backend(std::span<const BitwiseBackend> candidates, bool include_scalar);
const char* bitwise_backend_name(BitwiseBackend b);  // "scalar" or "avx2"
// The kernels' level (core/cpu.hpp): 0 portable, 1 the POPCNT instruction,
// 2 AVX2 (the Simd back end). Every level counts the same bits.
cpu::FamilyLevel& bitwise_level();

// The same kernels with an explicit back end (dispatch rule included); Simd
// falls back to scalar on a processor without AVX2.
uint64_t popcount_words_with(BitwiseBackend be, std::span<const uint64_t> words);
uint64_t and_popcount_words_with(BitwiseBackend be, std::span<const uint64_t> a, std::span<const uint64_t> b);

// Single-thread forms over raw runs (n words). The *_avx2 forms require an
// AVX2 processor; they take 4-word blocks and pass the 0 to 3 tail words to
// the scalar form.
namespace bitwise_forms {
uint64_t popcount_words_scalar(const uint64_t* w, size_t n);
uint64_t and_popcount_words_scalar(const uint64_t* a, const uint64_t* b, size_t n);
void bitand_assign_words_scalar(uint64_t* a, const uint64_t* b, size_t n);
void bitor_into_words_scalar(uint64_t* a, const uint64_t* b, size_t n);
void bitnot_words_scalar(uint64_t* w, size_t n);

uint64_t popcount_words_avx2(const uint64_t* w, size_t n);
uint64_t and_popcount_words_avx2(const uint64_t* a, const uint64_t* b, size_t n);
void bitand_assign_words_avx2(uint64_t* a, const uint64_t* b, size_t n);
void bitor_into_words_avx2(uint64_t* a, const uint64_t* b, size_t n);
void bitnot_words_avx2(uint64_t* w, size_t n);
}  // namespace bitwise_forms

// ---------------------------------------------------------------- entry bodies
// Operands are read in index order whatever their layout; a destination must
// be contiguous ("<fn>: dst must be contiguous", "<fn>: words must be
// contiguous"); unequal lengths fail "<fn>: length mismatch (lhs=L, rhs=R)"
// (dst and the operand's parameter name for the two assignments).

struct BitwiseOneArgs {
  Contig<uint64_t, 1> words;
};
struct BitwisePairArgs {
  FnName fn;
  Contig<uint64_t, 1> lhs, rhs;
};
// `src` is the operand (parameter "rhs" of bitand_assign, "src" of bitor_into).
struct BitwiseIntoArgs {
  FnName fn;
  ArrayMut<uint64_t, 1> dst;
  Contig<uint64_t, 1> src;
};
struct BitwiseMaskArgs {
  FnName fn;
  ArrayMut<uint64_t, 1> words;
  uint64_t n_valid_bits{0};
};

uint64_t popcount_body(const BitwiseOneArgs& a);
uint64_t and_popcount_body(const BitwisePairArgs& a);
void bitand_assign_body(const BitwiseIntoArgs& a);
void bitor_into_body(const BitwiseIntoArgs& a);
void bitnot_masked_body(const BitwiseMaskArgs& a);

}  // namespace kp::math
