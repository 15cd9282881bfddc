// Test-only entries over the relationship-matrix cores with the tile-matrix
// route switched on or off for the call, so that the two routes can be
// compared on one machine.
#include <optional>
#include <string>
#include <tuple>

#include "math/grm_amx.hpp"
#include "py/bind.hpp"
#include "stats/grm.hpp"

namespace kp::py::grmfix {
namespace {

struct TileSwitch {
  explicit TileSwitch(bool on) : old(grm::amx::set_enabled(on)) {}
  ~TileSwitch() { grm::amx::set_enabled(old); }
  bool old;
};

const auto kAvailable = function(sig("grmfix_tiles_available"), [] { return grm::amx::available(); });

const auto kPacked = function(
    sig("grmfix_packed_f32", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("method", 1), arg<uint64_t>("block_cols", 65536),
        arg<uint64_t>("threads", 0), arg<bool>("tiles", true)),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
       std::optional<ArrayRef<int64_t, 1>> idx, uint64_t method, uint64_t block_cols, uint64_t threads, bool tiles) {
      TileSwitch guard(tiles);
      return grm::grm_packed_core_f32(
          grm::packed_args(packed, n_samples, flip, maf, idx, method, block_cols, threads, Callable{}, 0));
    });

const auto kStream = function(
    sig("grmfix_stream_bed_f32", arg<std::string>("prefix"), arg<uint64_t>("method", 1),
        arg<float>("maf_threshold", 0.0), arg<float>("max_missing_rate", 1.0), arg<uint64_t>("block_cols", 65536),
        arg<uint64_t>("threads", 0), arg<bool>("tiles", true)),
    [](std::string prefix, uint64_t method, float maf, float miss, uint64_t block_cols, uint64_t threads, bool tiles) {
      TileSwitch guard(tiles);
      auto r = grm::grm_stream_bed_body(
          grm::stream_args(std::move(prefix), method, maf, miss, block_cols, threads, Callable{}, 0, std::nullopt));
      return std::make_tuple(std::move(r.matrix), r.n_snps_used, r.n_samples);
    });

}  // namespace

KP_EXPORT_FUNCTION(grmfix_tiles_available, kAvailable);
KP_EXPORT_FUNCTION(grmfix_packed_f32, kPacked);
KP_EXPORT_FUNCTION(grmfix_stream_bed_f32, kStream);

}  // namespace kp::py::grmfix
