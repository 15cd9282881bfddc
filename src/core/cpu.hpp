// Processor features, probed once per process, and the one way a kernel
// family picks its level: the highest level the processor (and the operating
// system) supports, lowered by the family's cap. Tests lower the cap to run
// every level the processor has, and compare it with the portable level.
#pragma once

#include <atomic>
#include <string_view>
#include <vector>

namespace kp::cpu {

struct Features {
  bool popcnt = false;
  bool bmi2 = false;
  bool avx2 = false;
  bool fma = false;  // fused multiply-add (FMA3)
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool avx512vbmi = false;
  bool gfni = false;
  bool avx512vpopcntdq = false;
  bool amx_tile = false;  // the processor's tile unit; the operating system's grant is asked for separately
  bool amx_bf16 = false;
};

// The running processor's features (probed on first use).
const Features& features();

// A kernel family's level: level 0 is the portable form, higher levels are
// processor-specific forms of the same arithmetic (same results, bit for bit,
// unless the family's contract says otherwise). Each family is one object at
// namespace scope in the file that dispatches it, registered by name so that
// tests can find it. `probe` returns the highest level this processor
// supports (0 .. top); it runs once, on first use.
class FamilyLevel {
 public:
  using Probe = int (*)(const Features&);
  FamilyLevel(const char* name, Probe probe, int top);
  FamilyLevel(const FamilyLevel&) = delete;
  FamilyLevel& operator=(const FamilyLevel&) = delete;

  const char* name() const { return name_; }
  int top() const { return top_; }
  // The level to run: min(processor's level, cap).
  int get() const {
    int have = supported();
    int cap = cap_.load(std::memory_order_relaxed);
    return have < cap ? have : cap;
  }
  // The processor's highest level for this family.
  int supported() const {
    int v = have_.load(std::memory_order_acquire);
    if (v < 0) {
      v = probe_(features());
      have_.store(v, std::memory_order_release);
    }
    return v;
  }
  // Lowers (or restores) the cap; returns the previous cap. Process-wide:
  // callers that lower it restore it before other work runs.
  int set_cap(int cap) { return cap_.exchange(cap, std::memory_order_relaxed); }

 private:
  const char* name_;
  Probe probe_;
  int top_;
  mutable std::atomic<int> have_{-1};
  std::atomic<int> cap_;
};

// The registered families (for tests), in registration order; find_family
// gives null for an unknown name.
const std::vector<FamilyLevel*>& families();
FamilyLevel* find_family(std::string_view name);

}  // namespace kp::cpu
