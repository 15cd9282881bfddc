// Sample-by-sample products of packed genotypes: the raw cross-product
// M^T M, and the relationship matrix with its leading eigenvectors for use as
// structure covariates.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "math/blas.hpp"
#include "math/eigh.hpp"
#include "math/grm/grm_accum.hpp"
#include "math/grm/grm_exact.hpp"
#include "stats/grm/grm.hpp"
#include "stats/gs/gs_native.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::gs {

namespace {

std::string fixed(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The BLAS thread count of a product run: max(threads, 1), cut at the int range.
uint64_t blas_count(uint64_t threads) { return std::min<uint64_t>(std::max<uint64_t>(threads, 1), 2147483647u); }

}  // namespace

// Picks the rows per block. A zero thread count means all available processors, at least one. The
// reserved scratch is n_subset floats per thread: for example, 10000 samples times 8 threads gives
// 80000 floats. If that product overflows, or its bytes (four per value) would overflow, it falls
// back to one row per block; otherwise grm_block_rows decides.
uint64_t gs_block_rows(uint64_t requested, uint64_t n_rows, uint64_t n_sel, uint64_t n_subset, uint64_t threads) {
  const uint64_t t = threads != 0 ? threads : std::max<unsigned>(available_processors(), 1u);
  uint64_t scratch;  // float32 values reserved: n_subset per thread
  if (__builtin_mul_overflow(n_subset, t, &scratch) || scratch > UINT64_MAX / 4) return 1;
  return grm::grm_block_rows(requested, n_rows, n_sel, scratch);
}

// Checks the buffer width, the lengths of row_flip and row_maf, and that the selection is not
// empty. Then each block of rows is decoded and added into the zeroed n x n result c. finish runs
// once after the last block, before c is returned.
OwnedArray<double> packed_mtm_run(const PackedMtmArgs& a) {
  packed::check_n_samples(a.n_samples, a.packed);
  packed::check_has_rows(a.packed);
  packed::check_width(a.packed, a.n_samples, ErrKind::Default, false);
  const uint64_t n_rows = static_cast<uint64_t>(a.packed.dim(0));
  const Contig<bool, 1> flip(a.row_flip);
  const Contig<float, 1> maf(a.row_maf);
  packed::check_length("row_flip", flip.size(), n_rows);
  packed::check_length("row_maf", maf.size(), n_rows);
  const SampleSelection sel = sample_selection_from_array(a.sample_indices, a.n_samples, "sample_indices");
  if (sel.indices.empty()) fail("sample_indices must not be empty");
  const Contig<uint8_t, 2> packed(a.packed);
  const Parallel par(a.threads);
  const uint64_t n = sel.size();
  // A whole selection reserves no per-thread scratch, so 0 is passed instead of n_samples.
  const uint64_t block = gs_block_rows(std::max<uint64_t>(a.block_rows, 1), n_rows, n, sel.whole ? 0 : a.n_samples,
                                       a.threads);
  const bool stage_timing = gs_env_flag("KP_MLM_PACKED_MTM_STAGE_TIMING");
  // Reports past the last row only happen at the last row, so cut the interval there.
  const uint64_t every = std::min(a.progress_every > 0 ? a.progress_every : block, n_rows);

  // The dosages are integers apart from the missing calls: the product of
  // the integer rows is exact in 8-bit integer products summed in 32 bits
  // (several times the float64 rate), and the missing calls (2 * maf) are
  // added in float64 from each row's list of them (math/grm_exact.hpp).
  grm::ProductContext ctx(blas_count(a.threads), true);
  const double start = grm::monotonic_seconds();
  OwnedArray<double> c = OwnedArray<double>::zeros({static_cast<int64_t>(n), static_cast<int64_t>(n)});
  const PoolHandle pool_handle = a.threads > 0 ? worker_pool_for_threads(a.threads) : PoolHandle();
  // A negative share means the library default.
  const double share = a.dense_missing_share < 0.0 ? grm::kExactDenseMissingShare : a.dense_missing_share;
  grm::ExactIntegerProduct product(ctx, c.span(), n, block, n_rows, grm::exact_dense_limit(share, n),
                                   pool_handle.get());
  // buf holds k decoded rows of n selected values each, and missing holds one list per row. Both
  // are sized for a full block and reused for each block.
  std::vector<float> buf(block * n);
  std::vector<std::vector<uint32_t>> missing(block);
  std::vector<double> shift(block, 0.0), gap(block);
  Progress progress(a.progress_callback, every, n_rows);
  const uint64_t bytes_per_row = static_cast<uint64_t>(a.packed.dim(1));
  const std::span<const float> maf_v = maf.span();
  double decode_s = 0.0, gemm_s = 0.0;
  uint64_t last = 0;
  for (uint64_t s = 0; s < n_rows; s += block) {
    const uint64_t e = std::min(n_rows, s + block), k = e - s;
    check_interrupt();
    double t0 = grm::monotonic_seconds();
    grm::decode_integer_block_f32(packed.span(), bytes_per_row, flip.span(), sel, s, e, buf, missing,
                                  pool_handle.get());
    // Only the first k entries of gap are refilled for each block; shift stays all zero.
    for (uint64_t i = 0; i < k; ++i) gap[i] = 2.0 * static_cast<double>(maf_v[s + i]);
    double t1 = grm::monotonic_seconds();
    decode_s += t1 - t0;
    product.add_block(buf, k, missing, shift, gap, false);
    gemm_s += grm::monotonic_seconds() - t1;
    // A report is made once e has moved at least `every` rows past the last report, and always at
    // the final row. With every=1000 and block=300, reports fall at e=1200, 2400 and so on, plus
    // the end.
    if (e >= last + every || e == n_rows) {
      check_interrupt();
      if (progress.active()) progress.call(e);
      last = e;
    }
  }
  {
    const double t1 = grm::monotonic_seconds();
    // finish runs after all blocks, and its time counts toward gemm.
    product.finish(1.0);
    gemm_s += grm::monotonic_seconds() - t1;
  }

  if (stage_timing) {
    const double total = grm::monotonic_seconds() - start;
    // Clamped at zero so that timer rounding cannot make the remainder negative.
    const double other = std::max(total - decode_s - gemm_s, 0.0);
    auto pct = [&](double x) { return fixed("%.1f", total > 0.0 ? 100.0 * x / total : 0.0); };
    // The requested thread count is shown, or the pool's worker count when threads is 0.
    const uint64_t shown = a.threads != 0 ? a.threads : par.workers();
    std::string line = "Packed MTM stage timing: decode=" + fixed("%.3f", decode_s) + "s (" + pct(decode_s) +
                       "%), gemm=" + fixed("%.3f", gemm_s) + "s (" + pct(gemm_s) + "%), other=" +
                       fixed("%.3f", other) + "s (" + pct(other) + "%), total=" + fixed("%.3f", total) +
                       "s, row_step=" + std::to_string(block) + ", n_samples=" + std::to_string(n) +
                       ", full_sample=" + (sel.whole ? "yes" : "no") + ", threads=" + std::to_string(shown) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return c;
}

// Builds the relationship matrix from the packed rows with the same arguments and checks that it
// is square. When qdim > 0 it eigendecomposes a float64 copy and returns qdim eigenvector columns
// as float32. Only the eigendecomposition is timed. With qdim 0 the matrix is still returned, with
// an n x 0 q, the label "none" and zero seconds.
FarmcpuQResult farmcpu_q_grm_pca_run(const FarmcpuQArgs& a) {
  grm::PackedArgs g;
  g.packed = a.packed;
  g.n_samples = a.n_samples;
  g.row_flip = a.row_flip;
  g.row_maf = a.row_maf;
  g.sample_indices = a.sample_indices;
  g.method = a.method;
  g.block_cols = a.block_cols;
  g.threads = a.threads;
  g.progress_callback = a.progress_callback;
  g.progress_every = a.progress_every;
  FarmcpuQResult out;
  out.grm = grm::grm_packed_core_f32(g);
  const auto& shape = out.grm.shape();
  if (shape.size() != 2 || shape[0] != shape[1])
    fail("farmcpu_q_packed_grm_pca_f32 internal GRM is not square: (" + std::to_string(shape.empty() ? 0 : shape[0]) +
         ", " + std::to_string(shape.size() < 2 ? 0 : shape[1]) + ")");
  const uint64_t n = static_cast<uint64_t>(shape[0]);
  // qdim must be below n: with n=5 the valid values are 0 to 4.
  if (a.qdim > 0 && a.qdim >= n)
    fail("qdim out of range: got " + std::to_string(a.qdim) + ", valid=[0.." + std::to_string(n - 1) + "]");
  const int64_t ni = static_cast<int64_t>(n), qi = static_cast<int64_t>(a.qdim);
  if (a.qdim == 0) {
    out.q = OwnedArray<float>::zeros({ni, 0});
    out.label = "none";
    out.seconds = 0.0;
    return out;
  }
  // The decomposition works on a float64 copy; out.grm itself is left as it was.
  std::vector<double> k64(out.grm.data(), out.grm.data() + n * n);
  // The BLAS thread limit is scoped to this block, so it lasts through the decomposition and ends
  // when the function returns.
  math::ScopedBlasThreads blas(blas_count(a.threads));
  const auto t0 = std::chrono::steady_clock::now();
  math::EighOutput eig = math::eigh_f64_env_driver(k64, n);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!eig.vectors) fail("eigh internal error: missing eigenvectors");
  const double* v = eig.vectors->data();
  out.q = OwnedArray<float>::uninit({ni, qi});
  // The eigenvector matrix is read as row-major n x n, and the last qdim columns are kept in
  // order. Output column k is column n - qdim + k: with n=5 and qdim=2, columns 3 and 4.
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t k = 0; k < a.qdim; ++k) out.q[i * a.qdim + k] = static_cast<float>(v[i * n + (n - a.qdim + k)]);
  out.label = eig.label;
  return out;
}

}  // namespace kp::gs
