// The Python-free ends of interrupts, progress and internal faults: each goes
// through the installed host.
#include "core/values.hpp"

#include <atomic>

#include "core/host.hpp"

namespace kp {
namespace {

// These default host functions do nothing. The callback reports success and the release token is
// null.
void no_interrupt() {}
void no_progress(Callable, uint64_t, uint64_t) {}
bool no_callback(Callable, std::span<const CallbackArg>, bool) { return true; }
void* no_release() { return nullptr; }
void no_restore(void*) {}

constexpr Host kNoHost{&no_interrupt, &no_progress, &no_callback, &no_release, &no_restore};
// Never null, because set_host replaces a null host with kNoHost.
std::atomic<const Host*> g_host{&kNoHost};

}  // namespace

// The release store pairs with the acquire loads below, so a reader sees the host's function
// pointers fully set.
void set_host(const Host* host) { g_host.store(host ? host : &kNoHost, std::memory_order_release); }

// The file and line are dropped; only the message reaches the Panic.
[[noreturn]] void panic(const char* file, int line, const std::string& msg) {
  (void)file;
  (void)line;
  throw Panic(msg);
}

// The token from release is handed back to restore in the destructor. The host is loaded again
// there, so a set_host in between changes which restore runs.
HostReleased::HostReleased() : token_(g_host.load(std::memory_order_acquire)->release()) {}
HostReleased::~HostReleased() { g_host.load(std::memory_order_acquire)->restore(token_); }

void check_interrupt() { g_host.load(std::memory_order_acquire)->check_interrupt(); }

void Progress::call(uint64_t done) {
  // last_ is updated even without a callback, so report measures its interval from here.
  last_ = done;
  if (!cb_) return;
  g_host.load(std::memory_order_acquire)->progress(cb_, done, total_);
}

bool call_callback(Callable cb, std::span<const CallbackArg> args, bool retry_on_type_error) {
  if (!cb) return true;
  return g_host.load(std::memory_order_acquire)->callback(cb, args, retry_on_type_error);
}

}  // namespace kp
