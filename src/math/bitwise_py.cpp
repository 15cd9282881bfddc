// Python entries of the bit-set kernels: popcount, and_popcount, bitand_assign,
// bitor_into, bitnot_masked. Each keeps the interpreter lock for the call; an
// operand is read in index order whatever its layout, a destination must be
// contiguous.
#include <string>

#include "math/bitwise.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using Words = Contig<uint64_t, 1>;
using WordsMut = ArrayMut<uint64_t, 1>;

std::string n(size_t v) { return std::to_string(v); }

// The argument records filled by the signatures below; their members match the fields of the math
// layer's Bitwise*Args.
struct OneIn {
  Words words;
};
struct PairIn {
  FnName fn;
  Words lhs, rhs;
};
struct IntoIn {
  FnName fn;
  WordsMut dst;
  Words src;
};
struct MaskIn {
  FnName fn;
  WordsMut words;
  uint64_t n_valid_bits;
};

// OneIn carries no function name, so popcount raises no prefixed message of its own.
uint64_t popcount(const OneIn& a) { return math::popcount_words(a.words.span()); }

uint64_t and_popcount(const PairIn& a) {
  // Checked here so unequal lengths surface as a named user error rather than reaching the
  // internal panic in math::and_popcount_words.
  if (a.lhs.size() != a.rhs.size())
    fail(a.fn.str() + ": length mismatch (lhs=" + n(a.lhs.size()) + ", rhs=" + n(a.rhs.size()) + ")");
  return math::and_popcount_words(a.lhs.span(), a.rhs.span());
}

// dst and the operand, checked; `src_name` is the operand's parameter.
std::span<uint64_t> checked_dst(const IntoIn& a, const char* src_name) {
  // Contiguity is tested before length; the span returned below is valid only for a contiguous
  // dst.
  if (!a.dst.is_c_contiguous()) fail(a.fn.str() + ": dst must be contiguous");
  if (a.dst.size() != a.src.size())
    fail(a.fn.str() + ": length mismatch (dst=" + n(a.dst.size()) + ", " + src_name + "=" + n(a.src.size()) + ")");
  return {a.dst.data, a.dst.size()};
}

// The "rhs" and "src" labels match the operand names declared for each function in the exports
// below.
void bitand_assign(const IntoIn& a) { math::bitand_assign_words(checked_dst(a, "rhs"), a.src.span()); }
void bitor_into(const IntoIn& a) { math::bitor_into_words(checked_dst(a, "src"), a.src.span()); }

void bitnot_masked(const MaskIn& a) {
  if (!a.words.is_c_contiguous()) fail(a.fn.str() + ": words must be contiguous");
  // Capacity errors from bitnot_masked_words carry its fixed "bitnot_masked:" prefix; no word
  // changes before that check.
  math::bitnot_masked_words({a.words.data, a.words.size()}, a.n_valid_bits);
}

}  // namespace

// Each export binds a signature with its named arguments to a body; hold_gil keeps the interpreter
// lock on the calling thread for the whole kernel, parallel chunks included.
KP_EXPORT_FUNCTION(fn_popcount, function(sig<OneIn>("popcount", arg<&OneIn::words>("words")), popcount).hold_gil());
KP_EXPORT_FUNCTION(fn_and_popcount, function(sig<PairIn>("and_popcount", fn_name<&PairIn::fn>(),
                                                         arg<&PairIn::lhs>("lhs"), arg<&PairIn::rhs>("rhs")),
                                             and_popcount)
                                        .hold_gil());
KP_EXPORT_FUNCTION(fn_bitand_assign, function(sig<IntoIn>("bitand_assign", fn_name<&IntoIn::fn>(),
                                                          arg<&IntoIn::dst>("dst"), arg<&IntoIn::src>("rhs")),
                                              bitand_assign)
                                         .hold_gil());
KP_EXPORT_FUNCTION(fn_bitor_into, function(sig<IntoIn>("bitor_into", fn_name<&IntoIn::fn>(), arg<&IntoIn::dst>("dst"),
                                                       arg<&IntoIn::src>("src")),
                                           bitor_into)
                                      .hold_gil());
// n_valid_bits is bound as a plain integer; its bound against the word count is checked inside
// bitnot_masked_words.
KP_EXPORT_FUNCTION(fn_bitnot_masked, function(sig<MaskIn>("bitnot_masked", fn_name<&MaskIn::fn>(),
                                                          arg<&MaskIn::words>("words"),
                                                          arg<&MaskIn::n_valid_bits>("n_valid_bits")),
                                              bitnot_masked)
                                         .hold_gil());

}  // namespace kp::py
