// The covariate projection and the relationship-matrix products of the
// Haseman-Elston estimator.
//
// The products are row-major in their description (U = G_b V, out += G_b' U
// with G_b, V, U and out row-major); each is issued as its column-major
// equivalent on the same buffers (row-major C = A B is column-major
// C' = B' A'), which every BLAS back end takes.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "math/blas.hpp"
#include "math/linalg.hpp"
#include "stats/gs/he.hpp"

namespace kp::he {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Rows of U and of out per chunk of the row-chunk kernel.
constexpr uint64_t kXmulChunk = 64;
// Each chunk of the second product writes its own range of out's rows, so the parallel chunks
// never add into the same row.
constexpr uint64_t kXtmulChunk = 256;

// BLAS takes int dimensions; a value past INT_MAX fails here instead of being truncated into a
// wrong size.
int as_int(uint64_t v) {
  KP_CHECK(v <= static_cast<uint64_t>(INT_MAX), "product dimension beyond the BLAS integer range");
  return static_cast<int>(v);
}

// t = X' v over the samples in order, then c solving (X'X) c = t.
template <class Get>
void solve_coefficients(const CovariateProjection& p, Get&& get, std::vector<double>& work) {
  // work holds t in its first q entries and c in the next q, so callers read the coefficients at
  // work.data() + q; assign clears t on every call so a reused buffer carries no old sums. With q
  // = 1 (intercept only), X'X = n, t = sum of v and c is the mean of v.
  const uint64_t q = p.q;
  work.assign(2 * q, 0.0);
  double* t = work.data();
  for (uint64_t i = 0; i < p.n; ++i) {
    const double vi = get(i);
    const double* xi = p.x.data() + i * q;
    for (uint64_t k = 0; k < q; ++k) t[k] += vi * xi[k];
  }
  // The lower factor from he_covariate_projection solves (X'X) c = t by two triangular solves,
  // with no refactorisation per vector.
  math::cholesky_solve(p.chol, q, std::span<const double>(t, q), std::span<double>(work.data() + q, q));
}

// Entry i of X c, the fitted value that projection subtracts.
double fitted(const CovariateProjection& p, uint64_t i, const double* c) {
  const double* xi = p.x.data() + i * p.q;
  double d = 0.0;
  for (uint64_t k = 0; k < p.q; ++k) d += xi[k] * c[k];
  return d;
}

}  // namespace

CovariateProjection he_covariate_projection(uint64_t n, std::optional<std::span<const double>> x_cov, uint64_t p_cov) {
  if (x_cov) {
    if (p_cov == 0) fail("x_cov provided but p_cov == 0");
    // When n * p_cov would overflow, want becomes UINT64_MAX, which the next test rejects whatever
    // the span's size.
    const uint64_t want = n != 0 && p_cov > UINT64_MAX / n ? UINT64_MAX : n * p_cov;
    if (x_cov->size() != want || want == UINT64_MAX)
      fail("x_cov length mismatch: got " + std::to_string(x_cov->size()) + ", expected " + std::to_string(want));
    for (double v : *x_cov)
      if (!std::isfinite(v)) fail("x_cov contains non-finite values");
  } else if (p_cov > 0) {
    fail("p_cov > 0 but x_cov is None");
  }
  CovariateProjection p;
  p.n = n;
  p.q = p_cov + 1;
  const uint64_t q = p.q;
  // q >= 1 always, so n = 0 or 1 fails here; for example n = 5 with p_cov = 4 gives q = 5 and
  // fails.
  if (!(q < n))
    fail("HE projection requires n > rank(X): n=" + std::to_string(n) + ", p(with intercept)=" + std::to_string(q));
  p.x.assign(n * q, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    p.x[i * q] = 1.0;
    // This loop runs only when p_cov > 0, and the checks above guarantee that x_cov is present
    // then, so an absent x_cov is never dereferenced.
    for (uint64_t k = 1; k < q; ++k) p.x[i * q + k] = (*x_cov)[i * p_cov + (k - 1)];
  }
  p.chol.assign(q * q, 0.0);
  // Only the lower triangle of X'X (l <= k) is summed, one sample row at a time.
  for (uint64_t i = 0; i < n; ++i) {
    const double* xi = p.x.data() + i * q;
    for (uint64_t k = 0; k < q; ++k)
      for (uint64_t l = 0; l <= k; ++l) p.chol[k * q + l] += xi[l] * xi[k];
  }
  // Mirrors the lower triangle into the upper one, so the matrix handed to the factorisation is
  // fully symmetric.
  for (uint64_t k = 0; k < q; ++k)
    for (uint64_t l = 0; l < k; ++l) p.chol[l * q + k] = p.chol[k * q + l];
  if (!math::cholesky_lower_in_place(p.chol, q))
    fail("HE covariate projection failed: X'X is singular or ill-conditioned (p=" + std::to_string(q) + ")");
  return p;
}

