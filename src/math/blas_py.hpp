// For entries that hold the interpreter lock: take the BLAS thread-count lock
// without blocking the interpreter while another thread holds it.
#pragma once

#include <mutex>

#include "math/blas.hpp"
#include "py/bind.hpp"

namespace kp::py {

// The interpreter lock is released only while waiting, so a thread that holds
// the BLAS lock and needs the interpreter (a progress callback) can go on.
inline std::unique_lock<std::mutex> lock_blas_threads_holding_gil() {
  std::unique_lock<std::mutex> lock(math::blas_threads_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    GilRelease released;
    lock.lock();
  }
  return lock;
}

}  // namespace kp::py
