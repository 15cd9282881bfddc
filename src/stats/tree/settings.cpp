// Setting readers, the thread rule and the per-call pool of the tree calls.
#include <string>

#include "stats/tree/tree.hpp"

namespace kp::tree {

uint64_t tree_env_u64(const char* key, uint64_t def) { return env_count(key).value_or(def); }

std::optional<uint64_t> tree_env_opt_u64(const char* key) { return env_count(key); }

double tree_env_f64(const char* key, double def) { return env_float(key).value_or(def); }

bool tree_env_bool(const char* key, bool def) {
  const std::optional<std::string> v = env_value(key);
  if (!v) return def;
  return switch_word_state(*v, SwitchWords::Letters) == Tristate::On;
}

uint64_t resolve_thread_count(uint64_t threads) {
  if (threads != 0) return threads;
  const unsigned n = available_processors();
  return n == 0 ? 1 : n;
}

TreePool tree_pool(uint64_t threads) {
  TreePool p;
  const uint64_t count = resolve_thread_count(threads);
  if (count < 2) return p;
  static constexpr std::string_view kCorePrefix = "thread pool build failed: ";
  try {
    p.par.emplace(count);
  } catch (const Error& e) {
    std::string_view what = e.what();
    if (what.substr(0, kCorePrefix.size()) == kCorePrefix) what.remove_prefix(kCorePrefix.size());
    fail(ErrKind::Value, "failed to create thread pool: " + std::string(what));
  }
  return p;
}

}  // namespace kp::tree
