// Python entries of the linkage-disequilibrium functions. Failures become
// RuntimeError carrying the body's message (KeyboardInterrupt for a message
// that holds the Ctrl+C phrase); argument conversion keeps its TypeError and
// an output over a source file is a ValueError. An exception of the
// streaming prune's progress callback becomes RuntimeError "TypeName: text".
#include "py/bind.hpp"
#include "py/stats/ld/ld_errors_py.hpp"
#include "stats/ld/ld.hpp"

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
    PyObject* items[3] = {detail::array_to_py(r.r2.release(), DType::F32, {m, m}, false), to_py(std::move(r.chrom)),
                          to_py(std::move(r.pos))};
    return detail::tuple_of(items, 3);
  }
};

// (kept, total) of a fileset prune; the in-memory engine's closing progress
// report is made here, where a pending signal or an exception of the
// callback leaves the call unchanged, and only then is its fileset renamed
// into place (dropped otherwise: earlier files stay).
template <>
struct ToPy<ld::StreamPruneResult> {
  static PyObject* convert(ld::StreamPruneResult&& r) {
    if (r.closing_report) {
      if (PyErr_CheckSignals() < 0) return nullptr;
      PyObject* called = PyObject_CallFunction(static_cast<PyObject*>(r.closing_report->callback.obj), "KK",
                                               static_cast<unsigned long long>(r.total),
                                               static_cast<unsigned long long>(r.total));
      if (!called) return nullptr;
      Py_DECREF(called);
      try {
        r.closing_report->files.commit();
      } catch (const Error& e) {
        set_error(e.kind, e.what(), ErrKind::Runtime);
        return nullptr;
      }
    }
    return to_py(std::make_tuple(r.kept, r.total));
  }
};

namespace {

using ld::KernelStatsArgs;
using ld::LdBlockArgs;
using ld::PackedPruneArgs;
using ld::StreamPruneArgs;

template <class S, class B>
auto ld_function(Sig<S> s, B body) {
  return function(std::move(s), body).errors(ld::map_ld_error);
}

// The window settings every prune takes, after its data arguments.
template <class S>
auto prune_windows() {
  return group(KP_OPT(S, window_bp), KP_OPT(S, window_variants), KP_DEF(S, step_variants),
               KP_DEF(S, r2_threshold), KP_DEF(S, threads));
}

}  // namespace

KP_EXPORT(ld_function(sig<PackedPruneArgs>("bed_packed_ld_prune_maf_priority", KP_ARG(PackedPruneArgs, packed),
                                           KP_ARG(PackedPruneArgs, n_samples), KP_ARG(PackedPruneArgs, chrom_codes),
                                           KP_ARG(PackedPruneArgs, positions), prune_windows<PackedPruneArgs>()),
                      &ld::ld_prune_maf_priority_run));
KP_EXPORT(ld_function(sig<LdBlockArgs>("bed_ldblock_r2_vexo", KP_ARG(LdBlockArgs, bfile),
                                       KP_ARG(LdBlockArgs, chrom_ranges), KP_ARG(LdBlockArgs, start_bp),
                                       KP_ARG(LdBlockArgs, end_bp), KP_OPT(LdBlockArgs, selected_chrom),
                                       KP_OPT(LdBlockArgs, selected_pos), KP_DEF(LdBlockArgs, threads)),
                      &ld::ld_block_r2_run)
              .hold_gil());
KP_EXPORT(ld_function(sig<KernelStatsArgs>("packed_prune_kernel_stats", KP_DEF(KernelStatsArgs, reset)),
                      &ld::packed_prune_kernel_stats)
              .hold_gil());
KP_EXPORT(ld_function(sig<StreamPruneArgs>("bed_prune_to_plink_vexo", KP_ARG(StreamPruneArgs, src_prefix),
                                           KP_ARG(StreamPruneArgs, out_prefix), prune_windows<StreamPruneArgs>(),
                                           progress_group<StreamPruneArgs>()),
                      &ld::ld_prune_stream_run)
              .callback_errors_as_runtime());

}  // namespace kp::py
