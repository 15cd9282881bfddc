// Random-effect likelihood score of lead sets.
//
// The low-rank basis of G G' comes from one Householder QR of [G | Z]
// (Z = [X | y], n x (p + 1)) and an SVD of G's k x k triangle: with
// G = Q R11, R11 = U_R S V', U1 = Q U_R1 is never formed, since
// U1' Z = U_R1' (Q' Z)[:k] and Q' (Z - U1 U1' Z) = [T1 - U_R1 U1' Z; Q' Z below].
// The triangle of that residual matrix (orthogonal transforms keep sums of
// squares) gives RX, Ry and the sample residuals of every grid point
// exactly, so a grid point costs O(r p^2 + p^3) instead of O(n p).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/values.hpp"
#include "core/text/text.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"

extern "C" {
// LAPACK (OpenBLAS), 32-bit integers, hidden string lengths last.
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
void dgeqrt3_(const int* m, const int* n, double* a, const int* lda, double* t, const int* ldt, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             size_t jobu_len, size_t jobvt_len);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
             double* b, const int* ldb, int* info, size_t trans_len);
}

namespace kp::farmcpu {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr const char* kNoU = "SVD failed to produce U in ll score";

int as_int(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) fail(ErrKind::Runtime, kNoU);
  return static_cast<int>(v);
}

// Householder QR of the column-major rows x cols matrix a (leading
// dimension lda), in place: R in the upper triangle (trapezoid when
// rows < cols). Tall matrices take the recursive form, which works by matrix
// products where the plain one streams the whole matrix once per column.
void qr_in_place(int m, int n, double* a, int lda) {
  int info = 0;
  if (m >= n) {
    std::vector<double> t(std::max<size_t>(1, static_cast<size_t>(n) * static_cast<size_t>(n)));
    const int ldt = std::max(1, n);
    dgeqrt3_(&m, &n, a, &lda, t.data(), &ldt, &info);
  } else {
    std::vector<double> tau(static_cast<size_t>(std::max(1, m)));
    int lwork = -1;
    double wq = 0.0;
    dgeqrf_(&m, &n, a, &lda, tau.data(), &wq, &lwork, &info);
    lwork = std::max(1, static_cast<int>(wq));
    std::vector<double> work(static_cast<size_t>(lwork));
    dgeqrf_(&m, &n, a, &lda, tau.data(), work.data(), &lwork, &info);
  }
  if (info != 0) fail(ErrKind::Runtime, kNoU);
}

// The triangle R of a QR of the column-major rows x cols matrix a: h x cols
// column-major, h = min(rows, cols), zeros below the diagonal.
std::vector<double> qr_triangle(uint64_t rows, uint64_t cols, std::vector<double> a) {
  const uint64_t h = std::min(rows, cols);
  qr_in_place(as_int(rows), as_int(cols), a.data(), as_int(rows));
  std::vector<double> r(h * cols, 0.0);
  for (uint64_t c = 0; c < cols; ++c)
    for (uint64_t i = 0; i <= c && i < h; ++i) r[c * h + i] = a[c * rows + i];
  return r;
}

// The triangle R (cols x cols, column-major) with R'R = A'A of a tall
// column-major rows x cols matrix: the Cholesky factor of A'A (one matrix
// product) when every pivot stays above 1e-5 of the largest, so that the
// factor loses no more than about ten digits of its smallest direction;
// otherwise, and for a dependent column, a Householder QR.
std::vector<double> tall_triangle(uint64_t rows, uint64_t cols, std::vector<double> a) {
  std::vector<double> gram(cols * cols, 0.0);
  const int ri = as_int(rows), ci = as_int(cols);
  math::dgemm_col_major(math::kTrans, math::kNoTrans, ci, ci, ri, a, ri, a, ri, gram, ci);
  std::vector<double> r(cols * cols, 0.0);  // upper, column-major: r[j * cols + i] = R(i, j)
  bool ok = true;
  double largest = 0.0;
  for (uint64_t j = 0; j < cols && ok; ++j) {
    for (uint64_t i = 0; i <= j; ++i) {
      // R(i, j) from gram(i, j) (upper triangle, symmetric by construction of the
      // product up to rounding: only one triangle is read).
      double v = gram[j * cols + i];
      for (uint64_t t = 0; t < i; ++t) v = v - r[i * cols + t] * r[j * cols + t];
      if (i == j) {
        if (!(v > 0.0) || !std::isfinite(v)) {
          ok = false;
          break;
        }
        const double piv = std::sqrt(v);
        largest = std::max(largest, piv);
        if (piv < 1e-5 * largest) {
          ok = false;
          break;
        }
        r[j * cols + j] = piv;
      } else {
        r[j * cols + i] = v / r[i * cols + i];
      }
    }
  }
  if (ok) {
    double smallest = largest;
    for (uint64_t j = 0; j < cols; ++j) smallest = std::min(smallest, r[j * cols + j]);
    ok = smallest >= 1e-5 * largest;
  }
  if (ok) return r;
  return qr_triangle(rows, cols, std::move(a));
}