void project_vec_f64_in_place(const CovariateProjection& proj, std::span<double> v, std::vector<double>& work) {
  if (v.size() != proj.n)
    fail("project_vec_f64_in_place length mismatch: got " + std::to_string(v.size()) + ", expected " +
         std::to_string(proj.n));
  // The result is v - X (X'X)^-1 X' v, which is orthogonal to the intercept and to every covariate
  // column.
  solve_coefficients(proj, [&](uint64_t i) { return v[i]; }, work);
  const double* c = work.data() + proj.q;
  for (uint64_t i = 0; i < proj.n; ++i) v[i] -= fitted(proj, i, c);
}

void project_mat_f32_in_place(const CovariateProjection& proj, std::span<float> m, uint64_t ncols,
                              std::vector<double>& work) {
  const uint64_t n = proj.n;
  // The same overflow guard as the covariate length check.
  const uint64_t want = ncols != 0 && n > UINT64_MAX / ncols ? UINT64_MAX : n * ncols;
  if (m.size() != want || want == UINT64_MAX)
    fail("project_mat_f32_in_place length mismatch: got " + std::to_string(m.size()) + ", expected " +
         std::to_string(want));
  for (uint64_t j = 0; j < ncols; ++j) {
    // Each column is read at stride ncols and projected on its own, with its sums in double; only
    // the subtracted fitted value is rounded to float.
    solve_coefficients(proj, [&](uint64_t i) { return static_cast<double>(m[i * ncols + j]); }, work);
    const double* c = work.data() + proj.q;
    for (uint64_t i = 0; i < n; ++i) m[i * ncols + j] -= static_cast<float>(fitted(proj, i, c));
  }
}

bool rowmajor_kernel_choice(uint64_t m, uint64_t k, uint64_t n, const Parallel* pool, unsigned pool_threads) {
  // The cheap tests run first; the kernel setting is consulted only for products wide and big
  // enough to use it.
  if (!pool || n > 64 || pool_threads < 2) return false;
  // A product whose m * k or m * k * n would overflow counts as large. Example: m = 4096, k =
  // 1000, n = 64 gives 262,144,000, so it is large.
  const bool large = (k != 0 && m > UINT64_MAX / k) || (m * k != 0 && n > UINT64_MAX / (m * k)) ||
                     m * k * n > 0xFFFFFull;
  if (!large) return false;
  return gs::rowmajor_kernel_is_custom();
}

