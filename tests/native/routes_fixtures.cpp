// Test-only entries over the processor-specific routes: the kernel families
// and their caps (core/cpu.hpp), the route of the relationship-matrix
// products (tile unit, its emulation, or the BLAS route), and the mask
// transform of the eight-marker sample pass in both forms.
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/cpu.hpp"
#include "math/grm/grm_amx.hpp"
#include "py/bind.hpp"
#include "stats/glm/glm.hpp"

namespace kp::py::routesfix {
namespace {

cpu::FamilyLevel& family(const std::string& name) {
  cpu::FamilyLevel* f = cpu::find_family(name);
  if (!f) fail("unknown kernel family: " + name);
  return *f;
}

// [(name, processor's level, top level)] of every family.
const auto kFamilies = function(sig("routes_families"), [] {
  std::vector<std::tuple<std::string, int64_t, int64_t>> out;
  for (cpu::FamilyLevel* f : cpu::families()) out.emplace_back(f->name(), f->supported(), f->top());
  return out;
});

// Sets the family's cap (process-wide); returns the previous one.
const auto kSetCap = function(sig("routes_set_cap", arg<std::string>("name"), arg<int64_t>("cap")),
                              [](std::string name, int64_t cap) {
                                return static_cast<int64_t>(family(name).set_cap(static_cast<int>(cap)));
                              });

std::string tile_route_name() {
  const bool on = grm::amx::set_enabled(true);
  grm::amx::set_enabled(on);
  const bool emulated = grm::amx::set_emulation(false);
  grm::amx::set_emulation(emulated);
  return !on ? "off" : emulated ? "emulated" : "unit";
}

// The route of the GRM rank-k updates (process-wide): "unit" (the tile unit
// where the processor has it, else the BLAS route), "emulated" (the tile
// route with emulated products, on any processor), "off" (the BLAS route).
// Returns the previous route.
const auto kTileRoute = function(sig("routes_tile_route", arg<std::string>("route")), [](std::string route) {
  if (route != "unit" && route != "emulated" && route != "off") fail("unknown route: " + route);
  std::string old = tile_route_name();
  grm::amx::set_enabled(route != "off");
  grm::amx::set_emulation(route == "emulated");
  return old;
});

// The 64 mask bytes of one word of eight packed rows (eight little-endian
// 8-byte rows), by form "portable" or "gfni".
const auto kWordMasks = function(sig("routes_word_masks", arg<Bytes>("rows"), arg<std::string>("form")),
                                 [](Bytes rows, std::string form) {
                                   if (rows.data.size() != 64) fail("rows must hold 64 bytes");
                                   uint64_t q[8];
                                   std::memcpy(q, rows.data.data(), 64);
                                   Bytes out;
                                   out.data.resize(64);
                                   if (form == "portable") {
                                     glm::glm_word_masks_portable(q, out.data.data());
                                   } else if (form == "gfni") {
                                     if (!glm::glm_word_masks_gfni(q, out.data.data()))
                                       fail("no byte-permute form on this processor");
                                   } else {
                                     fail("unknown form");
                                   }
                                   return out;
                                 });

}  // namespace

KP_EXPORT_FUNCTION(routes_families, kFamilies);
KP_EXPORT_FUNCTION(routes_set_cap, kSetCap);
KP_EXPORT_FUNCTION(routes_tile_route, kTileRoute);
KP_EXPORT_FUNCTION(routes_word_masks, kWordMasks);

}  // namespace kp::py::routesfix