// Thin SVD of the column-major rows x cols matrix a (destroyed): singular
// values and the rows x min(rows, cols) left vectors, column-major.
void svd_left(int rows, int cols, std::vector<double>& a, std::vector<double>& sv, std::vector<double>& u) {
  const int mn = std::min(rows, cols);
  sv.assign(static_cast<size_t>(mn), 0.0);
  u.assign(static_cast<size_t>(rows) * static_cast<size_t>(mn), 0.0);
  const int ldvt = 1;
  double vt = 0.0;
  int info = 0, lwork = -1;
  double wq = 0.0;
  dgesvd_("S", "N", &rows, &cols, a.data(), &rows, sv.data(), u.data(), &rows, &vt, &ldvt, &wq, &lwork, &info, 1, 1);
  if (info != 0) fail(ErrKind::Runtime, kNoU);
  lwork = std::max(1, static_cast<int>(wq));
  std::vector<double> work(static_cast<size_t>(lwork));
  dgesvd_("S", "N", &rows, &cols, a.data(), &rows, sv.data(), u.data(), &rows, &vt, &ldvt, work.data(), &lwork,
          &info, 1, 1);
  if (info != 0) fail(ErrKind::Runtime, kNoU);
}

// Cholesky of the row-major p x p a + ridge I into l; false at a pivot that
// is zero, negative or NaN.
bool cholesky_ridge(const double* a, size_t p, double ridge, double* l) {
  for (size_t i = 0; i < p; ++i) {
    for (size_t k = 0; k <= i; ++k) {
      double x = a[i * p + k];
      if (k == i) x = x + ridge;
      for (size_t t = 0; t < k; ++t) x = x - l[i * p + t] * l[k * p + t];
      if (k == i) {
        if (!(x > 0.0)) return false;
        l[i * p + i] = std::sqrt(x);
      } else {
        l[i * p + k] = x / l[k * p + k];
      }
    }
    for (size_t k = i + 1; k < p; ++k) l[i * p + k] = 0.0;
  }
  return true;
}

void cholesky_solve_into(const double* l, size_t p, const double* b, double* x) {
  for (size_t i = 0; i < p; ++i) {
    double v = b[i];
    for (size_t j = 0; j < i; ++j) v = v - l[i * p + j] * x[j];
    x[i] = v / l[i * p + i];
  }
  for (size_t i = p; i-- > 0;) {
    double v = x[i];
    for (size_t j = i + 1; j < p; ++j) v = v - l[j * p + i] * x[j];
    x[i] = v / l[i * p + i];
  }
}

// The number of points of the walk from start by step while x <= end + 1e-12.
double grid_points(double start, double end, double step) {
  const double span = (end + 1e-12) - start;
  if (!(span >= 0.0)) return 0.0;
  return std::floor(span / step) + 1.0;
}

// The walk's ends: the grid's, or x = 100 alone when a lead column is
// constant or not finite in variance (or there are fewer than two samples).
// Refuses walks of more than kRemMaxGridPoints points.
std::pair<double, double> walk_ends(std::span<const double> g, uint64_t n, uint64_t k, const RemGrid& grid) {
  const double step = grid.delta_step;
  double start = grid.delta_exp_start, end = grid.delta_exp_end;
  if (k > 0) {
    bool degenerate = n < 2;
    if (!degenerate) {
      // Column sums and squared deviations, each summed in sample order; one
      // sample-major pass each.
      std::vector<double> sum(k, 0.0), ss(k, 0.0);
      for (uint64_t s = 0; s < n; ++s)
        for (uint64_t j = 0; j < k; ++j) sum[j] = sum[j] + g[s * k + j];
      for (uint64_t j = 0; j < k; ++j) sum[j] = sum[j] / static_cast<double>(n);  // the means
      for (uint64_t s = 0; s < n; ++s)
        for (uint64_t j = 0; j < k; ++j) {
          const double dv = g[s * k + j] - sum[j];
          ss[j] = ss[j] + dv * dv;
        }
      for (uint64_t j = 0; j < k && !degenerate; ++j) {
        const double var = ss[j] / static_cast<double>(n - 1);
        if (!(var > 0.0) || !std::isfinite(var)) degenerate = true;
      }
    }
    if (degenerate) start = end = 100.0;
  }
  const double points = grid_points(start, end, step);
  if (points > static_cast<double>(kRemMaxGridPoints)) {
    fail(ErrKind::Runtime, "delta grid too large: delta_step=" + text::shortest_decimal(step) + " gives " +
                               std::to_string(static_cast<uint64_t>(std::min(points, 1.8e19))) +
                               " points (at most " + std::to_string(kRemMaxGridPoints) + ")");
  }
  return {start, end};
}

