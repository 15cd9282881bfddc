// Setting readers, the thread rule and the per-call pool of the tree calls.
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "stats/tree/tree.hpp"

namespace kp::tree {

uint64_t tree_env_u64(const char* key, uint64_t def) { return env_count(key).value_or(def); }

std::optional<uint64_t> tree_env_opt_u64(const char* key) { return env_count(key); }

double tree_env_f64(const char* key, double def) { return env_float(key).value_or(def); }

// A value that is present but does not read as On gives false rather than the default, so an
// unrecognised word such as "maybe" turns the setting off.
bool tree_env_bool(const char* key, bool def) {
  const std::optional<std::string> v = env_value(key);
  if (!v) return def;
  return switch_word_state(*v, SwitchWords::Letters) == Tristate::On;
}

uint64_t resolve_thread_count(uint64_t threads) {
  if (threads != 0) return threads;
  // A processor count of 0 is mapped to 1, so callers never get a zero thread count.
  const unsigned n = available_processors();
  return n == 0 ? 1 : n;
}

TreePool tree_pool(uint64_t threads) {
  TreePool p;
  const uint64_t count = resolve_thread_count(threads);
  // A resolved count of 0 or 1 returns a pool with no par, so serial() is true and for_range runs
  // on the calling thread.
  if (count < 2) return p;
  static constexpr std::string_view kCorePrefix = "thread pool build failed: ";
  try {
    p.par.emplace(Parallel::per_call(count));
  } catch (const Error& e) {
    std::string_view what = e.what();
    // Strips the core's own prefix so the message does not say it twice: "thread pool build
    // failed: x" becomes "failed to create thread pool: x".
    if (what.substr(0, kCorePrefix.size()) == kCorePrefix) what.remove_prefix(kCorePrefix.size());
    fail(ErrKind::Value, "failed to create thread pool: " + std::string(what));
  }
  return p;
}

void write_stderr_line(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the buffer, so the loop resumes after the bytes written; an
    // error or a zero-byte write ends it and drops the rest.
    const ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void check_alignment_shape(uint64_t n, uint64_t sites, uint64_t n_ids, uint64_t max_taxa, const char* cost_note) {
  if (n < 2) fail(ErrKind::Value, "need at least 2 samples to build a tree");
  if (sites == 0) fail(ErrKind::Value, "alignment has zero sites");
  if (n_ids != n)
    fail(ErrKind::Value,
         "sample_ids length mismatch: got " + std::to_string(n_ids) + ", expected " + std::to_string(n));
  if (max_taxa == 0) fail(ErrKind::Value, "max_taxa must be > 0");
  if (n > max_taxa)
    fail(ErrKind::Value, "n_samples=" + std::to_string(n) + " exceeds max_taxa=" + std::to_string(max_taxa) + "; " +
                             cost_note);
}

void check_unique_sample_ids(const std::vector<std::string>& ids) {
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    // emplace keeps the first index seen, so ids ["a","b","a"] report positions 0 and 2; the
    // string_view keys point into ids.
    const auto [it, fresh] = first.emplace(ids[j], j);
    if (!fresh)
      fail(ErrKind::Value, "duplicate sample_ids entry '" + ids[j] + "' (positions " + std::to_string(it->second) +
                               " and " + std::to_string(j) + ")");
  }
}

}  // namespace kp::tree
