// The Haseman-Elston estimator: row statistics, probes, traces, the 2x2
// moment solve and the entry body.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

#include "io/gfreader/gfreader.hpp"
#include "core/text/text.hpp"
#include "math/blas.hpp"
#include "math/rng.hpp"
#include "stats/gs/he.hpp"

namespace kp::he {

namespace {

using Clock = std::chrono::steady_clock;
// Wall-clock seconds elapsed since t on the steady clock, so stage times cannot go negative when
// the system clock is adjusted.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Increment added before every splitmix64 mix in he_probe_signs, both when seeding a probe and
// when stepping to each sign.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string num(double v) { return text::shortest_decimal(v); }

// The inputs of one estimator run, checked by the entry.
struct HeInputs {
  const gs::PredictionGenotypes& g;
  const SampleSelection& train;
  const std::vector<double>& y;
  // Covariates are stored row-major with p_cov values per training sample; nullopt exactly when
  // p_cov is 0, which he_pcg_main enforces.
  std::optional<std::vector<double>> x_cov;  // n x p_cov, training order
  uint64_t p_cov = 0;
  const HeArgs& args;
  // Null means the row statistics run serially; he_pcg_run sets it only when threads > 0.
  const Parallel* pool = nullptr;
  unsigned pool_threads = 0;
  math::ScopedBlasThreads* blas = nullptr;  // the call's BLAS thread scope
  uint64_t blas_count = 0;
};

// Per used row: the frequency (given, or counted over the training samples)
// as mean 2p and inverse sd. A non-finite frequency fails at the lowest such
// row; the counts run in parallel on the pool when there is one.
gs::RowStandardization build_row_standardization_stats(const HeInputs& in, float std_eps32) {
  const gs::PredictionGenotypes& g = in.g;
  const uint64_t m = g.n_rows;
  const char* head = "build_row_standardization_stats: ";
  // The checks below mirror the ones in he_pcg_main because this function indexes row_flip,
  // row_maf and packed directly, and an out-of-range kept row would read outside packed.
  if (g.row_flip.size() != g.row_maf.size()) fail(std::string(head) + "length mismatch");
  const uint64_t total = g.packed.size() / g.bytes_per_row;
  if (g.packed.size() % g.bytes_per_row != 0) fail(std::string(head) + "packed length mismatch");
  if (g.kept_rows) {
    if (g.kept_rows->size() != m) fail(std::string(head) + "row index length mismatch");
    for (uint64_t q : *g.kept_rows)
      if (q >= total) fail(std::string(head) + "row index out of bounds");
  } else if (m != total) {
    fail(std::string(head) + "packed length mismatch");
  }
  for (uint64_t r = 0; r < m; ++r)
    if (!std::isfinite(g.row_maf[r])) fail("row_maf contains non-finite values");

  gs::RowStandardization st;
  st.row_mean.assign(m, 0.0f);
  st.row_inv_sd.assign(m, 0.0f);
  const SampleSelection& train = in.train;
  const bool use_train = in.args.use_train_maf;
  auto one = [&](uint64_t r) {
    // Start from the given frequency clamped to [0, 1]; when use_train_maf is off this value alone
    // gives the mean and sd.
    float p = std::clamp(g.row_maf[r], 0.0f, 1.0f);
    const bool flip = g.row_flip[r];
    // A given frequency above 0.5 on a flipped row is mirrored, e.g. 0.7 becomes 0.3; unflipped
    // rows keep values above 0.5.
    if (p > 0.5f && flip) p = 1.0f - p;
    p = std::clamp(p, 0.0f, 1.0f);
    if (use_train) {
      // kept_rows maps the used row r to its physical row in packed; without it the two are the
      // same.
      const uint64_t q = g.kept_rows ? (*g.kept_rows)[r] : r;
      std::span<const uint8_t> row = g.packed.subspan(q * g.bytes_per_row, g.bytes_per_row);
      uint64_t c = 0, h = 0;
      if (train.whole) {
        // With the whole sample set, counts come straight from the packed row, and the samples
        // that are not missing give h.
        const gf::BedCodeCounts k = gf::count_bed_row_codes(row, g.n_samples);
        h = g.n_samples - k.n_missing;
        c = k.n_het + 2 * k.n_hom_alt;
      } else {
        for (size_t i = 0; i < train.size(); ++i) {
          const unsigned code = bedmath::packed_code_at(row.data(), train.byte_index[i], train.shift[i]);
          // In PLINK bed coding, code 1 is missing and is skipped; codes 3, 2 and 0 add 2, 1 and 0
          // alleles to c over the h called samples.
          if (code == 1) continue;
          ++h;
          c += code == 3 ? 2 : (code == 2 ? 1 : 0);
        }
      }
      if (h > 0) {
        // Flipping counts the other allele. For example, h = 10 and c = 6 gives c = 14 and p =
        // 0.7, while unflipped p = 0.3. A row with no called training samples keeps the given
        // frequency.
        if (flip) c = 2 * h > c ? 2 * h - c : 0;
        p = static_cast<float>(c) / static_cast<float>(2 * h);
      }
    }
    p = std::min(p, 1.0f);
    st.row_mean[r] = 2.0f * p;
    // The binomial genotype variance 2p(1-p): p = 0.3 gives 0.42 and an inverse sd of about 1.543.
    // Monomorphic rows give 0.
    const float var = std::max(2.0f * p * (1.0f - p), 0.0f);
    // Rows whose variance does not exceed std_eps keep inv_sd 0. That excludes them from
    // n_effective, and their standardized values are zeroed.
    if (var > std_eps32) st.row_inv_sd[r] = 1.0f / std::sqrt(var);
  };
  // Each row writes only its own slots in row_mean and row_inv_sd, so the parallel chunks of 64
  // rows share no mutable state.
  if (in.pool) {
    in.pool->run([&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m, 64), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t r = rr.begin(); r != rr.end(); ++r) one(r);
      });
    });
  } else {
    for (uint64_t r = 0; r < m; ++r) one(r);
  }
  // n_effective counts only rows with a nonzero inverse sd; he_pcg_main fails if none remain.
  for (float v : st.row_inv_sd) st.n_effective += v != 0.0f;
  return st;
}