// The low-rank side of G G': d, the r kept squared singular values, and U1'Z
// (r x (p+1), row-major); `small`, a column-major matrix of `srows` rows
// whose triangle R_M has the cross products of IUZ = Z - U1 U1' Z.
struct LowRankBasis {
  std::vector<double> d, u1z, small;
  uint64_t r = 0, srows = 0;
};

// The basis from Z = [X | y] (column-major n x pc) and the n x k leads g
// (sample-major).
LowRankBasis low_rank_basis(const std::vector<double>& z, uint64_t n, uint64_t pc, std::span<const double> g,
                            uint64_t k, double svd_eps) {
  LowRankBasis lr;
  std::vector<double>& u1z = lr.u1z;
  std::vector<double>& small = lr.small;
  uint64_t& r = lr.r;
  if (k > 0)
    for (double v : g)
      if (!std::isfinite(v)) fail(ErrKind::Runtime, kNoU);
  std::vector<double> sv, u;
  std::vector<size_t> kept;
  auto keep_values = [&] {
    for (size_t i = 0; i < sv.size(); ++i)
      if (sv[i] > svd_eps) kept.push_back(i);
    r = kept.size();
  };
  if (n >= k + pc) {
    // One QR of [G | Z] = Q [R11 T1; 0 R22]: R11 is G's triangle, T1 = (Q'Z)[:k]
    // and R22 the triangle of the rest of Q'Z.
    const uint64_t w = k + pc;
    std::vector<double> a(n * w);
    for (uint64_t s = 0; s < n; ++s)
      for (uint64_t j = 0; j < k; ++j) a[j * n + s] = g[s * k + j];
    std::copy(z.begin(), z.end(), a.begin() + static_cast<std::ptrdiff_t>(k * n));
    const std::vector<double> tri = tall_triangle(n, w, std::move(a));  // w x w
    auto rel = [&](uint64_t i, uint64_t j) { return tri[j * w + i]; };  // R(i, j), i <= j
    small.assign(w * pc, 0.0);
    lr.srows = w;
    for (uint64_t c = 0; c < pc; ++c)
      for (uint64_t i = 0; i <= c; ++i) small[c * w + k + i] = rel(k + i, k + c);
    if (k > 0) {
      std::vector<double> rt(k * k, 0.0);
      for (uint64_t j = 0; j < k; ++j)
        for (uint64_t i = 0; i <= j; ++i) rt[j * k + i] = rel(i, j);
      svd_left(as_int(k), as_int(k), rt, sv, u);  // u: k x k
      keep_values();
      u1z.assign(r * pc, 0.0);
      for (uint64_t i = 0; i < r; ++i)
        for (uint64_t c = 0; c < pc; ++c) {
          double acc = 0.0;
          for (uint64_t l = 0; l < k; ++l) acc = acc + u[kept[i] * k + l] * rel(l, k + c);
          u1z[i * pc + c] = acc;
        }
      // Q'IUZ = [T1 - U_R1 U1'Z; Q2' T2], and Q2' T2 has the triangle R22.
      for (uint64_t c = 0; c < pc; ++c)
        for (uint64_t l = 0; l < k; ++l) {
          double acc = 0.0;
          for (uint64_t i = 0; i < r; ++i) acc = acc + u[kept[i] * k + l] * u1z[i * pc + c];
          small[c * w + l] = rel(l, k + c) - acc;
        }
    }
  } else {
    // Few samples: the left singular vectors of G itself.
    small = z;
    lr.srows = n;
    if (k > 0) {
      std::vector<double> a(n * k);
      for (uint64_t j = 0; j < k; ++j)
        for (uint64_t s = 0; s < n; ++s) a[j * n + s] = g[s * k + j];
      svd_left(as_int(n), as_int(k), a, sv, u);  // u: n x min(n, k)
      keep_values();
      u1z.assign(r * pc, 0.0);
      for (uint64_t i = 0; i < r; ++i)
        for (uint64_t c = 0; c < pc; ++c) {
          double acc = 0.0;
          for (uint64_t s = 0; s < n; ++s) acc = acc + u[kept[i] * n + s] * z[c * n + s];
          u1z[i * pc + c] = acc;
        }
      for (uint64_t c = 0; c < pc; ++c)
        for (uint64_t s = 0; s < n; ++s) {
          double acc = 0.0;
          for (uint64_t i = 0; i < r; ++i) acc = acc + u[kept[i] * n + s] * u1z[i * pc + c];
          small[c * n + s] = z[c * n + s] - acc;
        }
    }
  }
  lr.d.resize(r);
  for (uint64_t i = 0; i < r; ++i) lr.d[i] = sv[kept[i]] * sv[kept[i]];
  return lr;
}

