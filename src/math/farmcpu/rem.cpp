// Random-effect likelihood score of lead sets.
//
// The low-rank basis of G G' comes from a Householder QR of G (n x k) and an
// SVD of its k x k triangle: G = Q R, R = U_R S V', so U1 = Q U_R1 is never
// formed; U1' Z = U_R1' (Q' Z)[:k] and U1 w = Q [U_R1 w; 0], each a
// reflector pass over the n x (p + 1) matrix Z = [X | y].
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/values.hpp"
#include "io/text/text.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"

extern "C" {
// LAPACK (OpenBLAS), 32-bit integers, hidden string lengths last.
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
void dormqr_(const char* side, const char* trans, const int* m, const int* n, const int* k, const double* a,
             const int* lda, const double* tau, double* c, const int* ldc, double* work, const int* lwork, int* info,
             size_t side_len, size_t trans_len);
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

// Applies Q (trans "N") or Q' (trans "T") of a dgeqrf result to the n x cols
// column-major c.
void apply_q(const char* trans, int n, int cols, int k, const std::vector<double>& a, const std::vector<double>& tau,
             std::vector<double>& c) {
  int info = 0, lwork = -1;
  double wq = 0.0;
  dormqr_("L", trans, &n, &cols, &k, a.data(), &n, tau.data(), c.data(), &n, &wq, &lwork, &info, 1, 1);
  lwork = std::max(1, static_cast<int>(wq));
  std::vector<double> work(static_cast<size_t>(lwork));
  dormqr_("L", trans, &n, &cols, &k, a.data(), &n, tau.data(), c.data(), &n, work.data(), &lwork, &info, 1, 1);
  if (info != 0) fail(ErrKind::Runtime, kNoU);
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

}  // namespace

double farmcpu_ll_score(std::span<const double> y, std::span<const double> x, uint64_t n, const RemGrid& grid,
                        uint64_t p, std::span<const double> g, uint64_t k) {
  if (n == 0 || p == 0) fail(ErrKind::Runtime, "invalid shape in ll score: empty y/X");
  if (y.size() != n) fail(ErrKind::Runtime, "invalid y length in ll score");
  if (x.size() != n * p) fail(ErrKind::Runtime, "invalid X length in ll score");
  if (g.size() != n * k) fail(ErrKind::Runtime, "invalid snp_pool length in ll score");
  const double step = grid.delta_step;
  if (!(step > 0.0) || !std::isfinite(step)) fail(ErrKind::Runtime, "delta_step must be positive and finite");

  double start = grid.delta_exp_start, end = grid.delta_exp_end;
  // Degenerate leads collapse the grid to x = 100.
  if (k > 0) {
    bool degenerate = n < 2;
    for (uint64_t j = 0; j < k && !degenerate; ++j) {
      double sum = 0.0;
      for (uint64_t s = 0; s < n; ++s) sum = sum + g[s * k + j];
      const double mean = sum / static_cast<double>(n);
      double ss = 0.0;
      for (uint64_t s = 0; s < n; ++s) {
        const double d = g[s * k + j] - mean;
        ss = ss + d * d;
      }
      const double var = ss / static_cast<double>(n - 1);
      if (!(var > 0.0) || !std::isfinite(var)) degenerate = true;
    }
    if (degenerate) start = end = 100.0;
  }
  const double points = grid_points(start, end, step);
  if (points > static_cast<double>(kRemMaxGridPoints)) {
    fail(ErrKind::Runtime, "delta grid too large: delta_step=" + text::shortest_decimal(step) + " gives " +
                               std::to_string(static_cast<uint64_t>(std::min(points, 1.8e19))) +
                               " points (at most " + std::to_string(kRemMaxGridPoints) + ")");
  }

  // Z = [X | y], column-major n x (p + 1).
  const uint64_t pc = p + 1;
  std::vector<double> z(n * pc);
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t c = 0; c < p; ++c) z[c * n + s] = x[s * p + c];
    z[p * n + s] = y[s];
  }

  // Low-rank basis: d (kept squared singular values), U1'Z (r x (p+1),
  // row-major) and IUZ = Z - U1 U1' Z (column-major).
  std::vector<double> d, u1z, iuz;
  uint64_t r = 0;
  if (k == 0) {
    iuz = z;
  } else {
    for (double v : g)
      if (!std::isfinite(v)) fail(ErrKind::Runtime, kNoU);
    const int ni = as_int(n), ki = as_int(k), pci = as_int(pc);
    std::vector<double> a(n * k);
    for (uint64_t s = 0; s < n; ++s)
      for (uint64_t j = 0; j < k; ++j) a[j * n + s] = g[s * k + j];
    std::vector<double> sv, u;
    std::vector<size_t> kept;
    if (n >= k) {
      std::vector<double> tau(k);
      int info = 0, lwork = -1;
      double wq = 0.0;
      dgeqrf_(&ni, &ki, a.data(), &ni, tau.data(), &wq, &lwork, &info);
      lwork = std::max(1, static_cast<int>(wq));
      std::vector<double> work(static_cast<size_t>(lwork));
      dgeqrf_(&ni, &ki, a.data(), &ni, tau.data(), work.data(), &lwork, &info);
      if (info != 0) fail(ErrKind::Runtime, kNoU);
      std::vector<double> rt(k * k, 0.0);
      for (uint64_t j = 0; j < k; ++j)
        for (uint64_t i = 0; i <= j; ++i) rt[j * k + i] = a[j * n + i];
      svd_left(ki, ki, rt, sv, u);  // u: k x k
      for (size_t i = 0; i < sv.size(); ++i)
        if (sv[i] > grid.svd_eps) kept.push_back(i);
      r = kept.size();
      std::vector<double> t = z;
      apply_q("T", ni, pci, ki, a, tau, t);
      u1z.assign(r * pc, 0.0);
      for (uint64_t i = 0; i < r; ++i)
        for (uint64_t c = 0; c < pc; ++c) {
          double acc = 0.0;
          for (uint64_t l = 0; l < k; ++l) acc = acc + u[kept[i] * k + l] * t[c * n + l];
          u1z[i * pc + c] = acc;
        }
      std::vector<double> w(n * pc, 0.0);  // [U_R1 U1'Z; 0]
      for (uint64_t c = 0; c < pc; ++c)
        for (uint64_t l = 0; l < k; ++l) {
          double acc = 0.0;
          for (uint64_t i = 0; i < r; ++i) acc = acc + u[kept[i] * k + l] * u1z[i * pc + c];
          w[c * n + l] = acc;
        }
      apply_q("N", ni, pci, ki, a, tau, w);
      iuz.resize(n * pc);
      for (size_t e = 0; e < iuz.size(); ++e) iuz[e] = z[e] - w[e];
    } else {
      svd_left(ni, ki, a, sv, u);  // u: n x n
      for (size_t i = 0; i < sv.size(); ++i)
        if (sv[i] > grid.svd_eps) kept.push_back(i);
      r = kept.size();
      u1z.assign(r * pc, 0.0);
      for (uint64_t i = 0; i < r; ++i)
        for (uint64_t c = 0; c < pc; ++c) {
          double acc = 0.0;
          for (uint64_t s = 0; s < n; ++s) acc = acc + u[kept[i] * n + s] * z[c * n + s];
          u1z[i * pc + c] = acc;
        }
      iuz = z;
      for (uint64_t c = 0; c < pc; ++c)
        for (uint64_t s = 0; s < n; ++s) {
          double acc = 0.0;
          for (uint64_t i = 0; i < r; ++i) acc = acc + u[kept[i] * n + s] * u1z[i * pc + c];
          iuz[c * n + s] = z[c * n + s] - acc;
        }
    }
    d.resize(r);
    for (uint64_t i = 0; i < r; ++i) d[i] = sv[kept[i]] * sv[kept[i]];
  }

  // RX = IUX' IUX and Ry = IUX' IUy: the top p rows of IUZ' IUZ (upper
  // triangle mirrored, so that A below is exactly symmetric).
  std::vector<double> gram(pc * pc, 0.0);
  {
    const int ni = as_int(n), pci = as_int(pc);
    math::dgemm_col_major(math::kTrans, math::kNoTrans, pci, pci, ni, iuz, ni, iuz, ni, gram, pci);
  }
  std::vector<double> rx(p * p), ry(p);
  for (uint64_t a = 0; a < p; ++a) {
    for (uint64_t b = a; b < p; ++b) rx[a * p + b] = rx[b * p + a] = gram[b * pc + a];
    ry[a] = gram[p * pc + a];
  }
  const double* iuy = iuz.data() + p * n;

  std::vector<double> amat(p * p), bvec(p), lmat(p * p), beta(p), fit(n), lu(p * p);
  std::vector<int> ipiv(p);
  const double nd = static_cast<double>(n);
  double best = -std::numeric_limits<double>::infinity();
  for (double xv = start; xv <= end + 1e-12;) {
    const double delta = std::exp(xv);
    if (delta > 0.0 && std::isfinite(delta)) {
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
        for (uint64_t b = a; b < p; ++b) amat[a * p + b] = amat[b * p + a] = amat[a * p + b] + rx[a * p + b] / delta;
      for (uint64_t a = 0; a < p; ++a) bvec[a] = bvec[a] + ry[a] / delta;
      bool solved = false;
      for (double ridge : {0.0, 1e-10, 1e-8, 1e-6}) {
        if (cholesky_ridge(amat.data(), p, ridge, lmat.data())) {
          cholesky_solve_into(lmat.data(), p, bvec.data(), beta.data());
          solved = true;
          break;
        }
      }
      if (!solved) {
        const int pi = static_cast<int>(p), one = 1;
        int info = 0;
        lu = amat;  // symmetric: row-major equals column-major
        dgetrf_(&pi, &pi, lu.data(), &pi, ipiv.data(), &info);
        if (info == 0) {
          beta = bvec;
          dgetrs_("N", &pi, &one, lu.data(), &pi, ipiv.data(), beta.data(), &pi, &info, 1);
          solved = info == 0;
        }
      }
      if (solved) {
        double q1 = 0.0;
        for (uint64_t i = 0; i < r; ++i) {
          const double* ui = u1z.data() + i * pc;
          double dot = 0.0;
          for (uint64_t a = 0; a < p; ++a) dot = dot + ui[a] * beta[a];
          const double e = ui[p] - dot;
          q1 = q1 + e * e / (d[i] + delta);
        }
        // S = sum over samples of (IUy - IUX beta)^2, four partial sums.
        std::fill(fit.begin(), fit.end(), 0.0);
        for (uint64_t c = 0; c < p; ++c) {
          const double bc = beta[c];
          const double* col = iuz.data() + c * n;
          double* f = fit.data();
          for (uint64_t s = 0; s < n; ++s) f[s] = f[s] + col[s] * bc;
        }
        double part[4] = {0.0, 0.0, 0.0, 0.0};
        uint64_t s = 0;
        for (; s + 4 <= n; s += 4)
          for (int l = 0; l < 4; ++l) {
            const double e = iuy[s + l] - fit[s + l];
            part[l] = part[l] + e * e;
          }
        for (int l = 0; s < n; ++s, ++l) {
          const double e = iuy[s] - fit[s];
          part[l] = part[l] + e * e;
        }
        const double ssum = (part[0] + part[1]) + (part[2] + part[3]);
        const double q = q1 + ssum / delta;
        if (q > 0.0 && std::isfinite(q)) {
          const double ll = -0.5 * (nd * kLn2Pi + logdet + (nd - static_cast<double>(r)) * std::log(delta)) -
                            0.5 * (nd + nd * std::log(q / nd));
          if (ll > best) best = ll;
        }
      }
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