// Accumulates per-stage timings and prints them to stderr as one line with percentages of the
// elapsed total; the response and trace timers are filled by the GRM products when timing is on.
struct StageClock {
  bool on = false;
  uint64_t log_every = 8;
  Clock::time_point start;
  double train_maf = 0.0;
  HeTimers response, trace;
  Clock::time_point trace_start;
  bool trace_started = false;

  void line(const std::string& stage, uint64_t batch, uint64_t batches) const {
    const double total = seconds_since(start);
    const double decode = response.decode + trace.decode, xmul = response.xmul + trace.xmul,
                 xtmul = response.xtmul + trace.xtmul;
    // Trace time counts only the probe loop's own work: the decode and multiply time spent inside
    // its GRM products is subtracted because those figures are already reported separately.
    const double tr = trace_started
                          ? std::max(seconds_since(trace_start) - trace.decode - trace.xmul - trace.xtmul, 0.0)
                          : 0.0;
    // Whatever the named stages do not account for is reported as other, floored at 0. The
    // denominator is floored at 1e-12 so an instant run cannot divide by zero.
    const double other = std::max(total - train_maf - decode - xmul - xtmul - tr, 0.0);
    const double den = std::max(total, 1e-12);
    auto pct = [&](double v) { return 100.0 * v / den; };
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "HE stage timing %s batch=%llu/%llu train_maf=%.3fs (%.1f%%) decode=%.3fs (%.1f%%) "
                  "xmul=%.3fs (%.1f%%) xtmul=%.3fs (%.1f%%) trace=%.3fs (%.1f%%) other=%.3fs (%.1f%%) total=%.3fs\n",
                  stage.c_str(), static_cast<unsigned long long>(batch), static_cast<unsigned long long>(batches),
                  train_maf, pct(train_maf), decode, pct(decode), xmul, pct(xmul), xtmul, pct(xtmul), tr, pct(tr),
                  other, pct(other), total);
    std::fputs(buf, stderr);
  }
};

