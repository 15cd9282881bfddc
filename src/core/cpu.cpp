/*
 * Probes processor features once, through the compiler's CPU builtins plus CPUID leaf 7, and
 * caches them in a function-local static. It also keeps a registry of FamilyLevel objects: each
 * constructor appends itself, and tests look families up by name.
 */
#include "core/cpu.hpp"

#include <cpuid.h>

#include <cstring>

namespace kp::cpu {
namespace {

Features probe() {
  Features f;
  __builtin_cpu_init();
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  f.gfni = __builtin_cpu_supports("gfni");
  f.avx512vpopcntdq = __builtin_cpu_supports("avx512vpopcntdq");
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The tile and BF16 flags come from EDX of CPUID leaf 7, subleaf 0; both stay false if that leaf
  // is unavailable.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.amx_bf16 = (d >> 22) & 1u;
    f.amx_tile = (d >> 24) & 1u;
  }
  return f;
}

}  // namespace

const Features& features() {
  static const Features f = probe();
  return f;
}

namespace {
std::vector<FamilyLevel*>& registry() {
  static std::vector<FamilyLevel*> all;
  return all;
}
}  // namespace

FamilyLevel::FamilyLevel(const char* name, Probe probe, int top) : name_(name), probe_(probe), top_(top), cap_(top) {
  // Families are namespace-scope objects, and the registry is a function-local static, so it
  // exists before any of them registers. The registry is not locked.
  registry().push_back(this);
}

const std::vector<FamilyLevel*>& families() { return registry(); }

// Linear search by name; returns null when nothing matches.
FamilyLevel* find_family(std::string_view name) {
  for (FamilyLevel* f : registry())
    if (name == f->name()) return f;
  return nullptr;
}

}  // namespace kp::cpu
