// Entry frame services shared by every subsystem: worker pools by thread
// count, checked index lists, environment switches. Python-free.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/task_arena.h>

namespace kp {

// A work-stealing pool with a fixed number of workers (the calling thread
// takes one of the slots while it runs work inside). Run parallel loops
// (tbb::parallel_for and friends) inside execute().
//
// The pool layer starts its worker threads on demand and keeps every one it
// started, asleep, until the process ends: a pool's size is also how many
// threads it may leave behind. A size above max_pool_threads() is refused.
class WorkerPool {
 public:
  // 0: the pool layer's default size. Above max_pool_threads(): Error
  // (value) "thread pool build failed: too many threads requested (<n>;
  // at most <max>)", before any thread is started.
  explicit WorkerPool(uint64_t threads);
  unsigned threads() const { return threads_; }
  template <class F>
  decltype(auto) execute(F&& f) {
    return arena_.execute(std::forward<F>(f));
  }
  tbb::task_arena& arena() { return arena_; }

 private:
  unsigned threads_;
  tbb::task_arena arena_;
};

using PoolHandle = std::shared_ptr<WorkerPool>;

// The largest pool the module builds: the number of workers the pool layer
// guarantees it can start (four per available processor, two per processor
// beyond 128 processors, and at least 256).
uint64_t max_pool_threads();

// A cached pool of exactly `threads` workers, private to the calling OS thread:
// the same thread asking for the same count gets the same pool back; another
// thread builds its own. Entries are never removed. A count above
// max_pool_threads() is refused as WorkerPool says; another failure is Error
// (runtime) "thread pool build failed: <reason>".
PoolHandle worker_pool_for_threads(uint64_t threads);

// Number of logical processors available to the process (at least 1).
unsigned available_processors();

// The process-wide pool that every `threads = 0` step runs in: built on first
// use, at most once per process, with one worker per available processor
// unless request_process_pool_size came first. Lives until the process ends.
// Null only when it cannot be built (work then runs in the calling thread's
// default arena).
WorkerPool* process_pool();
// Asks for the process-wide pool to be built with `threads` (> 0) workers.
// False, with no effect, when it exists already or cannot be built.
bool request_process_pool_size(unsigned threads);

// The pool of a `threads` argument, the one way bodies run parallel steps:
// the process-wide pool for 0, else the cached pool of that many workers.
class Parallel {
 public:
  explicit Parallel(uint64_t threads) {
    if (threads > 0)
      pool_ = worker_pool_for_threads(threads);
    else
      shared_ = process_pool();
  }
  // A pool of `threads` workers built for this call alone (not cached;
  // dropped with the Parallel), none for 0. It runs at most one worker per
  // available processor: the pool layer keeps the threads it started after
  // the pool is gone, and within that count they are the workers the
  // process-wide pool has anyway, so a call leaves no thread of its own
  // behind. A failed build raises the same "thread pool build failed:
  // <reason>" as worker_pool_for_threads.
  static Parallel per_call(uint64_t threads);
  // Runs f() inside the pool and returns its value (directly when there is
  // none: per_call(0), or a process-wide pool that could not be built).
  template <class F>
  decltype(auto) run(F&& f) const {
    if (pool_) return pool_->execute(std::forward<F>(f));
    if (shared_) return shared_->execute(std::forward<F>(f));
    return std::forward<F>(f)();
  }
  // Workers the parallel loops get: the pool's size (the process-wide pool's
  // for 0), or all processors when there is no pool.
  unsigned workers() const {
    if (pool_) return pool_->threads();
    return shared_ ? shared_->threads() : available_processors();
  }

 private:
  Parallel() = default;
  PoolHandle pool_;
  WorkerPool* shared_ = nullptr;
};

// Checked index list from the int64 values of an index argument.
// "{name}[{i}] must be >= 0, got {v}" / "{name}[{i}] out of range: {v} >= {bound}".
std::vector<uint64_t> index_list_from_array(std::span<const int64_t> values, uint64_t bound, const std::string& name);

// Environment switches: the one reader of the process environment. Each
// reads at every call (callers cache where they must); a value that is not
// UTF-8 counts as unset.
//
// Switch words, after trimming and ASCII lower-casing: "1", "on", "yes",
// "true" turn a switch on and "0", "off", "no", "false" off; a switch read
// with Letters also takes "y" (on) and "n" (off). Anything else leaves it
// undecided, and so does an unset variable.
enum class Tristate { On, Off, Undecided };
enum class SwitchWords { Plain, Letters };
Tristate switch_word_state(std::string_view text, SwitchWords words);
Tristate env_switch(const char* name, SwitchWords words);
// On only for an "on" word; the default is off.
inline bool env_on(const char* name, SwitchWords words) { return env_switch(name, words) == Tristate::On; }
// Off only for an "off" word; the default is on.
inline bool env_not_off(const char* name, SwitchWords words) { return env_switch(name, words) != Tristate::Off; }
// The readers by their traditional names.
inline bool env_flag_true(const char* name) { return env_on(name, SwitchWords::Letters); }
inline bool env_debug_flag(const char* name) { return env_on(name, SwitchWords::Plain); }
inline Tristate env_switch_tristate(std::string_view text) { return switch_word_state(text, SwitchWords::Letters); }

// Raw value when set and valid UTF-8.
std::optional<std::string> env_value(const char* name);
// Trimmed, ASCII-lower-cased value (a word chosen from a list); nothing when
// unset, not UTF-8 or blank.
std::optional<std::string> env_lowercase_value(const char* name);
// A count: trimmed, optional '+', decimal digits, no overflow; else nothing.
std::optional<uint64_t> env_count(const char* name);
// A number: trimmed strict decimal (or inf / nan); else nothing.
std::optional<double> env_float(const char* name);

}  // namespace kp