// Builds the row statistics and then the covariate projection P. It forms the moments b1 =
// (Py)'K(Py) and b2 = (Py)'(Py), estimates Tr(PKP) and Tr((PKP)^2) with probes, and solves the 2x2
// moment system for sigma_g2 and sigma_e2 under nonnegativity.
HeFit he_pcg_main(const HeInputs& in) {
  const HeArgs& a = in.args;
  const gs::PredictionGenotypes& g = in.g;
  StageClock clock;
  // Timing is opt-in through an environment flag. A missing or zero log interval falls back to
  // printing every 8 trace batches.
  clock.on = gs::gs_env_flag("KP_GS_HE_STAGE_TIMING");
  clock.log_every = gs::gs_env_usize("KP_GS_HE_STAGE_LOG_EVERY").value_or(0);
  if (clock.log_every == 0) clock.log_every = 8;
  clock.start = Clock::now();

  // Contract checks (the entry made the data consistent; these guard the core).
  const uint64_t n = in.train.size();
  if (g.n_samples == 0) fail("n_samples must be > 0");
  if (g.n_rows == 0) fail("SNP row count must be > 0");
  if (g.row_maf.size() != g.n_rows)
    fail("row_maf length mismatch: got " + std::to_string(g.row_maf.size()) + ", expected " +
         std::to_string(g.n_rows));
  if (g.bytes_per_row == 0 || g.packed.size() % g.bytes_per_row != 0) fail("packed payload size mismatch");
  if (g.kept_rows) {
    if (g.kept_rows->size() != g.n_rows)
      fail("packed row index length mismatch: got " + std::to_string(g.kept_rows->size()) + ", expected " +
           std::to_string(g.n_rows));
    for (uint64_t q : *g.kept_rows)
      if (q >= g.packed.size() / g.bytes_per_row) fail("packed row index out of bounds");
  } else if (g.n_rows != g.packed.size() / g.bytes_per_row) {
    fail("packed payload size mismatch: got " + std::to_string(g.packed.size()) + ", expected " +
         std::to_string(g.n_rows * g.bytes_per_row));
  }
  if (n == 0) fail("sample_idx must not be empty");
  if (in.y.size() != n)
    fail("y length mismatch: got " + std::to_string(in.y.size()) + ", expected " + std::to_string(n));
  for (double v : in.y)
    if (!std::isfinite(v)) fail("y contains non-finite values");
  if (!in.x_cov && in.p_cov > 0) fail("p_cov > 0 but x_cov is None");
  if (in.x_cov && in.p_cov == 0) fail("x_cov provided but p_cov == 0");
  if (a.trace_samples == 0) fail("trace_samples must be > 0");
  if (a.trace_probe_batch == 0) fail("trace_probe_batch must be > 0");
  if (!std::isfinite(a.std_eps) || a.std_eps <= 0.0) fail("std_eps must be finite and > 0");
  if (a.max_iter == 0) fail("max_iter must be > 0");
  if (!std::isfinite(a.tol) || a.tol <= 0.0) fail("tol must be finite and > 0");

  // Row statistics.
  const float eps32 = static_cast<float>(std::max(a.std_eps, 1e-12));
  const Clock::time_point t_stats = Clock::now();
  const gs::RowStandardization st = build_row_standardization_stats(in, eps32);
  clock.train_maf = seconds_since(t_stats);
  if (clock.on) clock.line("stage=train_maf", 0, 0);
  // m is the count of rows that survived std_eps filtering, not n_rows.
  const uint64_t m = st.n_effective;
  if (m == 0) fail("No effective SNPs after std_eps filtering");

  GrmContext ctx;
  ctx.rows.packed = g.packed;
  ctx.rows.bytes_per_row = g.bytes_per_row;
  ctx.rows.n_samples = g.n_samples;
  ctx.rows.row_flip = g.row_flip.span();
  ctx.rows.row_mean = st.row_mean;
  ctx.rows.row_inv_sd = st.row_inv_sd;
  ctx.rows.kept_rows = g.kept_rows ? &*g.kept_rows : nullptr;
  ctx.n_rows = g.n_rows;
  ctx.train = &in.train;
  ctx.block_rows = a.block_rows;
  ctx.m_eff = static_cast<float>(m);
  ctx.pool = in.pool;
  ctx.pool_threads = in.pool_threads;
  ctx.blas = in.blas;
  ctx.blas_count = in.blas_count;
  GrmWorkspace ws;

  // Projection and response moments.
  std::optional<std::span<const double>> xc;
  if (in.x_cov) xc = std::span<const double>(*in.x_cov);
  // yp is projected in double precision, then narrowed to float for the GRM product; the moments
  // are accumulated back in double.
  const CovariateProjection proj = he_covariate_projection(n, xc, in.p_cov);
  std::vector<double> work;
  std::vector<double> yp = in.y;
  project_vec_f64_in_place(proj, yp, work);
  std::vector<float> y32(n);
  for (uint64_t i = 0; i < n; ++i) y32[i] = static_cast<float>(yp[i]);
  const std::vector<float> ky = apply_grm_to_vec_f32_with_workspace(ctx, y32, ws, clock.on ? &clock.response : nullptr);
  double b1 = 0.0, b2 = 0.0;
  for (uint64_t k = 0; k < n; ++k) b1 += static_cast<double>(ky[k]) * static_cast<double>(y32[k]);
  for (uint64_t k = 0; k < n; ++k) b2 += static_cast<double>(y32[k]) * static_cast<double>(y32[k]);

  // Traces.
  const bool exact = a.exact_trace_debug && n <= std::max<uint64_t>(a.exact_trace_max_n, 1);
  const uint64_t probes = exact ? n : a.trace_samples;
  const uint64_t B = a.trace_probe_batch;
  const uint64_t batches = (probes + B - 1) / B;
  // n * B must fit in uint64_t before V and W are sized; overflow is reported as an allocation
  // failure.
  if (n > UINT64_MAX / B) throw std::bad_alloc();
  std::vector<float> V(n * B), W(n * B), sign(n);
  clock.trace_start = Clock::now();
  clock.trace_started = true;
  double t1 = 0.0, t2 = 0.0;
  uint64_t batch_count = 0;
  // Probes are processed B at a time as columns of the row-major n x B matrix V. The last batch
  // may use only w < B columns, e.g. 30 probes with B = 8 gives widths 8, 8, 8 and 6.
  for (uint64_t s = 0; s < probes; s += B) {
    const uint64_t w = std::min(B, probes - s);
    // Zeroing is needed because exact mode writes a single 1 per column and a short last batch
    // leaves unused columns, which must not carry values from the previous batch.
    std::fill(V.begin(), V.end(), 0.0f);
    for (uint64_t l = 0; l < w; ++l) {
      if (exact) {
        V[(s + l) * B + l] = 1.0f;
      } else {
        // Each probe's Rademacher signs depend only on seed and the global probe index s + l, so
        // results do not change with trace_probe_batch.
        he_probe_signs(a.seed, s + l, sign);
        for (uint64_t i = 0; i < n; ++i) V[i * B + l] = sign[i];
      }
    }
    // Projecting before and after the GRM product makes W = PKP applied to the probes, so the
    // traces are those of the projected operator.
    project_mat_f32_in_place(proj, V, B, work);
    apply_grm_to_mat_f32_with_workspace(ctx, V, B, ws, clock.on ? &clock.trace : nullptr, W);
    project_mat_f32_in_place(proj, W, B, work);
    for (uint64_t l = 0; l < w; ++l) {
      double d1 = 0.0, d2 = 0.0;
      if (exact) {
        // In exact mode the row s + l of column l is the diagonal entry of PKP for that sample.
        d1 = static_cast<double>(W[(s + l) * B + l]);
      } else {
        for (uint64_t k = 0; k < n; ++k) d1 += static_cast<double>(V[k * B + l]) * static_cast<double>(W[k * B + l]);
      }
      // The squared norm of each PKP column: its sum over unit probes is Tr((PKP)^2) for the
      // symmetric operator, and its mean over sign probes estimates it.
      for (uint64_t k = 0; k < n; ++k) d2 += static_cast<double>(W[k * B + l]) * static_cast<double>(W[k * B + l]);
      t1 += d1;
      t2 += d2;
    }
    ++batch_count;
    if (clock.on && (batch_count % clock.log_every == 0 || batch_count == batches))
      clock.line("stage=trace", batch_count, batches);
  }
  // Only the stochastic sums are averaged; exact sums are already the traces.
  if (!exact) {
    t1 /= static_cast<double>(a.trace_samples);
    t2 /= static_cast<double>(a.trace_samples);
  }
  if (!std::isfinite(t1) || !(t1 > 0.0))
    fail("estimated Tr(PKP) is invalid: " + num(t1) + ". Try increasing trace_samples.");
  if (!std::isfinite(t2) || !(t2 > 0.0))
    fail("estimated Tr((PKP)^2) is invalid: " + num(t2) + ". Try increasing trace_samples.");

  // Residual degrees of freedom are n minus the projection rank q, floored at 1.
  const double dof = std::max(static_cast<double>(n) - static_cast<double>(proj.q), 1.0);
  // For a PSD matrix of rank at most dof, Tr(A^2) >= Tr(A)^2 / dof. For example, t1 = 100 and dof
  // = 200 raise any t2 below 50.0002 to that value. The raise is accepted only within 5%, so t2 =
  // 48 passes and t2 = 45 fails.
  const double bound = 1e-6 * dof + t1 * t1 / dof;
  const double t2_used = std::max(bound, t2);
  if (t2_used > 1.05 * t2)
    fail("Tr((PKP)^2) stochastic estimate violates PSD bound too much: raw=" + num(t2) + ", adjusted=" +
         num(t2_used) + ". Increase trace_samples.");

  // Unconstrained solve of [t2 t1; t1 dof][sigma_g2; sigma_e2] = [b1; b2]; its result only seeds
  // the nonnegative fit.
  const auto [x1, x2] = he_solve_2x2(t2_used, t1, dof, b1, b2);
  const NonnegativeFit nn = he_nonnegative_2x2(t2_used, t1, dof, b1, b2, x1, x2);

  HeFit f;
  f.sigma_g2 = nn.sigma_g2;
  f.sigma_e2 = nn.sigma_e2;
  f.clamped = nn.clamped;
  f.boundary_case = nn.boundary_case;
  // Re-evaluate the system at the chosen, possibly clamped, fit; fma keeps one rounding in each
  // product-sum.
  const double r1 = std::fma(t2_used, f.sigma_g2, t1 * f.sigma_e2);
  const double r2 = std::fma(t1, f.sigma_g2, dof * f.sigma_e2);
  // Euclidean residual relative to the norm of (b1, b2), with the denominator floored so a zero
  // right-hand side does not divide by zero.
  f.rel_residual = std::sqrt((r1 - b1) * (r1 - b1) + (r2 - b2) * (r2 - b2)) / std::max(std::sqrt(b1 * b1 + b2 * b2), 1e-20);
  f.converged = std::isfinite(f.rel_residual) && f.rel_residual <= std::max(a.tol, 1e-12);
  const double total = f.sigma_g2 + f.sigma_e2;
  // h2 is NaN and delta infinite when their denominators are not positive, e.g. when the fit is
  // clamped to the origin.
  f.h2 = std::isfinite(total) && total > 0.0 ? f.sigma_g2 / total : kNaN;
  f.delta = std::isfinite(f.sigma_g2) && f.sigma_g2 > 0.0 ? f.sigma_e2 / f.sigma_g2 : kInf;
  f.iterations = 1;
  f.n_effective_snps = m;
  f.trace_pkp = t1;
  f.dof = dof;
  f.trace_pkp2_raw = t2;
  f.trace_pkp2 = t2_used;
  f.ypkpy = b1;
  f.ypy = b2;
  f.exact_trace = exact;
  if (clock.on) clock.line("final", batch_count, batches);
  return f;
}

}  // namespace

