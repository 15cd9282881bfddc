/*
 * Builds and hands out oneTBB worker pools, and reads the process environment. Pools come in three
 * kinds: one cached per OS thread and thread count, one process-wide pool built lazily at most
 * once, and uncached per-call pools. Every requested size is first checked against
 * max_pool_threads(). An explicit size above the current global parallelism limit raises that
 * limit. Index arrays become checked unsigned lists. Every environment reader goes through
 * env_value, so a value that is not UTF-8 counts as unset.
 */
#include "core/common.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <oneapi/tbb/global_control.h>

#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp {
namespace {

// The pool layer caps every arena at the process-wide parallelism limit
// (the processor count by default). A pool asked for more threads than that
// raises the limit so that it really runs that many workers.
std::mutex g_limit_mutex;
std::unique_ptr<tbb::global_control> g_limit;

// Only ever raises the limit. For example, with a limit of 8, n = 12 installs a control of 12 and
// n = 6 returns at once. The lock keeps the reset-and-replace of g_limit from interleaving between
// threads, and the old control is dropped before the new one is made.
void allow_parallelism(unsigned n) {
  std::lock_guard<std::mutex> lock(g_limit_mutex);
  size_t current = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  if (n <= current) return;
  g_limit.reset();
  g_limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
}

}  // namespace

// Counts the CPUs in the affinity mask, so a process pinned to 4 cores of 64 gets 4. It falls back
// to hardware_concurrency, and to 1 when that reports 0.
unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned h = std::thread::hardware_concurrency();
  return h ? h : 1;
}

uint64_t max_pool_threads() {
  const uint64_t p = available_processors();
  // With 16 processors this gives max(256, 64) = 256, with 128 it gives max(256, 512) = 512, and
  // with 200 it gives max(256, 400) = 400.
  return std::max<uint64_t>(256, (p <= 128 ? 4 : 2) * p);
}

namespace {

// The size of a pool, checked before anything of the pool layer is touched.
unsigned checked_pool_size(uint64_t threads) {
  // Runs inside the WorkerPool initialiser list, so an oversized request throws before the arena
  // is built or the limit is touched.
  const uint64_t most = max_pool_threads();
  if (threads > most)
    throw Error(ErrKind::Value, "thread pool build failed: too many threads requested (" + std::to_string(threads) +
                                      "; at most " + std::to_string(most) + ")");
  return static_cast<unsigned>(threads);
}

}  // namespace

// For 0, the arena is automatic and threads_ is the calling context's max_concurrency. The second
// arena argument reserves one slot for the calling thread. For a nonzero count, the limit is
// raised before initialize().
WorkerPool::WorkerPool(uint64_t threads)
    : threads_(threads ? checked_pool_size(threads) : static_cast<unsigned>(tbb::this_task_arena::max_concurrency())),
      arena_(threads ? static_cast<int>(threads) : tbb::task_arena::automatic, 1) {
  if (threads) allow_parallelism(static_cast<unsigned>(threads));
  arena_.initialize();
}

namespace {

// std::bad_alloc and kp::Error pass through unchanged. Any other std::exception becomes a runtime
// Error carrying its what() text.
PoolHandle build_pool(uint64_t threads) {
  try {
    return std::make_shared<WorkerPool>(threads);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(ErrKind::Runtime, std::string("thread pool build failed: ") + e.what());
  }
}

}  // namespace

PoolHandle worker_pool_for_threads(uint64_t threads) {
  // Because the cache is thread_local, it needs no lock; each OS thread keeps its pools until that
  // thread exits.
  thread_local std::unordered_map<uint64_t, PoolHandle> cache;
  auto it = cache.find(threads);
  if (it != cache.end()) return it->second;
  PoolHandle pool = build_pool(threads);
  cache.emplace(threads, pool);
  return pool;
}

