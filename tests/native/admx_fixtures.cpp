// Test-only entries of the admixture kernels: the float32 EM kernel with its
// counts and sums scratch in view, and the size of the process-wide pool.
#include <tuple>
#include <vector>

#include "core/common.hpp"
#include "py/bind.hpp"
#include "stats/admx/admx.hpp"

namespace kp::py::admxfix {
namespace {

// (p_em, q_em, counts, sums) of one float32 EM step on a pool of `threads`
// workers (0: the process-wide pool), the scratch starting at zero.
const auto kEmScratch = function(
    sig("admx_fx_em_scratch", arg<ArrayRef<uint8_t, 2>>("g"), arg<ArrayRef<float, 2>>("p"),
        arg<ArrayRef<float, 2>>("q"), arg<uint64_t>("tile_cols"), arg<uint64_t>("threads")),
    [](ArrayRef<uint8_t, 2> g, ArrayRef<float, 2> p, ArrayRef<float, 2> q, uint64_t tile_cols, uint64_t threads) {
      const int64_t m = g.shape[0], n = g.shape[1], k = p.shape[1];
      OwnedArray<float> p_em = OwnedArray<float>::zeros({m, k}), q_em = OwnedArray<float>::zeros({n, k});
      OwnedArray<float> counts = OwnedArray<float>::zeros({n}), sums = OwnedArray<float>::zeros({n, k});
      Parallel(threads).run([&] {
        admx::em_tiled_f32(g, p.span(), q.span(), p_em.span(), q_em.span(), counts.span(), sums.span(), tile_cols);
      });
      return std::make_tuple(std::move(p_em), std::move(q_em), std::move(counts), std::move(sums));
    });
KP_EXPORT_FUNCTION(admx_fx_em_scratch, kEmScratch);

// admx_set_threads on this module's own copy of the process-wide pool (the
// test module links its own copy of the library).
const auto kSetThreads = function(sig("admx_fx_set_threads", arg<uint64_t>("threads")), [](uint64_t threads) {
  admx::set_threads(admx::ThreadsIn{threads});
}).hold_gil();
KP_EXPORT_FUNCTION(admx_fx_set_threads, kSetThreads);

// Workers of this module's process-wide pool, as the admixture kernels see them.
const auto kPoolWorkers = function(sig("admx_fx_pool_workers"), []() {
  return static_cast<uint64_t>(Parallel(0).workers());
}).hold_gil();
KP_EXPORT_FUNCTION(admx_fx_pool_workers, kPoolWorkers);

}  // namespace
}  // namespace kp::py::admxfix
