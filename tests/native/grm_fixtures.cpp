// Test-only entries over the relationship-matrix cores with the tile-matrix
// route switched on or off for the call, so that the two routes can be
// compared on one machine.
#include <optional>
#include <string>
#include <tuple>

#include "math/grm_amx.hpp"
#include "py/bind.hpp"
#include "stats/grm.hpp"
#include "py/stats/packed_py.hpp"

namespace kp::py::grmfix {
namespace {

struct TileSwitch {
  explicit TileSwitch(bool on) : old(grm::amx::set_enabled(on)) {}
  ~TileSwitch() { grm::amx::set_enabled(old); }
  bool old;
};

const auto kAvailable = function(sig("grmfix_tiles_available"), [] { return grm::amx::available(); });

struct PackedIn : grm::PackedArgs {
  bool tiles;
};
using P = PackedIn;
const auto kPacked = function(
    sig<P>("grmfix_packed_f32", packed_group<P>(), opt<&P::sample_indices>("sample_indices"),
           arg<&P::method>("method", 1), arg<&P::block_cols>("block_cols", 65536), arg<&P::threads>("threads", 0),
           arg<&P::tiles>("tiles", true)),
    [](const P& in) {
      TileSwitch guard(in.tiles);
      return grm::grm_packed_core_f32(in);
    });

struct StreamIn : grm::StreamArgs {
  bool tiles;
};
using S = StreamIn;
const auto kStream = function(
    sig<S>("grmfix_stream_bed_f32", arg<&S::prefix>("prefix"), arg<&S::method>("method", 1),
           threshold_group<S>(0.0, 1.0), arg<&S::block_cols>("block_cols", 65536), arg<&S::threads>("threads", 0),
           arg<&S::tiles>("tiles", true)),
    [](const S& in) {
      TileSwitch guard(in.tiles);
      auto r = grm::grm_stream_bed_body(in);
      return std::make_tuple(std::move(r.matrix), r.n_snps_used, r.n_samples);
    });

}  // namespace

KP_EXPORT_FUNCTION(grmfix_tiles_available, kAvailable);
KP_EXPORT_FUNCTION(grmfix_packed_f32, kPacked);
KP_EXPORT_FUNCTION(grmfix_stream_bed_f32, kStream);

}  // namespace kp::py::grmfix