namespace {

std::mutex g_process_pool_mutex;
// The mutex serialises builds, while the atomic lets process_pool() read the pointer without
// locking; its acquire loads pair with the release store.
std::atomic<WorkerPool*> g_process_pool{nullptr};

// Builds the process-wide pool with `threads` workers unless it exists;
// true when this call built it. Never destroyed (workers may still run at exit).
bool build_process_pool(unsigned threads) {
  std::lock_guard<std::mutex> lock(g_process_pool_mutex);
  // Re-checked under the lock, because another thread may have built the pool after a caller's
  // unlocked load.
  if (g_process_pool.load(std::memory_order_acquire)) return false;
  try {
    g_process_pool.store(new WorkerPool(threads), std::memory_order_release);
    return true;
  } catch (const std::exception&) {
    // On failure the pointer stays null, so a later call tries the build again.
    return false;
  }
}

}  // namespace

WorkerPool* process_pool() {
  WorkerPool* p = g_process_pool.load(std::memory_order_acquire);
  if (p) return p;
  build_process_pool(available_processors());
  // Null here means the build failed.
  return g_process_pool.load(std::memory_order_acquire);
}

bool request_process_pool_size(unsigned threads) {
  // The unlocked check is only an early exit; build_process_pool checks again under the lock.
  if (threads == 0 || g_process_pool.load(std::memory_order_acquire)) return false;
  return build_process_pool(threads);
}

Parallel Parallel::per_call(uint64_t threads) {
  Parallel p;
  // The count is clamped to the processor count, so per_call(1000) on 8 processors builds an
  // 8-worker pool.
  if (threads > 0) p.pool_ = build_pool(std::min<uint64_t>(threads, available_processors()));
  return p;
}

std::vector<uint64_t> index_list_from_array(std::span<const int64_t> values, uint64_t bound, const std::string& name) {
  std::vector<uint64_t> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    int64_t v = values[i];
    // The sign is checked before the cast, so -1 is reported instead of wrapping to a huge value
    // that would pass the bound check. For example, with values {2, -1} and bound 5, the error
    // names index 1.
    if (v < 0)
      throw Error(ErrKind::Runtime, name + "[" + std::to_string(i) + "] must be >= 0, got " + std::to_string(v));
    if (static_cast<uint64_t>(v) >= bound)
      throw Error(ErrKind::Runtime, name + "[" + std::to_string(i) + "] out of range: " + std::to_string(v) +
                                        " >= " + std::to_string(bound));
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copies the value, because the getenv pointer can be invalidated by a later setenv.
  std::string s(v);
  if (!text::utf8_valid(s)) return std::nullopt;
  return s;
}

namespace {
std::optional<std::string> switch_word(const char* name) {
  auto v = env_value(name);
  if (!v) return std::nullopt;
  // For example, " ON " becomes "on".
  return text::ascii_lower(text::trim(*v));
}
}  // namespace

Tristate switch_word_state(std::string_view value, SwitchWords words) {
  const std::string w = text::ascii_lower(text::trim(value));
  const bool letters = words == SwitchWords::Letters;
  // For example, " Y " gives On with Letters but Undecided with Plain.
  if (w == "1" || w == "yes" || w == "on" || w == "true" || (letters && w == "y")) return Tristate::On;
  if (w == "0" || w == "no" || w == "off" || w == "false" || (letters && w == "n")) return Tristate::Off;
  return Tristate::Undecided;
}

Tristate env_switch(const char* name, SwitchWords words) {
  auto w = switch_word(name);
  return w ? switch_word_state(*w, words) : Tristate::Undecided;
}

std::optional<std::string> env_lowercase_value(const char* name) {
  auto w = switch_word(name);
  // A value that is blank after trimming counts as unset.
  if (!w || w->empty()) return std::nullopt;
  return w;
}

std::optional<uint64_t> env_count(const char* name) {
  auto raw = env_value(name);
  if (!raw) return std::nullopt;
  std::string_view t = text::trim(*raw);
  // A leading '-' is refused here, so "-5" gives nothing.
  if (t.empty() || t.front() == '-') return std::nullopt;
  return text::parse_u64(t);
}

std::optional<double> env_float(const char* name) {
  auto raw = env_value(name);
  if (!raw) return std::nullopt;
  // The text is trimmed before parse_f64 reads it.
  return text::parse_f64(text::trim(*raw));
}

}  // namespace kp