// The sample residuals of any beta are ||R_M (-beta, 1)'||^2: rm holds R_M
// (row-major h x (p+1), h = min(srows, p + 1) rows), rx = R_X' R_X (p x p)
// and ry = R_X' R_y.
struct ResidualProducts {
  std::vector<double> rm, rx, ry;
  uint64_t h = 0;
};

ResidualProducts residual_products(std::vector<double> small, uint64_t srows, uint64_t p) {
  const uint64_t pc = p + 1;
  const std::vector<double> tri = qr_triangle(srows, pc, std::move(small));
  ResidualProducts rp;
  const uint64_t h = rp.h = std::min<uint64_t>(srows, pc);
  std::vector<double>& rm = rp.rm;
  rm.assign(h * pc, 0.0);
  for (uint64_t i = 0; i < h; ++i)
    for (uint64_t c = i; c < pc; ++c) rm[i * pc + c] = tri[c * h + i];
  rp.rx.resize(p * p);
  rp.ry.resize(p);
  for (uint64_t a = 0; a < p; ++a) {
    for (uint64_t b = a; b < p; ++b) {
      double acc = 0.0;
      for (uint64_t i = 0; i < h; ++i) acc = acc + rm[i * pc + a] * rm[i * pc + b];
      rp.rx[a * p + b] = rp.rx[b * p + a] = acc;
    }
    double acc = 0.0;
    for (uint64_t i = 0; i < h; ++i) acc = acc + rm[i * pc + a] * rm[i * pc + p];
    rp.ry[a] = acc;
  }
  return rp;
}

// One grid point's work space (p x p matrices and p vectors).
struct GridScratch {
  std::vector<double> amat, bvec, lmat, beta, lu;
  std::vector<int> ipiv;
  explicit GridScratch(uint64_t p) : amat(p * p), bvec(p), lmat(p * p), beta(p), lu(p * p), ipiv(p) {}
};

// Solves amat beta = bvec: Cholesky with growing ridges, then LU; false when
// every attempt fails.
bool solve_beta(GridScratch& w, uint64_t p) {
  for (double ridge : {0.0, 1e-10, 1e-8, 1e-6}) {
    if (cholesky_ridge(w.amat.data(), p, ridge, w.lmat.data())) {
      cholesky_solve_into(w.lmat.data(), p, w.bvec.data(), w.beta.data());
      return true;
    }
  }
  const int pi = static_cast<int>(p), one = 1;
  int info = 0;
  w.lu = w.amat;  // symmetric: row-major equals column-major
  dgetrf_(&pi, &pi, w.lu.data(), &pi, w.ipiv.data(), &info);
  if (info != 0) return false;
  w.beta = w.bvec;
  dgetrs_("N", &pi, &one, w.lu.data(), &pi, w.ipiv.data(), w.beta.data(), &pi, &info, 1);
  return info == 0;
}

