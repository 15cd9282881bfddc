// Python entries of the bit-set kernels: popcount, and_popcount, bitand_assign,
// bitor_into, bitnot_masked (bodies in math/bitwise.hpp). Each keeps the
// interpreter lock for the call.
#include "math/bitwise.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using namespace math;
using One = BitwiseOneArgs;
using Pair = BitwisePairArgs;
using Into = BitwiseIntoArgs;
using Mask = BitwiseMaskArgs;

// dst, then the operand under its parameter name.
auto into_sig(const char* name, const char* src) {
  return sig<Into>(name, fn_name<&Into::fn>(), KP_ARG(Into, dst), arg<&Into::src>(src));
}

}  // namespace

KP_EXPORT(function(sig<One>("popcount", KP_ARG(One, words)), &popcount_body).hold_gil());
KP_EXPORT(function(sig<Pair>("and_popcount", fn_name<&Pair::fn>(), KP_ARG(Pair, lhs), KP_ARG(Pair, rhs)),
                   &and_popcount_body)
              .hold_gil());
KP_EXPORT(function(into_sig("bitand_assign", "rhs"), &bitand_assign_body).hold_gil());
KP_EXPORT(function(into_sig("bitor_into", "src"), &bitor_into_body).hold_gil());
KP_EXPORT(function(sig<Mask>("bitnot_masked", fn_name<&Mask::fn>(), KP_ARG(Mask, words), KP_ARG(Mask, n_valid_bits)),
                   &bitnot_masked_body)
              .hold_gil());

}  // namespace kp::py
