// Python entries of the symmetric eigen-decomposition: a seeded test matrix,
// a NumPy array (copied or in place) and a matrix file (bodies in
// math/eigh.hpp). All keep the interpreter lock.
#include "math/eigh.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using namespace math;

// The input, then threads, then any more, then the options every entry takes.
template <class S>
auto eigh_sig(const char* name, auto input, auto... more) {
  return sig<S>(name, input, KP_DEF(S, threads), more..., fn_name<&S::fn>(), KP_OPT(S, driver), KP_DEF(S, jobz),
                KP_DEF(S, require_lapack));
}
using DebugIn = EighDebugArgs;
using ArrayIn = EighArrayArgs;
using FileIn = EighFileArgs;
using InplaceIn = EighInplaceArgs;

}  // namespace

KP_EXPORT(function(eigh_sig<DebugIn>("vexo_eigh_debug_f64", KP_DEF(DebugIn, n), KP_DEF(DebugIn, seed)),
                   &eigh_debug_body)
              .hold_gil());
KP_EXPORT(function(eigh_sig<ArrayIn>("vexo_eigh_from_array_f64", KP_ARG(ArrayIn, a)), &eigh_array_body).hold_gil());
KP_EXPORT(
    function(eigh_sig<FileIn>("vexo_eigh_from_matrix_file_f64", KP_ARG(FileIn, path)), &eigh_file_body).hold_gil());
KP_EXPORT(function(eigh_sig<InplaceIn>("vexo_eigh_from_array_f64_inplace", KP_ARG(InplaceIn, a)), &eigh_inplace_body)
              .hold_gil());

}  // namespace kp::py