// The first mix derives a per-probe state from seed and j; every later mix advances it by kGolden,
// and its low bit picks -1 or +1 for each entry of out.
void he_probe_signs(uint64_t seed, uint64_t j, std::span<float> out) {
  uint64_t state = math::splitmix64_mix(((j * 0x517cc1b727220a95ull) ^ seed) + kGolden);
  for (float& v : out) {
    state = math::splitmix64_mix(state + kGolden);
    v = (state & 1u) ? -1.0f : 1.0f;
  }
}

// Cramer's rule for [a11 a12; a12 a22] x = b, rejecting any determinant within a relative
// epsilon-scaled floor of zero.
std::pair<double, double> he_solve_2x2(double a11, double a12, double a22, double b1, double b2) {
  if (!std::isfinite(a11) || !std::isfinite(a12) || !std::isfinite(a22) || !std::isfinite(b1) || !std::isfinite(b2))
    fail("HE 2x2 solve received non-finite inputs");
  const double det = std::fma(a11, a22, -(a12 * a12));
  const double scale = std::max(std::fabs(a11) + std::fabs(a22) + 2.0 * std::fabs(a12), 1.0);
  // The floor is scale squared times double epsilon. For a11 = 50, a12 = 10, a22 = 20, scale = 90
  // and floor ≈ 1.8e-12, far below det = 900.
  const double floor = scale * scale * 2.220446049250313e-16;
  if (!std::isfinite(det) || floor >= std::fabs(det))
    fail("HE 2x2 solve is singular/ill-conditioned: det=" + num(det) + ", floor=" + num(floor));
  const double x1 = std::fma(b1, a22, -a12 * b2) / det;
  const double x2 = std::fma(a11, b2, -a12 * b1) / det;
  if (!std::isfinite(x1) || !std::isfinite(x2)) fail("HE 2x2 solve produced non-finite outputs");
  return {x1, x2};
}

