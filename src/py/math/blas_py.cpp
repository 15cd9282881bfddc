// Python entries of the BLAS back end: its name (under two names) and the
// BLAS thread count. All keep the interpreter lock for the call.
#include <string>

#include "math/blas.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

std::string backend_name() { return math::blas_backend_name(); }

KP_EXPORT(function(sig("vexo_sgemm_backend"), backend_name).hold_gil());
KP_EXPORT(function(sig("vexo_eigh_lapack_backend"), backend_name).hold_gil());

KP_EXPORT(function(sig("vexo_blas_set_num_threads", arg<uint64_t>("threads")), &math::blas_set_num_threads_locked)
              .hold_gil());

KP_EXPORT(function(sig("vexo_blas_get_num_threads"), []() { return math::blas_get_num_threads(); }).hold_gil());

}  // namespace
}  // namespace kp::py
