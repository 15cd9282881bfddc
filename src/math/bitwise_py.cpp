// Python entries of the bit-set kernels: popcount, and_popcount, bitand_assign,
// bitor_into, bitnot_masked. Each keeps the interpreter lock for the call; a
// strided read-only operand is copied, a destination must be contiguous.
#include <string>
#include <vector>

#include "math/bitwise.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using Words = ArrayRef<uint64_t, 1>;
using WordsMut = ArrayMut<uint64_t, 1>;

// The operand's words in index order: the array itself when contiguous, else
// a copy kept in `copy` for the call.
std::span<const uint64_t> operand_words(const Words& w, std::vector<uint64_t>& copy) {
  if (w.is_c_contiguous()) return {w.data, w.size()};
  copy = w.to_vector();
  return copy;
}

std::string n(size_t v) { return std::to_string(v); }

const auto kPopcount = function(sig("popcount", arg<Words>("words")), [](Words words) -> uint64_t {
                         std::vector<uint64_t> copy;
                         return math::popcount_words(operand_words(words, copy));
                       }).hold_gil();

const auto kAndPopcount = function(sig("and_popcount", arg<Words>("lhs"), arg<Words>("rhs")),
                                   [](Words lhs, Words rhs) -> uint64_t {
                                     if (lhs.size() != rhs.size())
                                       fail("and_popcount: length mismatch (lhs=" + n(lhs.size()) +
                                            ", rhs=" + n(rhs.size()) + ")");
                                     std::vector<uint64_t> ca, cb;
                                     return math::and_popcount_words(operand_words(lhs, ca), operand_words(rhs, cb));
                                   }).hold_gil();

const auto kBitandAssign = function(sig("bitand_assign", arg<WordsMut>("dst"), arg<Words>("rhs")),
                                    [](WordsMut dst, Words rhs) {
                                      if (!dst.is_c_contiguous()) fail("bitand_assign: dst must be contiguous");
                                      std::vector<uint64_t> copy;
                                      std::span<const uint64_t> r = operand_words(rhs, copy);
                                      if (dst.size() != r.size())
                                        fail("bitand_assign: length mismatch (dst=" + n(dst.size()) +
                                             ", rhs=" + n(r.size()) + ")");
                                      math::bitand_assign_words({dst.data, dst.size()}, r);
                                    }).hold_gil();

const auto kBitorInto = function(sig("bitor_into", arg<WordsMut>("dst"), arg<Words>("src")),
                                 [](WordsMut dst, Words src) {
                                   if (!dst.is_c_contiguous()) fail("bitor_into: dst must be contiguous");
                                   std::vector<uint64_t> copy;
                                   std::span<const uint64_t> s = operand_words(src, copy);
                                   if (dst.size() != s.size())
                                     fail("bitor_into: length mismatch (dst=" + n(dst.size()) + ", src=" +
                                          n(s.size()) + ")");
                                   math::bitor_into_words({dst.data, dst.size()}, s);
                                 }).hold_gil();

const auto kBitnotMasked = function(sig("bitnot_masked", arg<WordsMut>("words"), arg<uint64_t>("n_valid_bits")),
                                    [](WordsMut words, uint64_t n_valid_bits) {
                                      if (!words.is_c_contiguous()) fail("bitnot_masked: words must be contiguous");
                                      math::bitnot_masked_words({words.data, words.size()}, n_valid_bits);
                                    }).hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(fn_popcount, kPopcount);
KP_EXPORT_FUNCTION(fn_and_popcount, kAndPopcount);
KP_EXPORT_FUNCTION(fn_bitand_assign, kBitandAssign);
KP_EXPORT_FUNCTION(fn_bitor_into, kBitorInto);
KP_EXPORT_FUNCTION(fn_bitnot_masked, kBitnotMasked);

}  // namespace kp::py
