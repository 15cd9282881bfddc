// The host interface: how the Python-free code reaches the interpreter that
// called it. The binding layer installs its host once at load time; without
// one (a plain C++ program) interrupts never arrive and callbacks are not
// called. Each function runs on the calling thread only, between blocks.
#pragma once

#include <cstdint>
#include <span>

namespace kp {

struct Callable;
struct CallbackArg;

struct Host {
  // Throws Error(Interrupt) for Ctrl+C, PythonErrorPending for another raised exception.
  void (*check_interrupt)();
  // Calls cb(done, total); PythonErrorPending when it raised.
  void (*progress)(Callable cb, uint64_t done, uint64_t total);
  // Calls cb(args...); see call_callback.
  bool (*callback)(Callable cb, std::span<const CallbackArg> args, bool retry_on_type_error);
  // Lets other interpreter threads run until the matching restore (token in, token out).
  void* (*release)();
  void (*restore)(void* token);
};

// Installs the host (a pointer to a static object; null restores the default).
void set_host(const Host* host);

// Lets other interpreter threads run for its lifetime, for a body that holds
// the interpreter lock and is about to wait or compute without callbacks.
// Nothing happens without a host.
class HostReleased {
 public:
  HostReleased();
  ~HostReleased();
  HostReleased(const HostReleased&) = delete;
  HostReleased& operator=(const HostReleased&) = delete;

 private:
  void* token_;
};

}  // namespace kp
