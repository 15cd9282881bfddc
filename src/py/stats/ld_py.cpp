// Python entries of the linkage-disequilibrium functions. Failures become
// RuntimeError carrying the body's message (KeyboardInterrupt for a message
// that holds the Ctrl+C phrase); argument conversion keeps its TypeError.
#include "py/bind.hpp"
#include "py/stats/ld_errors_py.hpp"
#include "stats/ld.hpp"

namespace kp::py {

// The r² matrix as an (m, m) float32 array owning its buffer, with the
// chromosome keys and positions.
template <>
struct ToPy<ld::LdBlockResult> {
  static PyObject* convert(ld::LdBlockResult&& r) {
    const int64_t m = static_cast<int64_t>(r.m);
    if (r.r2.size() != static_cast<size_t>(m) * static_cast<size_t>(m)) {
      PyObject* exc = ld::int_code_to_pyerr(ld::kShapeIncompatible);
      if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
      }
      return nullptr;
    }
    PyObject* items[3] = {detail::array_to_py(r.r2.release(), DType::F32, {m, m}, false),
                          to_py(std::move(r.chrom)), to_py(std::move(r.pos))};
    return detail::tuple_of(items, 3);
  }
};

namespace {

using ld::KernelStatsArgs;
using ld::LdBlockArgs;

template <class S, class B>
auto ld_function(Sig<S> s, B body) {
  return function(std::move(s), body).errors(ld::map_ld_error);
}

}  // namespace

KP_EXPORT_FUNCTION(fn_bed_ldblock_r2_vexo,
                   ld_function(sig<LdBlockArgs>("bed_ldblock_r2_vexo", arg<&LdBlockArgs::bfile>("bfile"),
                                                arg<&LdBlockArgs::chrom_ranges>("chrom_ranges"),
                                                arg<&LdBlockArgs::start_bp>("start_bp"),
                                                arg<&LdBlockArgs::end_bp>("end_bp"),
                                                opt<&LdBlockArgs::selected_chrom>("selected_chrom"),
                                                opt<&LdBlockArgs::selected_pos>("selected_pos"),
                                                arg<&LdBlockArgs::threads>("threads", 0)),
                               &ld::ld_block_r2_run)
                       .hold_gil());
KP_EXPORT_FUNCTION(fn_packed_prune_kernel_stats,
                   ld_function(sig<KernelStatsArgs>("packed_prune_kernel_stats",
                                                    arg<&KernelStatsArgs::reset>("reset", false)),
                               &ld::packed_prune_kernel_stats)
                       .hold_gil());

}  // namespace kp::py