NonnegativeFit he_nonnegative_2x2(double a11, double a12, double a22, double b1, double b2, double x1, double x2) {
  // Squared residual of the 2x2 system at (g, e), the objective compared across candidates.
  auto S = [&](double g, double e) {
    const double u = std::fma(a11, g, a12 * e) - b1;
    const double v = std::fma(a12, g, a22 * e) - b2;
    return u * u + v * v;
  };
  bool have = false;
  double best_s = 0.0;
  NonnegativeFit best;
  auto consider = [&](double g, double e, uint8_t which) {
    const double s = S(g, e);
    if (!std::isfinite(s)) return;
    if (!have || s < best_s) {
      have = true;
      best_s = s;
      best.sigma_g2 = g;
      best.sigma_e2 = e;
      best.boundary_case = which;
    }
  };
  // The unconstrained solution is a candidate only when both components are finite and nonnegative
  // (case 0).
  if (std::isfinite(x1) && std::isfinite(x2) && x1 >= 0.0 && x2 >= 0.0) consider(x1, x2, 0);
  const double s1 = a12 * a12 + a22 * a22;
  if (std::isfinite(s1) && s1 > 0.0) {
    // Least-squares sigma_e2 with sigma_g2 fixed at 0, projecting b onto the second column and
    // clamping at 0 (case 1); case 2 below does the same for the first column.
    const double e = std::max((a12 * b1 + a22 * b2) / s1, 0.0);
    if (std::isfinite(e)) consider(0.0, e, 1);
  }
  const double s2 = a11 * a11 + a12 * a12;
  if (std::isfinite(s2) && s2 > 0.0) {
    const double g = std::max((a11 * b1 + a12 * b2) / s2, 0.0);
    if (std::isfinite(g)) consider(g, 0.0, 2);
  }
  // The origin is always considered (case 3). Ties keep the earlier candidate because the
  // comparison is strict.
  consider(0.0, 0.0, 3);
  if (!have) return NonnegativeFit{0.0, 0.0, true, 3};
  // The fit counts as clamped whenever a boundary case wins, or the interior winner differs from
  // (x1, x2) by more than a 1e-10 relative tolerance.
  if (best.boundary_case == 0) {
    const double tol = 1e-10 * std::max(std::max(std::fabs(x1), std::fabs(x2)), 1.0);
    best.clamped = std::fabs(best.sigma_g2 - x1) > tol || std::fabs(best.sigma_e2 - x2) > tol;
  } else {
    best.clamped = true;
  }
  return best;
}