void apply_grm_to_mat_f32_with_workspace(const GrmContext& ctx, std::span<const float> v, uint64_t ncols,
                                         GrmWorkspace& ws, HeTimers* timers, std::span<float> out) {
  // v and out are n x ncols row-major, n being the number of training samples.
  const uint64_t n = ctx.train->size();
  const uint64_t want = ncols != 0 && n > UINT64_MAX / ncols ? UINT64_MAX : n * ncols;
  if (v.size() != want || want == UINT64_MAX)
    fail("apply_grm_to_mat_f32_with_workspace RHS length mismatch: got " + std::to_string(v.size()) +
         ", expected " + std::to_string(want));
  if (out.size() != v.size())
    fail("apply_grm_to_mat_f32_with_workspace out length mismatch: got " + std::to_string(out.size()) +
         ", expected " + std::to_string(want));
  // Every block adds into out with beta 1, so out must start at zero.
  std::fill(out.begin(), out.end(), 0.0f);
  // For example, block_rows 4096 over 10000 used rows gives blocks of 4096, 4096 and 1808; with
  // n_rows 0 the block is 0, the loop never runs and out stays zero.
  const uint64_t block = std::min(ctx.n_rows, std::max<uint64_t>(ctx.block_rows, 1));
  // One spare row past the block: the column-major view of a sample chunk of
  // the block starts inside its first row and spans r whole rows.
  if (ws.block.size() < (block + 1) * n) ws.block.resize((block + 1) * n);
  // Both buffers only grow, so products with fewer columns reuse what a wider one allocated.
  if (ws.u.size() < block * ncols) ws.u.resize(block * ncols);
  HeTimers t;
  // ldn is kept at least 1 because BLAS rejects a leading dimension below 1, even when n is 0.
  const int N = as_int(ncols), ldn = as_int(std::max<uint64_t>(n, 1));
  for (uint64_t s = 0; s < ctx.n_rows; s += block) {
    const uint64_t r = std::min(block, ctx.n_rows - s);
    const Clock::time_point t0 = Clock::now();
    // g is the decoded r x n row-major block of used rows s to s + r - 1, restricted to the
    // training samples.
    std::span<float> g(ws.block.data(), r * n);
    gs::decode_standardized_packed_block_f32(ctx.rows, *ctx.train, s, g, bedmath::packed_byte_code_table(), ctx.pool);
    const Clock::time_point t1 = Clock::now();
    std::span<float> u(ws.u.data(), r * ncols);
    // The choice is made per block, so a short last block may take the single BLAS call while the
    // others are chunked.
    const bool chunked = rowmajor_kernel_choice(r, n, ncols, ctx.pool, ctx.pool_threads);
    // U (r x ncols) = G_b V: column-major U' = V' G_b'.
    if (!chunked) {
      // Column-major, V' is ncols x n (ld N) and G_b' is n x r (ld n), so U' comes out ncols x r,
      // which is U row-major.
      math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kNoTrans, N, as_int(r), as_int(n), v, N,
                            std::span<const float>(g), ldn, 0.0f, u, N);
    } else {
      // One BLAS thread per small product, so the pool's threads do not each start a full set of
      // BLAS threads.
      if (ctx.blas) ctx.blas->use(1);
      // Ceiling division: r = 100 gives two chunks, of 64 and 36 rows.
      const uint64_t chunks = (r + kXmulChunk - 1) / kXmulChunk;
      ctx.pool->run([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<uint64_t>& cr) {
          for (uint64_t c = cr.begin(); c != cr.end(); ++c) {
            const uint64_t a = c * kXmulChunk, len = std::min(kXmulChunk, r - a);
            // Chunk c reads rows a to a + len - 1 of G_b and writes the same rows of U, so chunks
            // are independent.
            math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kNoTrans, N, as_int(len), as_int(n), v, N,
                                  std::span<const float>(g.subspan(a * n, len * n)), ldn, 0.0f,
                                  u.subspan(a * ncols, len * ncols), N);
          }
        });
      });
    }
    const Clock::time_point t2 = Clock::now();
    // out (n x ncols) += G_b' U: column-major out' += U' G_b.
    if (!chunked) {
      math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, N, as_int(n), as_int(r),
                            std::span<const float>(u), N, std::span<const float>(g), ldn, 1.0f, out, N);
    } else {
      // For example, n = 1000 samples gives four chunks of out rows, the last of 232.
      const uint64_t chunks = (n + kXtmulChunk - 1) / kXtmulChunk;
      ctx.pool->run([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<uint64_t>& cr) {
          for (uint64_t c = cr.begin(); c != cr.end(); ++c) {
            const uint64_t a = c * kXtmulChunk, len = std::min(kXtmulChunk, n - a);
            // Each chunk takes sample columns a to a + len - 1 of G_b as a column-major n-by-r
            // view offset by a, reads all of U, and adds only into its own rows of out.
            math::sgemm_col_major(math::kColMajor, math::kNoTrans, math::kTrans, N, as_int(len), as_int(r),
                                  std::span<const float>(u), N,
                                  std::span<const float>(ws.block.data() + a, r * n), ldn, 1.0f,
                                  out.subspan(a * ncols, len * ncols), N);
          }
        });
      });
      // Restored only in the chunked branch, the only one that lowered the count, and only after
      // both chunked products.
      if (ctx.blas) ctx.blas->use(ctx.blas_count);
    }
    // The times are summed locally and added to the caller's timers once, at the end.
    t.decode += std::chrono::duration<double>(t1 - t0).count();
    t.xmul += std::chrono::duration<double>(t2 - t1).count();
    t.xtmul += seconds_since(t2);
  }
  // m_eff below 1 (0, for instance) divides by 1 instead, so out is never scaled by infinity.
  const float inv_m = 1.0f / std::max(ctx.m_eff, 1.0f);
  for (float& x : out) x *= inv_m;
  if (timers) {
    timers->decode += t.decode;
    timers->xmul += t.xmul;
    timers->xtmul += t.xtmul;
  }
}

// With ncols = 1, row-major and column-vector layouts coincide, so the matrix product serves a
// single vector.
std::vector<float> apply_grm_to_vec_f32_with_workspace(const GrmContext& ctx, std::span<const float> v,
                                                       GrmWorkspace& ws, HeTimers* timers) {
  const uint64_t n = ctx.train->size();
  if (v.size() != n)
    fail("apply_grm_to_vec_f32_with_workspace length mismatch: len(vec_in)=" + std::to_string(v.size()) +
         " != n_samples_subset=" + std::to_string(n));
  std::vector<float> out(n, 0.0f);
  apply_grm_to_mat_f32_with_workspace(ctx, v, 1, ws, timers, out);
  return out;
}

}  // namespace kp::he
