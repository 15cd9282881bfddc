// Test-only entries over the relationship-matrix cores with the tile-matrix
// route switched on or off for the call, so that the two routes can be
// compared on one machine.
#include <optional>
#include <string>
#include <tuple>

#include "math/grm/grm_amx.hpp"
#include "math/grm/grm_exact.hpp"
#include "py/bind.hpp"
#include "stats/grm/grm.hpp"
#include "py/stats/packed/packed_py.hpp"

namespace kp::py::grmfix {
namespace {

struct TileSwitch {
  explicit TileSwitch(bool on) : old(grm::amx::set_enabled(on)) {}
  ~TileSwitch() { grm::amx::set_enabled(old); }
  bool old;
};

const auto kAvailable = function(sig("grmfix_tiles_available"), [] { return grm::amx::available(); });

struct PackedIn : grm::PackedArgs {
  bool tiles{true};
};
using P = PackedIn;
const auto kPacked = function(
    sig<P>("grmfix_packed_f32", packed_group<P>(), opt<&P::sample_indices>("sample_indices"),
           KP_DEF(P, method), KP_DEF(P, block_cols), KP_DEF(P, threads), KP_DEF(P, tiles),
           KP_FIXED(P, progress_callback), KP_FIXED(P, progress_every)),
    [](const P& in) {
      TileSwitch guard(in.tiles);
      return grm::grm_packed_core_f32(in);
    });

struct StreamIn : grm::StreamArgs {
  bool tiles{true};
  // The quality filters, none by default (the entry's own defaults are 0.02 and 0.05).
  float maf{0.0f};
  float missing{1.0f};
};
using S = StreamIn;
const auto kStream = function(
    sig<S>("grmfix_stream_bed_f32", arg<&S::prefix>("prefix"), KP_DEF(S, method), def<&S::maf>("maf_threshold"),
           def<&S::missing>("max_missing_rate"), KP_DEF(S, block_cols), KP_DEF(S, threads), KP_DEF(S, tiles),
           KP_FIXED(S, maf_threshold), KP_FIXED(S, max_missing_rate), KP_FIXED(S, progress_callback),
           KP_FIXED(S, progress_every), KP_FIXED(S, mmap_window_mb)),
    [](S in) {
      in.maf_threshold = in.maf;
      in.max_missing_rate = in.missing;
      TileSwitch guard(in.tiles);
      auto r = grm::grm_stream_bed_body(in);
      return std::make_tuple(std::move(r.matrix), r.n_snps_used, r.n_samples);
    });

// The byte products of the exact route: `samples` holds one row of byte
// dosages per sample (n x k); returns start (n x n int32) plus, below and on
// the diagonal, the products of the sample rows over their first `length`
// bytes (0: all, the rows padded to 32-byte steps). form: -1 the processor's
// level, 0 portable, 1 AVX2.
const auto kByteProducts = function(
    sig("grmfix_byte_products", arg<Contig<uint8_t, 2>>("samples"), arg<Contig<int32_t, 2>>("start"),
        arg<int64_t>("form", -1), arg<uint64_t>("slice_bytes", 0), arg<uint64_t>("threads", 0),
        arg<uint64_t>("length", 0)),
    [](const Contig<uint8_t, 2>& samples, const Contig<int32_t, 2>& start, int64_t form, uint64_t slice_bytes,
       uint64_t threads, uint64_t length) {
      const uint64_t n = static_cast<uint64_t>(samples.dim(0)), k = static_cast<uint64_t>(samples.dim(1));
      if (start.dim(0) != samples.dim(0) || start.dim(1) != samples.dim(0)) fail("start must be n x n");
      const uint64_t stride = (k + 31) / 32 * 32;
      const uint64_t n_pad = (n + grm::kBytePanelSamples - 1) / grm::kBytePanelSamples * grm::kBytePanelSamples;
      std::vector<uint8_t> t(n_pad * stride, 0);
      for (uint64_t s = 0; s < n; ++s)
        for (uint64_t r = 0; r < k; ++r) t[s * stride + r] = samples.data()[s * k + r];
      auto out = OwnedArray<int32_t>::zeros({samples.dim(0), samples.dim(0)});
      std::copy(start.data(), start.data() + n * n, out.data());
      PoolHandle pool = threads > 0 ? worker_pool_for_threads(threads) : PoolHandle();
      grm::add_byte_products(t, n, stride, length == 0 ? stride : length, out.span(), pool.get(),
                             static_cast<int>(form), slice_bytes);
      return out;
    });

}  // namespace

KP_EXPORT_FUNCTION(grmfix_byte_products, kByteProducts);
KP_EXPORT_FUNCTION(grmfix_tiles_available, kAvailable);
KP_EXPORT_FUNCTION(grmfix_packed_f32, kPacked);
KP_EXPORT_FUNCTION(grmfix_stream_bed_f32, kStream);

}  // namespace kp::py::grmfix