// Validates the arguments, loads the genotypes and applies the site filter, resolves the training
// samples and phenotype, aligns the covariates to training order, and sets up the thread pool and
// BLAS thread scope before running the estimator.
HeFit he_pcg_run(const HeArgs& a) {
  if (a.trace_samples == 0) fail("trace_samples must be > 0");
  if (a.trace_probe_batch == 0) fail("trace_probe_batch must be > 0");
  if (a.max_iter == 0) fail("max_iter must be > 0");
  if (!std::isfinite(a.tol) || a.tol <= 0.0) fail("tol must be finite and > 0");
  if (!std::isfinite(a.std_eps) || a.std_eps <= 0.0) fail("std_eps must be finite and > 0");

  gs::PredictionGenotypes g = gs::resolve_prediction_genotypes("he_pcg_bed", a.prefix, a);
  gs::apply_site_keep(g, a.site_keep, false);
  gs::PredictionSamples samples = gs::resolve_training_samples(g.n_samples, a.train_sample_indices, a.y_train);
  const uint64_t n_train = samples.train.size();

  std::optional<std::vector<double>> x_cov;
  uint64_t p_cov = 0;
  if (a.x_cov) {
    const Contig<double, 2> xc(*a.x_cov);
    const uint64_t rows = static_cast<uint64_t>(xc.dim(0)), cols = static_cast<uint64_t>(xc.dim(1));
    if (cols == 0) fail("x_cov must have at least one column");
    std::vector<double> x(n_train * cols);
    // A matrix with one row per genotype sample is subset to the training indices. When n_samples
    // equals n_train this branch wins, so rows are still picked by index.
    if (rows == g.n_samples) {
      for (uint64_t i = 0; i < n_train; ++i) {
        std::span<const double> src = xc.row(static_cast<int64_t>(samples.train.indices[i]));
        std::copy(src.begin(), src.end(), x.begin() + static_cast<ptrdiff_t>(i * cols));
      }
    } else if (rows == n_train) {
      // A matrix already sized to the training set is taken as being in training order and copied
      // whole.
      std::copy(xc.data(), xc.data() + xc.size(), x.begin());
    } else {
      fail("x_cov rows mismatch: got " + std::to_string(rows) + ", expected either n_samples=" +
           std::to_string(g.n_samples) + " or n_train=" + std::to_string(n_train));
    }
    x_cov = std::move(x);
    p_cov = cols;
  }
  const Parallel par(a.threads);
  // BLAS threads default to the general thread count when blas_threads is 0.
  const uint64_t blas_count = a.blas_threads > 0 ? a.blas_threads : a.threads;
  math::ScopedBlasThreads blas(blas_count);
  // The pool pointer and worker count are passed only when threads > 0. par and blas are locals,
  // so the inputs are valid only for the duration of he_pcg_main.
  const HeInputs in{g, samples.train, samples.y_train, std::move(x_cov), p_cov, a,
                    a.threads > 0 ? &par : nullptr, a.threads > 0 ? par.workers() : 0u, &blas, blas_count};
  return he_pcg_main(in);
}

}  // namespace kp::he