// The log likelihood at delta (> 0, finite), or -inf where the system does
// not solve or the quadratic form is not positive and finite.
double ll_at_delta(double delta, const LowRankBasis& lr, const ResidualProducts& rp, uint64_t n, uint64_t p,
                   GridScratch& w) {
  const uint64_t pc = p + 1, r = lr.r;
  const std::vector<double>& d = lr.d;
  const std::vector<double>& u1z = lr.u1z;
  std::vector<double>& amat = w.amat;
  std::vector<double>& bvec = w.bvec;
  double logdet = 0.0;
  std::fill(amat.begin(), amat.end(), 0.0);
  std::fill(bvec.begin(), bvec.end(), 0.0);
  for (uint64_t i = 0; i < r; ++i) {
    const double t = d[i] + delta;
    if (!(t > 0.0) || !std::isfinite(t)) continue;
    logdet = logdet + std::log(t);
    const double inv_t = 1.0 / t;
    const double* ui = u1z.data() + i * pc;
    for (uint64_t a = 0; a < p; ++a) {
      const double sa = ui[a] * inv_t;
      for (uint64_t b = a; b < p; ++b) amat[a * p + b] = amat[a * p + b] + sa * ui[b];
      bvec[a] = bvec[a] + sa * ui[p];
    }
  }
  for (uint64_t a = 0; a < p; ++a)
    for (uint64_t b = a; b < p; ++b) amat[a * p + b] = amat[b * p + a] = amat[a * p + b] + rp.rx[a * p + b] / delta;
  for (uint64_t a = 0; a < p; ++a) bvec[a] = bvec[a] + rp.ry[a] / delta;
  if (!solve_beta(w, p)) return -std::numeric_limits<double>::infinity();
  const std::vector<double>& beta = w.beta;
  double q1 = 0.0;
  for (uint64_t i = 0; i < r; ++i) {
    const double* ui = u1z.data() + i * pc;
    double dot = 0.0;
    for (uint64_t a = 0; a < p; ++a) dot = dot + ui[a] * beta[a];
    const double e = ui[p] - dot;
    q1 = q1 + e * e / (d[i] + delta);
  }
  // S = sum over samples of (IUy - IUX beta)^2 = ||R_y - R_X beta||^2.
  double ssum = 0.0;
  for (uint64_t i = 0; i < rp.h; ++i) {
    const double* ri = rp.rm.data() + i * pc;
    double dot = 0.0;
    for (uint64_t c = i; c < p; ++c) dot = dot + ri[c] * beta[c];
    const double e = ri[p] - dot;
    ssum = ssum + e * e;
  }
  const double q = q1 + ssum / delta;
  if (!(q > 0.0 && std::isfinite(q))) return -std::numeric_limits<double>::infinity();
  const double nd = static_cast<double>(n);
  return -0.5 * (nd * kLn2Pi + logdet + (nd - static_cast<double>(r)) * std::log(delta)) -
         0.5 * (nd + nd * std::log(q / nd));
}

}  // namespace

double farmcpu_ll_score(std::span<const double> y, std::span<const double> x, uint64_t n, const RemGrid& grid,
                        uint64_t p, std::span<const double> g, uint64_t k) {
  if (n == 0 || p == 0) fail(ErrKind::Runtime, "invalid shape in ll score: empty y/X");
  if (y.size() != n) fail(ErrKind::Runtime, "invalid y length in ll score");
  if (x.size() != n * p) fail(ErrKind::Runtime, "invalid X length in ll score");
  if (g.size() != n * k) fail(ErrKind::Runtime, "invalid snp_pool length in ll score");
  const double step = grid.delta_step;
  if (!(step > 0.0) || !std::isfinite(step)) fail(ErrKind::Runtime, "delta_step must be positive and finite");
  const auto [start, end] = walk_ends(g, n, k, grid);

  // Z = [X | y], column-major n x (p + 1).
  const uint64_t pc = p + 1;
  std::vector<double> z(n * pc);
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t c = 0; c < p; ++c) z[c * n + s] = x[s * p + c];
    z[p * n + s] = y[s];
  }
  LowRankBasis lr = low_rank_basis(z, n, pc, g, k, grid.svd_eps);
  const ResidualProducts rp = residual_products(std::move(lr.small), lr.srows, p);

  // The best log likelihood over the walk x = start, start + step, ... <= end.
  GridScratch w(p);
  double best = -std::numeric_limits<double>::infinity();
  for (double xv = start; xv <= end + 1e-12;) {
    const double delta = std::exp(xv);
    if (delta > 0.0 && std::isfinite(delta)) {
      const double ll = ll_at_delta(delta, lr, rp, n, p, w);
      if (ll > best) best = ll;
    }
    const double next = xv + step;
    if (!(next > xv)) break;  // the step no longer moves x
    xv = next;
  }
  if (!std::isfinite(best)) fail(ErrKind::Runtime, "failed to evaluate valid LL in farmcpu ll scorer");
  return -2.0 * best;
}

RemCandidate farmcpu_rem_candidate(const RemContext& ctx, int64_t sz, uint64_t n_lead) {
  RemCandidate out;
  out.leads = farmcpu_select_bin_leads(sz, n_lead, ctx.pvalue, ctx.pos);
  try {
    const std::vector<double> g = farmcpu_decode_packed_rows(ctx.packed, ctx.bytes_per_snp, out.leads, ctx.lookup,
                                                             ctx.lookup_len, *ctx.samples, ctx.row_flip, ctx.row_maf);
    out.score = farmcpu_ll_score(ctx.y, ctx.x, ctx.n, RemGrid{}, ctx.p, g, out.leads.size());
  } catch (const Error&) {
    out.score = std::numeric_limits<double>::infinity();
  }
  return out;
}

}  // namespace kp::farmcpu
